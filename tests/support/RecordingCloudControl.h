// Test doubles for the objects a manager talks to: a control interface that
// records every request as one line "operation(arguments)", and an outcome
// record as the engine reports one (unset texts "", unset numbers 0).
//
// The recorder may be called from several threads at once (its lines are
// kept under a lock); derived tests hook single requests by overriding them
// and calling record(). A Record belongs to whoever holds it; one thread.
#ifndef CORVALINTHUS_TESTS_SUPPORT_RECORDINGCLOUDCONTROL_H_
#define CORVALINTHUS_TESTS_SUPPORT_RECORDINGCLOUDCONTROL_H_

#include <mutex>
#include <string>
#include <vector>

#include "corvalinthus/ActionRecord.h"
#include "corvalinthus/CloudControl.h"

namespace corvtest {

class RecordingCloudControl : public corvalinthus::CloudControl {
 public:
  static std::string str(const char* s) { return s == nullptr ? "(null)" : s; }

  corvalinthus::OperatorConfig* createOperator(char* operatorName) override {
    record("createOperator(" + str(operatorName) + ")");
    return nullptr;
  }
  void removeOperator(char* operatorName) override { record("removeOperator(" + str(operatorName) + ")"); }
  void deployOperatorSlice(char* nodeName, char* operatorName, int sliceId, int sliceUId) override {
    record("deployOperatorSlice(" + str(nodeName) + ", " + str(operatorName) + ", " + std::to_string(sliceId) +
           ", " + std::to_string(sliceUId) + ")");
  }
  void removeOperatorSlice(int sliceUId) override { record("removeOperatorSlice(" + std::to_string(sliceUId) + ")"); }
  void syncOperatorSlice(int, int) override { record("syncOperatorSlice"); }
  void migrateOperatorSlice(int, int, char*) override { record("migrateOperatorSlice"); }
  void launchOperatorSlice(int sliceUId) override {
    record("launchOperatorSlice(" + std::to_string(sliceUId) + ")");
  }
  void launchOperatorSlice(int sliceUId, LaunchTeardownMode mode) override {
    record("launchOperatorSlice(" + std::to_string(sliceUId) + ", mode " + std::to_string(mode) + ")");
  }
  void tearDownOperatorSlice(int) override { record("tearDownOperatorSlice"); }
  void tearDownOperatorSlice(int, LaunchTeardownMode) override { record("tearDownOperatorSlice(mode)"); }
  void updateNodeParameter(char* nodeName, char* key, char* value) override {
    record("updateNodeParameter(" + str(nodeName) + ", " + str(key) + ", " + str(value) + ")");
  }
  void updateSliceParameter(int, char*, char*) override { record("updateSliceParameter"); }
  void checkpointOperatorSlice(int) override { record("checkpointOperatorSlice"); }
  void recoverOperatorSlice(int) override { record("recoverOperatorSlice"); }
  void wireOperator(char*, char*) override { record("wireOperator"); }
  void unwireOperator(char*, char*) override { record("unwireOperator"); }
  void shutDownNode(char*) override { record("shutDownNode"); }
  int connectToAdapter(char*, int) override {
    record("connectToAdapter");
    return 0;
  }
  int bindAdapter(char*, int) override {
    record("bindAdapter");
    return 0;
  }
  void disconnectAdapter(int) override { record("disconnectAdapter"); }
  void writeAdapter(void* buf, int size, int sourceId) override {
    record("writeAdapter(" + std::string(static_cast<char*>(buf), size) + ", " + std::to_string(sourceId) + ")");
    written = buf;
  }
  void readAdapter(void* buf, int size, int sourceId) override {
    record("readAdapter(" + std::to_string(size) + ", " + std::to_string(sourceId) + ")");
    readInto = static_cast<char*>(buf);
  }
  void checkpointManagerState() override { record("checkpointManagerState"); }
  void shutDown() override { record("shutDown"); }

  // The lines recorded since the last call.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

  void record(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(line);
  }

  void* written = nullptr;   // the buffer of the last writeAdapter
  char* readInto = nullptr;  // the buffer of the last readAdapter

 private:
  std::mutex lock;
  std::vector<std::string> calls;
};

class Record : public corvalinthus::ActionRecord {
 public:
  explicit Record(corvalinthus::Action action) : action(action) {}
  corvalinthus::Action getAction() override { return action; }
  char* getPayload1() override { return &payload1[0]; }
  char* getPayload2() override { return &payload2[0]; }
  char* getPayload3() override { return &payload3[0]; }
  int getPayload4() override { return payload4; }
  int getPayload5() override { return payload5; }
  int getPayload6() override { return payload6; }
  int getPayload7() override { return payload7; }
  char* getMessage() override { return hasMessage ? &message[0] : nullptr; }

  corvalinthus::Action action;
  std::string payload1, payload2, payload3, message;
  int payload4 = 0, payload5 = 0, payload6 = 0, payload7 = 0;
  bool hasMessage = true;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_RECORDINGCLOUDCONTROL_H_
