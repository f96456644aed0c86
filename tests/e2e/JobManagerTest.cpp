// Jobs run by the job manager, as a user runs them: a job description
// submitted with corvalinthus-job to a cluster of a manager node and three
// workers. The job is a keyed source -> a key counter (two slices, event
// logging, checkpoints, checksum=1) -> a recording sink; the source and the
// sink run on the first worker, a counter slice on each of the others.
//
// What must hold when workers (and the manager's node) are killed with
// SIGKILL while events flow: every key ends at the exact count and checksum
// of the events the source emitted for it, no sink line counts past a key's
// events, and no line from a key's tenth count on was computed without the
// key's first event (none came from a fresh state); each lost slice is
// reported recovered; the job stops on request and leaves nothing in the
// coordination service. And a description with a mistake is refused with
// its line named, with nothing deployed. Strangers that claim to be live
// nodes of the cluster while the job runs take no node's place, with or
// without a cluster secret (which refuses them outright).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/JobCluster.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

const int kKeys = 20;
const int kEvents = 12000;  // 10 every 5 ms: about six seconds

class JobManagerTest : public JobCluster {
 protected:
  std::string description() {
    return "job counting\n"
           "libraries " + examplesDir() + "\n"
           "checkpoints " + work.path() + "/checkpoints\n"
           "operator source KeyedSource\n"
           "    timerInterval 5000\n"
           "    logging 1\n"
           "    inMemoryEventLogging true\n"
           "    parameters keyCount=" + std::to_string(kKeys) + ",count=" + std::to_string(kEvents) + ",batch=10\n"
           "operator counter KeyCounter\n"
           "    slices 2\n"
           "    routingKeyRangeSize " + std::to_string(kKeys) + "\n"
           "    stateAccessBuckets 2\n"
           "    logging 1\n"
           "    checkPointEpochLength 200\n"
           "    parameters checksum=1\n"
           "operator sink RecordingSink\n"
           "    parameters file=" + sinkFile + ",mode=values\n"
           "wire source counter\n"
           "wire counter sink\n"
           "place source worker1\n"
           "place sink worker1\n"
           "place counter 0 worker2\n"
           "place counter 1 worker3\n";
  }

  void startCluster(bool shortManagerSession = false) {
    startManager("manager1", shortManagerSession);
    for (const char* name : {"worker1", "worker2", "worker3"}) startWorker(name);
  }

  void submit() {
    ProcessResult submitted = job({"submit", work.writeFile("counting.job", description())});
    ASSERT_EQ(submitted.exitStatus, 0) << submitted.out << submitted.err << diagnostics();
    ASSERT_NE(submitted.out.find("running"), std::string::npos) << submitted.out;
  }

  KeyedTally sink() {
    KeyedTally tally(kEvents, kKeys);
    tally.read(readFile(sinkFile));
    return tally;
  }

  bool sinkHolds(int lines) {
    return waitUntil([&] { return sink().lines() >= lines; }, seconds(60));
  }

  // Waits until every key is exact; then checks the rules on every line.
  void expectExact() {
    bool exact = waitUntil([&] { return sink().exact() || !sink().problems().empty(); }, seconds(90));
    KeyedTally tally = sink();
    EXPECT_TRUE(exact && tally.exact()) << "wrong:" << tally.wrongKeys() << diagnostics();
    EXPECT_EQ(tally.problems(), std::vector<std::string>{});
  }

  // Stops the job through the job command and checks what it leaves.
  void stopJob() {
    ProcessResult stopped = job({"stop"});
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.out << stopped.err << diagnostics();
    EXPECT_EQ(managerLines("stopped: job counting").size(), 1u) << diagnostics();
    expectCleanTree();
  }

  // Recovery lines, printed for the record.
  void report() {
    for (const std::string& line : managerLines("recovered: ")) std::cout << "  " << line << "\n";
    for (const std::string& line : managerLines("retrying: ")) std::cout << "  " << line << "\n";
  }

  // While the job runs, strangers on loopback claim live nodes towards the
  // counters' nodes, each on a connection of its own. With secret every
  // node has the same clusterSecretFile and the strangers, who do not know
  // it, are refused (one claims worker1, the source's and the sink's node,
  // the other the manager's node); without, a stranger claiming the
  // manager's node becomes its second connection, which is never written,
  // a third is refused, and their ends unregister nothing. Either way the counts end exact and no
  // node or slice is lost.
  void runWithStrangers(bool secret) {
    if (secret) {
      std::string key = work.writeFile("cluster.key", "the cluster's key\n");
      ASSERT_EQ(chmod(key.c_str(), 0600), 0);
      nodeProperties = "clusterSecretFile=" + key + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(startCluster());
    ASSERT_NO_FATAL_FAILURE(submit());
    ASSERT_TRUE(sinkHolds(kEvents / 5)) << diagnostics();
    RegisterNodeMessage worker1, manager1;
    ASSERT_TRUE(greetingOf(node("worker1")->port(), &worker1));
    ASSERT_TRUE(greetingOf(node("manager1")->port(), &manager1));
    auto claim = [](const RegisterNodeMessage& who, const std::string& challenge, const std::string& proof) {
      ControlMessage message = registration(who.nodename(), who.nodeid());
      if (!challenge.empty()) message.mutable_registernodemessage()->set_challenge(challenge);
      if (!proof.empty()) message.mutable_registernodemessage()->set_proof(proof);
      return message;
    };
    auto refusal = [](const RegisterNodeMessage& who, const std::string& why) {
      return "Not accepting registration of node " + who.nodename() + " w/ nodeId: " + std::to_string(who.nodeid()) +
             " - " + why;
    };
    const std::string challenge(32, 'c'), proof(32, 'p');
    struct Stranger {
      const char* name;
      NodeProcess* target;
      std::vector<ControlMessage> frames;
      std::string line;  // the target's line about it
      bool refused;      // the target closes the connection
    };
    std::vector<Stranger> strangers;
    if (secret) {
      strangers = {
          {"NoChallenge", node("worker2"), {claim(worker1, "", "")},
           refusal(worker1, "it does not prove the cluster secret (this node has clusterSecretFile set)"), true},
          {"WrongProof", node("worker3"), {claim(manager1, challenge, ""), claim(manager1, "", proof)},
           refusal(manager1, "its proof of the cluster secret does not match (another clusterSecretFile?)"), true},
      };
    } else {
      // The manager's node: the workers connected to it, never it to them,
      // so none of them holds a second connection of it already (two
      // workers that wire to each other at once may).
      strangers = {
          {"SecondOnTheCountersNode", node("worker2"), {claim(manager1, "", "")},
           "Registered a second connection to node manager1 - the first one stays in use", false},
          {"SecondOnTheOtherCountersNode", node("worker3"), {claim(manager1, "", "")},
           "Registered a second connection to node manager1 - the first one stays in use", false},
          {"Third", node("worker2"), {claim(manager1, "", "")},
           refusal(manager1, "node manager1 has two live connections to this node already"), true},
      };
    }
    std::vector<std::unique_ptr<RawPeer>> open;
    for (const Stranger& stranger : strangers) {
      SCOPED_TRACE(stranger.name);
      int before = countOf(stranger.target->log(), stranger.line);
      open.emplace_back(new RawPeer(stranger.target->port()));
      RawPeer& raw = *open.back();
      std::string welcome;
      ControlMessage greeting;
      ASSERT_TRUE(raw.sendWelcome() && raw.readGreeting(&welcome, &greeting)) << stranger.target->log();
      EXPECT_EQ(greeting.registernodemessage().has_challenge(), secret);
      for (const ControlMessage& frame : stranger.frames) ASSERT_TRUE(raw.sendFrame(frame));
      EXPECT_TRUE(waitUntil([&] { return countOf(stranger.target->log(), stranger.line) > before; }, seconds(10)))
          << stranger.target->log();
      if (stranger.refused) {
        EXPECT_TRUE(raw.waitForEnd()) << stranger.target->log();
      }
    }
    // The strangers leave: one asks for the close, the others reset.
    open.front()->sendFrame(bare(ControlMessage_Type_CloseConnectionMessage));
    for (auto& raw : open) raw->reset();

    expectExact();
    for (const char* name : {"worker2", "worker3"}) {
      SCOPED_TRACE(name);
      std::string log = node(name)->log();
      EXPECT_EQ(countOf(log, "Unregistered connection to node: worker1"), 0) << tailOf(log);
      EXPECT_EQ(countOf(log, "Unregistered connection to node: manager1"), 0) << tailOf(log);
    }
    EXPECT_EQ(managerLines("node lost: ").size(), 0u) << diagnostics();
    EXPECT_EQ(managerLines("recovering: ").size(), 0u) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(stopJob());
  }

  std::string sinkFile = work.path() + "/sink.txt";
};

// The counter slice's node is lost mid-stream; so is the node its recovery
// went to, as soon as the recovery starts there: the replacement is given
// up and both lost slices are recovered on the last worker.
TEST_F(JobManagerTest, CountsEndExactAfterAWorkerAndThenItsRecoveryTargetAreKilled) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  ASSERT_NO_FATAL_FAILURE(submit());
  ASSERT_TRUE(sinkHolds(kEvents / 5)) << diagnostics();
  ASSERT_TRUE(sink().problems().empty());
  ASSERT_LT(sink().lines(), kEvents) << "the stream ended before the kill";
  ASSERT_NO_FATAL_FAILURE(kill("worker2"));
  ASSERT_TRUE(waitForText(managerOutput, "recovering: counter/0 on worker3", seconds(30))) << diagnostics();
  ASSERT_NO_FATAL_FAILURE(kill("worker3"));

  expectExact();
  report();
  // Both slices came back on the one worker left.
  EXPECT_TRUE(waitForText(managerOutput, "recovered: counter/0 on worker1", seconds(30))) << diagnostics();
  EXPECT_TRUE(waitForText(managerOutput, "recovered: counter/1 on worker1", seconds(30))) << diagnostics();
  EXPECT_EQ(managerLines("node lost: worker2").size(), 1u);
  EXPECT_EQ(managerLines("node lost: worker3").size(), 1u);
  EXPECT_EQ(managerLines("failed: ").size(), 0u) << diagnostics();
  ASSERT_NO_FATAL_FAILURE(stopJob());
}

TEST_F(JobManagerTest, StrangersClaimingLiveNodesTakeNoPlaceAndTheCountsEndExact) {
  runWithStrangers(false);
}

TEST_F(JobManagerTest, WithAClusterSecretStrangersClaimingLiveNodesAreRefusedAndTheCountsEndExact) {
  runWithStrangers(true);
}

// The manager's node is lost while it recovers a slice: a new manager node
// takes the job over, carries the recovery on and the counts end exact.
TEST_F(JobManagerTest, ANewManagerTakesTheJobOverInTheMiddleOfARecovery) {
  ASSERT_NO_FATAL_FAILURE(startCluster(true));
  ASSERT_NO_FATAL_FAILURE(submit());
  ASSERT_TRUE(sinkHolds(kEvents / 5)) << diagnostics();
  ASSERT_NO_FATAL_FAILURE(kill("worker2"));
  ASSERT_TRUE(waitForText(managerOutput, "recovering: counter/0", seconds(30))) << diagnostics();
  ASSERT_NO_FATAL_FAILURE(kill("manager1"));
  // The old session has to end before the new manager registers.
  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(waitUntil([&] { return !inspector.exists(ns + "/running-nodes/nodeNames/manager1"); }, seconds(30)));

  startManager("manager2");
  ASSERT_TRUE(waitForText(managerOutput, "restored: job counting", seconds(30))) << diagnostics();
  expectExact();
  report();
  EXPECT_TRUE(waitForText(managerOutput, "recovered: counter/0", seconds(30))) << diagnostics();
  // The job command finds the new manager through the coordination service.
  ProcessResult status = job({"status"});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_NE(status.out.find("ok: job counting running"), std::string::npos) << status.out;
  ASSERT_NO_FATAL_FAILURE(stopJob());
}

// The sink keeps no log: lost with its node, it is deployed fresh on
// another, the manager says its state was lost, and events reach it there.
TEST_F(JobManagerTest, ASliceWithoutEventLoggingIsRedeployedFreshAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  std::string text = description();
  text.replace(text.find("place sink worker1"), 18, "place sink worker3");
  ProcessResult submitted = job({"submit", work.writeFile("fresh-sink.job", text)});
  ASSERT_EQ(submitted.exitStatus, 0) << submitted.err << diagnostics();
  ASSERT_TRUE(sinkHolds(kEvents / 10)) << diagnostics();
  ASSERT_NO_FATAL_FAILURE(kill("worker3"));
  ASSERT_TRUE(waitForText(managerOutput, "state lost: sink/0 has no event logging; redeployed fresh on ", seconds(30)))
      << diagnostics();
  EXPECT_TRUE(waitForText(managerOutput, "recovered: counter/1 on ", seconds(30))) << diagnostics();
  int before = sink().lines();
  EXPECT_TRUE(sinkHolds(before + 100)) << diagnostics();
  ASSERT_NO_FATAL_FAILURE(stopJob());
}

// Mistakes in a description: each is refused with its line named, by the
// job command's own check or by the manager (the library lookup and the
// nodes are the manager's), and nothing reaches the cluster.
TEST_F(JobManagerTest, ADescriptionWithAMistakeIsRefusedNamingItsLineAndNothingIsDeployed) {
  struct Mistake {
    const char* name;
    std::string from, to;  // replaced in the good description
    std::string error;
  };
  const std::vector<Mistake> mistakes = {
      {"UnknownKey", "    checkPointEpochLength 200\n", "    chekPointEpochLength 200\n",
       "line 14: unknown key \"chekPointEpochLength\" in operator counter (did you mean checkPointEpochLength?)"},
      {"UnknownOperatorInAWire", "wire counter sink\n", "wire counter sinks\n",
       "line 19: unknown operator \"sinks\" in wire"},
      {"MissingLibrary", "operator counter KeyCounter\n", "operator counter KeyCountr\n",
       "line 9: library KeyCountr of operator counter not found (looked for " + examplesDir() + "/libKeyCountr.so"},
      {"BadNumber", "    slices 2\n", "    slices two\n",
       "line 10: bad number for slices of operator counter: \"two\" (an integer from 1 to 4096)"},
      {"SliceOutOfRange", "place counter 1 worker3\n", "place counter 2 worker3\n",
       "line 23: operator counter has 2 slice(s): there is no slice 2"},
      {"NodeNotJoined", "place sink worker1\n", "place sink worker9\n",
       "line 21: node worker9 has not joined the cluster"},
      {"UnknownStatement", "wire source counter\n", "wires source counter\n", "line 18: unknown statement \"wires\""},
  };
  ASSERT_NO_FATAL_FAILURE(startCluster());
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.name);
    std::string text = description();
    size_t at = text.find(m.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, m.from.size(), m.to);
    ProcessResult refused = job({"submit", work.writeFile(std::string(m.name) + ".job", text)});
    EXPECT_EQ(refused.exitStatus, 1) << refused.out;
    EXPECT_NE(refused.err.find(m.error), std::string::npos) << refused.err;
  }
  ZookeeperInspector inspector(zookeeperAddress());
  EXPECT_EQ(inspector.children(ns + "/operators"), std::vector<std::string>{});
  expectCleanTree();
  // The manager refused the two its own check found, and ran nothing.
  EXPECT_EQ(managerLines("failed: job description refused: line 9: library KeyCountr").size(), 1u)
      << diagnostics();
  EXPECT_EQ(managerLines("deploying: ").size(), 0u);
  ProcessResult status = job({"status"});
  EXPECT_NE(status.out.find("ok: no job"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace corvtest
