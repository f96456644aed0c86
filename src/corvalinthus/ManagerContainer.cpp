/*
 * Hosts the loaded manager on its node. The constructor loads the library and factory named in the
 * configuration, creates and version-checks the manager, and wraps it in the control API; start()
 * then hands it its decoded parameters and its saved user state. Each relay from the node runs one
 * manager callback through guarded(), which counts the call depth on this thread and logs whatever
 * is thrown instead of passing it on. The manager's adapter requests go to the node together with
 * this container's pool, and the pool's callbacks come back here to be forwarded to the node.
 * Destruction closes the node's manager adapters first and deletes the manager before its library
 * is unloaded.
 */
#include "corvalinthus/ManagerContainer.h"

#include <exception>
#include <stdexcept>
#include <list>
#include <string>
#include <vector>

#include "ControlMessage.pb.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/Throwable.h"
#include "core/util/Logging.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/net/TCPServer.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/ControlRequests.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/interface/CloudControlImpl.h"
#include "corvalinthus/interface/CPUProbeImpl.h"
#include "corvalinthus/interface/NetworkProbeImpl.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/interface/PerformanceProbeImpl.h"
#include "corvalinthus/interface/SliceProbeImpl.h"
#include "ext/ManagerLoaderImpl.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "ext/PluginVersion.h"

namespace corvalinthus {

namespace {

// Configuration keys and defaults: the constructor reads the library path and the factory name,
// and start() reads the encoded manager parameters.
const char kLibraryKey[] = "managerLibrary";
const char kLibraryDefault[] = "./libManager.so";
const char kFactoryKey[] = "managerInstanceMethodName";
const char kFactoryDefault[] = "managerInstance";
const char kParametersKey[] = "managerParameters";

// The value of key in config, set there to fallback first when it is absent.
core::lang::String* valueOrDefault(core::util::Config* config, const char* key, const char* fallback) {
  // The default is written into config so that later readers of the key see the value in use; for
  // example, an absent managerLibrary becomes "./libManager.so".
  if (!config->exists(key)) config->setValue(key, new core::lang::String(fallback));
  return config->getValue(key);
}

// Depth of manager calls on this thread (a relay may lead to another:
// an outcome delivered inside a request made from a callback).
thread_local int managerCallDepth = 0;

// Marks the calling thread as running manager code for its lifetime.
struct ManagerCall {
  // A counter rather than a flag lets relays nest: a completion delivered inside a request made
  // from a callback raises the depth to 2, and insideManagerCall stays true until both have
  // returned.
  ManagerCall() { ++managerCallDepth; }
  ~ManagerCall() { --managerCallDepth; }
};

// An uninitialised Directory or an unknown id gives an empty name, so the &name[0] passed to the
// manager points at a terminating NUL.
std::string nodeNameOf(int nodeId) {
  Directory* directory = Directory::getInstance();
  return directory == nullptr ? std::string() : directory->getNodeName(nodeId);
}

// The views of one performance report, deleted with this object whatever
// the manager did with them.
struct ProbeViews {
  std::vector<CPUProbe*> cpus;
  std::vector<NetworkProbe*> nics;
  std::vector<SliceProbe*> slices;

  // Runs when performanceMetric returns, after the report object that points at these vectors has
  // already been destroyed.
  ~ProbeViews() {
    for (CPUProbe* p : cpus) delete p;
    for (NetworkProbe* p : nics) delete p;
    for (SliceProbe* p : slices) delete p;
  }
};

}  // namespace

ManagerContainer::ManagerContainer(boost::asio::io_service* ioService, ControlRequests* node,
                                   core::util::Config* config, core::lang::String* nodeName, int nodeId)
    : logger(core::util::getLogger("corvalinthus.ManagerContainer")),
      node(node),
      config(config),
      ioService(ioService),
      nodeName(nodeName),
      nodeId(nodeId),
      managerLoader(new ManagerLoaderImpl()) {
  core::lang::String* library = valueOrDefault(config, kLibraryKey, kLibraryDefault);
  core::lang::String* factory = valueOrDefault(config, kFactoryKey, kFactoryDefault);
  // A failure below leaves no manager object behind (accept deletes a
  // refused one); the loader closes the library as the member goes.
  managerLoader->loadManager(library->getBytes(), factory->getBytes());
  // The factory result stays in a local until the control API exists, so the manager member is set
  // only after everything that can throw has succeeded.
  Manager* created = managerLoader->instantiateManager();
  PluginVersion::accept(created, "Manager", logger);
  try {
    // The control API receives the node, this container and the new manager; whatever its
    // construction throws is rethrown after the manager has been deleted.
    cloudControl = new interface::CloudControlImpl(node, this, created);
  } catch (...) {
    delete created;  // while its library is still open
    throw;
  }
  manager = created;
  // Pool id 0 holds the manager's adapter connections; it is created last, after the steps that
  // can throw.
  tcpConnectionPool = new TCPConnectionPool(this, 0);
}

ManagerContainer::~ManagerContainer() {
  // Nothing of its adapter connections reaches it from here on.
  node->closeAdapterManager();
  delete manager;  // its code is still mapped
  manager = nullptr;
  // The library is unloaded only after the manager object is gone, and the loader itself is
  // dropped right after.
  managerLoader->unloadManager();
  managerLoader.reset();
  // The control API is deleted after the manager it wraps.
  delete cloudControl;
  cloudControl = nullptr;
  // Only the tokens, which are the map's values, are deleted; the server pointers are dropped
  // without a delete.
  for (auto& entry : tcpServers) delete entry.second;
  tcpServers.clear();
  delete tcpConnectionPool;
  tcpConnectionPool = nullptr;
  // The failed connections kept by onReadWriteError are freed last, after the pool that reported
  // them.
  for (core::net::TCPConnection* connection : obsoleteConnections) delete connection;
  obsoleteConnections.clear();
}

bool ManagerContainer::insideManagerCall() { return managerCallDepth > 0; }

void ManagerContainer::start() {
  // Marks init and deserializeState as manager code on this thread, so a shut-down requested from
  // inside them does not take managerReConfigurationLock again.
  ManagerCall call;
  core::lang::String* stored = config->getValue(kParametersKey);
  // A missing managerParameters key passes null to decodeBytes; the decoded buffer's data array is
  // then owned separately as char[].
  std::unique_ptr<Buffer> decoded(
      interface::OperatorConfigImpl::decodeBytes(stored == nullptr ? nullptr : stored->getBytes()));
  std::unique_ptr<char[]> bytes(static_cast<char*>(decoded->getData()));
  int size = decoded->getSize();
  try {
    manager->init(cloudControl, nodeName->getBytes(), nodeId, bytes.get(), size);
  } catch (...) {
    // Whatever init throws, of any type, becomes a RuntimeException pointer whose text carries the
    // report of the caught exception.
    throw new core::lang::RuntimeException("Error while initialising manager: " +
                                           core::lang::CaughtException::report());
  }
  bytes.reset();
  decoded.reset();
  // The saved state is restored only after init has succeeded.
  deserializeSavedState();
}

void ManagerContainer::deserializeSavedState() {
  // The node fills this list from the coordination service; from then on the Blocks guard below
  // owns every entry.
  std::list<Buffer*> buffers;
  // The blocks, their arrays and the list go whatever happens below.
  struct Blocks {
    std::list<Buffer*>& list;
    // Frees each block's data array as char[] and then the Buffer itself, also when
    // deserializeState throws.
    ~Blocks() {
      for (Buffer* buffer : list) {
        delete[] static_cast<char*>(buffer->getData());
        delete buffer;
      }
    }
  } blocks{buffers};
  node->recoverManagerUserStateZookeeper(&buffers);
  try {
    manager->deserializeState(&buffers);
  } catch (...) {
    throw new core::lang::RuntimeException("Error while restoring manager state: " +
                                           core::lang::CaughtException::report());
  }
}

// The ManagerCall lives until the error line is written, so the depth drops only once the callback
// has been fully handled.
void ManagerContainer::guarded(const char* callback, const std::function<void()>& call) {
  ManagerCall inside;
  try {
    call();
  } catch (...) {
    std::string report = core::lang::CaughtException::report();
    CORV_LOG_ERROR(logger, "Manager callback " << callback << " failed: " << report);
  }
}

void ManagerContainer::onNodeJoin(int nodeId) {
  std::string name = nodeNameOf(nodeId);
  // The lambda captures by reference; name lives past the call, so the char pointer handed to the
  // manager stays valid throughout.
  guarded("onNodeJoin", [&] { manager->onNodeJoin(&name[0], nodeId); });
}

void ManagerContainer::onNodeLeave(int nodeId) {
  std::string name = nodeNameOf(nodeId);
  guarded("onNodeLeave", [&] { manager->onNodeLeave(&name[0], nodeId); });
  // Reports the lost slices to the manager itself, each call guarded.
  ManagerCall inside;
  // Runs after the manager has heard of the leave. It is counted as a manager call, so callbacks
  // raised by the control API nest on the depth counter.
  cloudControl->onNodeLeave(nodeId);
}

// Builds heap views of every CPU, network and slice entry in the message, then hands the manager
// one report object that points at the three vectors.
void ManagerContainer::performanceMetric(PerformanceProbeMessage* message) {
  ProbeViews views;
  for (const CPUProbeMessage& m : message->cpuprobemessage()) {
    views.cpus.push_back(new interface::CPUProbeImpl(m.core(), m.user(), m.nice(), m.sys(), m.idle(), m.iowait(),
                                                     m.irq(), m.softirq()));
  }
  for (NetworkProbeMessage& m : *message->mutable_networkprobemessage()) {
    interface::NetworkProbeImpl* nic = new interface::NetworkProbeImpl();
    views.nics.push_back(nic);
    // The NIC name pointer points into the caller's message, which the caller frees only after
    // this call returns.
    nic->setNicName(&(*m.mutable_nicname())[0]);
    for (int i = 0; i < m.value_size(); ++i) nic->setValue(i, m.value(i));
  }
  for (SliceProbeMessage& m : *message->mutable_sliceprobemessage()) {
    // The custom payload is passed as a pointer and size into the message's own string, not
    // copied; an empty payload gives size 0.
    std::string* payload = m.mutable_custompayload();
    views.slices.push_back(new interface::SliceProbeImpl(
        m.operatorid(), m.sliceid(), m.sliceuid(), m.datavolumein(), m.eventcountin(), m.datavolumeout(),
        m.eventcountout(), m.eventcountproc(), m.statesize(), m.processingtime(), m.queueitemcount(),
        m.queuesize(), m.queuetimestamp(), &(*payload)[0], static_cast<int>(payload->size())));
  }
  // Declared after views, so it is destroyed first and never outlives the vectors it points at.
  interface::PerformanceProbeImpl report(message->timestamp(), message->nodeid(), &views.cpus, &views.nics,
                                         &views.slices);
  guarded("onPerformanceProbe", [&] { manager->onPerformanceProbe(&report); });
}

void ManagerContainer::onCustomProbe(CustomProbeMessage* message) {
  std::string* bytes = message->mutable_message();
  guarded("onCustomProbe", [&] {
    // As with the slice payload, the probe bytes stay inside the caller's message for the length
    // of the call.
    manager->onCustomProbe(message->sliceuid(), &(*bytes)[0], static_cast<int>(bytes->size()));
  });
}

void ManagerContainer::onActionCompleted(bool success, int transactionToken, const std::string& payload) {
  CORV_LOG_TRACE(logger, "Received completion notification for TxToken: " << transactionToken << " - Status: "
                                                                           << (success ? "0" : "1"));
  // The payload is copied with a terminating NUL because onTransactionToken takes a C string; "ok"
  // becomes the three bytes o, k, NUL.
  std::vector<char> text(payload.begin(), payload.end());
  text.push_back('\0');
  // The transactions catch what their follow-ups and the manager throw.
  ManagerCall inside;
  cloudControl->onTransactionToken(success, transactionToken, text.data());
}

bool ManagerContainer::awaitsCompletion(int transactionToken, int nodeId) {
  // False while no control API exists, so in that case no completion is taken from a peer.
  return cloudControl != nullptr && cloudControl->awaitsCompletion(transactionToken, nodeId);
}

void ManagerContainer::onTimer() {
  guarded("onTimer", [&] { manager->onTimer(); });
}

void ManagerContainer::onConnectAdapter(int portId, int sourceId) {
  guarded("onConnectAdapter", [&] { manager->onConnectAdapter(portId, sourceId); });
}

void ManagerContainer::onReadAdapter(char* buf, int size, int sourceId) {
  guarded("onReadAdapter", [&] { manager->onReadAdapter(buf, size, sourceId); });
}

void ManagerContainer::onDisconnectAdapter(int sourceId) {
  guarded("onDisconnectAdapter", [&] { manager->onDisconnectAdapter(sourceId); });
}

void ManagerContainer::shutDown() {
  core::lang::Guard<core::lang::SpinLock> guard(adapterLock);
  // Only stops accepting; the servers and tokens stay in the map until the destructor.
  for (auto& entry : tcpServers) entry.first->shutDown();
}

int ManagerContainer::connectToAdapter(char* hostname, int port) {
  return node->connectToAdapterManager(tcpConnectionPool, hostname, port);
}

int ManagerContainer::bindAdapter(char* hostname, int port) {
  // The token ties accepted connections to this container's pool. It is deleted here on every path
  // that does not store it.
  utils::ConnectToken* token = new utils::ConnectToken(tcpConnectionPool, false);
  core::net::TCPServer* server = nullptr;
  try {
    server = node->bindAdapter(token, hostname, port);
  } catch (...) {
    delete token;
    throw;
  }
  // A null server means the bind did not happen; the manager then receives 0.
  if (server == nullptr) {
    delete token;
    return 0;
  }
  {
    core::lang::Guard<core::lang::SpinLock> guard(adapterLock);
    tcpServers[server] = token;
  }
  return token->getPortId();
}

void ManagerContainer::disconnectAdapter(int sourceId) { node->disconnectAdapterManager(tcpConnectionPool, sourceId); }

core::net::TCPConnection* ManagerContainer::connectionAt(int sourceId) {
  try {
    // getConnection throws std::out_of_range for an index outside the pool; that becomes null, so
    // callers log and drop.
    return tcpConnectionPool->getConnection(sourceId);
  } catch (const std::out_of_range&) {
    return nullptr;
  }
}

void ManagerContainer::writeDataAdapter(void* buf, int size, int sourceId) {
  core::net::TCPConnection* connection = connectionAt(sourceId);
  if (connection == nullptr) {
    CORV_LOG_WARN(logger, "Dropping data packet for external connection  w/ sourceId: "
                              << sourceId << " due to broken connection.");
    return;
  }
  try {
    // Synchronous; on a TCPConnectionIOException pointer the packet is dropped with an INFO line
    // and the manager is not told.
    connection->sendRaw(buf, size, this);
  } catch (core::net::TCPConnectionIOException*) {
    CORV_LOG_INFO(logger, "Dropping data packet for external connection  w/ sourceId: "
                              << sourceId << " due to broken connection.");
    core::lang::CaughtException::message();
  }
}

void ManagerContainer::readDataAdapter(void* buf, int size, int sourceId) {
  core::net::TCPConnection* connection = connectionAt(sourceId);
  if (connection == nullptr) {
    CORV_LOG_WARN(logger, "Dropping read request for external connection  w/ sourceId: "
                              << sourceId << " due to broken connection.");
    return;
  }
  // The buffer is the manager's: never freed here.
  connection->readRaw(buf, size, this, true);
}

void ManagerContainer::onConnect(core::net::TCPConnection* connection, int portId, int poolId) {
  (void)poolId;
  // Every adapter connection of this container comes through its single pool, so the pool id is
  // not needed.
  node->onConnectAdapterManager(connection, portId);
}

void ManagerContainer::onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) {
  // Adapter connections carry no frames.
  (void)buf;
  (void)size;
  (void)connection;
}

void ManagerContainer::onReadDataAdapter(char* buf, int size, core::net::TCPConnection* connection) {
  // Raw adapter reads go on to the node together with the connection they came from.
  node->onReadDataAdapterManager(connection, buf, size);
}

void ManagerContainer::onReadWriteError(char* errorMessage, core::net::TCPConnection* connection) {
  // Kept whatever the node decides, so the connection goes with the
  // container and not before a late callback of its own.
  {
    core::lang::Guard<core::lang::SpinLock> guard(adapterLock);
    obsoleteConnections.insert(connection);
  }
  // The node handles the rest, given the pool so it can find the connection's slot.
  node->onReadWriteErrorAdapterManager(tcpConnectionPool, connection, errorMessage);
}

}  // namespace corvalinthus
