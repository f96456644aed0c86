#include "corvalinthus/faulttolerance/StorageContainer.h"

#include <cstring>

#include "core/lang/CaughtException.h"
#include "core/lang/RuntimeException.h"
#include "core/util/Logging.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/Storage.h"
#include "corvalinthus/faulttolerance/LocalFileStorage.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/utils/BufferGC.h"
#include "ext/PluginLibrary.h"
#include "ext/PluginVersion.h"

using corvalinthus::interface::OperatorConfigImpl;

namespace corvalinthus {
namespace faulttolerance {

const char* const StorageContainer::kLocalFileStorageName = "CorvalinthusLocalFileStorage";

namespace {

char kDefaultInstanceMethodName[] = "storageInstance";

using StorageFactory = Storage* (*)();

}  // namespace

StorageContainer::StorageContainer(OperatorConfigSource* node, int operatorId)
    : logger(core::util::getLogger("corvalinthus.faulttolerance.StorageContainer")) {
  std::unique_ptr<OperatorConfigImpl> config(node->getOperatorConfigImpl(operatorId));
  char* library = config->getParameter("storageLibrary", const_cast<char*>(kLocalFileStorageName));
  if (strcmp(library, kLocalFileStorageName) == 0) {
    storage = new LocalFileStorage();
    return;
  }
  // A failure from here on leaves no back end; the library closes as the
  // member goes (PluginVersion::accept deletes a refused object first).
  sharedObjectHandle.reset(new PluginLibrary("storage", logger, library,
                                             config->getParameter("storageInstanceMethodName",
                                                                  kDefaultInstanceMethodName),
                                             true, "storager"));
  std::string failure;
  try {
    Storage* created = reinterpret_cast<StorageFactory>(sharedObjectHandle->getFactory())();
    PluginVersion::accept(created, "Storage", logger);
    storage = created;
    return;
  } catch (...) {
    failure = core::lang::CaughtException::message();
  }
  // Only the text goes on, as the engine's own exception, and only once the
  // handler has ended: what the library threw may be of a type of its own,
  // and the library closes now.
  sharedObjectHandle.reset();
  throw new core::lang::RuntimeException(failure);
}

StorageContainer::~StorageContainer() {
  delete storage;  // while its code is still mapped
  storage = nullptr;
  sharedObjectHandle.reset();
}

bool StorageContainer::checkIfDirExist(char* filepath) { return storage->checkIfDirExist(filepath); }

bool StorageContainer::createDir(char* filepath) { return storage->createDir(filepath); }

bool StorageContainer::writeToFile(char* filepath, std::list<utils::BufferGC*>* buffersGC) {
  std::list<Buffer*> buffers(buffersGC->begin(), buffersGC->end());
  return storage->writeToFile(filepath, &buffers);
}

bool StorageContainer::renameFile(char* path1, char* path2) { return storage->renameFile(path1, path2); }

bool StorageContainer::deleteFile(char* filepath) { return storage->deleteFile(filepath); }

Buffer* StorageContainer::readFile(char* filepath) { return storage->readFile(filepath); }

std::list<std::string>* StorageContainer::getFilesInDir(char* filepath) { return storage->getFilesInDir(filepath); }

}  // namespace faulttolerance
}  // namespace corvalinthus
