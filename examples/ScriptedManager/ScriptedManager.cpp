// A manager driven by a script: it runs the script's control requests and
// waits one after the other, and writes every callback it receives to an
// output file, one line each. The end-to-end tests steer a cluster with it;
// by hand it drives a cluster step by step.
//
// Parameters (the managerParameters bytes, name=value lines, see
// SampleParameters.h):
//   script=<path>   the script, one command per line (see ScriptCommand.h)
//   output=<path>   the file the lines are appended to (created if missing)
//   timeout=<ms>    how long each wait waits at most (default 30000)
//
// Commands: createOperator NAME [KEY=VALUE...] (each pair set on the
// returned configuration), removeOperator NAME, deploy NODE OPERATOR SLICEID
// UID, remove UID, wire A B, unwire A B, launch UID [MODE], teardown UID
// [MODE] (MODE one of ALL RECEIVE CONSUME GENERATE PROCESS SEND; without it
// the one-argument request), sync SRC DEST, migrate UID DEST NODE,
// checkpoint UID, recover UID, updateNode NODE KEY VALUE, updateSlice UID
// KEY VALUE, saveState, state TEXT (the one block that saves hand out from
// now on; none before), failSave (the next save appends its block and then
// throws), shutDownNode NODE, shutDown, shutDownInTimer FILE (the next
// onTimer callback writes "timer held", waits inside the callback until
// FILE exists and then asks for the shut-down from there); and the waits
// awaitJoin N (N node joins so far), await ACTIONNAME [N] (N outcomes of
// that kind so far, default 1), awaitProbe UID MIN (the slice's eventCountIn
// summed over all performance reports so far reaches MIN) and sleep MS.
//
// Output lines:
//   join NAME ID / leave NAME ID
//   timer held          (see shutDownInTimer)
//   restored BLOCK...   (the saved state handed to deserializeState, one
//       word per block; nothing when no state was saved)
//   outcome ACTIONNAME P1 P2 P3 P4 P5 P6 P7 | MESSAGE   (line feeds of the
//       message written as "\n", a null message as "(null)")
//   probe NODEID [slice UID IN OUT QUEUE]...   (one group per slice view)
//   custom UID SIZE
//   error <what> in "<line>"   (a bad line, skipped; or an unreadable script)
//   timeout <line>             (a wait ran out; the script ends here)
//   script done                (every line ran)
// Timer and adapter callbacks write nothing.
//
// Threads: the script runs on a thread of its own, started in init and
// joined in the destructor, which also cuts short a wait or sleep in
// progress. Callbacks run on the engine's threads, at the same time as each
// other and as the script; they only update the counters below and append
// their line, both under locks that are never held while the control
// interface is called (an outcome may be delivered inside the request that
// caused it).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ActionNames.h"
#include "SampleParameters.h"
#include "ScriptCommand.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/Version.h"

namespace {

using corvalinthus::ActionRecord;
using corvalinthus::Buffer;
using corvalinthus::CloudControl;
using corvalinthus::PerformanceProbe;
using scripted::ScriptCommand;

std::string text(const char* s) { return s == nullptr ? std::string("(null)") : std::string(s); }

// The message as one line.
std::string oneLine(const char* s) {
  if (s == nullptr) return "(null)";
  std::string out;
  for (const char* c = s; *c != '\0'; ++c) out += *c == '\n' ? std::string("\\n") : std::string(1, *c);
  return out;
}

class ScriptedManager : public corvalinthus::Manager {
 public:
  ~ScriptedManager() override {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    changed.notify_all();
    if (runner.joinable()) {
      if (runner.get_id() == std::this_thread::get_id()) {
        runner.detach();
      } else {
        runner.join();
      }
    }
    if (output >= 0) close(output);
  }

  void init(CloudControl* cloudControl, char* nodeName, int nodeId, char* parameters, int size) override {
    control = cloudControl;
    sample::SampleParameters p("ScriptedManager", parameters, size, {"script", "output", "timeout"});
    scriptPath = p.getText("script", "");
    std::string outputPath = p.getText("output", "");
    timeout = std::chrono::milliseconds(p.getInt("timeout", 30000, 0, INT32_MAX));
    if (!outputPath.empty()) output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0) fprintf(stderr, "ScriptedManager cannot write output file \"%s\"\n", outputPath.c_str());
    runner = std::thread([this] { run(); });
  }

  char* version() override { return const_cast<char*>(CORVALINTHUS_VERSION); }

  // The state is the text of the last "state" line, one block.
  void serializeState(std::list<Buffer*>* buffers) override {
    std::string block;
    bool fail;
    {
      std::lock_guard<std::mutex> guard(lock);
      block = state;
      fail = failNextSave;
      failNextSave = false;
    }
    if (!block.empty()) {
      char* bytes = new char[block.size()];
      block.copy(bytes, block.size());
      buffers->push_back(new Buffer(bytes, static_cast<int>(block.size())));
    }
    if (fail) throw std::runtime_error("scripted save failure");
  }
  void deserializeState(std::list<Buffer*>* buffers) override {
    if (buffers->empty()) return;
    std::string line = "restored";
    for (Buffer* buffer : *buffers) {
      line += " " + std::string(static_cast<char*>(buffer->getData()), static_cast<size_t>(buffer->getSize()));
    }
    write(line);
  }
  void onReleaseBuffer(void* buf) override { delete[] static_cast<char*>(buf); }

  void onNodeJoin(char* nodeName, int nodeId) override {
    write("join " + text(nodeName) + " " + std::to_string(nodeId));
    count([this] { ++joins; });
  }

  void onNodeLeave(char* nodeName, int nodeId) override {
    write("leave " + text(nodeName) + " " + std::to_string(nodeId));
  }

  void onPerformanceProbe(PerformanceProbe* probe) override {
    std::string line = "probe " + std::to_string(probe->getNodeId());
    std::vector<std::pair<int, int64_t>> counts;
    for (corvalinthus::SliceProbe* slice : *probe->getSliceProbes()) {
      line += " slice " + std::to_string(slice->getSliceUId()) + " " + std::to_string(slice->getEventCountIn()) +
              " " + std::to_string(slice->getEventCountOut()) + " " + std::to_string(slice->getQueueSize());
      counts.emplace_back(slice->getSliceUId(), slice->getEventCountIn());
    }
    write(line);
    count([this, &counts] {
      for (auto& c : counts) eventsIn[c.first] += c.second;
    });
  }

  void onCustomProbe(int sliceUId, void* probe, int size) override {
    write("custom " + std::to_string(sliceUId) + " " + std::to_string(size));
  }

  void onActionCompleted(ActionRecord* record) override {
    corvalinthus::Action action = record->getAction();
    write("outcome " + sample::actionName(action) + " " + text(record->getPayload1()) + " " +
          text(record->getPayload2()) + " " + text(record->getPayload3()) + " " +
          std::to_string(record->getPayload4()) + " " + std::to_string(record->getPayload5()) + " " +
          std::to_string(record->getPayload6()) + " " + std::to_string(record->getPayload7()) + " | " +
          oneLine(record->getMessage()));
    count([this, action] { ++outcomes[static_cast<int>(action)]; });
  }

  void onTimer() override {
    std::string file;
    {
      std::lock_guard<std::mutex> guard(lock);
      file.swap(shutDownFile);
    }
    if (file.empty()) return;
    write("timer held");
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping && access(file.c_str(), F_OK) != 0) changed.wait_for(guard, std::chrono::milliseconds(25));
    guard.unlock();
    control->shutDown();
  }
  void onConnectAdapter(int portId, int sourceId) override {}
  void onDisconnectAdapter(int sourceId) override {}
  void onReadAdapter(void* buf, int size, int sourceId) override {}

 private:
  // The script thread: each line in turn, until the end, a wait that runs
  // out, or the manager's deletion.
  void run() {
    std::ifstream script(scriptPath);
    if (!script) {
      write("error cannot read script \"" + scriptPath + "\"");
      return;
    }
    std::string line;
    while (std::getline(script, line)) {
      ScriptCommand command;
      std::string error;
      ScriptCommand::Result result = ScriptCommand::parse(line, &command, &error);
      if (result == ScriptCommand::Empty) continue;
      if (result == ScriptCommand::Bad) {
        write("error " + error + " in \"" + line + "\"");
        continue;
      }
      if (!execute(command)) return;
    }
    write("script done");
  }

  // Runs one command; false when the script must end here.
  bool execute(const ScriptCommand& c) {
    std::vector<std::string> n(c.names);  // writable copies for the char* interface
    auto arg = [&n](size_t i) { return &n[i][0]; };
    auto num = [&c](size_t i) { return static_cast<int>(c.numbers[i]); };
    switch (c.verb) {
      case ScriptCommand::CreateOperator: {
        std::unique_ptr<corvalinthus::OperatorConfig> config(control->createOperator(arg(0)));
        if (config != nullptr) {
          for (auto parameter : c.parameters) config->setParameter(&parameter.first[0], &parameter.second[0]);
        }
        return true;
      }
      case ScriptCommand::RemoveOperator:
        control->removeOperator(arg(0));
        return true;
      case ScriptCommand::Deploy:
        control->deployOperatorSlice(arg(0), arg(1), num(0), num(1));
        return true;
      case ScriptCommand::Remove:
        control->removeOperatorSlice(num(0));
        return true;
      case ScriptCommand::Wire:
        control->wireOperator(arg(0), arg(1));
        return true;
      case ScriptCommand::Unwire:
        control->unwireOperator(arg(0), arg(1));
        return true;
      case ScriptCommand::Launch:
        if (c.mode < 0) {
          control->launchOperatorSlice(num(0));
        } else {
          control->launchOperatorSlice(num(0), static_cast<CloudControl::LaunchTeardownMode>(c.mode));
        }
        return true;
      case ScriptCommand::Teardown:
        if (c.mode < 0) {
          control->tearDownOperatorSlice(num(0));
        } else {
          control->tearDownOperatorSlice(num(0), static_cast<CloudControl::LaunchTeardownMode>(c.mode));
        }
        return true;
      case ScriptCommand::Sync:
        control->syncOperatorSlice(num(0), num(1));
        return true;
      case ScriptCommand::Migrate:
        control->migrateOperatorSlice(num(0), num(1), arg(0));
        return true;
      case ScriptCommand::Checkpoint:
        control->checkpointOperatorSlice(num(0));
        return true;
      case ScriptCommand::Recover:
        control->recoverOperatorSlice(num(0));
        return true;
      case ScriptCommand::UpdateNode:
        control->updateNodeParameter(arg(0), arg(1), arg(2));
        return true;
      case ScriptCommand::UpdateSlice:
        control->updateSliceParameter(num(0), arg(0), arg(1));
        return true;
      case ScriptCommand::SaveState:
        control->checkpointManagerState();
        return true;
      case ScriptCommand::State: {
        std::lock_guard<std::mutex> guard(lock);
        state = c.names[0];
        return true;
      }
      case ScriptCommand::FailSave: {
        std::lock_guard<std::mutex> guard(lock);
        failNextSave = true;
        return true;
      }
      case ScriptCommand::ShutDownNode:
        control->shutDownNode(arg(0));
        return true;
      case ScriptCommand::ShutDown:
        control->shutDown();
        return true;
      case ScriptCommand::ShutDownInTimer: {
        std::lock_guard<std::mutex> guard(lock);
        shutDownFile = c.names[0];
        return true;
      }
      case ScriptCommand::Sleep: {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::milliseconds(c.numbers[0]), [this] { return stopping; });
        return !stopping;
      }
      case ScriptCommand::AwaitJoin:
      case ScriptCommand::Await:
      case ScriptCommand::AwaitProbe:
        return await(c);
    }
    return true;
  }

  // Waits until the command's condition holds; on time-out writes the
  // timeout line. False when the script must end.
  bool await(const ScriptCommand& c) {
    std::unique_lock<std::mutex> guard(lock);
    auto reached = [this, &c] {
      switch (c.verb) {
        case ScriptCommand::AwaitJoin:
          return joins >= c.numbers[0];
        case ScriptCommand::Await:
          return outcomes[c.action] >= c.numbers[0];
        default:
          return eventsIn[static_cast<int>(c.numbers[0])] >= c.numbers[1];
      }
    };
    bool ok = changed.wait_for(guard, timeout, [this, &reached] { return stopping || reached(); });
    if (stopping) return false;
    if (ok) return true;
    guard.unlock();
    write("timeout " + c.text);
    return false;
  }

  // Changes the counters under the lock and wakes the script.
  template <typename Change>
  void count(Change change) {
    {
      std::lock_guard<std::mutex> guard(lock);
      change();
    }
    changed.notify_all();
  }

  // Appends one line with a single write, so that lines never mix.
  void write(std::string line) {
    line += '\n';
    std::lock_guard<std::mutex> guard(outputLock);
    if (output < 0) return;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(output, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  CloudControl* control = nullptr;  // the engine's, valid until deletion
  std::string scriptPath;           // set in init, read by the script thread
  std::chrono::milliseconds timeout{30000};

  std::mutex outputLock;  // one line at a time
  int output = -1;        // the output file, opened in init

  std::mutex lock;                   // guards what the waits look at:
  std::condition_variable changed;   // signalled whenever it changes
  bool stopping = false;             // the manager is being deleted
  int64_t joins = 0;                 // onNodeJoin calls so far
  std::map<int, int64_t> outcomes;   // Action value -> outcomes so far
  std::map<int, int64_t> eventsIn;   // slice uid -> eventCountIn summed
  std::string state;                 // the block saves hand out; none when empty
  bool failNextSave = false;         // the next serializeState throws
  std::string shutDownFile;          // the next onTimer waits for it, then shuts down

  std::thread runner;  // the script thread, started last in init
};

}  // namespace

extern "C" corvalinthus::Manager* managerInstance() { return new ScriptedManager(); }
