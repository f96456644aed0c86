// Per-interface counter growth read from interface tables: fixture files
// rewritten between reports, and one run on the process's own table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "corvalinthus/utils/NetworkProbeReader.h"
#include "ProbeReports.h"
#include "support/Environment.h"

namespace corvalinthus {
namespace utils {
namespace {

typedef std::vector<int64_t> Values;

// The reader needs this two-line header; the last case shows that a header without the compressed
// columns yields no entries.
const std::string kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|"
    "bytes    packets errs drop fifo colls carrier compressed\n";

// k, 2k, ..., 16k.
Values series(int64_t k) {
  // series(0) gives the all-zero first report of any interface, and series(k) minus series(j)
  // equals series(k - j), which the cases use to state growth.
  Values v;
  for (int i = 1; i <= NetworkProbeReader::kValues; ++i) v.push_back(k * i);
  return v;
}

// v is taken by value, so the caller's series is left unchanged.
Values with(Values v, int i, int64_t value) {
  v[i] = value;
  return v;
}

// Two leading spaces, the name and a colon, then each counter after one space.
std::string nic(const std::string& name, const Values& values) {
  std::string line = "  " + name + ":";
  for (int64_t v : values) line += " " + std::to_string(v);
  return line + "\n";
}

struct Entry {
  std::string name;
  Values values;
};

// Unlike the CPU reader, nothing is read at construction. Files and reports therefore pair one to
// one, and each interface's first report is all zeros.
struct Case {
  const char* name;
  std::vector<std::string> files;           // one per report
  std::vector<std::vector<Entry>> reports;
};

const int64_t k2To31 = 2147483648LL;
const int64_t k2To32 = 4294967296LL;

// Worked example, backwards case, counter 1 reads 10, 20, 5, 3, 11. 10 to 20 is growth 10; the
// drops to 5 and then to 3 each repeat that 10; 3 to 11 gives 8. Every other counter grows by ten
// times its position, which is series(10).
std::vector<Case> cases() {
  // In the 2^31 case k2To31 / 16 is 134217728, so counter 16 moves from 2^31 - 16 to 2^31 + 16, a
  // growth of 32. Counter 1 moves from 2^32 + 5 to 2^32 + 12, a growth of 7. In the wide case only
  // the first 16 of 17 numbers count, giving growth 10 and then 1 through 15.
  const Values zeros = series(0);
  return {
      {"two interfaces in file order, zeros first, then the growth",
       {kHeader + nic("lo", series(100)) + nic("eth0", series(10)),
        kHeader + nic("lo", series(150)) + nic("eth0", series(30))},
       {{{"lo", zeros}, {"eth0", zeros}}, {{"lo", series(50)}, {"eth0", series(20)}}}},
      {"a counter going backwards repeats its last growth, never a negative value",
       {kHeader + nic("eth0", series(10)), kHeader + nic("eth0", series(20)),
        kHeader + nic("eth0", with(series(30), 0, 5)),
        kHeader + nic("eth0", with(series(40), 0, 3)),
        kHeader + nic("eth0", with(series(50), 0, 11))},
       {{{"eth0", zeros}},
        {{"eth0", series(10)}},
        {{"eth0", series(10)}},
        {{"eth0", series(10)}},
        {{"eth0", with(series(10), 0, 8)}}}},
      {"an interface listed later starts with zeros, not its full counters",
       {kHeader + nic("lo", series(1)),
        kHeader + nic("lo", series(2)) + nic("veth7", series(1000)),
        kHeader + nic("lo", series(3)) + nic("veth7", series(1001))},
       {{{"lo", zeros}},
        {{"lo", series(1)}, {"veth7", zeros}},
        {{"lo", series(1)}, {"veth7", series(1)}}}},
      {"counters across 2^31 and above 2^32 keep exact differences",
       // The 16th counter crosses 2^31, the first lies above 2^32.
       {kHeader + nic("eth0", with(series(k2To31 / 16 - 1), 0, k2To32 + 5)),
        kHeader + nic("eth0", with(series(k2To31 / 16 + 1), 0, k2To32 + 12))},
       {{{"eth0", zeros}}, {{"eth0", with(series(2), 0, 7)}}}},
      {"wide counters right after the colon",
       {kHeader + "  eth0:123456789" + nic("", series(1)).substr(3),
        kHeader + "  eth0:123456799" + nic("", series(2)).substr(3)},
       // The 17th number is beyond the 16 counters.
       {{{"eth0", zeros}}, {{"eth0", {10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}}}},
      {"a last line without its line feed is ignored",
       // All 16 counters are there, the last one cut short ("11" of "112").
       {kHeader + nic("lo", series(1)) + nic("eth0", series(7)).substr(0, 55),
        kHeader + nic("lo", series(2)) + nic("eth0", series(8))},
       {{{"lo", zeros}}, {{"lo", series(1)}, {"eth0", zeros}}}},
      {"lines without a name or without 16 counters are skipped",
       {kHeader + "    : 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n" +
            "  eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n" + "  no colon here\n" +
            "  eth2: 1 2 3 x 5 6 7 8 9 10 11 12 13 14 15 16\n" + nic("eth0", series(1)),
        kHeader + nic("eth0", series(4))},
       {{{"eth0", zeros}}, {{"eth0", series(3)}}}},
      {"no compressed header gives no entries",
       {"Inter-|   Receive\n face |bytes\n" + nic("lo", series(1)), ""},
       {{}, {}}},
  };
}

// Entries must come in file order. The count is asserted first so the loop never indexes past the
// message.
void expectEntries(const PerformanceProbeMessage& message, const std::vector<Entry>& expected) {
  ASSERT_EQ(message.networkprobemessage_size(), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const NetworkProbeMessage& probe = message.networkprobemessage(static_cast<int>(i));
    EXPECT_EQ(probe.nicname(), expected[i].name);
    // Whole vectors are compared, so both the number of counters and each value must match.
    EXPECT_EQ(Values(probe.value().begin(), probe.value().end()), expected[i].values)
        << probe.nicname();
  }
}

TEST(NetworkProbeReaderTest, ReportsCounterGrowthFromFixtureFiles) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.files.size(), c.reports.size());
    corvtest::TempDir dir("netprobe");
    // The reader is built before its file exists and must accept that; each report rereads the
    // path.
    NetworkProbeReader reader(dir.path() + "/dev");
    for (size_t r = 0; r < c.files.size(); ++r) {
      SCOPED_TRACE("report " + std::to_string(r + 1));
      // Written just before the report, so report r sees files[r].
      dir.writeFile("dev", c.files[r]);
      PerformanceProbeMessage message;
      reader.report(&message);
      expectEntries(message, c.reports[r]);
    }
  }
}

// A missing table yields an empty message rather than an exception.
TEST(NetworkProbeReaderTest, MissingFileGivesNoEntries) {
  corvtest::TempDir dir("netprobe");
  NetworkProbeReader reader(dir.path() + "/absent");
  PerformanceProbeMessage message;
  reader.report(&message);
  EXPECT_EQ(message.networkprobemessage_size(), 0);
}

// A table longer than the read limit: the line that the limit cuts inside a
// counter gives no entry, every line before it does.
TEST(NetworkProbeReaderTest, LineCutByTheReadLimitIsIgnored) {
  std::string pad;
  std::string text;
  std::vector<std::string> names;
  // Each pass adds one space after the header, shifting every line by a byte, until the limit
  // lands inside a line's last counter.
  for (;; pad += " ") {
    text = std::string(kHeader) + pad;
    names.clear();
    // Lines are added until the text runs 200 bytes past the limit, so more lines follow the cut
    // one.
    for (int i = 0; text.size() < NetworkProbeReader::kReadLimit + 200; ++i) {
      names.push_back("veth" + std::to_string(i));
      text += nic(names.back(), series(1000000 + i));
    }
    // Cut inside the line's last counter, so that 16 numbers precede the cut.
    const size_t limit = NetworkProbeReader::kReadLimit;
    // Digits on both sides of the limit, with the next newline coming before the next space, mean
    // the cut splits the final counter of its line.
    if (isdigit(text[limit - 1]) && isdigit(text[limit]) &&
        text.find(' ', limit) > text.find('\n', limit)) {
      break;
    }
  }
  // The last newline inside the limit ends the last complete line. A line starting after it is
  // either cut or never read.
  const size_t complete = text.rfind('\n', NetworkProbeReader::kReadLimit - 1);
  std::vector<Entry> first, second;
  for (const std::string& name : names) {
    size_t at = text.find("  " + name + ":");
    if (at > complete) break;
    first.push_back({name, series(0)});
    second.push_back({name, series(1)});
  }
  // More than ten complete lines and at least one beyond the cut, so both sides of the rule are
  // exercised.
  ASSERT_GT(first.size(), 10u);
  ASSERT_LT(first.size(), names.size());

  corvtest::TempDir dir("netprobe");
  std::string path = dir.writeFile("dev", text);
  NetworkProbeReader reader(path);
  PerformanceProbeMessage message;
  reader.report(&message);
  expectEntries(message, first);

  // The same table one unit higher everywhere: the complete lines report
  // their growth, the cut one still nothing.
  std::string next = std::string(kHeader) + pad;
  for (size_t i = 0; i < names.size(); ++i) {
    // Raising k by one raises counter j by j, so every complete line grows by exactly series(1).
    next += nic(names[i], series(1000000 + static_cast<int64_t>(i) + 1));
  }
  dir.writeFile("dev", next);
  PerformanceProbeMessage later;
  reader.report(&later);
  expectEntries(later, second);
}

// Holds for any real table. Names are non-empty, free of blanks, tabs and colons, and unique. Each
// entry has exactly kValues counters, and none is negative.
void expectPlausible(const PerformanceProbeMessage& message) {
  std::set<std::string> seen;
  for (const NetworkProbeMessage& probe : message.networkprobemessage()) {
    EXPECT_FALSE(probe.nicname().empty());
    EXPECT_EQ(probe.nicname().find_first_of(" \t:"), std::string::npos) << probe.nicname();
    EXPECT_TRUE(seen.insert(probe.nicname()).second) << probe.nicname() << " twice";
    ASSERT_EQ(probe.value_size(), NetworkProbeReader::kValues);
    for (int64_t value : probe.value()) EXPECT_GE(value, 0) << probe.nicname();
  }
}

TEST(NetworkProbeReaderTest, ReadsTheProcessOwnInterfaceTable) {
  NetworkProbeReader reader;
  PerformanceProbeMessage first;
  reader.report(&first);
  // The test needs at least one interface in the table.
  ASSERT_GE(first.networkprobemessage_size(), 1);
  expectPlausible(first);
  for (const NetworkProbeMessage& probe : first.networkprobemessage()) {
    // The first report has no earlier reading to subtract from, so every value is zero.
    for (int64_t value : probe.value()) EXPECT_EQ(value, 0) << probe.nicname();
  }
  PerformanceProbeMessage second;
  reader.report(&second);
  // Relies on no interface appearing or vanishing between the two reads.
  EXPECT_EQ(second.networkprobemessage_size(), first.networkprobemessage_size());
  expectPlausible(second);
}

TEST(NetworkProbeReaderTest, OverlappingReportsStayConsistent) {
  NetworkProbeReader reader;
  // Every message produced while two threads report on this one reader must pass the plausibility
  // checks.
  corvtest::reportFromTwoThreads(&reader, 50, [&](const PerformanceProbeMessage& message) {
    expectPlausible(message);
  });
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
