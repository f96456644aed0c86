// The sample application's manager. Once the second node has joined it
// runs a small pipeline on the two nodes
//   source (KeyedSource, 1 slice, node 1)
//     -> counter (KeyCounter, 2 slices, one on each node)
//     -> sink (RecordingSink, 1 slice, node 2)
// prints one cluster summary line on standard output per performance
// report, and when the sink has received `events` events it tears the
// pipeline down, removes it, prints the final counts and shuts the cluster
// down (the other node first, then its own).
//
// Parameters (the managerParameters bytes, name=value lines, see
// SampleParameters.h):
//   node1=<name>        node of the source and of counter slice 0 (default node1)
//   node2=<name>        node of counter slice 1 and of the sink (default node2)
//   events=<n>          events the source emits and the sink must receive
//                       (default 10000)
//   payloadSize=<n>     bytes per source event, 16 .. 1048576 (default 16)
//   keyCount=<n>        distinct keys the source emits and the counter counts
//                       (default 100); also the counter's routing key range,
//                       split between its two slices
//   libraryDir=<path>   where the operator libraries are (default: the
//                       directory this library was loaded from)
//
// The outcomes drive a state machine; each phase issues its requests and
// waits for as many successes as it issued:
//   WaitingForNodes -> Creating (3 operators) -> Wiring (2 wirings)
//   -> Deploying (4 slices) -> LaunchingDownstream (sink, counters)
//   -> LaunchingSource -> Running (state saved once; until the sink count)
//   -> StoppingSource -> StoppingRest -> Draining (one more report from
//   each node, so the counts are complete) -> RemovingSlices -> Unwiring
//   -> RemovingOperators -> Done (final counts, shut-down).
// Any failure outcome, or the loss of a node, is printed and leads straight
// to the shut-down.
//
// Output lines (standard output, flushed at once): "summary: ..." per
// report, "outcome: ..." per outcome, "phase: ..." per phase,
// "failed: ..." for a failure, "final: ..." at the end.
//
// Threads: the state machine runs on a thread of its own (started in init,
// joined in the destructor); the callbacks only copy what they get into its
// event queue, so a request's outcome that arrives inside the request (a
// refusal) is simply queued. The probe figures are kept under their own lock
// by the callback threads and read by the state machine.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ActionNames.h"
#include "EventLoop.h"
#include "ManagerText.h"
#include "NodeFigures.h"
#include "SampleParameters.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/Version.h"

namespace {

using corvalinthus::Action;
using corvalinthus::ActionRecord;
using corvalinthus::Buffer;
using corvalinthus::CloudControl;
using corvalinthus::PerformanceProbe;
using sample::oneLine;
using sample::say;
using sample::text;

// The pipeline's slices.
const int kSourceUId = 1;
const int kCounterUId0 = 2;
const int kCounterUId1 = 3;
const int kSinkUId = 4;

// An address inside this library, for the folder it was loaded from.
const char kAnchor = 0;

class SampleManager : public corvalinthus::Manager {
 public:
  ~SampleManager() override { loop.stop(); }

  void init(CloudControl* cloudControl, char* nodeName, int nodeId, char* parameters, int size) override {
    control = cloudControl;
    ownNode = text(nodeName);
    sample::SampleParameters p("SampleManager", parameters, size,
                               {"node1", "node2", "events", "payloadSize", "keyCount", "libraryDir"});
    node1 = p.getText("node1", "node1");
    node2 = p.getText("node2", "node2");
    events = p.getInt("events", 10000, 1, INT64_MAX);
    payloadSize = p.getInt("payloadSize", 16, 16, 1 << 20);
    keyCount = p.getInt("keyCount", 100, 1, INT32_MAX);
    libraryDir = p.getText("libraryDir", sample::folderOf(&kAnchor));
    for (const std::string& node : {node1, node2}) {
      if (node != ownNode) awaitedNodes.insert(node);
    }
    say("phase: WaitingForNodes (" + std::to_string(awaitedNodes.size()) + " to join; sink target " +
        std::to_string(events) + " events)");
    loop.start([this](const Event& event) { handle(event); });
  }

  char* version() override { return const_cast<char*>(CORVALINTHUS_VERSION); }

  // One block: "phase=<phase> sink=<events received>".
  void serializeState(std::list<Buffer*>* buffers) override {
    std::string state = "phase=" + std::string(phaseName(phase)) + " sink=" + std::to_string(sinkTotal());
    char* block = new char[state.size()];
    memcpy(block, state.data(), state.size());
    buffers->push_back(new Buffer(block, static_cast<int>(state.size())));
  }

  void deserializeState(std::list<Buffer*>* buffers) override {
    for (Buffer* buffer : *buffers) {
      say("restored: " + std::string(static_cast<char*>(buffer->getData()), buffer->getSize()));
    }
  }

  void onReleaseBuffer(void* buf) override { delete[] static_cast<char*>(buf); }

  void onNodeJoin(char* nodeName, int nodeId) override { post(Event(Event::Join, text(nodeName))); }

  void onNodeLeave(char* nodeName, int nodeId) override { post(Event(Event::Leave, text(nodeName))); }

  void onPerformanceProbe(PerformanceProbe* probe) override {
    std::string line;
    {
      std::lock_guard<std::mutex> guard(statsLock);
      record(probe);
      line = summaryLocked();
    }
    say(line);
    post(Event(Event::Probe, text(probe->getNodeName())));
  }

  void onCustomProbe(int sliceUId, void* probe, int size) override {}

  void onActionCompleted(ActionRecord* record) override {
    post(Event(Event::Outcome, "", record->getAction(), record->getPayload4(), text(record->getMessage())));
  }

  void onTimer() override {}
  void onConnectAdapter(int portId, int sourceId) override {}
  void onDisconnectAdapter(int sourceId) override {}
  void onReadAdapter(void* buf, int size, int sourceId) override {}

 private:
  enum Phase {
    WaitingForNodes,
    Creating,
    Wiring,
    Deploying,
    LaunchingDownstream,
    LaunchingSource,
    Running,
    StoppingSource,
    StoppingRest,
    Draining,
    RemovingSlices,
    Unwiring,
    RemovingOperators,
    Done,
  };

  static const char* phaseName(Phase p) {
    static const char* const names[] = {"WaitingForNodes", "Creating",       "Wiring",         "Deploying",
                                        "LaunchingDownstream", "LaunchingSource", "Running",   "StoppingSource",
                                        "StoppingRest",    "Draining",       "RemovingSlices", "Unwiring",
                                        "RemovingOperators", "Done"};
    return names[p];
  }

  // What a callback hands to the state machine (copies only).
  struct Event {
    enum Kind { Join, Leave, Probe, Outcome, Stop };
    explicit Event(Kind kind = Stop, std::string node = "", Action action = corvalinthus::NOOP, int payload4 = 0,
                   std::string message = "")
        : kind(kind), node(node), action(action), payload4(payload4), message(message) {}
    Kind kind;
    std::string node;  // Join, Leave, Probe: the node's name
    Action action;     // Outcome: the record's action, uid and text
    int payload4;
    std::string message;
  };

  // Latest figures of one node and one slice, from the reports.
  struct NodeFigures {
    std::string name;
    double cpuPercent = 0;      // mean busy share of the cores
    int64_t networkBytes = 0;   // received + sent over the last interval
    int64_t lastTimestamp = 0;  // of its previous report, microseconds
  };
  struct SliceFigures {
    std::string operatorName;
    int nodeId = 0;
    int64_t in = 0;      // eventCountIn summed over all reports
    int64_t out = 0;     // eventCountOut summed
    int64_t queue = 0;   // queue size in the latest report
    double rate = 0;     // events in per second over the last interval
  };

  void post(const Event& event) { loop.post(event); }

  void handle(const Event& event) {
    switch (event.kind) {
      case Event::Join:
        awaitedNodes.erase(event.node);
        if (phase == WaitingForNodes && awaitedNodes.empty()) enter(Creating);
        return;
      case Event::Leave:
        if (phase != Done) fail("node " + event.node + " left the cluster");
        return;
      case Event::Probe:
        if (phase == Running && sinkTotal() >= events) enter(StoppingSource);
        if (phase == Draining) {
          drainingNodes.erase(event.node);
          if (drainingNodes.empty()) enter(RemovingSlices);
        }
        return;
      case Event::Outcome:
        say("outcome: " + sample::actionName(event.action) + " " + std::to_string(event.payload4) +
            (event.message.empty() ? "" : " " + oneLine(event.message)));
        if (phase == Done) return;
        if (sample::isFailure(event.action)) {
          fail(sample::actionName(event.action) + ": " + oneLine(event.message));
        } else if (event.action == awaited && ++received == expected) {
          enter(static_cast<Phase>(phase + 1));
        }
        return;
      case Event::Stop:
        return;
    }
  }

  // Issues the phase's requests; a phase that issues none waits for
  // something else (a node, a probe).
  void enter(Phase next) {
    phase = next;
    received = 0;
    expected = 0;
    awaited = corvalinthus::NOOP;
    say(std::string("phase: ") + phaseName(phase));
    switch (phase) {
      case WaitingForNodes:
        break;
      case Creating:
        // The source emits exactly the events the sink waits for; the
        // counter's key range is the source's keys, so that each of its
        // slices counts half of them.
        create("source", "KeyedSource", 1, "0",
               "keyCount=" + std::to_string(keyCount) + ",payloadSize=" + std::to_string(payloadSize) +
                   ",count=" + std::to_string(events) + ",batch=10");
        create("counter", "KeyCounter", 2, "-1", "", {{"routingKeyRangeSize", std::to_string(keyCount)}});
        create("sink", "RecordingSink", 1, "-1", "mode=count");
        expect(corvalinthus::CreateOperator_SUCCESS, 3);
        break;
      case Wiring:
        control->wireOperator(name("source"), name("counter"));
        control->wireOperator(name("counter"), name("sink"));
        expect(corvalinthus::WireOperator_SUCCESS, 2);
        break;
      case Deploying:
        control->deployOperatorSlice(name(node1), name("source"), 0, kSourceUId);
        control->deployOperatorSlice(name(node1), name("counter"), 0, kCounterUId0);
        control->deployOperatorSlice(name(node2), name("counter"), 1, kCounterUId1);
        control->deployOperatorSlice(name(node2), name("sink"), 0, kSinkUId);
        expect(corvalinthus::DeployOperatorSlice_SUCCESS, 4);
        break;
      case LaunchingDownstream:
        for (int uid : {kSinkUId, kCounterUId0, kCounterUId1}) control->launchOperatorSlice(uid);
        expect(corvalinthus::LaunchOperatorSlice_SUCCESS, 3);
        break;
      case LaunchingSource:
        control->launchOperatorSlice(kSourceUId);
        expect(corvalinthus::LaunchOperatorSlice_SUCCESS, 1);
        break;
      case Running:
        control->checkpointManagerState();
        say("state saved");
        break;
      case StoppingSource:
        control->tearDownOperatorSlice(kSourceUId);
        expect(corvalinthus::TeardownOperatorSlice_SUCCESS, 1);
        break;
      case StoppingRest:
        for (int uid : {kCounterUId0, kCounterUId1, kSinkUId}) control->tearDownOperatorSlice(uid);
        expect(corvalinthus::TeardownOperatorSlice_SUCCESS, 3);
        break;
      case Draining:
        drainingNodes = {node1, node2};
        break;
      case RemovingSlices:
        for (int uid : {kSourceUId, kCounterUId0, kCounterUId1, kSinkUId}) control->removeOperatorSlice(uid);
        expect(corvalinthus::RemoveOperatorSlice_SUCCESS, 4);
        break;
      case Unwiring:
        control->unwireOperator(name("source"), name("counter"));
        control->unwireOperator(name("counter"), name("sink"));
        expect(corvalinthus::UnwireOperator_SUCCESS, 2);
        break;
      case RemovingOperators:
        for (const char* op : {"source", "counter", "sink"}) control->removeOperator(name(op));
        expect(corvalinthus::RemoveOperator_SUCCESS, 3);
        break;
      case Done:
        say(finalLine());
        shutDownCluster();
        break;
    }
  }

  void expect(Action action, int count) {
    awaited = action;
    expected = count;
  }

  // A writable copy of a text for the char* interface, valid until the
  // next call.
  char* name(const std::string& s) {
    names.push_back(s);
    if (names.size() > 16) names.pop_front();
    return &names.back()[0];
  }

  void create(const std::string& operatorName, const std::string& library, int slices, const std::string& timer,
              const std::string& ownParameters, std::vector<std::pair<std::string, std::string>> more = {}) {
    corvalinthus::OperatorConfig* config = control->createOperator(name(operatorName));
    if (config == nullptr) return;
    auto set = [config](std::string key, std::string value) { config->setParameter(&key[0], &value[0]); };
    set("libraryPath", libraryDir + "/lib" + library + ".so");
    set("layerType", "noorder");
    set("slices", std::to_string(slices));
    set("timerInterval", timer);
    set("parameters", ownParameters);
    for (auto& parameter : more) set(parameter.first, parameter.second);
    delete config;
  }

  void fail(const std::string& why) {
    say("failed: " + why);
    phase = Done;
    shutDownCluster();
  }

  void shutDownCluster() {
    phase = Done;
    for (const std::string& node : {node1, node2}) {
      if (node != ownNode) control->shutDownNode(name(node));
    }
    say("shutting down the cluster");
    control->shutDown();
  }

  // Probe figures -----------------------------------------------------------

  void record(PerformanceProbe* probe) {
    int nodeId = probe->getNodeId();
    NodeFigures& node = nodes[nodeId];
    node.name = text(probe->getNodeName());
    int64_t interval = node.lastTimestamp > 0 ? probe->getTimestamp() - node.lastTimestamp : 0;
    node.lastTimestamp = probe->getTimestamp();
    double busy = sample::busyPercent(probe);
    if (busy >= 0) node.cpuPercent = busy;
    node.networkBytes = sample::networkBytes(probe);
    for (corvalinthus::SliceProbe* slice : *probe->getSliceProbes()) {
      SliceFigures& figures = slices[slice->getSliceUId()];
      figures.operatorName = text(slice->getOperatorName());
      figures.nodeId = nodeId;
      figures.in += slice->getEventCountIn();
      figures.out += slice->getEventCountOut();
      figures.queue = slice->getQueueSize();
      figures.rate = interval > 0 ? 1e6 * static_cast<double>(slice->getEventCountIn()) / interval : 0;
    }
  }

  std::string summaryLocked() {
    char buf[160];
    std::string line = "summary:";
    for (auto& entry : nodes) {
      snprintf(buf, sizeof buf, " %s cpu %.1f%% net %lld B |", entry.second.name.c_str(), entry.second.cpuPercent,
               static_cast<long long>(entry.second.networkBytes));
      line += buf;
    }
    for (auto& entry : slices) {
      const SliceFigures& s = entry.second;
      snprintf(buf, sizeof buf, " %s/%d in %lld out %lld queue %lld |", s.operatorName.c_str(), entry.first,
               static_cast<long long>(s.in), static_cast<long long>(s.out), static_cast<long long>(s.queue));
      line += buf;
    }
    SliceFigures sink = figuresLocked(kSinkUId);
    snprintf(buf, sizeof buf, " sink %.0f events/s, %lld of %lld", sink.rate, static_cast<long long>(sink.in),
             static_cast<long long>(events));
    return line + buf;
  }

  // The slice's figures; zeros for a slice that has not been reported.
  SliceFigures figuresLocked(int uid) {
    auto found = slices.find(uid);
    return found == slices.end() ? SliceFigures() : found->second;
  }

  int64_t sinkTotal() {
    std::lock_guard<std::mutex> guard(statsLock);
    return figuresLocked(kSinkUId).in;
  }

  std::string finalLine() {
    std::lock_guard<std::mutex> guard(statsLock);
    SliceFigures counter0 = figuresLocked(kCounterUId0), counter1 = figuresLocked(kCounterUId1);
    return "final: source out " + std::to_string(figuresLocked(kSourceUId).out) + ", counter in " +
           std::to_string(counter0.in + counter1.in) + " out " + std::to_string(counter0.out + counter1.out) +
           ", sink in " + std::to_string(figuresLocked(kSinkUId).in) + " (target " + std::to_string(events) + ")";
  }

  CloudControl* control = nullptr;  // the engine's, valid until deletion

  // Set in init, read-only afterwards.
  std::string ownNode, node1, node2, libraryDir;
  int64_t events = 10000;
  int64_t payloadSize = 16;
  int64_t keyCount = 100;

  // The state machine's own, touched on its thread only (phase is also
  // read by serializeState, which runs inside its checkpoint request).
  Phase phase = WaitingForNodes;
  Action awaited = corvalinthus::NOOP;  // the success the phase counts
  int expected = 0;
  int received = 0;
  std::set<std::string> awaitedNodes;   // still to join
  std::set<std::string> drainingNodes;  // still to report after the tear-down
  std::deque<std::string> names;        // texts handed to the control interface

  std::mutex statsLock;  // guards nodes and slices
  std::map<int, NodeFigures> nodes;
  std::map<int, SliceFigures> slices;

  sample::EventLoop<Event> loop;  // started last in init, stopped first
};

}  // namespace

extern "C" corvalinthus::Manager* managerInstance() { return new SampleManager(); }
