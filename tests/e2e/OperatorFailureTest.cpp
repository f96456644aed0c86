// An operator that throws while its slice processes ends its node: the node
// logs one ERROR line naming the operator, the slice uid, the call and the
// exception's text, and exits with status 1, whichever call threw (the
// bucket lock, the queue lock and the flow controller's count it held are
// never left behind in a node that goes on). The manager's node sees the
// other leave and keeps running.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

// The slot that throws, after how many calls, the operator's settings and
// what provokes the call after the launch.
struct FailingCall {
  const char* slot;
  int after;
  const char* settings;
  const char* extraScript;
};

class OperatorFailureTest : public ScriptedCluster, public testing::WithParamInterface<FailingCall> {};

// The lines of `text` that hold `needle`.
int linesWith(const std::string& text, const std::string& needle) {
  int n = 0;
  for (const std::string& line : linesOf(text)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST_P(OperatorFailureTest, EndsTheNodeWithOneErrorLineNamingOperatorSliceAndText) {
  const std::string slot = GetParam().slot;
  const std::string after = std::to_string(GetParam().after);
  const std::string script =
      "awaitJoin 1\n"
      "createOperator faulty libraryPath=" + exampleLibrary("FaultyOperator") +
      " layerType=noorder slices=1 stateAccessBuckets=1 timerInterval=1000 checkPointDestination=" +
      work.path() + "/checkpoints" + GetParam().settings + " parameters=throwIn=" + slot + ",after=" + after + "\n"
      "await CreateOperator_SUCCESS\n"
      "deploy nodeB faulty 0 2\nawait DeployOperatorSlice_SUCCESS\n"
      "launch 2\nawait LaunchOperatorSlice_SUCCESS\n" +
      std::string(GetParam().extraScript) + "sleep 60000\n";
  const std::string interval = "performanceMetricsInterval=100000\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script, interval, interval));
  ProcessResult result = b->process().wait(std::chrono::seconds(30));
  ASSERT_FALSE(result.timedOut) << diagnostics();
  EXPECT_TRUE(result.exited) << diagnostics();
  EXPECT_EQ(result.exitStatus, 1) << diagnostics();
  const std::string log = b->log();
  EXPECT_EQ(linesWith(log, " ERROR "), 1) << diagnostics();
  EXPECT_EQ(linesWith(log, "Operator faulty - sliceUId: 2 - " + slot + " failed: faulty operator: " + slot +
                                 " call " + std::to_string(GetParam().after + 1)),
            1)
      << diagnostics();
  EXPECT_TRUE(waitForText(output, "leave nodeB ", std::chrono::seconds(30))) << diagnostics();
  EXPECT_TRUE(a->process().running()) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Calls, OperatorFailureTest,
                         testing::Values(FailingCall{"process", 3, "", ""}, FailingCall{"generate", 3, "", ""},
                                         FailingCall{"stateAccess", 3, "", ""},
                                         FailingCall{"serializeState", 0, " logging=1 checkPointEpochLength=20",
                                                     "awaitProbe 2 5\ncheckpoint 2\n"}),
                         [](const testing::TestParamInfo<FailingCall>& info) { return std::string(info.param.slot); });

}  // namespace
}  // namespace corvtest
