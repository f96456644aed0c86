// Worker failures under load: three node processes, a keyed pipeline
// source -> counter (two slices, one per worker) -> sink, driven by the
// scripted manager on the first node. While events flow, the worker that
// holds the second counter slice (and, in one case, the sink) is killed with
// SIGKILL, a replacement node starts under a new name and the manager
// deploys and launches the lost slices there; this repeats a few times.
// Rounds are told apart by their keys: every round has two sources of its
// own, one whose keys fall into the first counter slice's key range and one
// for the second's.
//
// What must hold: the surviving nodes keep running, their memory stays
// bounded and they exit 0 when the manager shuts the cluster down; every
// event of a round that reaches only live slices is counted exactly once,
// the counter slice that never fails counts every event of its keys once,
// and in a round with a kill no event is counted twice; the manager reports
// each lost slice removed once; and the deployment tree in the coordination
// service holds exactly the slices the manager still has.
#include <dirent.h>
#include <signal.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/Base64.h"
#include "corvalinthus/Buffer.h"
#include "e2e/NodeHarness.h"
#include "support/PluginLibraries.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

// The soak's shape. Round 0 runs before any kill; rounds 1 .. kKills each
// kill the worker of the second counter slice; the last round runs on the
// final replacement without a kill.
const int kKills = 3;
const int kRounds = kKills + 2;
const int kKeysPerSource = 5;
const int kEventsPerSource = 500;  // 100 per key
const int kPerKey = kEventsPerSource / kKeysPerSource;
// Sources generate 5 events every 50 ms, so a round's load lasts about five
// seconds: long enough for a kill and a redeployment to fall inside it.
const char kSourceRate[] = "timerInterval=50000";
const int kBatch = 5;
// Source payloads are large enough that an event the engine failed to free
// on the source's node or the counter's node would add up to megabytes over
// the rounds after the first kill.
const int kPayloadSize = 4096;
// The counter's key space (default routingKeyRangeSize 1000, two slices):
// keys 0 .. 499 go to slice 0, the others to slice 1.
int lowKeyFirst(int round) { return 10 * round; }
int highKeyFirst(int round) { return 600 + 10 * round; }

// Slice uids.
const int kSinkUId = 1;
const int kCounterLowUId = 2;
const int kCounterHighUId = 3;
int lowSourceUId(int round) { return 10 + 2 * round; }
int highSourceUId(int round) { return 11 + 2 * round; }
int replacementCounterUId(int kill) { return 100 + kill; }
int replacementSinkUId(int kill) { return 200 + kill; }
std::string workerName(int kill) { return kill == 0 ? "nodeC" : "nodeC" + std::to_string(kill); }

// What one set has that the other lacks, both ways, for failure messages.
template <typename T>
std::string difference(const std::set<T>& actual, const std::set<T>& expected) {
  std::ostringstream out;
  out << "unexpected:";
  for (const T& item : actual) {
    if (expected.count(item) == 0) out << " " << item;
  }
  out << "; missing:";
  for (const T& item : expected) {
    if (actual.count(item) == 0) out << " " << item;
  }
  return out.str();
}

// What a process holds: resident memory, open descriptors, threads; -1
// where it cannot be read.
struct Usage {
  long rssKb = -1;
  long fds = -1;
  long threads = -1;
};

Usage usageOf(pid_t pid) {
  Usage usage;
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 6, "VmRSS:") == 0) usage.rssKb = std::stol(line.substr(6));
    if (line.compare(0, 8, "Threads:") == 0) usage.threads = std::stol(line.substr(8));
  }
  if (DIR* dir = opendir((proc + "/fd").c_str())) {
    usage.fds = 0;
    while (dirent* entry = readdir(dir)) usage.fds += entry->d_name[0] == '.' ? 0 : 1;
    closedir(dir);
  }
  return usage;
}

// Which slices the killed worker holds besides the second counter slice.
struct SoakCase {
  const char* name;
  bool sinkOnVictim;  // the sink runs on the killed worker, else on nodeA
};

// How the case appears in test names and messages.
void PrintTo(const SoakCase& c, std::ostream* out) { *out << c.name; }

const SoakCase kCases[] = {
    {"CounterSliceOnVictim", false},
    {"CounterSliceAndSinkOnVictim", true},
};

// Where a slice was deployed: "node/operator/sliceId/uid", as the deployment
// tree names it.
struct Placement {
  std::string node, op;
  int sliceId;
};

class FailureSoakTest : public testing::TestWithParam<SoakCase> {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    ns = uniqueNamespace("soak");
    output = work.path() + "/output.txt";
    sinkFile = work.path() + "/sink.txt";
    sinkOnVictim = GetParam().sinkOnVictim;
    placements[kSinkUId] = {sinkOnVictim ? workerName(0) : "nodeA", "sink", 0};
    placements[kCounterLowUId] = {"nodeB", "counter", 0};
    placements[kCounterHighUId] = {"nodeC", "counter", 1};
    for (int r = 0; r < kRounds; ++r) {
      placements[lowSourceUId(r)] = {"nodeA", "low" + std::to_string(r), 0};
      placements[highSourceUId(r)] = {"nodeA", "high" + std::to_string(r), 0};
    }
    for (int k = 1; k <= kKills; ++k) {
      placements[replacementCounterUId(k)] = {workerName(k), "counter", 1};
      if (sinkOnVictim) placements[replacementSinkUId(k)] = {workerName(k), "sink", 0};
    }
  }

  std::string deployLine(int uid) {
    const Placement& p = placements[uid];
    return "deploy " + p.node + " " + p.op + " " + std::to_string(p.sliceId) + " " + std::to_string(uid) + "\n";
  }

  // The whole run, written before the cluster starts: set-up, the rounds
  // (each kill round waits for the lost slices' removal and the
  // replacement's join, then redeploys and relaunches them there), and,
  // once the test's closing node "nodeEnd" has joined, the removal of
  // everything and the shut-down.
  std::string script() {
    std::string s = "awaitJoin 2\n";
    s += "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
         " layerType=noorder slices=2 parameters=releaseFile=" + work.path() + "/release-{slice}.txt\n";
    s += "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
         " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=lines\n";
    for (int r = 0; r < kRounds; ++r) {
      for (bool high : {false, true}) {
        s += std::string("createOperator ") + (high ? "high" : "low") + std::to_string(r) +
             " libraryPath=" + exampleLibrary("KeyedSource") + " layerType=noorder slices=1 " + kSourceRate +
             " parameters=keyFirst=" + std::to_string(high ? highKeyFirst(r) : lowKeyFirst(r)) +
             ",keyCount=" + std::to_string(kKeysPerSource) + ",payloadSize=" + std::to_string(kPayloadSize) +
             ",count=" + std::to_string(kEventsPerSource) + ",batch=" + std::to_string(kBatch) + "\n";
      }
    }
    s += "await CreateOperator_SUCCESS " + std::to_string(2 + 2 * kRounds) + "\n";
    s += "wire counter sink\n";
    for (int r = 0; r < kRounds; ++r) {
      s += "wire low" + std::to_string(r) + " counter\nwire high" + std::to_string(r) + " counter\n";
    }
    s += "await WireOperator_SUCCESS " + std::to_string(1 + 2 * kRounds) + "\n";
    s += deployLine(kSinkUId) + deployLine(kCounterLowUId) + deployLine(kCounterHighUId);
    s += "await DeployOperatorSlice_SUCCESS 3\nlaunch 1\nlaunch 2\nlaunch 3\nawait LaunchOperatorSlice_SUCCESS 3\n";
    int deployed = 3, launched = 3;
    for (int r = 0; r < kRounds; ++r) {
      s += "# round " + std::to_string(r) + "\n";
      s += deployLine(lowSourceUId(r)) + deployLine(highSourceUId(r));
      deployed += 2;
      s += "await DeployOperatorSlice_SUCCESS " + std::to_string(deployed) + "\n";
      s += "launch " + std::to_string(lowSourceUId(r)) + "\nlaunch " + std::to_string(highSourceUId(r)) + "\n";
      launched += 2;
      s += "await LaunchOperatorSlice_SUCCESS " + std::to_string(launched) + "\n";
      if (r == 0) s += "awaitProbe " + std::to_string(kSinkUId) + " " + std::to_string(2 * kEventsPerSource) + "\n";
      if (r >= 1 && r <= kKills) {
        s += "await RemoveOperatorSlice_SUCCESS " + std::to_string(lostPerKill() * r) + "\n";
        s += "awaitJoin " + std::to_string(2 + r) + "\n";
        std::vector<int> lost;
        if (sinkOnVictim) lost.push_back(replacementSinkUId(r));
        lost.push_back(replacementCounterUId(r));
        for (int uid : lost) {
          s += deployLine(uid) + "await DeployOperatorSlice_SUCCESS " + std::to_string(++deployed) + "\n";
        }
        for (int uid : lost) {
          s += "launch " + std::to_string(uid) + "\nawait LaunchOperatorSlice_SUCCESS " +
               std::to_string(++launched) + "\n";
        }
      }
    }
    // The closing node's join: the test has looked at the cluster. Stop
    // and remove everything, then shut down.
    s += "awaitJoin " + std::to_string(3 + kKills) + "\n";
    std::set<int> live = liveAtEnd();
    for (int uid : live) s += "teardown " + std::to_string(uid) + "\n";
    s += "await TeardownOperatorSlice_SUCCESS " + std::to_string(live.size()) + "\n";
    for (int uid : live) s += "remove " + std::to_string(uid) + "\n";
    s += "await RemoveOperatorSlice_SUCCESS " + std::to_string(lostPerKill() * kKills + live.size()) + "\n";
    s += "unwire counter sink\n";
    for (int r = 0; r < kRounds; ++r) {
      s += "unwire low" + std::to_string(r) + " counter\nunwire high" + std::to_string(r) + " counter\n";
    }
    s += "await UnwireOperator_SUCCESS " + std::to_string(1 + 2 * kRounds) + "\n";
    s += "removeOperator counter\nremoveOperator sink\n";
    for (int r = 0; r < kRounds; ++r) {
      s += "removeOperator low" + std::to_string(r) + "\nremoveOperator high" + std::to_string(r) + "\n";
    }
    s += "await RemoveOperator_SUCCESS " + std::to_string(2 + 2 * kRounds) + "\n";
    s += "shutDownNode nodeEnd\nshutDownNode nodeB\nshutDownNode " + workerName(kKills) + "\nshutDown\n";
    return s;
  }

  int lostPerKill() const { return sinkOnVictim ? 2 : 1; }

  // The slices that run once every round is over.
  std::set<int> liveAtEnd() const {
    std::set<int> slices{sinkOnVictim ? replacementSinkUId(kKills) : kSinkUId, kCounterLowUId,
                         replacementCounterUId(kKills)};
    for (int r = 0; r < kRounds; ++r) slices.insert({lowSourceUId(r), highSourceUId(r)});
    return slices;
  }

  // Every level below the namespace's deployment folder, as "node",
  // "node/operator", ... "node/operator/sliceId/uid".
  std::set<std::string> deploymentTree() {
    ZookeeperInspector reader(zookeeperAddress());
    EXPECT_TRUE(reader.ok());
    std::vector<std::string> paths;
    reader.walk(ns + "/deployment", "", &paths);
    return std::set<std::string>(paths.begin(), paths.end());
  }

  void startCluster() {
    std::string scriptPath = work.writeFile("script.txt", script());
    std::string parameters = "script=" + scriptPath + "\noutput=" + output + "\ntimeout=60000\n";
    identity.reset(new PeerIdentity("peerSoak", ns));
    identity->writeNodeRecord("nodeA", "managerLibrary=" + exampleLibrary("ScriptedManager") +
                                           "\nmanagerParameters=" + storedParameters(parameters) + "\n");
    a.reset(new NodeProcess("nodeA", ns, {"--managerNode", "nodeA"}));
    ASSERT_TRUE(a->waitUntilListening()) << tailOf(a->log());
    b.reset(new NodeProcess("nodeB", ns));
    workers.emplace_back(new NodeProcess(workerName(0), ns));
    for (const std::string& name : {std::string("nodeB"), workerName(0)}) {
      ASSERT_TRUE(waitForText(output, "join " + name + " ", seconds(30))) << diagnostics();
    }
  }

  // Events per key the sink has recorded so far; lines that are not a
  // counter output ("<key> 8") go to *malformed when it is given.
  std::map<int, int> sinkCounts(std::vector<std::string>* malformed = nullptr) {
    std::map<int, int> counts;
    for (const std::string& line : linesOf(readFile(sinkFile))) {
      int key = 0, size = 0;
      char rest = 0;
      if (sscanf(line.c_str(), "%d %d%c", &key, &size, &rest) == 2 && size == 8) {
        ++counts[key];
      } else if (malformed != nullptr) {
        malformed->push_back(line);
      }
    }
    return counts;
  }

  // Events of one source's keys recorded so far.
  int recorded(const std::map<int, int>& counts, int keyFirst) {
    int sum = 0;
    for (int k = keyFirst; k < keyFirst + kKeysPerSource; ++k) {
      auto it = counts.find(k);
      if (it != counts.end()) sum += it->second;
    }
    return sum;
  }

  // A slice's eventCountIn summed over the performance reports so far
  // (each report counts the events since the one before).
  long probedIn(int uid) {
    long sum = 0;
    for (const std::string& line : linesOf(readFile(output))) {
      if (line.compare(0, 6, "probe ") != 0) continue;
      std::istringstream in(line.substr(6));
      std::string node, word;
      long sliceUId = 0, eventsIn = 0, eventsOut = 0, queue = 0;
      in >> node;
      while (in >> word >> sliceUId >> eventsIn >> eventsOut >> queue) {
        if (word == "slice" && sliceUId == uid) sum += eventsIn;
      }
    }
    return sum;
  }

  static std::string launched(int uid) {
    return "outcome LaunchOperatorSlice_SUCCESS    " + std::to_string(uid) + " ";
  }

  // Waits until both sources of a round are running and the first counter
  // slice, which never fails, has counted `low` of the round's events.
  bool roundUnderWay(int round, int low) {
    return waitForText(output, launched(highSourceUId(round)), seconds(60)) &&
           waitUntil([&] { return probedIn(kCounterLowUId) >= round * kEventsPerSource + low; }, seconds(60));
  }

  // Waits until the sink holds every event of a round without a kill.
  bool roundRecorded(int round) {
    return waitUntil(
        [&] {
          std::map<int, int> counts = sinkCounts();
          return recorded(counts, lowKeyFirst(round)) >= kEventsPerSource &&
                 recorded(counts, highKeyFirst(round)) >= kEventsPerSource;
        },
        seconds(60));
  }

  std::string diagnostics() {
    std::string text = "manager output:\n" + tailOf(readFile(output), 60);
    if (a) text += "\nnodeA:\n" + tailOf(a->log());
    if (b) text += "\nnodeB:\n" + tailOf(b->log());
    if (!workers.empty()) text += "\n" + workers.back()->name() + ":\n" + tailOf(workers.back()->log());
    return text;
  }

  // The slices the manager holds by its outcomes: every deployed uid that
  // was not reported removed; *removals counts the removal reports per uid.
  std::set<int> managerSlices(std::map<int, int>* removals) {
    std::set<int> slices;
    for (const std::string& line : linesOf(readFile(output))) {
      int uid = 0;
      if (sscanf(line.c_str(), "outcome DeployOperatorSlice_SUCCESS %d", &uid) == 1) slices.insert(uid);
      if (sscanf(line.c_str(), "outcome RemoveOperatorSlice_SUCCESS %d", &uid) == 1) {
        slices.erase(uid);
        ++(*removals)[uid];
      }
    }
    return slices;
  }

  bool sinkOnVictim = false;
  std::string ns;
  TempDir work{"soak"};
  std::string output, sinkFile;
  std::map<int, Placement> placements;
  std::unique_ptr<PeerIdentity> identity;  // holds nodeA's record
  std::unique_ptr<NodeProcess> a, b;
  std::vector<std::unique_ptr<NodeProcess>> workers;  // the killed ones stay for their logs
};

TEST_P(FailureSoakTest, KilledWorkersAreReplacedThroughTheManager) {
  ASSERT_NO_FATAL_FAILURE(startCluster());

  // Round 0: nothing fails, the sink gets every event exactly once.
  ASSERT_TRUE(roundUnderWay(0, kEventsPerSource)) << diagnostics();
  ASSERT_TRUE(roundRecorded(0)) << diagnostics();

  std::map<std::string, Usage> afterFirstKill;
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    // Kill the worker while the round's events flow.
    ASSERT_TRUE(roundUnderWay(kill, kEventsPerSource / 10)) << diagnostics();
    NodeProcess& victim = *workers.back();
    victim.process().signal(SIGKILL);
    ProcessResult killed = victim.process().wait(seconds(20));
    ASSERT_FALSE(killed.exited);
    ASSERT_EQ(killed.termSignal, SIGKILL);
    ASSERT_TRUE(waitForText(output, "leave " + victim.name() + " ", seconds(30))) << diagnostics();
    EXPECT_TRUE(a->process().running()) << diagnostics();
    EXPECT_TRUE(b->process().running()) << diagnostics();

    workers.emplace_back(new NodeProcess(workerName(kill), ns));
    ASSERT_TRUE(waitForText(output, launched(replacementCounterUId(kill)), seconds(60))) << diagnostics();
    // The first counter slice never failed: it counts the whole round.
    ASSERT_TRUE(roundUnderWay(kill, kEventsPerSource)) << diagnostics();
    if (kill == 1) {
      for (NodeProcess* node : {a.get(), b.get()}) afterFirstKill[node->name()] = usageOf(node->process().pid());
    }
  }

  // The last round runs on the final replacement: all of it arrives.
  const int last = kRounds - 1;
  ASSERT_TRUE(roundUnderWay(last, kEventsPerSource)) << diagnostics();
  ASSERT_TRUE(roundRecorded(last)) << diagnostics();

  // What the survivors hold after the last round, against after the first
  // kill: every round after it moves another 1000 events of 4 kB through
  // both nodes and loses another peer, so a leaked event, connection or
  // thread per lost peer or per redeployment shows here. (Under
  // AddressSanitizer freed memory is held back in its quarantine, so
  // resident size says nothing; its leak check at each node's exit, seen in
  // the exit status, takes the place of that bound.)
  for (NodeProcess* node : {a.get(), b.get()}) {
    SCOPED_TRACE(node->name());
    Usage first = afterFirstKill[node->name()];
    Usage now = usageOf(node->process().pid());
    RecordProperty(node->name() + "RssFirstKillKb", std::to_string(first.rssKb));
    RecordProperty(node->name() + "RssLastRoundKb", std::to_string(now.rssKb));
    ASSERT_GT(first.rssKb, 0);
    ASSERT_GT(now.rssKb, 0);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(now.rssKb, first.rssKb + first.rssKb / 4)
        << "VmRSS " << first.rssKb << " kB after the first kill, " << now.rssKb << " kB now";
#endif
    // One descriptor or thread of slack for a file or task that is open
    // for a moment.
    EXPECT_LE(now.fds, first.fds + 1) << "open descriptors " << first.fds << " after the first kill";
    EXPECT_LE(now.threads, first.threads + 1) << "threads " << first.threads << " after the first kill";
  }

  // The manager reported each lost slice removed once, and holds the rest.
  std::map<int, int> removals;
  std::set<int> slices = managerSlices(&removals);
  std::map<int, int> expectedRemovals{{kCounterHighUId, 1}};
  if (sinkOnVictim) expectedRemovals[kSinkUId] = 1;
  for (int k = 1; k < kKills; ++k) {
    expectedRemovals[replacementCounterUId(k)] = 1;
    if (sinkOnVictim) expectedRemovals[replacementSinkUId(k)] = 1;
  }
  EXPECT_EQ(removals, expectedRemovals) << diagnostics();
  EXPECT_EQ(slices, liveAtEnd()) << difference(slices, liveAtEnd()) << "\n" << diagnostics();

  // The deployment tree holds exactly those slices, no empty levels and
  // nothing of the killed nodes.
  std::set<std::string> expectedPaths;
  for (int uid : slices) {
    const Placement& p = placements[uid];
    std::string path = p.node;
    for (const std::string& level : {p.op, std::to_string(p.sliceId), std::to_string(uid)}) {
      expectedPaths.insert(path);
      path += "/" + level;
    }
    expectedPaths.insert(path);
  }
  std::set<std::string> tree = deploymentTree();
  EXPECT_EQ(tree, expectedPaths) << difference(tree, expectedPaths);

  // The closing node lets the manager remove everything and shut the
  // cluster down; the survivors and the last replacement exit 0.
  NodeProcess closing("nodeEnd", ns);
  ASSERT_TRUE(waitForText(output, "script done", seconds(60))) << diagnostics();
  EXPECT_EQ(readFile(output).find("timeout "), std::string::npos) << diagnostics();
  for (NodeProcess* node : {a.get(), b.get(), workers.back().get(), &closing}) {
    SCOPED_TRACE(node->name());
    ProcessResult result = node->process().wait(seconds(30));
    EXPECT_FALSE(result.timedOut) << tailOf(node->log());
    EXPECT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << tailOf(node->log());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
  }
  tree = deploymentTree();
  EXPECT_EQ(tree, std::set<std::string>()) << difference(tree, std::set<std::string>());

  // Event accounting over the whole run. The first counter slice counted
  // every event of its keys once. At the sink, rounds that reached only
  // live slices are exact per key; in the kill rounds the events that went
  // through the first counter slice to a sink that never failed are exact
  // too, and no event is counted twice.
  EXPECT_EQ(probedIn(kCounterLowUId), kRounds * kEventsPerSource);
  std::vector<std::string> malformed;
  std::map<int, int> counts = sinkCounts(&malformed);
  EXPECT_EQ(malformed, std::vector<std::string>());
  std::map<int, int> exact;
  for (int r = 0; r < kRounds; ++r) {
    bool killRound = r >= 1 && r <= kKills;
    for (int k = 0; k < kKeysPerSource; ++k) {
      for (int key : {lowKeyFirst(r) + k, highKeyFirst(r) + k}) {
        bool lowKey = key == lowKeyFirst(r) + k;
        if (!killRound || (lowKey && !sinkOnVictim)) {
          exact[key] = counts[key];
        } else {
          EXPECT_LE(counts[key], kPerKey) << "key " << key;
        }
      }
    }
  }
  std::map<int, int> expectedExact;
  for (auto& entry : exact) expectedExact[entry.first] = kPerKey;
  EXPECT_EQ(exact, expectedExact);
  for (auto& entry : counts) {
    int key = entry.first;
    bool sent = false;
    for (int r = 0; r < kRounds; ++r) {
      for (int first : {lowKeyFirst(r), highKeyFirst(r)}) sent = sent || (key >= first && key < first + kKeysPerSource);
    }
    EXPECT_TRUE(sent) << entry.second << " events under key " << key << ", which no source sent";
  }

  // The counter slices that ended cleanly got every block they handed
  // over back.
  for (int slice : {0, 1}) {
    SCOPED_TRACE("counter slice " + std::to_string(slice));
    std::string report = readFile(work.path() + "/release-" + std::to_string(slice) + ".txt");
    long long e = -1, r = -2, s = 0, t = 0;
    ASSERT_EQ(sscanf(report.c_str(), "emitted %lld released %lld stateBuffers %lld stateReleased %lld", &e, &r, &s,
                     &t),
              4)
        << report;
    EXPECT_EQ(e, r);
    EXPECT_EQ(s, t);
  }
}

INSTANTIATE_TEST_SUITE_P(Victims, FailureSoakTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SoakCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvtest
