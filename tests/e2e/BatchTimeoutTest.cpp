// Events that wait in a part-filled outgoing batch leave once they have
// waited the node's sendingBatchTimeout: a finite stream sent in 64 KiB
// batches reaches its sink whole, its last packet included, with nothing
// flushed by hand; every timeout keeps it so, the default and a long one.
// The test watches the sink's count and lets the script go on to the
// teardown (by starting nodeEnd) once every event has been processed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

struct TimeoutCase {
  const char* name;
  const char* record;  // the source node's extra settings
};

void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

const TimeoutCase kTimeoutCases[] = {
    {"DefaultTimeout", ""},
    {"LongTimeout", "sendingBatchTimeout=50000\n"},
};

class BatchTimeoutTest : public ScriptedCluster, public testing::WithParamInterface<TimeoutCase> {};

// 1000 events of 100 bytes: 164 bytes each in a packet, so two full 64 KiB
// packets leave on their own and the last 200 events wait below the
// threshold for events that never come.
TEST_P(BatchTimeoutTest, AFiniteStreamInLargeBatchesArrivesWhole) {
  const int64_t events = 1000;
  const std::string sinkFile = work.path() + "/count.txt";
  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " layerType=noorder slices=1 timerInterval=0 sendingBatchSize=65536"
      " parameters=keyCount=100,payloadSize=100,batch=50,count=" + std::to_string(events) + "\n"
      "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
      " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=count,flushEvery=1\n"
      "await CreateOperator_SUCCESS 2\n"
      "wire source sink\nawait WireOperator_SUCCESS\n"
      "deploy nodeA source 0 1\ndeploy nodeB sink 0 2\nawait DeployOperatorSlice_SUCCESS 2\n"
      "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "awaitJoin 2\nshutDownNode nodeEnd\n"
      "teardown 1\nteardown 2\nawait TeardownOperatorSlice_SUCCESS 2\n"
      "remove 1\nremove 2\nawait RemoveOperatorSlice_SUCCESS 2\n"
      "shutDownNode nodeB\nshutDown\n";
  const std::string record = std::string("performanceMetricsInterval=100000\n") + GetParam().record;
  ASSERT_NO_FATAL_FAILURE(startCluster(script, record));
  EXPECT_TRUE(waitUntil([&] { return readFile(sinkFile) == std::to_string(events) + "\n"; },
                        std::chrono::seconds(60)))
      << "the sink counted " << readFile(sinkFile) << diagnostics();
  NodeProcess end("nodeEnd", ns);
  ASSERT_TRUE(scriptDone()) << diagnostics();
  expectBothExitZero();
  EXPECT_EQ(readFile(sinkFile), std::to_string(events) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Timeouts, BatchTimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvtest
