// Neighbours for the buffer tests: a record that only counts its own
// deletion, and an operator that records the blocks handed back to it.
#ifndef CORVALINTHUS_TESTS_UTILS_TESTRECORDS_H_
#define CORVALINTHUS_TESTS_UTILS_TESTRECORDS_H_

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "corvalinthus/Operator.h"
#include "corvalinthus/utils/MemoryRecord.h"

namespace corvtest {

// Releases nothing; counts how often a record of it was deleted.
class CountingRecord : public corvalinthus::utils::MemoryRecord {
 public:
  CountingRecord(void* buf, std::atomic<int>* deletions) : MemoryRecord(buf), deletions(deletions) {}
  ~CountingRecord() override { deletions->fetch_add(1); }

 private:
  std::atomic<int>* deletions;
};

// Records every onReleaseBuffer call and, through the shared events list, the
// moment its own destructor runs (as the pair {nullptr, -1}).
class RecordingOperator : public corvalinthus::Operator {
 public:
  typedef std::vector<std::pair<void*, int>> Events;

  explicit RecordingOperator(Events* events) : events(events) {}
  ~RecordingOperator() override { record(nullptr, -1); }

  void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType type) override { record(buf, type); }

  void init(int, int, int, char*, int) override {}
  char* version() override { return const_cast<char*>("1.0.0"); }
  void* stateInit() override { return nullptr; }
  int getStateSize(void*) override { return 0; }
  void freeState(void*) override {}
  void serializeState(void*, std::list<corvalinthus::Buffer*>*) override {}
  void* deserializeState(std::list<corvalinthus::Buffer*>*) override { return nullptr; }
  void onConnectAdapter(int, int, corvalinthus::Collector*) override {}
  void onDisconnectAdapter(int, corvalinthus::Collector*) override {}
  void onReadAdapter(void*, int, int, corvalinthus::Collector*) override {}
  void onReplayAdapter(int64_t, corvalinthus::Collector*) override {}
  void onPruneAdapter(int64_t, corvalinthus::Collector*) override {}
  bool generate(corvalinthus::Collector*) override { return false; }
  void stateAccess(int, void*, int, corvalinthus::StateAccess*) override {}
  void process(int, void*, int, void*, corvalinthus::Collector*) override {}

 private:
  void record(void* buf, int type) {
    std::lock_guard<std::mutex> guard(mutex);
    events->emplace_back(buf, type);
  }

  std::mutex mutex;
  Events* events;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_UTILS_TESTRECORDS_H_
