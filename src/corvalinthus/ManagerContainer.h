// The manager's home on the node that hosts the manager: loads the manager
// library, creates the manager through the library's factory, checks its
// version, initialises it with its parameters and its saved state, and
// relays every callback the node has for it (joins, leaves, performance and
// custom probes, action outcomes, the manager timer).
//
// A callback that throws (a core exception, a standard one or anything
// else) is logged at ERROR and dropped: manager code never ends the node.
// Outcomes are delivered one at a time in the order they were handed in: a
// thread that hands one in while another delivers (or while it is itself
// inside the manager's onActionCompleted) only queues it, and the
// delivering thread passes it on after the current call has returned.
//
// Ownership: the container owns its loader and the manager (deleted, while
// its library is still open, before the library is closed), and the
// outcome records it was handed. The node's configuration, this node's name,
// the control interface and the coordination client are the node's; the
// control interface must outlive the container, the configuration is used
// only during construction and start().
//
// Threads: created, started and deleted under the write side of the node's
// managerReConfigurationLock (main thread at start-up, the coordination
// client's event thread after a change of manager); every relay runs on the
// calling thread under the read side, so relays overlap on different I/O
// threads. Only the outcome queue has a lock of its own.
#ifndef CORVALINTHUS_MANAGERCONTAINER_H_
#define CORVALINTHUS_MANAGERCONTAINER_H_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <log4cxx/logger.h>

#include "core/lang/String.h"
#include "core/util/Config.h"
#include "corvalinthus/ManagerContainerBase.h"

namespace corvalinthus {

class CloudControl;
class Manager;
class ManagerLoader;
class ZookeeperClient;

class ManagerContainer : public ManagerContainerBase {
 public:
  // Reads managerLibrary (default "./libManager.so") and
  // managerInstanceMethodName (default "managerInstance") from config,
  // setting a missing one there to its default, loads the library, creates
  // the manager and checks its version. Throws core::lang::RuntimeException*
  // on every loading, factory or version failure; a half-built container
  // has deleted the manager and closed the library by then.
  // zookeeperClient supplies the saved user state; null means none.
  ManagerContainer(core::util::Config* config, core::lang::String* nodeName, int nodeId, CloudControl* cloudControl,
                   ZookeeperClient* zookeeperClient);
  ~ManagerContainer() override;

  // Manager::init with the decoded managerParameters, then
  // Manager::deserializeState with the saved user state. A failure of
  // either (whatever the manager throws) leaves as a
  // core::lang::RuntimeException*; the node then drops the container.
  void start();

  void onNodeJoin(int nodeId) override;
  void onNodeLeave(int nodeId) override;
  void performanceMetric(PerformanceProbeMessage* message) override;
  void onCustomProbe(CustomProbeMessage* message) override;
  void onActionCompleted(ActionRecord* actionRecord) override;
  void onTimer() override;
  // Events of the manager's adapter connections, relayed to the manager.
  void onConnectAdapter(int portId, int sourceId) override;
  void onReadAdapter(char* buf, int size, int sourceId) override;
  void onDisconnectAdapter(int sourceId) override;
  // Adapter endpoints are not opened by this container yet: nothing to stop.
  void shutDown() override;

 private:
  ManagerContainer(const ManagerContainer&) = delete;
  ManagerContainer& operator=(const ManagerContainer&) = delete;

  // Runs one manager callback; whatever it throws is logged with the
  // callback's name and dropped.
  void guarded(const char* callback, const std::function<void()>& call);
  void deserializeSavedState();

  log4cxx::LoggerPtr logger;
  core::util::Config* config;  // the node's; construction and start() only
  core::lang::String* nodeName;
  int nodeId;
  CloudControl* cloudControl;
  ZookeeperClient* zookeeperClient;
  std::unique_ptr<ManagerLoader> managerLoader;
  Manager* manager = nullptr;

  // Outcomes waiting for the delivering thread, and whether one delivers:
  // onActionCompleted must not overlap or nest, whoever hands outcomes in.
  std::mutex actionRecordsLock;
  std::deque<ActionRecord*> actionRecords;
  bool delivering = false;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_MANAGERCONTAINER_H_
