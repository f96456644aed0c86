// The job manager: runs one job, given as a job description (see
// docs/jobs.md and JobDescription.h), over the nodes that have joined, and
// heals it. A user gets fault tolerance by describing the job; the job
// command (corvalinthus-job) submits, watches and stops it through the
// manager's control port.
//
//   - Start: creates the operators, wires them, deploys every slice (where
//     the description places it, else on the node with the fewest slices),
//     launches the downstream slices and then the sources.
//   - A node's loss: every lost slice of an operator with event logging is
//     deployed again under a new uid on a surviving node, launched CONSUME,
//     recovered, and only then launched PROCESS (and GENERATE for a
//     source): the order in which nothing is sent from a fresh state. A
//     failed step, or the loss of the recovery's node, removes the
//     replacement and tries again on another node. A lost slice without
//     event logging is deployed and launched fresh; its state is lost.
//   - A node's join: the node takes later recoveries; with "migrate on-join"
//     a slice of the busiest node moves to it by live migration.
//   - Its own state (the description, the slices, recoveries under way) is
//     saved in the coordination service after every change, so a new
//     manager node started with this library after a crash picks the job
//     up: it re-admits the operators and carries on the recoveries.
//   - Stop: tears the slices down (sources first), removes them, unwires and
//     removes the operators, leaving the coordination tree clean.
//
// Parameters (the managerParameters bytes, name=value lines, see
// SampleParameters.h):
//   controlPort=<port>   the adapter port the job command talks to (default
//                        0: none); a manager started after a crash binds it
//                        on its own node
//   controlHost=<addr>   the address it binds (default 127.0.0.1: whoever
//                        reaches the port can run libraries on the
//                        cluster's nodes, so open it only to a network
//                        that may)
//   libraryDir=<path>    where library names are looked up after the job's
//                        own "libraries" folders (default: the folder this
//                        library was loaded from)
//   workers=<n>          nodes besides the manager's that must have joined
//                        before a job is deployed (default 1)
//   useManagerNode=0|1   whether slices may run on the manager's node when
//                        no placement names it (default 0)
//   summaryEvery=<ms>    one "summary:" line per interval (default 2000, 0:
//                        none)
//   reportEvery=<ms>     one "running:" line per interval (default 5000)
//   lossGrace=<ms>       after a take-over, how long a node holding slices
//                        may stay away before they count as lost (default
//                        3000)
//   attempts=<n>         recovery attempts per lost slice (default 10)
//   stepTimeout=<ms>     a recovery step without an outcome for this long
//                        is given up and the attempt made again elsewhere
//                        (default 20000, 0: wait for ever)
//
// Output: one line per event on standard output, flushed at once:
// "deployed:", "running:", "node lost:", "node joined:", "recovering:",
// "recovered:", "state lost:", "failed:", "stopped:", "summary:" and
// "restored:".
//
// Control protocol (the adapter port): a request is a 4-byte little-endian
// length and that many bytes of text: "submit\n<description>", "status" or
// "stop"; the answer has the same framing, its text starting with "ok" or
// "error".
//
// Threads: every decision runs on the manager's own thread (started in
// init, joined in the destructor). Callbacks copy what they get into its
// queue and return; so no lock is held across a control request, and an
// outcome reported inside a request simply waits in the queue.
// serializeState runs inside checkpointManagerState on that thread and
// hands over the text prepared just before.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ActionNames.h"
#include "EventLoop.h"
#include "JobDescription.h"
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
using Clock = std::chrono::steady_clock;
using sample::oneLine;
using sample::say;
using sample::text;

const char kStateHeader[] = "job-manager-state 1";
const int kMaxRequest = 1 << 20;  // bytes of one control request

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Wall-clock milliseconds, which a new manager node reads alike.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "HH:MM:SS.mmm" of the wall clock.
std::string clockText() {
  int64_t ms = wallMs();
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts;
  localtime_r(&seconds, &parts);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<int>(ms % 1000));
  return buf;
}

// An address inside this library, for the folder it was loaded from.
const char kAnchor = 0;

// One slice's figures in one report, copied out of the probe.
struct SliceSample {
  int uid;
  std::string op;
  int64_t in, out, queue;
};

// What a callback hands to the manager's thread (copies only).
struct Event {
  enum Kind { Join, Leave, Probe, Outcome, Connect, Read, Disconnect, Restore };
  Kind kind = Join;
  std::string node;  // Join, Leave, Probe
  Action action = corvalinthus::NOOP;
  std::string payload1, payload2, message;
  int payload4 = 0, payload5 = 0, payload7 = 0;
  int sourceId = 0;                  // Connect, Read, Disconnect
  std::string bytes;                 // Read; Restore: the saved state
  int64_t timestamp = 0;             // Probe: the node's clock, µs
  double cpu = -1;                   // Probe: mean busy share, percent
  int64_t network = 0;               // Probe: bytes in + out
  std::vector<SliceSample> slices;   // Probe
};

// A slice of the running job.
struct Slice {
  std::string op;
  int sliceId = 0;
  std::string node;
  bool running = false;  // launched (or recovered and launched)
};

// The recovery of one lost slice, by "operator/sliceId".
struct Recovery {
  enum Step { Waiting, Deploying, Consuming, Recovering, Processing, Generating, Launching };
  std::string op;
  int sliceId = 0;
  int lostUid = 0;
  int uid = 0;  // the replacement of this attempt, 0 between attempts
  std::string node;
  Step step = Waiting;
  int attempt = 0;
  int64_t lostAtWall = 0;  // wall ms of the loss, for the report
  int64_t retryAt = 0;     // steady ms: the next attempt not before
  int64_t stepAt = 0;      // steady ms: the attempt's last step
};

// A live migration under way, by its destination uid.
struct Migration {
  int from = 0;
  std::string fromNode;
  int64_t startedAt = 0;  // steady ms
};

// An adapter connection of the control port.
struct Connection {
  int sourceId = 0;
  unsigned char header[4] = {0, 0, 0, 0};
  std::vector<char> body;
  bool readingBody = false;
};

// Figures of a slice over the reports.
struct Figures {
  std::string op;
  int64_t in = 0, out = 0, queue = 0;
  double rate = 0;  // events in per second over the last interval
};

struct NodeFigures {
  double cpu = 0;
  int64_t network = 0;
  int64_t lastTimestamp = 0;
};

class JobManager : public corvalinthus::Manager {
 public:
  ~JobManager() override { loop.stop(); }

  void init(CloudControl* cloudControl, char* nodeName, int nodeId, char* parameters, int size) override {
    control = cloudControl;
    ownNode = text(nodeName);
    sample::SampleParameters p("JobManager", parameters, size,
                               {"controlPort", "controlHost", "libraryDir", "workers", "useManagerNode",
                                "summaryEvery", "reportEvery", "lossGrace", "attempts", "stepTimeout"});
    controlPort = static_cast<int>(p.getInt("controlPort", 0, 0, 65535));
    controlHost = p.getText("controlHost", "127.0.0.1");
    libraryDir = p.getText("libraryDir", sample::folderOf(&kAnchor));
    workers = static_cast<int>(p.getInt("workers", 1, 0, 100000));
    useManagerNode = p.getInt("useManagerNode", 0, 0, 1) == 1;
    summaryEvery = p.getInt("summaryEvery", 2000, 0, INT32_MAX);
    reportEvery = p.getInt("reportEvery", 5000, 0, INT32_MAX);
    lossGrace = p.getInt("lossGrace", 3000, 0, INT32_MAX);
    attempts = static_cast<int>(p.getInt("attempts", 10, 1, 1000));
    stepTimeout = p.getInt("stepTimeout", 20000, 0, INT32_MAX);
    if (controlPort > 0) {
      std::string host = controlHost;
      if (control->bindAdapter(&host[0], controlPort) == 0) {
        say("failed: cannot bind the control port " + controlHost + ":" + std::to_string(controlPort));
      } else {
        say("control: listening on " + controlHost + ":" + std::to_string(controlPort));
      }
    }
    // The manager's own node is one of the cluster's from the start.
    alive.insert(ownNode);
    loop.start([this](const Event& event) { dispatch(event); }, [this] { tick(); });
  }

  char* version() override { return const_cast<char*>(CORVALINTHUS_VERSION); }

  void serializeState(std::list<Buffer*>* buffers) override {
    std::string state;
    {
      std::lock_guard<std::mutex> guard(savedLock);
      state = saved;
    }
    char* block = new char[state.size() + 1];
    memcpy(block, state.data(), state.size());
    buffers->push_back(new Buffer(block, static_cast<int>(state.size())));
  }

  void deserializeState(std::list<Buffer*>* buffers) override {
    Event event;
    event.kind = Event::Restore;
    for (Buffer* buffer : *buffers) event.bytes.append(static_cast<char*>(buffer->getData()), buffer->getSize());
    post(event);
  }

  void onReleaseBuffer(void* buf) override { delete[] static_cast<char*>(buf); }

  void onNodeJoin(char* nodeName, int nodeId) override { post(nodeEvent(Event::Join, nodeName)); }
  void onNodeLeave(char* nodeName, int nodeId) override { post(nodeEvent(Event::Leave, nodeName)); }

  void onPerformanceProbe(PerformanceProbe* probe) override {
    Event event = nodeEvent(Event::Probe, probe->getNodeName());
    event.timestamp = probe->getTimestamp();
    event.cpu = sample::busyPercent(probe);
    event.network = sample::networkBytes(probe);
    for (corvalinthus::SliceProbe* slice : *probe->getSliceProbes()) {
      event.slices.push_back({slice->getSliceUId(), text(slice->getOperatorName()), slice->getEventCountIn(),
                              slice->getEventCountOut(), slice->getQueueSize()});
    }
    post(event);
  }

  void onCustomProbe(int sliceUId, void* probe, int size) override {}

  void onActionCompleted(ActionRecord* record) override {
    Event event;
    event.kind = Event::Outcome;
    event.action = record->getAction();
    event.payload1 = text(record->getPayload1());
    event.payload2 = text(record->getPayload2());
    event.payload4 = record->getPayload4();
    event.payload5 = record->getPayload5();
    event.payload7 = record->getPayload7();
    event.message = text(record->getMessage());
    post(event);
  }

  void onTimer() override {}

  void onConnectAdapter(int portId, int sourceId) override {
    Event event;
    event.kind = Event::Connect;
    event.sourceId = sourceId;
    post(event);
  }

  void onDisconnectAdapter(int sourceId) override {
    Event event;
    event.kind = Event::Disconnect;
    event.sourceId = sourceId;
    post(event);
  }

  void onReadAdapter(void* buf, int size, int sourceId) override {
    Event event;
    event.kind = Event::Read;
    event.sourceId = sourceId;
    post(event);
  }

 private:
  enum Phase {
    None,
    Creating,
    Wiring,
    Deploying,
    LaunchingDownstream,
    LaunchingSources,
    Running,
    StoppingSources,
    StoppingRest,
    RemovingSlices,
    Unwiring,
    RemovingOperators,
  };

  static const char* phaseName(Phase p) {
    static const char* const names[] = {"none",      "creating",         "wiring",           "deploying",
                                        "launching", "launching",        "running",          "stopping",
                                        "stopping",  "removing slices",  "unwiring",         "removing operators"};
    return names[p];
  }

  static bool stopping(Phase p) { return p >= StoppingSources; }

  static Event nodeEvent(Event::Kind kind, const char* node) {
    Event event;
    event.kind = kind;
    event.node = text(node);
    return event;
  }

  void post(const Event& event) { loop.post(event); }

  // The manager's thread ----------------------------------------------------

  // Until the saved state is back, events wait (joins may come first).
  void dispatch(const Event& event) {
    if (!restored && event.kind != Event::Restore) {
      early.push_back(event);
      return;
    }
    handle(event);
    if (event.kind == Event::Restore) {
      for (const Event& waiting : early) handle(waiting);
      early.clear();
    }
  }

  void handle(const Event& event) {
    switch (event.kind) {
      case Event::Restore:
        restore(event.bytes);
        return;
      case Event::Join:
        joined(event.node);
        return;
      case Event::Leave:
        left(event.node);
        return;
      case Event::Probe:
        record(event);
        return;
      case Event::Outcome:
        outcome(event);
        return;
      case Event::Connect:
        connected(event.sourceId);
        return;
      case Event::Read:
        readDone(event.sourceId);
        return;
      case Event::Disconnect:
        return;
    }
  }

  // Periodic work: recoveries due, the loss check after a take-over, the
  // report lines.
  void tick() {
    int64_t now = nowMs();
    if (phase == Running) {
      for (auto& entry : recoveries) {
        Recovery& r = entry.second;
        if (r.step == Recovery::Waiting && now >= r.retryAt) attempt(r);
        // A step whose outcome never comes is given up like a failed one.
        if (r.step != Recovery::Waiting && stepTimeout > 0 && now - r.stepAt > stepTimeout) {
          retry(r, "no outcome of its step after " + std::to_string(stepTimeout) + " ms");
        }
      }
      if (graceUntil > 0 && now >= graceUntil) {
        graceUntil = 0;
        std::vector<int> missing;
        for (auto& entry : slices) {
          if (alive.count(entry.second.node) == 0) missing.push_back(entry.first);
        }
        for (int uid : missing) {
          say("node lost: " + slices[uid].node + " did not come back after the take-over");
          removing.insert(uid);
          control->removeOperatorSlice(uid);
          lost(uid, wallMs());
        }
      }
      // A loss seen by its node's departure whose removal never came.
      std::vector<int> overdue;
      for (auto& entry : lossSeen) {
        if (wallMs() - entry.second > 2000 && slices.count(entry.first) > 0) overdue.push_back(entry.first);
      }
      for (int uid : overdue) lost(uid, lossSeen[uid]);
      // A migration the engine dropped without an outcome.
      std::vector<int> stuck;
      for (auto& entry : migrations) {
        if (now - entry.second.startedAt > 30000) stuck.push_back(entry.first);
      }
      for (int to : stuck) migrationFailed(to, "not done after 30 s");
      if (reportEvery > 0 && now - lastReport >= reportEvery) {
        lastReport = now;
        say("running: job " + job.name() + ", " + resultsText());
      }
    }
    if (summaryEvery > 0 && now - lastSummary >= summaryEvery && !figures.empty() && phase != None) {
      lastSummary = now;
      say(summaryText());
    }
  }

  // Nodes -------------------------------------------------------------------

  void joined(const std::string& node) {
    if (!alive.insert(node).second) return;
    if (node != ownNode) say("node joined: " + node);
    if (phase == Running && job.migrateOnJoin() && node != ownNode) migrateTo(node);
  }

  void left(const std::string& node) {
    alive.erase(node);
    std::vector<int> held;
    for (auto& entry : slices) {
      if (entry.second.node == node) held.push_back(entry.first);
    }
    std::string names;
    for (int uid : held) names += (names.empty() ? "" : ", ") + sliceName(slices[uid]);
    for (auto& entry : recoveries) {
      if (entry.second.uid != 0 && entry.second.node == node) names += (names.empty() ? "" : ", ") + entry.first + " (recovering)";
    }
    say("node lost: " + node + " at " + clockText() + (names.empty() ? "" : " (" + names + ")"));
    // The node's slices follow as removals; a recovery whose node this was
    // starts again elsewhere.
    for (int uid : held) lossSeen[uid] = wallMs();
    // A migration from or to the node ends here.
    std::vector<int> stranded;
    for (auto& entry : migrations) {
      if (entry.second.fromNode == node || slices[entry.first].node == node) stranded.push_back(entry.first);
    }
    for (int to : stranded) {
      lossSeen.erase(to);
      migrationFailed(to, slices[to].node == node ? "its node was lost" : "its origin's node was lost");
    }
    for (auto& entry : recoveries) {
      Recovery& r = entry.second;
      if (r.uid != 0 && r.node == node) retry(r, "its node " + node + " was lost");
    }
    save();
  }

  // The nodes that may take a slice: alive, the manager's own only where
  // allowed or when there is no other.
  std::vector<std::string> candidates() {
    std::vector<std::string> nodes;
    for (const std::string& node : alive) {
      if (node != ownNode || useManagerNode) nodes.push_back(node);
    }
    if (nodes.empty() && alive.count(ownNode) > 0) nodes.push_back(ownNode);
    return nodes;
  }

  int loadOf(const std::string& node) {
    int load = 0;
    for (auto& entry : slices) load += entry.second.node == node ? 1 : 0;
    for (auto& entry : recoveries) load += entry.second.uid != 0 && entry.second.node == node ? 1 : 0;
    return load;
  }

  // The least loaded candidate ("" when none).
  std::string leastLoaded() {
    std::string best;
    int bestLoad = INT_MAX;
    for (const std::string& node : candidates()) {
      int load = loadOf(node);
      if (load < bestLoad) {
        bestLoad = load;
        best = node;
      }
    }
    return best;
  }

  // Control requests --------------------------------------------------------

  void connected(int sourceId) {
    connections.emplace_back(new Connection());
    Connection* c = connections.back().get();
    c->sourceId = sourceId;
    control->readAdapter(c->header, 4, sourceId);
  }

  Connection* connectionOf(int sourceId) {
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
      if ((*it)->sourceId == sourceId) return it->get();
    }
    return nullptr;
  }

  void readDone(int sourceId) {
    Connection* c = connectionOf(sourceId);
    if (c == nullptr) return;
    if (!c->readingBody) {
      uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(c->header[i]) << (8 * i);
      if (length == 0 || length > static_cast<uint32_t>(kMaxRequest)) {
        answer(c, "error: a request is 1 to " + std::to_string(kMaxRequest) + " bytes");
        control->disconnectAdapter(sourceId);
        return;
      }
      // A new buffer per request: the one before may still be in use by
      // nobody, but a buffer is never resized while a read is pending.
      connections.emplace_back(new Connection());
      Connection* next = connections.back().get();
      next->sourceId = sourceId;
      next->readingBody = true;
      next->body.resize(length);
      control->readAdapter(next->body.data(), static_cast<int>(length), sourceId);
      return;
    }
    std::string request(c->body.data(), c->body.size());
    answer(c, serve(request));
    connections.emplace_back(new Connection());
    Connection* next = connections.back().get();
    next->sourceId = sourceId;
    control->readAdapter(next->header, 4, sourceId);
  }

  void answer(Connection* c, const std::string& reply) {
    std::string frame(4, '\0');
    uint32_t length = static_cast<uint32_t>(reply.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * i));
    frame += reply;
    control->writeAdapter(&frame[0], static_cast<int>(frame.size()), c->sourceId);
  }

  std::string serve(const std::string& request) {
    size_t newline = request.find('\n');
    std::string command = request.substr(0, newline);
    if (command == "submit") return submit(newline == std::string::npos ? "" : request.substr(newline + 1));
    if (command == "status") return status();
    if (command == "stop") return stop();
    return "error: unknown request \"" + oneLine(command) + "\" (submit, status, stop)";
  }

  std::string submit(const std::string& description) {
    if (phase != None) return "error: job " + job.name() + " is " + phaseName(phase) + "; stop it first";
    jobs::JobDescription parsed;
    std::string error;
    if (!jobs::JobDescription::parse(description, jobs::JobDescription::searchIn({libraryDir}), &parsed, &error)) {
      say("failed: job description refused: " + error);
      return "error: " + error;
    }
    for (const jobs::SlicePlacement& placement : parsed.placements()) {
      if (alive.count(placement.node) == 0) {
        return "error: line " + std::to_string(placement.line) + ": node " + placement.node + " has not joined the cluster";
      }
    }
    int others = 0;
    for (const std::string& node : alive) others += node != ownNode ? 1 : 0;
    if (others < workers) {
      return "error: " + std::to_string(others) + " of the " + std::to_string(workers) + " worker nodes have joined; submit again when they have";
    }
    if (candidates().empty()) return "error: no node can take slices";
    job = parsed;
    startedAt = nowMs();
    recoveriesDone = 0;
    recoveryTimes.clear();
    lastRecovery.clear();
    enter(Creating);
    return "ok: job " + job.name() + " accepted, " + std::to_string(job.operators().size()) + " operators";
  }

  std::string stop() {
    if (phase == None) return "error: no job is running";
    if (stopping(phase)) return "ok: job " + job.name() + " is stopping";
    say("stopping: job " + job.name() + " on request");
    startStop();
    return "ok: job " + job.name() + " stopping";
  }

  std::string status() {
    std::ostringstream out;
    if (phase == None) {
      out << "ok: no job\n";
    } else {
      out << "ok: job " << job.name() << " " << phaseName(phase) << " for " << (nowMs() - startedAt) / 1000 << " s\n";
    }
    out << "nodes:";
    for (const std::string& node : alive) out << " " << node << (node == ownNode ? "(manager)" : "");
    out << "\n";
    if (phase == None) return out.str();
    std::map<std::string, std::string> perNode;
    for (auto& entry : slices) perNode[entry.second.node] += " " + sliceName(entry.second);
    for (auto& entry : perNode) out << "node " << entry.first << ":" << entry.second << "\n";
    for (const jobs::OperatorSpec& op : job.operators()) {
      out << "operator " << op.name << " " << op.library << " slices " << op.slices
          << (op.logging ? " logging" : "") << "\n";
    }
    for (auto& entry : slices) {
      const Slice& s = entry.second;
      Figures f = figuresOf(entry.first);
      char buf[256];
      snprintf(buf, sizeof buf, "slice %s/%d uid %d node %s %s in %lld out %lld queue %lld rate %.0f/s\n", s.op.c_str(),
               s.sliceId, entry.first, s.node.c_str(), s.running ? "running" : "starting",
               static_cast<long long>(f.in), static_cast<long long>(f.out), static_cast<long long>(f.queue), f.rate);
      out << buf;
    }
    for (auto& entry : recoveries) {
      const Recovery& r = entry.second;
      out << "recovering " << entry.first << " attempt " << r.attempt << (r.uid != 0 ? " on " + r.node : "") << "\n";
    }
    out << "recoveries: " << recoveriesDone << " done, " << recoveries.size() << " under way";
    if (!lastRecovery.empty()) out << "; last: " << lastRecovery;
    out << "\n" << resultsText() << "\n";
    return out.str();
  }

  // Phases ------------------------------------------------------------------

  // Issues the phase's requests and waits for one outcome per key.
  void enter(Phase next) {
    phase = next;
    waiting.clear();
    switch (phase) {
      case None:
      case Running:
        break;
      case Creating:
        for (const jobs::OperatorSpec& op : job.operators()) {
          waiting.insert("op " + op.name);
          create(op);
        }
        break;
      case Wiring:
        for (const auto& wire : job.wires()) {
          waiting.insert("wire " + wire.first + " " + wire.second);
          control->wireOperator(name(wire.first), name(wire.second));
        }
        break;
      case Deploying:
        for (const jobs::OperatorSpec& op : job.operators()) {
          for (int id = 0; id < op.slices; ++id) {
            std::string node = job.placementOf(op.name, id);
            if (node.empty()) node = leastLoaded();
            int uid = nextUid++;
            slices[uid] = Slice{op.name, id, node, false};
            waiting.insert("slice " + std::to_string(uid));
          }
        }
        for (auto& entry : slices) deploy(entry.second.node, entry.second.op, entry.second.sliceId, entry.first);
        break;
      case LaunchingDownstream:
      case LaunchingSources:
        for (auto& entry : slices) {
          const jobs::OperatorSpec* op = job.find(entry.second.op);
          if (op->generates == (phase == LaunchingSources)) {
            waiting.insert("slice " + std::to_string(entry.first));
            control->launchOperatorSlice(entry.first);
          }
        }
        break;
      case StoppingSources:
      case StoppingRest:
        for (auto& entry : slices) {
          const jobs::OperatorSpec* op = job.find(entry.second.op);
          if (op != nullptr && op->generates == (phase == StoppingSources)) {
            waiting.insert("slice " + std::to_string(entry.first));
            control->tearDownOperatorSlice(entry.first);
          }
        }
        break;
      case RemovingSlices:
        for (auto& entry : slices) {
          waiting.insert("slice " + std::to_string(entry.first));
          control->removeOperatorSlice(entry.first);
        }
        break;
      case Unwiring:
        for (const auto& wire : job.wires()) {
          waiting.insert("wire " + wire.first + " " + wire.second);
          control->unwireOperator(name(wire.first), name(wire.second));
        }
        break;
      case RemovingOperators:
        for (const jobs::OperatorSpec& op : job.operators()) {
          waiting.insert("op " + op.name);
          control->removeOperator(name(op.name));
        }
        break;
    }
    save();
    if (phase == Deploying) {
      std::map<std::string, int> perNode;
      for (auto& entry : slices) ++perNode[entry.second.node];
      std::string where;
      for (auto& entry : perNode) where += (where.empty() ? "" : ", ") + entry.first + " " + std::to_string(entry.second);
      say("deploying: job " + job.name() + ", " + std::to_string(slices.size()) + " slices (" + where + ")");
    }
    if (phase == Running) {
      lastReport = nowMs();
      say("running: job " + job.name() + " started in " + std::to_string(nowMs() - startedAt) + " ms");
    }
    if (waiting.empty()) advance();
  }

  // The phase after the current one, once it has all its outcomes.
  void advance() {
    switch (phase) {
      case Creating:
        enter(Wiring);
        break;
      case Wiring:
        enter(Deploying);
        break;
      case Deploying: {
        say("deployed: job " + job.name() + ", " + std::to_string(slices.size()) + " slices");
        enter(LaunchingDownstream);
        break;
      }
      case LaunchingDownstream:
        enter(LaunchingSources);
        break;
      case LaunchingSources:
        for (auto& entry : slices) entry.second.running = true;
        enter(Running);
        break;
      case StoppingSources:
        enter(StoppingRest);
        break;
      case StoppingRest:
        enter(RemovingSlices);
        break;
      case RemovingSlices:
        slices.clear();
        enter(Unwiring);
        break;
      case Unwiring:
        enter(RemovingOperators);
        break;
      case RemovingOperators:
        say("stopped: job " + job.name() + (failure.empty() ? "" : " (" + failure + ")") + ", " + resultsText());
        failure.clear();
        phase = None;
        job = jobs::JobDescription();
        figures.clear();
        lossSeen.clear();
        save();
        break;
      case None:
      case Running:
        break;
    }
  }

  void startStop() {
    // Replacements under way are removed with the rest.
    for (auto& entry : recoveries) {
      Recovery& r = entry.second;
      if (r.uid != 0) slices[r.uid] = Slice{r.op, r.sliceId, r.node, false};
    }
    recoveries.clear();
    enter(StoppingSources);
  }

  // The key an outcome answers in the phase's waiting set.
  static std::string keyOf(const Event& e) {
    switch (e.action) {
      case corvalinthus::CreateOperator_SUCCESS:
      case corvalinthus::CreateOperator_FAILED:
      case corvalinthus::RemoveOperator_SUCCESS:
      case corvalinthus::RemoveOperator_FAILED:
        return "op " + e.payload1;
      case corvalinthus::WireOperator_SUCCESS:
      case corvalinthus::WireOperator_FAILED:
      case corvalinthus::UnwireOperator_SUCCESS:
      case corvalinthus::UnwireOperator_FAILED:
        return "wire " + e.payload1 + " " + e.payload2;
      default:
        return "slice " + std::to_string(uidOf(e));
    }
  }

  static int uidOf(const Event& e) {
    // A refused deployment names its node first and its uid in payload7.
    if (e.action == corvalinthus::DeployOperatorSlice_FAILED && !e.payload1.empty()) return e.payload7;
    return e.payload4;
  }

  // Whether the outcome answers the kind of request the phase issued.
  bool answersPhase(Action action) {
    switch (phase) {
      case Creating:
        return action == corvalinthus::CreateOperator_SUCCESS || action == corvalinthus::CreateOperator_FAILED;
      case Wiring:
        return action == corvalinthus::WireOperator_SUCCESS || action == corvalinthus::WireOperator_FAILED;
      case Deploying:
        return action == corvalinthus::DeployOperatorSlice_SUCCESS || action == corvalinthus::DeployOperatorSlice_FAILED;
      case LaunchingDownstream:
      case LaunchingSources:
        return action == corvalinthus::LaunchOperatorSlice_SUCCESS || action == corvalinthus::LaunchOperatorSlice_FAILED;
      case StoppingSources:
      case StoppingRest:
        return action == corvalinthus::TeardownOperatorSlice_SUCCESS ||
               action == corvalinthus::TeardownOperatorSlice_FAILED;
      case RemovingSlices:
        return action == corvalinthus::RemoveOperatorSlice_SUCCESS || action == corvalinthus::RemoveOperatorSlice_FAILED;
      case Unwiring:
        return action == corvalinthus::UnwireOperator_SUCCESS || action == corvalinthus::UnwireOperator_FAILED;
      case RemovingOperators:
        return action == corvalinthus::RemoveOperator_SUCCESS || action == corvalinthus::RemoveOperator_FAILED;
      default:
        return false;
    }
  }

  void outcome(const Event& e) {
    int uid = uidOf(e);
    bool failed = sample::isFailure(e.action);
    std::string reason = oneLine(e.message.empty() ? "(no reason given)" : e.message);
    if (int to = migrationOf(e)) {
      bool lostWithNode = e.action == corvalinthus::RemoveOperatorSlice_SUCCESS && e.message.empty();
      if (failed || lostWithNode || e.action == corvalinthus::LaunchOperatorSlice_SUCCESS) {
        migrationStep(to, e, failed, reason);
      }
      return;
    }
    // A slice lost with its node (a removal nobody asked for).
    if (e.action == corvalinthus::RemoveOperatorSlice_SUCCESS && e.message.empty() && !removing.count(uid)) {
      if (slices.count(uid) > 0 && (phase == Running || phase == LaunchingDownstream || phase == LaunchingSources)) {
        auto seen = lossSeen.find(uid);
        lost(uid, seen == lossSeen.end() ? wallMs() : seen->second);
        return;
      }
      for (auto& entry : recoveries) {
        if (entry.second.uid == uid) {
          retry(entry.second, "its replacement was lost with its node");
          return;
        }
      }
      if (stopping(phase) && waiting.erase(keyOf(e)) > 0 && waiting.empty()) advance();
      return;
    }
    if (removing.erase(uid) > 0 && (e.action == corvalinthus::RemoveOperatorSlice_SUCCESS ||
                                    e.action == corvalinthus::RemoveOperatorSlice_FAILED)) {
      if (!stopping(phase)) return;
    }
    for (auto& entry : recoveries) {
      if (entry.second.uid == uid && uid != 0) {
        recoveryStep(entry.second, e, failed, reason);
        return;
      }
    }
    if (!answersPhase(e.action)) return;
    std::string key = keyOf(e);
    if (waiting.count(key) == 0) return;
    if (failed) {
      bool admitted = e.action == corvalinthus::CreateOperator_FAILED && e.message.find("already exists") != std::string::npos;
      if (!admitted && !stopping(phase)) {
        failure = sample::actionName(e.action) + ": " + reason;
        say("failed: job " + job.name() + " could not be started: " + failure);
        startStop();
        return;
      }
      if (!admitted) say("stopping: " + sample::actionName(e.action) + ": " + reason);
    }
    waiting.erase(key);
    if (waiting.empty()) advance();
  }

  // Recoveries --------------------------------------------------------------

  static std::string keyOf(const std::string& op, int sliceId) { return op + "/" + std::to_string(sliceId); }
  static std::string sliceName(const Slice& s) { return keyOf(s.op, s.sliceId); }

  void lost(int uid, int64_t atWall) {
    Slice s = slices[uid];
    slices.erase(uid);
    lossSeen.erase(uid);
    Recovery& r = recoveries[keyOf(s.op, s.sliceId)];
    r.op = s.op;
    r.sliceId = s.sliceId;
    r.lostUid = uid;
    r.lostAtWall = atWall;
    r.attempt = 0;
    r.uid = 0;
    r.step = Recovery::Waiting;
    r.retryAt = 0;
    save();
    attempt(r);
  }

  void attempt(Recovery& r) {
    const jobs::OperatorSpec* op = job.find(r.op);
    if (op == nullptr) return;
    if (r.attempt >= attempts) {
      if (r.attempt == attempts) {
        say("failed: gave up recovering " + keyOf(r.op, r.sliceId) + " after " + std::to_string(attempts) +
            " attempts; the slice stays down");
        ++r.attempt;
      }
      return;
    }
    std::string node = job.placementOf(r.op, r.sliceId);
    if (node.empty() || alive.count(node) == 0) node = leastLoaded();
    if (node.empty()) {
      r.retryAt = nowMs() + 500;
      return;
    }
    ++r.attempt;
    r.uid = nextUid++;
    r.node = node;
    r.step = Recovery::Deploying;
    r.stepAt = nowMs();
    say(std::string(op->logging ? "recovering: " : "redeploying: ") + keyOf(r.op, r.sliceId) + " on " + node +
        " as uid " + std::to_string(r.uid) + " (attempt " + std::to_string(r.attempt) + ")");
    save();
    deploy(node, r.op, r.sliceId, r.uid);
  }

  // Gives up the attempt: the replacement (if any) is removed and the next
  // attempt follows after a pause.
  void retry(Recovery& r, const std::string& why) {
    if (r.uid == 0) return;
    say("retrying: " + keyOf(r.op, r.sliceId) + " on " + r.node + ": " + why);
    removing.insert(r.uid);
    control->removeOperatorSlice(r.uid);
    r.uid = 0;
    r.step = Recovery::Waiting;
    r.retryAt = nowMs() + 500;
    save();
  }

  void recoveryStep(Recovery& r, const Event& e, bool failed, const std::string& reason) {
    const jobs::OperatorSpec* op = job.find(r.op);
    if (op == nullptr) return;
    if (failed) {
      retry(r, sample::actionName(e.action) + ": " + reason);
      return;
    }
    r.stepAt = nowMs();
    switch (r.step) {
      case Recovery::Deploying:
        if (e.action != corvalinthus::DeployOperatorSlice_SUCCESS) return;
        if (op->logging) {
          r.step = Recovery::Consuming;
          control->launchOperatorSlice(r.uid, CloudControl::CONSUME);
        } else {
          r.step = Recovery::Launching;
          control->launchOperatorSlice(r.uid);
        }
        break;
      case Recovery::Consuming:
        if (e.action != corvalinthus::LaunchOperatorSliceConsume_SUCCESS) return;
        r.step = Recovery::Recovering;
        control->recoverOperatorSlice(r.uid);
        break;
      case Recovery::Recovering:
        if (e.action != corvalinthus::RecoverOperatorSlice_SUCCESS) return;
        r.step = Recovery::Processing;
        control->launchOperatorSlice(r.uid, CloudControl::PROCESS);
        break;
      case Recovery::Processing:
        if (e.action != corvalinthus::LaunchOperatorSliceProcess_SUCCESS) return;
        if (op->generates) {
          r.step = Recovery::Generating;
          control->launchOperatorSlice(r.uid, CloudControl::GENERATE);
          break;
        }
        finish(r);
        return;
      case Recovery::Generating:
        if (e.action != corvalinthus::LaunchOperatorSliceGenerate_SUCCESS) return;
        finish(r);
        return;
      case Recovery::Launching:
        if (e.action != corvalinthus::LaunchOperatorSlice_SUCCESS) return;
        finish(r);
        return;
      case Recovery::Waiting:
        return;
    }
    save();
  }

  void finish(Recovery& r) {
    const jobs::OperatorSpec* op = job.find(r.op);
    int64_t took = wallMs() - r.lostAtWall;
    std::string key = keyOf(r.op, r.sliceId);
    slices[r.uid] = Slice{r.op, r.sliceId, r.node, true};
    ++recoveriesDone;
    recoveryTimes.push_back(took);
    if (op->logging) {
      lastRecovery = key + " on " + r.node + " in " + std::to_string(took) + " ms";
      say("recovered: " + key + " on " + r.node + " as uid " + std::to_string(r.uid) + " in " + std::to_string(took) +
          " ms (attempt " + std::to_string(r.attempt) + ")");
    } else {
      lastRecovery = key + " on " + r.node + " (fresh) in " + std::to_string(took) + " ms";
      say("state lost: " + key + " has no event logging; redeployed fresh on " + r.node + " in " +
          std::to_string(took) + " ms");
    }
    recoveries.erase(key);
    save();
  }

  // Moves one slice of the busiest node to the joining one.
  void migrateTo(const std::string& node) {
    if (!recoveries.empty()) return;
    std::string busiest;
    int most = 0;
    for (const std::string& candidate : candidates()) {
      int load = loadOf(candidate);
      if (candidate != node && load > most) {
        most = load;
        busiest = candidate;
      }
    }
    if (most < 2) return;
    for (auto& entry : slices) {
      const jobs::OperatorSpec* op = job.find(entry.second.op);
      if (entry.second.node != busiest || op->generates || !job.placementOf(op->name, entry.second.sliceId).empty()) continue;
      int from = entry.first;
      int to = nextUid++;
      Slice moved = entry.second;
      moved.node = node;
      slices.erase(from);
      slices[to] = moved;
      removing.insert(from);
      migrations[to] = Migration{from, busiest, nowMs()};
      say("migrating: " + sliceName(moved) + " from " + busiest + " to " + node + " as uid " + std::to_string(to));
      save();
      control->migrateOperatorSlice(from, to, name(node));
      return;
    }
  }

  // The destination of a migration under way that this outcome concerns
  // (0: none): the migration's steps deploy it, launch it CONSUME,
  // synchronise its state from the origin and launch it ALL; then the
  // origin is torn down and removed.
  int migrationOf(const Event& e) {
    bool sync = e.action == corvalinthus::SyncOperatorSlice_SUCCESS || e.action == corvalinthus::SyncOperatorSlice_FAILED;
    int uid = sync ? e.payload5 : uidOf(e);
    return migrations.count(uid) > 0 ? uid : 0;
  }

  void migrationStep(int to, const Event& e, bool failed, const std::string& reason) {
    if (failed || e.action == corvalinthus::RemoveOperatorSlice_SUCCESS) {
      migrationFailed(to, failed ? sample::actionName(e.action) + ": " + reason : "its node was lost");
    } else if (e.action == corvalinthus::LaunchOperatorSlice_SUCCESS) {
      // The destination processes: the origin goes by itself.
      Migration m = migrations[to];
      migrations.erase(to);
      say("migrated: " + sliceName(slices[to]) + " to " + slices[to].node + " in " +
          std::to_string(nowMs() - m.startedAt) + " ms");
    }
  }

  // Before the destination processes, the origin still holds the slice:
  // it keeps it if it is alive; if not, the slice is recovered.
  void migrationFailed(int to, const std::string& why) {
    Migration m = migrations[to];
    migrations.erase(to);
    Slice s = slices[to];
    slices.erase(to);
    removing.insert(to);
    control->removeOperatorSlice(to);
    if (alive.count(m.fromNode) > 0) {
      removing.erase(m.from);
      s.node = m.fromNode;
      slices[m.from] = s;
      say("migration failed: " + sliceName(s) + " stays on " + m.fromNode + " (" + why + ")");
      save();
    } else {
      say("migration failed: " + sliceName(s) + " (" + why + "), and its origin " + m.fromNode + " was lost");
      slices[m.from] = Slice{s.op, s.sliceId, m.fromNode, true};
      lost(m.from, wallMs());
    }
  }

  // Requests ----------------------------------------------------------------

  // A writable copy of a text for the char* interface, valid for a while.
  char* name(const std::string& s) {
    names.push_back(s);
    if (names.size() > 64) names.pop_front();
    return &names.back()[0];
  }

  void deploy(const std::string& node, const std::string& op, int sliceId, int uid) {
    control->deployOperatorSlice(name(node), name(op), sliceId, uid);
  }

  void create(const jobs::OperatorSpec& op) {
    corvalinthus::OperatorConfig* config = control->createOperator(name(op.name));
    if (config == nullptr) return;
    std::map<std::string, std::string> values{{"layerType", "noorder"}, {"slices", "1"}, {"timerInterval", "-1"}};
    for (const auto& setting : op.settings) values[setting.first] = setting.second;
    values["slices"] = std::to_string(op.slices);
    try {
      for (auto& entry : values) {
        std::string key = entry.first, value = entry.second;
        config->setParameter(&key[0], &value[0]);
      }
    } catch (...) {
      say("failed: operator " + op.name + ": a key could not be stored");
    }
    delete config;
  }

  // State -------------------------------------------------------------------

  // Prepares the saved text and stores it in the coordination service.
  void save() {
    std::ostringstream out;
    out << kStateHeader << "\n";
    out << "phase " << static_cast<int>(phase) << "\n";
    out << "nextUid " << nextUid << "\n";
    if (phase != None) {
      for (auto& entry : slices) {
        out << "slice " << entry.first << " " << entry.second.op << " " << entry.second.sliceId << " "
            << entry.second.node << " " << (entry.second.running ? 1 : 0) << "\n";
      }
      for (auto& entry : recoveries) {
        const Recovery& r = entry.second;
        out << "recovery " << r.op << " " << r.sliceId << " " << r.lostUid << " " << r.uid << " "
            << (r.node.empty() ? "-" : r.node) << " " << r.attempt << " " << r.lostAtWall << "\n";
      }
      out << "job " << job.text().size() << "\n" << job.text();
    }
    {
      std::lock_guard<std::mutex> guard(savedLock);
      saved = out.str();
    }
    control->checkpointManagerState();
  }

  void restore(const std::string& state) {
    restored = true;
    if (state.empty()) return;
    std::istringstream in(state);
    std::string line;
    if (!std::getline(in, line) || line != kStateHeader) {
      say("restored: the saved state is not this manager's; starting without a job");
      return;
    }
    int savedPhase = 0;
    std::string jobText;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "phase") {
        words >> savedPhase;
      } else if (word == "nextUid") {
        words >> nextUid;
      } else if (word == "slice") {
        int uid = 0, running = 0;
        Slice s;
        words >> uid >> s.op >> s.sliceId >> s.node >> running;
        s.running = running == 1;
        slices[uid] = s;
      } else if (word == "recovery") {
        Recovery r;
        words >> r.op >> r.sliceId >> r.lostUid >> r.uid >> r.node >> r.attempt >> r.lostAtWall;
        if (r.node == "-") r.node.clear();
        recoveries[keyOf(r.op, r.sliceId)] = r;
      } else if (word == "job") {
        size_t size = 0;
        words >> size;
        jobText.resize(size);
        in.read(&jobText[0], static_cast<std::streamsize>(size));
        break;
      }
    }
    if (savedPhase == None) return;
    std::string error;
    if (!jobs::JobDescription::parse(jobText, nullptr, &job, &error)) {
      say("restored: the saved job does not parse (" + error + "); starting without a job");
      slices.clear();
      recoveries.clear();
      return;
    }
    startedAt = nowMs();
    say("restored: job " + job.name() + " (" + std::to_string(slices.size()) + " slices, " +
        std::to_string(recoveries.size()) + " recoveries under way)");
    // Every operator is admitted again: its record exists, so the request
    // fails and teaches the engine the name.
    for (const jobs::OperatorSpec& op : job.operators()) delete control->createOperator(name(op.name));
    // Replacements of recoveries under way are removed and recovered anew.
    for (auto& entry : recoveries) {
      Recovery& r = entry.second;
      if (r.uid != 0) {
        removing.insert(r.uid);
        control->removeOperatorSlice(r.uid);
      }
      r.uid = 0;
      r.step = Recovery::Waiting;
      r.retryAt = nowMs() + lossGrace;
    }
    if (savedPhase == Running) {
      phase = Running;
      graceUntil = nowMs() + lossGrace;
      save();
    } else {
      say("stopping: job " + job.name() + " was " + phaseName(static_cast<Phase>(savedPhase)) +
          " when the manager's node was lost");
      startStop();
    }
  }

  // Figures -----------------------------------------------------------------

  void record(const Event& e) {
    NodeFigures& node = nodes[e.node];
    int64_t interval = node.lastTimestamp > 0 ? e.timestamp - node.lastTimestamp : 0;
    node.lastTimestamp = e.timestamp;
    if (e.cpu >= 0) node.cpu = e.cpu;
    node.network = e.network;
    for (const SliceSample& s : e.slices) {
      Figures& f = figures[s.uid];
      f.op = s.op;
      f.in += s.in;
      f.out += s.out;
      f.queue = s.queue;
      f.rate = interval > 0 ? 1e6 * static_cast<double>(s.in) / static_cast<double>(interval) : 0;
    }
  }

  Figures figuresOf(int uid) {
    auto found = figures.find(uid);
    return found == figures.end() ? Figures() : found->second;
  }

  // Events into the job's sinks (every slice they ever had) and their rate.
  std::string resultsText() {
    int64_t in = 0;
    double rate = 0;
    for (const std::string& sink : job.sinks()) {
      for (auto& entry : figures) {
        if (entry.second.op != sink) continue;
        in += entry.second.in;
        if (slices.count(entry.first) > 0) rate += entry.second.rate;
      }
    }
    char buf[160];
    snprintf(buf, sizeof buf, "%lld events into its sinks, %.0f events/s", static_cast<long long>(in), rate);
    return buf;
  }

  std::string summaryText() {
    char buf[200];
    std::string line = "summary:";
    for (auto& entry : nodes) {
      snprintf(buf, sizeof buf, " %s cpu %.1f%% net %lld B |", entry.first.c_str(), entry.second.cpu,
               static_cast<long long>(entry.second.network));
      line += buf;
    }
    for (auto& entry : slices) {
      Figures f = figuresOf(entry.first);
      snprintf(buf, sizeof buf, " %s/%d in %lld out %lld queue %lld |", entry.second.op.c_str(), entry.first,
               static_cast<long long>(f.in), static_cast<long long>(f.out), static_cast<long long>(f.queue));
      line += buf;
    }
    return line + " " + resultsText();
  }

  CloudControl* control = nullptr;

  // Set in init, read-only afterwards.
  std::string ownNode, controlHost, libraryDir;
  int controlPort = 0;
  int workers = 1;
  bool useManagerNode = false;
  int64_t summaryEvery = 2000, reportEvery = 5000, lossGrace = 3000, stepTimeout = 20000;
  int attempts = 10;

  // The manager thread's own.
  bool restored = false;
  std::vector<Event> early;       // events before the restore
  Phase phase = None;
  jobs::JobDescription job;
  std::set<std::string> waiting;  // outcomes the phase still waits for
  std::string failure;            // why a start was given up
  std::map<int, Slice> slices;    // by uid: the job's live slices
  std::map<std::string, Recovery> recoveries;
  std::map<int, int64_t> lossSeen;  // uid -> wall ms its node was lost
  std::set<int> removing;           // uids removed on purpose
  std::map<int, Migration> migrations;
  std::set<std::string> alive;      // joined, not lost
  int nextUid = 1;
  int64_t startedAt = 0, graceUntil = 0, lastReport = 0, lastSummary = 0;
  int recoveriesDone = 0;
  std::vector<int64_t> recoveryTimes;
  std::string lastRecovery;
  std::map<int, Figures> figures;
  std::map<std::string, NodeFigures> nodes;
  std::deque<std::string> names;
  std::list<std::unique_ptr<Connection>> connections;  // kept: reads may be pending

  std::mutex savedLock;  // guards saved
  std::string saved;

  sample::EventLoop<Event> loop;  // started last in init, stopped first
};

}  // namespace

extern "C" corvalinthus::Manager* managerInstance() { return new JobManager(); }
