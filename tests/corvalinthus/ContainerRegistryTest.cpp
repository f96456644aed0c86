// The node's container registry: unfiling a container takes every slice uid
// that leads to it along (a uid must never lead to a deleted container),
// and a deploy's filing of a uid keeps the entry another slice of that uid
// made first, which a failed deploy must not take away. The registry never
// touches a container but in deleteAll, so plain addresses stand in for
// them here.
#include <gtest/gtest.h>

#include <vector>

#include "core/lang/Guard.h"
#include "corvalinthus/ContainerRegistry.h"

namespace {

using corvalinthus::ContainerRegistry;
using corvalinthus::OperatorContainer;

OperatorContainer* standIn(std::vector<char>& storage, int index) {
  return reinterpret_cast<OperatorContainer*>(&storage[static_cast<size_t>(index)]);
}

TEST(ContainerRegistryTest, UnfilingAContainerTakesItsSliceUIdsAlong) {
  std::vector<char> storage(2);
  OperatorContainer* counter = standIn(storage, 0);
  OperatorContainer* source = standIn(storage, 1);
  ContainerRegistry registry;
  core::lang::WriteGuard lock(registry.lock());
  registry.fileContainer(7, counter);
  registry.fileContainer(3, source);
  for (int uid : {70, 71, 72}) registry.setSliceUId(uid, counter);
  registry.setSliceUId(30, source);

  registry.unfileContainer(7, counter);
  for (int uid : {70, 71, 72}) EXPECT_EQ(registry.containerOfSliceUId(uid), nullptr) << uid;
  EXPECT_EQ(registry.containerOfOperator(7), nullptr);
  EXPECT_EQ(registry.containerOfSliceUId(30), source);
  EXPECT_EQ(registry.containerOfOperator(3), source);
  EXPECT_EQ(registry.containers().size(), 1u);
}

TEST(ContainerRegistryTest, UnfilingAReplacedContainerKeepsItsSuccessorsIndex) {
  std::vector<char> storage(2);
  OperatorContainer* first = standIn(storage, 0);
  OperatorContainer* second = standIn(storage, 1);
  ContainerRegistry registry;
  core::lang::WriteGuard lock(registry.lock());
  registry.fileContainer(7, first);
  registry.fileContainer(7, second);
  registry.unfileContainer(7, first);
  EXPECT_EQ(registry.containerOfOperator(7), second);
  EXPECT_EQ(registry.containers().size(), 1u);
}

TEST(ContainerRegistryTest, FilingAUIdKeepsAnEarlierEntrySettingReplacesIt) {
  std::vector<char> storage(2);
  OperatorContainer* deployed = standIn(storage, 0);
  OperatorContainer* other = standIn(storage, 1);
  ContainerRegistry registry;
  core::lang::WriteGuard lock(registry.lock());
  EXPECT_TRUE(registry.fileSliceUId(40, deployed));
  EXPECT_FALSE(registry.fileSliceUId(40, other));
  EXPECT_EQ(registry.containerOfSliceUId(40), deployed);
  registry.setSliceUId(40, other);
  EXPECT_EQ(registry.containerOfSliceUId(40), other);
  registry.unfileSliceUId(40);
  EXPECT_EQ(registry.containerOfSliceUIdHeld(40), nullptr);
}

}  // namespace
