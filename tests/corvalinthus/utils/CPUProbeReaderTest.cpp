// Per-core shares read from stat files: fixture files rewritten between
// reports, and one run on the machine's own file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/lang/RuntimeException.h"
#include "corvalinthus/utils/CPUProbeReader.h"
#include "ProbeReports.h"
#include "support/Environment.h"

namespace corvalinthus {
namespace utils {
namespace {

// One "cpuN" line's counters.
struct CoreTicks {
  int core;
  // Counters are in the order coreLine writes them: user, nice, sys, idle, iowait, irq, softirq.
  int64_t user, nice, sys, idle, iowait, irq, softirq;
};

// One expected CPUProbeMessage.
struct Share {
  // user, nice, sys and idle are fractions of the summed growth of those four counters. iowait,
  // irq and softirq are whole tick differences and are compared exactly.
  int core;
  float user, nice, sys, idle;
  int64_t iowait, irq, softirq;
};

// Every fixture shares this sum line, and its counters never enter an expected share. The
// shifted-position case lengthens it to move the per-core lines and make one report miss them.
const char kSum[] = "cpu  9 9 9 9 9 9 9 0 0 0";
const char kTail[] = "intr 12 0 3\nctxt 77\nbtime 1700000000\n";

// Three zero counters follow softirq, so each core line carries ten numbers like the sum line.
std::string coreLine(const CoreTicks& c) {
  return "cpu" + std::to_string(c.core) + " " + std::to_string(c.user) + " " +
         std::to_string(c.nice) + " " + std::to_string(c.sys) + " " + std::to_string(c.idle) +
         " " + std::to_string(c.iowait) + " " + std::to_string(c.irq) + " " +
         std::to_string(c.softirq) + " 0 0 0\n";
}

// Layout is the sum line, then the per-core lines in the given order, then any extra lines, then
// the fixed tail. An empty core list gives a file with no per-core line.
std::string stat(const std::vector<CoreTicks>& cores, const std::string& sum = kSum,
                 const std::string& extra = "") {
  std::string text = sum + "\n";
  for (const CoreTicks& c : cores) text += coreLine(c);
  return text + extra + kTail;
}

// Counters that straddle these bounds have differences that do not fit or wrap in 32 bits.
const int64_t k2To31 = 2147483648LL;
const int64_t k2To32 = 4294967296LL;

struct Case {
  const char* name;
  int cores;
  // samples[0] is read by the constructor, samples[k] by report k.
  std::vector<std::string> samples;
  // One list per report, in core order. samples must hold exactly one entry more than reports;
  // this is checked before each case runs.
  std::vector<std::vector<Share>> reports;
};

// Worked example, first case, core 0 from sample 0 to 1: user +30, nice +10, sys +60 and idle +100
// sum to 200, giving 0.15, 0.05, 0.3 and 0.5. iowait goes from 10 to 14, giving 4, and softirq
// from 2 to 5, giving 3. A core whose four counters did not grow reports all zeros, as core 1 does
// in the idle case.
std::vector<Case> cases() {
  // In the backwards case user drops from 100 to 40, so report 1 has zero shares and only irq's
  // growth of 5. In the lost-cpu0 case report 2 measures cpu0 from sample 0: user +100 and idle
  // +100 give 0.5 each, and iowait 4 minus 1 gives 3.
  return {
      {"two samples give the shares of each interval",
       2,
       {stat({{0, 100, 0, 100, 800, 10, 1, 2}, {1, 0, 0, 0, 0, 0, 0, 0}}),
        stat({{0, 130, 10, 160, 900, 14, 1, 5}, {1, 50, 0, 50, 100, 0, 0, 0}}),
        stat({{0, 130, 10, 160, 1000, 20, 3, 5}, {1, 50, 0, 50, 400, 0, 0, 0}})},
       {{{0, 0.15f, 0.05f, 0.3f, 0.5f, 4, 0, 3}, {1, 0.25f, 0, 0.25f, 0.5f, 0, 0, 0}},
        // Shares from the previous report, iowait/irq/softirq since the start.
        {{0, 0, 0, 0, 1, 10, 2, 3}, {1, 0, 0, 0, 1, 0, 0, 0}}}},
      {"an idle core reports zeros",
       2,
       {stat({{0, 10, 0, 10, 80, 0, 0, 0}, {1, 7, 7, 7, 7, 3, 3, 3}}),
        stat({{0, 20, 0, 10, 170, 0, 0, 0}, {1, 7, 7, 7, 7, 3, 3, 3}})},
       {{{0, 0.1f, 0, 0, 0.9f, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}}}},
      {"counters above 2^31 and 2^32 keep exact differences",
       1,
       {stat({{0, k2To31 - 50, 5, k2To32 - 10, 3 * k2To32, k2To32, k2To31, 1}}),
        stat({{0, k2To31 + 50, 5, k2To32 + 90, 3 * k2To32 + 200, k2To32 + 7, k2To31 + 1, 1}}),
        stat({{0, k2To31 + 150, 5, k2To32 + 90, 3 * k2To32 + 300, k2To32 + 9, k2To31 + 1,
               k2To32}})},
       {{{0, 0.25f, 0, 0.25f, 0.5f, 7, 1, 0}}, {{0, 0.5f, 0, 0, 0.5f, 9, 1, k2To32 - 1}}}},
      {"a lost cpu0 that recovers shifts no other core",
       2,
       {stat({{0, 0, 0, 0, 100, 1, 0, 0}, {1, 0, 0, 0, 100, 0, 0, 0}}),
        stat({{1, 50, 0, 0, 150, 0, 0, 0}}),
        stat({{0, 100, 0, 0, 200, 4, 0, 0}, {1, 50, 0, 0, 250, 0, 0, 0}})},
       {{{1, 0.5f, 0, 0, 0.5f, 0, 0, 0}},
        // cpu0 counts from the last sample that listed it.
        {{0, 0.5f, 0, 0, 0.5f, 3, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0}}}},
      {"a cpu0 missing at the start is picked up when it comes",
       2,
       {stat({{1, 0, 0, 0, 100, 0, 0, 0}}),
        stat({{0, 10, 0, 0, 10, 5, 5, 5}, {1, 0, 0, 100, 200, 0, 0, 0}}),
        stat({{0, 20, 0, 0, 20, 6, 5, 5}, {1, 0, 0, 100, 300, 0, 0, 0}})},
       {{{0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0.5f, 0.5f, 0, 0, 0}},
        {{0, 0.5f, 0, 0, 0.5f, 1, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0}}}},
      {"counters going backwards give no negative value",
       1,
       {stat({{0, 100, 10, 100, 1000, 50, 20, 20}}),
        stat({{0, 40, 10, 120, 1100, 30, 25, 10}}),
        stat({{0, 60, 10, 140, 1160, 35, 25, 12}})},
       {{{0, 0, 0, 0, 0, 0, 5, 0}},
        // Measured from the reset sample; iowait and softirq from their new low.
        {{0, 0.2f, 0, 0.2f, 0.6f, 5, 5, 2}}}},
      {"a shifted per-core position is found again for the next report",
       1,
       {stat({{0, 0, 0, 0, 100, 0, 0, 0}}),
        stat({{0, 50, 0, 0, 150, 0, 0, 0}}, "cpu  99999 9 9 9 9 9 9 0 0 0"),
        stat({{0, 50, 0, 0, 150, 0, 0, 0}}, "cpu  99999 9 9 9 9 9 9 0 0 0")},
       {{}, {{0, 0.5f, 0, 0, 0.5f, 0, 0, 0}}}},
      {"lines of unknown or malformed cores are ignored",
       2,
       {stat({{0, 0, 0, 0, 100, 0, 0, 0}, {1, 0, 0, 0, 100, 0, 0, 0}}),
        stat({{0, 50, 0, 0, 150, 0, 0, 0}}, kSum,
             coreLine({2, 1, 1, 1, 1, 1, 1, 1}) + "cpu1 1 2 3\ncpux 1 2 3 4 5 6 7\n" +
                 "cpu1x 1 2 3 4 5 6 7\n")},
       {{{0, 0.5f, 0, 0, 0.5f, 0, 0, 0}}}},
  };
}

TEST(CPUProbeReaderTest, ReportsPerCoreSharesFromFixtureSamples) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Guards the samples[r + 1] indexing below.
    ASSERT_EQ(c.samples.size(), c.reports.size() + 1);
    // Each case gets a fresh directory, so no case reads another case's file.
    corvtest::TempDir dir("cpuprobe");
    std::string path = dir.writeFile("stat", c.samples[0]);
    // Construction reads samples[0] as the baseline, so the file must already hold per-core lines
    // at this point.
    CPUProbeReader reader(path, c.cores);
    for (size_t r = 0; r < c.reports.size(); ++r) {
      SCOPED_TRACE("report " + std::to_string(r + 1));
      // The same path is rewritten, so each report reads the next sample.
      dir.writeFile("stat", c.samples[r + 1]);
      PerformanceProbeMessage message;
      reader.report(&message);
      const std::vector<Share>& expected = c.reports[r];
      // Asserted first so the loop below never indexes past the message's entries.
      ASSERT_EQ(message.cpuprobemessage_size(), static_cast<int>(expected.size()));
      for (size_t i = 0; i < expected.size(); ++i) {
        const CPUProbeMessage& probe = message.cpuprobemessage(static_cast<int>(i));
        const Share& e = expected[i];
        EXPECT_EQ(probe.core(), e.core);
        // EXPECT_FLOAT_EQ allows a few units in the last place, so float results such as 0.15
        // still match.
        EXPECT_FLOAT_EQ(probe.user(), e.user) << "core " << e.core;
        EXPECT_FLOAT_EQ(probe.nice(), e.nice) << "core " << e.core;
        EXPECT_FLOAT_EQ(probe.sys(), e.sys) << "core " << e.core;
        EXPECT_FLOAT_EQ(probe.idle(), e.idle) << "core " << e.core;
        EXPECT_EQ(probe.iowait(), e.iowait) << "core " << e.core;
        EXPECT_EQ(probe.irq(), e.irq) << "core " << e.core;
        EXPECT_EQ(probe.softirq(), e.softirq) << "core " << e.core;
      }
    }
  }
}

TEST(CPUProbeReaderTest, ConstructionFailsWithoutPerCoreLines) {
  corvtest::TempDir dir("cpuprobe");
  struct Bad {
    const char* name;
    std::string path;
  } bad[] = {
      {"missing file", dir.path() + "/absent"},
      {"empty file", dir.writeFile("empty", "")},
      {"sum line only", dir.writeFile("sum", std::string(kSum) + "\n")},
      {"no per-core line after the sum line", dir.writeFile("tail", stat({}))},
      {"sum line twice", dir.writeFile("twice", std::string(kSum) + "\n" + stat({}))},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    try {
      // Every bad file must make the constructor throw; a reader that gets built counts as a
      // failure.
      CPUProbeReader reader(b.path, 2);
      ADD_FAILURE() << "constructed";
    } catch (core::lang::RuntimeException* e) {
      // The exception arrives as a pointer, so the catcher owns it and deletes it below.
      EXPECT_EQ(e->getMessage(),
                "CPUProbe cannot get the right position. Have a look in '/proc/stat'.");
      delete e;
    }
  }
}

// Checks that hold for any real sample. Each core id lies in [0, cores) and appears once, and each
// share is in [0, 1]. The four shares sum to at most 1, with slack for float rounding, and tick
// counts are not negative.
void expectPlausible(const PerformanceProbeMessage& message, int cores) {
  std::set<int> seen;
  for (const CPUProbeMessage& probe : message.cpuprobemessage()) {
    EXPECT_GE(probe.core(), 0);
    EXPECT_LT(probe.core(), cores);
    EXPECT_TRUE(seen.insert(probe.core()).second) << "core " << probe.core() << " twice";
    for (float share : {probe.user(), probe.nice(), probe.sys(), probe.idle()}) {
      EXPECT_GE(share, 0.0f);
      EXPECT_LE(share, 1.0f);
    }
    EXPECT_LE(probe.user() + probe.nice() + probe.sys() + probe.idle(), 1.0001f);
    EXPECT_GE(probe.iowait(), 0);
    EXPECT_GE(probe.irq(), 0);
    EXPECT_GE(probe.softirq(), 0);
  }
}

TEST(CPUProbeReaderTest, ReadsTheMachinesOwnStatFile) {
  // The configured processor count bounds both the core ids and the number of entries.
  int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  CPUProbeReader reader;
  int answered = 0;
  // Three reports, of which at least two must answer, leave room for one report that lost the
  // per-core position.
  for (int r = 0; r < 3; ++r) {
    PerformanceProbeMessage message;
    reader.report(&message);
    // A report misses its position when the sum line changed its length.
    if (message.cpuprobemessage_size() == 0) continue;
    ++answered;
    EXPECT_LE(message.cpuprobemessage_size(), cores);
    expectPlausible(message, cores);
  }
  EXPECT_GE(answered, 2);
}

TEST(CPUProbeReaderTest, OverlappingReportsStayConsistent) {
  int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  CPUProbeReader reader;
  // Every message produced while the helper reports from two threads on this one reader must pass
  // the same plausibility checks.
  corvtest::reportFromTwoThreads(&reader, 50, [&](const PerformanceProbeMessage& message) {
    expectPlausible(message, cores);
  });
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
