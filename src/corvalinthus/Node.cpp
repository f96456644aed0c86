#include "corvalinthus/Node.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>

#include "ControlMessage.pb.h"
#include "core/System.h"
#include "core/io/IOException.h"
#include "core/lang/Thread.h"
#include "core/lang/Throwable.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/util/Logging.h"
#include "corvalinthus/ControlMessageCheck.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ManagerContainerBase.h"
#include "corvalinthus/OperatorContainerBase.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/ThreadPool.h"
#include "corvalinthus/ZookeeperClient.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"

using core::net::TCPConnection;

namespace corvalinthus {

namespace {

const char kDefaultConfigFile[] = "node.properties";
// "Corvalinthus-Welcome\n" and its NUL.
const char kWelcome[] = "Corvalinthus-Welcome\n";
const int kWelcomeSize = 22;
static_assert(sizeof(kWelcome) == kWelcomeSize, "the welcome is sent with its NUL");
const char kVersionText[] = "1.7.3";
const long kResendIntervalMicros = 1000000;
const int kHeartBeatIntervalMicros = 1000000;

// The node id connectToNode is connecting to on this thread, so that
// onConnect (which runs inside the connect) can note whom the new
// connection should lead to.
thread_local int connectingNodeId = -1;

// Replaces key with the command-line value when the option was given, else
// fills in the default when the file did not set it.
void applySetting(core::util::Config* config, const boost::program_options::variables_map& options,
                  const char* key, const char* defaultValue) {
  if (options.count(key) != 0) {
    config->setValue(key, new core::lang::String(options[key].as<std::string>()));
  } else if (!config->exists(key)) {
    config->setValue(key, new core::lang::String(defaultValue));
  }
}

std::string format(int nodeId) { return Directory::getInstance()->formatNodeId(nodeId); }

std::string versionText(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

core::util::Config* Node::readNodeConfig(const boost::program_options::variables_map& options) {
  std::unique_ptr<core::util::Config> config;
  if (options.count("configFile") != 0) {
    core::lang::String file(options["configFile"].as<std::string>());
    config.reset(new core::util::Config(&file, nullptr));
  } else if (access(kDefaultConfigFile, F_OK) == 0) {
    core::lang::String file(kDefaultConfigFile);
    config.reset(new core::util::Config(&file, nullptr));
  } else {
    config.reset(new core::util::Config());
  }
  applySetting(config.get(), options, "zookeeperHostsList", "localhost:2181");
  applySetting(config.get(), options, "zookeeperNamespace", "/corvalinthus");
  return config.release();
}

// Construction -------------------------------------------------------------

Node::Node(const boost::program_options::variables_map& options)
    : logger(core::util::getLogger("corvalinthus.Node")),
      loggerHeartbeat(core::util::getLogger("corvalinthus.HealthMonitor")),
      config(nullptr),
      threads(1),
      threadPoolIO(nullptr),
      threadPoolProcessing(nullptr),
      tcpConnectionPool(nullptr),
      tcpServerResourceReleaser(nullptr),
      connectToken(nullptr),
      server(nullptr),
      client(nullptr),
      managerContainer(nullptr),
      nodeName(nullptr),
      nodeId(-1),
      nodeIdManager(-1),
      zookeeperClient(nullptr),
      delay(1000000),
      performanceMetricsInterval(500000),
      shutDownEnabled(true),
      shutDownStarted(false),
      useHandshake(true),
      abortOnCrashMaster(false),
      abortOnCrashWorker(false),
      abortOnCrashExternal(false),
      performHeartBeat(true),
      nodeIdToConnectionMapLock(new core::lang::SpinLock()),
      sliceReConfigurationLock(new core::lang::ReadWriteLock(true)),
      managerReConfigurationLock(new core::lang::ReadWriteLock(true)),
      priorities(2),
      connectionRetryTimeout(3),
      connectionReadMode(true),
      controlMessageSendingTimout(3),
      useZookeeperForFailureDetection(false) {
  try {
    config = readNodeConfig(options);
    nodeName = new core::lang::String(options.count("nodeName") != 0 ? options["nodeName"].as<std::string>()
                                                                       : std::string("localhost"));

    zookeeperClient = new ZookeeperClient(this, nodeName, config);
    zookeeperClient->autoConfigureZookeeper(options);
    zookeeperClient->registerNodeZookeeper();
    std::unique_ptr<core::util::Config> record(zookeeperClient->getNodeConfig(nodeName->getBytes()));

    readSettings(record.get());
    int threadsIO = record->getValueAsInt("threadsIO", threads);
    threadPoolIO = new ThreadPool(threadsIO);
    if (record->getValueAsBool("separateIOProcessing", false)) {
      threadPoolProcessing = new ThreadPool(record->getValueAsInt("threadsProcessing", threads));
    } else {
      threadPoolProcessing = threadPoolIO;
    }

    tcpConnectionPool = new TCPConnectionPool(this, 0);
    if (!record->exists("tcpNoDelay")) record->setValue("tcpNoDelay", new core::lang::String("false"));
    bool tcpNoDelay = record->getValueAsBool("tcpNoDelay", false);
    tcpServerResourceReleaser = new utils::TCPServerResourceReleaser();
    connectToken = new utils::ConnectToken(tcpConnectionPool, false);

    core::lang::String hostInternal(record->exists("hostInternal") ? record->getValue("hostInternal")->getBytes()
                                                                    : "0.0.0.0");
    int portInternal = record->getValueAsInt("portInternal", 10000);
    int port = record->getValueAsInt("port", portInternal);
    server = new core::net::TCPServer(*threadPoolIO->getIoService(), &hostInternal, port, tcpNoDelay, connectToken,
                                      tcpServerResourceReleaser);
    client = new core::net::TCPClient(*threadPoolIO->getIoService(), tcpNoDelay);

    nodeId = zookeeperClient->getNodeId(nodeName->getBytes());

    CORV_LOG_INFO(logger, "Connection read mode is set to: "
                              << (connectionReadMode ? "process-read" : "enqueue-read-process"));

    Directory::getInstance()->registerNode(nodeName->getBytes(), nodeId);
    char generatorNode[] = "GENERATORNODE";
    char generatorOperator[] = "GENERATOROPERATOR";
    Directory::getInstance()->registerNode(generatorNode, kGeneratorId);
    Directory::getInstance()->registerOperator(generatorOperator, kGeneratorId);
    if (performHeartBeat) {
      boost::asio::post(*threadPoolProcessing->getIoService(),
                        [this] { onHeartBeat(nullptr, kHeartBeatIntervalMicros, 0); });
    }

    connectToManager();
  } catch (...) {
    release();
    throw;
  }
}

void Node::readSettings(core::util::Config* record) {
  long processors = sysconf(_SC_NPROCESSORS_CONF);
  threads = record->getValueAsInt("threads", processors > 0 ? static_cast<int>(processors) : 1);
  delay = record->getValueAsInt("delay", 1000000);
  performanceMetricsInterval = record->getValueAsInt("performanceMetricsInterval", 500000);
  useHandshake = record->getValueAsBool("useHandshake", true);
  abortOnCrashMaster = record->getValueAsBool("abortOnCrashMaster", false);
  abortOnCrashWorker = record->getValueAsBool("abortOnCrashWorker", false);
  abortOnCrashExternal = record->getValueAsBool("abortOnCrashExternal", false);
  priorities = record->getValueAsInt("priorities", 2);
  connectionRetryTimeout = record->getValueAsInt("connectionRetryTimeout", 3);
  connectionReadMode = record->getValueAsInt("connectionReadMode", 0) == 0;
  controlMessageSendingTimout = record->getValueAsInt("connectionMessageSendingTimeout", 3);
  useZookeeperForFailureDetection = record->getValueAsBool("useZookeeperForFailureDetection", false);
  performHeartBeat = record->getValueAsBool("performHeartBeat", true);
}

Node::~Node() { release(); }

void Node::release() {
  // The session goes first: its threads end inside, so no watch or
  // completion can reach the members freed below.
  delete zookeeperClient;
  zookeeperClient = nullptr;

  for (OperatorContainerBase* container : operatorContainers) delete container;
  operatorContainers.clear();
  sliceUIdToOperatorContainerMap.clear();
  operatorIdOperatorContainerMap.clear();
  delete managerContainer;
  managerContainer = nullptr;

  // A server that was never shut down (start-up failed) is released now.
  if (server != nullptr) {
    server->shutDown();
    server = nullptr;
  }

  std::set<TCPConnection*> connections(obsoleteConnectionsSet.begin(), obsoleteConnectionsSet.end());
  for (auto& entry : nodeIdToConnectionMap) connections.insert(entry.second);
  for (auto& entry : unregisteredConnections) connections.insert(entry.first);
  for (TCPConnection* connection : connections) {
    closeQuietly(connection);
    deleteConnection(connection);
  }
  nodeIdToConnectionMap.clear();
  nodeIdopenConnectionRequestTransactionTokensSetMap.clear();
  obsoleteConnectionsSet.clear();
  unregisteredConnections.clear();

  delete tcpServerResourceReleaser;
  tcpServerResourceReleaser = nullptr;
  delete connectToken;
  connectToken = nullptr;
  delete client;
  client = nullptr;
  delete tcpConnectionPool;
  tcpConnectionPool = nullptr;
  if (threadPoolProcessing != threadPoolIO) delete threadPoolProcessing;
  threadPoolProcessing = nullptr;
  delete threadPoolIO;
  threadPoolIO = nullptr;

  delete nodeIdToConnectionMapLock;
  nodeIdToConnectionMapLock = nullptr;
  delete sliceReConfigurationLock;
  sliceReConfigurationLock = nullptr;
  delete managerReConfigurationLock;
  managerReConfigurationLock = nullptr;
  delete config;
  config = nullptr;
  delete nodeName;
  nodeName = nullptr;
}

void Node::start() {
  server->startBoostAsync();
  threadPoolIO->start();
  if (threadPoolProcessing != threadPoolIO) threadPoolProcessing->start();
}

void Node::join() {
  threadPoolIO->join();
  if (threadPoolProcessing != threadPoolIO) threadPoolProcessing->join();
}

void Node::connectToManager() {
  int managerId = zookeeperClient->getManagerNodeId();
  nodeIdManager.store(managerId);
  CORV_LOG_INFO(logger, "Current/new manager is hosted on node " << format(managerId));
  if (managerId != nodeId) {
    connectToNodeIfNotConnected(managerId, -1);
    return;
  }
  startManager();
}

void Node::startManager() {
  managerReConfigurationLock->lockWriter();
  zookeeperClient->setRunsManager(true);
  // The manager container is created here once it exists; until then the
  // node only holds the role in the coordination service.
  CORV_LOG_DEBUG(logger, "No manager container is available - the manager role is recorded only");
  managerReConfigurationLock->unlock();
}

// Shut-down -----------------------------------------------------------------

void Node::shutDownNodeRPC(int targetNodeId) {
  if (targetNodeId == nodeId) {
    shutDownNode();
    return;
  }
  ControlMessage message;
  message.set_type(ControlMessage_Type_ShutDownNodeMessage);
  sendControlMessage(&message, targetNodeId, false);
}

void Node::shutDownNode() {
  if (shutDownStarted.exchange(true)) {
    CORV_LOG_DEBUG(logger, "Shut down already requested - ignoring the repeated request");
    return;
  }
  shutDownEnabled.store(false);
  CORV_LOG_INFO(logger, "Tearing down connections to peer nodes...");

  std::vector<int> peers;
  nodeIdToConnectionMapLock->lock();
  for (auto& entry : nodeIdToConnectionMap) peers.push_back(entry.first);
  nodeIdToConnectionMapLock->unlock();
  for (int peer : peers) closeConnectionRPC(peer);

  // Connections that never registered would otherwise keep their reads
  // pending and the pools alive.
  std::vector<std::pair<int, std::set<int>>> failedConnects;
  nodeIdToConnectionMapLock->lock();
  unregisteredConnectionsLock.lock();
  std::map<TCPConnection*, int> unregistered;
  unregistered.swap(unregisteredConnections);
  unregisteredConnectionsLock.unlock();
  for (auto& entry : unregistered) {
    closeQuietly(entry.first);
    obsoleteConnectionsSet.insert(entry.first);
    auto pending = nodeIdopenConnectionRequestTransactionTokensSetMap.find(entry.second);
    if (entry.second != -1 && pending != nodeIdopenConnectionRequestTransactionTokensSetMap.end()) {
      failedConnects.emplace_back(entry.second, pending->second);
      nodeIdopenConnectionRequestTransactionTokensSetMap.erase(pending);
    }
  }
  nodeIdToConnectionMapLock->unlock();
  for (auto& failed : failedConnects) {
    std::string text = "Connection to node " + format(failed.first) + " closed before it registered";
    for (int token : failed.second) actionCompletedRPC(ActionCompletedMessage_Result_FAILED, token, &text[0]);
  }

  managerReConfigurationLock->lockReader();
  if (managerContainer != nullptr) managerContainer->shutDown();
  managerReConfigurationLock->unlock();
  if (server != nullptr) {
    server->shutDown();
    server = nullptr;
  }
  CORV_LOG_INFO(logger, "Shut down completed.");
}

// Coordination forwards -----------------------------------------------------

void Node::recoverManagerUserStateZookeeper(std::list<Buffer*>* buffers) {
  zookeeperClient->recoverManagerUserState(buffers);
}

void Node::checkpointManagerUserStateZookeeper(std::list<Buffer*>* buffers) {
  zookeeperClient->checkpointManagerUserState(buffers);
}

void Node::registerOperatorZookeeper(const std::string& operatorName, core::util::Config* operatorConfig,
                                     int transactionToken) {
  zookeeperClient->registerOperator(operatorName, operatorConfig, transactionToken);
}

void Node::updateOperatorZookeeper(const std::string& operatorName, core::util::Config* operatorConfig,
                                   int transactionToken) {
  zookeeperClient->updateOperator(operatorName, operatorConfig, transactionToken);
}

void Node::unregisterOperatorZookeeper(int operatorId, int transactionToken) {
  zookeeperClient->unregisterOperator(operatorId, transactionToken);
}

void Node::registerOperatorWiringZookeeper(int operatorIdSrc, int operatorIdDest) {
  zookeeperClient->registerOperatorWiring(operatorIdSrc, operatorIdDest);
}

void Node::unregisterOperatorWiringZookeeper(int operatorIdSrc, int operatorIdDest) {
  zookeeperClient->unregisterOperatorWiring(operatorIdSrc, operatorIdDest);
}

void Node::registerSliceZookeeper(int sliceNodeId, int operatorId, int sliceId, int sliceUId) {
  zookeeperClient->registerOperatorSlice(sliceNodeId, operatorId, sliceId, sliceUId);
}

void Node::unregisterSliceZookeeper(int sliceNodeId, int operatorId, int sliceId, int sliceUId) {
  zookeeperClient->unregisterOperatorSlice(sliceNodeId, operatorId, sliceId, sliceUId);
}

// Peer connections ----------------------------------------------------------

void Node::connectToNode(int peerId) {
  std::string peerName = Directory::getInstance()->getNodeName(peerId);
  std::unique_ptr<core::util::Config> record(zookeeperClient->getNodeConfig(peerName));
  int attempts = std::max(1, connectionRetryTimeout);
  for (int attempt = 1;; ++attempt) {
    core::lang::String* host = record->getValue("host");
    core::lang::String* portText = record->getValue("port");
    std::string hostText = host != nullptr ? host->getBytes() : "";
    std::string portString = portText != nullptr ? portText->getBytes() : "";
    try {
      int port;
      if (host == nullptr || !boost::conversion::try_lexical_convert(portString, port)) {
        throw new core::io::IOException("No valid host and port in the configuration of node " + peerName + ": " +
                                        hostText + ":" + portString);
      }
      connectingNodeId = peerId;
      client->connectTo(host, port, connectToken);
      connectingNodeId = -1;
      return;
    } catch (core::io::IOException* e) {
      connectingNodeId = -1;
      if (attempt >= attempts) throw;
      CORV_LOG_INFO(logger, "Could not connect to: " << hostText << ":" << portString
                                                       << " - retrying in 1 second...");
      delete e;
      core::lang::Thread::sleep(1000);
    }
  }
}

bool Node::connectToNodeIfNotConnected(int peerId, int transactionToken) {
  nodeIdToConnectionMapLock->lock();
  if (peerId == nodeId || nodeIdToConnectionMap.count(peerId) != 0 ||
      nodeIdopenConnectionRequestTransactionTokensSetMap.count(peerId) != 0) {
    nodeIdToConnectionMapLock->unlock();
    return false;
  }
  try {
    connectToNode(peerId);
  } catch (...) {
    nodeIdToConnectionMapLock->unlock();
    throw;
  }
  std::set<int>& tokens = nodeIdopenConnectionRequestTransactionTokensSetMap[peerId];
  if (transactionToken != -1) tokens.insert(transactionToken);
  nodeIdToConnectionMapLock->unlock();
  return true;
}

void Node::onConnect(TCPConnection* connection, int /*portId*/, int /*id*/) {
  if (!shutDownEnabled.load()) {
    // Shut-down has already closed the connections it knows of; one that
    // arrives now would keep the pools alive. Kept (closed) until the node
    // is destroyed. The connecting thread may hold the map lock here.
    closeQuietly(connection);
    unregisteredConnectionsLock.lock();
    unregisteredConnections[connection] = -1;
    unregisteredConnectionsLock.unlock();
    return;
  }
  unregisteredConnectionsLock.lock();
  unregisteredConnections[connection] = connectingNodeId;
  unregisteredConnectionsLock.unlock();
  if (useHandshake) {
    connection->readRaw(new char[kWelcomeSize], kWelcomeSize, this);
    char welcome[kWelcomeSize];
    memcpy(welcome, kWelcome, kWelcomeSize);
    try {
      connection->sendRaw(welcome, kWelcomeSize, this);
    } catch (core::lang::Throwable* t) {
      // The connection's error report follows and cleans up.
      CORV_LOG_INFO(logger, "Could not send the welcome: " << t->getMessage());
      delete t;
    }
  }
  onHandshake(connection);
}

void Node::onHandshake(TCPConnection* connection) {
  if (!useHandshake) connection->readPacket(this);
  ControlMessage message;
  message.set_type(ControlMessage_Type_RegisterNodeMessage);
  RegisterNodeMessage* registration = message.mutable_registernodemessage();
  registration->set_nodename(nodeName->getBytes());
  registration->set_nodeid(nodeId);
  registration->set_versionmajor(kVersionMajor);
  registration->set_versionminor(kVersionMinor);
  registration->set_versionpatch(kVersionPatch);
  sendControlMessageLogged(&message, connection, "registration");
}

void Node::onReadDataAdapter(char* buf, int size, TCPConnection* connection) {
  if (size == kWelcomeSize && memcmp(buf, kWelcome, kWelcomeSize) == 0) {
    delete[] buf;
    connection->readPacket(this);
    return;
  }
  CORV_LOG_INFO(logger, "Received the following inproper handshake/connection request: "
                            << core::System::dumpBufferHexToString(buf, 0, size));
  delete[] buf;
  onDisconnect(connection, -1);
}

bool Node::checkPeer(RegisterNodeMessage* message, TCPConnection* connection) {
  const std::string& peerName = message->nodename();
  int claimedId = message->nodeid();
  unregisteredConnectionsLock.lock();
  auto found = unregisteredConnections.find(connection);
  int expectedId = found != unregisteredConnections.end() ? found->second : -1;
  unregisteredConnectionsLock.unlock();

  std::string reason;
  if (claimedId == nodeId || peerName == nodeName->getBytes()) {
    reason = "it claims to be this node";
  } else if (expectedId != -1 && claimedId != expectedId) {
    reason = "this connection was opened to node " + format(expectedId);
  } else {
    try {
      std::vector<int> running = zookeeperClient->getNodeIdList();
      if (std::find(running.begin(), running.end(), claimedId) == running.end()) {
        reason = "no running node has this id";
      } else if (zookeeperClient->getNodeId(peerName) != claimedId) {
        reason = "the running node of this name has another id";
      }
    } catch (core::lang::Throwable* t) {
      reason = "the coordination service does not confirm it: " + t->getMessage();
      delete t;
    } catch (std::exception& e) {
      reason = std::string("the coordination service does not confirm it: ") + e.what();
    }
  }
  if (reason.empty()) return true;
  CORV_LOG_ERROR(logger, "Not accepting registration of node " << peerName << " w/ nodeId: " << claimedId << " - "
                                                                  << reason);
  return false;
}

bool Node::registerNode(RegisterNodeMessage* message, TCPConnection* connection) {
  const std::string& peerName = message->nodename();
  std::string peerVersion = versionText(message->versionmajor(), message->versionminor(), message->versionpatch());
  if (message->versionmajor() != kVersionMajor) {
    CORV_LOG_ERROR(logger, "Corvalinthus protocol version (major) mismatch: " << kVersionText << " vs. " << peerVersion
                                                                               << " with node " << peerName
                                                                               << " - not accepting connection w/ "
                                                                                  "this node!");
    dropPendingConnect(connection);
    return false;
  }
  if (message->versionminor() != kVersionMinor) {
    CORV_LOG_INFO(logger, "Corvalinthus protocol version (minor) mismatch: " << kVersionText << " vs. " << peerVersion
                                                                              << " with node " << peerName
                                                                              << " - not accepting connection w/ "
                                                                                 "this node!");
    dropPendingConnect(connection);
    return false;
  }
  if (message->versionpatch() != kVersionPatch) {
    CORV_LOG_INFO(logger, "Corvalinthus protocol version (patch) mismatch: " << kVersionText << " vs. " << peerVersion
                                                                              << " with node " << peerName
                                                                              << " (non critical).");
  }
  if (!checkPeer(message, connection)) {
    onDisconnect(connection, -1);
    return false;
  }

  int peerId = message->nodeid();
  std::set<int> tokens;
  std::vector<char> name(peerName.begin(), peerName.end());
  name.push_back('\0');
  nodeIdToConnectionMapLock->lock();
  Directory::getInstance()->registerNode(name.data(), peerId);
  auto pending = nodeIdopenConnectionRequestTransactionTokensSetMap.find(peerId);
  if (pending != nodeIdopenConnectionRequestTransactionTokensSetMap.end()) {
    tokens.swap(pending->second);
    nodeIdopenConnectionRequestTransactionTokensSetMap.erase(pending);
  }
  nodeIdToConnectionMap[peerId] = connection;
  unregisteredConnectionsLock.lock();
  unregisteredConnections.erase(connection);
  unregisteredConnectionsLock.unlock();
  for (TCPConnection* obsolete : obsoleteConnectionsSet) deleteConnection(obsolete);
  obsoleteConnectionsSet.clear();
  nodeIdToConnectionMapLock->unlock();

  CORV_LOG_INFO(logger, "Registered connection to node " << format(peerId));

  managerReConfigurationLock->lockReader();
  if (managerContainer != nullptr) managerContainer->onNodeJoin(peerId);
  managerReConfigurationLock->unlock();

  // The performance report to the manager's node starts here once the
  // probes exist.

  char empty[] = "";
  for (int token : tokens) actionCompletedRPC(ActionCompletedMessage_Result_SUCCESS, token, empty);
  return true;
}

void Node::dropPendingConnect(TCPConnection* connection) {
  std::set<int> tokens;
  int expectedId = -1;
  nodeIdToConnectionMapLock->lock();
  unregisteredConnectionsLock.lock();
  auto found = unregisteredConnections.find(connection);
  if (found != unregisteredConnections.end()) {
    expectedId = found->second;
    // The pending connect is settled; the connection stays unregistered.
    found->second = -1;
  }
  unregisteredConnectionsLock.unlock();
  if (expectedId != -1) {
    auto pending = nodeIdopenConnectionRequestTransactionTokensSetMap.find(expectedId);
    if (pending != nodeIdopenConnectionRequestTransactionTokensSetMap.end()) {
      tokens.swap(pending->second);
      nodeIdopenConnectionRequestTransactionTokensSetMap.erase(pending);
    }
  }
  nodeIdToConnectionMapLock->unlock();
  if (expectedId == -1) return;
  std::string text = "Connection to node " + format(expectedId) + " could not be established";
  for (int token : tokens) actionCompletedRPC(ActionCompletedMessage_Result_FAILED, token, &text[0]);
}

void Node::onDisconnect(TCPConnection* connection, int peerId) {
  if (peerId != -1) {
    sliceReConfigurationLock->lockWriter();
    for (auto& entry : operatorIdOperatorContainerMap) {
      entry.second->unregisterUpstreamSlices(peerId);
      entry.second->unregisterStageSlices(peerId);
      entry.second->unregisterDownstreamSlices(peerId);
    }
    sliceReConfigurationLock->unlock();
  } else {
    dropPendingConnect(connection);
  }

  bool removed = false;
  nodeIdToConnectionMapLock->lock();
  if (peerId != -1) {
    auto entry = nodeIdToConnectionMap.find(peerId);
    if (entry != nodeIdToConnectionMap.end() && entry->second == connection) {
      nodeIdToConnectionMap.erase(entry);
      removed = true;
    }
  }
  unregisteredConnectionsLock.lock();
  unregisteredConnections.erase(connection);
  unregisteredConnectionsLock.unlock();
  // Closed while the lock keeps a registration from deleting it.
  closeQuietly(connection);
  obsoleteConnectionsSet.insert(connection);
  nodeIdToConnectionMapLock->unlock();

  if (peerId == -1) {
    CORV_LOG_INFO(logger, "Closed unknown/non protocol conforming connection.");
    return;
  }
  if (!removed) return;  // a newer connection of this peer is registered
  CORV_LOG_INFO(logger, "Unregistered connection to node: " << format(peerId));
  managerReConfigurationLock->lockReader();
  if (managerContainer != nullptr) managerContainer->onNodeLeave(peerId);
  managerReConfigurationLock->unlock();
}

void Node::closeConnectionRPC(int peerId) {
  nodeIdToConnectionMapLock->lock();
  auto entry = nodeIdToConnectionMap.find(peerId);
  if (entry != nodeIdToConnectionMap.end() && !entry->second->isMarkedForClosing()) {
    entry->second->markForClosing();
    CORV_LOG_DEBUG(logger, "Asking node " << format(peerId) << " to close connection...");
    ControlMessage message;
    message.set_type(ControlMessage_Type_CloseConnectionMessage);
    sendControlMessageLogged(&message, entry->second, "close request");
  }
  nodeIdToConnectionMapLock->unlock();
}

void Node::closeConnection(TCPConnection* connection) {
  nodeIdToConnectionMapLock->lock();
  int peerId = findNodeIdLocked(connection);
  nodeIdToConnectionMapLock->unlock();
  if (peerId != -1) {
    closeConnectionRPC(peerId);
    CORV_LOG_DEBUG(logger, "Closing connection to node " << format(peerId));
    nodeIdToConnectionMapLock->lock();
    auto entry = nodeIdToConnectionMap.find(peerId);
    if (entry != nodeIdToConnectionMap.end() && entry->second == connection) nodeIdToConnectionMap.erase(entry);
    nodeIdToConnectionMapLock->unlock();
    managerReConfigurationLock->lockReader();
    if (managerContainer != nullptr) managerContainer->onNodeLeave(peerId);
    managerReConfigurationLock->unlock();
  } else {
    dropPendingConnect(connection);
  }
  nodeIdToConnectionMapLock->lock();
  unregisteredConnectionsLock.lock();
  unregisteredConnections.erase(connection);
  unregisteredConnectionsLock.unlock();
  obsoleteConnectionsSet.erase(connection);
  nodeIdToConnectionMapLock->unlock();
  closeQuietly(connection);
  deleteConnection(connection);
}

void Node::watcher(int /*type*/, int /*state*/, const char* path) {
  std::string eventPath = path != nullptr ? path : "";
  if (eventPath.empty() || !shutDownEnabled.load()) return;
  std::string ns = config->getValue("zookeeperNamespace")->getBytes();
  if (eventPath == ns + "/manager") {
    CORV_LOG_INFO(logger, "Manager update notification received!");
    int managerId = zookeeperClient->getManagerNodeId();
    if (managerId == nodeIdManager.load()) return;
    if (nodeIdManager.load() == nodeId) {
      zookeeperClient->setRunsManager(false);
      managerReConfigurationLock->lockWriter();
      delete managerContainer;
      managerContainer = nullptr;
      managerReConfigurationLock->unlock();
    }
    connectToManager();
  } else if (eventPath == ns + "/running-nodes/nodeIds") {
    std::vector<int> running = zookeeperClient->getNodeIdList();
    std::vector<std::pair<int, TCPConnection*>> lost;
    nodeIdToConnectionMapLock->lock();
    for (auto& entry : nodeIdToConnectionMap) {
      if (std::find(running.begin(), running.end(), entry.first) == running.end()) lost.push_back(entry);
    }
    nodeIdToConnectionMapLock->unlock();
    for (auto& entry : lost) {
      CORV_LOG_INFO(logger, "Lost node w/ nodeId: " << entry.first << " (notified through zookeeper).");
      if (useZookeeperForFailureDetection) onDisconnect(entry.second, entry.first);
    }
  }
}

int Node::findNodeIdLocked(TCPConnection* connection) {
  for (auto& entry : nodeIdToConnectionMap) {
    if (entry.second == connection) return entry.first;
  }
  return -1;
}

bool Node::isUnregistered(TCPConnection* connection) {
  unregisteredConnectionsLock.lock();
  bool unregistered = unregisteredConnections.count(connection) != 0;
  unregisteredConnectionsLock.unlock();
  return unregistered;
}

void Node::closeQuietly(TCPConnection* connection) {
  connection->markForClosing();
  try {
    connection->close();
  } catch (std::exception& e) {
    CORV_LOG_DEBUG(logger, "Error while closing a connection: " << e.what());
  }
}

void Node::deleteConnection(TCPConnection* connection) {
  if (tcpConnectionPool != nullptr) tcpConnectionPool->setConnection(connection->getIndex(), nullptr);
  delete connection;
}

// Sending -------------------------------------------------------------------

void Node::sendControlMessage(ControlMessage* message, TCPConnection* connection, bool deleteMessage) {
  int size = static_cast<int>(message->ByteSizeLong());
  char* buf = new char[size > 0 ? size : 1];
  message->SerializeToArray(buf, size);
  utils::BufferGC view(buf, size, nullptr);
  std::list<utils::BufferGC*> body{&view};
  try {
    connection->sendPacket(&body, size, this);
  } catch (...) {
    delete[] buf;
    throw;
  }
  delete[] buf;
  if (deleteMessage) delete message;
}

void Node::sendControlMessageLogged(ControlMessage* message, TCPConnection* connection, const char* what) {
  try {
    sendControlMessage(message, connection, false);
  } catch (core::lang::Throwable* t) {
    // The connection reports its failure to onReadWriteError.
    CORV_LOG_INFO(logger, "Could not send " << what << ": " << t->getMessage());
    delete t;
  }
}

bool Node::sendControlMessageLockFree(ControlMessage* message, int peerId, bool deleteMessage) {
  auto entry = nodeIdToConnectionMap.find(peerId);
  if (entry == nodeIdToConnectionMap.end()) return false;
  sendControlMessage(message, entry->second, deleteMessage);
  return true;
}

void Node::sendControlMessage(ControlMessage* message, int peerId, bool /*deleteMessage*/) {
  bool sent;
  nodeIdToConnectionMapLock->lock();
  try {
    sent = sendControlMessageLockFree(message, peerId, false);
  } catch (...) {
    nodeIdToConnectionMapLock->unlock();
    throw;
  }
  nodeIdToConnectionMapLock->unlock();
  if (sent) return;
  CORV_LOG_INFO(logger, "Could not send control message to node "
                            << format(peerId) << " - connection not (yet) established - retrying in 1 second...");
  scheduleResend(new ControlMessage(*message), peerId, 1);
}

void Node::scheduleResend(ControlMessage* copy, int peerId, int attemp) {
  boost::asio::deadline_timer* timer = new boost::asio::deadline_timer(
      *threadPoolIO->getIoService(), boost::posix_time::microseconds(kResendIntervalMicros));
  timer->async_wait([this, timer, copy, peerId, attemp](const boost::system::error_code&) {
    resendControlMessage(timer, copy, peerId, attemp);
  });
}

void Node::resendControlMessage(boost::asio::deadline_timer* timer, ControlMessage* copy, int peerId, int attemp) {
  delete timer;
  bool sent = false;
  nodeIdToConnectionMapLock->lock();
  try {
    sent = sendControlMessageLockFree(copy, peerId, true);
  } catch (core::lang::Throwable* t) {
    nodeIdToConnectionMapLock->unlock();
    CORV_LOG_ERROR(logger, "Could not send control message to node " << format(peerId) << ": " << t->getMessage());
    delete t;
    delete copy;
    return;
  }
  nodeIdToConnectionMapLock->unlock();
  if (sent) return;
  if (attemp < controlMessageSendingTimout) {
    CORV_LOG_INFO(logger, "Could not send control message to node "
                              << format(peerId) << " - connection not (yet) established - retrying in 1 second...");
    scheduleResend(copy, peerId, attemp + 1);
    return;
  }
  CORV_LOG_ERROR(logger, "Could not send control message to node " << format(peerId)
                                                                    << " - connection not established!");
  delete copy;
}

// Dispatch ------------------------------------------------------------------

void Node::onReadDataPacket(char* buf, int size, TCPConnection* connection) {
  std::unique_ptr<ControlMessage> message(new ControlMessage());
  bool wellFormed = false;
  if (size > 0) {
    if (message->ParseFromArray(buf, size)) {
      wellFormed = ControlMessageCheck::isWellFormed(*message);
    } else if (message->has_type() && (message->type() == ControlMessage_Type_DataPacketMessage ||
                                       message->type() == ControlMessage_Type_StatePacketMessage)) {
      // A packet's parse stops at its payload, which follows the header.
      wellFormed = ControlMessageCheck::isWellFormed(*message) &&
                   (message->type() == ControlMessage_Type_DataPacketMessage
                        ? message->datapacketmessage().IsInitialized()
                        : message->statepacketmessage().IsInitialized());
    }
  }
  bool unregistered = isUnregistered(connection);
  if (!wellFormed || (unregistered && message->type() != ControlMessage_Type_RegisterNodeMessage)) {
    delete[] buf;
    if (unregistered) {
      CORV_LOG_INFO(logger, "Dropping " << (wellFormed ? "control message" : "malformed frame") << " of " << size
                                        << " bytes on a connection that has not registered - closing it");
      onDisconnect(connection, -1);
      return;
    }
    CORV_LOG_INFO(logger, "Dropping malformed control message of " << size << " bytes");
    connection->readPacket(this);
    return;
  }

  bool readNext = true;
  switch (message->type()) {
    case ControlMessage_Type_RegisterNodeMessage:
      readNext = registerNode(message->mutable_registernodemessage(), connection);
      break;
    case ControlMessage_Type_ActionCompletedMessage:
      actionCompleted(message->mutable_actioncompletedmessage());
      break;
    case ControlMessage_Type_CloseConnectionMessage:
      delete[] buf;
      closeConnection(connection);
      return;
    case ControlMessage_Type_ShutDownNodeMessage:
      shutDownNode();
      break;
    default:
      dropRequest(*message);
      break;
  }
  delete[] buf;
  if (readNext) connection->readPacket(this);
}

void Node::dropRequest(const ControlMessage& message) {
  CORV_LOG_INFO(logger, "No handler for control message of type " << static_cast<int>(message.type())
                                                                   << " on this node - dropping it");
}

void Node::onReadWriteError(char* errorMessage, TCPConnection* connection) {
  if (tcpConnectionPool == nullptr || !tcpConnectionPool->hasConnection(connection)) return;
  nodeIdToConnectionMapLock->lock();
  int peerId = findNodeIdLocked(connection);
  nodeIdToConnectionMapLock->unlock();
  bool closedHere = connection->isMarkedForClosing();
  if (peerId == -1 && closedHere) return;  // cleaned up when it was closed
  if (peerId != -1 && !closedHere) {
    bool manager = peerId == nodeIdManager.load();
    if ((manager && abortOnCrashMaster) || (!manager && abortOnCrashWorker)) {
      throw new core::io::IOException(std::string("Network error: ") + errorMessage + " with connection to node " +
                                      format(peerId));
    }
  }
  int index = connection->getIndex();
  boost::asio::post(*threadPoolIO->getIoService(), [this, connection, index, peerId] {
    // Only a connection that is still in its pool slot has not been
    // deleted meanwhile.
    nodeIdToConnectionMapLock->lock();
    bool alive = tcpConnectionPool->getConnection(index) == connection;
    nodeIdToConnectionMapLock->unlock();
    if (alive) onDisconnect(connection, peerId);
  });
}

// Completions ---------------------------------------------------------------

void Node::actionCompletedRPC(ActionCompletedMessage_Result result, int transactionToken, char* payload) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_ActionCompletedMessage);
  ActionCompletedMessage* completion = message.mutable_actioncompletedmessage();
  completion->set_result(result);
  completion->set_transactiontoken(transactionToken);
  completion->set_payload(payload != nullptr ? payload : "");
  CORV_LOG_TRACE(logger, "Sending TxToken: " << transactionToken << " - " << completion->payload());
  if (nodeId == nodeIdManager.load()) {
    actionCompleted(completion);
    return;
  }
  try {
    sendControlMessage(&message, nodeIdManager.load(), false);
  } catch (core::lang::Throwable* t) {
    CORV_LOG_ERROR(logger, "Could not send action completion of TxToken: " << transactionToken << " - "
                                                                            << t->getMessage());
    delete t;
  }
}

void Node::actionCompleted(ActionCompletedMessage* actionCompletedMessage) {
  CORV_LOG_TRACE(logger, "Received TxToken: " << actionCompletedMessage->transactiontoken());
  // Delivered to the manager container once it exists; without one a
  // completion is dropped.
  CORV_LOG_DEBUG(logger, "No manager container - dropping completion of TxToken: "
                             << actionCompletedMessage->transactiontoken());
}

// Timers --------------------------------------------------------------------

void Node::onHeartBeat(boost::asio::deadline_timer* timer, int interval, int poolId) {
  delete timer;
  if (!shutDownEnabled.load()) return;
  CORV_LOG_INFO(loggerHeartbeat, "Heart beat / liveness checker with threadPool ID: " << poolId);
  boost::asio::deadline_timer* next =
      new boost::asio::deadline_timer(*threadPoolProcessing->getIoService(), boost::posix_time::microseconds(interval));
  next->async_wait(
      [this, next, interval, poolId](const boost::system::error_code&) { onHeartBeat(next, interval, poolId); });
}

}  // namespace corvalinthus
