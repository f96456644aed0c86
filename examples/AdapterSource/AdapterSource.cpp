// A sample source fed by an external program: when its slice starts
// generating, it listens on an adapter port; every program that connects
// sends fixed-size records, and each record leaves as one event whose key
// is the record's first four bytes (a little-endian signed 32-bit integer)
// and whose payload is the whole record.
//
// Parameters (name=value entries, see SampleParameters.h):
//   host=<text>        address listened on (default 127.0.0.1)
//   port=<int>         1 .. 65535 (required); slice n listens on port + n,
//                      so that the slices of one node listen apart
//   recordSize=<int>   bytes per record, 4 .. 65536 (default 16)
// e.g. "port=17000 recordSize=32". The slice must generate once: its
// operator sets "timerInterval" to 0 or more. A port that cannot be bound
// is reported on standard error and the slice then receives nothing.
//
// Each record first re-enters this operator's own slices (the layer routes
// adapter outputs by key) and process sends a copy downstream. Output
// timestamps count the records of the slice from 1. A record cut short by
// the program's end is dropped.
//
// Memory: every connection has its own record buffer, handed to the
// engine's read; a buffer is kept until the operator goes, since a read may
// still be pending when the connection is reported closed.
//
// Threads: generate may run on several generator tasks, the adapter
// callbacks of different connections on different I/O threads, process on
// several processing threads; the listener and the buffers are guarded by
// a lock, the timestamp counters are atomic.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SampleOperator.h"
#include "SampleParameters.h"

namespace {

class AdapterSource : public sample::SampleOperator {
 public:
  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("AdapterSource", parameters, size, {"host", "port", "recordSize"});
    host = p.getText("host", "127.0.0.1");
    int64_t first = p.getInt("port", 0, 1, 65535);
    if (first == 0) fprintf(stderr, "AdapterSource needs port=<1 .. 65535>\n");
    port = first == 0 || first + sliceId > 65535 ? 0 : static_cast<int>(first + sliceId);
    recordSize = static_cast<int>(p.getInt("recordSize", 16, 4, 65536));
  }

  // The first call listens; no further calls are needed.
  bool generate(corvalinthus::Collector* collector) override {
    std::lock_guard<std::mutex> guard(lock);
    if (bound || port == 0) return false;
    bound = true;
    if (collector->bindAdapter(&host[0], port) == 0) {
      fprintf(stderr, "AdapterSource cannot listen on %s:%d\n", host.c_str(), port);
    }
    return false;
  }

  void onConnectAdapter(int portId, int sourceId, corvalinthus::Collector* collector) override {
    char* buffer;
    {
      std::lock_guard<std::mutex> guard(lock);
      std::vector<char>& slot = buffers[sourceId];
      slot.resize(static_cast<size_t>(recordSize));
      buffer = slot.data();
    }
    collector->readAdapter(buffer, recordSize, sourceId);
  }

  void onReadAdapter(void* buf, int size, int sourceId, corvalinthus::Collector* collector) override {
    if (size == recordSize) {
      uint8_t* bytes = static_cast<uint8_t*>(buf);
      uint32_t raw = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                     static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
      int key = static_cast<int32_t>(raw);
      void* payload = collector->allocEvent(key, nextRecord.fetch_add(1) + 1, size);
      if (payload != nullptr) std::memcpy(payload, buf, static_cast<size_t>(size));
      collector->commit();
    }
    // The record has been copied out: the buffer takes the next one.
    collector->readAdapter(buf, recordSize, sourceId);
  }

  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    void* copy = collector->allocEvent(key, nextForwarded.fetch_add(1) + 1, size);
    if (copy != nullptr) std::memcpy(copy, payload, static_cast<size_t>(size));
  }

 private:
  std::string host = "127.0.0.1";
  int port = 0;  // 0: none to listen on
  int recordSize = 16;

  std::mutex lock;  // guards bound and buffers
  bool bound = false;
  std::map<int, std::vector<char>> buffers;  // by source id; kept until the operator goes
  std::atomic<int64_t> nextRecord{0};     // records read
  std::atomic<int64_t> nextForwarded{0};  // records sent downstream
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new AdapterSource(); }
