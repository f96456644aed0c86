/*
 * Builds an operator's partitioner from its configuration and forwards getPartition to it. The
 * constructor either loads a plugin partitioner through PartitionerLoaderImpl and checks its
 * version, or makes the built-in KeyRangePartitioner. Either way it then initializes the
 * partitioner with the slice count and the decoded partitioner parameters. Any failure on the way
 * frees the partitioner and loader with release() and is rethrown as a RuntimeException carrying
 * only the message. release() serves both the failure path and the destructor, nulling both
 * pointers so a later call finds nothing to free.
 */
#include "corvalinthus/partitioner/PartitionerContainer.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/lang/CaughtException.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/Throwable.h"
#include "core/util/Logging.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/Partitioner.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/partitioner/KeyRangePartitioner.h"
#include "ext/PartitionerLoaderImpl.h"
#include "ext/PluginVersion.h"

using corvalinthus::interface::OperatorConfigImpl;

namespace corvalinthus {
namespace partitioner {

// This is both the default of partitionerLibrary and the exact value (compared with strcmp) that
// selects the built-in partitioner.
const char* const PartitionerContainer::kKeyRangePartitionerName = "CorvalinthusKeyRangePartioner";

namespace {

// Non-const because getParameter takes char* defaults.
char kDefaultInstanceMethodName[] = "partitionerInstance";

}  // namespace

// Example: a missing "slices" gives 1, while 0 or a negative value throws.
int PartitionerContainer::readSlices(OperatorConfigImpl* config) {
  int slices = config->getParameterAsInt("slices", 1);
  if (slices < 1) {
    throw new core::lang::RuntimeException(std::string("Operator ") + config->getOperatorName() +
                                           " must have at least 1 slice - instead we got: " +
                                           std::to_string(slices) + "!");
  }
  return slices;
}

PartitionerContainer::PartitionerContainer(OperatorConfigSource* node, int operatorId)
    : logger(core::util::getLogger("corvalinthus.partitioner.PartitionerContainer")),
      partitionerLoader(nullptr),
      unloadLibrary(true) {
  // The unique_ptr frees the config on success and on failure alike.
  std::unique_ptr<OperatorConfigImpl> config(node->getOperatorConfigImpl(operatorId));
  // made stays false unless every step below completed.
  bool made = false;
  std::string failure;
  try {
    char* library = config->getParameter("partitionerLibrary", const_cast<char*>(kKeyRangePartitionerName));
    int slices = readSlices(config.get());
    // This is read before loading, because loadPartitioner receives it.
    unloadLibrary = config->getParameterAsBool("unloadLibrary", true);
    partitionerLoader = new PartitionerLoaderImpl();
    // Any other library value is treated as a plugin path to load.
    if (strcmp(library, kKeyRangePartitionerName) != 0) {
      partitionerLoader->loadPartitioner(
          library, config->getParameter("partitionerInstanceMethodName", kDefaultInstanceMethodName), unloadLibrary);
      Partitioner* loaded = partitionerLoader->instantiatePartitioner();
      PluginVersion::accept(loaded, "Partitioner", logger);
      partitioner = loaded;
    } else {
      // The key range defaults to 1000. The operator name is passed for the out-of-range warning.
      partitioner =
          new KeyRangePartitioner(config->getParameterAsInt("routingKeyRangeSize", 1000), config->getOperatorName());
    }
    // The Buffer object is owned here, but its data array is freed separately with delete[] on
    // both paths below.
    std::unique_ptr<Buffer> bytes(OperatorConfigImpl::decodeBytes(config->getParameter("parametersPartitioner", nullptr)));
    char* data = static_cast<char*>(bytes->getData());
    try {
      partitioner->init(slices, data, bytes->getSize());
    } catch (...) {
      delete[] data;
      throw;
    }
    delete[] data;
    made = true;
  } catch (...) {
    // The message is taken while the handler is still active.
    failure = core::lang::CaughtException::message();
  }
  if (!made) {
    // Only the text goes on, as the engine's own exception, and only once
    // the handler has ended: what the partitioner threw may be of a type of
    // its library, which release() may unload.
    release();
    throw new core::lang::RuntimeException(failure);
  }
}

// The destructor uses the same cleanup as the failure path.
PartitionerContainer::~PartitionerContainer() { release(); }

void PartitionerContainer::release() {
  // The partitioner is deleted before its library may be unloaded, since its destructor may be
  // code from that library.
  delete partitioner;
  partitioner = nullptr;
  // The loader is null when the constructor threw before creating it, for example on an invalid
  // slice count.
  if (partitionerLoader != nullptr) {
    // The loader closes only a library it loaded, and only with unloadLibrary.
    partitionerLoader->unloadPartitioner();
    delete partitionerLoader;
    partitionerLoader = nullptr;
  }
}

// There is no null check, because a constructed container always holds an initialized partitioner.
int PartitionerContainer::getPartition(int key, void* event, int size) {
  return partitioner->getPartition(key, event, size);
}

}  // namespace partitioner
}  // namespace corvalinthus
