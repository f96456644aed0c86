// A source slice on one node feeds a sink slice of an epoch layer type on
// the other node. The source's events carry timestamps 1 .. 200, so with the
// default epoch length 10 the epoch type hands every event to the sink as it
// arrives, while the closed-epoch delay type holds back the last epoch
// (191 .. 200), which no later event closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/ScriptedCluster.h"

namespace corvtest {
namespace {

class EpochLayerTest : public ScriptedCluster {};

TEST_F(EpochLayerTest, SinkSliceOfEachEpochTypeGetsTheEventsOfItsProcessableEpochs) {
  struct Case {
    const char* layerType;
    int delivered;
  };
  const Case cases[] = {{"virtualsynchrony", 200}, {"virtualsynchronydelay", 190}};
  std::string script = "awaitJoin 1\n";
  script += "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
            " layerType=noorder slices=1 timerInterval=0 parameters=keyCount=10,payloadSize=24,count=200,batch=10\n";
  for (const Case& c : cases) {
    script += std::string("createOperator ") + c.layerType + " libraryPath=" + exampleLibrary("RecordingSink") +
              " layerType=" + c.layerType + " slices=1 parameters=file=" + work.path() + "/" + c.layerType +
              ".txt,mode=lines\n";
  }
  script +=
      "await CreateOperator_SUCCESS 3\n"
      "wire source virtualsynchrony\nwire source virtualsynchronydelay\nawait WireOperator_SUCCESS 2\n"
      "deploy nodeA source 0 1\ndeploy nodeB virtualsynchrony 0 2\ndeploy nodeB virtualsynchronydelay 0 3\n"
      "await DeployOperatorSlice_SUCCESS 3\n"
      "launch 2\nlaunch 3\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "launch 1\nawait LaunchOperatorSlice_SUCCESS 3\n"
      "awaitProbe 2 200\nawaitProbe 3 200\n"
      // Leaves the sinks' passes time to finish before the slices go.
      "sleep 1000\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  expectBothExitZero();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layerType);
    std::string lines = readFile(work.path() + "/" + c.layerType + ".txt");
    EXPECT_EQ(c.delivered, countOf(lines, "\n")) << diagnostics();
    EXPECT_EQ(c.delivered / 10, countOf(lines, "3 24\n"));
  }
}

}  // namespace
}  // namespace corvtest
