/*
 * Implements the Layer interface over a node, or over a separately supplied config source,
 * scheduler and packet sender. Each local slice container is registered in three places: the
 * slices list, the uid map and the SliceRouter's per-slice-id lists. Outgoing events go through
 * one BatchRouter per downstream operator to BufferBatch objects, which are either shared per
 * destination node or kept per destination slice id. Received packets and local batches become
 * event handles that deliverHandles passes to the slices in runs, then triggers processing only on
 * the slices it touched. State, checkpoint and sync calls go to stateTransfer, virtual-synchrony
 * control messages go through sliceControlQueue, and adapter calls go through an OperatorAdapters.
 */
#include "corvalinthus/layers/LayerBase.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "ControlMessage.pb.h"
#include "core/lang/RuntimeException.h"
#include "core/util/Logging.h"
#include "corvalinthus/DataPacketSender.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/ProcessingScheduler.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventHandle.h"
#include "corvalinthus/layers/RecordWalk.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/utils/BufferBatch.h"
#include "corvalinthus/utils/BufferBatchDelegated.h"
#include "corvalinthus/utils/BufferBatchDirect.h"
#include "corvalinthus/utils/BufferBatchLocal.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"
#include "interface/corvalinthus/Operator.h"

namespace corvalinthus {
namespace layers {

using utils::BufferBatch;
using utils::BufferGC;

namespace {

// Each config fetched from the source is owned by the caller and freed when the pointer leaves
// scope, so every method reads its parameters fresh instead of caching the object.
typedef std::unique_ptr<interface::OperatorConfigImpl> ConfigPtr;


// The handles built from one packet or local batch, in order: the first
// kInline on the stack, so that delivering a packet allocates nothing for
// them.
class PacketHandles {
 public:
  // A packet of up to 64 events keeps all its handles in the array; a packet of 70 puts handles 65
  // to 70 in the vector.
  static const int kInline = 64;

  // count counts every handle pushed, including those that went to the vector, so size() is the
  // packet's full event count.
  void push(BufferGC* handle) {
    if (count < kInline) {
      inlineHandles[count] = handle;
    } else {
      more.push_back(handle);
    }
    ++count;
  }
  int size() const { return count; }
  template <class Visit>
  void forEach(Visit visit) {
    // n is the smaller of count and kInline. With count 70, the loop visits the 64 array slots and
    // then the 6 vector entries, which keeps push order.
    int n = count < kInline ? count : kInline;
    for (int i = 0; i < n; ++i) visit(inlineHandles[i]);
    for (BufferGC* handle : more) visit(handle);
  }

 private:
  BufferGC* inlineHandles[kInline];
  std::vector<BufferGC*> more;
  int count = 0;
};

// The slices one batch was delivered to, each once, in order of first
// delivery. Past kMax distinct slices it stops listing them and stands for
// every slice of the layer.
class TouchedSlices {
 public:
  // Sixteen distinct slices are listed; the seventeenth sets overflow.
  static const int kMax = 16;

  // Called once per run with that run's target list. A null list, or an add after overflow,
  // changes nothing. For each slice in the list, a linear scan of the listed slices decides
  // whether it is new.
  void add(std::list<base::OperatorSliceContainer*>* targets) {
    if (targets == nullptr || overflow) return;
    for (base::OperatorSliceContainer* slice : *targets) {
      // A slice equal to the previous one skips the scan, so the common case of one slice per run
      // costs one comparison.
      if (slice == last) continue;
      bool known = false;
      for (int i = 0; i < count && !known; ++i) known = slices[i] == slice;
      if (known) {
        last = slice;
        continue;
      }
      // Reached only for a new slice when all kMax slots are taken. The batch then falls back to
      // triggering every slice of the layer, and later adds return at once.
      if (count == kMax) {
        overflow = true;
        return;
      }
      slices[count++] = slice;
      last = slice;
    }
  }
  // False when every slice of the layer is to be triggered instead.
  bool listed() const { return !overflow; }
  template <class Visit>
  void forEach(Visit visit) const {
    for (int i = 0; i < count; ++i) visit(slices[i]);
  }

 private:
  base::OperatorSliceContainer* slices[kMax];
  base::OperatorSliceContainer* last = nullptr;  // the one the previous event went to
  int count = 0;
  bool overflow = false;
};

// An array of handles seen through forEach.
struct ArrayHandles {
  // Borrows the caller's array; it neither copies nor frees the handles.
  BufferGC* const* handles;
  int count;
  template <class Visit>
  void forEach(Visit visit) {
    for (int i = 0; i < count; ++i) visit(handles[i]);
  }
};

// A std::list seen through forEach.
struct ListHandles {
  // Borrows the caller's list; deliverHandles never frees the list itself.
  std::list<BufferGC*>* list;
  template <class Visit>
  void forEach(Visit visit) {
    for (BufferGC* handle : *list) visit(handle);
  }
};

// A decimal int32 with nothing around it.
bool parseInt32(const char* text, int* value) {
  // Null and empty text are rejected before strtol. For example, "12a" fails the end check, and
  // "3000000000" fails the range check on platforms where long holds it without ERANGE.
  if (text == nullptr || *text == '\0') return false;
  // strtol sets errno only on failure, so it is cleared first to tell an out-of-range value from a
  // stale error.
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// Removes one local slice uid from registry[a][b][c][d], pruning emptied
// levels; false when the path does not exist.
template <class Registry>
bool eraseFromRegistry(Registry* registry, int a, int b, int c, int d, int localSliceUId) {
  // The registry maps node, operator, slice id and slice uid down to a set of local slice uids. It
  // returns true once the path exists, even if localSliceUId was not in the set.
  auto ia = registry->find(a);
  if (ia == registry->end()) return false;
  auto ib = ia->second.find(b);
  if (ib == ia->second.end()) return false;
  auto ic = ib->second.find(c);
  if (ic == ib->second.end()) return false;
  auto id = ic->second.find(d);
  if (id == ic->second.end()) return false;
  id->second.erase(localSliceUId);
  // Pruning runs from the bottom up. For example, erasing the only uid from registry[2][5][0][11]
  // removes all four levels, so node 2 no longer appears when the bulk unregister methods look it
  // up.
  if (id->second.empty()) ic->second.erase(id);
  if (ic->second.empty()) ib->second.erase(ic);
  if (ib->second.empty()) ia->second.erase(ib);
  if (ia->second.empty()) registry->erase(ia);
  return true;
}

}  // namespace

// The node's adapter operations for a layer built over the node. The node
// closes a slice's connections itself (when the slice's uid is removed and
// at its shut-down), so closeSlice has nothing left to do here.
class LayerBase::NodeAdapters : public OperatorAdapters {
 public:
  // Each call is forwarded unchanged to the node this layer was built over.
  explicit NodeAdapters(Node* node) : node(node) {}
  int connectToAdapter(TCPConnectionPool* pool, char* hostname, int port) override {
    return node->connectToAdapter(pool, hostname, port);
  }
  core::net::TCPServer* bindAdapter(utils::ConnectToken* token, char* hostname, int port) override {
    return node->bindAdapter(token, hostname, port);
  }
  void disconnectAdapterOperator(TCPConnectionPool* pool, int sliceUId, int sourceId) override {
    node->disconnectAdapterOperator(pool, sliceUId, sourceId);
  }
  void onConnectAdapterOperator(core::net::TCPConnection* connection, int portId, int sliceUId) override {
    node->onConnectAdapterOperator(connection, portId, sliceUId);
  }
  void onReadDataAdapterOperator(core::net::TCPConnection* connection, int sliceUId, char* buf, int size) override {
    node->onReadDataAdapterOperator(connection, sliceUId, buf, size);
  }
  void onReadWriteErrorAdapterOperator(TCPConnectionPool* pool, core::net::TCPConnection* connection, int sliceUId,
                                       char* errorMessage) override {
    node->onReadWriteErrorAdapterOperator(pool, connection, sliceUId, errorMessage);
  }
  void closeSlice(int) override {}

 private:
  Node* node;
};

// Delegates to the scheduler, which in the node constructor is the node itself.
bool LayerBase::isNodeFenced() { return scheduler->isFenced(); }

// The node serves as config source, scheduler and sender. The delegated constructor left node and
// adapters null and queueBounds pointing at ownQueueBounds; this body replaces those with the
// node's versions.
LayerBase::LayerBase(Node* node, int nodeId, int operatorId)
    : LayerBase(node, node, node, node->getSliceReConfigurationLock(), nodeId, operatorId) {
  this->node = node;
  queueBounds = node->getQueueBounds();
  sendingBatchTimeout = node->getSendingBatchTimeout();
  // The layer owns the NodeAdapters through nodeAdapters, and adapters only points to it. A later
  // setAdapters call replaces the pointer but leaves this object alive.
  nodeAdapters.reset(new NodeAdapters(node));
  adapters = nodeAdapters.get();
}

// Members start at defaults, then the body overwrites bucketCount, networkBatchingMode and
// syncQueueTimestamps from the operator's config.
LayerBase::LayerBase(OperatorConfigSource* configSource, ProcessingScheduler* scheduler, DataPacketSender* sender,
                     core::lang::ReadWriteLock* sliceLock, int nodeId, int operatorId)
    : logger(core::util::getLogger("corvalinthus.layers.LayerBase")),
      configSource(configSource),
      scheduler(scheduler),
      sender(sender),
      node(nullptr),
      adapters(nullptr),
      sliceLock(sliceLock),
      ownQueueBounds(new QueueBounds()),
      queueBounds(ownQueueBounds.get()),
      nodeId(nodeId),
      operatorId(operatorId),
      layerType(NOORDER),
      networkBatchingMode(NODELEVEL),
      bucketCount(1),
      syncQueueTimestamps(true),
      sliceRouter(nullptr),
      stateTransfer(this) {
  ConfigPtr config(configSource->getOperatorConfigImpl(operatorId));
  bucketCount = config->getParameterAsInt("stateAccessBuckets", 1);
  char* mode = config->getParameter("networkBatchingMode");
  // strcmp is case-sensitive, so only "sliceLevel" selects SLICELEVEL. An absent value or
  // "SliceLevel" gives NODELEVEL.
  networkBatchingMode = (mode != nullptr && std::strcmp(mode, "sliceLevel") == 0) ? SLICELEVEL : NODELEVEL;
  syncQueueTimestamps = config->getParameterAsBool("syncQueueTimestamps", true);
  sliceRouter = new SliceRouter(configSource, operatorId);
  // The queue holds sliceLock and a callback into deliverSliceControl; every queued
  // virtual-synchrony message reaches a slice through that callback.
  sliceControlQueue.reset(new SliceControlQueue(
      sliceLock,
      [this](int sliceUId, LayerSliceControlMessage* message) { return deliverSliceControl(sliceUId, message); },
      logger));
}

LayerBase::~LayerBase() {
  // Its thread delivers to the slices, which go next.
  sliceControlQueue.reset();
  // Each slice's adapters are shut down before the slice is deleted, so that no accept or read
  // completes into a freed container.
  for (base::OperatorSliceContainer* slice : slices) {
    shutDownSliceAdapters(slice);
    delete slice;
  }
  slices.clear();
  sliceUIdSliceMap.clear();

  // A node-level batch stands in several lists and the node-level map:
  // collect each once.
  std::set<BufferBatch*> batches;
  // A node-level batch sits in the lists of several slice ids and in the node-level map. The set
  // gathers each batch once, so each is deleted only once.
  for (auto& entry : downstreamOperatorIdPartitionerContainerMap) {
    for (int i = 0; i < entry.second->getSliceIdCount(); ++i) {
      for (BufferBatch* batch : *entry.second->getContainerSliceId(i)) batches.insert(batch);
    }
    delete entry.second;
  }
  for (auto& entry : downstreamOperatorIdNodeIdBufferBatchMap) {
    for (auto& byNode : entry.second) batches.insert(byNode.second);
  }
  // Each batch owns the local-uid sets in its map, which are freed before the batch itself.
  for (BufferBatch* batch : batches) {
    for (auto& set : *batch->getSliceUIdLocalSliceUIdSetMap()) delete set.second;
    batch->getSliceUIdLocalSliceUIdSetMap()->clear();
    delete batch;
  }
  // The router's lists pointed to slices that are already deleted, so only the router itself is
  // freed here.
  delete sliceRouter;
}

int LayerBase::getNodeId() { return nodeId; }

int LayerBase::getOperatorId() { return operatorId; }

void LayerBase::setLayerType(LayerType layerType) { this->layerType = layerType; }

// Valid priorities are 0 to getPriorities() - 1. For example, with 3 priorities a value of 3 or -1
// throws, naming the operator and the valid range.
void LayerBase::checkPriority(int priority) {
  int priorities = scheduler->getPriorities();
  if (priority < 0 || priority >= priorities) {
    throw new core::lang::RuntimeException("Operator parameter processingPriority of operator " +
                                           std::to_string(operatorId) + " is " + std::to_string(priority) +
                                           ": the node has priorities 0 to " + std::to_string(priorities - 1));
  }
}

// Steps run in this order: decode the parameters, validate the slice id and priority, init the
// operator, build and init the container, then register it. A throw at any step before
// registration leaves every registry unchanged.
void LayerBase::deploySlice(int sliceId, int sliceUId, std::shared_ptr<Operator> op) {
  ConfigPtr config(configSource->getOperatorConfigImpl(operatorId));
  // The "parameters" value is decoded into a Buffer, and decodedBytes takes ownership of its data
  // so that the bytes are freed with delete[].
  std::unique_ptr<Buffer> decoded(interface::OperatorConfigImpl::decodeBytes(config->getParameter("parameters")));
  std::unique_ptr<char[]> decodedBytes(static_cast<char*>(decoded->getData()));
  // Read again from the same key as bucketCount and handed to the operator's init.
  int buckets = config->getParameterAsInt("stateAccessBuckets", 1);
  // A slice id outside the operator's throws before the operator is touched.
  std::list<base::OperatorSliceContainer*>* list = sliceRouter->getContainerSliceId(sliceId);
  // Every request the slice's flow controller forwards must be accepted by
  // the node, so a priority beyond its ready lists fails the deploy here.
  checkPriority(config->getParameterAsInt("processingPriority", 0));
  // The parameter bytes are freed right after init returns, so init must not keep the pointer it
  // receives.
  op->init(sliceId, sliceUId, buckets, decodedBytes.get(), decoded->getSize());
  decodedBytes.reset();
  decoded.reset();

  // The factory chooses the container class from layerType, so setLayerType must already have run.
  // The operator handle moves into the container as the slice's share.
  base::OperatorSliceContainer* slice =
      SliceContainerFactory::create(layerType, this, sliceId, sliceUId, std::move(op), config.get());
  // If the container's init throws, it is deleted before any registry sees it and the exception is
  // rethrown.
  try {
    slice->init();
  } catch (...) {
    delete slice;
    throw;
  }
  // The slices list serves iteration, the uid map serves findSlice, and the router list serves
  // event routing. updateContainersForAllSlices then recomputes the router's derived containers so
  // the new slice receives events.
  slices.push_back(slice);
  sliceUIdSliceMap[sliceUId] = slice;
  config.reset();
  list->push_back(slice);
  sliceRouter->updateContainersForAllSlices();
}

// Finds the slice by scanning its slice id's list for the uid, then takes it out of routing before
// removing its scheduled work, closing its adapters, uninitialising it and deleting it.
void LayerBase::removeSlice(int sliceId, int sliceUId) {
  base::OperatorSliceContainer* slice = nullptr;
  // For an out-of-range slice id or an unknown uid, slice stays null and only the uid map entry is
  // erased.
  if (sliceId >= 0 && sliceId < sliceRouter->getSliceIdCount()) {
    for (base::OperatorSliceContainer* candidate : *sliceRouter->getContainerSliceId(sliceId)) {
      if (candidate->getSliceUId() == sliceUId) slice = candidate;
    }
  }
  sliceUIdSliceMap.erase(sliceUId);
  if (slice == nullptr) return;
  sliceRouter->getContainerSliceId(sliceId)->remove(slice);
  slices.remove(slice);
  // Taking the slice out of the scheduler first means no queued processing call can reach the
  // container after it is deleted.
  scheduler->removeProcessingTask(slice);
  sliceRouter->updateContainersForAllSlices();
  // Before the container goes: no accept or read may complete into it.
  shutDownSliceAdapters(slice);
  slice->uninit();
  delete slice;
}

bool LayerBase::hasSlices() { return !slices.empty(); }

// Returns null for an unknown uid; every caller in this file then skips the call.
base::OperatorSliceContainer* LayerBase::findSlice(int sliceUId) {
  auto found = sliceUIdSliceMap.find(sliceUId);
  return found == sliceUIdSliceMap.end() ? nullptr : found->second;
}

// Fetches a fresh config on each call, so it sees the source's current value.
int LayerBase::readOwnInt(const char* key, int defaultValue) {
  ConfigPtr config(configSource->getOperatorConfigImpl(operatorId));
  return config->getParameterAsInt(key, defaultValue);
}

// Stage slices --------------------------------------------------------------

void LayerBase::registerStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                   int sliceUIdDest) {
  // Keyed by the remote node first, so that unregisterStageSlices can find every peer on a node in
  // one lookup. The entry is recorded even when no local slice has sliceUId, in which case only
  // the registry changes.
  stageNodeIdOperatorIdSliceIdSliceUIdSliceUIdPeerSetMap[nodeIdDest][operatorIdDest][sliceIdDest][sliceUIdDest].insert(
      sliceUId);
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) slice->registerStageSlice(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
}

void LayerBase::unregisterStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                     int sliceUIdDest) {
  // If the path is gone (never registered, or already pruned), the slice is not called.
  if (!eraseFromRegistry(&stageNodeIdOperatorIdSliceIdSliceUIdSliceUIdPeerSetMap, nodeIdDest, operatorIdDest,
                         sliceIdDest, sliceUIdDest, sliceUId)) {
    return;
  }
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) slice->unregisterStageSlice(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
}

// Calls unregisterStageSlice on each local slice once for every peer it had on that node, then
// drops the node's whole subtree.
void LayerBase::unregisterStageSlices(int nodeId) {
  auto node = stageNodeIdOperatorIdSliceIdSliceUIdSliceUIdPeerSetMap.find(nodeId);
  if (node == stageNodeIdOperatorIdSliceIdSliceUIdSliceUIdPeerSetMap.end()) return;
  for (auto& op : node->second) {
    for (auto& sliceId : op.second) {
      for (auto& sliceUId : sliceId.second) {
        for (int local : sliceUId.second) {
          base::OperatorSliceContainer* slice = findSlice(local);
          if (slice != nullptr) slice->unregisterStageSlice(nodeId, op.first, sliceId.first, sliceUId.first);
        }
      }
    }
  }
  stageNodeIdOperatorIdSliceIdSliceUIdSliceUIdPeerSetMap.erase(node);
}

// Upstream slices -----------------------------------------------------------

void LayerBase::registerUpstreamOperator(int upstreamOperatorId) {
  // The scope frees the upstream operator's config before the slices are called.
  int upstreamSlices = 1;
  int upstreamBuckets = 1;
  {
    ConfigPtr config(configSource->getOperatorConfigImpl(upstreamOperatorId));
    upstreamSlices = config->getParameterAsInt("slices", 1);
    upstreamBuckets = config->getParameterAsInt("stateAccessBuckets", 1);
  }
  // Every local slice learns the upstream operator's slice and bucket counts, not only the slice
  // being wired. This runs again on each registerUpstreamSlice.
  for (base::OperatorSliceContainer* slice : slices) {
    slice->registerUpstreamOperator(upstreamOperatorId, upstreamSlices, upstreamBuckets);
  }
}

void LayerBase::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) {
  registerUpstreamOperator(operatorId);
  // Registering the same wiring again only re-inserts into a set, so it leaves a single entry.
  upstreamNodeIdOperatorIdSliceIdSliceUIdLocalSliceUIdSetMap[nodeId][operatorId][sliceId][sliceUId].insert(
      localSliceUId);
  // Only the slice wired: each slice's replicas are those of its own
  // wirings, so unwiring one slice leaves another slice's as they are.
  base::OperatorSliceContainer* slice = findSlice(localSliceUId);
  if (slice != nullptr) slice->registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
}

void LayerBase::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) {
  if (!eraseFromRegistry(&upstreamNodeIdOperatorIdSliceIdSliceUIdLocalSliceUIdSetMap, nodeId, operatorId, sliceId,
                         sliceUId, localSliceUId)) {
    return;
  }
  base::OperatorSliceContainer* slice = findSlice(localSliceUId);
  if (slice != nullptr) slice->unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  // Counts the wirings of this upstream operator that remain on any node. For example, if operator
  // 4 still feeds a local slice from node 2 after the last wiring from node 1 is removed,
  // remaining is 1 and the operator stays known.
  size_t remaining = 0;
  for (auto& node : upstreamNodeIdOperatorIdSliceIdSliceUIdLocalSliceUIdSetMap) {
    auto op = node.second.find(operatorId);
    if (op == node.second.end()) continue;
    for (auto& bySliceId : op->second) remaining += bySliceId.second.size();
  }
  // When no wiring is left, every local slice forgets the upstream operator.
  if (remaining == 0) {
    for (base::OperatorSliceContainer* slice : slices) slice->unregisterUpstreamOperator(operatorId);
  }
}

// Unwires every slice of that node for each local slice wired to it, then drops the node's
// subtree.
void LayerBase::unregisterUpstreamSlices(int nodeId) {
  auto node = upstreamNodeIdOperatorIdSliceIdSliceUIdLocalSliceUIdSetMap.find(nodeId);
  if (node == upstreamNodeIdOperatorIdSliceIdSliceUIdLocalSliceUIdSetMap.end()) return;
  for (auto& op : node->second) {
    for (auto& sliceId : op.second) {
      for (auto& sliceUId : sliceId.second) {
        // Once for each local slice wired to it.
        for (int localSliceUId : sliceUId.second) {
          base::OperatorSliceContainer* slice = findSlice(localSliceUId);
          if (slice != nullptr) slice->unregisterUpstreamSlice(nodeId, op.first, sliceId.first, sliceUId.first);
        }
      }
    }
  }
  upstreamNodeIdOperatorIdSliceIdSliceUIdLocalSliceUIdSetMap.erase(node);
}

// Downstream slices and outgoing batches ------------------------------------

BufferBatch* LayerBase::findBatch(BatchRouter* router, int nodeId, int operatorId, int sliceId) {
  for (BufferBatch* batch : *router->getContainerSliceId(sliceId)) {
    if (batch->getNodeId() != nodeId || batch->getOperatorId() != operatorId) continue;
    if (networkBatchingMode == SLICELEVEL && batch->getSliceId() != sliceId) continue;
    return batch;
  }
  return nullptr;
}

// A node-level batch can sit in several slice-id lists, so it is removed from all of them. The
// node-level map entry is erased only if it still points to this batch.
void LayerBase::dropBatch(BatchRouter* router, int operatorId, BufferBatch* batch) {
  router->removeItemFromAllContainers(batch);
  router->updateContainersForAllSlices();
  auto byNode = downstreamOperatorIdNodeIdBufferBatchMap.find(operatorId);
  if (byNode != downstreamOperatorIdNodeIdBufferBatchMap.end()) {
    auto entry = byNode->second.find(batch->getNodeId());
    if (entry != byNode->second.end() && entry->second == batch) byNode->second.erase(entry);
  }
  for (auto& set : *batch->getSliceUIdLocalSliceUIdSetMap()) delete set.second;
  batch->getSliceUIdLocalSliceUIdSetMap()->clear();
  delete batch;
}

// Sending parameters come from this operator's own config: sendingBatchSize defaults to 1, and
// bufferBatchType 1 selects the delegated batch with its queue and processing sizes (both default
// 10). Every other type value falls to the direct batch.
void LayerBase::registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) {
  BatchRouter*& router = downstreamOperatorIdPartitionerContainerMap[operatorId];
  // operator[] has already inserted a null entry. If the router constructor throws, that entry is
  // erased so that no null router stays in the map for the loops below to dereference.
  if (router == nullptr) {
    try {
      router = new BatchRouter(configSource, operatorId);
    } catch (...) {
      downstreamOperatorIdPartitionerContainerMap.erase(operatorId);
      throw;
    }
  }
  std::map<int, BufferBatch*>& nodeLevel = downstreamOperatorIdNodeIdBufferBatchMap[operatorId];

  int sendingBatchSize;
  int bufferBatchType;
  int queueSize = 10;
  int processingSize = 10;
  {
    ConfigPtr config(configSource->getOperatorConfigImpl(this->operatorId));
    sendingBatchSize = config->getParameterAsInt("sendingBatchSize", 1);
    bufferBatchType = config->getParameterAsInt("bufferBatchType", 0);
    if (bufferBatchType == 1) {
      queueSize = config->getParameterAsInt("bufferBatchDelegatedQueueSize", 10);
      processingSize = config->getParameterAsInt("bufferBatchDelegatedProcessingSize", 10);
    }
  }
  auto make = [&](int batchSliceId) -> BufferBatch* {
    BufferBatch* batch;
    // nodeId here is the destination's node. A destination on this node gets a local batch
    // whatever bufferBatchType says.
    if (nodeId == this->nodeId) {
      // A destination on this node takes the events themselves, whichever
      // sender variant the operator chose for the network.
      utils::BufferBatchLocal* local =
          new utils::BufferBatchLocal(nodeId, operatorId, batchSliceId, sendingBatchSize, sender);
      local->setGathersRuns(localBatchesGatherRuns);
      batch = local;
    } else if (bufferBatchType == 1) {
      batch = new utils::BufferBatchDelegated(nodeId, operatorId, batchSliceId, sendingBatchSize, sender, queueSize,
                                              processingSize);
    } else {
      batch = new utils::BufferBatchDirect(nodeId, operatorId, batchSliceId, sendingBatchSize, sender);
    }
    // sendingBatchTimeout bounds how long a batch may hold events before flushHeldBatches flushes
    // it.
    batch->setHoldLimit(sendingBatchTimeout);
    return batch;
  };

  std::list<BufferBatch*>* list = router->getContainerSliceId(sliceId);
  BufferBatch* batch = findBatch(router, nodeId, operatorId, sliceId);
  // In NODELEVEL all slice ids of the downstream operator on one node share a single batch. For
  // example, destination slices 0 and 1 on node 3 get the same batch, created with slice id -1 and
  // pushed into both lists.
  if (batch == nullptr) {
    if (networkBatchingMode == NODELEVEL) {
      BufferBatch*& shared = nodeLevel[nodeId];
      if (shared == nullptr) shared = make(-1);
      batch = shared;
    } else {
      batch = make(sliceId);
    }
    list->push_back(batch);
  }
  // The batch maps each destination slice uid to the local slices that send to it;
  // unregisterDownstreamSlice drops the batch once this map is empty.
  std::set<int>*& locals = (*batch->getSliceUIdLocalSliceUIdSetMap())[sliceUId];
  if (locals == nullptr) locals = new std::set<int>();
  locals->insert(localSliceUId);
  router->updateContainersForAllSlices();
  router->debugOutput();
  // Every local slice learns of the downstream slice, not only localSliceUId.
  for (base::OperatorSliceContainer* slice : slices) {
    slice->registerDownstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  }
}

// The slices are notified before any lookup, so they hear of the removal even when the router,
// slice id or batch is unknown.
void LayerBase::unregisterDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId,
                                          int localSliceUId) {
  for (base::OperatorSliceContainer* slice : slices) {
    slice->unregisterDownstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  }
  auto found = downstreamOperatorIdPartitionerContainerMap.find(operatorId);
  if (found == downstreamOperatorIdPartitionerContainerMap.end()) return;
  BatchRouter* router = found->second;
  if (sliceId < 0 || sliceId >= router->getSliceIdCount()) return;
  BufferBatch* batch = findBatch(router, nodeId, operatorId, sliceId);
  if (batch != nullptr) {
    std::map<int, std::set<int>*>* map = batch->getSliceUIdLocalSliceUIdSetMap();
    auto locals = map->find(sliceUId);
    if (locals != map->end()) {
      locals->second->erase(localSliceUId);
      if (locals->second->empty()) {
        delete locals->second;
        map->erase(locals);
      }
    }
    // A shared node-level batch holds uids of every destination slice it serves, so it survives
    // until the last of them is removed.
    if (map->empty()) dropBatch(router, operatorId, batch);
  }
  router->debugOutput();
}

// For each downstream operator and slice id, finds the batch to the failed node, unregisters each
// destination uid it lists, and drops the batch.
void LayerBase::unregisterDownstreamSlices(int nodeId) {
  for (auto& entry : downstreamOperatorIdPartitionerContainerMap) {
    BatchRouter* router = entry.second;
    for (int sliceId = 0; sliceId < router->getSliceIdCount(); ++sliceId) {
      BufferBatch* batch = nullptr;
      for (BufferBatch* candidate : *router->getContainerSliceId(sliceId)) {
        if (candidate->getNodeId() == nodeId) batch = candidate;
      }
      if (batch == nullptr) continue;
      for (auto& locals : *batch->getSliceUIdLocalSliceUIdSetMap()) {
        for (base::OperatorSliceContainer* slice : slices) {
          slice->unregisterDownstreamSlice(nodeId, entry.first, sliceId, locals.first);
        }
      }
      // dropBatch removes a shared node-level batch from every slice-id list, so later slice ids
      // of the same operator find no batch for that node and are skipped.
      dropBatch(router, entry.first, batch);
    }
  }
}

// A uid with no local slice is ignored here and in stop.
void LayerBase::start(int sliceUId, StartStopType startStopType) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) slice->start(startStopType);
}

void LayerBase::stop(int sliceUId, StartStopType startStopType) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) slice->stop(startStopType);
}

// Accepts only the keys named below. flushQueue needs no value; the others need a decimal value,
// and every other key is ignored without a log entry.
void LayerBase::updateSliceParameter(int sliceUId, char* key, char* value) {
  if (key == nullptr) return;
  const std::string name(key);
  const bool sliceKey = name == "processingPriority" || name == "processingTasksGenerator" ||
                        name == "processingTasksProcessor" || name == "timerInterval";
  if (name == "flushQueue") {
    // Only the merge types hold events back for a flush to let through.
    base::OperatorSliceContainer* slice = findSlice(sliceUId);
    if (slice != nullptr && slice->getOperations().flushQueue != nullptr) slice->getOperations().flushQueue(slice);
    return;
  }
  if (!sliceKey && name != "sendingBatchSize") return;
  int number = 0;
  if (!parseInt32(value, &number)) {
    CORV_LOG_WARN(logger, "Ignoring parameter " << name << " of slice " << sliceUId << ": \""
                                                << (value == nullptr ? "" : value)
                                                << "\" is not a decimal integer");
    return;
  }
  // sendingBatchSize ignores sliceUId and changes every outgoing batch of the layer, each once.
  // Batches created later still take the size from the config.
  if (name == "sendingBatchSize") {
    std::set<BufferBatch*> batches;
    for (auto& entry : downstreamOperatorIdPartitionerContainerMap) {
      for (int i = 0; i < entry.second->getSliceIdCount(); ++i) {
        for (BufferBatch* batch : *entry.second->getContainerSliceId(i)) batches.insert(batch);
      }
    }
    for (auto& entry : downstreamOperatorIdNodeIdBufferBatchMap) {
      for (auto& byNode : entry.second) batches.insert(byNode.second);
    }
    for (BufferBatch* batch : batches) batch->setThreshold(number);
    return;
  }
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return;
  // The range check matches the one in deploySlice but warns instead of throwing. For example, a
  // value of "5" on a node with 4 priorities leaves the slice unchanged.
  if (name == "processingPriority") {
    int priorities = scheduler->getPriorities();
    if (number < 0 || number >= priorities) {
      CORV_LOG_WARN(logger, "Ignoring processingPriority " << number << " of slice " << sliceUId
                                                           << ": the node has priorities 0 to " << priorities - 1);
      return;
    }
    slice->setPriority(number);
  } else if (name == "processingTasksGenerator") {
    slice->setGeneratorTasks(number);
  } else if (name == "processingTasksProcessor") {
    slice->setProcesserTasks(number);
  } else {
    // Reached only for timerInterval.
    slice->setGeneratorInterval(number);
  }
}

// State transfer ------------------------------------------------------------

void LayerBase::queueCheckpointHandler(int sliceUId, faulttolerance::CheckpointHandler* handler) {
  stateTransfer.queueCheckpointHandler(sliceUId, handler);
}

void LayerBase::stateSyncFailed(int transactionToken, int sliceUId, const std::string& reason) {
  stateTransfer.reportSyncFailed(transactionToken, sliceUId, reason);
}

void LayerBase::syncReplicaSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                                 bool stopProcssingOnSourceSliceOnCompletion, int transactionToken) {
  stateTransfer.syncReplicaSlice(sliceUId, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest,
                                 stopProcssingOnSourceSliceOnCompletion, transactionToken);
}

void LayerBase::requestQueueTimestamp(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                      int sliceUIdDest, int transactionToken) {
  stateTransfer.requestQueueTimestamp(sliceUId, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest,
                                      transactionToken);
}

void LayerBase::processQueueTimestampRequestReply(int sliceUId, QueueTimestampControlMessage* message) {
  stateTransfer.processQueueTimestampRequestReply(sliceUId, message);
}

bool LayerBase::expireWaitingSyncs(int64_t nowMicros) { return stateTransfer.expireWaitingSyncs(nowMicros); }

void LayerBase::checkpointNotifierSlice(int sliceUId, bool lockRequired) {
  stateTransfer.checkpointNotifierSlice(sliceUId, lockRequired);
}

void LayerBase::checkpointSlice(int sliceUId, int transactionToken) {
  // No checkpoints here: the event-logging layer keeps them.
  if (transactionToken != -1) {
    // A token of -1 gets no report; any other token is reported complete at once.
    stateTransfer.reportCompleted("Slice noop checkpoint slice w/ sliceUId: ", sliceUId, transactionToken);
  }
}

// Reports completion for every token, including -1.
void LayerBase::recoverSlice(int sliceUId, int transactionToken) {
  stateTransfer.reportCompleted("Slice noop recovery slice w/ sliceUId: ", sliceUId, transactionToken);
}

void LayerBase::prepareState(Operator* op, faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                             std::list<Buffer*>* buffers, StateTimestamp* stateTimestamp) {
  stateTransfer.prepareState(op, checkpointHandler, bucketIndex, buffers, stateTimestamp);
}

bool LayerBase::disseminateState(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                                 std::list<BufferGC*>* buffersGC, int totalSize, int transactionToken) {
  return stateTransfer.disseminateState(nodeId, operatorId, sliceId, sliceUId, bucketIndex, buffersGC, totalSize,
                                 transactionToken);
}

void LayerBase::updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                            std::list<BufferGC*>* buffersGC) {
  stateTransfer.updateState(recoveryHandler, sliceUId, bucketIndex, buffersGC);
}

void LayerBase::updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex, void* buf,
                            int size, void* bufBatch) {
  stateTransfer.updateState(recoveryHandler, sliceUId, bucketIndex, buf, size, bufBatch);
}

void LayerBase::checkpointCompleted(int transactionToken, int sliceUId) {
  stateTransfer.reportCompleted("Checkpointing of slice w/ sliceUId: ", sliceUId, transactionToken);
}

// stateTransfer decides whether the sync really succeeded and fills reason when it did not; either
// outcome is reported to the manager.
void LayerBase::stateSyncCompleted(int transactionToken, int sliceUId) {
  std::string reason;
  if (stateTransfer.checkSyncCompleted(transactionToken, sliceUId, &reason)) {
    stateSyncSucceeded(transactionToken, sliceUId);
  } else {
    stateSyncFailed(transactionToken, sliceUId, reason);
  }
}

void LayerBase::stateSyncSucceeded(int transactionToken, int sliceUId) {
  stateTransfer.reportCompleted("State synchronization of slice w/ sliceUId: ", sliceUId, transactionToken);
}

// Layer control messages ----------------------------------------------------

bool LayerBase::deliverSliceControl(int sliceUId, LayerSliceControlMessage* message) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return false;
  const SliceOperations& operations = slice->getOperations();
  if (operations.sliceControlMessage != nullptr) {
    operations.sliceControlMessage(slice, message);
  } else {
    CORV_LOG_WARN(logger, "Slice w/ sliceUId " << sliceUId << " takes no layerSliceControlMessage");
  }
  return true;
}

// Virtual-synchrony messages are taken only by the two virtual-synchrony layer types and are
// delivered in order through the queue. Every other message type, and a timestamp message without
// its payload, is dropped.
void LayerBase::layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage) {
  if (layerSliceControlMessage == nullptr) return;
  switch (layerSliceControlMessage->type()) {
    case LayerSliceControlMessage::VSControlMessage:
      if (layerType != VIRTUALSYNCHRONYDELAYAGREE && layerType != VIRTUALSYNCHRONYDELAYAGREEDELEGATE) return;
      sliceControlQueue->deliverInOrder(sliceUId, layerSliceControlMessage);
      return;
    case LayerSliceControlMessage::QueueTimestampControlMessage: {
      if (!layerSliceControlMessage->has_queuetimestampcontrolmessage()) return;
      QueueTimestampControlMessage* message = layerSliceControlMessage->mutable_queuetimestampcontrolmessage();
      // A request is answered whatever this operator's setting, so that no
      // source waits for ever; replies count only where the setting asks.
      if (syncQueueTimestamps || message->type() == QueueTimestampControlMessage::RequestMessage) {
        processQueueTimestampRequestReply(sliceUId, message);
      }
      return;
    }
    default:
      return;
  }
}

void LayerBase::sendLayerSliceControl(int nodeId, int operatorId, int sliceId, int sliceUId,
                                      LayerSliceControlMessage* layerSliceControlMessage) {
  // A layer built without a node drops outgoing control messages.
  if (node != nullptr) node->layerSliceControlRPC(nodeId, operatorId, sliceId, sliceUId, layerSliceControlMessage);
}

// Event delivery ------------------------------------------------------------

void LayerBase::processEvent(BufferGC* bufferGC) { processEvent(bufferGC, targetSlices(bufferGC)); }

// The target slice id is fixed instead of taken from the event's partition.
void LayerBase::processEvent(BufferGC* bufferGC, int sliceId) {
  processEvent(bufferGC, targetSlices(bufferGC, sliceId));
}

// With no targets the event is skipped, and its reference stays the caller's to release.
void LayerBase::processEvent(BufferGC* bufferGC, std::list<base::OperatorSliceContainer*>* targets) {
  if (targets == nullptr) return;
  for (base::OperatorSliceContainer* slice : *targets) slice->process(bufferGC);
}

void LayerBase::processEventRun(BufferGC* const* handles, int count,
                                std::list<base::OperatorSliceContainer*>* targets) {
  if (targets == nullptr) return;
  for (base::OperatorSliceContainer* slice : *targets) slice->processRun(handles, count);
}

// With sliceId -1, targets come from the router's partition of each event; any other value sends
// every event to that slice id. With giveBack, each handle is unreferenced after delivery,
// releasing the reference its builder took.
template <class Handles>
void LayerBase::deliverHandles(Handles& handles, int sliceId, bool giveBack) {
  TouchedSlices touched;
  // Consecutive events for the same slices go to them as one run.
  BufferGC* run[kDeliveryRun];
  // For example, events A and B to list L1, then C to L2, then D to L1, give three runs: [A,B] to
  // L1, [C] to L2 and [D] to L1.
  int runCount = 0;
  std::list<base::OperatorSliceContainer*>* runTargets = nullptr;
  auto deliverRun = [&] {
    if (runCount > 0) processEventRun(run, runCount, runTargets);
    runCount = 0;
  };
  handles.forEach([&](BufferGC* handle) {
    std::list<base::OperatorSliceContainer*>* targets =
        sliceId == -1 ? targetSlices(handle) : targetSlices(handle, sliceId);
    if (targets == nullptr) return;
    // Target lists are compared by pointer, since the router returns the same list object for the
    // same slices. A full run is also cut at kDeliveryRun handles.
    if (targets != runTargets || runCount == kDeliveryRun) {
      deliverRun();
      runTargets = targets;
      // Added once per run rather than once per event.
      touched.add(targets);
    }
    run[runCount++] = handle;
  });
  deliverRun();
  // Processing is triggered only after every run is delivered. With at most 16 distinct slices
  // only those are triggered; past that, every slice of the layer is.
  if (touched.listed()) {
    touched.forEach([](base::OperatorSliceContainer* slice) { slice->triggerProcessing(); });
  } else {
    triggerProcessing();
  }
  // Visits every handle, including those skipped for lack of targets, so each is released.
  if (giveBack) handles.forEach(utils::BufferGC::unref);
}

std::list<base::OperatorSliceContainer*>* LayerBase::targetSlices(BufferGC* bufferGC) {
  return sliceRouter->getPartition(bufferGC);
}

// An out-of-range slice id logs a warning for each event and returns null, so that event is
// skipped.
std::list<base::OperatorSliceContainer*>* LayerBase::targetSlices(BufferGC*, int sliceId) {
  if (sliceId < 0 || sliceId >= sliceRouter->getSliceIdCount()) {
    CORV_LOG_WARN(logger, "Dropping event for slice id " << sliceId << " of operator " << operatorId
                                                         << ": the operator has slice ids 0 to "
                                                         << sliceRouter->getSliceIdCount() - 1);
    return nullptr;
  }
  return sliceRouter->getContainerSliceId(sliceId);
}

// Null when no downstream slice of that operator has been registered.
LayerBase::BatchRouter* LayerBase::getDownstreamBatches(int downstreamOperatorId) {
  auto found = downstreamOperatorIdPartitionerContainerMap.find(downstreamOperatorId);
  return found == downstreamOperatorIdPartitionerContainerMap.end() ? nullptr : found->second;
}

// before is a timestamp in the batches' hold clock; each outgoing batch of every downstream
// operator held since before it is flushed.
void LayerBase::flushHeldBatches(int64_t before) {
  for (auto& entry : downstreamOperatorIdPartitionerContainerMap) {
    for (BufferBatch* batch : *entry.second->getAllContainers()) batch->flushIfHeldSince(before);
  }
}

// Passes false for giveBack, so the caller keeps its references on the handles.
void LayerBase::processEventHandles(BufferGC* const* handles, int count, int sliceId) {
  ArrayHandles array{handles, count};
  deliverHandles(array, sliceId, false);
}

// Routes each handle by its partition and releases them after delivery; the list itself stays the
// caller's.
void LayerBase::processEventBatchInternal(std::list<BufferGC*>* buffersGC) {
  ListHandles handles{buffersGC};
  deliverHandles(handles, -1);
}

void LayerBase::processEventBatchInternal(std::list<BufferGC*>* buffersGC, int sliceId) {
  ListHandles handles{buffersGC};
  deliverHandles(handles, sliceId);
}

// Walks the packet's records and builds one held-record event per record. All events share one
// MemoryRecordSystem over the packet buffer, so the buffer lives until the last event is released.
void LayerBase::processEventBatch(void* buf, int size, void* bufBatch, int sliceId) {
  PacketHandles handles;
  utils::MemoryRecordSystem* record = nullptr;
  EventRecordWalk walk(buf, size);
  while (walk.next()) {
    // Created on the first record only, so a packet with no records never gets one.
    if (record == nullptr) record = new utils::MemoryRecordSystem(bufBatch, utils::MemoryRecordSystem::kArray);
    handles.push(EventHandle::heldRecordEvent(walk.record(), walk.payload(), walk.payloadSize(), record));
  }
  // Records before the malformed one are still delivered; the rest of the packet is not.
  if (walk.failed()) {
    CORV_LOG_ERROR(logger, "Malformed data packet for operator " << operatorId << ": " << walk.error() << " - "
                                                                << handles.size() << " records before it delivered");
  }
  // For example, a packet of size 0, or one malformed at its first record, yields no record
  // system, so the packet buffer is freed here instead.
  if (record == nullptr) {
    delete[] static_cast<char*>(bufBatch);
    return;
  }
  // No other thread reaches the frame's record before its events are
  // delivered: one count for all of them, each event's reference on it.
  record->takeFirstReferences(handles.size());
  deliverHandles(handles, sliceId);
}

// The list alternates header and payload handles, and each pair becomes one Event handle. For
// example, a list of 5 gives 2 events and an error for the unpaired fifth.
void LayerBase::processEventBatch(std::list<BufferGC*>* buffersGC, int sliceId) {
  PacketHandles handles;
  for (auto it = buffersGC->begin(); it != buffersGC->end(); ++it) {
    BufferGC* header = *it;
    // it advances a second time here, so each loop pass consumes one header and one payload.
    if (++it == buffersGC->end()) {
      CORV_LOG_ERROR(logger, "Local batch for operator " << operatorId << " ends with a header without payload");
      break;
    }
    BufferGC* handle = EventHandle::make<Event>(header, *it);
    // This is the reference that deliverHandles releases after delivery.
    handle->incReferenceCounter();
    handles.push(handle);
  }
  deliverHandles(handles, sliceId);
}

// Each downstream operator's router picks the batches for the event's partition, and each batch
// takes the event. With no downstream operator registered, the event goes nowhere.
void LayerBase::disseminateEvent(BufferGC* bufferGC) {
  // The caller's reference keeps the event while the batches take theirs.
  for (auto& entry : downstreamOperatorIdPartitionerContainerMap) {
    for (BufferBatch* batch : *entry.second->getPartition(bufferGC)) batch->addEvent(bufferGC);
  }
}

// Asks every local slice, not only busy ones.
void LayerBase::triggerProcessing() {
  for (base::OperatorSliceContainer* slice : slices) slice->triggerProcessing();
}

void LayerBase::submitGenerateTask(OperatorSliceContainer* operatorSliceContainer, int interval) {
  scheduler->submitGeneratorTask(operatorSliceContainer, interval);
}

// A refused request is only logged. checkPriority at deploy and the range check in
// updateSliceParameter keep slice priorities within the node's range.
void LayerBase::submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) {
  if (!scheduler->submitProcessingTask(operatorSliceContainer, priority)) {
    CORV_LOG_ERROR(logger, "Processing request of priority " << priority << " refused for operator " << operatorId);
  }
}

// Adapters: the slices own their listeners and pools; the node runs the
// sockets and relays their events (OperatorAdapters).

void LayerBase::setAdapters(OperatorAdapters* operatorAdapters) { adapters = operatorAdapters; }

// The slice's own listeners and pools close first, then the adapters object is told; NodeAdapters
// has nothing left to do there.
void LayerBase::shutDownSliceAdapters(base::OperatorSliceContainer* slice) {
  slice->shutDownAdapters();
  if (adapters != nullptr) adapters->closeSlice(slice->getSliceUId());
}

// The slices stay deployed; only their adapter traffic ends.
void LayerBase::shutDownAdapters() {
  for (base::OperatorSliceContainer* slice : slices) shutDownSliceAdapters(slice);
}

// Without an adapters object, this and the next two callbacks are logged at debug level and
// dropped.
void LayerBase::onConnect(core::net::TCPConnection* connection, int portId, int sliceUId) {
  if (adapters == nullptr) {
    CORV_LOG_DEBUG(logger, "onConnect port " << portId << " slice " << sliceUId << ": no adapter support");
    return;
  }
  adapters->onConnectAdapterOperator(connection, portId, sliceUId);
}

void LayerBase::onReadDataAdapter(core::net::TCPConnection* connection, int sliceUId, char* buf, int size) {
  if (adapters == nullptr) {
    CORV_LOG_DEBUG(logger, "onReadDataAdapter slice " << sliceUId << ": no adapter support");
    return;
  }
  adapters->onReadDataAdapterOperator(connection, sliceUId, buf, size);
}

void LayerBase::onReadWriteError(TCPConnectionPool* tcpConnectionPool, core::net::TCPConnection* connection,
                                 int sliceUId, char* errorMessage) {
  if (adapters == nullptr) {
    CORV_LOG_DEBUG(logger, "onReadWriteError slice " << sliceUId << ": no adapter support");
    return;
  }
  adapters->onReadWriteErrorAdapterOperator(tcpConnectionPool, connection, sliceUId, errorMessage);
}

void LayerBase::onConnectAdapter(int sliceUId, int portId, int sourceId) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) slice->onConnectAdapter(portId, sourceId);
}

void LayerBase::onDisconnectAdapter(int sliceUId, int sourceId) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) slice->onDisconnectAdapter(sourceId);
}

void LayerBase::onReadDataAdapter(int sliceUId, void* buf, int size, int sourceId) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  // Through the interface: the common container's overload for connection
  // reads hides this one.
  corvalinthus::OperatorSliceContainer* target = slice;
  if (target != nullptr) target->onReadDataAdapter(buf, size, sourceId);
}

// Returns -1 instead of a port id when there is no adapter support.
int LayerBase::connectToAdapter(TCPConnectionPool* tcpConnectionPool, char* hostname, int port) {
  if (adapters == nullptr) {
    CORV_LOG_DEBUG(logger, "connectToAdapter port " << port << ": no adapter support");
    return -1;
  }
  return adapters->connectToAdapter(tcpConnectionPool, hostname, port);
}

// Returns null instead of a listener when there is no adapter support.
core::net::TCPServer* LayerBase::bindAdapter(utils::ConnectToken* connectToken, char* hostname, int port) {
  if (adapters == nullptr) {
    CORV_LOG_DEBUG(logger, "bindAdapter port " << port << ": no adapter support");
    return nullptr;
  }
  return adapters->bindAdapter(connectToken, hostname, port);
}

void LayerBase::disconnectAdapter(TCPConnectionPool* tcpConnectionPool, int sliceUId, int sourceId) {
  if (adapters == nullptr) {
    CORV_LOG_DEBUG(logger, "disconnectAdapter slice " << sliceUId << " source " << sourceId << ": no adapter support");
    return;
  }
  adapters->disconnectAdapterOperator(tcpConnectionPool, sliceUId, sourceId);
}

// Uses the node directly rather than adapters; without a node, this and readDataAdapter do
// nothing.
void LayerBase::writeDataAdapter(void* buf, int size, int sourceId) {
  if (node != nullptr) node->writeDataAdapter(buf, size, sourceId);
}

void LayerBase::readDataAdapter(void* buf, int size, int sourceId) {
  if (node != nullptr) node->readDataAdapter(buf, size, sourceId);
}

// Without a node, the probe is dropped.
void LayerBase::sendCustomProbe(int sliceUId, void* buf, int size) {
  if (node != nullptr) node->customProbeRPC(sliceUId, buf, size);
}

// Adds one SliceProbeMessage per local slice, in the order of the slices list.
void LayerBase::collectPerformanceMetrics(PerformanceProbeMessage* performanceProbeMessage) {
  for (base::OperatorSliceContainer* slice : slices) {
    SliceProbeMessage* probe = performanceProbeMessage->add_sliceprobemessage();
    probe->set_operatorid(operatorId);
    probe->set_sliceid(slice->getSliceId());
    probe->set_sliceuid(slice->getSliceUId());
    probe->set_processingtime(slice->getAverageProcessingTimePerTimeSlice());
    probe->set_queueitemcount(slice->getQueueItemCount());
    probe->set_queuesize(slice->getQueueSize());
    probe->set_queuetimestamp(slice->getQueueTimestamp());
    probe->set_datavolumein(static_cast<int64_t>(slice->getDataVolumeIn()));
    probe->set_eventcountin(slice->getEventCountIn());
    probe->set_datavolumeout(static_cast<int64_t>(slice->getDataVolumeOut()));
    probe->set_eventcountout(slice->getEventCountOut());
    probe->set_eventcountproc(slice->getEventCountProcessing());
    probe->set_statesize(slice->getStateSize());
    // The custom payload is always set, empty unless the slice's operations supply one.
    probe->set_custompayload("");
    const SliceOperations& operations = slice->getOperations();
    if (operations.probePayload != nullptr) {
      std::string payload;
      operations.probePayload(slice, &payload);
      probe->set_custompayload(payload);
    }
  }
}

}  // namespace layers
}  // namespace corvalinthus
