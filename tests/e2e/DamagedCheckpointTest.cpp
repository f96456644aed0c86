// A damaged checkpoint across node processes: the manager (and a recording
// sink) on nodeA, a keyed source on nodeB that logs what it sends, and a
// counter on nodeC, all with the event-logging layer and one checkpoint
// root. Once the counter has committed checkpoints, nodeC is killed with
// SIGKILL and one of the lost slice's committed bucket files is damaged;
// the manager deploys the counter under a new uid on nodeD and asks for
// its recovery.
//
// What must hold, for every kind of damage: the recovery answers FAILED
// naming the file, never SUCCESS with a wrong state; while it waits, the
// replacement sends nothing, commits nothing and prunes nothing (the lost
// slice's files and commit record stay as they were) and acknowledges
// nothing (the source's log stays whole). Once the file is restored a
// second recovery succeeds, and every key ends exact at the sink, by its
// count and by the checksum of the event numbers it counted. Launched before
// its recovery, the replacement never sends an output computed from a fresh
// state (every line's smallest event number is its key's first).
//
// A counter with vector state timestamps and logging is refused at deploy.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SamplePayload.h"
#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

const int kKeys = 10;
const int kEvents = 3000;  // 300 per key, 5 every 5 ms: about three seconds
const int kPerKey = kEvents / kKeys;
const int kReplacementUId = 102;

struct Damage {
  const char* name;
  // The damaged content of a bucket file whose first record (the counter's
  // state) is `stateRecord` bytes long.
  std::string (*apply)(const std::string& bytes, size_t stateRecord);
};

void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

const Damage kDamages[] = {
    {"CutToZeroBytes", [](const std::string&, size_t) { return std::string(); }},
    {"CutAtARecordBoundary", [](const std::string& b, size_t state) { return b.substr(0, state); }},
    {"TimestampBytesOverwritten",
     [](const std::string& b, size_t state) {
       std::string d = b;
       for (size_t i = state + 8; i < state + 16 && i < d.size(); ++i) d[i] = '\x5a';
       return d;
     }},
    {"OneCountByteChanged",
     [](const std::string& b, size_t) {
       std::string d = b;
       d[8 + 4] ^= 1;  // the low byte of the first key's count
       return d;
     }},
};

// The 8-byte state header's payload size at `at`.
size_t payloadSizeAt(const std::string& bytes, size_t at) {
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 4 + i])) << (8 * i);
  return size;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(fclose(f), 0);
}

std::set<std::string> listing(const std::string& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class DamagedCheckpointTest : public ScriptedCluster, public testing::WithParamInterface<Damage> {
 protected:
  std::string script() {
    CounterPipeline pipeline = checksummedPipeline(work.path() + "/checkpoints", sinkFile, kKeys, kEvents);
    std::string s = "awaitJoin 1\n" + pipeline.script();
    s += "awaitJoin 2\n";  // nodeC
    s += "deploy nodeA sink 0 3\ndeploy nodeC counter 0 2\ndeploy nodeB source 0 1\n";
    s += "await DeployOperatorSlice_SUCCESS 3\n";
    s += "launch 3\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 2\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 3\n";
    // The loss of nodeC; nodeD joins once the test has damaged the file.
    s += "await RemoveOperatorSlice_SUCCESS\nawaitJoin 3\n";
    const std::string uid = std::to_string(kReplacementUId);
    s += "deploy nodeD counter 0 " + uid + "\nawait DeployOperatorSlice_SUCCESS 4\n";
    s += "launch " + uid + "\nawait LaunchOperatorSlice_SUCCESS 4\n";
    s += "recover " + uid + "\nawait RecoverOperatorSlice_FAILED\n";
    // nodeRestored joins once the test has looked and restored the file.
    s += "awaitJoin 4\nrecover " + uid + "\nawait RecoverOperatorSlice_SUCCESS\n";
    s += "awaitJoin 5\nshutDownNode nodeEnd\nshutDownNode nodeRestored\nshutDownNode nodeD\nshutDownNode nodeB\nshutDown\n";
    return s;
  }

  // Per key: the highest count at the sink and the checksums of the lines
  // that carry it; the number of lines.
  struct Top {
    long count = 0;
    std::set<unsigned long long> checksums;
  };
  std::map<int, Top> top(int* lines = nullptr, int* fresh = nullptr) {
    std::map<int, Top> result;
    int n = 0;
    for (const std::string& line : linesOf(readFile(sinkFile))) {
      int key = 0;
      long count = 0;
      unsigned long long checksum = 0;
      long long smallest = 0;
      if (sscanf(line.c_str(), "%d %ld %llu %lld", &key, &count, &checksum, &smallest) != 4) continue;
      ++n;
      // The key's first event has the number of the key.
      if (fresh != nullptr && smallest != key) ++*fresh;
      Top& t = result[key];
      if (count > t.count) {
        t.count = count;
        t.checksums.clear();
      }
      if (count == t.count) t.checksums.insert(checksum);
    }
    if (lines != nullptr) *lines = n;
    return result;
  }
  int sinkLines() {
    int n = 0;
    top(&n);
    return n;
  }
  bool allExact() {
    std::map<int, Top> now = top();
    if (static_cast<int>(now.size()) != kKeys) return false;
    for (auto& key : now) {
      if (key.second.count != kPerKey || key.second.checksums != std::set<unsigned long long>{expected[key.first]}) {
        return false;
      }
    }
    return true;
  }
  std::string tops() {
    std::ostringstream out;
    for (auto& key : top()) {
      out << key.first << "=" << key.second.count << "/";
      for (unsigned long long sum : key.second.checksums) out << (sum == expected[key.first] ? "ok " : "wrong ");
    }
    return out.str();
  }

  // Events the source slice has sent so far, by the performance reports.
  long sourceSent() { return eventsSentBy(readFile(output), 1); }
  // Performance reports from the node named `name` so far.
  int reportsFrom(const std::string& name) {
    int id = -1;
    for (const std::string& line : linesOf(readFile(output))) {
      char joined[64];
      int nodeId = 0;
      if (sscanf(line.c_str(), "join %63s %d", joined, &nodeId) == 2 && name == joined) id = nodeId;
    }
    int n = 0;
    for (const ProbeReport& report : probeReports(readFile(output))) n += report.nodeId == id;
    return n;
  }
  int acknowledgedAtSource() { return countOf(b->log(), "Received CheckpointAck from "); }

  std::string more() {
    std::string text = diagnostics();
    for (NodeProcess* node : {c.get(), d.get()}) {
      if (node != nullptr) text += "\n" + node->name() + ":\n" + tailOf(node->log());
    }
    return text;
  }

  void SetUp() override {
    ScriptedCluster::SetUp();
    for (int n = 0; n < kEvents; ++n) expected[n % kKeys] += sample::numberMix(n);
  }

  std::string sinkFile = work.path() + "/sink.txt";
  std::string sliceDir = work.path() + "/checkpoints/counter/0/";
  std::map<int, unsigned long long> expected;  // key -> checksum of its event numbers
  std::unique_ptr<NodeProcess> c, d, restored, end;
};

TEST_P(DamagedCheckpointTest, TheRecoveryFailsNamingTheFileKeepsWaitingAndARetryAfterTheRestoreIsExact) {
  ASSERT_NO_FATAL_FAILURE(startCluster(script()));
  c.reset(new NodeProcess("nodeC", ns));
  // A few committed checkpoints, acknowledged to the source.
  ASSERT_TRUE(waitUntil([&] { return acknowledgedAtSource() >= 2 && sinkLines() >= 300; }, seconds(30))) << more();
  ASSERT_LT(sourceSent(), kEvents) << "the source ended before the kill";
  c->process().signal(SIGKILL);
  ASSERT_EQ(c->process().wait(seconds(20)).termSignal, SIGKILL);

  // The lost slice's committed checkpoint; bucket 1's file is damaged.
  const std::string record = readFile(sliceDir + "checkpoint.commit");
  std::string name;
  for (const std::string& line : linesOf(record)) {
    char file[128];
    if (sscanf(line.c_str(), "bucket 1 %127s", file) == 1) name = file;
  }
  ASSERT_FALSE(name.empty()) << record;
  const std::set<std::string> lost = listing(sliceDir);
  const std::string path = sliceDir + name;
  const std::string pristine = readFile(path);
  ASSERT_GT(pristine.size(), 8u);
  const size_t stateRecord = 8 + payloadSizeAt(pristine, 0);
  ASSERT_LT(stateRecord + 16, pristine.size());
  ASSERT_NO_FATAL_FAILURE(writeBytes(path, GetParam().apply(pristine, stateRecord)));
  const int acknowledged = acknowledgedAtSource();

  d.reset(new NodeProcess("nodeD", ns));
  ASSERT_TRUE(waitForText(output, "outcome RecoverOperatorSlice_FAILED", seconds(40))) << more();
  std::string failed;
  for (const std::string& line : linesOf(readFile(output))) {
    if (line.find("outcome RecoverOperatorSlice_FAILED") == 0) failed = line;
  }
  EXPECT_NE(failed.find("checkpoint file \"" + path + "\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("Slice state recovery slice w/ sliceUId: 102 has failed on node: nodeD"), std::string::npos)
      << failed;

  // The replacement waits: once the source has sent everything and nodeD
  // has reported twice more, nothing has reached the sink since the
  // failure, and the lost checkpoint is as it was.
  const int linesAtFailure = sinkLines();
  const int reportsAtFailure = reportsFrom("nodeD");
  ASSERT_TRUE(waitUntil([&] { return sourceSent() >= kEvents && reportsFrom("nodeD") >= reportsAtFailure + 2; },
                        seconds(40)))
      << more();
  EXPECT_EQ(sinkLines(), linesAtFailure) << more();
  EXPECT_EQ(listing(sliceDir), lost);
  EXPECT_EQ(readFile(sliceDir + "checkpoint.commit"), record);
  EXPECT_EQ(acknowledgedAtSource(), acknowledged) << more();

  ASSERT_NO_FATAL_FAILURE(writeBytes(path, pristine));
  restored.reset(new NodeProcess("nodeRestored", ns));
  EXPECT_TRUE(waitUntil([&] { return allExact(); }, seconds(40))) << "highest counts: " << tops() << "\n" << more();
  int fresh = 0;
  top(nullptr, &fresh);
  EXPECT_EQ(fresh, 0) << "lines computed from a state without the key's first event";
  const std::string text = readFile(output);
  EXPECT_EQ(countOf(text, "outcome RecoverOperatorSlice_SUCCESS"), 1) << more();
  EXPECT_EQ(countOf(text, "outcome RecoverOperatorSlice_FAILED"), 1) << more();

  end.reset(new NodeProcess("nodeEnd", ns));
  ASSERT_TRUE(scriptDone()) << more();
  expectExitZero({a.get(), b.get(), d.get()});
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedCheckpointTest, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

class VectorTimestampsWithLoggingTest : public ScriptedCluster {};

TEST_F(VectorTimestampsWithLoggingTest, AreRefusedAtDeployWithTheReason) {
  const std::string script =
      "awaitJoin 1\n"
      "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
      " layerType=noorder slices=1 timestampType=vector logging=1 checkPointDestination=" + work.path() +
      "/checkpoints\n"
      "await CreateOperator_SUCCESS\n"
      "deploy nodeB counter 0 2\nawait DeployOperatorSlice_FAILED\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  const std::string text = readFile(output);
  EXPECT_NE(text.find("operator counter has timestampType=vector, which logging=1 cannot checkpoint exactly"),
            std::string::npos)
      << diagnostics();
  EXPECT_EQ(countOf(text, "outcome DeployOperatorSlice_SUCCESS"), 0) << diagnostics();
  EXPECT_FALSE(std::filesystem::exists(work.path() + "/checkpoints/counter")) << diagnostics();
  expectBothExitZero();
}

}  // namespace
}  // namespace corvtest
