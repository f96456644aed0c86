/*
 * Hosts one operator's plug-in on a node. The constructor reads the operator's record once, picks
 * the layer through the supplied factory and keeps the unload setting. init then loads the library
 * and sets the layer's delivery type, and deploySlice makes one operator object per slice and
 * hands it to the layer. The remaining methods log where useful and forward unchanged to the
 * layer. Operator objects travel as shared handles whose deleter holds a share of the library, and
 * the destructor deletes the layer before unloading the library.
 */
#include "corvalinthus/OperatorContainer.h"

#include <cstring>
#include <memory>
#include <utility>

#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/faulttolerance/RecoveryHandlerSliceReplica.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/interface/OperatorKeys.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/LayerBase.h"
#include "ext/OperatorLoaderImpl.h"
#include "ext/PluginLibrary.h"
#include "ext/PluginVersion.h"

using corvalinthus::interface::OperatorConfigImpl;

namespace corvalinthus {

namespace {

// Factory symbol looked up in the library when the record has no operatorInstanceMethodName.
char kDefaultInstanceMethodName[] = "operatorInstance";

struct LayerTypeName {
  const char* text;
  layers::LayerType layerType;
};

// Matching is exact and case-sensitive, so "Deterministic" matches nothing. Table order is also
// the order of the names listed in the unknown-type error.
const LayerTypeName kLayerTypeNames[] = {
    {"noorder", layers::NOORDER},
    {"noorderrpc", layers::NOORDERRPC},
    {"noorderstate", layers::NOORDERSTATE},
    {"noorderdelegate", layers::NOORDERDELEGATE},
    {"noordernoduplicates", layers::NOORDERNODUPLICATES},
    {"noordernoduplicatesdelegate", layers::NOORDERNODUPLICATESDELEGATE},
    {"deterministic", layers::DETERMINISTIC},
    {"deterministicfin", layers::DETERMINISTICFIN},
    {"virtualsynchrony", layers::VIRTUALSYNCHRONY},
    {"virtualsynchronydelegate", layers::VIRTUALSYNCHRONYDELEGATE},
    {"virtualsynchronydelay", layers::VIRTUALSYNCHRONYDELAY},
    {"virtualsynchronydelaydelegate", layers::VIRTUALSYNCHRONYDELAYDELEGATE},
    {"virtualsynchronydelayagree", layers::VIRTUALSYNCHRONYDELAYAGREE},
    {"virtualsynchronydelayagreedelegate", layers::VIRTUALSYNCHRONYDELAYAGREEDELEGATE},
};

// Deletes an operator object and only then gives up the object's share of
// its library, so the library cannot close while the object's code may
// still run.
struct OperatorDeleter {
  // This handle's share of the library. Copies of the handle share one deleter state, so the share
  // is dropped once, after the object is deleted.
  std::shared_ptr<PluginLibrary> library;
  void operator()(Operator* op) {
    delete op;
    library.reset();
  }
};

// Directory singleton, used here only to format ids for log text.
Directory* directory() { return Directory::getInstance(); }

}  // namespace

// Scans the table once, building the comma-separated list of known names as it goes. On a miss the
// list therefore holds every name. A null text means the parameter is absent and gives NOORDER
// without a scan.
layers::LayerType OperatorContainer::layerTypeOf(const char* text) {
  if (text == nullptr) return layers::NOORDER;
  std::string known;
  for (const LayerTypeName& name : kLayerTypeNames) {
    if (strcmp(text, name.text) == 0) return name.layerType;
    // After three entries, for example, known reads "noorder, noorderrpc, noorderstate".
    known += known.empty() ? name.text : std::string(", ") + name.text;
  }
  // A misspelt name must not quietly give another delivery guarantee.
  throw new core::lang::RuntimeException("Unknown layerType \"" + std::string(text) + "\" - known types: " + known);
}

// Members stay at their safe initial values until everything that can throw has run. The loader
// and the config snapshot sit in unique_ptrs, so a malformed "logging" value or a failing factory
// frees both.
OperatorContainer::OperatorContainer(OperatorConfigSource* node, int nodeId, int operatorId, LayerFactory layerFactory)
    : logger(core::util::getLogger("corvalinthus.OperatorContainer")),
      node(node),
      nodeId(nodeId),
      operatorId(operatorId),
      operatorLoader(nullptr),
      unloadLibrary(true),
      layer(nullptr),
      layerBase(nullptr) {
  std::unique_ptr<OperatorLoaderImpl> loader(new OperatorLoaderImpl());
  std::unique_ptr<OperatorConfigImpl> config(node->getOperatorConfigImpl(operatorId));
  // Only exactly 1 selects the logging layer; 0, 2 or an absent key all give the base layer.
  bool logging = config->getParameterAsInt("logging", 0) == 1;
  bool unload = config->getParameterAsBool("unloadLibrary", true);
  layer = layerFactory(logging);
  // Null when the factory's layer is not a LayerBase, which routes processEventHandles and
  // flushHeldBatches to their fallback paths.
  layerBase = dynamic_cast<layers::LayerBase*>(layer);
  unloadLibrary = unload;
  operatorLoader = loader.release();
}

// The layer goes first, so slice-held operator handles are released before unloadOperator runs.
OperatorContainer::~OperatorContainer() {
  // The layer deletes its slice containers, which give up their operator
  // handles; objects still held by blocks elsewhere keep their library.
  delete layer;
  operatorLoader->unloadOperator();
  delete operatorLoader;
}

// Reads a fresh snapshot rather than reusing the constructor's, so it sees the record as it is
// now. If layerTypeOf throws, the library is already loaded, and unloadOperator in the destructor
// still runs when the container is deleted.
void OperatorContainer::init() {
  std::unique_ptr<OperatorConfigImpl> config(node->getOperatorConfigImpl(operatorId));
  // A misspelled engine key would silently keep the default; the operator
  // may read a key of its own, so it stays.
  for (const std::string& key : interface::OperatorKeys::unknownKeys(config->getConfig())) {
    CORV_LOG_WARN(logger, interface::OperatorKeys::unknownKeyWarning(config->getOperatorName(), key));
  }
  operatorLoader->loadOperator(config->getParameter("libraryPath"),
                               config->getParameter("operatorInstanceMethodName", kDefaultInstanceMethodName),
                               unloadLibrary);
  // A null default lets an absent layerType reach layerTypeOf as null, which selects NOORDER.
  layer->setLayerType(layerTypeOf(config->getParameter("layerType", nullptr)));
}

// Order matters: instantiate, reject a null object, check its version, then wrap it. Only the
// wrapped object is guarded by the deleter that keeps the library share.
void OperatorContainer::deploySlice(int sliceId, int sliceUId) {
  Operator* op = operatorLoader->instantiateOperator();
  if (op == nullptr) throw new core::lang::RuntimeException("Error while instantiating operator");
  PluginVersion::accept(op, "Operator", logger);
  // Each handle pins the library. A slice holding one handle, plus two more handles elsewhere,
  // keeps three shares, and the library can close only after all three deleters have run.
  std::shared_ptr<Operator> handle(op, OperatorDeleter{operatorLoader->getLibrary()});
  layer->deploySlice(sliceId, sliceUId, std::move(handle));
}

void OperatorContainer::removeSlice(int sliceId, int sliceUId) { layer->removeSlice(sliceId, sliceUId); }

bool OperatorContainer::hasSlices() { return layer->hasSlices(); }

void OperatorContainer::registerStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                           int sliceUIdDest) {
  // Registrations keep no state in the container: each logs the remote tuple and passes its
  // arguments to the layer unchanged.
  CORV_LOG_INFO(logger, "Register stage slice "
                            << directory()->formatTuple(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest)
                            << " with sliceUId " << sliceUId);
  layer->registerStageSlice(sliceUId, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
}

void OperatorContainer::unregisterStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                             int sliceUIdDest) {
  CORV_LOG_INFO(logger, "Unregister stage slice "
                            << directory()->formatTuple(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest)
                            << " with sliceUId " << sliceUId);
  layer->unregisterStageSlice(sliceUId, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
}

void OperatorContainer::unregisterStageSlices(int nodeId) {
  CORV_LOG_INFO(logger, "Unregister all stage slices for node " << directory()->formatNodeId(nodeId));
  layer->unregisterStageSlices(nodeId);
}

void OperatorContainer::syncReplicaSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                         int sliceUIdDest, bool stopProcssingOnSourceSliceOnCompletion,
                                         int transactionToken) {
  CORV_LOG_INFO(logger, "Sync'ing replica slice "
                            << directory()->formatTuple(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest)
                            << " with sliceUId " << sliceUId);
  layer->syncReplicaSlice(sliceUId, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest,
                          stopProcssingOnSourceSliceOnCompletion, transactionToken);
}

void OperatorContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId,
                                              int localSliceUId) {
  // this-> is needed because the parameter operatorId, the remote operator, shadows the member
  // naming the hosted operator that the log line reports.
  CORV_LOG_INFO(logger, "Register upstream slice " << directory()->formatTuple(nodeId, operatorId, sliceId, sliceUId)
                                                   << " for operator "
                                                   << directory()->formatOperatorId(this->operatorId));
  layer->registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId, localSliceUId);
}

void OperatorContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId,
                                                int localSliceUId) {
  CORV_LOG_INFO(logger, "Unregister upstream slice "
                            << directory()->formatTuple(nodeId, operatorId, sliceId, sliceUId) << " for operator "
                            << directory()->formatOperatorId(this->operatorId));
  layer->unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId, localSliceUId);
}

void OperatorContainer::unregisterUpstreamSlices(int nodeId) {
  CORV_LOG_INFO(logger, "Unregister all upstream slices for node " << directory()->formatNodeId(nodeId));
  layer->unregisterUpstreamSlices(nodeId);
}

void OperatorContainer::registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId,
                                                int localSliceUId) {
  CORV_LOG_INFO(logger, "Register downstream slice "
                            << directory()->formatTuple(nodeId, operatorId, sliceId, sliceUId) << " for operator "
                            << directory()->formatOperatorId(this->operatorId));
  layer->registerDownstreamSlice(nodeId, operatorId, sliceId, sliceUId, localSliceUId);
}

void OperatorContainer::unregisterDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId,
                                                  int localSliceUId) {
  CORV_LOG_INFO(logger, "Unregister downstream slice "
                            << directory()->formatTuple(nodeId, operatorId, sliceId, sliceUId) << " for operator "
                            << directory()->formatOperatorId(this->operatorId));
  layer->unregisterDownstreamSlice(nodeId, operatorId, sliceId, sliceUId, localSliceUId);
}

void OperatorContainer::unregisterDownstreamSlices(int nodeId) {
  CORV_LOG_INFO(logger, "Unregister all downstream slices for node " << directory()->formatNodeId(nodeId));
  layer->unregisterDownstreamSlices(nodeId);
}

// Slice lifecycle, parameter, checkpoint and control calls forward straight to the layer, which
// owns the per-slice state.
void OperatorContainer::start(int sliceUId, StartStopType startStopType) { layer->start(sliceUId, startStopType); }

void OperatorContainer::stop(int sliceUId, StartStopType startStopType) { layer->stop(sliceUId, startStopType); }

void OperatorContainer::updateSliceParameter(int sliceUId, char* key, char* value) {
  layer->updateSliceParameter(sliceUId, key, value);
}

void OperatorContainer::checkpointSlice(int sliceUId, int transactionToken) {
  layer->checkpointSlice(sliceUId, transactionToken);
}

void OperatorContainer::recoverSlice(int sliceUId, int transactionToken) {
  layer->recoverSlice(sliceUId, transactionToken);
}

void OperatorContainer::layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage) {
  layer->layerSliceControl(sliceUId, layerSliceControlMessage);
}

void OperatorContainer::processEventBatch(std::list<utils::BufferGC*>* buffersGC, int sliceId) {
  layer->processEventBatch(buffersGC, sliceId);
}

// The base layer takes the handles as they are. Any other layer receives a list of the handles'
// views as if it were a local batch, and the caller still owns the references.
void OperatorContainer::processEventHandles(utils::BufferGC* const* handles, int count, int sliceId) {
  if (layerBase != nullptr) {
    layerBase->processEventHandles(handles, count, sliceId);
    return;
  }
  // The list is local, so the layer must not keep it past this call.
  std::list<utils::BufferGC*> views = layers::Event::viewsOf(handles, count);
  layer->processEventBatch(&views, sliceId);
}

// A no-op for layers other than the base layer.
void OperatorContainer::flushHeldBatches(int64_t before) {
  if (layerBase != nullptr) layerBase->flushHeldBatches(before);
}

void OperatorContainer::processEventBatch(void* buf, int size, void* bufBatch, int sliceId) {
  layer->processEventBatch(buf, size, bufBatch, sliceId);
}

void OperatorContainer::updateState(int sliceUId, int bucketIndex, std::list<utils::BufferGC*>* buffersGC,
                                    int transactionToken) {
  // The handler lives only for this call and is given to the layer during updateState.
  // executeRecovery runs only after updateState returns, so an exception from the layer skips it.
  faulttolerance::RecoveryHandlerSliceReplica handler(layer, transactionToken, sliceUId);
  layer->updateState(&handler, sliceUId, bucketIndex, buffersGC);
  handler.executeRecovery();
}

void OperatorContainer::updateState(int sliceUId, int bucketIndex, void* buf, int size, void* bufBatch,
                                    int transactionToken) {
  faulttolerance::RecoveryHandlerSliceReplica handler(layer, transactionToken, sliceUId);
  layer->updateState(&handler, sliceUId, bucketIndex, buf, size, bufBatch);
  handler.executeRecovery();
}

void OperatorContainer::onConnectAdapter(int sliceUId, int portId, int sourceId) {
  layer->onConnectAdapter(sliceUId, portId, sourceId);
}

void OperatorContainer::onDisconnectAdapter(int sliceUId, int sourceId) {
  layer->onDisconnectAdapter(sliceUId, sourceId);
}

// The adapter read callback maps to the layer's onReadDataAdapter.
void OperatorContainer::onReadAdapter(int sliceUId, void* buf, int size, int sourceId) {
  layer->onReadDataAdapter(sliceUId, buf, size, sourceId);
}

void OperatorContainer::collectPerformanceMetrics(PerformanceProbeMessage* performanceProbeMessage) {
  layer->collectPerformanceMetrics(performanceProbeMessage);
}

// Closes the listeners and connections of every slice of this operator through the layer.
void OperatorContainer::shutDownAdapters() { layer->shutDownAdapters(); }

}  // namespace corvalinthus
