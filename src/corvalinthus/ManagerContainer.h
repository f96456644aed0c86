// The manager's home on the node that hosts the manager: loads the manager
// library, creates the manager through the library's factory, checks its
// version, creates the control API (CloudControlImpl, which restores the
// manager's view of the system), initialises the manager with its
// parameters and its saved state, and relays every callback the node has
// for it (joins, leaves, performance and custom probes, completions of the
// control API's transactions, the manager timer, adapter events). It owns
// the manager's adapter endpoints: the listening servers with their
// tokens, the pool of its adapter connections (pool id 0) and the
// connections that failed.
//
// A callback that throws (a core exception, a standard one or anything
// else) is logged at ERROR and dropped: manager code never ends the node.
// Completions reach the control API in the order the node's completion
// queue hands them in, one at a time.
//
// Ownership: the container owns its loader, the manager (deleted, while
// its library is still open, before the library is closed), the control
// API, the listening tokens, the pool and the failed connections. The
// servers go to the node's releaser once shut down. The node (through
// ControlRequests), its configuration, this node's name and the I/O pool
// are the node's; the configuration is used only during construction and
// start().
//
// Threads: created, started and deleted under the write side of the node's
// managerReConfigurationLock (main thread at start-up, the coordination
// client's event thread after a change of manager); every relay runs on the
// calling thread under the read side, so relays overlap on different I/O
// threads. Its one lock guards the listening servers and the failed
// connections, which several I/O threads may change at once.
#ifndef CORVALINTHUS_MANAGERCONTAINER_H_
#define CORVALINTHUS_MANAGERCONTAINER_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_service.hpp>
#include <log4cxx/logger.h>

#include "core/lang/SpinLock.h"
#include "core/lang/String.h"
#include "core/net/EventHandler.h"
#include "core/net/StartConnectionListenerAdapter.h"
#include "core/util/Config.h"
#include "corvalinthus/ManagerContainerBase.h"

namespace core {
namespace net {
class TCPConnection;
class TCPServer;
}  // namespace net
}  // namespace core

namespace corvalinthus {

class ControlRequests;
class Manager;
class ManagerLoader;
class TCPConnectionPool;

namespace interface {
class CloudControlImpl;
}  // namespace interface

namespace utils {
class ConnectToken;
}  // namespace utils

class ManagerContainer : public core::net::EventHandler,
                         public core::net::StartConnectionListenerAdapter,
                         public ManagerContainerBase {
 public:
  // Reads managerLibrary (default "./libManager.so") and
  // managerInstanceMethodName (default "managerInstance") from config,
  // setting a missing one there to its default, loads the library, creates
  // the manager, checks its version and creates the control API. Throws
  // core::lang::RuntimeException* on every loading, factory or version
  // failure, and whatever the restore of the system state throws; a
  // half-built container has deleted the manager and closed the library by
  // then.
  ManagerContainer(boost::asio::io_service* ioService, ControlRequests* node, core::util::Config* config,
                   core::lang::String* nodeName, int nodeId);
  ~ManagerContainer() override;

  // Manager::init with the decoded managerParameters, then
  // Manager::deserializeState with the saved user state. A failure of
  // either (whatever the manager throws) leaves as a
  // core::lang::RuntimeException*; the node then drops the container.
  void start();

  // Relays from the node.
  void onNodeJoin(int nodeId) override;
  // The manager first, then the control API forgets the node's slices.
  void onNodeLeave(int nodeId) override;
  void performanceMetric(PerformanceProbeMessage* message) override;
  void onCustomProbe(CustomProbeMessage* message) override;
  void onActionCompleted(bool success, int transactionToken, const std::string& payload) override;
  bool awaitsCompletion(int transactionToken, int nodeId) override;
  void onTimer() override;
  void onConnectAdapter(int portId, int sourceId) override;
  void onReadAdapter(char* buf, int size, int sourceId) override;
  void onDisconnectAdapter(int sourceId) override;
  // Stops every listening server (no further accepts).
  void shutDown() override;

  // True while the calling thread runs manager code through a relay or
  // start(), that is while its caller holds the node's
  // managerReConfigurationLock for it: a request of the manager that needs
  // the lock on this thread (a shut-down) must not take it again.
  static bool insideManagerCall();

  // The manager's adapter operations (from the control API).
  // Returns the port id the node returns at once (-1 when no connect could
  // start); the manager hears of the connection through onConnectAdapter.
  int connectToAdapter(char* hostname, int port);
  // The new server's port id, or 0 when it could not be bound.
  int bindAdapter(char* hostname, int port);
  void disconnectAdapter(int sourceId);
  // Writes the bytes raw and synchronously; a source id without a
  // connection, or a broken one, drops them with a log line.
  void writeDataAdapter(void* buf, int size, int sourceId);
  // Starts a raw read of exactly size bytes into the manager's buf; the
  // completion reaches the manager as onReadAdapter.
  void readDataAdapter(void* buf, int size, int sourceId);

  // Callbacks of the pool and of its connections.
  void onConnect(core::net::TCPConnection* connection, int portId, int poolId) override;
  void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override;
  void onReadDataAdapter(char* buf, int size, core::net::TCPConnection* connection) override;
  void onReadWriteError(char* errorMessage, core::net::TCPConnection* connection) override;

  // The control API handed to the manager.
  interface::CloudControlImpl* getCloudControl() { return cloudControl; }

 private:
  ManagerContainer(const ManagerContainer&) = delete;
  ManagerContainer& operator=(const ManagerContainer&) = delete;

  // Runs one manager callback; whatever it throws is logged with the
  // callback's name and dropped.
  void guarded(const char* callback, const std::function<void()>& call);
  void deserializeSavedState();
  // The pool's connection at sourceId, or null (no such slot, or cleared).
  core::net::TCPConnection* connectionAt(int sourceId);

  log4cxx::LoggerPtr logger;
  ControlRequests* node;               // not owned
  core::util::Config* config;          // the node's; construction and start() only
  boost::asio::io_service* ioService;  // the node's I/O pool; not owned
  core::lang::String* nodeName;        // not owned
  int nodeId;
  interface::CloudControlImpl* cloudControl = nullptr;  // owned
  std::unique_ptr<ManagerLoader> managerLoader;
  Manager* manager = nullptr;  // owned; deleted before the library closes
  // Listening endpoints and their tokens (owned); guarded, since
  // bindAdapter may run on several manager threads.
  std::map<core::net::TCPServer*, utils::ConnectToken*> tcpServers GUARDED_BY(adapterLock);
  TCPConnectionPool* tcpConnectionPool = nullptr;  // pool id 0, owned
  // Failed connections, kept (and owned) until the container goes;
  // guarded, since failures arrive on any I/O thread.
  std::set<core::net::TCPConnection*> obsoleteConnections GUARDED_BY(adapterLock);
  core::lang::SpinLock adapterLock;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_MANAGERCONTAINER_H_
