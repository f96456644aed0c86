// The cross-node bench's manager: sets up one source slice on one node and
// one sink slice on another, joined by an event wiring, and starts them.
// Once both nodes have joined it creates the two operators (layer type
// "noorder", one slice each) with their records and parameters, wires the
// source to the sink, deploys the sink's slice (uid 2) and the source's
// (uid 1), starts the sink and then the source. Every step and every
// outcome is appended as one line to the status file, so the bench driver
// can tell "running" from a failure and show why.
//
// Parameters (the node setting managerParameters; entries separated by
// blanks or line breaks):
//   sourceNode=<name> sinkNode=<name>         nodes of the two slices
//   sourceLibrary=<path> sinkLibrary=<path>   the operators' libraries
//   statusFile=<path>                         where the lines go
//   source.<key>=<value>   one entry of the source's own parameters
//                          (Operator::init), e.g. source.payloadSize=100
//   sink.<key>=<value>     likewise for the sink
//   sourceRecord.<key>=<value>  a key of the source operator's record, e.g.
//                          sourceRecord.sendingBatchSize=65536,
//                          sourceRecord.timerInterval=0
//   sinkRecord.<key>=<value>    likewise for the sink
// Status lines: "joined <node>", "created <operator>", "wired", "deployed
// <uid>", "launched <uid>", "running" once both are started, and "FAILED
// <action> <message>" for any failed outcome.
//
// Threads: callbacks may run at once on different I/O threads and an
// outcome may arrive on the thread that issued the request, so the state
// sits under a lock that is never held across a call to the control
// interface.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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

const char kSource[] = "benchSource";
const char kSink[] = "benchSink";
const int kSourceUId = 1;
const int kSinkUId = 2;

char* mutableText(std::string& text) { return &text[0]; }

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
  void onPerformanceProbe(PerformanceProbe* performanceProbe) override {}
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
      case Action::WireOperator_SUCCESS:
        status("wired");
        deploy(setting("sinkNode"), kSink, kSinkUId);
        deploy(setting("sourceNode"), kSource, kSourceUId);
        return;
      case Action::DeployOperatorSlice_SUCCESS: {
        status("deployed " + std::to_string(uid));
        std::lock_guard<std::mutex> guard(lock);
        if (++deployed != 2) return;
        break;
      }
      case Action::LaunchOperatorSlice_SUCCESS:
        status("launched " + std::to_string(uid));
        if (uid == kSinkUId) {
          control->launchOperatorSlice(kSourceUId);
        } else if (uid == kSourceUId) {
          status("running");
        }
        return;
      default:
        return;
    }
    // Both slices deployed.
    control->launchOperatorSlice(kSinkUId);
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

  // Each operator is ready twice: once created, once its record written
  // (the creation's outcome may arrive before or after that). The wiring
  // comes after all four.
  void operatorReady() {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (++ready != 4) return;
    }
    std::string source = kSource;
    std::string sink = kSink;
    control->wireOperator(mutableText(source), mutableText(sink));
  }

  void nodeJoined(const std::string& node) {
    status("joined " + node);
    {
      std::lock_guard<std::mutex> guard(lock);
      joined.insert(node);
      if (started || joined.count(setting("sourceNode")) == 0 || joined.count(setting("sinkNode")) == 0) return;
      started = true;
    }
    createOperator(kSource, "sourceLibrary", "source.", "sourceRecord.");
    createOperator(kSink, "sinkLibrary", "sink.", "sinkRecord.");
  }

  // The operator's record entries, then its own parameters as one
  // blank-separated text.
  void createOperator(const char* name, const char* libraryKey, const std::string& ownPrefix,
                      const std::string& recordPrefix) {
    std::string operatorName = name;
    // The engine reports a refused request by raising its own exception
    // type, which a plug-in cannot name.
    try {
      std::unique_ptr<corvalinthus::OperatorConfig> config(control->createOperator(mutableText(operatorName)));
      if (!config) {
        status("FAILED create " + operatorName);
        return;
      }
      std::map<std::string, std::string> record = {{"layerType", "noorder"}, {"slices", "1"},
                                                   {"libraryPath", setting(libraryKey)}};
      std::string own;
      for (const auto& entry : settings) {
        if (entry.first.compare(0, recordPrefix.size(), recordPrefix) == 0) {
          record[entry.first.substr(recordPrefix.size())] = entry.second;
        } else if (entry.first.compare(0, ownPrefix.size(), ownPrefix) == 0) {
          own += (own.empty() ? "" : " ") + entry.first.substr(ownPrefix.size()) + "=" + entry.second;
        }
      }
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

  void deploy(const std::string& node, const char* name, int uid) {
    std::string nodeName = node;
    std::string operatorName = name;
    control->deployOperatorSlice(mutableText(nodeName), mutableText(operatorName), 0, uid);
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
  std::map<std::string, std::string> settings;  // written in init only
  std::string statusFile;

  std::mutex lock;  // guards the four below
  std::set<std::string> joined;
  bool started = false;
  int ready = 0;     // see operatorReady
  int deployed = 0;
};

}  // namespace

extern "C" corvalinthus::Manager* managerInstance() { return new BenchManager(); }
