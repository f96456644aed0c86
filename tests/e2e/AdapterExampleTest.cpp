// The outside-program example of docs/adapters.md, run as a user runs it:
// examples/adapters/count.job submitted with corvalinthus-job to a manager
// node and three workers named as scripts/cluster.sh names them, reader.py
// listening for the sink, feeder.py sending its records to the source.
// The source, the counter's two slices and the sink each run on a node of
// their own, away from the manager.
//
// What must hold: every key ends at the count and checksum of exactly the
// records the feeder sent under it, no line counts past a key's records or
// misses its first one, the reader gets one line per record, and when the
// job stops the sink closes its connection and the reader ends cleanly.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/JobCluster.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

const int kKeys = 10;  // the job's routingKeyRangeSize
const int kEvents = 6000;

class AdapterExampleTest : public JobCluster {
 protected:
  static std::string example(const std::string& file) { return sourceDir() + "/examples/adapters/" + file; }

  // A Python program of the example in its own folder under the test's
  // scratch space (its output goes to stdout.txt and stderr.txt there).
  std::unique_ptr<ChildProcess> startPython(const std::string& name, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.workingDirectory = work.path() + "/" + name;
    EXPECT_EQ(mkdir(options.workingDirectory.c_str(), 0755), 0) << options.workingDirectory;
    std::vector<std::string> argv{"/usr/bin/env", "python3", example(name + ".py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::unique_ptr<ChildProcess>(new ChildProcess(argv, options));
  }

  // The example's job with the test's own ports in place of its fixed ones.
  std::string jobFile(int sourcePort, int sinkPort) {
    std::string text = readFile(example("count.job"));
    for (const auto& port : {std::make_pair(std::string("port=7000"), sourcePort),
                             std::make_pair(std::string("port=7001"), sinkPort)}) {
      size_t at = text.find(port.first);
      EXPECT_NE(at, std::string::npos) << port.first << " not in count.job";
      if (at != std::string::npos) text.replace(at, port.first.size(), "port=" + std::to_string(port.second));
    }
    return work.writeFile("count.job", text);
  }
};

TEST_F(AdapterExampleTest, ThePythonFeederAndReaderSeeEveryKeyCountedExactly) {
  ASSERT_NO_FATAL_FAILURE(startManager("node1"));
  for (const char* name : {"node2", "node3", "node4"}) startWorker(name);
  const int sourcePort = freeLoopbackPort(), sinkPort = freeLoopbackPort();

  std::unique_ptr<ChildProcess> reader =
      startPython("reader", {"--port", std::to_string(sinkPort), "--timeout", "60"});
  const std::string readerDir = work.path() + "/reader";
  ASSERT_TRUE(waitForText(readerDir + "/stderr.txt", "reader: listening on 127.0.0.1:", seconds(20)))
      << readFile(readerDir + "/stderr.txt");

  ProcessResult submitted = job({"submit", jobFile(sourcePort, sinkPort)});
  ASSERT_EQ(submitted.exitStatus, 0) << submitted.out << submitted.err << diagnostics();
  ASSERT_NE(submitted.out.find("ok: job adaptercount running"), std::string::npos) << submitted.out;

  std::unique_ptr<ChildProcess> feeder =
      startPython("feeder", {"--port", std::to_string(sourcePort), "--events", std::to_string(kEvents), "--keys",
                             std::to_string(kKeys), "--timeout", "30"});
  ProcessResult fed = feeder->wait(seconds(60));
  ASSERT_TRUE(fed.exited && fed.exitStatus == 0) << fed.out << fed.err << diagnostics();
  EXPECT_EQ(fed.out, "feeder: sent " + std::to_string(kEvents) + " records over " + std::to_string(kKeys) +
                         " keys to 127.0.0.1:" + std::to_string(sourcePort) + "\n");

  auto results = [&] {
    KeyedTally tally(kEvents, kKeys);
    tally.read(readFile(readerDir + "/stdout.txt"));
    return tally;
  };
  bool settled = waitUntil([&] { return results().exact() || !results().problems().empty(); }, seconds(60));
  KeyedTally tally = results();
  EXPECT_TRUE(settled && tally.exact()) << "wrong:" << tally.wrongKeys() << diagnostics();
  EXPECT_EQ(tally.problems(), std::vector<std::string>{});
  EXPECT_EQ(tally.lines(), kEvents);

  // Stopping the job removes the sink's slice, which closes its connection.
  ProcessResult stopped = job({"stop"});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.out << stopped.err << diagnostics();
  ProcessResult read = reader->wait(seconds(30));
  EXPECT_TRUE(read.exited && read.exitStatus == 0) << read.err;
  EXPECT_NE(read.err.find("reader: " + std::to_string(kEvents) + " records; the sink closed the connection\n"),
            std::string::npos)
      << read.err;
  expectCleanTree();
}

}  // namespace
}  // namespace corvtest
