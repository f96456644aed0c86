#include "corvalinthus/PeerConnections.h"

#include <string.h>

#include <algorithm>
#include <list>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "core/System.h"
#include "core/io/IOException.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/ScopeGuard.h"
#include "core/lang/Thread.h"
#include "core/lang/Throwable.h"
#include "core/util/Config.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ReceivedFrameCheck.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/ZookeeperClient.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/RearmingTimer.h"

using core::net::TCPConnection;

namespace corvalinthus {

namespace {

typedef core::lang::Guard<core::lang::SpinLock> SpinGuard;

const char kVersionText[] = "1.7.3";

// The node id connectToNode is connecting to on this thread, so that
// onConnect (which runs inside the connect) can note whom the new
// connection should lead to.
thread_local int connectingNodeId = -1;

std::string format(int nodeId) { return Directory::getInstance()->formatNodeId(nodeId); }

std::string versionText(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

PeerConnections::PeerConnections(const Settings& settings, Owner* owner, core::net::EventHandler* handler,
                                 ZookeeperClient* zookeeperClient, core::net::TCPClient* client,
                                 utils::ConnectToken* connectToken, TCPConnectionPool* tcpConnectionPool,
                                 boost::asio::io_context* ios, const std::string& nodeName, int nodeId,
                                 const std::atomic<bool>* running, layers::QueueBounds* queueBounds)
    : logger(core::util::getLogger("corvalinthus.Node")),
      settings(settings),
      owner(owner),
      handler(handler),
      zookeeperClient(zookeeperClient),
      client(client),
      connectToken(connectToken),
      tcpConnectionPool(tcpConnectionPool),
      ios(ios),
      nodeName(nodeName),
      nodeId(nodeId),
      running(running),
      queueBounds(queueBounds) {}

PeerConnections::~PeerConnections() {
  registrationTimers.clear();
  std::set<TCPConnection*> connections(obsoleteConnectionsSet.begin(), obsoleteConnectionsSet.end());
  connections.insert(connectionsToDelete.begin(), connectionsToDelete.end());
  connections.insert(replacedConnections.begin(), replacedConnections.end());
  for (auto& entry : nodeIdToConnectionMap) connections.insert(entry.second);
  for (auto& entry : unregisteredConnections) connections.insert(entry.first);
  for (TCPConnection* connection : connections) {
    closeQuietly(connection);
    deleteConnection(connection);
  }
}

// Connecting ----------------------------------------------------------------

void PeerConnections::connectToNode(int peerId) {
  std::string peerName = Directory::getInstance()->getNodeName(peerId);
  std::unique_ptr<core::util::Config> record(zookeeperClient->getNodeConfig(peerName));
  int attempts = std::max(1, settings.connectionRetryTimeout);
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
      auto connected = core::lang::makeScopeGuard([] { connectingNodeId = -1; });
      client->connectTo(host, port, connectToken);
      return;
    } catch (core::io::IOException*) {
      if (attempt >= attempts) throw;
      // Dropped (and deleted): the next attempt reports its own failure.
      core::lang::CaughtException::message();
      CORV_LOG_INFO(logger, "Could not connect to: " << hostText << ":" << portString << " - retrying in 1 second...");
      core::lang::Thread::sleep(1000);
    }
  }
}

bool PeerConnections::connectToNodeIfNotConnected(int peerId, int transactionToken) {
  // Held across the attempts; a failed connect leaves through the guard.
  SpinGuard guard(nodeIdToConnectionMapLock);
  if (peerId == nodeId || nodeIdToConnectionMap.count(peerId) != 0 ||
      nodeIdopenConnectionRequestTransactionTokensSetMap.count(peerId) != 0) {
    return false;
  }
  connectToNode(peerId);
  std::set<int>& tokens = nodeIdopenConnectionRequestTransactionTokensSetMap[peerId];
  if (transactionToken != -1) tokens.insert(transactionToken);
  return true;
}

void PeerConnections::onConnect(TCPConnection* connection) {
  if (!running->load()) {
    // Shut-down has already closed the connections it knows of; one that
    // arrives now would keep the pools alive. Kept (closed) until the node
    // is destroyed. The connecting thread may hold the map lock here.
    closeQuietly(connection);
    SpinGuard guard(unregisteredConnectionsLock);
    unregisteredConnections[connection] = -1;
    return;
  }
  connection->setFrameLimit(kUnregisteredFrameLimit);
  {
    SpinGuard guard(unregisteredConnectionsLock);
    unregisteredConnections[connection] = connectingNodeId;
  }
  armRegistrationTimeout(connection);
  if (settings.useHandshake) {
    connection->readRaw(new char[ReceivedFrameCheck::kWelcomeSize], ReceivedFrameCheck::kWelcomeSize, handler);
    char welcome[ReceivedFrameCheck::kWelcomeSize];
    memcpy(welcome, ReceivedFrameCheck::kWelcome, ReceivedFrameCheck::kWelcomeSize);
    try {
      connection->sendRaw(welcome, ReceivedFrameCheck::kWelcomeSize, handler);
    } catch (core::lang::Throwable*) {
      // The connection's error report follows and cleans up.
      CORV_LOG_INFO(logger, "Could not send the welcome: " << core::lang::CaughtException::message());
    }
  }
  onHandshake(connection);
}

void PeerConnections::onHandshake(TCPConnection* connection) {
  if (!settings.useHandshake) connection->readPacket(handler);
  ControlMessage message;
  message.set_type(ControlMessage_Type_RegisterNodeMessage);
  RegisterNodeMessage* registration = message.mutable_registernodemessage();
  registration->set_nodename(nodeName);
  registration->set_nodeid(nodeId);
  registration->set_versionmajor(ReceivedFrameCheck::kVersionMajor);
  registration->set_versionminor(ReceivedFrameCheck::kVersionMinor);
  registration->set_versionpatch(ReceivedFrameCheck::kVersionPatch);
  sendControlMessageLogged(&message, connection, "registration");
}

void PeerConnections::onWelcome(char* buf, int size, TCPConnection* connection) {
  std::unique_ptr<char[]> welcome(buf);
  if (ReceivedFrameCheck::isWelcome(buf, size)) {
    connection->readPacket(handler);
    return;
  }
  CORV_LOG_INFO(logger, "Received the following inproper handshake/connection request: "
                            << core::System::dumpBufferHexToString(buf, 0, size));
  onDisconnect(connection, -1);
}

// Registration --------------------------------------------------------------

bool PeerConnections::registerNode(RegisterNodeMessage* message, TCPConnection* connection) {
  switch (admit(*message, connection)) {
    case REFUSED:
      dropPendingConnect(connection);
      return false;
    case CLOSED:
      // A registered connection that is refused now is that peer's loss.
      onDisconnect(connection, nodeIdOf(connection));
      return false;
    case ADMITTED:
      break;
  }
  return file(message->nodeid(), message->nodename(), connection);
}

PeerConnections::Admission PeerConnections::admit(const RegisterNodeMessage& message, TCPConnection* connection) {
  const std::string& peerName = message.nodename();
  std::string peerVersion = versionText(message.versionmajor(), message.versionminor(), message.versionpatch());
  ReceivedFrameCheck::VersionMatch version = ReceivedFrameCheck::compareVersion(message);
  if (version == ReceivedFrameCheck::OTHER_MAJOR) {
    CORV_LOG_ERROR(logger, "Corvalinthus protocol version (major) mismatch: " << kVersionText << " vs. " << peerVersion
                                                                              << " with node " << peerName
                                                                              << " - not accepting connection w/ "
                                                                                 "this node!");
    return REFUSED;
  }
  if (version == ReceivedFrameCheck::OTHER_MINOR) {
    CORV_LOG_INFO(logger, "Corvalinthus protocol version (minor) mismatch: " << kVersionText << " vs. " << peerVersion
                                                                             << " with node " << peerName
                                                                             << " - not accepting connection w/ "
                                                                                "this node!");
    return REFUSED;
  }
  if (version == ReceivedFrameCheck::OTHER_PATCH) {
    CORV_LOG_INFO(logger, "Corvalinthus protocol version (patch) mismatch: " << kVersionText << " vs. " << peerVersion
                                                                             << " with node " << peerName
                                                                             << " (non critical).");
  }
  return checkPeer(message, connection) ? ADMITTED : CLOSED;
}

bool PeerConnections::checkPeer(const RegisterNodeMessage& message, TCPConnection* connection) {
  const std::string& peerName = message.nodename();
  int claimedId = message.nodeid();
  bool unregistered;
  int expectedId = -1;
  {
    SpinGuard guard(unregisteredConnectionsLock);
    auto found = unregisteredConnections.find(connection);
    unregistered = found != unregisteredConnections.end();
    if (unregistered) expectedId = found->second;
  }

  // A connection that has registered already keeps the node it registered
  // for: a second registration must not take another node's place.
  int filedId = unregistered ? -1 : nodeIdOf(connection);

  std::string reason;
  if (claimedId == nodeId || peerName == nodeName) {
    reason = "it claims to be this node";
  } else if (filedId != -1 && claimedId != filedId) {
    reason = "this connection is registered for node " + format(filedId);
  } else if (expectedId != -1 && claimedId != expectedId) {
    reason = "this connection was opened to node " + format(expectedId);
  } else {
    try {
      std::vector<int> listed = zookeeperClient->getNodeIdList();
      if (std::find(listed.begin(), listed.end(), claimedId) == listed.end()) {
        reason = "no running node has this id";
      } else if (zookeeperClient->getNodeId(peerName, false) != claimedId) {
        // One read: a real peer has registered before it connects, and
        // waiting here would hold an I/O thread for a stranger.
        reason = "the running node of this name has another id";
      }
    } catch (...) {
      reason = "the coordination service does not confirm it: " + core::lang::CaughtException::message();
    }
  }
  if (reason.empty()) return true;
  CORV_LOG_ERROR(logger,
                 "Not accepting registration of node " << peerName << " w/ nodeId: " << claimedId << " - " << reason);
  return false;
}

bool PeerConnections::file(int peerId, const std::string& peerName, TCPConnection* connection) {
  std::vector<char> name(peerName.begin(), peerName.end());
  name.push_back('\0');
  std::set<int> tokens;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    bool dropped;
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      // Closed meanwhile (its registration time-out, say): too late to file.
      dropped = unregisteredConnections.count(connection) == 0 && findNodeIdLocked(connection) == -1;
    }
    if (dropped) return false;
    Directory::getInstance()->registerNode(name.data(), peerId);
    tokens = takePendingLocked(peerId);
    TCPConnection*& filed = nodeIdToConnectionMap[peerId];
    if (filed != nullptr && filed != connection) replacedConnections.insert(filed);
    filed = connection;
    replacedConnections.erase(connection);
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      unregisteredConnections.erase(connection);
      // Its time-out stops with its timer.
      registrationTimers.erase(connection);
    }
    // Read with the next frame: a checked peer may send state packets.
    connection->setFrameLimit(settings.maxFrameSize);
    for (TCPConnection* obsolete : obsoleteConnectionsSet) retireConnectionLocked(obsolete);
    obsoleteConnectionsSet.clear();
  }
  CORV_LOG_INFO(logger, "Registered connection to node " << format(peerId));
  owner->onPeerRegistered(peerId);
  answerAll(true, tokens, "");
  return true;
}

bool PeerConnections::isUnregistered(TCPConnection* connection) {
  SpinGuard guard(unregisteredConnectionsLock);
  return unregisteredConnections.count(connection) != 0;
}

int PeerConnections::nodeIdOf(TCPConnection* connection) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  return findNodeIdLocked(connection);
}

int PeerConnections::findNodeIdLocked(TCPConnection* connection) {
  for (auto& entry : nodeIdToConnectionMap) {
    if (entry.second == connection) return entry.first;
  }
  return -1;
}

std::set<int> PeerConnections::takePendingLocked(int peerId) {
  std::set<int> tokens;
  auto pending = nodeIdopenConnectionRequestTransactionTokensSetMap.find(peerId);
  if (pending != nodeIdopenConnectionRequestTransactionTokensSetMap.end()) {
    tokens.swap(pending->second);
    nodeIdopenConnectionRequestTransactionTokensSetMap.erase(pending);
  }
  return tokens;
}

void PeerConnections::answerAll(bool success, const std::set<int>& tokens, const std::string& text) {
  for (int token : tokens) owner->answer(success, token, text);
}

void PeerConnections::dropPendingConnect(TCPConnection* connection) {
  std::set<int> tokens;
  int expectedId = -1;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      auto found = unregisteredConnections.find(connection);
      if (found != unregisteredConnections.end()) {
        expectedId = found->second;
        // The pending connect is settled; the connection stays unregistered.
        found->second = -1;
      }
    }
    if (expectedId != -1) tokens = takePendingLocked(expectedId);
  }
  if (expectedId == -1) return;
  answerAll(false, tokens, "Connection to node " + format(expectedId) + " could not be established");
}

void PeerConnections::armRegistrationTimeout(TCPConnection* connection) {
  std::shared_ptr<utils::RearmingTimer> timer = std::make_shared<utils::RearmingTimer>(*ios);
  std::weak_ptr<utils::RearmingTimer> armed = timer;
  // Filed and started under the lock that every stop holds, and that the
  // run takes before it looks for its timer.
  SpinGuard guard(unregisteredConnectionsLock);
  registrationTimers[connection] = timer;
  timer->start(static_cast<int64_t>(settings.registrationTimeout) * 1000, [this, connection, armed]() -> int64_t {
    onRegistrationTimeout(connection, armed);
    return utils::RearmingTimer::kStop;
  });
}

void PeerConnections::onRegistrationTimeout(TCPConnection* connection,
                                            const std::weak_ptr<utils::RearmingTimer>& armed) {
  // The connection is taken out of the unregistered ones under both locks,
  // so a registration being handled on another thread either files it
  // before this or finds it gone.
  int expectedId = -1;
  bool expired = false;
  std::set<int> tokens;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      auto slot = registrationTimers.find(connection);
      if (slot != registrationTimers.end() && slot->second == armed.lock()) {
        registrationTimers.erase(slot);
        auto found = unregisteredConnections.find(connection);
        if (found != unregisteredConnections.end() && running->load()) {
          expired = true;
          expectedId = found->second;
          unregisteredConnections.erase(found);
        }
      }
    }
    if (expired) {
      if (expectedId != -1) tokens = takePendingLocked(expectedId);
      closeQuietly(connection);
      obsoleteConnectionsSet.insert(connection);
    }
  }
  if (!expired) return;
  CORV_LOG_INFO(logger, "Closed connection that did not register within " << settings.registrationTimeout << " ms");
  if (expectedId == -1) return;
  answerAll(false, tokens,
            "Connection to node " + format(expectedId) + " did not register within " +
                std::to_string(settings.registrationTimeout) + " ms");
}

// End of connections --------------------------------------------------------

void PeerConnections::onDisconnect(TCPConnection* connection, int peerId) {
  if (peerId != -1) {
    owner->onPeerFailed(peerId);
  } else {
    dropPendingConnect(connection);
  }

  bool removed = false;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    if (peerId != -1) {
      auto entry = nodeIdToConnectionMap.find(peerId);
      if (entry != nodeIdToConnectionMap.end() && entry->second == connection) {
        nodeIdToConnectionMap.erase(entry);
        removed = true;
      }
    }
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      unregisteredConnections.erase(connection);
    }
    // Closed while the lock keeps a registration from deleting it.
    closeQuietly(connection);
    obsoleteConnectionsSet.insert(connection);
    replacedConnections.erase(connection);
  }

  if (peerId == -1) {
    CORV_LOG_INFO(logger, "Closed unknown/non protocol conforming connection.");
    return;
  }
  if (!removed) return;  // a newer connection of this peer is registered
  CORV_LOG_INFO(logger, "Unregistered connection to node: " << format(peerId));
  owner->onPeerLeft(peerId);
}

void PeerConnections::closeConnectionRPC(int peerId) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  auto entry = nodeIdToConnectionMap.find(peerId);
  if (entry == nodeIdToConnectionMap.end() || entry->second->isMarkedForClosing()) return;
  entry->second->markForClosing();
  CORV_LOG_DEBUG(logger, "Asking node " << format(peerId) << " to close connection...");
  ControlMessage message;
  message.set_type(ControlMessage_Type_CloseConnectionMessage);
  sendControlMessageLogged(&message, entry->second, "close request");
}

void PeerConnections::closeConnection(TCPConnection* connection) {
  int peerId = nodeIdOf(connection);
  if (peerId != -1) {
    closeConnectionRPC(peerId);
    CORV_LOG_DEBUG(logger, "Closing connection to node " << format(peerId));
    {
      SpinGuard guard(nodeIdToConnectionMapLock);
      auto entry = nodeIdToConnectionMap.find(peerId);
      if (entry != nodeIdToConnectionMap.end() && entry->second == connection) nodeIdToConnectionMap.erase(entry);
    }
    owner->onPeerLeft(peerId);
  } else {
    dropPendingConnect(connection);
  }
  SpinGuard guard(nodeIdToConnectionMapLock);
  {
    SpinGuard unregisteredGuard(unregisteredConnectionsLock);
    unregisteredConnections.erase(connection);
  }
  obsoleteConnectionsSet.erase(connection);
  closeQuietly(connection);
  retireConnectionLocked(connection);
}

void PeerConnections::checkRunningNodes(bool cleanUp) {
  std::vector<int> listed = zookeeperClient->getNodeIdList(cleanUp);
  std::vector<std::pair<int, TCPConnection*>> lost;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    for (auto& entry : nodeIdToConnectionMap) {
      if (std::find(listed.begin(), listed.end(), entry.first) == listed.end()) lost.push_back(entry);
    }
  }
  for (auto& entry : lost) {
    CORV_LOG_INFO(logger, "Lost node w/ nodeId: " << entry.first << " (notified through zookeeper).");
    if (cleanUp) onDisconnect(entry.second, entry.first);
  }
}

void PeerConnections::shutDown() {
  std::vector<int> peers;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    for (auto& entry : nodeIdToConnectionMap) peers.push_back(entry.first);
  }
  for (int peer : peers) closeConnectionRPC(peer);

  // Connections that never registered would otherwise keep their reads
  // pending and the pools alive.
  std::vector<std::pair<int, std::set<int>>> failedConnects;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    std::map<TCPConnection*, int> unregistered;
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      unregistered.swap(unregisteredConnections);
      // Armed registration time-outs would keep the I/O pool alive.
      registrationTimers.clear();
    }
    // Nor would a replaced connection that the peer kept using until now.
    for (TCPConnection* replaced : replacedConnections) {
      closeQuietly(replaced);
      obsoleteConnectionsSet.insert(replaced);
    }
    replacedConnections.clear();
    for (auto& entry : unregistered) {
      closeQuietly(entry.first);
      obsoleteConnectionsSet.insert(entry.first);
      if (entry.second == -1) continue;
      std::set<int> tokens = takePendingLocked(entry.second);
      if (!tokens.empty()) failedConnects.emplace_back(entry.second, std::move(tokens));
    }
  }
  for (auto& failed : failedConnects) {
    answerAll(false, failed.second, "Connection to node " + format(failed.first) + " closed before it registered");
  }
}

bool PeerConnections::isPooled(TCPConnection* connection, int index) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  return tcpConnectionPool->getConnection(index) == connection;
}

void PeerConnections::closeQuietly(TCPConnection* connection) {
  connection->markForClosing();
  try {
    connection->close();
  } catch (std::exception&) {
    CORV_LOG_DEBUG(logger, "Error while closing a connection: " << core::lang::CaughtException::message());
  }
}

void PeerConnections::retireConnectionLocked(TCPConnection* connection) {
  replacedConnections.erase(connection);
  auto writers = packetWriters.find(connection);
  if (writers == packetWriters.end() || writers->second == 0) {
    if (writers != packetWriters.end()) packetWriters.erase(writers);
    deleteConnection(connection);
    return;
  }
  // Out of its pool slot at once, so no error report treats it as alive;
  // the last packet writer deletes it.
  if (tcpConnectionPool != nullptr) tcpConnectionPool->setConnection(connection->getIndex(), nullptr);
  connectionsToDelete.insert(connection);
}

void PeerConnections::deleteConnection(TCPConnection* connection) {
  if (tcpConnectionPool != nullptr) tcpConnectionPool->setConnection(connection->getIndex(), nullptr);
  forgetHeldRead(connection);
  delete connection;
}

// Sending -------------------------------------------------------------------

void PeerConnections::sendControlMessage(ControlMessage* message, TCPConnection* connection) {
  int size = static_cast<int>(message->ByteSizeLong());
  std::unique_ptr<char[]> buf(new char[size > 0 ? size : 1]);
  message->SerializeToArray(buf.get(), size);
  utils::BufferGC view(buf.get(), size, nullptr);
  std::list<utils::BufferGC*> body{&view};
  connection->sendPacket(&body, size, handler);
}

void PeerConnections::sendControlMessageLogged(ControlMessage* message, TCPConnection* connection, const char* what) {
  try {
    sendControlMessage(message, connection);
  } catch (core::lang::Throwable*) {
    // The connection reports its failure to onReadWriteError.
    CORV_LOG_INFO(logger, "Could not send " << what << ": " << core::lang::CaughtException::message());
  }
}

bool PeerConnections::sendControlMessageLockFree(ControlMessage* message, int peerId) {
  auto entry = nodeIdToConnectionMap.find(peerId);
  if (entry == nodeIdToConnectionMap.end()) return false;
  sendControlMessage(message, entry->second);
  return true;
}

bool PeerConnections::sendIfRegistered(ControlMessage* message, int peerId) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  return sendControlMessageLockFree(message, peerId);
}

// Packets -------------------------------------------------------------------

std::string PeerConnections::packetText(bool state, int peerId, int operatorId, int sliceId, int sliceUId,
                                        const char* what) {
  Directory* directory = Directory::getInstance();
  if (!state) {
    return "Connection to node " + format(peerId) + " has not yet been established - " + what + " datapacket to " +
           directory->formatTuple(peerId, operatorId, sliceId);
  }
  return "Connection to node w/ nodeId " + format(peerId) + " has not yet been established - " + what +
         " statepacket to " + directory->formatTuple(peerId, operatorId, sliceId, sliceUId);
}

TCPConnection* PeerConnections::acquirePacketConnection(bool state, int peerId, int operatorId, int sliceId,
                                                        int sliceUId) {
  for (int waits = 0;; ++waits) {
    {
      SpinGuard guard(nodeIdToConnectionMapLock);
      auto entry = nodeIdToConnectionMap.find(peerId);
      if (entry != nodeIdToConnectionMap.end()) {
        ++packetWriters[entry->second];
        return entry->second;
      }
    }
    if (waits >= settings.connectionRetryTimeout) {
      CORV_LOG_WARN(logger, packetText(state, peerId, operatorId, sliceId, sliceUId, "dropping"));
      return nullptr;
    }
    CORV_LOG_WARN(logger, packetText(state, peerId, operatorId, sliceId, sliceUId, "delay sending"));
    core::lang::Thread::sleep(1000);
  }
}

void PeerConnections::releasePacketConnection(TCPConnection* connection) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  auto writers = packetWriters.find(connection);
  // The entry stays at 0 while the connection lives, so that a packet does
  // not insert and erase a map node each time.
  if (--writers->second == 0 && connectionsToDelete.erase(connection) != 0) {
    // Retired while this write ran: out of its pool slot already.
    packetWriters.erase(writers);
    forgetHeldRead(connection);
    delete connection;
  }
}

bool PeerConnections::holdRead(TCPConnection* connection, const void* slice) {
  if (slice == nullptr) return false;
  SpinGuard guard(heldReadsLock);
  heldReads.insert(connection);
  // Held and filed under the same lock, so the resume that this hold
  // waits for finds the connection.
  bool held = queueBounds->holdFor(slice, this);
  if (!held) heldReads.erase(connection);
  return held;
}

void PeerConnections::forgetHeldRead(TCPConnection* connection) {
  SpinGuard guard(heldReadsLock);
  heldReads.erase(connection);
}

void PeerConnections::onQueuesBelowBound() {
  SpinGuard guard(heldReadsLock);
  std::set<TCPConnection*> resumed;
  resumed.swap(heldReads);
  // Under the lock: no held connection is deleted before its read starts.
  for (TCPConnection* connection : resumed) connection->readPacket(handler);
}

}  // namespace corvalinthus
