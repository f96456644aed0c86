// The sample application's manager, loaded and driven the way the engine
// drives a manager: it starts once the second node has joined, issues each
// phase's requests only after the previous phase's outcomes have all
// succeeded, stops and removes the pipeline when the sink has seen its
// events, prints its summary and final lines, and shuts the cluster down on
// the first failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LoadedManager.h"
#include "ProbeViews.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/interface/CPUProbeImpl.h"
#include "corvalinthus/interface/NetworkProbeImpl.h"
#include "corvalinthus/interface/SliceProbeImpl.h"

namespace corvtest {
namespace {

using corvalinthus::Action;
using corvalinthus::interface::CPUProbeImpl;
using corvalinthus::interface::NetworkProbeImpl;
using corvalinthus::interface::SliceProbeImpl;

// Two nodes, 100 events of 32 bytes over 7 keys, and a library directory. The expected calls show
// these turned into each operator's parameters and its library path under /libs.
const char kParameters[] = "node1=nodeA\nnode2=nodeB\nevents=100\npayloadSize=32\nkeyCount=7\nlibraryDir=/libs\n";

struct SliceFigures {
  int operatorId, uid;
  int64_t in, out, queue;
};

class SampleManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without the sample plug-ins there is no manager to load, so the test is skipped before the
    // directory exists.
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    corvalinthus::Directory::init();
    corvalinthus::Directory* directory = corvalinthus::Directory::getInstance();
    // Node ids 1 and 2 and operator ids 1 to 3 are the ids used in the reports and outcomes below,
    // so the printed names come from here.
    directory->registerNode(const_cast<char*>("nodeA"), 1);
    directory->registerNode(const_cast<char*>("nodeB"), 2);
    directory->registerOperator(const_cast<char*>("source"), 1);
    directory->registerOperator(const_cast<char*>("counter"), 2);
    directory->registerOperator(const_cast<char*>("sink"), 3);
    // The manager prints to standard output, and the capture begins before any test drives it.
    testing::internal::CaptureStdout();
    capturing = true;
  }

  void TearDown() override {
    // The manager is stopped first, so it prints nothing more and no longer uses the directory
    // released below.
    loaded.stop();
    // printed() may already have read the capture, and gtest's capture can be read only once, so
    // it is read here only while still open.
    if (capturing) testing::internal::GetCapturedStdout();
    corvalinthus::Directory::release();
  }

  // Ends the manager and returns what it printed.
  std::string printed() {
    loaded.stop();
    capturing = false;
    return testing::internal::GetCapturedStdout();
  }

  // Each outcome carries uid in payload4 together with the message text. A count of 0 sends
  // nothing.
  void outcomes(Action action, int count, int uid = 0, const std::string& message = "") {
    for (int i = 0; i < count; ++i) {
      Record record(action);
      record.payload4 = uid;
      record.message = message;
      loaded.manager->onActionCompleted(&record);
    }
  }

  void join(const char* name, int id) { loaded.manager->onNodeJoin(const_cast<char*>(name), id); }

  // A report of node nodeId: two cores, one interface, the given slices.
  void probe(int nodeId, int64_t timestamp, const std::vector<SliceFigures>& slices) {
    // Built with the timestamp-and-id constructor and filled by hand. The ProbeViews destructor
    // deletes every view pushed here once the manager has seen the report.
    ProbeViews report(timestamp, nodeId);
    // Core 0 is 50% busy (user 0.25 plus sys 0.25) and core 1 is idle, so the printed mean is
    // 25.0%.
    report.cpus.push_back(new CPUProbeImpl(0, 0.25f, 0.0f, 0.25f, 0.5f, 0, 0, 0));
    report.cpus.push_back(new CPUProbeImpl(1, 0.0f, 0.0f, 0.0f, 1.0f, 0, 0, 0));
    NetworkProbeImpl* nic = new NetworkProbeImpl();
    char lo[] = "lo";
    nic->setNicName(lo);
    // Received 1000 and sent 500 bytes; the summary prints their sum, 1500 B.
    nic->setValue(0, 1000);  // received bytes
    nic->setValue(8, 500);   // sent bytes
    report.nics.push_back(nic);
    for (const SliceFigures& s : slices) {
      // Only the event counts in and out and the queue size vary. The other slots stay zero and
      // there is no payload.
      report.slices.push_back(new SliceProbeImpl(s.operatorId, 0, s.uid, 0, s.in, 0, s.out, 0, 0, 0, 0, s.queue, 0,
                                                 nullptr, 0));
    }
    loaded.manager->onPerformanceProbe(&report.report);
  }

  // Runs the pipeline up to the running phase.
  void runUpToRunning() {
    loaded.start(kParameters);
    join("nodeB", 2);
    // 3 createOperator calls, 5 setParameter calls for each of the 3 operators, and the counter's
    // routingKeyRangeSize: 19 in all.
    loaded.next(3 + 3 * 5 + 1);
    outcomes(corvalinthus::CreateOperator_SUCCESS, 3);
    loaded.next(2);
    outcomes(corvalinthus::WireOperator_SUCCESS, 2);
    loaded.next(4);
    outcomes(corvalinthus::DeployOperatorSlice_SUCCESS, 4);
    loaded.next(3);
    outcomes(corvalinthus::LaunchOperatorSlice_SUCCESS, 3);
    loaded.next(1);
    outcomes(corvalinthus::LaunchOperatorSlice_SUCCESS, 1);
    // This last call is checkpointManagerState, issued once every launch has succeeded.
    loaded.next(1);
  }

  LoadedManager loaded{"SampleManager"};
  bool capturing = false;
};

// Six calls per operator: the create, then five parameters in this order.
std::vector<std::string> operatorCalls(const std::string& name, const std::string& library, int slices,
                                       const std::string& timer, const std::string& parameters) {
  return {"createOperator(" + name + ")", "setParameter(libraryPath, /libs/lib" + library + ".so)",
          "setParameter(layerType, noorder)", "setParameter(slices, " + std::to_string(slices) + ")",
          "setParameter(timerInterval, " + timer + ")", "setParameter(parameters, " + parameters + ")"};
}

TEST_F(SampleManagerTest, RunsThePipelineFromTheSecondJoinToTheShutDown) {
  loaded.start(kParameters);
  // A node other than nodeB joining leaves the manager quiet; it starts only on nodeB.
  join("nodeC", 3);
  EXPECT_EQ(loaded.quiet(), std::vector<std::string>());

  join("nodeB", 2);
  std::vector<std::string> creation;
  std::vector<std::string> counter = operatorCalls("counter", "KeyCounter", 2, "-1", "");
  // Only the counter gets a routing key range, sized by keyCount = 7.
  counter.push_back("setParameter(routingKeyRangeSize, 7)");
  for (auto part : {operatorCalls("source", "KeyedSource", 1, "0", "keyCount=7,payloadSize=32,count=100,batch=10"),
                    counter,
                    operatorCalls("sink", "RecordingSink", 1, "-1", "mode=count")}) {
    creation.insert(creation.end(), part.begin(), part.end());
  }
  EXPECT_EQ(loaded.next(creation.size()), creation);

  // Each phase starts after the last success it waits for, and not before.
  struct Step {
    Action action;
    int count;
    std::vector<std::string> then;
  };
  // Deployment puts source and counter slice 0 on nodeA and counter slice 1 and sink on nodeB, as
  // uids 1 to 4. The sink and counter slices launch first, and the source only once those three
  // have succeeded.
  const std::vector<Step> steps = {
      {corvalinthus::CreateOperator_SUCCESS, 3, {"wireOperator(source, counter)", "wireOperator(counter, sink)"}},
      {corvalinthus::WireOperator_SUCCESS, 2,
       {"deployOperatorSlice(nodeA, source, 0, 1)", "deployOperatorSlice(nodeA, counter, 0, 2)",
        "deployOperatorSlice(nodeB, counter, 1, 3)", "deployOperatorSlice(nodeB, sink, 0, 4)"}},
      {corvalinthus::DeployOperatorSlice_SUCCESS, 4,
       {"launchOperatorSlice(4)", "launchOperatorSlice(2)", "launchOperatorSlice(3)"}},
      {corvalinthus::LaunchOperatorSlice_SUCCESS, 3, {"launchOperatorSlice(1)"}},
      {corvalinthus::LaunchOperatorSlice_SUCCESS, 1, {"checkpointManagerState"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.then.front());
    // All but one of the awaited successes plus an unrelated success must leave the manager quiet.
    // The final awaited success then releases the next phase.
    outcomes(step.action, step.count - 1);
    outcomes(corvalinthus::RemoveOperatorSlice_SUCCESS, 1);  // not what the phase waits for
    EXPECT_EQ(loaded.quiet(), std::vector<std::string>());
    outcomes(step.action, 1);
    EXPECT_EQ(loaded.next(step.then.size()), step.then);
  }

  // Running until the sink's events in, summed over the reports, reach 100.
  probe(1, 1000000, {{1, 1, 0, 80, 0}, {2, 2, 40, 40, 1}});
  probe(2, 1000000, {{2, 3, 40, 40, 0}, {3, 4, 60, 0, 5}});
  EXPECT_EQ(loaded.quiet(), std::vector<std::string>());
  // nodeB's second report adds 40, reaching 100. The source, uid 1, is torn down alone, and the
  // other slices follow once it succeeds.
  probe(2, 1500000, {{2, 3, 0, 0, 0}, {3, 4, 40, 0, 0}});
  EXPECT_EQ(loaded.next(1), std::vector<std::string>{"tearDownOperatorSlice(1)"});
  outcomes(corvalinthus::TeardownOperatorSlice_SUCCESS, 1);
  EXPECT_EQ(loaded.next(3), (std::vector<std::string>{"tearDownOperatorSlice(2)", "tearDownOperatorSlice(3)",
                                                      "tearDownOperatorSlice(4)"}));
  outcomes(corvalinthus::TeardownOperatorSlice_SUCCESS, 3);
  // One more report from each node before the slices go.
  probe(1, 2000000, {{1, 1, 0, 20, 0}, {2, 2, 20, 20, 0}});
  // Removal waits for a later report from each node, and nodeA's alone is not enough.
  EXPECT_EQ(loaded.quiet(), std::vector<std::string>());
  probe(2, 2000000, {{2, 3, 0, 0, 0}, {3, 4, 0, 0, 0}});
  EXPECT_EQ(loaded.next(4), (std::vector<std::string>{"removeOperatorSlice(1)", "removeOperatorSlice(2)",
                                                      "removeOperatorSlice(3)", "removeOperatorSlice(4)"}));
  outcomes(corvalinthus::RemoveOperatorSlice_SUCCESS, 4);
  EXPECT_EQ(loaded.next(2),
            (std::vector<std::string>{"unwireOperator(source, counter)", "unwireOperator(counter, sink)"}));
  outcomes(corvalinthus::UnwireOperator_SUCCESS, 2);
  EXPECT_EQ(loaded.next(3), (std::vector<std::string>{"removeOperator(source)", "removeOperator(counter)",
                                                      "removeOperator(sink)"}));
  outcomes(corvalinthus::RemoveOperator_SUCCESS, 3);
  EXPECT_EQ(loaded.next(2), (std::vector<std::string>{"shutDownNode(nodeB)", "shutDown"}));

  // printed() stops the manager before reading, so its last lines are in the capture.
  std::string out = printed();
  // Sums over all reports: source out 80 + 20 = 100, counter in 40 + 40 + 20 + 0 = 100 and out the
  // same, sink 60 + 40 = 100. The summary's 80 events/s is nodeB's 40 over 1500000 − 1000000.
  EXPECT_NE(out.find("final: source out 100, counter in 100 out 100, sink in 100 (target 100)\n"), std::string::npos)
      << out;
  // The second report of nodeB: its CPU is the mean of two cores, its
  // network bytes those of the interval, the slices' figures summed so far,
  // the sink's rate over the 0.5 s since nodeB's previous report.
  EXPECT_NE(out.find("summary: nodeA cpu 25.0% net 1500 B | nodeB cpu 25.0% net 1500 B | source/1 in 0 out 80 queue "
                     "0 | counter/2 in 40 out 40 queue 1 | counter/3 in 40 out 40 queue 0 | sink/4 in 100 out 0 "
                     "queue 0 | sink 80 events/s, 100 of 100\n"),
            std::string::npos)
      << out;
}

TEST_F(SampleManagerTest, AFailureShutsTheClusterDown) {
  struct Case {
    const char* name;
    int successesFirst;  // pipeline steps that succeed before the failure
    Action failure;
  };
  // Steps: 3 creates, 2 wirings, 4 deployments, 3 + 1 launches.
  const std::vector<Case> cases = {
      {"create", 1, corvalinthus::CreateOperator_FAILED},
      {"deploy", 5, corvalinthus::DeployOperatorSlice_FAILED},
      {"launch", 11, corvalinthus::LaunchOperatorSlice_FAILED},
      {"running", 13, corvalinthus::CheckpointOperatorSlice_FAILED},
  };
  // The successes in pipeline order. The loop below uses them up until successesFirst is spent:
  // "deploy" with 5 gets 3 creates and 2 wirings, and "running" with 13 completes every step.
  const std::vector<std::pair<Action, int>> pipeline = {
      {corvalinthus::CreateOperator_SUCCESS, 3}, {corvalinthus::WireOperator_SUCCESS, 2},
      {corvalinthus::DeployOperatorSlice_SUCCESS, 4}, {corvalinthus::LaunchOperatorSlice_SUCCESS, 3},
      {corvalinthus::LaunchOperatorSlice_SUCCESS, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, so one case's shut-down cannot carry into the next.
    LoadedManager run("SampleManager");
    run.start(kParameters);
    run.manager->onNodeJoin(const_cast<char*>("nodeB"), 2);
    int left = c.successesFirst;
    for (auto& phase : pipeline) {
      for (int i = 0; i < phase.second && left > 0; ++i, --left) {
        Record record(phase.first);
        run.manager->onActionCompleted(&record);
      }
    }
    Record failed(c.failure);
    // The uid 3 and the two-line message must appear in the printed outcome and failure lines.
    failed.payload4 = 3;
    failed.message = "the node\nsaid no";
    run.manager->onActionCompleted(&failed);
    // Whatever was issued before the failure is collected as well, so only the last two calls are
    // compared.
    std::vector<std::string> calls = run.until("shutDown");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"shutDownNode(nodeB)", "shutDown"}));
    // Nothing is issued after the shut-down, whatever arrives.
    Record late(corvalinthus::LaunchOperatorSlice_SUCCESS);
    run.manager->onActionCompleted(&late);
    run.stop();
    EXPECT_EQ(run.control.take(), std::vector<std::string>());
  }
  // One capture holds the output of all four cases, so each check needs only one case to have
  // printed its line.
  std::string out = printed();
  // A text of several lines is printed as one.
  EXPECT_NE(out.find("outcome: CreateOperator_FAILED 3 the node / said no\n"), std::string::npos) << out;
  EXPECT_NE(out.find("failed: CreateOperator_FAILED: the node / said no\n"), std::string::npos) << out;
  EXPECT_NE(out.find("failed: LaunchOperatorSlice_FAILED: the node / said no\n"), std::string::npos) << out;
  // No failed run may print the final line.
  EXPECT_EQ(out.find("final:"), std::string::npos) << out;
}

TEST_F(SampleManagerTest, TheLossOfANodeShutsTheClusterDown) {
  runUpToRunning();
  // A node leaving while running shuts the cluster down with no failed outcome.
  loaded.manager->onNodeLeave(const_cast<char*>("nodeB"), 2);
  EXPECT_EQ(loaded.next(2), (std::vector<std::string>{"shutDownNode(nodeB)", "shutDown"}));
  EXPECT_NE(printed().find("failed: node nodeB left the cluster\n"), std::string::npos);
}

TEST_F(SampleManagerTest, SummaryListsTheReportedSlicesOnly) {
  loaded.start(kParameters);
  // Only nodeA reports, and nodeB never joined. The out figures sum to 30 + 30 = 60, while the
  // queue shows the latest value, 4.
  probe(1, 1000000, {{1, 1, 0, 30, 2}});
  probe(1, 2000000, {{1, 1, 0, 30, 4}});
  std::string out = printed();
  EXPECT_NE(out.find("summary: nodeA cpu 25.0% net 1500 B | source/1 in 0 out 60 queue 4 | sink 0 events/s, 0 of "
                     "100\n"),
            std::string::npos)
      << out;
  // No slice with uid 4 was reported, so none may be listed.
  EXPECT_EQ(out.find("/4 "), std::string::npos) << out;
}

TEST_F(SampleManagerTest, SavedStateNamesThePhaseAndIsReleased) {
  runUpToRunning();
  std::list<corvalinthus::Buffer*> blocks;
  // Saved while running and before any report, so the sink count is 0.
  loaded.manager->serializeState(&blocks);
  ASSERT_EQ(blocks.size(), 1u);
  corvalinthus::Buffer* block = blocks.front();
  EXPECT_EQ(std::string(static_cast<char*>(block->getData()), block->getSize()), "phase=Running sink=0");
  // The block's data goes back to the manager, and the test deletes the Buffer wrapper itself.
  loaded.manager->onReleaseBuffer(block->getData());
  delete block;
}

}  // namespace
}  // namespace corvtest
