// A sample sink: records every event it receives in a file and emits
// nothing.
//
// Parameters (name=value entries, see SampleParameters.h):
//   file=<path>       the file written (required; without it the sink only
//                     counts); "{slice}" in it is replaced by the slice id,
//                     so that the slices of one sink can write apart
//   mode=lines|values|count
//                     lines (default): one line "<key> <payload size>\n"
//                     appended per event; values: one line
//                     "<key> <value>\n" per event, the value being an
//                     8-byte payload read as a little-endian signed 64-bit
//                     integer (a counter's output), or for a 24-byte
//                     payload (a counter's output with checksum=1) one line
//                     "<key> <count> <checksum> <smallest number>\n" (the
//                     checksum unsigned); other payloads give
//                     "<key> size <payload size>\n"; count: the file holds
//                     "<events received>\n", replaced as a whole (written
//                     beside it and renamed, so a reader never sees half)
//   flushEvery=<int>  >= 1 (default 1): the file is brought up to date
//                     after every so many events, on every generate call
//                     (so a slice whose operator sets "timerInterval" also
//                     writes out a quiet tail that often), and always when
//                     the operator is deleted
//   probeEvery=<int>  >= 0 (default 0: never): after every so many events
//                     the slice sends the manager a custom probe whose 8
//                     bytes are the number of events it has received so
//                     far (a little-endian signed 64-bit integer), so that
//                     the manager sees the sink's progress
// e.g. "file=/tmp/out-{slice}.txt mode=lines flushEvery=100". Lines are
// appended to what the file already holds, each flush with one write to a
// file opened for appending, so slices sharing one file never split a
// line. A file that cannot be written is reported on standard error once.
//
// The sink keeps no state (bucket -1), so process may run for several
// events at once, and generate beside them; the pending lines and the count
// are guarded by a lock.
// A probe is sent after the lock is released, through the collector of the
// call whose event reached the multiple; probes of concurrent calls may
// therefore reach the manager out of count order.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "SampleOperator.h"
#include "SampleParameters.h"

namespace {

class RecordingSink : public sample::SampleOperator {
 public:
  ~RecordingSink() override {
    std::lock_guard<std::mutex> guard(lock);
    flushLocked();
  }

  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("RecordingSink", parameters, size, {"file", "mode", "flushEvery", "probeEvery"});
    file = p.getPath("file", sliceId);
    std::string mode = p.getText("mode", "lines");
    if (mode != "lines" && mode != "values" && mode != "count") {
      fprintf(stderr, "RecordingSink ignores mode=%s\n", mode.c_str());
    }
    countOnly = mode == "count";
    values = mode == "values";
    flushEvery = p.getInt("flushEvery", 1, 1, INT32_MAX);
    probeEvery = p.getInt("probeEvery", 0, 0, INT32_MAX);
  }

  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    int64_t count;
    {
      std::lock_guard<std::mutex> guard(lock);
      count = ++received;
      if (values) {
        pending += std::to_string(key) + valuesText(payload, size) + "\n";
      } else if (!countOnly) {
        pending += std::to_string(key) + " " + std::to_string(size) + "\n";
      }
      if (++unflushed >= flushEvery) flushLocked();
    }
    if (probeEvery > 0 && count % probeEvery == 0) sendProbe(count, collector);
  }

  // A timed flush: what arrived since the last one reaches the file even
  // when no further event comes. Never ends, so the timer keeps running.
  bool generate(corvalinthus::Collector* collector) override {
    std::lock_guard<std::mutex> guard(lock);
    if (unflushed > 0) flushLocked();
    return true;
  }

 private:
  static uint64_t valueOf(const void* payload, int offset) {
    const unsigned char* bytes = static_cast<const unsigned char*>(payload) + offset;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
  }

  // What follows the key on a line of the values mode.
  static std::string valuesText(const void* payload, int size) {
    if (size == 8) return " " + std::to_string(static_cast<int64_t>(valueOf(payload, 0)));
    if (size == 24) {
      return " " + std::to_string(static_cast<int64_t>(valueOf(payload, 0))) + " " +
             std::to_string(valueOf(payload, 8)) + " " + std::to_string(static_cast<int64_t>(valueOf(payload, 16)));
    }
    return " size " + std::to_string(size);
  }

  static void sendProbe(int64_t count, corvalinthus::Collector* collector) {
    unsigned char bytes[8];
    uint64_t value = static_cast<uint64_t>(count);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    // The engine copies the bytes before the call returns.
    collector->sendCustomProbe(bytes, sizeof bytes);
  }

  void flushLocked() {
    unflushed = 0;
    if (file.empty() || failed) return;
    bool ok = countOnly ? writeCount() : appendPending();
    if (!ok) {
      failed = true;
      perror(("RecordingSink cannot write " + file).c_str());
    }
  }

  bool appendPending() {
    if (pending.empty()) return true;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t written = write(fd, pending.data(), pending.size());
    bool ok = written == static_cast<ssize_t>(pending.size());
    ok = close(fd) == 0 && ok;
    pending.clear();
    return ok;
  }

  bool writeCount() {
    const std::string temporary = file + ".part" + std::to_string(getpid());
    const std::string text = std::to_string(received) + "\n";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), file.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
  }

  std::string file;
  bool countOnly = false;
  bool values = false;
  int64_t flushEvery = 1;
  int64_t probeEvery = 0;  // 0: the sink sends no probes

  std::mutex lock;       // guards everything below
  int64_t received = 0;  // events seen by this slice
  int64_t unflushed = 0; // events since the last flush
  std::string pending;   // lines not yet appended
  bool failed = false;   // reported once; no further writes
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new RecordingSink(); }
