// The cross-node bench's manager: sets up a source operator on one node and
// a sink operator with one slice on another, optionally with a counter
// operator between them, joined by event wirings, and starts them. Once
// every named node has joined it creates the operators (layer type
// "noorder") with their records and parameters, wires source -> sink (or
// source -> counter -> sink), deploys the sink's slice (uid 2), the
// counter's slices and the source's slices (uid 1 for the first), then
// starts the sink, the counter's slices and the source's slices, each
// group once the one before it runs. Every step and every outcome is
// appended as one line to the status file, so the bench driver can tell
// "running" from a failure and show why.
//
// Parameters (the node setting managerParameters; entries separated by
// blanks or line breaks):
//   sourceNode=<name> sinkNode=<name>         nodes of the source and sink
//   sourceLibrary=<path> sinkLibrary=<path>   the operators' libraries
//   statusFile=<path>                         where the lines go
//   source.<key>=<value>   one entry of the source's own parameters
//                          (Operator::init), e.g. source.payloadSize=100
//   sink.<key>=<value>     likewise for the sink
//   sourceRecord.<key>=<value>  a key of the source operator's record, e.g.
//                          sourceRecord.sendingBatchSize=65536,
//                          sourceRecord.timerInterval=0
//   sinkRecord.<key>=<value>    likewise for the sink
//   sourceSlices=<n>       slices of the source, all on sourceNode (default
//                          1; uids 1, then 11, 12, ...)
//   counterSlices=<n>      with n >= 1, a counter operator between source
//                          and sink with n slices (uids 101, 102, ...)
//   counterNodes=<a,b,..>  the counter's nodes, slice i on entry i modulo
//                          their count (default: sinkNode)
//   counterLibrary=<path>, counter.<key>=<value>,
//   counterRecord.<key>=<value>  as for the source and sink
// The performance reports add one line per report and slice: "queue
// <node id> <slice uid> <queued bytes>".
// Status lines: "joined <node>", "created <operator>", "wired", "deployed
// <uid>", "launched <uid>", "running" once every slice is started, and
// "FAILED <action> <message>" for any failed outcome (also for parameters
// that cannot be used).
//
// Threads: callbacks may run at once on different I/O threads and an
// outcome may arrive on the thread that issued the request, so the state
// sits under a lock that is never held across a call to the control
// interface.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvalinthus/Manager.h"

namespace {

using corvalinthus::Action;
using corvalinthus::ActionRecord;
using corvalinthus::Buffer;
using corvalinthus::CloudControl;
using corvalinthus::PerformanceProbe;

const int kSourceUId = 1;
const int kSinkUId = 2;
const int kMoreSourceUIds = 10;  // source slice i > 0 gets 10 + i
const int kCounterUIds = 101;    // counter slice i gets 101 + i
const int kMostSlices = 64;

char* mutableText(std::string& text) { return &text[0]; }

// One operator of the pipeline and where its slices go. Written in init
// only, read afterwards.
struct Stage {
  std::string name;    // operator name
  std::string prefix;  // of its settings: "source", "counter", "sink"
  std::vector<std::string> nodes;  // slice i's node
  std::vector<int> uids;           // slice i's uid
};

class BenchManager : public corvalinthus::Manager {
 public:
  void init(CloudControl* cloudControl, char* nodeName, int nodeId, char* parameters, int size) override {
    control = cloudControl;
    std::string text = parameters != nullptr && size > 0 ? std::string(parameters, size) : std::string();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find_first_of(" \t\r\n", at);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(at, end - at);
      at = end + 1;
      size_t eq = entry.find('=');
      if (entry.empty() || eq == std::string::npos) continue;
      settings[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    statusFile = setting("statusFile");
    status("init " + std::string(nodeName != nullptr ? nodeName : ""));
    usable = planStages();
    nodeJoined(nodeName != nullptr ? nodeName : "");
  }

  char* version() override { return const_cast<char*>("1.7.3"); }
  void serializeState(std::list<Buffer*>* buffers) override {}
  void deserializeState(std::list<Buffer*>* buffers) override {}
  void onReleaseBuffer(void* buf) override {}
  void onNodeJoin(char* nodeName, int nodeId) override { nodeJoined(nodeName != nullptr ? nodeName : ""); }
  void onNodeLeave(char* nodeName, int nodeId) override {
    status("left " + std::string(nodeName != nullptr ? nodeName : ""));
  }
  void onPerformanceProbe(PerformanceProbe* performanceProbe) override {
    for (corvalinthus::SliceProbe* slice : *performanceProbe->getSliceProbes()) {
      status("queue " + std::to_string(performanceProbe->getNodeId()) + " " + std::to_string(slice->getSliceUId()) +
             " " + std::to_string(slice->getQueueSize()));
    }
  }
  void onCustomProbe(int sliceUId, void* probe, int size) override {}
  void onTimer() override {}
  void onConnectAdapter(int portId, int sourceId) override {}
  void onDisconnectAdapter(int sourceId) override {}
  void onReadAdapter(void* buf, int size, int sourceId) override {}

  void onActionCompleted(ActionRecord* record) override {
    const Action action = record->getAction();
    const int uid = record->getPayload4();
    if (isFailure(action)) {
      const char* message = record->getMessage();
      status("FAILED " + std::to_string(static_cast<int>(action)) + " " + (message != nullptr ? message : ""));
      return;
    }
    switch (action) {
      case Action::CreateOperator_SUCCESS:
        status("created " + std::string(record->getPayload1()));
        operatorReady();
        return;
      case Action::WireOperator_SUCCESS: {
        status("wired");
        {
          std::lock_guard<std::mutex> guard(lock);
          if (++wired != static_cast<int>(stages.size()) - 1) return;
        }
        for (const Stage& stage : stages) {
          for (size_t i = 0; i < stage.uids.size(); ++i) deploy(stage, static_cast<int>(i));
        }
        return;
      }
      case Action::DeployOperatorSlice_SUCCESS: {
        status("deployed " + std::to_string(uid));
        {
          std::lock_guard<std::mutex> guard(lock);
          if (++deployed != sliceCount()) return;
        }
        launch(stages.front());
        return;
      }
      case Action::LaunchOperatorSlice_SUCCESS: {
        status("launched " + std::to_string(uid));
        auto it = stageOfUId.find(uid);
        if (it == stageOfUId.end()) return;
        const size_t index = it->second;
        {
          std::lock_guard<std::mutex> guard(lock);
          if (++launched[index] != static_cast<int>(stages[index].uids.size())) return;
        }
        if (index + 1 < stages.size()) {
          launch(stages[index + 1]);
        } else {
          status("running");
        }
        return;
      }
      default:
        return;
    }
  }

 private:
  static bool isFailure(Action action) {
    // Every failed outcome is the even value after its success.
    int value = static_cast<int>(action);
    return value > 0 && value % 2 == 0;
  }

  std::string setting(const std::string& key) const {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  }

  // A slice count from the settings: `fallback` when absent, -1 when it is
  // not a whole number in 0 .. kMostSlices.
  int sliceSetting(const std::string& key, int fallback) const {
    const std::string text = setting(key);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < 0 || value > kMostSlices) return -1;
    return static_cast<int>(value);
  }

  // The stages in launch order (downstream first): sink, counter when
  // asked for, source. False, with a status line, when the settings
  // cannot be used.
  bool planStages() {
    const int sources = sliceSetting("sourceSlices", 1);
    const int counters = sliceSetting("counterSlices", 0);
    if (sources < 1 || counters < 0) {
      status("FAILED parameters: sourceSlices must be 1 to " + std::to_string(kMostSlices) +
             ", counterSlices 0 to " + std::to_string(kMostSlices));
      return false;
    }
    stages.push_back(Stage{"benchSink", "sink", {setting("sinkNode")}, {kSinkUId}});
    if (counters > 0) {
      std::vector<std::string> names;
      std::string list = setting("counterNodes");
      if (list.empty()) list = setting("sinkNode");
      size_t at = 0;
      while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) names.push_back(list.substr(at, end - at));
        at = end + 1;
      }
      if (names.empty()) {
        status("FAILED parameters: counterNodes names no node");
        return false;
      }
      Stage counter{"benchCounter", "counter", {}, {}};
      for (int i = 0; i < counters; ++i) {
        counter.nodes.push_back(names[static_cast<size_t>(i) % names.size()]);
        counter.uids.push_back(kCounterUIds + i);
      }
      stages.push_back(counter);
    }
    Stage source{"benchSource", "source", {}, {}};
    for (int i = 0; i < sources; ++i) {
      source.nodes.push_back(setting("sourceNode"));
      source.uids.push_back(i == 0 ? kSourceUId : kMoreSourceUIds + i);
    }
    stages.push_back(source);
    for (size_t index = 0; index < stages.size(); ++index) {
      for (int uid : stages[index].uids) stageOfUId[uid] = index;
      for (const std::string& node : stages[index].nodes) needed.insert(node);
    }
    launched.assign(stages.size(), 0);
    return true;
  }

  int sliceCount() const {
    int count = 0;
    for (const Stage& stage : stages) count += static_cast<int>(stage.uids.size());
    return count;
  }

  // Each operator is ready twice: once created, once its record written
  // (the creation's outcome may arrive before or after that). The wirings,
  // each stage's operator to the next one downstream, come after all of
  // them.
  void operatorReady() {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (++ready != 2 * static_cast<int>(stages.size())) return;
    }
    for (size_t index = stages.size() - 1; index > 0; --index) {
      std::string from = stages[index].name;
      std::string to = stages[index - 1].name;
      control->wireOperator(mutableText(from), mutableText(to));
    }
  }

  void nodeJoined(const std::string& node) {
    status("joined " + node);
    {
      std::lock_guard<std::mutex> guard(lock);
      joined.insert(node);
      if (started || !usable) return;
      for (const std::string& name : needed) {
        if (joined.count(name) == 0) return;
      }
      started = true;
    }
    for (const Stage& stage : stages) createOperator(stage);
  }

  // The operator's record entries, then its own parameters as one
  // blank-separated text.
  void createOperator(const Stage& stage) {
    std::string operatorName = stage.name;
    const std::string recordPrefix = stage.prefix + "Record.";
    const std::string ownPrefix = stage.prefix + ".";
    // The engine reports a refused request by raising its own exception
    // type, which a plug-in cannot name.
    try {
      std::unique_ptr<corvalinthus::OperatorConfig> config(control->createOperator(mutableText(operatorName)));
      if (!config) {
        status("FAILED create " + operatorName);
        return;
      }
      std::map<std::string, std::string> record = {{"layerType", "noorder"},
                                                   {"libraryPath", setting(stage.prefix + "Library")}};
      std::string own;
      for (const auto& entry : settings) {
        if (entry.first.compare(0, recordPrefix.size(), recordPrefix) == 0) {
          record[entry.first.substr(recordPrefix.size())] = entry.second;
        } else if (entry.first.compare(0, ownPrefix.size(), ownPrefix) == 0) {
          own += (own.empty() ? "" : " ") + entry.first.substr(ownPrefix.size()) + "=" + entry.second;
        }
      }
      // The slice count is the manager's to decide: its deployments follow it.
      record["slices"] = std::to_string(stage.uids.size());
      for (auto& entry : record) {
        std::string key = entry.first;
        std::string value = entry.second;
        config->setParameter(mutableText(key), mutableText(value));
      }
      std::string parametersKey = "parameters";
      config->setParameter(mutableText(parametersKey), mutableText(own), static_cast<int>(own.size()));
    } catch (...) {
      status("FAILED create " + operatorName);
      return;
    }
    operatorReady();
  }

  void deploy(const Stage& stage, int sliceId) {
    std::string nodeName = stage.nodes[static_cast<size_t>(sliceId)];
    std::string operatorName = stage.name;
    control->deployOperatorSlice(mutableText(nodeName), mutableText(operatorName), sliceId,
                                 stage.uids[static_cast<size_t>(sliceId)]);
  }

  void launch(const Stage& stage) {
    for (int uid : stage.uids) control->launchOperatorSlice(uid);
  }

  // One line appended with one write, so lines of different threads never
  // mix.
  void status(const std::string& line) {
    if (statusFile.empty()) return;
    std::string text = line + "\n";
    int fd = open(statusFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
  }

  CloudControl* control = nullptr;
  // Written in init only.
  std::map<std::string, std::string> settings;
  std::string statusFile;
  bool usable = false;              // the settings made a plan
  std::vector<Stage> stages;        // launch order, downstream first
  std::map<int, size_t> stageOfUId; // slice uid -> index into stages
  std::set<std::string> needed;     // nodes that must join first

  std::mutex lock;  // guards the members below
  std::set<std::string> joined;
  bool started = false;
  int ready = 0;        // see operatorReady
  int wired = 0;        // successful wirings
  int deployed = 0;     // successful deployments
  std::vector<int> launched;  // started slices per stage
};

}  // namespace

extern "C" corvalinthus::Manager* managerInstance() { return new BenchManager(); }
