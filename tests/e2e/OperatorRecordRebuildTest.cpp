// A new manager rebuilds the operators from their records in the
// coordination service; one record that cannot be read (an id that is no
// number, out of range, or text that is no configuration) is skipped with an
// ERROR naming its path, and every other operator is known and deployable.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"
#include "support/StoredText.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

struct DamagedRecord {
  const char* name;
  std::string operatorId;  // replaces the id in the record; the record's whole text when text is set
  bool wholeText;
};

std::ostream& operator<<(std::ostream& out, const DamagedRecord& c) { return out << c.name; }

// The record's text with its operatorId line replaced by id.
std::string withOperatorId(const std::string& text, const std::string& id) {
  std::string result;
  for (const std::string& line : linesOf(text)) {
    result += (line.compare(0, 11, "operatorId=") == 0 ? "operatorId=" + id : line) + "\n";
  }
  return result;
}

class OperatorRecordRebuildTest : public ScriptedCluster, public testing::WithParamInterface<DamagedRecord> {};

TEST_P(OperatorRecordRebuildTest, ANewManagerSkipsTheUnreadableRecordAndRebuildsTheRest) {
  const DamagedRecord& c = GetParam();
  std::string operators;
  for (const char* name : {"alpha", "broken", "omega"}) {
    operators += std::string("createOperator ") + name + " libraryPath=" + exampleLibrary("RecordingSink") +
                 " layerType=noorder slices=1 parameters=file=" + work.path() + "/" + name + ".txt,mode=lines\n";
  }
  ASSERT_NO_FATAL_FAILURE(startCluster("awaitJoin 1\n" + operators + "await CreateOperator_SUCCESS 3\nshutDown\n"));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  expectExitZero({a.get()});

  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(inspector.ok());
  const std::string damaged = ns + "/operators/broken";
  std::string text = inspector.get(damaged);
  ASSERT_NE(text.find("operatorId="), std::string::npos) << text;
  ASSERT_EQ(inspector.set(damaged, c.wholeText ? c.operatorId : withOperatorId(text, c.operatorId)), ZOK);

  // The new manager names the existing operators again (their records are
  // found, so the creations fail) and deploys the two readable ones on the
  // worker that followed it.
  const std::string newOutput = work.path() + "/new-manager.txt";
  const std::string script =
      "awaitJoin 1\n"
      "createOperator alpha\ncreateOperator omega\nawait CreateOperator_FAILED 2\n"
      "deploy nodeB alpha 0 1\ndeploy nodeB omega 0 2\nawait DeployOperatorSlice_SUCCESS 2\n"
      "remove 1\nremove 2\nawait RemoveOperatorSlice_SUCCESS 2\n"
      "shutDownNode nodeB\nshutDown\n";
  std::string parameters = "script=" + work.writeFile("new-script.txt", script) + "\noutput=" + newOutput +
                           "\ntimeout=30000\n";
  identity->writeNodeRecord("nodeM", "managerLibrary=" + exampleLibrary("ScriptedManager") +
                                         "\nmanagerParameters=" + storedParameters(parameters) + "\n");
  NodeProcess m("nodeM", ns, {"--managerNode", "nodeM"});
  ASSERT_TRUE(waitForText(newOutput, "script done", seconds(60)))
      << readFile(newOutput) << "\nnodeM:\n" << tailOf(m.log()) << m.process().stderrText() << diagnostics();
  std::string outcomes = readFile(newOutput);
  EXPECT_EQ(outcomes.find("timeout "), std::string::npos) << outcomes;
  EXPECT_EQ(outcomes.find("error "), std::string::npos) << outcomes;
  for (const char* name : {"alpha", "omega"}) {
    EXPECT_NE(outcomes.find("Operator " + std::string(name) + " already exists!"), std::string::npos) << outcomes;
  }
  EXPECT_EQ(countOf(outcomes, "outcome DeployOperatorSlice_SUCCESS "), 2) << outcomes;
  EXPECT_NE(outcomes.find("Deployed operator slice alpha - sliceId: 0 - sliceUId: 1 on node: nodeB"), std::string::npos)
      << outcomes;
  EXPECT_NE(outcomes.find("Deployed operator slice omega - sliceId: 0 - sliceUId: 2 on node: nodeB"), std::string::npos)
      << outcomes;
  EXPECT_EQ(countOf(outcomes, "outcome RemoveOperatorSlice_SUCCESS "), 2) << outcomes;

  std::vector<std::string> errors;
  for (const std::string& line : linesOf(m.log())) {
    if (line.find(" ERROR ") != std::string::npos) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u) << m.log();
  EXPECT_NE(errors[0].find("Skipping operator record that cannot be read: " + damaged + " - "), std::string::npos)
      << errors[0];
  // The record is left for an operator to mend; the manager record names
  // the node that runs the manager.
  EXPECT_EQ(inspector.get(damaged), c.wholeText ? c.operatorId : withOperatorId(text, c.operatorId));
  EXPECT_EQ(inspector.get(ns + "/manager"), "nodeM");
  expectExitZero({b.get(), &m});
}

INSTANTIATE_TEST_SUITE_P(Records, OperatorRecordRebuildTest,
                         testing::Values(DamagedRecord{"IdNotANumber", "abc", false},
                                         DamagedRecord{"IdBeyondAnInt", "99999999999", false},
                                         DamagedRecord{"NegativeId", "-1", false},
                                         DamagedRecord{"NotConfigurationText", "garbage without a value\n", true}),
                         [](const testing::TestParamInfo<DamagedRecord>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvtest
