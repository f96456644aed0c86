// A cluster run by the job manager, for end-to-end tests of jobs: a manager
// node (its record, written ahead with corvalinthus-record, names
// libJobManager.so and its control port) and worker nodes, driven with
// corvalinthus-job as a user drives them; and the check of a keyed
// counter's results (a counter with checksum=1 behind a keyed source, its
// outputs recorded by a sink in values mode) against what the source
// emitted, per key by count and by checksum.
//
// A test fixture: every member belongs to the test thread.
#ifndef CORVALINTHUS_TESTS_E2E_JOBCLUSTER_H_
#define CORVALINTHUS_TESTS_E2E_JOBCLUSTER_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SamplePayload.h"
#include "e2e/NodeHarness.h"
#include "support/PluginLibraries.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {

// What a keyed source of `events` events over `keys` keys (from 0) emitted
// per key, and what a sink file of counter lines shows of it.
class KeyedTally {
 public:
  struct Key {
    int64_t count = 0;
    uint64_t checksum = 0;
    int64_t first = -1;
  };

  KeyedTally(int64_t events, int keys) {
    for (int64_t n = 0; n < events; ++n) {
      Key& key = expected_[static_cast<int>(n % keys)];
      if (key.first < 0) key.first = n;
      ++key.count;
      key.checksum += sample::numberMix(n);
    }
  }

  // Reads the sink's lines "<key> <count> <checksum> <smallest>": per key
  // the line with the highest count; every line breaking a rule (a count
  // above the key's events, a count of 10 or more computed without the
  // key's first event, i.e. from a fresh state) goes to problems().
  void read(const std::string& text) {
    seen_.clear();
    problems_.clear();
    lines_ = 0;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
      int key = 0;
      long long count = 0, smallest = 0;
      unsigned long long checksum = 0;
      char rest = 0;
      if (sscanf(line.c_str(), "%d %lld %llu %lld%c", &key, &count, &checksum, &smallest, &rest) != 4) {
        problems_.push_back("not a counter line: " + line);
        continue;
      }
      ++lines_;
      auto want = expected_.find(key);
      if (want == expected_.end()) {
        problems_.push_back("a key never emitted: " + line);
        continue;
      }
      if (count > want->second.count) problems_.push_back("counted past the key's events: " + line);
      if (count >= 10 && smallest != want->second.first) {
        problems_.push_back("computed without the key's first event " + std::to_string(want->second.first) +
                            " (from a fresh state): " + line);
      }
      Key& best = seen_[key];
      if (count > best.count) best = Key{count, checksum, smallest};
    }
  }

  // Every key at its full count with the checksum of exactly its events.
  bool exact() const {
    if (!problems_.empty()) return false;
    for (const auto& entry : expected_) {
      auto got = seen_.find(entry.first);
      if (got == seen_.end() || got->second.count != entry.second.count ||
          got->second.checksum != entry.second.checksum) {
        return false;
      }
    }
    return true;
  }

  // The keys that are not exact, for failure messages.
  std::string wrongKeys() const {
    std::ostringstream out;
    for (const auto& entry : expected_) {
      auto got = seen_.find(entry.first);
      Key key = got == seen_.end() ? Key() : got->second;
      if (key.count != entry.second.count || key.checksum != entry.second.checksum) {
        out << " key " << entry.first << ": " << key.count << " of " << entry.second.count
            << (key.count == entry.second.count ? " (checksum differs)" : "");
      }
    }
    return out.str();
  }

  const std::vector<std::string>& problems() const { return problems_; }
  int lines() const { return lines_; }

 private:
  std::map<int, Key> expected_;
  std::map<int, Key> seen_;
  std::vector<std::string> problems_;
  int lines_ = 0;
};

class JobCluster : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    if (programPath("corvalinthus-job").empty() || programPath("corvalinthus-record").empty()) {
      GTEST_SKIP() << "command-line tools not built";
    }
    ns = uniqueNamespace("jobs");
    controlPort = freeLoopbackPort();
  }

  // corvalinthus-record with these arguments; true when it exited 0.
  bool record(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{programPath("corvalinthus-record"), "--zookeeper", zookeeperAddress()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = runProcess(argv);
    if (out != nullptr) *out = result.out;
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    return result.exited && result.exitStatus == 0;
  }

  // corvalinthus-job with these arguments.
  ProcessResult job(const std::vector<std::string>& args, int timeoutSeconds = 60) {
    std::vector<std::string> argv{programPath("corvalinthus-job"), "--zookeeper", zookeeperAddress(), "--namespace",
                                  ns, "--timeout", std::to_string(timeoutSeconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = std::chrono::seconds(timeoutSeconds + 30);
    return runProcess(argv, options);
  }

  // Starts a node hosting the job manager (its record written ahead, as for
  // a take-over) and waits until its control port listens. A short session
  // lets a new manager take over soon after this node is lost.
  NodeProcess* startManager(const std::string& name, bool shortSession = false) {
    std::string parameters = work.writeFile(
        name + "-parameters.txt", "controlPort=" + std::to_string(controlPort) +
                                      "\ncontrolHost=127.0.0.1\nsummaryEvery=0\nreportEvery=1000\nlossGrace=3000\n");
    record({"set", ns + "/nodes/" + name, "managerLibrary=" + exampleLibrary("JobManager")});
    record({"set-file", ns + "/nodes/" + name, "managerParameters", parameters});
    NodePlacement placement;
    placement.properties = nodeProperties;
    if (shortSession) placement.properties += "zookeeperTimeout=3000\n";
    nodes.emplace_back(new NodeProcess(name, ns, {"--managerNode", name}, freeLoopbackPort(), placement));
    NodeProcess* node = nodes.back().get();
    managerOutput = node->directory() + "/stdout.txt";
    EXPECT_TRUE(waitForText(managerOutput, "control: listening", std::chrono::seconds(30))) << diagnostics();
    return node;
  }

  NodeProcess* startWorker(const std::string& name) {
    NodePlacement placement;
    placement.properties = nodeProperties;
    nodes.emplace_back(new NodeProcess(name, ns, {}, freeLoopbackPort(), placement));
    NodeProcess* node = nodes.back().get();
    EXPECT_TRUE(waitForText(managerOutput, "node joined: " + name, std::chrono::seconds(30))) << diagnostics();
    return node;
  }

  NodeProcess* node(const std::string& name) {
    for (auto& n : nodes) {
      if (n->name() == name) return n.get();
    }
    return nullptr;
  }

  // Kills the node with SIGKILL and waits for its end.
  void kill(const std::string& name) {
    NodeProcess* victim = node(name);
    ASSERT_NE(victim, nullptr) << name;
    victim->process().signal(SIGKILL);
    ProcessResult killed = victim->process().wait(std::chrono::seconds(20));
    ASSERT_EQ(killed.termSignal, SIGKILL) << name;
  }

  // The lines of the manager's output (all managers') starting with prefix.
  std::vector<std::string> managerLines(const std::string& prefix) {
    std::vector<std::string> found;
    for (auto& n : nodes) {
      for (const std::string& line : linesOf(readFile(n->directory() + "/stdout.txt"))) {
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
      }
    }
    return found;
  }

  // Nothing of a job left in the coordination service.
  void expectCleanTree() {
    ZookeeperInspector inspector(zookeeperAddress());
    ASSERT_TRUE(inspector.ok());
    for (const char* folder : {"/deployment", "/operators", "/wiring", "/manager/operatorIds"}) {
      std::vector<std::string> paths;
      if (inspector.exists(ns + folder)) inspector.walk(ns + folder, "", &paths);
      EXPECT_EQ(paths, std::vector<std::string>{}) << folder;
    }
  }

  std::string diagnostics() {
    std::string text;
    for (auto& n : nodes) {
      text += "\n" + n->name() + " output:\n" + tailOf(readFile(n->directory() + "/stdout.txt"), 30);
      text += n->name() + " log:\n" + tailOf(n->log(), 15);
    }
    return text;
  }

  std::string ns;
  // More lines of every node's node.properties, set before the nodes start.
  std::string nodeProperties;
  int controlPort = 0;
  TempDir work{"jobs"};
  std::string managerOutput;  // of the manager started last
  std::vector<std::unique_ptr<NodeProcess>> nodes;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_E2E_JOBCLUSTER_H_
