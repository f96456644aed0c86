// The engine's table of operator keys: a misspelled engine key is found
// with the key it was meant to be, and the operator's own keys are told
// apart from the engine's in the warning the node logs when it loads the
// operator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/Config.h"
#include "corvalinthus/interface/OperatorKeys.h"

namespace {

using corvalinthus::interface::OperatorKeys;

TEST(OperatorKeys, AMisspelledKeyNamesTheEngineKeyNearestToIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"checkpointEpochLength", "checkPointEpochLength"},
      {"chekPointDestination", "checkPointDestination"},
      {"Slices", "slices"},
      {"layertype", "layerType"},
      {"timerIntervall", "timerInterval"},
      {"routingKeyRange", "routingKeyRangeSize"},
      {"inMemoryEventLoging", "inMemoryEventLogging"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(OperatorKeys::isEngineKey(c.first)) << c.first;
    EXPECT_EQ(OperatorKeys::nearest(c.first), c.second) << c.first;
  }
  for (const std::string& key : OperatorKeys::names()) EXPECT_EQ(OperatorKeys::nearest(key), key);
}

TEST(OperatorKeys, UnknownKeysAreThoseOutsideTheTableAndTheWarningNamesBoth) {
  char text[] =
      "libraryPath = /x/libOp.so\nslices = 2\ncheckpointEpochLength = 20\nmyThreshold = 7\nlogging = 1\n";
  core::util::Config record(text, nullptr);
  EXPECT_EQ(OperatorKeys::unknownKeys(&record), (std::vector<std::string>{"checkpointEpochLength", "myThreshold"}));
  EXPECT_EQ(OperatorKeys::unknownKeyWarning("counter", "checkpointEpochLength"),
            "Operator counter: parameter checkpointEpochLength is not one the engine reads (nearest: "
            "checkPointEpochLength) - kept for the operator to read");
}

}  // namespace
