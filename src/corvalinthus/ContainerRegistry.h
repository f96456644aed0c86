// The node's operator containers: every container in filing order,
// indexed by operator id and by the uid of each deployed slice, and
// sliceReConfigurationLock, the node-wide reader/writer lock (writers
// preferred) that guards them and with them the existence of every slice.
// Processing and generator tasks, packet deliveries, adapter relays, the
// batch flush and the performance report hold its read side; every change
// of what is deployed (the slice requests, a failed peer's clean-up) holds
// the write side. A slice uid never leads to a container that has been
// unfiled.
//
// Ownership: the registry owns the containers it files (deleteAll, at the
// node's end); the maps only index them. The lock is the registry's; the
// node lends it to the scheduler, the adapter connections and the layers.
//
// Threads: any. Look-ups and walks under either side of the lock, changes
// under the write side. The *Held look-ups are for threads that hold a side
// already where the analysis cannot see it (calls through DataPacketSender,
// AdapterOwners or the scheduler's registry callback, all made from inside
// a visit or a relay that holds the read side). No thread takes the read
// side twice (a waiting writer would block the second read). The lock is
// taken before any lock of the peer connections and of the scheduler.
#ifndef CORVALINTHUS_CONTAINERREGISTRY_H_
#define CORVALINTHUS_CONTAINERREGISTRY_H_

#include <list>
#include <map>

#include "core/lang/ReadWriteLock.h"
#include "core/lang/ThreadSafety.h"

namespace corvalinthus {

class OperatorContainer;

class ContainerRegistry {
 public:
  ContainerRegistry() : sliceReConfigurationLock(true) {}

  core::lang::ReadWriteLock* lock() RETURN_CAPABILITY(sliceReConfigurationLock) { return &sliceReConfigurationLock; }

  // Files the container under its operator id (replacing the index entry
  // of an earlier one) and in the list; the registry owns it from here.
  void fileContainer(int operatorId, OperatorContainer* container) REQUIRES(sliceReConfigurationLock);
  // Takes the container out of the list and the indexes, every slice uid
  // that leads to it included; the caller owns it again.
  void unfileContainer(int operatorId, OperatorContainer* container) REQUIRES(sliceReConfigurationLock);
  // Files a slice uid under the container: fileSliceUId keeps an entry the
  // uid has already (false then), setSliceUId replaces it.
  bool fileSliceUId(int sliceUId, OperatorContainer* container) REQUIRES(sliceReConfigurationLock);
  void setSliceUId(int sliceUId, OperatorContainer* container) REQUIRES(sliceReConfigurationLock);
  void unfileSliceUId(int sliceUId) REQUIRES(sliceReConfigurationLock);

  // Null when unknown.
  OperatorContainer* containerOfOperator(int operatorId) REQUIRES_SHARED(sliceReConfigurationLock);
  OperatorContainer* containerOfSliceUId(int sliceUId) REQUIRES_SHARED(sliceReConfigurationLock);
  // The same for a caller that holds a side of the lock out of the
  // analysis' sight (see above).
  OperatorContainer* containerOfOperatorHeld(int operatorId) NO_THREAD_SAFETY_ANALYSIS;
  OperatorContainer* containerOfSliceUIdHeld(int sliceUId) NO_THREAD_SAFETY_ANALYSIS;

  // Every container, in filing order; and by operator id.
  const std::list<OperatorContainer*>& containers() REQUIRES_SHARED(sliceReConfigurationLock) {
    return operatorContainers;
  }
  const std::map<int, OperatorContainer*>& containersByOperator() REQUIRES_SHARED(sliceReConfigurationLock) {
    return operatorIdOperatorContainerMap;
  }

  // Deletes every container; at the node's end, when no other thread runs.
  void deleteAll() NO_THREAD_SAFETY_ANALYSIS;

 private:
  ContainerRegistry(const ContainerRegistry&) = delete;
  ContainerRegistry& operator=(const ContainerRegistry&) = delete;

  core::lang::ReadWriteLock sliceReConfigurationLock;
  std::map<int, OperatorContainer*> sliceUIdToOperatorContainerMap GUARDED_BY(sliceReConfigurationLock);
  std::map<int, OperatorContainer*> operatorIdOperatorContainerMap GUARDED_BY(sliceReConfigurationLock);
  std::list<OperatorContainer*> operatorContainers GUARDED_BY(sliceReConfigurationLock);
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_CONTAINERREGISTRY_H_
