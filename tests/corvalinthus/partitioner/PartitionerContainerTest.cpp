// The partitioner container chooses, loads, checks and initialises an
// operator's partitioner from the operator's parameters.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/lang/Exception.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/partitioner/PartitionerContainer.h"
#include "support/CapturedLog.h"
#include "support/Environment.h"
#include "support/OperatorRecords.h"
#include "support/PluginLibraries.h"

namespace {

using corvtest::exampleLibrary;
using corvtest::isLoaded;

using corvalinthus::interface::OperatorConfigImpl;
using corvalinthus::partitioner::PartitionerContainer;

// encodeBytes takes a writable char pointer, so the text is copied before being encoded into the
// form a parameter value is stored in.
std::string stored(const std::string& bytes) {
  std::string copy(bytes);
  return OperatorConfigImpl::encodeBytes(&copy[0], static_cast<int>(copy.size()));
}

// Each test fills records with operator parameter lines keyed by operator id and name. A container
// then reads them by id.
class PartitionerContainerTest : public ::testing::Test {
 protected:
  // The container for a record with these lines, or the failure text.
  std::string failureOf(const std::string& text) {
    records.put(7, "op", text);
    try {
      PartitionerContainer container(&records, 7);
    } catch (core::lang::Exception* e) {
      std::string message = e->getMessage();
      delete e;
      return message;
    }
    return "";
  }

  corvtest::OperatorRecords records;
};

// With 4 slices over 10 keys, routing matches the R 10, S 4 table used for the partitioner on its
// own: keys 1, 2, 5 and 9 land on slices 0, 1, 2 and 3.
TEST_F(PartitionerContainerTest, BuiltInKeyRangesFromTheOperatorsParameters) {
  records.put(7, "op", "slices=4\nroutingKeyRangeSize=10\n");
  PartitionerContainer container(&records, 7);
  EXPECT_EQ(container.getPartition(1, nullptr, 0), 0);
  EXPECT_EQ(container.getPartition(2, nullptr, 0), 1);
  EXPECT_EQ(container.getPartition(5, nullptr, 0), 2);
  EXPECT_EQ(container.getPartition(9, nullptr, 0), 3);
  EXPECT_EQ(container.getPartition(-1, nullptr, 0), -1);

  // Defaults: one slice over 1000 keys; the library name that selects it.
  records.put(8, "single", std::string("partitionerLibrary=") + PartitionerContainer::kKeyRangePartitionerName + "\n");
  PartitionerContainer single(&records, 8);
  EXPECT_EQ(single.getPartition(999, nullptr, 0), 0);
  EXPECT_EQ(single.getPartition(123456, nullptr, 0), 0);
  EXPECT_STREQ(PartitionerContainer::kKeyRangePartitionerName, "CorvalinthusKeyRangePartioner");
}

TEST_F(PartitionerContainerTest, PluginPartitionerGetsItsDecodedParameters) {
  // Offsets whose stored texts need two, one and no "=" restored.
  for (const std::string& offset : {std::string("3"), std::string("12"), std::string("100")}) {
    records.put(7, "op", "slices=2\npartitionerLibrary=" + exampleLibrary("OffsetPartitioner") +
                             "\nparametersPartitioner=" + stored(offset) + "\n");
    PartitionerContainer container(&records, 7);
    // The plugin adds its decoded offset to the key, so key 1 with offset "3" routes to 4.
    EXPECT_EQ(container.getPartition(1, nullptr, 0), 1 + std::stoi(offset)) << offset;
    // The plugin passes -2 through unchanged.
    EXPECT_EQ(container.getPartition(-2, nullptr, 0), -2);
  }
  // Another factory symbol is looked up by its name.
  records.put(7, "op", "partitionerLibrary=" + exampleLibrary("OffsetPartitioner") +
                           "\npartitionerInstanceMethodName=noSuchFactory\n");
  try {
    PartitionerContainer container(&records, 7);
    ADD_FAILURE() << "loaded without its factory";
  } catch (core::lang::Exception* e) {
    EXPECT_NE(e->getMessage().find("Error while locating classLoader: "), std::string::npos) << e->getMessage();
    delete e;
  }
}

// Every case must fail with its exact message. The checks afterwards require that a library
// rejected for its minor version, or for a null factory, is no longer loaded.
TEST_F(PartitionerContainerTest, FailuresLeaveNothingBehind) {
  std::string minor = exampleLibrary("OffsetPartitionerMinor");
  std::string missing = corvtest::examplesDir() + "/libNoPartitioner.so";
  struct Case {
    std::string text;
    std::string failure;
  };
  const Case cases[] = {
      {"partitionerLibrary=" + minor + "\n", "Partitioner/Corvalinthus version (minor) mismatch: 1.7.3 vs. 1.8.3!"},
      {"partitionerLibrary=" + exampleLibrary("OffsetPartitionerNullFactory") + "\n", "Error while instantiating partitioner"},
      {"partitionerLibrary=" + missing + "\n",
       "Error while loading partitioner: " + missing + ": cannot open shared object file: No such file or directory"},
      {"slices=5\nroutingKeyRangeSize=4\n", "routingKeyRange cannot be less than slicesCount!"},
      {"slices=0\n", "Operator op must have at least 1 slice - instead we got: 0!"},
      {"slices=-3\npartitionerLibrary=" + exampleLibrary("OffsetPartitioner") + "\n",
       "Operator op must have at least 1 slice - instead we got: -3!"},
      {"slices=two\n", "Operator parameter slices of operator op is not a number: two"},
      {"routingKeyRangeSize=1e3\n", "Operator parameter routingKeyRangeSize of operator op is not a number: 1e3"},
  };
  // The slice-count check names the operator and also applies when a plugin library is chosen.
  // Values such as "two" and "1e3" are rejected as non-numbers.
  for (const Case& c : cases) EXPECT_EQ(failureOf(c.text), c.failure) << c.text;
  EXPECT_FALSE(isLoaded(minor));
  EXPECT_FALSE(isLoaded(exampleLibrary("OffsetPartitionerNullFactory")));
}

// A patch-level version difference does not fail construction. It is written once, at INFO, on the
// container's logger.
TEST_F(PartitionerContainerTest, PatchDifferenceIsLoggedOnTheContainersLogger) {
  corvtest::CapturedLog log("corvalinthus.partitioner.PartitionerContainer");
  EXPECT_EQ(failureOf("partitionerLibrary=" + exampleLibrary("OffsetPartitionerPatch") + "\n"), "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO corvalinthus.partitioner.PartitionerContainer - "
                                                  "Partitioner/Corvalinthus version (patch) mismatch: 1.7.3 vs. "
                                                  "1.7.9 (non critical)."});
}

// Without unloadLibrary the library is closed when its container is destroyed. With
// unloadLibrary=false it stays loaded after the container's scope ends.
TEST_F(PartitionerContainerTest, UnloadLibraryDecidesWhetherTheLibraryIsClosed) {
  std::string closed = exampleLibrary("OffsetPartitionerPatch");
  std::string kept = exampleLibrary("OffsetPartitioner");
  records.put(7, "closing", "partitionerLibrary=" + closed + "\n");
  records.put(8, "keeping", "partitionerLibrary=" + kept + "\nunloadLibrary=false\n");
  {
    PartitionerContainer closing(&records, 7);
    PartitionerContainer keeping(&records, 8);
    EXPECT_TRUE(isLoaded(closed));
    EXPECT_TRUE(isLoaded(kept));
  }
  EXPECT_FALSE(isLoaded(closed));
  EXPECT_TRUE(isLoaded(kept));
}

}  // namespace
