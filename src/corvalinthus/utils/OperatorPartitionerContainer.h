// A routing table: for one operator (a layer's own, or a downstream one) it
// maps an event, through that operator's partitioner, to the items that
// stand for the slices the event must reach: list i for slice i, the all
// list for every slice (answer -1), the empty list for none (answer -2, or
// an answer out of range, which is logged). T is what the owning layer
// routes to: its slice containers, its outgoing batches, its slice logs.
//
// Ownership: the table owns its lists and its partitioner container, never
// the items (the layer that fills the lists owns them). getPartition and
// getContainerSliceId return the table's own lists, not copies.
//
// Threads: no lock. The lists are changed only by the layer's registration
// and removal operations, under the write side of the node's slice
// reconfiguration lock; getPartition runs on processing threads under its
// read side and may run on many of them at once.
#ifndef CORVALINTHUS_UTILS_OPERATORPARTITIONERCONTAINER_H_
#define CORVALINTHUS_UTILS_OPERATORPARTITIONERCONTAINER_H_

#include <algorithm>
#include <list>
#include <memory>
#include <string>

#include <log4cxx/logger.h>

#include "core/lang/RuntimeException.h"
#include "core/util/Logging.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/partitioner/PartitionerContainer.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace utils {

template <class T>
class OperatorPartitionerContainer {
 public:
  // Reads "slices" once (default 1; below 1 throws) and builds the
  // operator's partitioner container, whose failures reach the caller.
  OperatorPartitionerContainer(OperatorConfigSource* node, int operatorId)
      : logger(core::util::getLogger("corvalinthus.utils.OperatorPartitionerContainer")), operatorId(operatorId) {
    {
      std::unique_ptr<interface::OperatorConfigImpl> config(node->getOperatorConfigImpl(operatorId));
      sliceIdCount = partitioner::PartitionerContainer::readSlices(config.get());
    }
    partitionerContainer = new partitioner::PartitionerContainer(node, operatorId);
    sliceIdItemMap = new std::list<T*>*[sliceIdCount];
    for (int i = 0; i < sliceIdCount; ++i) sliceIdItemMap[i] = new std::list<T*>();
    allContainersList = new std::list<T*>();
    emptyContainersList = new std::list<T*>();
  }

  virtual ~OperatorPartitionerContainer() {
    for (int i = 0; i < sliceIdCount; ++i) delete sliceIdItemMap[i];
    delete[] sliceIdItemMap;
    delete allContainersList;
    delete emptyContainersList;
    delete partitionerContainer;
  }

  // The items an event (an event handle) must reach; empty to drop it.
  std::list<T*>* getPartition(BufferGC* bufferGC) {
    layers::Event* event = bufferGC->castAs<layers::Event>();
    int r = partitionerContainer->getPartition(event->getKey(), event->getPayload(), event->getPayloadSize());
    if (r == -1) return allContainersList;
    if (r == -2) return emptyContainersList;
    if (r >= 0 && r < sliceIdCount) return sliceIdItemMap[r];
    CORV_LOG_WARN(logger, "Event cannot be routed to any downstream partition (sliceId "
                              << r << " is out of range " << sliceIdCount
                              << ") - please check your operator/partitioner implementation!");
    return emptyContainersList;
  }

  // The list of slice sliceId, for the caller to change. A slice id outside
  // 0 .. slices - 1 throws core::lang::RuntimeException* (the registration
  // that asked for it fails).
  std::list<T*>* getContainerSliceId(int sliceId) {
    if (sliceId < 0 || sliceId >= sliceIdCount) {
      throw new core::lang::RuntimeException("Slice id " + std::to_string(sliceId) + " is out of range " +
                                             std::to_string(sliceIdCount) + " of operator " +
                                             std::to_string(operatorId));
    }
    return sliceIdItemMap[sliceId];
  }

  int getSliceIdCount() { return sliceIdCount; }
  // Every distinct item, as last rebuilt by updateContainersForAllSlices.
  std::list<T*>* getAllContainers() { return allContainersList; }

  // Refills the all list with every distinct item of the per-slice lists,
  // in slice order of first appearance.
  void updateContainersForAllSlices() {
    allContainersList->clear();
    for (int i = 0; i < sliceIdCount; ++i) {
      for (T* item : *sliceIdItemMap[i]) {
        if (std::find(allContainersList->begin(), allContainersList->end(), item) == allContainersList->end()) {
          allContainersList->push_back(item);
        }
      }
    }
  }

  // Every occurrence, from every per-slice list; the all list is rebuilt by
  // the caller.
  void removeItemFromAllContainers(T* item) {
    for (int i = 0; i < sliceIdCount; ++i) sliceIdItemMap[i]->remove(item);
  }

  void debugOutput() {
    for (int i = 0; i < sliceIdCount; ++i) {
      for (T* item : *sliceIdItemMap[i]) {
        (void)item;  // only the debug build's TRACE line reads it
        CORV_LOG_TRACE(logger, "Item at sliceId: " << i << " with address: " << static_cast<void*>(item));
      }
    }
  }

 private:
  OperatorPartitionerContainer(const OperatorPartitionerContainer&) = delete;
  OperatorPartitionerContainer& operator=(const OperatorPartitionerContainer&) = delete;

  log4cxx::LoggerPtr logger;
  int operatorId;    // the operator whose slices the table addresses
  int sliceIdCount;  // its "slices" when the table was built; never changes
  partitioner::PartitionerContainer* partitionerContainer;
  std::list<T*>** sliceIdItemMap;   // sliceIdCount lists: the items of slice i
  std::list<T*>* allContainersList;   // every distinct item, as last rebuilt
  std::list<T*>* emptyContainersList;  // stays empty: the answer for "nowhere"
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_OPERATORPARTITIONERCONTAINER_H_
