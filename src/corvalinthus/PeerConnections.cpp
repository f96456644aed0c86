/*
 * Manages this node's TCP connections to peer nodes: it opens them with retries, runs the welcome
 * and registration exchange (with a challenge and proof when a cluster secret is set), files each
 * registered connection under its peer id with at most one second connection, and ends connections
 * on loss, close, time-out or shut-down. A new connection waits in unregisteredConnections with an
 * armed registration timer until file moves it into nodeIdToConnectionMap or secondConnections. An
 * ended connection waits in obsoleteConnectionsSet or connectionsToDelete until it is deleted, and
 * packetWriters counts senders so that the last writer deletes a retired connection. Two spin
 * locks guard the shared maps, and wherever both are held nodeIdToConnectionMapLock is taken
 * first. Owner callbacks and token answers run only after the locks are released.
 */
#include "corvalinthus/PeerConnections.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <list>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/System.h"
#include "core/io/IOException.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/ScopeGuard.h"
#include "core/lang/Thread.h"
#include "core/lang/Throwable.h"
#include "core/util/Config.h"
#include "core/util/Logging.h"
#include "corvalinthus/ClusterSecret.h"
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

// Scoped holder of a spin lock; every lock in this file is taken through it and released at the
// end of its block.
typedef core::lang::Guard<core::lang::SpinLock> SpinGuard;

// Printed only in the version mismatch logs; the comparison itself uses the numbers in
// ReceivedFrameCheck.
const char kVersionText[] = "1.7.3";

// The node id connectToNode is connecting to on this thread, so that
// onConnect (which runs inside the connect) can note whom the new
// connection should lead to.
thread_local int connectingNodeId = -1;

// Formats a node id the way the Directory does, for every log line and answer text here.
std::string format(int nodeId) { return Directory::getInstance()->formatNodeId(nodeId); }


// True when a connection from address `from` may come from the host that a
// node's record names: the same address (any loopback address for a
// loopback one), or a record that names a host name or every address,
// which cannot be told without a look-up.
bool sameHost(const std::string& recordHost, const std::string& from) {
  boost::system::error_code error;
  boost::asio::ip::address host = boost::asio::ip::make_address(recordHost, error);
  if (error || host.is_unspecified()) return true;
  boost::asio::ip::address peer = boost::asio::ip::make_address(from, error);
  // A remote address that does not parse, an empty one for example, fails.
  if (error) return false;
  if (host.is_v6() && host.to_v6().is_v4_mapped()) {
    host = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, host.to_v6());
  }
  if (host.is_loopback() && peer.is_loopback()) return true;
  return host == peer;
}

// Builds major.minor.patch from the peer's numbers for the logs; for example 1, 7 and 4 give
// "1.7.4".
std::string versionText(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

// Stores the collaborators without taking them over: none of these pointers is deleted here.
// running is read for each new connection and each time-out to tell whether shut-down has begun.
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

// Takes no lock, so it must run only after every I/O callback into this object has ended. The
// timers are dropped first. Connections are gathered into one set so that a connection held in
// several containers (obsolete and still in a map, say) is closed and deleted only once.
PeerConnections::~PeerConnections() {
  registrationTimers.clear();
  std::set<TCPConnection*> connections(obsoleteConnectionsSet.begin(), obsoleteConnectionsSet.end());
  connections.insert(connectionsToDelete.begin(), connectionsToDelete.end());
  for (auto& entry : secondConnections) connections.insert(entry.first);
  for (auto& entry : nodeIdToConnectionMap) connections.insert(entry.second);
  for (auto& entry : unregisteredConnections) connections.insert(entry.first);
  for (TCPConnection* connection : connections) {
    closeQuietly(connection);
    deleteConnection(connection);
  }
}

// Connecting ----------------------------------------------------------------

void PeerConnections::connectToNode(int peerId) {
  // The peer's record is read once from the coordination service. Up to connectionRetryTimeout
  // connects are then tried, one second apart, and the IOException of the last attempt reaches the
  // caller.
  std::string peerName = Directory::getInstance()->getNodeName(peerId);
  std::unique_ptr<core::util::Config> record(zookeeperClient->getNodeConfig(peerName));
  // Zero or a negative setting still gives one attempt; a setting of 5 gives five attempts with at
  // most four sleeps.
  int attempts = std::max(1, settings.connectionRetryTimeout);
  for (int attempt = 1;; ++attempt) {
    // Host and port come from the record read above, so every retry uses the same values.
    core::lang::String* host = record->getValue("host");
    core::lang::String* portText = record->getValue("port");
    std::string hostText = host != nullptr ? host->getBytes() : "";
    std::string portString = portText != nullptr ? portText->getBytes() : "";
    try {
      int port = 0;
      // A missing host, or a port that is not a number in 1-65535, is thrown as an IOException so
      // that it is retried like a refused connect.
      if (host == nullptr || !core::util::Config::parseInt(portString, 1, 65535, &port)) {
        throw new core::io::IOException("No valid host and port in the configuration of node " + peerName + ": " +
                                        hostText + ":" + portString);
      }
      // The guard resets the id to -1 on return and on throw, so a connection accepted later on
      // this thread is not taken for one this node opened.
      connectingNodeId = peerId;
      auto connected = core::lang::makeScopeGuard([] { connectingNodeId = -1; });
      client->connectTo(host, port, connectToken);
      return;
    } catch (core::io::IOException*) {
      // After the last attempt the caught IOException pointer is rethrown unchanged.
      if (attempt >= attempts) throw;
      // Dropped (and deleted): the next attempt reports its own failure.
      core::lang::CaughtException::message();
      CORV_LOG_INFO(logger, "Could not connect to: " << hostText << ":" << portString << " - retrying in 1 second...");
      core::lang::Thread::sleep(1000);
    }
  }
}

// Returns false when there is nothing to do (the peer is this node, or it is registered already),
// otherwise true. The token is then answered later, by file or by a failure path. Only the first
// caller for a peer runs the connect; later callers add their token to the same PendingConnect and
// return at once.
bool PeerConnections::connectToNodeIfNotConnected(int peerId, int transactionToken) {
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    if (peerId == nodeId || nodeIdToConnectionMap.count(peerId) != 0) return false;
    auto pending = nodeIdopenConnectionRequestTransactionTokensSetMap.find(peerId);
    if (pending != nodeIdopenConnectionRequestTransactionTokensSetMap.end()) {
      // Being opened by another caller, or opened and waiting for the
      // peer's registration: the token waits with the others.
      if (transactionToken != -1) pending->second.tokens.insert(transactionToken);
      return true;
    }
    // connecting stays true while connectToNode runs in this call, so the failure path below can
    // tell whether the entry is still this call's own.
    PendingConnect& created = nodeIdopenConnectionRequestTransactionTokensSetMap[peerId];
    created.connecting = true;
    if (transactionToken != -1) created.tokens.insert(transactionToken);
  }
  try {
    connectToNode(peerId);
  } catch (...) {
    std::set<int> waiting;
    bool answered = true;
    {
      SpinGuard guard(nodeIdToConnectionMapLock);
      auto pending = nodeIdopenConnectionRequestTransactionTokensSetMap.find(peerId);
      if (pending != nodeIdopenConnectionRequestTransactionTokensSetMap.end() && pending->second.connecting) {
        waiting.swap(pending->second.tokens);
        nodeIdopenConnectionRequestTransactionTokensSetMap.erase(pending);
        answered = false;
      }
    }
    if (answered) {
      // The peer registered meanwhile on a connection of its own, which
      // answered every waiting token, the caller's too.
      CORV_LOG_INFO(logger, "Could not connect to node " << format(peerId) << " ("
                                                          << core::lang::CaughtException::message()
                                                          << "), but it has registered meanwhile");
      return true;
    }
    // The exception is still rethrown below, so its text is read with peek rather than with
    // message, which drops it.
    std::string reason = core::lang::CaughtException::peek();
    // The caller's own token is left out: the caller learns of the failure from the rethrown
    // exception, not from an answer.
    waiting.erase(transactionToken);
    answerAll(false, waiting, "Connection to node " + format(peerId) + " could not be established - " + reason);
    throw;
  }
  // Success here means only that the TCP connect returned. The entry stays, with connecting false,
  // until the peer's registration files it or dropPendingConnect or the registration time-out
  // answers its tokens.
  SpinGuard guard(nodeIdToConnectionMapLock);
  auto pending = nodeIdopenConnectionRequestTransactionTokensSetMap.find(peerId);
  // Gone when the peer registered while the attempts ran.
  if (pending != nodeIdopenConnectionRequestTransactionTokensSetMap.end()) pending->second.connecting = false;
  return true;
}

// Runs for each new connection, opened or accepted. The connection is filed as unregistered with
// its Handshake, the registration time-out is armed, the welcome is exchanged when handshakes are
// used, and this node's registration is sent.
void PeerConnections::onConnect(TCPConnection* connection) {
  if (!running->load()) {
    // Shut-down has already closed the connections it knows of; one that
    // arrives now would keep the pools alive. Kept (closed) until the node
    // is destroyed. The connecting thread may hold the map lock here.
    closeQuietly(connection);
    SpinGuard guard(unregisteredConnectionsLock);
    unregisteredConnections[connection] = Handshake();
    return;
  }
  // Until registration, frames are limited to kUnregisteredFrameLimit; file raises the limit to
  // maxFrameSize.
  connection->setFrameLimit(kUnregisteredFrameLimit);
  connection->setWriteTimeout(settings.writeTimeout);
  Handshake handshake;
  // -1 when this thread is not inside connectToNode, that is, for an accepted connection;
  // admitWithSecret and checkPeer rely on this.
  handshake.expectedId = connectingNodeId;
  // False only when a secret is set and its challenge could not be made. Without a secret the
  // challenge stays empty and none is sent.
  bool challenged = true;
  if (settings.secret != nullptr) {
    try {
      handshake.challenge = ClusterSecret::newChallenge();
    } catch (...) {
      CORV_LOG_ERROR(logger, "Closing a new connection: " << core::lang::CaughtException::message());
      challenged = false;
    }
  }
  {
    SpinGuard guard(unregisteredConnectionsLock);
    // Filed before the timer is armed, so the time-out always finds the connection among the
    // unregistered ones.
    unregisteredConnections[connection] = handshake;
  }
  armRegistrationTimeout(connection);
  if (!challenged) {
    // Ends with its time-out, as a connection that never registered.
    closeQuietly(connection);
    return;
  }
  if (settings.useHandshake) {
    // The read for the peer's welcome is posted before this node's welcome is sent. The buffer
    // allocated here is taken into a unique_ptr by onWelcome.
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
  // The registration goes out at once, without waiting for the peer's welcome.
  onHandshake(connection);
}

// Without the welcome exchange, packet reading starts here; with it, onWelcome starts reading once
// the peer's welcome checks out. The challenge comes from the Handshake filed in onConnect and is
// empty when no secret is set or the connection is gone.
void PeerConnections::onHandshake(TCPConnection* connection) {
  if (!settings.useHandshake) connection->readPacket(handler);
  Handshake handshake;
  handshakeOf(connection, &handshake);
  sendRegistration(connection, handshake.challenge, "");
}

// Carries this node's name, id and protocol version. An empty challenge or proof is left unset, so
// a first registration carries only the challenge and a later one only the proof.
void PeerConnections::sendRegistration(TCPConnection* connection, const std::string& challenge,
                                       const std::string& proof) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_RegisterNodeMessage);
  RegisterNodeMessage* registration = message.mutable_registernodemessage();
  registration->set_nodename(nodeName);
  registration->set_nodeid(nodeId);
  registration->set_versionmajor(ReceivedFrameCheck::kVersionMajor);
  registration->set_versionminor(ReceivedFrameCheck::kVersionMinor);
  registration->set_versionpatch(ReceivedFrameCheck::kVersionPatch);
  if (!challenge.empty()) registration->set_challenge(challenge);
  if (!proof.empty()) registration->set_proof(proof);
  sendControlMessageLogged(&message, connection, "registration");
}

// A wrong welcome is logged as a hex dump and handled like a disconnect, which closes the
// connection and forgets it.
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
  // Returns true while the connection stays in use (filed, second, or waiting for the peer's
  // proof), and false when the registration ends without filing.
  bool proven = false;
  switch (admit(*message, connection, &proven)) {
    // A version mismatch: only the pending connect is settled here, with its tokens failing, and
    // the connection is not closed in this call.
    case REFUSED:
      dropPendingConnect(connection);
      return false;
    // A failed check: lose closes the connection and, because it is still unregistered, settles
    // its pending connect.
    case CLOSED:
      lose(connection, true);
      return false;
    // The connection left the unregistered set meanwhile (it timed out or was closed), so nothing
    // is left to do.
    case GONE:
      return false;
    case WAITING:
      return true;
    case ADMITTED:
      break;
  }
  switch (file(message->nodeid(), message->nodename(), connection, proven)) {
    case FILED:
    case SECOND:
      return true;
    // A third live connection from one peer; lose finds it neither registered nor second and
    // treats it as unregistered.
    case DUPLICATE:
      refuse(*message, "node " + format(message->nodeid()) + " has two live connections to this node already");
      lose(connection, true);
      return false;
    // The connection was closed between admit and file.
    case TOO_LATE:
      break;
  }
  return false;
}

// Checks the protocol version first, then whether the connection is still unregistered, then runs
// either the secret exchange or the plain identity checks. proven is set when the secret verified
// the peer, or when this node opened the connection to that very peer; lose requires it before
// promoting a second connection.
PeerConnections::Admission PeerConnections::admit(const RegisterNodeMessage& message, TCPConnection* connection,
                                                  bool* proven) {
  const std::string& peerName = message.nodename();
  std::string peerVersion = versionText(message.versionmajor(), message.versionminor(), message.versionpatch());
  // Only a different patch is accepted. It is logged on the first registration only, not again
  // with the proof message.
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
  if (version == ReceivedFrameCheck::OTHER_PATCH && !message.has_proof()) {
    CORV_LOG_INFO(logger, "Corvalinthus protocol version (patch) mismatch: " << kVersionText << " vs. " << peerVersion
                                                                             << " with node " << peerName
                                                                             << " (non critical).");
  }

  Handshake handshake;
  if (!handshakeOf(connection, &handshake)) {
    // A connection that has registered already keeps the node it
    // registered for: a second registration must not take another node's
    // place.
    int registeredFor = senderOf(connection);
    if (registeredFor == -1) return GONE;
    // The same node registering again on its own connection is admitted, and file then reports
    // FILED without changing anything.
    if (registeredFor == message.nodeid()) return ADMITTED;
    refuse(message, "this connection is registered for node " + format(registeredFor));
    return CLOSED;
  }
  if (settings.secret != nullptr) {
    // A proof of the secret proves the peer whoever opened the connection.
    Admission admission = admitWithSecret(message, connection, handshake);
    *proven = admission == ADMITTED;
    return admission;
  }
  // Without a secret of its own, this node refuses a peer that uses one.
  if (message.has_challenge() || message.has_proof()) {
    refuse(message, "it asks for the cluster secret, and this node has no clusterSecretFile");
    return CLOSED;
  }
  std::string reason = checkPeer(message, connection, handshake.expectedId);
  if (!reason.empty()) {
    refuse(message, reason);
    return CLOSED;
  }
  // Opened by this node to the address the peer's record names.
  *proven = handshake.expectedId == message.nodeid();
  return ADMITTED;
}

// Each side sends two registrations: first a challenge, then a proof over both challenges and the
// prover's name and id. If A opens to B, A answers B's challenge with its proof at once, while B
// returns WAITING. B verifies A's proof in role OPENED, sends its own proof as ACCEPTED and
// returns ADMITTED. A then verifies that proof in role ACCEPTED and returns ADMITTED.
PeerConnections::Admission PeerConnections::admitWithSecret(const RegisterNodeMessage& message,
                                                            TCPConnection* connection, const Handshake& handshake) {
  const ClusterSecret& secret = *settings.secret;
  // True when connectToNode set expectedId, that is, when this node made the connection.
  bool opened = handshake.expectedId != -1;
  if (!message.has_proof()) {
    // The first registration: its challenge, then the usual checks.
    if (!message.has_challenge()) {
      refuse(message, "it does not prove the cluster secret (this node has clusterSecretFile set)");
      return CLOSED;
    }
    // claimed marks a first registration already seen, so a second message carrying only a
    // challenge is refused.
    if (handshake.claimed) {
      refuse(message, "it registered again before it proved the cluster secret");
      return CLOSED;
    }
    if (message.challenge().size() != static_cast<size_t>(ClusterSecret::kChallengeSize)) {
      refuse(message, "its challenge is not " + std::to_string(ClusterSecret::kChallengeSize) + " bytes");
      return CLOSED;
    }
    std::string reason = checkPeer(message, connection, handshake.expectedId);
    if (!reason.empty()) {
      refuse(message, reason);
      return CLOSED;
    }
    {
      SpinGuard guard(unregisteredConnectionsLock);
      auto found = unregisteredConnections.find(connection);
      // GONE when a time-out or a close removed the connection after handshakeOf copied its
      // Handshake.
      if (found == unregisteredConnections.end()) return GONE;
      found->second.claimed = true;
      found->second.peerName = message.nodename();
      found->second.peerId = message.nodeid();
      found->second.peerChallenge = message.challenge();
    }
    // The side that opened the connection proves first.
    if (opened) {
      // The proof covers the peer's challenge, this node's own challenge, and this node's name and
      // id.
      sendRegistration(connection, "",
                       secret.proof(ClusterSecret::OPENED, message.challenge(), handshake.challenge, nodeName, nodeId));
    }
    return WAITING;
  }
  if (!handshake.claimed) {
    refuse(message, "it sent its proof of the cluster secret before its challenge");
    return CLOSED;
  }
  if (message.nodename() != handshake.peerName || message.nodeid() != handshake.peerId) {
    refuse(message, "its proof names another node than its registration (node " + handshake.peerName +
                        " w/ nodeId: " + std::to_string(handshake.peerId) + ")");
    return CLOSED;
  }
  // The peer proves in the opposite role to this node's, with the arguments in mirror order: this
  // node's challenge first, then the peer's challenge and the name and id the peer claimed.
  ClusterSecret::Role prover = opened ? ClusterSecret::ACCEPTED : ClusterSecret::OPENED;
  if (!secret.verify(message.proof(), prover, handshake.challenge, handshake.peerChallenge, handshake.peerName,
                     handshake.peerId)) {
    refuse(message, "its proof of the cluster secret does not match (another clusterSecretFile?)");
    return CLOSED;
  }
  // Answered only now that the peer has proved the secret itself.
  if (!opened) {
    sendRegistration(connection, "",
                     secret.proof(ClusterSecret::ACCEPTED, handshake.peerChallenge, handshake.challenge, nodeName,
                                  nodeId));
  }
  return ADMITTED;
}

// Returns an empty string when the claim checks out, or else the reason for refusing it.
std::string PeerConnections::checkPeer(const RegisterNodeMessage& message, TCPConnection* connection,
                                       int expectedId) {
  const std::string& peerName = message.nodename();
  int claimedId = message.nodeid();
  if (claimedId == nodeId || peerName == nodeName) return "it claims to be this node";
  // A connection this node opened must register as the node it was opened to.
  if (expectedId != -1 && claimedId != expectedId) return "this connection was opened to node " + format(expectedId);
  try {
    // The claimed id must be among the ids the coordination service lists, and the claimed name
    // must map to that same id.
    std::vector<int> listed = zookeeperClient->getNodeIdList();
    if (std::find(listed.begin(), listed.end(), claimedId) == listed.end()) return "no running node has this id";
    // One read: a real peer has registered before it connects, and waiting
    // here would hold an I/O thread for a stranger.
    if (zookeeperClient->getNodeId(peerName, false) != claimedId) return "the running node of this name has another id";
    // A connection this node opened leads where the record says; an
    // accepted one must come from there, when the record names an address
    // (a host name is not looked up on an I/O thread) and the node is not
    // behind port forwarding (hostInternal: its connections may come from
    // any address).
    if (expectedId != -1) return "";
    std::unique_ptr<core::util::Config> record(zookeeperClient->getNodeConfig(peerName));
    core::lang::String* host = record->getValue("host");
    std::string from = connection->remoteAddress();
    if (host != nullptr && !record->exists("hostInternal") && !sameHost(host->getBytes(), from)) {
      return "it connects from " + (from.empty() ? std::string("an unknown address") : from) +
             ", and the record of node " + peerName + " names host " + host->getBytes();
    }
  } catch (...) {
    return "the coordination service does not confirm it: " + core::lang::CaughtException::message();
  }
  return "";
}

void PeerConnections::refuse(const RegisterNodeMessage& message, const std::string& reason) {
  CORV_LOG_ERROR(logger, "Not accepting registration of node " << message.nodename() << " w/ nodeId: "
                                                               << message.nodeid() << " - " << reason);
}

// Files an admitted connection under the peer id. It becomes the registered connection when the
// peer has none, the second one when the peer has one registered and no second, and otherwise the
// result is DUPLICATE. On filing, the waiting connect tokens are taken and answered true once the
// locks are released, and the connection leaves the unregistered set together with its timer.
PeerConnections::Filing PeerConnections::file(int peerId, const std::string& peerName, TCPConnection* connection,
                                              bool proven) {
  // A NUL-terminated copy of the name for Directory::registerNode.
  std::vector<char> name(peerName.begin(), peerName.end());
  name.push_back('\0');
  std::set<int> tokens;
  Filing filing;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    bool unregistered;
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      unregistered = unregisteredConnections.count(connection) != 0;
    }
    if (!unregistered) {
      // Closed meanwhile (its registration time-out, say): too late to
      // file; or registered already (a repeated registration): nothing
      // changes.
      return findNodeIdLocked(connection) != -1 || secondConnections.count(connection) != 0 ? FILED : TOO_LATE;
    }
    auto filed = nodeIdToConnectionMap.find(peerId);
    if (filed == nodeIdToConnectionMap.end()) {
      // Only the first connection of a peer registers the name in the Directory and, below, tells
      // the owner of a new peer.
      Directory::getInstance()->registerNode(name.data(), peerId);
      nodeIdToConnectionMap[peerId] = connection;
      filing = FILED;
    } else if (secondOfLocked(peerId) == secondConnections.end()) {
      // The registered connection stays in use: a registration never
      // displaces it.
      secondConnections[connection] = Second{peerId, proven};
      filing = SECOND;
    } else {
      // The connection stays unregistered, so registerNode's lose treats it as an unregistered
      // one.
      return DUPLICATE;
    }
    // Taken for a second connection too, so that a connect this node opened to a peer that had
    // already reached it still gets answered.
    tokens = takePendingLocked(peerId);
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      unregisteredConnections.erase(connection);
      // Its time-out stops with its timer.
      registrationTimers.erase(connection);
    }
    // Read with the next frame: a checked peer may send state packets.
    connection->setFrameLimit(settings.maxFrameSize);
    // Each registration also retires the connections made obsolete since the last one; those that
    // no packet writer holds are deleted now.
    for (TCPConnection* obsolete : obsoleteConnectionsSet) retireConnectionLocked(obsolete);
    obsoleteConnectionsSet.clear();
  }
  if (filing == SECOND) {
    CORV_LOG_INFO(logger, "Registered a second connection to node " << format(peerId)
                                                                    << " - the first one stays in use");
  } else {
    CORV_LOG_INFO(logger, "Registered connection to node " << format(peerId));
    owner->onPeerRegistered(peerId);
  }
  answerAll(true, tokens, "");
  return filing;
}

bool PeerConnections::isUnregistered(TCPConnection* connection) {
  SpinGuard guard(unregisteredConnectionsLock);
  return unregisteredConnections.count(connection) != 0;
}

// Copies the Handshake because the entry may change or vanish once the lock is released. Returns
// false when the connection is no longer unregistered.
bool PeerConnections::handshakeOf(TCPConnection* connection, Handshake* handshake) {
  SpinGuard guard(unregisteredConnectionsLock);
  auto found = unregisteredConnections.find(connection);
  if (found == unregisteredConnections.end()) return false;
  *handshake = found->second;
  return true;
}

int PeerConnections::nodeIdOf(TCPConnection* connection) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  return findNodeIdLocked(connection);
}

// Like nodeIdOf, except that a second connection also counts for its peer.
int PeerConnections::senderOf(TCPConnection* connection) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  int peerId = findNodeIdLocked(connection);
  if (peerId != -1) return peerId;
  auto second = secondConnections.find(connection);
  return second != secondConnections.end() ? second->second.peerId : -1;
}

// Scans the map by value; the caller holds nodeIdToConnectionMapLock.
int PeerConnections::findNodeIdLocked(TCPConnection* connection) {
  for (auto& entry : nodeIdToConnectionMap) {
    if (entry.second == connection) return entry.first;
  }
  return -1;
}

// Returns end() when the peer has no second connection; file allows at most one per peer.
std::map<TCPConnection*, PeerConnections::Second>::iterator PeerConnections::secondOfLocked(int peerId) {
  auto second = secondConnections.begin();
  while (second != secondConnections.end() && second->second.peerId != peerId) ++second;
  return second;
}

// The second connection is closed now. It is deleted when a later registration retires the
// obsolete set, or by the destructor.
void PeerConnections::dropSecondOfLocked(int peerId) {
  auto other = secondOfLocked(peerId);
  if (other == secondConnections.end()) return;
  obsoleteLocked(other->first);
  secondConnections.erase(other);
}

// Removes the peer's pending-connect entry and returns its tokens. The result is empty when there
// is no entry, so no token is answered twice.
std::set<int> PeerConnections::takePendingLocked(int peerId) {
  std::set<int> tokens;
  auto pending = nodeIdopenConnectionRequestTransactionTokensSetMap.find(peerId);
  if (pending != nodeIdopenConnectionRequestTransactionTokensSetMap.end()) {
    tokens.swap(pending->second.tokens);
    nodeIdopenConnectionRequestTransactionTokensSetMap.erase(pending);
  }
  return tokens;
}

// Every caller calls this with no spin lock held, since each answer goes out through the owner.
void PeerConnections::answerAll(bool success, const std::set<int>& tokens, const std::string& text) {
  for (int token : tokens) owner->answer(success, token, text);
}

// Settles a connect that this node opened on a still unregistered connection: its tokens fail and
// the owner learns that the connect failed. Resetting expectedId makes any later call for the same
// connection, such as lose after a refusal or the time-out, do nothing.
void PeerConnections::dropPendingConnect(TCPConnection* connection) {
  std::set<int> tokens;
  int expectedId = -1;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      auto found = unregisteredConnections.find(connection);
      if (found != unregisteredConnections.end()) {
        expectedId = found->second.expectedId;
        // The pending connect is settled; the connection stays unregistered.
        found->second.expectedId = -1;
      }
    }
    if (expectedId != -1) tokens = takePendingLocked(expectedId);
  }
  if (expectedId == -1) return;
  answerAll(false, tokens, "Connection to node " + format(expectedId) + " could not be established");
  owner->onConnectFailed(expectedId);
}

void PeerConnections::armRegistrationTimeout(TCPConnection* connection) {
  // The callback gets only a weak pointer and acts only while the map still holds this very timer,
  // so a replaced or dropped timer does nothing.
  std::shared_ptr<utils::RearmingTimer> timer = std::make_shared<utils::RearmingTimer>(*ios);
  std::weak_ptr<utils::RearmingTimer> armed = timer;
  // Filed and started under the lock that every stop holds, and that the
  // run takes before it looks for its timer.
  SpinGuard guard(unregisteredConnectionsLock);
  registrationTimers[connection] = timer;
  // The callback returns kStop, so the timer runs once.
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
      // Only the timer filed now may expire the connection.
      if (slot != registrationTimers.end() && slot->second == armed.lock()) {
        registrationTimers.erase(slot);
        auto found = unregisteredConnections.find(connection);
        // Nothing expires once shut-down has begun; shutDown handles the unregistered connections
        // itself.
        if (found != unregisteredConnections.end() && running->load()) {
          expired = true;
          expectedId = found->second.expectedId;
          unregisteredConnections.erase(found);
        }
      }
    }
    if (expired) {
      if (expectedId != -1) tokens = takePendingLocked(expectedId);
      // Closed and kept among the obsolete connections until a later registration or the
      // destructor deletes it.
      obsoleteLocked(connection);
    }
  }
  if (!expired) return;
  CORV_LOG_INFO(logger, "Closed connection that did not register within " << settings.registrationTimeout << " ms");
  // An accepted connection has no connect to fail.
  if (expectedId == -1) return;
  answerAll(false, tokens,
            "Connection to node " + format(expectedId) + " did not register within " +
                std::to_string(settings.registrationTimeout) + " ms");
  owner->onConnectFailed(expectedId);
}

// End of connections --------------------------------------------------------

void PeerConnections::onDisconnect(TCPConnection* connection, int /*nodeId*/) { lose(connection, true); }

// A second connection simply goes. A registered one hands its place to the peer's proven second
// connection when promote is set. Otherwise the peer fails and leaves, or, for an unregistered
// connection, its pending connect is settled. The owner is called only between and after the lock
// scopes, never under a lock.
void PeerConnections::lose(TCPConnection* connection, bool promote) {
  int peerId;
  int secondOf = -1;
  bool promoted = false;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    peerId = findNodeIdLocked(connection);
    auto second = secondConnections.find(connection);
    if (second != secondConnections.end()) {
      // Only the second connection goes; its peer stays registered.
      secondOf = second->second.peerId;
      secondConnections.erase(second);
      obsoleteLocked(connection);
    } else if (peerId != -1 && promote) {
      auto other = secondOfLocked(peerId);
      if (other != secondConnections.end() && other->second.proven) {
        nodeIdToConnectionMap[peerId] = other->first;
        secondConnections.erase(other);
        obsoleteLocked(connection);
        promoted = true;
      }
    }
  }
  if (secondOf != -1) {
    CORV_LOG_INFO(logger, "Closed the second connection of node " << format(secondOf));
    return;
  }
  if (promoted) {
    CORV_LOG_INFO(logger, "Connection to node " << format(peerId) << " ended - its second connection is used now");
    return;
  }

  Handshake handshake;
  // Read before the erase below, so that the log can name a peer that gave up during the secret
  // exchange.
  bool unregistered = peerId == -1 && handshakeOf(connection, &handshake);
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
      // Erased only while the map still names this connection; otherwise onPeerLeft is not called.
      if (entry != nodeIdToConnectionMap.end() && entry->second == connection) {
        nodeIdToConnectionMap.erase(entry);
        removed = true;
        // An unproven second connection cannot stand for the peer: it ends
        // with the registered one.
        dropSecondOfLocked(peerId);
      }
    }
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      unregisteredConnections.erase(connection);
    }
    // Closed while the lock keeps a registration from deleting it.
    obsoleteLocked(connection);
  }

  if (peerId == -1) {
    if (unregistered && handshake.claimed) {
      CORV_LOG_ERROR(logger, "Node " << handshake.peerName << " w/ nodeId: " << handshake.peerId
                                     << " closed the connection before it proved the cluster secret - it refused "
                                        "this node's registration (another clusterSecretFile, or none?)");
    } else {
      CORV_LOG_INFO(logger, "Closed unknown/non protocol conforming connection.");
    }
    return;
  }
  if (!removed) return;  // the peer's connection had changed meanwhile
  CORV_LOG_INFO(logger, "Unregistered connection to node: " << format(peerId));
  owner->onPeerLeft(peerId);
}

// Sends at most one close request per connection, because the mark stops repeated calls from
// shutDown or closeConnection. The send runs under the map lock, so no retire can delete the
// connection meanwhile.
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

// Ends a connection for good, without promotion. A registered connection sends the close request,
// leaves the map together with its peer's second connection, and the owner hears that the peer
// left. An unregistered one settles its pending connect. The connection then leaves every
// container and is retired: deleted now, unless a packet writer still holds it.
void PeerConnections::closeConnection(TCPConnection* connection) {
  int peerId = nodeIdOf(connection);
  if (peerId != -1) {
    closeConnectionRPC(peerId);
    CORV_LOG_DEBUG(logger, "Closing connection to node " << format(peerId));
    {
      SpinGuard guard(nodeIdToConnectionMapLock);
      auto entry = nodeIdToConnectionMap.find(peerId);
      if (entry != nodeIdToConnectionMap.end() && entry->second == connection) {
        nodeIdToConnectionMap.erase(entry);
        // The peer leaves: its second connection goes with it.
        dropSecondOfLocked(peerId);
      }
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
  // A second connection closed by its peer: only it goes.
  secondConnections.erase(connection);
  // Taken out of the obsolete set so that a later registration does not retire and delete it a
  // second time.
  obsoleteConnectionsSet.erase(connection);
  closeQuietly(connection);
  retireConnectionLocked(connection);
}

// Compares the registered peers with the coordination service's listing. Unlisted peers are logged
// and, with cleanUp, lost without promotion. The listing is returned either way.
std::vector<int> PeerConnections::checkRunningNodes(bool cleanUp) {
  std::vector<int> listed = zookeeperClient->getNodeIdList(cleanUp);
  // Collected under the lock and lost after it, because lose takes the lock itself.
  std::vector<std::pair<int, TCPConnection*>> lost;
  {
    SpinGuard guard(nodeIdToConnectionMapLock);
    for (auto& entry : nodeIdToConnectionMap) {
      if (std::find(listed.begin(), listed.end(), entry.first) == listed.end()) lost.push_back(entry);
    }
  }
  for (auto& entry : lost) {
    CORV_LOG_INFO(logger, "Lost node w/ nodeId: " << entry.first << " (notified through zookeeper).");
    // Gone from the listing, the node is gone, whatever connection it had.
    if (cleanUp) lose(entry.second, false);
  }
  return listed;
}

// Asks each registered peer to close. It then closes every second and unregistered connection,
// drops the timers, and fails the tokens of connects still pending on them. Registered connections
// stay in the map here.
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
    std::map<TCPConnection*, Handshake> unregistered;
    {
      SpinGuard unregisteredGuard(unregisteredConnectionsLock);
      unregistered.swap(unregisteredConnections);
      // Armed registration time-outs would keep the I/O pool alive.
      registrationTimers.clear();
    }
    // Nor would a second connection that the peer kept using until now.
    for (auto& second : secondConnections) obsoleteLocked(second.first);
    secondConnections.clear();
    for (auto& entry : unregistered) {
      obsoleteLocked(entry.first);
      // Only connections this node opened carry tokens.
      if (entry.second.expectedId == -1) continue;
      std::set<int> tokens = takePendingLocked(entry.second.expectedId);
      if (!tokens.empty()) failedConnects.emplace_back(entry.second.expectedId, std::move(tokens));
    }
  }
  for (auto& failed : failedConnects) {
    answerAll(false, failed.second, "Connection to node " + format(failed.first) + " closed before it registered");
  }
}

// Compared under the map lock, which the retire paths hold while they clear pool slots.
bool PeerConnections::isPooled(TCPConnection* connection, int index) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  return tcpConnectionPool->getConnection(index) == connection;
}

// The connection is marked before it is closed, so closeConnectionRPC sends nothing on it
// afterwards. A std::exception from close is only logged.
void PeerConnections::closeQuietly(TCPConnection* connection) {
  connection->markForClosing();
  try {
    connection->close();
  } catch (std::exception&) {
    CORV_LOG_DEBUG(logger, "Error while closing a connection: " << core::lang::CaughtException::message());
  }
}

// Closed now and deleted later, when a registration retires the obsolete set or when the
// destructor runs.
void PeerConnections::obsoleteLocked(TCPConnection* connection) {
  closeQuietly(connection);
  obsoleteConnectionsSet.insert(connection);
}

// Deletes the connection at once when no packet writer holds it (no entry, or a count of 0).
// Otherwise the connection waits in connectionsToDelete for releasePacketConnection.
void PeerConnections::retireConnectionLocked(TCPConnection* connection) {
  secondConnections.erase(connection);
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

// The pool slot and any held read are cleared before the owner is told and the object is deleted,
// so no pool lookup or resume reaches the freed connection.
void PeerConnections::deleteConnection(TCPConnection* connection) {
  if (tcpConnectionPool != nullptr) tcpConnectionPool->setConnection(connection->getIndex(), nullptr);
  forgetHeldRead(connection);
  owner->onConnectionDeleted(connection);
  delete connection;
}

// Sending -------------------------------------------------------------------

void PeerConnections::sendControlMessage(ControlMessage* message, TCPConnection* connection) {
  // Serialises the message into a temporary buffer and sends it as one packet. The view has no
  // owner and buf is freed on return, so sendPacket must be done with the bytes by then.
  int size = static_cast<int>(message->ByteSizeLong());
  // At least one byte is allocated, so an empty message still has a valid buffer.
  std::unique_ptr<char[]> buf(new char[size > 0 ? size : 1]);
  message->SerializeToArray(buf.get(), size);
  utils::BufferGC view(buf.get(), size, nullptr);
  std::list<utils::BufferGC*> body{&view};
  connection->sendPacket(&body, size, handler);
}

// Only Throwable pointers are caught here; other exceptions reach the caller.
void PeerConnections::sendControlMessageLogged(ControlMessage* message, TCPConnection* connection, const char* what) {
  try {
    sendControlMessage(message, connection);
  } catch (core::lang::Throwable*) {
    // The connection reports its failure to onReadWriteError.
    CORV_LOG_INFO(logger, "Could not send " << what << ": " << core::lang::CaughtException::message());
  }
}

// Takes no lock itself; sendIfRegistered calls it under the map lock. Returns false when the peer
// is not registered.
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
  // state selects the state-packet wording with the slice uid; what is "dropping" or "delay
  // sending".
  Directory* directory = Directory::getInstance();
  if (!state) {
    return "Connection to node " + format(peerId) + " has not yet been established - " + what + " datapacket to " +
           directory->formatTuple(peerId, operatorId, sliceId);
  }
  return "Connection to node w/ nodeId " + format(peerId) + " has not yet been established - " + what +
         " statepacket to " + directory->formatTuple(peerId, operatorId, sliceId, sliceUId);
}

// Looks for the peer's registered connection once a second for up to connectionRetryTimeout
// seconds. With a setting of 3 that is four lookups and three sleeps; with 0 it is one lookup. A
// returned connection is counted in packetWriters and must go back through
// releasePacketConnection. nullptr means the packet is dropped.
TCPConnection* PeerConnections::acquirePacketConnection(bool state, int peerId, int operatorId, int sliceId,
                                                        int sliceUId) {
  for (int waits = 0;; ++waits) {
    {
      SpinGuard guard(nodeIdToConnectionMapLock);
      auto entry = nodeIdToConnectionMap.find(peerId);
      if (entry != nodeIdToConnectionMap.end()) {
        // Counted under the map lock, so any retire that runs later sees the writer and defers the
        // delete.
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

// Must pair with acquirePacketConnection, because the entry it looks up is expected to exist.
void PeerConnections::releasePacketConnection(TCPConnection* connection) {
  SpinGuard guard(nodeIdToConnectionMapLock);
  auto writers = packetWriters.find(connection);
  // The entry stays at 0 while the connection lives, so that a packet does
  // not insert and erase a map node each time.
  if (--writers->second == 0 && connectionsToDelete.erase(connection) != 0) {
    // Retired while this write ran: out of its pool slot already.
    packetWriters.erase(writers);
    forgetHeldRead(connection);
    owner->onConnectionDeleted(connection);
    delete connection;
  }
}

// Holds reading on a connection for a slice through queueBounds. True when the hold was taken, in
// which case onQueuesBelowBound restarts the read; false leaves reading to the caller. A null
// slice never holds.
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

// Ensures a deleted connection is never resumed.
void PeerConnections::forgetHeldRead(TCPConnection* connection) {
  SpinGuard guard(heldReadsLock);
  heldReads.erase(connection);
}

// Restarts reading on every held connection at once and empties the set; a connection held again
// afterwards goes into the new set.
void PeerConnections::onQueuesBelowBound() {
  SpinGuard guard(heldReadsLock);
  std::set<TCPConnection*> resumed;
  resumed.swap(heldReads);
  // Under the lock: no held connection is deleted before its read starts.
  for (TCPConnection* connection : resumed) connection->readPacket(handler);
}

}  // namespace corvalinthus
