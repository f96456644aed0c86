// The scripted manager library, loaded and driven the way the engine drives
// a manager: its script's lines become requests with exactly their
// arguments, bad lines are reported and skipped, the waits hold the script
// until the callbacks they wait for have arrived (or give up), and every
// callback is written as one line of the output file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoadedManager.h"
#include "ProbeViews.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/interface/SliceProbeImpl.h"
#include "support/Environment.h"
#include "support/Process.h"

namespace corvtest {
namespace {

using corvalinthus::interface::SliceProbeImpl;

// Each test writes its script into the temporary directory, starts the manager on it, then calls
// the manager's callbacks directly. Requests are checked through loaded.calls, next and
// control.take, and the written output through lines().
class ScriptedManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every test needs the sample manager library, so all of them are skipped without it; the
    // output file is per test, inside the temporary directory.
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    output = dir.path() + "/output.txt";
  }

  // Starts the manager on the script; timeoutMs bounds each wait.
  void start(const std::string& script, int timeoutMs = 30000) {
    std::string path = dir.writeFile("script.txt", script);
    // The configuration is newline-separated KEY=VALUE lines, e.g. start(s, 100) passes
    // "timeout=100".
    loaded.start("script=" + path + "\noutput=" + output + "\ntimeout=" + std::to_string(timeoutMs) + "\n");
  }

  bool waitForOutput(const std::string& needle) {
    return waitForText(output, needle, std::chrono::seconds(5));
  }

  // Splits the whole output file at each '\n': an empty file gives no entries, and a file ending
  // in '\n' gives no empty last entry.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = readFile(output);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  // A report of node 4 with one slice view per (uid, events in) pair.
  void probe(std::vector<std::pair<int, int64_t>> slices) {
    ProbeViews report(1000, 4);
    for (auto& s : slices) {
      // Argument five and one less than it appear in the probe's output line, e.g. the pair {7,
      // 60} is written as "slice 7 60 59 3".
      report.slices.push_back(
          new SliceProbeImpl(2, 0, s.first, 0, s.second, 0, s.second - 1, 0, 0, 0, 0, 3, 0, nullptr, 0));
    }
    loaded.manager->onPerformanceProbe(&report.report);
  }

  void outcome(corvalinthus::Action action) {
    // Only the action is set; the payloads and message keep the values Record gives them.
    Record record(action);
    loaded.manager->onActionCompleted(&record);
  }

  // The script has issued no request in the meantime.
  void expectNoNewCall() {
    // Gives the script thread time to issue a request it was wrongly let through to; take() drains
    // the recorded calls, so an empty vector means none came.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(loaded.control.take(), std::vector<std::string>());
  }

  // Members are destroyed in reverse order, so the loaded manager goes before the temporary
  // directory holding its script and output.
  TempDir dir{"scripted"};
  std::string output;
  LoadedManager loaded{"ScriptedManager"};
};

TEST_F(ScriptedManagerTest, EveryCommandBecomesItsRequest) {
  struct Case {
    std::string line;
    std::vector<std::string> calls;
  };
  // Quotes group words and are dropped, "empty=" gives an empty value, and modes map as ALL 0,
  // RECEIVE 1, CONSUME 2, GENERATE 3, PROCESS 4, SEND 5. 2147483647 is the largest accepted
  // number, and surrounding spaces and tabs are ignored.
  const std::vector<Case> cases = {
      {"createOperator src", {"createOperator(src)"}},
      {"createOperator src libraryPath=/lib/libA.so parameters=\"count=10 batch=5\" slices=2",
       {"createOperator(src)", "setParameter(libraryPath, /lib/libA.so)", "setParameter(parameters, count=10 batch=5)",
        "setParameter(slices, 2)"}},
      {"createOperator src empty=", {"createOperator(src)", "setParameter(empty, )"}},
      {"removeOperator src", {"removeOperator(src)"}},
      {"deploy nodeB counter 1 -7", {"deployOperatorSlice(nodeB, counter, 1, -7)"}},
      {"remove 2147483647", {"removeOperatorSlice(2147483647)"}},
      {"wire a b", {"wireOperator(a, b)"}},
      {"unwire a b", {"unwireOperator(a, b)"}},
      {"launch 5", {"launchOperatorSlice(5)"}},
      {"launch 5 ALL", {"launchOperatorSlice(5, mode 0)"}},
      {"launch 5 RECEIVE", {"launchOperatorSlice(5, mode 1)"}},
      {"launch 5 GENERATE", {"launchOperatorSlice(5, mode 3)"}},
      {"teardown 6", {"tearDownOperatorSlice(6)"}},
      {"teardown 6 CONSUME", {"tearDownOperatorSlice(6, mode 2)"}},
      {"teardown 6 PROCESS", {"tearDownOperatorSlice(6, mode 4)"}},
      {"teardown 6 SEND", {"tearDownOperatorSlice(6, mode 5)"}},
      {"sync 1 2", {"syncOperatorSlice(1, 2)"}},
      {"migrate 1 9 nodeC", {"migrateOperatorSlice(1, 9, nodeC)"}},
      {"checkpoint 3", {"checkpointOperatorSlice(3)"}},
      {"recover 3", {"recoverOperatorSlice(3)"}},
      {"updateNode nodeB delay \"5 000\"", {"updateNodeParameter(nodeB, delay, 5 000)"}},
      {"updateSlice 4 timerInterval 0", {"updateSliceParameter(4, timerInterval, 0)"}},
      {"saveState", {"checkpointManagerState"}},
      {"shutDownNode nodeB", {"shutDownNode(nodeB)"}},
      {"  \tshutDown  ", {"shutDown"}},
  };
  // The comment line and the blank line issue no request and write nothing, as the single "script
  // done" line checked below shows.
  std::string script = "# one request per line\n\n";
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    script += c.line + "\n";
    // One script line can issue several requests, e.g. the createOperator line with three
    // parameters gives four calls, so the expectations are joined in script order.
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  }
  start(script);
  ASSERT_TRUE(waitForOutput("script done")) << readFile(output);
  EXPECT_EQ(loaded.calls(expected.size()), expected);
  EXPECT_EQ(lines(), std::vector<std::string>{"script done"});
}

TEST_F(ScriptedManagerTest, BadLinesAreReportedAndSkipped) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Numbers must fit an int (2147483648 and -2147483649 fail), counts and sleeps must not be
  // negative, modes are case-sensitive, and a parameter needs a non-empty key.
  const std::vector<Case> cases = {
      {"deployy nodeA a 0 1", "unknown command \"deployy\""},
      {"deploy nodeA a 0", "missing argument"},
      {"remove 1 2", "too many arguments"},
      {"saveState now", "too many arguments"},
      {"deploy nodeA a zero 1", "not a valid number: \"zero\""},
      {"remove 12x", "not a valid number: \"12x\""},
      {"remove 2147483648", "not a valid number: \"2147483648\""},
      {"remove -2147483649", "not a valid number: \"-2147483649\""},
      {"sleep -1", "not a valid number: \"-1\""},
      {"awaitJoin", "missing argument"},
      {"launch 1 FAST", "unknown mode \"FAST\""},
      {"teardown 1 all", "unknown mode \"all\""},
      {"await Deploy_SUCCESS", "unknown outcome \"Deploy_SUCCESS\""},
      {"await NOOP", "unknown outcome \"NOOP\""},
      {"await CreateOperator_SUCCESS -1", "not a valid number: \"-1\""},
      {"createOperator a libraryPath", "not a KEY=VALUE parameter: \"libraryPath\""},
      {"createOperator a =x", "not a KEY=VALUE parameter: \"=x\""},
      {"updateNode nodeA key \"open", "unterminated quote"},
  };
  std::string script;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // Pairing each bad line with a good one shows that a rejected line stops only itself, not the
    // script.
    script += c.line + "\nremoveOperator after\n";
    // Every error line has the form: error, the reason, then the whole offending line in quotes.
    expected.push_back("error " + c.error + " in \"" + c.line + "\"");
  }
  start(script);
  ASSERT_TRUE(waitForOutput("script done")) << readFile(output);
  expected.push_back("script done");
  EXPECT_EQ(lines(), expected);
  // The good line after each bad one still ran; nothing else did.
  EXPECT_EQ(loaded.calls(cases.size()), std::vector<std::string>(cases.size(), "removeOperator(after)"));
}

TEST_F(ScriptedManagerTest, WaitsHoldTheScriptUntilTheirCallbacksArrived) {
  // Each wait is followed by a request that shows when it let go: two joins, two
  // DeployOperatorSlice_SUCCESS outcomes, one RemoveOperator_FAILED, then 100 events in for slice
  // uid 7.
  start(
      "awaitJoin 2\nremoveOperator joined\n"
      "await DeployOperatorSlice_SUCCESS 2\nremoveOperator deployed\n"
      "await RemoveOperator_FAILED\nremoveOperator failed\n"
      "awaitProbe 7 100\nremoveOperator probed\n"
      "sleep 1\nremoveOperator slept\n");
  expectNoNewCall();
  char nodeB[] = "nodeB";
  loaded.manager->onNodeJoin(nodeB, 4);
  loaded.manager->onNodeLeave(nodeB, 4);  // a leave does not undo a join
  expectNoNewCall();
  // The second join reaches the count of 2, so the first wait lets go.
  loaded.manager->onNodeJoin(nodeB, 4);
  EXPECT_EQ(loaded.next(1), std::vector<std::string>{"removeOperator(joined)"});

  // Only outcomes of exactly the awaited kind count.
  outcome(corvalinthus::DeployOperatorSlice_SUCCESS);
  // The first SUCCESS counts 1 of the 2; this FAILED and the RemoveOperatorSlice_SUCCESS below
  // match a different kind and are ignored.
  outcome(corvalinthus::DeployOperatorSlice_FAILED);
  outcome(corvalinthus::RemoveOperatorSlice_SUCCESS);
  expectNoNewCall();
  outcome(corvalinthus::DeployOperatorSlice_SUCCESS);
  EXPECT_EQ(loaded.next(1), std::vector<std::string>{"removeOperator(deployed)"});

  // Outcomes are counted from the start, also before their wait began.
  outcome(corvalinthus::RemoveOperator_FAILED);
  EXPECT_EQ(loaded.next(1), std::vector<std::string>{"removeOperator(failed)"});

  // Events in are summed over reports, per slice uid.
  corvalinthus::Directory::init();
  // Uid 7 reaches 60 here, stays at 60 after the empty report and reaches 100 with the next one;
  // uid 8's 100 counts only for uid 8.
  probe({{7, 60}, {8, 100}});
  probe({});
  expectNoNewCall();
  probe({{7, 40}});
  corvalinthus::Directory::release();
  // After the probe wait lets go, the script sleeps and then issues its last request, so both
  // arrive here.
  EXPECT_EQ(loaded.next(2), (std::vector<std::string>{"removeOperator(probed)", "removeOperator(slept)"}));
  ASSERT_TRUE(waitForOutput("script done"));
}

TEST_F(ScriptedManagerTest, AWaitThatRunsOutEndsTheScript) {
  // None of these waits is ever answered: no join, no outcome and no probe report arrive.
  const std::vector<std::string> waits = {"awaitJoin 1", "await CreateOperator_SUCCESS", "awaitProbe 3 1"};
  for (const std::string& wait : waits) {
    SCOPED_TRACE(wait);
    // The same output path is reused by every iteration, so the previous run's lines are removed
    // first.
    remove(output.c_str());
    // With a 100 ms bound the wait gives up, writes "timeout" and the wait's line, and the request
    // after it never runs.
    start(wait + "\nremoveOperator never\n", 100);
    ASSERT_TRUE(waitForOutput("timeout " + wait)) << readFile(output);
    // Stops this run before the next iteration starts the manager again.
    loaded.stop();
    EXPECT_EQ(lines(), std::vector<std::string>{"timeout " + wait});
    EXPECT_EQ(loaded.control.take(), std::vector<std::string>());
  }
}

TEST_F(ScriptedManagerTest, DeletionCutsAWaitShort) {
  // The sleep is far longer than the test, so only the stop can end it.
  for (std::string wait : {"awaitJoin 1", "sleep 600000"}) {
    SCOPED_TRACE(wait);
    remove(output.c_str());
    start(wait + "\nremoveOperator never\n");
    // Gives the script thread time to reach its wait before the manager is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Returns only once the script thread has ended.
    loaded.stop();
    // Being cut short writes neither a timeout line nor "script done".
    EXPECT_EQ(readFile(output), "");
    EXPECT_EQ(loaded.control.take(), std::vector<std::string>());
  }
}

TEST_F(ScriptedManagerTest, EachCallbackIsOneOutputLine) {
  // An empty script ends at once, so "script done" is the first line and every later line comes
  // from a callback.
  start("");
  ASSERT_TRUE(waitForOutput("script done"));
  corvalinthus::Manager* m = loaded.manager;
  char nodeB[] = "nodeB";
  m->onNodeJoin(nodeB, 4);
  m->onNodeLeave(nodeB, 4);

  // An outcome line lists payload1, payload2, payload3, then payload4 to payload7 as numbers, then
  // "|" and the message. Unset text fields leave empty gaps, e.g. "source   0 0 0 0".
  Record created(corvalinthus::CreateOperator_SUCCESS);
  created.payload1 = "source";
  // Newlines in a message are written as the two characters \n, so the line stays one line.
  created.message = "Create operator source\nRegistered";
  m->onActionCompleted(&created);
  Record refused(corvalinthus::DeployOperatorSlice_FAILED);
  refused.payload1 = "nodeB";
  refused.payload2 = "sink";
  refused.payload4 = 4;
  refused.payload5 = 3;
  refused.payload6 = 0;
  refused.payload7 = 9;
  // An empty message leaves nothing after "| ", while hasMessage = false below prints "(null)".
  refused.message = "";
  m->onActionCompleted(&refused);
  Record lost(corvalinthus::RemoveOperatorSlice_SUCCESS);
  lost.payload4 = 12;
  lost.hasMessage = false;
  m->onActionCompleted(&lost);
  Record wired(corvalinthus::SyncOperatorSlice_FAILED);
  wired.payload4 = 1;
  wired.payload5 = 2;
  wired.message = "a\nb\nc";
  m->onActionCompleted(&wired);

  corvalinthus::Directory::init();
  probe({{7, 60}, {8, 100}});
  probe({});
  corvalinthus::Directory::release();
  char custom[] = "xyz";
  // The custom probe line carries the id and size but not the bytes.
  m->onCustomProbe(8, custom, 3);
  // The timer and the adapter callbacks write no line, as the expected list shows.
  m->onTimer();
  m->onConnectAdapter(1, 2);
  m->onDisconnectAdapter(2);

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "script done",
                         "join nodeB 4",
                         "leave nodeB 4",
                         "outcome CreateOperator_SUCCESS source   0 0 0 0 | Create operator source\\nRegistered",
                         "outcome DeployOperatorSlice_FAILED nodeB sink  4 3 0 9 | ",
                         "outcome RemoveOperatorSlice_SUCCESS    12 0 0 0 | (null)",
                         "outcome SyncOperatorSlice_FAILED    1 2 0 0 | a\\nb\\nc",
                         "probe 4 slice 7 60 59 3 slice 8 100 99 3",
                         "probe 4",
                         "custom 8 3",
                     }));
}

TEST_F(ScriptedManagerTest, AnUnreadableScriptIsReported) {
  // No timeout is configured here, and the error comes from reading the script, not from a wait.
  loaded.start("script=" + dir.path() + "/missing.txt\noutput=" + output + "\n");
  ASSERT_TRUE(waitForOutput("error")) << readFile(output);
  loaded.stop();
  // A script that cannot be read gives only the error line, with no "script done".
  EXPECT_EQ(lines(), std::vector<std::string>{"error cannot read script \"" + dir.path() + "/missing.txt\""});
}

}  // namespace
}  // namespace corvtest
