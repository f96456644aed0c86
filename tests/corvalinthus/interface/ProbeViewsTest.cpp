// The engine's probe views over received performance reports: a report
// filled by the real probe readers from fixture files plus slice figures,
// every getter checked against the figure it must show; an empty report;
// and counter positions, names and payload sizes outside what the views
// hold.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "ControlMessage.pb.h"
#include "ProbeViews.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/utils/CPUProbeReader.h"
#include "corvalinthus/utils/NetworkProbeReader.h"
#include "support/Environment.h"

namespace {

using corvalinthus::CPUProbe;
using corvalinthus::Directory;
using corvalinthus::NetworkProbe;
using corvalinthus::SliceProbe;
using corvalinthus::interface::NetworkProbeImpl;
using corvalinthus::interface::SliceProbeImpl;
using corvtest::ProbeViews;

// 2^32. A figure built as a multiple of it plus a small offset keeps its value only if every step
// holds 64 bits, because a 32-bit cut would leave just the offset.
const int64_t k2To32 = 4294967296LL;

// "cpuN" line of a stat file: user nice system idle iowait irq softirq.
std::string core(int n, const std::vector<int64_t>& ticks) {
  std::string line = "cpu" + std::to_string(n);
  for (int64_t t : ticks) line += " " + std::to_string(t);
  // The three trailing zeros make up the ten columns of a cpu line. Only the seven given ticks
  // change between snapshots.
  return line + " 0 0 0\n";
}

// The aggregate "cpu" line and the intr and ctxt lines are the same in both snapshots. The test
// expects exactly two CPU views, so none of these lines may become a probe.
std::string stat(const std::string& cores) { return "cpu  9 9 9 9 9 9 9 0 0 0\n" + cores + "intr 12 0 3\nctxt 77\n"; }

// The two header lines of the interface statistics layout. Each interface line below gives its
// name, a colon, then eight receive and eight transmit counters.
const char kNetHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|"
    "bytes    packets errs drop fifo colls carrier compressed\n";

// Writes "  name:" and then each counter after a single space, sixteen for a full line.
std::string nic(const std::string& name, const std::vector<int64_t>& counters) {
  std::string line = "  " + name + ":";
  for (int64_t c : counters) line += " " + std::to_string(c);
  return line + "\n";
}

// Takes the baseline by value and adds the growth column by column. The growth vector must be at
// least as long as the counters.
std::vector<int64_t> plus(std::vector<int64_t> counters, const std::vector<int64_t>& growth) {
  for (size_t i = 0; i < counters.size(); ++i) counters[i] += growth[i];
  return counters;
}

// A different growth in every column, so that any two getters mixed up
// show. The first lies above 2^32.
const std::vector<int64_t> kLoGrowth = {6 * k2To32, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// eth0 grows by 101 to 116, so no column repeats one of lo's and a swap of the two interfaces also
// shows.
const std::vector<int64_t> kEthGrowth = {101, 102, 103, 104, 105, 106, 107, 108,
                                         109, 110, 111, 112, 113, 114, 115, 116};

// Each network getter and the column of the interface statistics it shows.
struct NicColumn {
  const char* getter;
  int64_t (NetworkProbe::*get)();
  int column;  // 0..7 receive, 8..15 transmit
};

// The column is an index into the sixteen values expectCounters compares against. The last three
// sent getters read the transmit colls, carrier and compressed columns, and their labels carry
// that column, so a failure names both.
const NicColumn kNicColumns[] = {
    {"getReceivedBytes", &NetworkProbe::getReceivedBytes, 0},
    {"getReceivedPackets", &NetworkProbe::getReceivedPackets, 1},
    {"getReceivedErrors", &NetworkProbe::getReceivedErrors, 2},
    {"getReceivedDrop", &NetworkProbe::getReceivedDrop, 3},
    {"getReceivedFifo", &NetworkProbe::getReceivedFifo, 4},
    {"getReceivedFrame", &NetworkProbe::getReceivedFrame, 5},
    {"getReceivedCompressed", &NetworkProbe::getReceivedCompressed, 6},
    {"getReceivedMulticast", &NetworkProbe::getReceivedMulticast, 7},
    {"getSentBytes", &NetworkProbe::getSentBytes, 8},
    {"getSentPackets", &NetworkProbe::getSentPackets, 9},
    {"getSentErrors", &NetworkProbe::getSentErrors, 10},
    {"getSentDrop", &NetworkProbe::getSentDrop, 11},
    {"getSentFifo", &NetworkProbe::getSentFifo, 12},
    {"getSentFrame (transmit colls)", &NetworkProbe::getSentFrame, 13},
    {"getSentCompressed (transmit carrier)", &NetworkProbe::getSentCompressed, 14},
    {"getSentMulticast (transmit compressed)", &NetworkProbe::getSentMulticast, 15},
};

void expectCounters(NetworkProbe* probe, const std::vector<int64_t>& expected) {
  // An ASSERT in a void helper only returns from the helper. The calling test goes on with its
  // other checks.
  ASSERT_EQ(expected.size(), 16u);
  for (const NicColumn& c : kNicColumns) {
    // Each getter is called through its member pointer, so one table covers all sixteen. The
    // interface name in the message tells which view failed.
    EXPECT_EQ((probe->*c.get)(), expected[c.column]) << probe->getNICName() << " " << c.getter;
  }
}

// One slice's figures, in the order of the view's slots.
struct SliceFigures {
  int operatorId, sliceId, sliceUId;
  int64_t dataVolumeIn, eventCountIn, dataVolumeOut, eventCountOut, eventCountProc, stateSize, processingTime;
  int queueItemCount;
  int64_t queueSize, queueTimestamp;
  std::string customPayload;
};

// Appends a new slice entry holding every figure, payload included. Entries keep the order they
// are added in.
void addSlice(PerformanceProbeMessage* message, const SliceFigures& f) {
  SliceProbeMessage* m = message->add_sliceprobemessage();
  m->set_operatorid(f.operatorId);
  m->set_sliceid(f.sliceId);
  m->set_sliceuid(f.sliceUId);
  m->set_datavolumein(f.dataVolumeIn);
  m->set_eventcountin(f.eventCountIn);
  m->set_datavolumeout(f.dataVolumeOut);
  m->set_eventcountout(f.eventCountOut);
  m->set_eventcountproc(f.eventCountProc);
  m->set_statesize(f.stateSize);
  m->set_processingtime(f.processingTime);
  m->set_queueitemcount(f.queueItemCount);
  m->set_queuesize(f.queueSize);
  m->set_queuetimestamp(f.queueTimestamp);
  m->set_custompayload(f.customPayload);
}

void expectSlice(SliceProbe* probe, const std::string& operatorName, const SliceFigures& f) {
  // Each figure is widened to int64_t, so ints and 64-bit counts share one comparison table.
  struct Row {
    const char* getter;
    int64_t shown, expected;
  } rows[] = {
      {"getOperatorId", probe->getOperatorId(), f.operatorId},
      {"getSliceId", probe->getSliceId(), f.sliceId},
      {"getSliceUId", probe->getSliceUId(), f.sliceUId},
      {"getDataVolumeIn", probe->getDataVolumeIn(), f.dataVolumeIn},
      {"getEventCountIn", probe->getEventCountIn(), f.eventCountIn},
      {"getDataVolumeOut", probe->getDataVolumeOut(), f.dataVolumeOut},
      {"getEventCountOut", probe->getEventCountOut(), f.eventCountOut},
      {"getEventCountProcessing", probe->getEventCountProcessing(), f.eventCountProc},
      {"getStateSize", probe->getStateSize(), f.stateSize},
      {"getProcessingTime", probe->getProcessingTime(), f.processingTime},
      {"getQueueItemCount", probe->getQueueItemCount(), f.queueItemCount},
      {"getQueueSize", probe->getQueueSize(), f.queueSize},
      {"getQueueTimestamp", probe->getQueueTimestamp(), f.queueTimestamp},
      {"getCustomPayloadSize", probe->getCustomPayloadSize(), static_cast<int64_t>(f.customPayload.size())},
  };
  for (const Row& r : rows) EXPECT_EQ(r.shown, r.expected) << operatorName << " " << r.getter;
  EXPECT_STREQ(probe->getOperatorName(), operatorName.c_str());
  // The payload is compared by length and bytes, not as a C string, so a zero byte inside it
  // cannot cut it short.
  EXPECT_EQ(std::string(probe->getCustomPayload(), probe->getCustomPayloadSize()), f.customPayload);
}

class ProbeViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The views look names up here by id. Node 4 is nodeB, operators 10 and 11 are source and
    // sink, and every other id has no name.
    Directory::init();
    Directory::getInstance()->registerNode(const_cast<char*>("nodeB"), 4);
    Directory::getInstance()->registerOperator(const_cast<char*>("source"), 10);
    Directory::getInstance()->registerOperator(const_cast<char*>("sink"), 11);
  }
  void TearDown() override {
    // The last test releases the directory itself, so it is released here only if an instance
    // remains.
    if (Directory::getInstance() != nullptr) Directory::release();
  }
};

TEST_F(ProbeViewsTest, ReportFromTheReadersShowsEveryFigure) {
  corvtest::TempDir dir("probeviews");
  // Core 1 starts at zero ticks, so its expected deltas equal its second snapshot.
  std::string statPath =
      dir.writeFile("stat", stat(core(0, {100, 0, 100, 800, 10, 1, 2}) + core(1, {0, 0, 0, 0, 0, 0, 0})));
  const std::vector<int64_t> lo = {5 * k2To32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::vector<int64_t> eth = {1000, 900, 800, 700, 600, 500, 400, 300,
                                    200, 100, 90, 80, 70, 60, 50, 40};
  std::string devPath = dir.writeFile("dev", kNetHeader + nic("lo", lo) + nic("eth0", eth));

  // The CPU reader reports only once, after the second snapshot, yet the expected figures are
  // deltas. Its baseline therefore comes from the first stat file, read here.
  corvalinthus::utils::CPUProbeReader cpuReader(statPath, 2);
  corvalinthus::utils::NetworkProbeReader networkReader(devPath);
  PerformanceProbeMessage first;
  networkReader.report(&first);  // the first network report sends zeros

  dir.writeFile("stat", stat(core(0, {130, 10, 160, 900, 14, 3, 5}) + core(1, {50, 0, 50, 100, 6, 7, 9})));
  dir.writeFile("dev", kNetHeader + nic("lo", plus(lo, kLoGrowth)) + nic("eth0", plus(eth, kEthGrowth)));
  PerformanceProbeMessage message;
  // A timestamp far above 2^32 checks that the report keeps it in 64 bits.
  message.set_timestamp(1700000000123456789LL);
  message.set_nodeid(4);
  cpuReader.report(&message);
  networkReader.report(&message);
  // Each 64-bit figure lies above 2^32 with its own offset, 1 to 10, so both truncation and two
  // swapped getters show. queueItemCount is an int and stays 8. The 9-byte payload holds a zero
  // byte, so it needs an explicit length.
  const SliceFigures source = {10,
                               0,
                               7,
                               3 * k2To32 + 1,
                               3 * k2To32 + 2,
                               3 * k2To32 + 3,
                               3 * k2To32 + 4,
                               3 * k2To32 + 5,
                               3 * k2To32 + 6,
                               3 * k2To32 + 7,
                               8,
                               3 * k2To32 + 9,
                               3 * k2To32 + 10,
                               std::string("m\0e\xfftrics", 9)};
  // The sink has an empty payload and a queue timestamp of -1, and both must pass through
  // unchanged.
  const SliceFigures sink = {11, 2, 9, 21, 22, 23, 24, 25, 26, 27, 28, 29, -1, ""};
  addSlice(&message, source);
  addSlice(&message, sink);

  // The views point into message, which lives until the end of the test.
  ProbeViews views(&message);
  corvalinthus::PerformanceProbe* report = &views.report;
  EXPECT_EQ(report->getTimestamp(), 1700000000123456789LL);
  EXPECT_STREQ(report->getNodeName(), "nodeB");
  EXPECT_EQ(report->getNodeId(), 4);

  // Core 0 grows by user 30, nice 10, sys 60 and idle 100 ticks, 200 in all. The expected shares
  // are 30/200 = 0.15, 0.05, 0.3 and 0.5, while iowait, irq and softirq are raw deltas: 4, 2, 3.
  // Core 1 grows by 50, 0, 50 and 100, also 200 in all.
  struct Cpu {
    int32_t core;
    float user, nice, sys, idle;
    int64_t iowait, irq, softirq;
  } cpus[] = {{0, 0.15f, 0.05f, 0.3f, 0.5f, 4, 2, 3}, {1, 0.25f, 0, 0.25f, 0.5f, 6, 7, 9}};
  std::vector<CPUProbe*>* cpuProbes = report->getCPUProbes();
  ASSERT_EQ(cpuProbes->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    CPUProbe* probe = (*cpuProbes)[i];
    const Cpu& e = cpus[i];
    SCOPED_TRACE("cpu" + std::to_string(e.core));
    EXPECT_EQ(probe->getCore(), e.core);
    EXPECT_FLOAT_EQ(probe->getUser(), e.user);
    EXPECT_FLOAT_EQ(probe->getNice(), e.nice);
    EXPECT_FLOAT_EQ(probe->getSys(), e.sys);
    EXPECT_FLOAT_EQ(probe->getIdle(), e.idle);
    EXPECT_EQ(probe->getIowait(), e.iowait);
    EXPECT_EQ(probe->getIrq(), e.irq);
    EXPECT_EQ(probe->getSoftirq(), e.softirq);
  }

  std::vector<NetworkProbe*>* nics = report->getNetworkProbes();
  ASSERT_EQ(nics->size(), 2u);
  EXPECT_STREQ((*nics)[0]->getNICName(), "lo");
  // Only the growth is expected, the baseline subtracted. lo's first column goes from 5·2^32 to
  // 11·2^32 and shows 6·2^32.
  expectCounters((*nics)[0], kLoGrowth);
  EXPECT_STREQ((*nics)[1]->getNICName(), "eth0");
  expectCounters((*nics)[1], kEthGrowth);

  std::vector<SliceProbe*>* slices = report->getSliceProbes();
  ASSERT_EQ(slices->size(), 2u);
  // The slice views follow message order, and their names come from the directory by operator id.
  expectSlice((*slices)[0], "source", source);
  expectSlice((*slices)[1], "sink", sink);
}

// A node without readable processor statistics or interfaces, and without
// slices: three empty vectors, never null.
TEST_F(ProbeViewsTest, EmptyReportHasEmptyVectors) {
  PerformanceProbeMessage message;
  message.set_timestamp(5);
  message.set_nodeid(4);
  ProbeViews views(&message);
  EXPECT_EQ(views.report.getTimestamp(), 5);
  EXPECT_STREQ(views.report.getNodeName(), "nodeB");
  EXPECT_EQ(views.report.getNodeId(), 4);
  // Each pointer is checked before it is dereferenced, so a null vector fails here instead of
  // crashing below.
  ASSERT_NE(views.report.getCPUProbes(), nullptr);
  ASSERT_NE(views.report.getNetworkProbes(), nullptr);
  ASSERT_NE(views.report.getSliceProbes(), nullptr);
  EXPECT_TRUE(views.report.getCPUProbes()->empty());
  EXPECT_TRUE(views.report.getNetworkProbes()->empty());
  EXPECT_TRUE(views.report.getSliceProbes()->empty());
}

// Fewer than 16 values leave the rest at 0, more than 16 are dropped, and no
// position outside the 16 counters is ever written.
TEST_F(ProbeViewsTest, CounterPositionsOutsideTheSixteenAreIgnored) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    std::vector<int64_t> shown;
  } cases[] = {
      {"no values", {}, std::vector<int64_t>(16, 0)},
      {"three values", {7, 8, 9}, {7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"twenty values",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  PerformanceProbeMessage message;
  message.set_timestamp(1);
  message.set_nodeid(4);
  // One interface entry per case, in case order, so views.nics[i] matches cases[i].
  for (const Case& c : cases) {
    NetworkProbeMessage* m = message.add_networkprobemessage();
    m->set_nicname(c.name);
    for (int64_t v : c.values) m->add_value(v);
  }
  ProbeViews views(&message);
  ASSERT_EQ(views.nics.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_STREQ(views.nics[i]->getNICName(), cases[i].name);
    expectCounters(views.nics[i], cases[i].shown);
  }

  // Positions set directly: only 0 to 15 land, every other one is dropped.
  NetworkProbeImpl probe;
  EXPECT_STREQ(probe.getNICName(), "");
  // Out-of-range positions, both int extremes included, must neither land in a counter nor touch
  // the name.
  for (int pos : {INT_MIN, -17, -1, 16, 17, 1000, INT_MAX}) probe.setValue(pos, 99);
  EXPECT_STREQ(probe.getNICName(), "");
  expectCounters(&probe, std::vector<int64_t>(16, 0));
  // Both ends of the range land, so positions 0 and 15 are both valid.
  probe.setValue(0, 1);
  probe.setValue(15, 16);
  expectCounters(&probe, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16});
}

// Ids the directory does not know give empty names; payload counts that
// cannot describe bytes give an empty payload.
TEST_F(ProbeViewsTest, UnknownIdsAndImpossiblePayloadsGiveEmptyAnswers) {
  char bytes[] = "abc";
  struct Case {
    const char* name;
    int operatorId;
    char* payload;
    int size;
    int shownSize;
  } cases[] = {
      {"unknown operator id", 12, bytes, 3, 3},
      {"negative operator id", -1, bytes, 0, 0},
      {"negative payload size", 10, bytes, -5, 0},
      {"no payload bytes", 10, nullptr, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the operator id and the payload vary between cases. An unknown id still keeps its 3
    // payload bytes, while the negative-id case uses size 0 so that only the name is tested.
    SliceProbeImpl probe(c.operatorId, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.payload, c.size);
    // Only id 10 is registered among these, so every other case expects an empty name rather than
    // null.
    EXPECT_STREQ(probe.getOperatorName(), c.operatorId == 10 ? "source" : "");
    EXPECT_EQ(probe.getCustomPayloadSize(), c.shownSize);
  }

  PerformanceProbeMessage message;
  message.set_timestamp(1);
  // Node 99 was never registered, so its name is empty.
  message.set_nodeid(99);
  ProbeViews unknownNode(&message);
  EXPECT_STREQ(unknownNode.report.getNodeName(), "");

  // A directory released before the report arrives (node shut-down).
  Directory::release();
  message.set_nodeid(4);
  addSlice(&message, {10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ""});
  ProbeViews noDirectory(&message);
  EXPECT_STREQ(noDirectory.report.getNodeName(), "");
  EXPECT_STREQ(noDirectory.slices[0]->getOperatorName(), "");
}

}  // namespace
