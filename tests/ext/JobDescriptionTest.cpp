// The job description parser the job manager and the job command share:
// what a good description gives the manager (keys with the job's defaults,
// libraries found in the job's folders, placements, sinks), and one table
// of mistakes, each refused with its line and the cause.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "JobDescription.h"
#include "support/Environment.h"

namespace corvtest {
namespace {

using jobs::JobDescription;

// Checks the job-description parser against a known-good text and a table of broken variants of
// it. SetUp writes empty library files into a scratch folder, and good() names that folder on its
// "libraries" line, so bare names such as Source resolve to files there. parse() pairs each text
// with a resolver built from an empty list. The mistake table edits good() one string at a time,
// so every expected line number counts from good()'s eighteen lines.
class JobDescriptionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The files stay empty because the parser only has to find them by name; the test never loads
    // them.
    for (const char* name : {"libSource.so", "libCounter.so", "libPartition.so"}) work.writeFile(name, "");
  }

  // A description in which every library lies in the scratch folder.
  std::string good() {
    return "# a comment line\n"
           "job counting   # the name\n"
           "libraries " + work.path() + "\n"
           "checkpoints /shared/checkpoints\n"
           "\n"
           "operator source Source\n"
           "    timerInterval 0\n"
           "    parameters keyCount=10,count=100\n"
           "operator counter Counter\n"
           "\tslices 3\n"
           "    logging 1\n"
           "    partitionerLibrary=Partition\n"
           "operator sink " + work.path() + "/libSource.so\n"
           "wire source counter\n"
           "wire counter sink\n"
           "place counter node2\n"
           "place counter 1 node3\n"
           "migrate on-join\n";
  }

  bool parse(const std::string& text, JobDescription* job, std::string* error) {
    return JobDescription::parse(text, JobDescription::searchIn({}), job, error);
  }

  TempDir work{"jobdescription"};
};

// The first matching setting wins, and "(unset)" lets a missing key fail differently from a key
// set to an empty value.
std::string valueOf(const jobs::OperatorSpec& op, const std::string& key) {
  for (const auto& setting : op.settings) {
    if (setting.first == key) return setting.second;
  }
  return "(unset)";
}

TEST_F(JobDescriptionTest, AGoodDescriptionGivesEveryOperatorItsKeysLibrariesAndPlaces) {
  JobDescription job;
  std::string error;
  ASSERT_TRUE(parse(good(), &job, &error)) << error;
  EXPECT_EQ(job.name(), "counting");
  ASSERT_EQ(job.operators().size(), 3u);
  const jobs::OperatorSpec& source = job.operators()[0];
  EXPECT_TRUE(source.generates);
  EXPECT_FALSE(source.logging);
  EXPECT_EQ(valueOf(source, "parameters"), "keyCount=10,count=100");
  // A bare library name becomes lib<Name>.so in the libraries folder, so "Source" gives
  // work.path() + "/libSource.so"; the sink's full path is kept as written.
  EXPECT_EQ(valueOf(source, "libraryPath"), work.path() + "/libSource.so");
  // The source does not log, so the checkpoints line gives it no destination; only the logging
  // counter gets one.
  EXPECT_EQ(valueOf(source, "checkPointDestination"), "(unset)");
  const jobs::OperatorSpec* counter = job.find("counter");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->slices, 3);
  EXPECT_TRUE(counter->logging);
  EXPECT_FALSE(counter->generates);
  EXPECT_EQ(valueOf(*counter, "checkPointDestination"), "/shared/checkpoints");
  // A library named in a key=value line is resolved the same way as one on the operator line.
  EXPECT_EQ(valueOf(*counter, "partitionerLibrary"), work.path() + "/libPartition.so");
  EXPECT_EQ(valueOf(*job.find("sink"), "libraryPath"), work.path() + "/libSource.so");
  EXPECT_EQ(job.wires(), (std::vector<std::pair<std::string, std::string>>{{"source", "counter"}, {"counter", "sink"}}));
  EXPECT_EQ(job.placementOf("counter", 0), "node2");
  EXPECT_EQ(job.placementOf("counter", 1), "node3");
  EXPECT_EQ(job.placementOf("source", 0), "");
  EXPECT_EQ(job.sinks(), std::vector<std::string>{"sink"});
  EXPECT_TRUE(job.migrateOnJoin());
  // The description's text comes back unchanged, comments and blank lines included.
  EXPECT_EQ(job.text(), good());
}

TEST_F(JobDescriptionTest, EveryMistakeIsRefusedWithItsLineAndCause) {
  struct Mistake {
    const char* name;
    std::string from, to;  // replaced in the good description ("" from: appended)
    std::string error;
  };
  // Each expected error is a prefix of the parser's message, so a trailing "\n" requires the
  // message to end right there. In UnknownKeyFarFromAny this means no "did you mean" hint is
  // given. In LoggingWithoutADestination, deleting the checkpoints line moves the counter's
  // operator line from 9 to 8.
  const std::vector<Mistake> mistakes = {
      {"NoJobLine", "job counting   # the name\n", "", "the description names no job (a \"job NAME\" line)"},
      {"JobNamedTwice", "", "job other\n", "line 19: the job is named twice (first on line 2)"},
      {"BadJobName", "job counting", "job count/ing", "line 2: \"job NAME\" names the job with letters"},
      {"KeyOutsideAnOperator", "\n\noperator source", "\n    slices 2\noperator source",
       "line 5: an indented key line belongs to an operator block"},
      {"UnknownKey", "\tslices 3\n", "\tslises 3\n",
       "line 10: unknown key \"slises\" in operator counter (did you mean slices?)"},
      {"UnknownKeyFarFromAny", "\tslices 3\n", "\tcolour blue\n", "line 10: unknown key \"colour\" in operator counter\n"},
      {"KeyGivenTwice", "    logging 1\n", "    logging 1\n    logging 0\n",
       "line 12: key logging is given twice for operator counter"},
      {"KeyWithoutValue", "\tslices 3\n", "\tslices\n", "line 10: key slices of operator counter has no value"},
      {"LibraryAsAKey", "\tslices 3\n", "\tlibraryPath /x.so\n",
       "line 10: the library of operator counter is named on its \"operator\" line"},
      {"BadNumber", "\tslices 3\n", "\tslices 3x\n",
       "line 10: bad number for slices of operator counter: \"3x\" (an integer from 1 to 4096)"},
      {"NumberOutOfRange", "    timerInterval 0\n", "    timerInterval -2\n",
       "line 7: bad number for timerInterval of operator source: \"-2\" (an integer from -1 to 2147483647)"},
      {"BadBoolean", "    logging 1\n", "    logging 1\n    inMemoryEventLogging yes\n",
       "line 12: inMemoryEventLogging of operator counter is true or false, not \"yes\""},
      {"UnknownLayerType", "    logging 1\n", "    logging 1\n    layerType fast\n",
       "line 12: unknown layer type \"fast\" for operator counter"},
      {"LoggingWithoutADestination", "checkpoints /shared/checkpoints\n", "",
       "line 8: operator counter has logging 1 but no checkPointDestination"},
      {"OperatorLineWithoutLibrary", "operator counter Counter\n", "operator counter\n",
       "line 9: \"operator NAME LIBRARY\" names the operator and its library"},
      {"OperatorTwice", "operator sink ", "operator counter ", "line 13: operator counter is described twice"},
      {"MissingLibrary", "operator counter Counter\n", "operator counter Countr\n",
       "line 9: library Countr of operator counter not found (looked for " + work.path() + "/libCountr.so)"},
      {"MissingKeyLibrary", "partitionerLibrary=Partition", "partitionerLibrary=Partitio",
       "line 12: library Partitio of operator counter not found"},
      {"UnknownOperatorInAWire", "wire counter sink\n", "wire counter snk\n",
       "line 15: unknown operator \"snk\" in wire"},
      {"WireToItself", "wire counter sink\n", "wire sink sink\n", "line 15: operator sink is wired to itself"},
      {"WireTwice", "wire counter sink\n", "wire source counter\n", "line 15: this wire is given twice"},
      {"PlaceUnknownOperator", "place counter node2\n", "place count node2\n",
       "line 16: unknown operator \"count\" in place"},
      {"PlaceBadSlice", "place counter 1 node3\n", "place counter one node3\n",
       "line 17: bad number for the slice: \"one\""},
      {"PlaceSliceOutOfRange", "place counter 1 node3\n", "place counter 3 node3\n",
       "line 17: operator counter has 3 slice(s): there is no slice 3"},
      {"PlaceBadNodeName", "place counter node2\n", "place counter ../node2\n",
       "line 16: bad node name \"../node2\""},
      {"BadMigrate", "migrate on-join\n", "migrate always\n", "line 18: \"migrate on-join\" is the one form of migrate"},
      {"UnknownStatement", "wire source counter\n", "connect source counter\n",
       "line 14: unknown statement \"connect\""},
  };
  // Every variant starts from a fresh copy of good(), so one mistake never leaks into the next.
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.name);
    std::string text = good();
    if (m.from.empty()) {
      text += m.to;
    } else {
      size_t at = text.find(m.from);
      // If a from string no longer occurs in good(), the whole test stops here instead of parsing
      // the good text unchanged.
      ASSERT_NE(at, std::string::npos);
      text.replace(at, m.from.size(), m.to);
    }
    JobDescription job;
    std::string error;
    EXPECT_FALSE(parse(text, &job, &error));
    // Appending "\n" lets an expected message ending in a newline match only a message that ends
    // exactly there; find == 0 then demands a prefix match from the start.
    EXPECT_EQ((error + "\n").find(m.error), 0u) << error;
  }
}

// The job command checks the form alone: without a resolver, libraries are
// taken as written.
TEST_F(JobDescriptionTest, WithoutAResolverLibrariesAreTakenAsWritten) {
  std::string text = good();
  // 24 is the length of "operator counter Counter", so exactly that operator line is replaced.
  text.replace(text.find("operator counter Counter"), 24, "operator counter Elsewhere");
  JobDescription job;
  std::string error;
  // A null resolver skips the library lookup that would fail for Elsewhere, so only the form of
  // the text is checked.
  ASSERT_TRUE(JobDescription::parse(text, nullptr, &job, &error)) << error;
  EXPECT_EQ(valueOf(*job.find("counter"), "libraryPath"), "Elsewhere");
}

}  // namespace
}  // namespace corvtest
