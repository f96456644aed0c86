// A sample manager that echoes what the engine tells it. Every callback is
// reported back as one text line, sent as the node parameter "echo" of the
// manager's own node; an adapter connection is read in blocks of four bytes,
// each written back to it. Two outcomes also lead to a request: a created operator gets slice 0
// deployed on the manager's node (slice uid = its echo line number), and a
// deployed slice is started for processing. Its saved state is the number of
// lines it has echoed, which a restoring manager adds to its own.
//
// It shows what every manager library does: the unmangled factory, the
// version text, requests issued from callbacks, reading probe reports and
// action records during the call only, state blocks handed to the engine
// and freed when they come back through onReleaseBuffer.
//
// The same source builds the libraries that exercise the manager loader's
// checks: ECHO_VERSION sets the text version() returns, ECHO_NULL_FACTORY
// makes the factory return null, ECHO_NO_FACTORY exports the factory under
// another name, and ECHO_THROWING makes every callback after
// deserializeState throw a std::runtime_error once it has echoed its line
// (and init throw one when its parameters are "fail init").
//
// Threads: callbacks may run at the same time on different I/O threads. The
// shared state is the atomic line counter and the adapter read buffers under
// their own lock; no lock is held while the control interface is called,
// since an outcome may be delivered on the calling thread before the call
// returns.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <stdexcept>

#include "corvalinthus/Manager.h"
#include "corvalinthus/Version.h"

#ifndef ECHO_VERSION
#define ECHO_VERSION CORVALINTHUS_VERSION
#endif

namespace {

using corvalinthus::Action;
using corvalinthus::ActionRecord;
using corvalinthus::Buffer;
using corvalinthus::CloudControl;
using corvalinthus::PerformanceProbe;

// Bytes an adapter connection is echoed in.
const int kEchoBlock = 4;

std::string text(const char* s) { return s == nullptr ? std::string("(null)") : std::string(s); }

std::string bytes(const void* data, int size) {
  return size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
}

std::string number(int64_t value) { return std::to_string(value); }

std::string joined(std::initializer_list<int64_t> values) {
  std::string out;
  for (int64_t value : values) out += (out.empty() ? "" : "/") + number(value);
  return out;
}

std::string share(float value) {
  char out[32];
  snprintf(out, sizeof out, "%g", static_cast<double>(value));
  return out;
}

class EchoManager : public corvalinthus::Manager {
 public:
  void init(CloudControl* cloudControl, char* nodeName, int nodeId, char* parameters, int size) override {
    control = cloudControl;
    ownNode = text(nodeName);
    echo("init " + ownNode + " " + number(nodeId) + " " + bytes(parameters, size));
#ifdef ECHO_THROWING
    if (bytes(parameters, size) == "fail init") throw std::runtime_error("echo manager fails in init");
#endif
  }

  char* version() override { return const_cast<char*>(ECHO_VERSION); }

  // One block: the line count as 8 little-endian bytes.
  void serializeState(std::list<Buffer*>* buffers) override {
    uint64_t count = static_cast<uint64_t>(lines.load());
    unsigned char* block = new unsigned char[8];
    for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(count >> (8 * i));
    buffers->push_back(new Buffer(block, 8));
  }

  // Counts on from the saved count(s); blocks of another size are ignored.
  void deserializeState(std::list<Buffer*>* buffers) override {
    for (Buffer* buffer : *buffers) {
      if (buffer->getSize() != 8) continue;
      const unsigned char* block = static_cast<const unsigned char*>(buffer->getData());
      uint64_t count = 0;
      for (int i = 7; i >= 0; --i) count = (count << 8) | block[i];
      lines.fetch_add(static_cast<int64_t>(count));
    }
    echo("restored " + number(static_cast<int64_t>(buffers->size())));
  }

  void onReleaseBuffer(void* buf) override {
    delete[] static_cast<unsigned char*>(buf);
    echo("released");
  }

  void onNodeJoin(char* nodeName, int nodeId) override { echo("join " + text(nodeName) + " " + number(nodeId)); }

  void onNodeLeave(char* nodeName, int nodeId) override { echo("leave " + text(nodeName) + " " + number(nodeId)); }

  // One line: the report's header, then per view its name and its figures
  // in slot order, joined by "/" (the network view: receive ":" send).
  void onPerformanceProbe(PerformanceProbe* probe) override {
    std::string line = "probe " + number(probe->getTimestamp()) + " " + text(probe->getNodeName()) + " " +
                       number(probe->getNodeId());
    for (corvalinthus::CPUProbe* cpu : *probe->getCPUProbes()) {
      line += " cpu" + number(cpu->getCore()) + "=" + share(cpu->getUser()) + "/" + share(cpu->getNice()) + "/" +
              share(cpu->getSys()) + "/" + share(cpu->getIdle()) + "/" +
              joined({cpu->getIowait(), cpu->getIrq(), cpu->getSoftirq()});
    }
    for (corvalinthus::NetworkProbe* nic : *probe->getNetworkProbes()) {
      line += " " + text(nic->getNICName()) + "=" +
              joined({nic->getReceivedBytes(), nic->getReceivedPackets(), nic->getReceivedErrors(),
                      nic->getReceivedDrop(), nic->getReceivedFifo(), nic->getReceivedFrame(),
                      nic->getReceivedCompressed(), nic->getReceivedMulticast()}) +
              ":" +
              joined({nic->getSentBytes(), nic->getSentPackets(), nic->getSentErrors(), nic->getSentDrop(),
                      nic->getSentFifo(), nic->getSentFrame(), nic->getSentCompressed(), nic->getSentMulticast()});
    }
    for (corvalinthus::SliceProbe* slice : *probe->getSliceProbes()) {
      line += " " + text(slice->getOperatorName()) + "=" +
              joined({slice->getOperatorId(), slice->getSliceId(), slice->getSliceUId(), slice->getDataVolumeIn(),
                      slice->getEventCountIn(), slice->getDataVolumeOut(), slice->getEventCountOut(),
                      slice->getEventCountProcessing(), slice->getStateSize(), slice->getProcessingTime(),
                      slice->getQueueItemCount(), slice->getQueueSize(), slice->getQueueTimestamp()}) +
              "/" + bytes(slice->getCustomPayload(), slice->getCustomPayloadSize());
    }
    echo(line);
  }

  void onCustomProbe(int sliceUId, void* probe, int size) override {
    echo("custom " + number(sliceUId) + " " + bytes(probe, size));
  }

  void onActionCompleted(ActionRecord* record) override {
    Action action = record->getAction();
    int64_t line = echo("completed " + number(action) + " " + text(record->getPayload1()) + "|" +
                        text(record->getPayload2()) + "|" + text(record->getPayload3()) + "|" +
                        number(record->getPayload4()) + "|" + number(record->getPayload5()) + "|" +
                        number(record->getPayload6()) + "|" + number(record->getPayload7()) + "|" +
                        text(record->getMessage()));
    if (action == corvalinthus::CreateOperator_SUCCESS) {
      std::string operatorName = text(record->getPayload1());
      control->deployOperatorSlice(&ownNode[0], &operatorName[0], 0, static_cast<int>(line));
    } else if (action == corvalinthus::DeployOperatorSlice_SUCCESS) {
      control->launchOperatorSlice(record->getPayload4(), CloudControl::PROCESS);
    }
  }

  void onTimer() override { echo("timer"); }

  // Each adapter connection gets its own read buffer, kept until the manager
  // is deleted: the engine may still be filling it when the connection's
  // loss is reported.
  void onConnectAdapter(int portId, int sourceId) override {
    char* buf = new char[kEchoBlock];
    {
      std::lock_guard<std::mutex> guard(readBuffersLock);
      readBuffers.emplace_back(buf);
    }
    echo("connect " + number(portId) + " " + number(sourceId));
    control->readAdapter(buf, kEchoBlock, sourceId);
  }

  void onDisconnectAdapter(int sourceId) override { echo("disconnect " + number(sourceId)); }

  // Writes the block back and waits for the next one in the same buffer.
  void onReadAdapter(void* buf, int size, int sourceId) override {
    echo("read " + number(size) + " " + number(sourceId));
    control->writeAdapter(buf, size, sourceId);
    control->readAdapter(buf, size, sourceId);
  }

 private:
  // Sends one line and returns its number, counted from 1.
  int64_t echo(std::string line) {
    int64_t number = lines.fetch_add(1) + 1;
    char key[] = "echo";
    control->updateNodeParameter(&ownNode[0], key, &line[0]);
#ifdef ECHO_THROWING
    if (line.compare(0, 5, "init ") != 0 && line.compare(0, 9, "restored ") != 0) {
      throw std::runtime_error("echo manager fails after: " + line);
    }
#endif
    return number;
  }

  CloudControl* control = nullptr;  // the engine's, valid until deletion
  std::string ownNode;              // set once in init, read-only afterwards
  std::atomic<int64_t> lines{0};    // echoed so far, the saved state
  std::mutex readBuffersLock;       // adapter callbacks may run at once
  std::vector<std::unique_ptr<char[]>> readBuffers;  // one per adapter connection
};

}  // namespace

#ifdef ECHO_NO_FACTORY
extern "C" corvalinthus::Manager* someOtherInstance() { return new EchoManager(); }
#else
extern "C" corvalinthus::Manager* managerInstance() {
#ifdef ECHO_NULL_FACTORY
  return nullptr;
#else
  return new EchoManager();
#endif
}
#endif
