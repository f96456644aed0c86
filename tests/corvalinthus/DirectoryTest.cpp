// Name and id look-ups in both directions and the exact forms in which log
// lines name nodes, operators and slices.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvalinthus/Directory.h"

namespace {

using corvalinthus::Directory;

// Each test gets a fresh directory singleton, created in SetUp and released in TearDown, so
// registrations never carry over between tests.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Directory::init();
    directory = Directory::getInstance();
  }
  void TearDown() override { Directory::release(); }
  // The Directory calls take a non-const char*, so string literals are cast before they are
  // passed.
  char* text(const char* s) { return const_cast<char*>(s); }
  Directory* directory;
};

TEST_F(DirectoryTest, FormatsNameIdsAndSlicesExactly) {
  directory->registerNode(text("alpha"), 7);
  directory->registerOperator(text("beta"), 9);
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {directory->formatTuple(7, 9, 2, 15), "(alpha/beta/2/15)"},
      {directory->formatTuple(7, 9, 2), "(alpha/beta/2)"},
      {directory->formatTuple(7, 9), "(alpha/beta)"},
      {directory->formatTuple(1, 2), "(/)"},
      {directory->formatTuple(7, 2, -1, 0), "(alpha//-1/0)"},
      {directory->formatNodeId(7), "alpha"},
      {directory->formatOperatorId(9), "beta"},
      {directory->formatNodeId(9), ""},
      {directory->intToHex(0), "0x00000000"},
      {directory->intToHex(0xAbC), "0x00000abc"},
      {directory->intToHex(-1), "0xffffffff"},
  };
  // Each case is checked on its own, so a failure shows its strings. For example, formatTuple(1,
  // 2) with neither id registered still gives "(/)", with the separator kept around the empty
  // names.
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST_F(DirectoryTest, LookUpsInBothDirectionsAndOverwrites) {
  // An unknown name gives -1 and an unknown id gives an empty string.
  EXPECT_EQ(directory->getNodeId(text("a")), -1);
  EXPECT_EQ(directory->getOperatorId(text("a")), -1);
  EXPECT_EQ(directory->getNodeName(1), "");

  // Registering the name again moves its name-to-id entry to 2, while id 1 keeps mapping back to
  // "a".
  directory->registerNode(text("a"), 1);
  directory->registerNode(text("a"), 2);
  EXPECT_EQ(directory->getNodeId(text("a")), 2);
  EXPECT_EQ(directory->getNodeName(1), "a");
  EXPECT_EQ(directory->getNodeName(2), "a");

  // Nodes and operators are separate spaces.
  directory->registerOperator(text("a"), 5);
  EXPECT_EQ(directory->getOperatorId(text("a")), 5);
  EXPECT_EQ(directory->getNodeId(text("a")), 2);
  EXPECT_EQ(directory->getOperatorName(2), "");
  EXPECT_EQ(directory->getOperatorName(5), "a");
}

// The four threads register disjoint ids t*1000+i: 0–199, 1000–1199, 2000–2199 and 3000–3199.
TEST_F(DirectoryTest, ConcurrentRegistrationsAndLookUps) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; i++) {
        int id = t * 1000 + i;
        std::string name = "node" + std::to_string(id);
        // &name[0] gives a writable char* into this iteration's string.
        directory->registerNode(&name[0], id);
        EXPECT_EQ(directory->getNodeId(&name[0]), id);
        // The id -5 is never registered as an operator, so its name formats as empty.
        EXPECT_EQ(directory->formatTuple(id, -5), "(" + name + "/)");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 3199 is the last id of the last thread (t 3, i 199).
  EXPECT_EQ(directory->getNodeName(3199), "node3199");
}

}  // namespace
