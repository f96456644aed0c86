/*
 * Keeps the node's operator containers in a list plus two indexes, by operator id and by slice
 * uid, and removes every index entry when a container is unfiled. lookUp gives all four look-ups
 * their null-on-miss search; the *Held ones run the same search and differ only in their
 * thread-safety annotations. Only deleteAll deletes containers.
 */
#include "corvalinthus/ContainerRegistry.h"

#include <iterator>

#include "corvalinthus/OperatorContainer.h"

namespace corvalinthus {

namespace {

OperatorContainer* lookUp(const std::map<int, OperatorContainer*>& index, int key) {
  auto entry = index.find(key);
  return entry != index.end() ? entry->second : nullptr;
}

}  // namespace

void ContainerRegistry::fileContainer(int operatorId, OperatorContainer* container) {
  // An earlier container under the same id stays in the list; only its index entry is replaced.
  operatorIdOperatorContainerMap[operatorId] = container;
  operatorContainers.push_back(container);
}

void ContainerRegistry::unfileContainer(int operatorId, OperatorContainer* container) {
  auto entry = operatorIdOperatorContainerMap.find(operatorId);
  // The id entry is erased only while it still points to this container, so unfiling an older
  // container keeps a newer one filed under the same id.
  if (entry != operatorIdOperatorContainerMap.end() && entry->second == container) {
    operatorIdOperatorContainerMap.erase(entry);
  }
  operatorContainers.remove(container);
  // No slice uid may lead to a deleted container.
  for (auto uid = sliceUIdToOperatorContainerMap.begin(); uid != sliceUIdToOperatorContainerMap.end();) {
    // erase returns the following entry, so the walk goes on without using an erased iterator.
    uid = uid->second == container ? sliceUIdToOperatorContainerMap.erase(uid) : std::next(uid);
  }
}

bool ContainerRegistry::fileSliceUId(int sliceUId, OperatorContainer* container) {
  // emplace leaves an existing entry as it is; second is false then.
  return sliceUIdToOperatorContainerMap.emplace(sliceUId, container).second;
}

void ContainerRegistry::setSliceUId(int sliceUId, OperatorContainer* container) {
  sliceUIdToOperatorContainerMap[sliceUId] = container;
}

void ContainerRegistry::unfileSliceUId(int sliceUId) { sliceUIdToOperatorContainerMap.erase(sliceUId); }

OperatorContainer* ContainerRegistry::containerOfOperator(int operatorId) {
  return lookUp(operatorIdOperatorContainerMap, operatorId);
}

OperatorContainer* ContainerRegistry::containerOfSliceUId(int sliceUId) {
  return lookUp(sliceUIdToOperatorContainerMap, sliceUId);
}

OperatorContainer* ContainerRegistry::containerOfOperatorHeld(int operatorId) {
  return lookUp(operatorIdOperatorContainerMap, operatorId);
}

OperatorContainer* ContainerRegistry::containerOfSliceUIdHeld(int sliceUId) {
  return lookUp(sliceUIdToOperatorContainerMap, sliceUId);
}

void ContainerRegistry::deleteAll() {
  // Without the lock: a container's end may call back into the node, and
  // no other thread is left to race with.
  for (OperatorContainer* container : operatorContainers) delete container;
  // The indexes are cleared after the deletes so none keeps a pointer to a deleted container.
  operatorContainers.clear();
  sliceUIdToOperatorContainerMap.clear();
  operatorIdOperatorContainerMap.clear();
}

}  // namespace corvalinthus
