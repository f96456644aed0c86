// A manager for the control API's tests: records every outcome it
// receives (what it could read of the ActionRecord during the callback) and
// can run a hook inside onActionCompleted. Other callbacks do nothing.
// Outcomes may arrive on any thread; the record is kept under a lock.
#ifndef CORVALINTHUS_TESTS_SUPPORT_RECORDINGMANAGER_H_
#define CORVALINTHUS_TESTS_SUPPORT_RECORDINGMANAGER_H_

#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvalinthus/Manager.h"

namespace corvtest {

// What a manager saw of one ActionRecord during its callback.
struct Outcome {
  corvalinthus::Action action;
  std::string payload1, payload2, payload3;
  int payload4, payload5, payload6, payload7;
  bool hasMessage;
  std::string message;
};

class RecordingManager : public corvalinthus::Manager {
 public:
  std::vector<std::string> stateBlocks;
  // serializeState throws (a std::runtime_error) after appending its blocks.
  bool failSerialize = false;
  int released = 0;
  // Runs inside onActionCompleted, after the outcome was recorded.
  std::function<void(corvalinthus::ActionRecord*)> onOutcome;

  std::vector<Outcome> outcomes() {
    std::lock_guard<std::mutex> guard(mutex);
    return recorded;
  }

  void onActionCompleted(corvalinthus::ActionRecord* r) override {
    Outcome o{r->getAction(),   r->getPayload1(), r->getPayload2(), r->getPayload3(), r->getPayload4(),
              r->getPayload5(), r->getPayload6(), r->getPayload7(), r->getMessage() != nullptr, ""};
    if (o.hasMessage) o.message = r->getMessage();
    {
      std::lock_guard<std::mutex> guard(mutex);
      recorded.push_back(o);
    }
    if (onOutcome) onOutcome(r);
  }

  void init(corvalinthus::CloudControl*, char*, int, char*, int) override {}
  char* version() override { return const_cast<char*>("1.7.3"); }
  // One block per text of stateBlocks; each must come back once.
  void serializeState(std::list<corvalinthus::Buffer*>* buffers) override {
    for (const std::string& block : stateBlocks) {
      char* bytes = new char[block.size()];
      block.copy(bytes, block.size());
      buffers->push_back(new corvalinthus::Buffer(bytes, static_cast<int>(block.size())));
    }
    if (failSerialize) throw std::runtime_error("serialize failed");
  }
  void deserializeState(std::list<corvalinthus::Buffer*>*) override {}
  void onReleaseBuffer(void* buf) override {
    delete[] static_cast<char*>(buf);
    released++;
  }
  void onNodeJoin(char*, int) override {}
  void onNodeLeave(char*, int) override {}
  void onPerformanceProbe(corvalinthus::PerformanceProbe*) override {}
  void onCustomProbe(int, void*, int) override {}
  void onTimer() override {}
  void onConnectAdapter(int, int) override {}
  void onDisconnectAdapter(int) override {}
  void onReadAdapter(void*, int, int) override {}

 private:
  std::mutex mutex;
  std::vector<Outcome> recorded;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_RECORDINGMANAGER_H_
