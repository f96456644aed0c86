// A sample operator: counts the events of every key. Each state bucket keeps
// the counts of the keys it owns (bucket = key modulo the bucket count), and
// for every input event the operator emits one output event under the same
// key whose 8-byte little-endian payload is the key's new count.
//
// With checksum=1 it also keeps, per key, the checksum of the event numbers
// it counted (the sum of sample::numberMix over the numbers that the keyed
// source put in the payloads, see SamplePayload.h) and the smallest number
// counted, and its output payload is 24 bytes: count, checksum, smallest
// number (little-endian 64-bit each). So a reader tells an exact count from
// one that lost an event and doubled another, and an output computed from a
// state that never saw the key's first events (a fresh state after a loss)
// from one computed from the whole history.
//
// It shows what every operator library does: the unmangled factory, the
// version text, per-bucket state with serialisation for checkpoints and
// replica synchronisation, output payloads on its own memory that come back
// through onReleaseBuffer, and the state bucket chosen per event.
//
// Parameters (name=value entries, see SampleParameters.h):
//   releaseFile=<path>  when set, the operator writes one line into this
//                       file (replacing it) when it is deleted:
//                       "emitted <E> released <R> stateBuffers <S> stateReleased <T>\n"
//                       with the blocks it handed over through emitEvent
//                       and serializeState and those that came back through
//                       onReleaseBuffer; since every block comes back once
//                       before the operator is deleted, E = R and S = T.
//                       "{slice}" in the path is replaced by the slice id.
//   checksum=0|1        see above (default 0); the state's serialized form
//                       depends on it, so every slice of one operator uses
//                       the same value
//
// Threads: process and stateAccess for different buckets may run at the
// same time; one bucket's state is touched only under that bucket's lock,
// which the engine holds. The timestamp and block counters are atomic.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <string>

#include "SampleOperator.h"
#include "SampleParameters.h"
#include "SamplePayload.h"

namespace {

// What a key's events have added up to.
struct Tally {
  int64_t count = 0;
  uint64_t checksum = 0;     // with checksum=1
  int64_t smallest = INT64_MAX;  // with checksum=1
};

// Per-bucket state: key -> its tally.
typedef std::map<int32_t, Tally> Counts;

// One serialized entry: int32 key, int64 count, and with checksum=1 int64
// checksum and int64 smallest number, little-endian.
const int kEntrySize = 12;
const int kChecksumEntrySize = 28;

void putLE(unsigned char* at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t getLE(const unsigned char* at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

class KeyCounter : public sample::SampleOperator {
 public:
  ~KeyCounter() override {
    if (releaseFile.empty()) return;
    FILE* f = fopen(releaseFile.c_str(), "w");
    if (f == nullptr) {
      perror(("KeyCounter cannot write " + releaseFile).c_str());
      return;
    }
    fprintf(f, "emitted %lld released %lld stateBuffers %lld stateReleased %lld\n",
            static_cast<long long>(eventsEmitted.load()), static_cast<long long>(eventsReleased.load()),
            static_cast<long long>(statesHanded.load()), static_cast<long long>(statesReleased.load()));
    fclose(f);
  }

  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    buckets = stateAccessBuckets > 0 ? stateAccessBuckets : 1;
    sample::SampleParameters p("KeyCounter", parameters, size, {"releaseFile", "checksum"});
    releaseFile = p.getPath("releaseFile", sliceId);
    checksum = p.getInt("checksum", 0, 0, 1) == 1;
    entrySize = checksum ? kChecksumEntrySize : kEntrySize;
  }

  void* stateInit() override { return new Counts(); }

  int getStateSize(void* state) override {
    return state == nullptr ? 0 : static_cast<int>(static_cast<Counts*>(state)->size()) * entrySize;
  }

  void freeState(void* state) override { delete static_cast<Counts*>(state); }

  // Both kinds of block are arrays this operator allocated.
  void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType type) override {
    ++(type == corvalinthus::EventBuffer ? eventsReleased : statesReleased);
    delete[] static_cast<unsigned char*>(buf);
  }

  void serializeState(void* state, std::list<corvalinthus::Buffer*>* buffers) override {
    const Counts& counts = *static_cast<Counts*>(state);
    unsigned char* data = new unsigned char[counts.size() * entrySize + 1];
    unsigned char* at = data;
    for (const auto& entry : counts) {
      putLE(at, static_cast<uint32_t>(entry.first), 4);
      putLE(at + 4, static_cast<uint64_t>(entry.second.count), 8);
      if (checksum) {
        putLE(at + 12, entry.second.checksum, 8);
        putLE(at + 20, static_cast<uint64_t>(entry.second.smallest), 8);
      }
      at += entrySize;
    }
    buffers->push_back(new corvalinthus::Buffer(data, static_cast<int>(at - data)));
    ++statesHanded;
  }

  // Trailing bytes that do not make a whole entry are ignored.
  void* deserializeState(std::list<corvalinthus::Buffer*>* buffers) override {
    Counts* counts = new Counts();
    for (corvalinthus::Buffer* buffer : *buffers) {
      const unsigned char* data = static_cast<const unsigned char*>(buffer->getData());
      for (int off = 0; off + entrySize <= buffer->getSize(); off += entrySize) {
        Tally& tally = (*counts)[static_cast<int32_t>(getLE(data + off, 4))];
        tally.count = static_cast<int64_t>(getLE(data + off + 4, 8));
        if (checksum) {
          tally.checksum = getLE(data + off + 12, 8);
          tally.smallest = static_cast<int64_t>(getLE(data + off + 20, 8));
        }
      }
    }
    return counts;
  }

  void stateAccess(int key, void* payload, int size, corvalinthus::StateAccess* stateAccess) override {
    int bucket = key % buckets;
    if (bucket < 0) bucket += buckets;
    stateAccess->setKey(bucket);
    stateAccess->setAccessType(corvalinthus::WRITELOCK);
  }

  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    Tally single;
    Tally& tally = state != nullptr ? (*static_cast<Counts*>(state))[key] : single;
    ++tally.count;
    int outSize = 8;
    if (checksum) {
      int64_t number = sample::numberOf(payload, size);
      tally.checksum += sample::numberMix(number);
      if (number < tally.smallest) tally.smallest = number;
      outSize = 24;
    }
    unsigned char* out = new unsigned char[outSize];
    putLE(out, static_cast<uint64_t>(tally.count), 8);
    if (checksum) {
      putLE(out + 8, tally.checksum, 8);
      putLE(out + 16, static_cast<uint64_t>(tally.smallest), 8);
    }
    ++eventsEmitted;
    collector->emitEvent(key, nextTimestamp.fetch_add(1) + 1, out, outSize);
    collector->commit();
  }

 private:
  int buckets = 1;
  bool checksum = false;
  int entrySize = kEntrySize;
  std::atomic<int64_t> nextTimestamp{0};
  std::string releaseFile;  // empty: no report
  // Blocks handed over and back, for the report at deletion.
  std::atomic<int64_t> eventsEmitted{0};
  std::atomic<int64_t> eventsReleased{0};
  std::atomic<int64_t> statesHanded{0};
  std::atomic<int64_t> statesReleased{0};
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new KeyCounter(); }
