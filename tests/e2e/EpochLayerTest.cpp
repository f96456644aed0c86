// A source slice on one node feeds a sink slice of an epoch layer type on
// the other node. The source's events carry timestamps 1 .. 200, so with the
// default epoch length 10 the epoch type hands every event to the sink as it
// arrives, while the closed-epoch delay type holds back the last epoch
// (191 .. 200), which no later event closes; the agreement type, alone in
// its stage and so its own leader, processes an epoch once its Commit came,
// that is once the source has moved past it, and holds back the same last
// epoch; so does its delegating variant.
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
  const Case cases[] = {{"virtualsynchrony", 200},
                        {"virtualsynchronydelay", 190},
                        {"virtualsynchronydelayagree", 190},
                        {"virtualsynchronydelayagreedelegate", 190}};
  const int sinks = sizeof(cases) / sizeof(cases[0]);
  std::string script = "awaitJoin 1\n";
  script += "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
            " layerType=noorder slices=1 timerInterval=0 "
            "parameters=keyCount=10,payloadSize=24,count=200,batch=10\n";
  for (const Case& c : cases) {
    script += std::string("createOperator ") + c.layerType + " libraryPath=" + exampleLibrary("RecordingSink") +
              " layerType=" + c.layerType + " slices=1 parameters=file=" + work.path() + "/" + c.layerType +
              ".txt,mode=lines\n";
  }
  // The source is slice uid 1, the sinks 2 .. sinks + 1 in table order.
  script += "await CreateOperator_SUCCESS " + std::to_string(sinks + 1) + "\n";
  for (const Case& c : cases) script += std::string("wire source ") + c.layerType + "\n";
  script += "await WireOperator_SUCCESS " + std::to_string(sinks) + "\ndeploy nodeA source 0 1\n";
  for (int i = 0; i < sinks; ++i)
    script += std::string("deploy nodeB ") + cases[i].layerType + " 0 " + std::to_string(i + 2) + "\n";
  script += "await DeployOperatorSlice_SUCCESS " + std::to_string(sinks + 1) + "\n";
  for (int i = 0; i < sinks; ++i) script += "launch " + std::to_string(i + 2) + "\n";
  script += "await LaunchOperatorSlice_SUCCESS " + std::to_string(sinks) + "\n";
  script += "launch 1\nawait LaunchOperatorSlice_SUCCESS " + std::to_string(sinks + 1) + "\n";
  for (int i = 0; i < sinks; ++i) script += "awaitProbe " + std::to_string(i + 2) + " 200\n";
  script +=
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
