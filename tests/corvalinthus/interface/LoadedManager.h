// A sample manager library loaded the way the engine loads one (dlopen with
// RTLD_NOW, the factory "managerInstance", version, init with parameter
// bytes that are gone after the call, deserializeState with no saved
// blocks), talking to a control interface that records every request with
// all its arguments, operator parameters included. For tests of managers
// that issue their requests from threads of their own: calls() waits until
// the expected number of requests has arrived.
//
// One test thread owns a LoadedManager; the recorder may be called from any
// thread.
#ifndef CORVALINTHUS_TESTS_INTERFACE_LOADEDMANAGER_H_
#define CORVALINTHUS_TESTS_INTERFACE_LOADEDMANAGER_H_

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "corvalinthus/Manager.h"
#include "corvalinthus/OperatorConfig.h"
#include "support/PluginLibraries.h"
#include "support/RecordingCloudControl.h"

namespace corvtest {

// Records every request as "operation(arguments)"; createOperator hands out
// a configuration that records each parameter as "setParameter(key, value)".
class ArgumentRecorder : public RecordingCloudControl {
 public:
  class Config : public corvalinthus::OperatorConfig {
   public:
    explicit Config(ArgumentRecorder* owner) : owner(owner) {}
    void setParameter(char* key, char* value) override {
      owner->record("setParameter(" + str(key) + ", " + str(value) + ")");
    }
    void setParameter(char* key, char* value, int size) override {
      owner->record("setParameter(" + str(key) + ", " + std::string(value, size) + ")");
    }
    ArgumentRecorder* owner;
  };

  static std::string n(int64_t value) { return std::to_string(value); }

  corvalinthus::OperatorConfig* createOperator(char* operatorName) override {
    record("createOperator(" + str(operatorName) + ")");
    return new Config(this);
  }
  void syncOperatorSlice(int src, int dest) override { record("syncOperatorSlice(" + n(src) + ", " + n(dest) + ")"); }
  void migrateOperatorSlice(int uid, int dest, char* node) override {
    record("migrateOperatorSlice(" + n(uid) + ", " + n(dest) + ", " + str(node) + ")");
  }
  void tearDownOperatorSlice(int uid) override { record("tearDownOperatorSlice(" + n(uid) + ")"); }
  void tearDownOperatorSlice(int uid, LaunchTeardownMode mode) override {
    record("tearDownOperatorSlice(" + n(uid) + ", mode " + n(mode) + ")");
  }
  void updateSliceParameter(int uid, char* key, char* value) override {
    record("updateSliceParameter(" + n(uid) + ", " + str(key) + ", " + str(value) + ")");
  }
  void checkpointOperatorSlice(int uid) override { record("checkpointOperatorSlice(" + n(uid) + ")"); }
  void recoverOperatorSlice(int uid) override { record("recoverOperatorSlice(" + n(uid) + ")"); }
  void wireOperator(char* src, char* dest) override { record("wireOperator(" + str(src) + ", " + str(dest) + ")"); }
  void unwireOperator(char* src, char* dest) override {
    record("unwireOperator(" + str(src) + ", " + str(dest) + ")");
  }
  void shutDownNode(char* node) override { record("shutDownNode(" + str(node) + ")"); }
};

class LoadedManager {
 public:
  typedef corvalinthus::Manager* (*Factory)();

  explicit LoadedManager(const std::string& name) {
    std::string path = exampleLibrary(name);
    library = dlopen(path.c_str(), RTLD_NOW);
    if (library == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    factory = reinterpret_cast<Factory>(dlsym(library, "managerInstance"));
    if (factory == nullptr) ADD_FAILURE() << dlerror();
  }

  // Deletes the manager first (which ends its threads), then unloads.
  ~LoadedManager() {
    stop();
    if (library != nullptr) dlclose(library);
  }

  LoadedManager(const LoadedManager&) = delete;
  LoadedManager& operator=(const LoadedManager&) = delete;

  // Creates and starts the manager on node nodeName (id 1).
  corvalinthus::Manager* start(const std::string& parameters, const std::string& nodeName = "nodeA") {
    if (factory == nullptr) return nullptr;
    manager = factory();
    EXPECT_STREQ("1.7.3", manager->version());
    std::vector<char> bytes(parameters.begin(), parameters.end());
    std::string node(nodeName);
    manager->init(&control, &node[0], 1, bytes.data(), static_cast<int>(bytes.size()));
    bytes.assign(bytes.size(), '\xEE');
    std::list<corvalinthus::Buffer*> none;
    manager->deserializeState(&none);
    return manager;
  }

  void stop() {
    delete manager;
    manager = nullptr;
  }

  // All requests so far, once there are at least count of them (or after
  // five seconds, whatever there is).
  std::vector<std::string> calls(size_t count) {
    for (int i = 0; i < 500 && seen.size() < count; ++i) {
      for (std::string& call : control.take()) seen.push_back(call);
      if (seen.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  // The requests that arrived since the last call of this, once there are
  // count of them.
  std::vector<std::string> next(size_t count) {
    std::vector<std::string> all = calls(taken + count);
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(taken, all.size())), all.end());
    taken = all.size();
    return fresh;
  }

  // The requests that arrived since the last call of next, after a pause
  // long enough for a request that should not come to have come.
  std::vector<std::string> quiet() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return next(0);
  }

  // All requests so far, once the last one is last (or after five seconds).
  std::vector<std::string> until(const std::string& last) {
    for (int i = 0; i < 500 && (seen.empty() || seen.back() != last); ++i) {
      for (std::string& call : control.take()) seen.push_back(call);
      if (seen.empty() || seen.back() != last) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  ArgumentRecorder control;
  corvalinthus::Manager* manager = nullptr;

 private:
  void* library = nullptr;
  Factory factory = nullptr;
  std::vector<std::string> seen;
  size_t taken = 0;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_INTERFACE_LOADEDMANAGER_H_
