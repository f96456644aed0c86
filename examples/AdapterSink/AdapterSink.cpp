// A sample sink that hands what it receives to an external program: its
// slice connects out to the program from generate() and writes one record
// per event. The stream carries no framing of its own, so each record is a
// 4-byte little-endian length followed by that many bytes of text, one line:
//   "<key> <count> <checksum> <smallest>\n"
//                                for a counter's 24-byte output (KeyCounter
//                                with checksum=1; the checksum unsigned),
//                                as scripts/check-counts.py reads them,
//   "<key> <value>\n"             for an 8-byte payload (a little-endian
//                                signed 64-bit integer),
//   "<key> size <payload size>\n" for any other payload.
//
// Parameters (name=value entries, see SampleParameters.h):
//   host=<text>   the program's address (default 127.0.0.1)
//   port=<int>    1 .. 65535 (required); slice n connects to port + n
// e.g. "port=18000". The operator sets "timerInterval" to 0 or more (in
// microseconds): generate() connects, and is called again at that interval
// until the connection is up, so a program that is not listening yet (or
// whose connect failed) is tried again. Records of events that arrive
// before the connection is up wait in memory and are written once it is;
// after the connection broke, records are counted and dropped.
//
// The connect is asynchronous: connectToAdapter returns at once and
// onConnectAdapter reports the connection (or, with source id -1, the
// failure) on an I/O thread, possibly while generate still runs. Writes are
// synchronous and the buffer stays this operator's.
//
// Threads: generate on generator tasks, process on several processing
// threads (the sink keeps no state, bucket -1), onConnectAdapter and
// onDisconnectAdapter on I/O threads; everything is guarded by one lock,
// held across each write so that records of concurrent events never
// interleave.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "SampleOperator.h"
#include "SampleParameters.h"
#include "SamplePayload.h"

namespace {

class AdapterSink : public sample::SampleOperator {
 public:
  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("AdapterSink", parameters, size, {"host", "port"});
    host = p.getText("host", "127.0.0.1");
    int64_t first = p.getInt("port", 0, 1, 65535);
    if (first == 0) fprintf(stderr, "AdapterSink needs port=<1 .. 65535>\n");
    port = first == 0 || first + sliceId > 65535 ? 0 : static_cast<int>(first + sliceId);
  }

  // Connects when no connect is under way; true (call again) until the
  // connection is up.
  bool generate(corvalinthus::Collector* collector) override {
    std::lock_guard<std::mutex> guard(lock);
    if (port == 0 || state == Connected || state == Broken) return false;
    if (state == Idle) {
      // Returns at once; the outcome comes as onConnectAdapter.
      connecting = collector->connectToAdapter(&host[0], port);
      state = connecting == -1 ? Idle : Connecting;
    }
    return true;
  }

  void onConnectAdapter(int portId, int sourceId, corvalinthus::Collector* collector) override {
    std::lock_guard<std::mutex> guard(lock);
    if (portId != connecting || state != Connecting) return;
    if (sourceId < 0) {
      state = Idle;  // the next generate call tries again
      return;
    }
    source = sourceId;
    state = Connected;
    if (!pending.empty()) collector->writeAdapter(&pending[0], static_cast<int>(pending.size()), source);
    pending.clear();
  }

  void onDisconnectAdapter(int sourceId, corvalinthus::Collector* collector) override {
    std::lock_guard<std::mutex> guard(lock);
    if (sourceId == source) state = Broken;
  }

  void process(int key, void* payload, int size, void* state_, corvalinthus::Collector* collector) override {
    std::string record = frame(line(key, static_cast<const unsigned char*>(payload), size));
    std::lock_guard<std::mutex> guard(lock);
    switch (state) {
      case Connected:
        collector->writeAdapter(&record[0], static_cast<int>(record.size()), source);
        break;
      case Broken:
        ++dropped;
        break;
      default:
        pending += record;
        break;
    }
  }

 private:
  enum State { Idle, Connecting, Connected, Broken };

  static std::string line(int key, const unsigned char* payload, int size) {
    char text[96];
    if (size == 24) {
      snprintf(text, sizeof text, "%d %lld %llu %lld\n", key, static_cast<long long>(sample::getInt64(payload)),
               static_cast<unsigned long long>(sample::getInt64(payload + 8)),
               static_cast<long long>(sample::getInt64(payload + 16)));
    } else if (size == 8) {
      snprintf(text, sizeof text, "%d %lld\n", key, static_cast<long long>(sample::getInt64(payload)));
    } else {
      snprintf(text, sizeof text, "%d size %d\n", key, size);
    }
    return text;
  }

  // The line behind its 4-byte little-endian length.
  static std::string frame(const std::string& text) {
    std::string record(4, '\0');
    uint32_t length = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) record[i] = static_cast<char>(length >> (8 * i));
    return record + text;
  }

  std::string host = "127.0.0.1";
  int port = 0;  // 0: nowhere to connect

  std::mutex lock;  // guards everything below, and each write
  State state = Idle;
  int connecting = -1;  // port id of the connect under way
  int source = -1;      // the connection's source id once it is up
  std::string pending;  // records waiting for the connection
  int64_t dropped = 0;  // records lost after the connection broke
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new AdapterSink(); }
