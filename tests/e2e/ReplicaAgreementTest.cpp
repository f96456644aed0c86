// Replicated operators across node processes. Sources run in two replicas
// (slice 0 as uids 1 and 2, on different nodes) that emit the same events;
// each event's key is its number, so a sink's file (one "<key> <size>" line
// per processed event, in its node's directory) names exactly the events
// it processed.
//
// Agreement under loss: the agreement sinks (and their delegating variant)
// run as four stage slices on four nodes, exchanging Notify and Commit over
// TCP. Mid-stream the node of a non-leader stage slice is lost, later the
// leader's: either killed at once, or silent first (stopped for two
// seconds, then killed), so that its votes are missing before its loss is
// seen. The two survivors go on to the end of the stream and process
// exactly the same events.
//
// Agreement with a slice behind: four agreement stage slices, each on a
// node of its own, the two source replicas on two others and the manager
// on its own. Two live stage slices are stopped and fall behind; a
// non-leader, ahead of them, is stopped and killed while the leader is
// stopped too, so that one of the two learns of the loss before the leader
// does and votes with a lower count of stage slices for epochs the lost
// slice had voted on, while the other has not voted yet. Every survivor,
// the ones behind included, processes every event of every epoch once, the
// same as the others.
//
// Replicated upstreams without agreement: two deterministic sinks on
// different nodes process the same events in the same order, and a
// duplicate-free sink processes each event once; when the accepted
// replica's node is killed it takes the other replica's events, and only
// the events in flight at that switch may be lost or repeated.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SamplePayload.h"
#include "e2e/ScriptedCluster.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

// The keys of a sink file's lines, in file order.
std::vector<int64_t> keysOf(const std::string& path) {
  std::vector<int64_t> keys;
  for (const std::string& line : linesOf(readFile(path))) {
    std::istringstream in(line);
    int64_t key;
    if (in >> key) keys.push_back(key);
  }
  return keys;
}

// Waits until every file holds at least n lines.
bool waitForLines(const std::vector<std::string>& paths, size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool all = true;
    for (const std::string& path : paths) all = all && keysOf(path).size() >= n;
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class ReplicaAgreementTest : public ScriptedCluster {
 protected:
  void TearDown() override {
    for (auto* node : {c.get(), d.get()}) {
      if (node != nullptr) node->process().signal(SIGKILL);
    }
    for (auto& node : extra) node->process().signal(SIGKILL);
  }

  // Starts nodeC (and nodeD) as well; the script waits for their joins.
  void startNodes(const std::string& script, bool withD) {
    ASSERT_NO_FATAL_FAILURE(startCluster(script));
    c.reset(new NodeProcess("nodeC", ns));
    if (withD) d.reset(new NodeProcess("nodeD", ns));
    ASSERT_TRUE(waitForText(output, withD ? "join nodeD " : "join nodeC ", seconds(30))) << diagnostics();
  }

  // Loses the node: SIGKILL at once, or after it has been stopped (silent,
  // its connections open) for two seconds.
  static void lose(NodeProcess* node, bool silentFirst) {
    if (silentFirst) {
      node->process().signal(SIGSTOP);
      std::this_thread::sleep_for(seconds(2));
    }
    node->process().signal(SIGKILL);
    node->process().wait(seconds(10));
  }

  std::string more() {
    std::string text = diagnostics();
    std::vector<NodeProcess*> nodes{c.get(), d.get()};
    for (auto& node : extra) nodes.push_back(node.get());
    for (auto* node : nodes) {
      if (node != nullptr) text += "\n" + node->name() + ":\n" + tailOf(node->log());
    }
    return text;
  }

  std::unique_ptr<NodeProcess> c, d;
  std::vector<std::unique_ptr<NodeProcess>> extra;  // further nodes, nodeE on
};

const int64_t kEvents = 8000;
const int64_t kEpochLength = 100;

std::string sourceLine(int64_t events) {
  // 10 events every 10 ms: the stream lasts about events / 1000 seconds.
  return "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
         " layerType=noorder slices=1 timerInterval=10000 parameters=keyCount=100000000,payloadSize=24,count=" +
         std::to_string(events) + ",batch=10\n";
}

class AgreementUnderLoss : public ReplicaAgreementTest, public testing::WithParamInterface<bool> {};

TEST_P(AgreementUnderLoss, SurvivingStageSlicesProcessTheSameEventsToTheEnd) {
  const bool silentFirst = GetParam();
  const char* types[] = {"virtualsynchronydelayagree", "virtualsynchronydelayagreedelegate"};
  std::string script = "awaitJoin 3\n" + sourceLine(kEvents);
  for (const char* type : types) {
    script += std::string("createOperator ") + type + " libraryPath=" + exampleLibrary("RecordingSink") +
              " layerType=" + type + " slices=1 virtualSynchronyEpochLength=" + std::to_string(kEpochLength) +
              " parameters=file=" + type + ".txt,mode=lines\n";
  }
  script += "await CreateOperator_SUCCESS 3\n";
  for (const char* type : types) script += std::string("wire source ") + type + "\n";
  script += "await WireOperator_SUCCESS 2\ndeploy nodeA source 0 1\ndeploy nodeB source 0 2\n";
  // Per type: the leader (lowest uid) on nodeC, a non-leader on nodeD, the
  // survivors on nodeA and nodeB.
  int uid = 3;
  for (const char* type : types) {
    for (const char* node : {"nodeC", "nodeD", "nodeA", "nodeB"}) {
      script += std::string("deploy ") + node + " " + type + " 0 " + std::to_string(uid++) + "\n";
    }
  }
  script += "await DeployOperatorSlice_SUCCESS 10\n";
  for (int sink = 3; sink <= 10; ++sink) script += "launch " + std::to_string(sink) + "\n";
  script += "await LaunchOperatorSlice_SUCCESS 8\nlaunch 1\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 10\n";
  // The nodes are killed by the test; the script only keeps the manager up.
  script += "sleep 120000\n";
  ASSERT_NO_FATAL_FAILURE(startNodes(script, true));

  std::vector<std::string> survivors;
  for (const char* type : types) {
    for (NodeProcess* node : {a.get(), b.get()}) survivors.push_back(node->directory() + "/" + type + ".txt");
  }
  ASSERT_TRUE(waitForLines(survivors, kEvents / 8, seconds(30))) << more();
  lose(d.get(), silentFirst);
  size_t reached = keysOf(survivors.front()).size();
  ASSERT_TRUE(waitForLines(survivors, std::max<size_t>(reached + 500, kEvents / 2), seconds(30)))
      << "after the loss of a non-leader\n" << more();
  lose(c.get(), silentFirst);
  // The last epoch is never passed by a replica, so never committed.
  const size_t end = kEvents - kEpochLength;
  ASSERT_TRUE(waitForLines(survivors, end, seconds(30))) << "after the loss of the leader\n" << more();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (size_t type = 0; type < 2; ++type) {
    SCOPED_TRACE(types[type]);
    std::vector<int64_t> first = keysOf(survivors[2 * type]);
    std::vector<int64_t> second = keysOf(survivors[2 * type + 1]);
    ASSERT_EQ(end, first.size());
    EXPECT_EQ(first, second);
    std::sort(first.begin(), first.end());
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(static_cast<int64_t>(i), first[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Losses, AgreementUnderLoss, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SilentThenKilled" : "Killed");
                         });

// Per epoch of a sink file's events (event n has timestamp n + 1): how many
// and the checksum of their numbers, so that a lost and a doubled event do
// not cancel.
struct EpochEvents {
  int64_t count = 0;
  uint64_t checksum = 0;
  bool operator==(const EpochEvents& other) const { return count == other.count && checksum == other.checksum; }
};

std::map<int64_t, EpochEvents> epochsOf(const std::vector<int64_t>& numbers, int64_t epochLength) {
  std::map<int64_t, EpochEvents> epochs;
  for (int64_t n : numbers) {
    EpochEvents& epoch = epochs[(n + epochLength) / epochLength * epochLength];
    ++epoch.count;
    epoch.checksum += sample::numberMix(n);
  }
  return epochs;
}

// The epochs in which `got` differs from `want`, for failure messages.
std::string epochDifferences(const std::map<int64_t, EpochEvents>& got, const std::map<int64_t, EpochEvents>& want) {
  std::ostringstream out;
  std::map<int64_t, EpochEvents> all(want);
  all.insert(got.begin(), got.end());
  for (auto& epoch : all) {
    auto g = got.find(epoch.first);
    auto w = want.find(epoch.first);
    EpochEvents have = g == got.end() ? EpochEvents() : g->second;
    EpochEvents need = w == want.end() ? EpochEvents() : w->second;
    if (have == need) continue;
    out << " epoch " << epoch.first << ": " << have.count << " of " << need.count
        << (have.count == need.count ? " (checksum differs)" : "");
  }
  return out.str();
}

// Stage slices L (uid 3, the leader, nodeD), K (4, nodeE), G (5, nodeF) and
// V (6, nodeG); source replicas 1 (nodeB) and 2 (nodeC); the manager alone
// on nodeA. G and V stop; K, which votes on, stops later and is killed
// while L is stopped; V resumes first, learns of the loss and sends its
// votes for the epochs it missed, which reach L with K's loss; L resumes
// next and G, which has voted on none of them, last. Five runs, on fresh
// clusters, both agreement types in turn.
TEST_F(ReplicaAgreementTest, AStageSliceBehindProcessesEveryEpochAsTheOthersWhenANonLeaderIsLost) {
  const int64_t events = 4000;
  const int64_t epochLength = 100;
  const char* types[] = {"virtualsynchronydelayagree", "virtualsynchronydelayagreedelegate"};
  const char* stageNodes[] = {"nodeD", "nodeE", "nodeF", "nodeG"};
  // The last epoch is never passed by a replica, so never committed.
  const int64_t end = events - epochLength;
  std::vector<int64_t> expected;
  for (int64_t n = 0; n < end; ++n) expected.push_back(n);
  const std::map<int64_t, EpochEvents> want = epochsOf(expected, epochLength);
  for (int run = 0; run < 5; ++run) {
    const char* type = types[run % 2];
    SCOPED_TRACE(std::string("run ") + std::to_string(run) + ", " + type);
    // Each run on a cluster of its own, in a namespace of its own.
    extra.clear();
    d.reset();
    c.reset();
    b.reset();
    a.reset();
    ns = uniqueNamespace("scripted");
    output = work.path() + "/output-" + std::to_string(run) + ".txt";
    std::string script = "awaitJoin 6\n" + sourceLine(events);
    script += std::string("createOperator sink libraryPath=") + exampleLibrary("RecordingSink") + " layerType=" + type +
              " slices=1 virtualSynchronyEpochLength=" + std::to_string(epochLength) +
              " parameters=file=sink.txt,mode=lines\n";
    script +=
        "await CreateOperator_SUCCESS 2\nwire source sink\nawait WireOperator_SUCCESS 1\n"
        "deploy nodeB source 0 1\ndeploy nodeC source 0 2\n";
    for (int i = 0; i < 4; ++i) {
      script += std::string("deploy ") + stageNodes[i] + " sink 0 " + std::to_string(i + 3) + "\n";
    }
    script += "await DeployOperatorSlice_SUCCESS 6\n";
    for (int sink = 3; sink <= 6; ++sink) script += "launch " + std::to_string(sink) + "\n";
    script += "await LaunchOperatorSlice_SUCCESS 4\nlaunch 1\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 6\n";
    script += "sleep 120000\n";
    ASSERT_NO_FATAL_FAILURE(startNodes(script, true));
    for (const char* name : {"nodeE", "nodeF", "nodeG"}) extra.emplace_back(new NodeProcess(name, ns));
    ASSERT_TRUE(waitForText(output, "join nodeG ", seconds(30))) << more();
    NodeProcess* leader = d.get();
    NodeProcess* lost = extra[0].get();
    NodeProcess* behind = extra[1].get();
    NodeProcess* voter = extra[2].get();
    std::vector<std::string> survivors;
    for (NodeProcess* node : {leader, behind, voter}) survivors.push_back(node->directory() + "/sink.txt");

    ASSERT_TRUE(waitForLines(survivors, events / 8, seconds(30))) << more();
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    behind->process().signal(SIGSTOP);
    voter->process().signal(SIGSTOP);
    pause(400);
    lost->process().signal(SIGSTOP);
    pause(200);
    leader->process().signal(SIGSTOP);
    lost->process().signal(SIGKILL);
    lost->process().wait(seconds(10));
    voter->process().signal(SIGCONT);
    pause(400);
    leader->process().signal(SIGCONT);
    pause(400);
    behind->process().signal(SIGCONT);

    if (!waitForLines(survivors, end, seconds(30))) {
      std::string reached;
      for (const std::string& survivor : survivors) reached += " " + std::to_string(keysOf(survivor).size());
      FAIL() << "survivors stopped at" << reached << " of " << end << " events\n" << more();
    }
    pause(500);
    std::vector<int64_t> first = keysOf(survivors.front());
    for (const std::string& survivor : survivors) {
      SCOPED_TRACE(survivor);
      std::vector<int64_t> numbers = keysOf(survivor);
      EXPECT_EQ("", epochDifferences(epochsOf(numbers, epochLength), want));
      // The same events in the same order as the leader.
      EXPECT_EQ(first, numbers);
    }
    if (HasFailure()) return;
  }
}

// Replica 1 (nodeB) and replica 2 (nodeC) of the source feed a
// duplicate-free sink on nodeA and deterministic sinks on nodeA and nodeC;
// nodeB is killed mid-stream.
TEST_F(ReplicaAgreementTest, ReplicatedUpstreamsGiveEachEventOnceAndSwitchWhenTheAcceptedOneIsLost) {
  const int64_t events = 4000;
  std::string script = "awaitJoin 2\n" + sourceLine(events);
  for (const char* type : {"noordernoduplicates", "deterministic"}) {
    script += std::string("createOperator ") + type + " libraryPath=" + exampleLibrary("RecordingSink") +
              " layerType=" + type + " slices=1 parameters=file=" + type + ".txt,mode=lines\n";
  }
  script +=
      "await CreateOperator_SUCCESS 3\n"
      "wire source noordernoduplicates\nwire source deterministic\nawait WireOperator_SUCCESS 2\n"
      "deploy nodeB source 0 1\ndeploy nodeC source 0 2\n"
      "deploy nodeA noordernoduplicates 0 3\ndeploy nodeA deterministic 0 4\ndeploy nodeC deterministic 0 5\n"
      "await DeployOperatorSlice_SUCCESS 5\n"
      "launch 3\nlaunch 4\nlaunch 5\nawait LaunchOperatorSlice_SUCCESS 3\n"
      "launch 1\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 5\n"
      "sleep 120000\n";
  ASSERT_NO_FATAL_FAILURE(startNodes(script, false));
  const std::string noDuplicates = a->directory() + "/noordernoduplicates.txt";
  const std::vector<std::string> merged = {a->directory() + "/deterministic.txt",
                                           c->directory() + "/deterministic.txt"};
  ASSERT_TRUE(waitForLines({noDuplicates}, events / 3, seconds(30))) << more();
  lose(b.get(), false);
  // The deterministic sinks hold back the newest event of their channel.
  ASSERT_TRUE(waitForLines(merged, events - 1, seconds(30))) << more();
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  std::vector<int64_t> taken;
  while (std::chrono::steady_clock::now() < deadline) {
    taken = keysOf(noDuplicates);
    if (std::find(taken.begin(), taken.end(), events - 1) != taken.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The same events, once each, in the same order at both deterministic
  // sinks.
  std::vector<int64_t> first = keysOf(merged[0]);
  EXPECT_EQ(first, keysOf(merged[1]));
  ASSERT_EQ(static_cast<size_t>(events - 1), first.size());
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(static_cast<int64_t>(i), first[i]);

  // Each event once, except in one window around the switch, whose events
  // were either all lost (the other replica was ahead) or all repeated (it
  // was behind): the filter goes by replica identity, not by timestamp.
  taken = keysOf(noDuplicates);
  std::vector<int> counts(events, 0);
  for (int64_t key : taken) {
    ASSERT_GE(key, 0);
    ASSERT_LT(key, events);
    ++counts[key];
  }
  int64_t windowFirst = -1, windowLast = -1;
  for (int64_t n = 0; n < events; ++n) {
    if (counts[n] == 1) continue;
    if (windowFirst < 0) windowFirst = n;
    windowLast = n;
  }
  if (windowFirst >= 0) {
    int kind = counts[windowFirst];
    EXPECT_TRUE(kind == 0 || kind == 2) << kind;
    for (int64_t n = windowFirst; n <= windowLast; ++n) EXPECT_EQ(kind, counts[n]) << "event " << n;
    // The window is what was in flight at the switch (the kill came after
    // a third of the stream; repeated events lie before that point, by the
    // other replica's lag), not the stream.
    EXPECT_GT(windowFirst, events / 6);
    EXPECT_LT(windowLast - windowFirst, events / 4);
  }
  EXPECT_EQ(1, counts[events - 1]) << "the other replica's events were not taken";
}

}  // namespace
}  // namespace corvtest
