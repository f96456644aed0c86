// The node's connections to its peers: how a connection to a peer is opened
// or accepted, the welcome and RegisterNodeMessage exchange, the decision
// whether a registration is accepted, the table of registered connections
// by node id that every send to a peer looks its connection up in, and the
// end of a connection: closed on request, failed, refused, or never
// registered within its time-out.
//
// A connection goes: opened here (connectToNode, outside every lock of this
// class; a pending connect meanwhile holds the tokens of the requests that
// wait for the peer's registration) or accepted by the node's server ->
// unregistered (welcome read when handshakes are used, this node's
// registration sent, frames limited to kUnregisteredFrameLimit bytes, a
// registration time-out armed) -> admitted by admit(): protocol version,
// then the claimed name and id against the coordination service's running
// nodes, against the node this side meant to reach and, for an accepted
// connection, the peer's address against the host its record names (one
// read each, so a stranger never holds an I/O thread), then, with a cluster
// secret, the proof of the secret (ClusterSecret: the opening side proves
// first, the accepting side answers a proof it has verified) -> filed under
// the peer's id (file(); frames up to maxFrameSize) -> closed on request
// (deleted at once, or after its last packet writer) or failed (obsolete
// until the next registration, then deleted). A connection that sends
// anything but the welcome and its registration first, a refused identity
// or no registration in time is closed; one of another major or minor
// protocol version is left unread.
//
// A registration never displaces a live registered connection: when a peer
// that is registered already registers on another connection (both nodes
// connected at once, or a stranger claiming a running node), the newcomer
// becomes that peer's second connection, read but never written, and the
// registered one stays in use; a third is refused. The end of a second
// connection is only its own: the peer stays registered. When the
// registered connection ends, a proven second one (opened by this node to
// the peer's recorded address, or proven by the cluster secret) takes its
// place; an unproven one ends with it. Frames read on either count as the
// peer's (senderOf): both passed the same checks. Without a cluster secret
// those checks are the coordination service's records and the address, so
// a stranger on a peer's host still reads as that peer; the secret is what
// tells them apart.
//
// Ownership: every connection that reaches onConnect is this object's; it
// deletes them (obsolete ones at the next registration, closed ones once no
// packet write holds them, the rest when it is destroyed). The connection
// pool, the client, the connect token, the coordination client, the queue
// bounds, the cluster secret and the I/O loop are the node's; the
// registration time-outs are RearmingTimer chains of their own on that loop.
//
// Threads: onConnect runs on an I/O thread for accepted connections and on
// the connecting thread for opened ones (inside connectToNode); welcomes,
// registrations, close requests and failure clean-ups on I/O threads; the
// running-node check on the coordination client's thread; sends and packet
// connections on the caller's thread, which waits in acquirePacketConnection
// while the peer is not registered yet. Owner callbacks are made with no
// lock of this class held, but for onConnectionDeleted.
//
// Locks, in the order they are taken (all spin locks):
//   nodeIdToConnectionMapLock    the registered and pending maps, second,
//                                obsolete and retiring connections, packet
//                                writers. Taken after the node's
//                                sliceReConfigurationLock (a deploy answers
//                                under it); held across every control
//                                message write, never across a connect
//                                attempt nor while a packet is written
//   unregisteredConnectionsLock  the unregistered connections, their
//                                handshakes and time-outs; a lock of its
//                                own, so that a frame's peer check never
//                                waits for a control message write
//   heldReadsLock                the held reads; also held while a held
//                                read starts again
#ifndef CORVALINTHUS_PEERCONNECTIONS_H_
#define CORVALINTHUS_PEERCONNECTIONS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <log4cxx/logger.h>

#include "ControlMessage.pb.h"
#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "core/net/EventHandler.h"
#include "core/net/TCPClient.h"
#include "core/net/TCPConnection.h"
#include "corvalinthus/layers/QueueBounds.h"

namespace corvalinthus {

class ClusterSecret;
class TCPConnectionPool;
class ZookeeperClient;

namespace utils {
class ConnectToken;
class RearmingTimer;
}  // namespace utils

class PeerConnections : public layers::QueueBounds::Waiter {
 public:
  // What the peer connections tell the node.
  class Owner {
   public:
    virtual ~Owner() {}
    // A peer's registration has been accepted and its connection filed.
    virtual void onPeerRegistered(int nodeId) = 0;
    // A registered peer's connection failed; called before it is unfiled.
    virtual void onPeerFailed(int nodeId) = 0;
    // A registered peer's connection has been unfiled (failed or closed on
    // request).
    virtual void onPeerLeft(int nodeId) = 0;
    // The answer of a request that waited for a peer's registration.
    virtual void answer(bool success, int transactionToken, const std::string& text) = 0;
    // A connection this node opened to reach the peer ended before the
    // peer registered on it (refused, failed or timed out).
    virtual void onConnectFailed(int nodeId) = 0;
    // The connection is being deleted: nothing of it may be kept. Called
    // with the map lock held; it takes no lock but a leaf one of its own.
    virtual void onConnectionDeleted(core::net::TCPConnection* connection) = 0;
  };

  struct Settings {
    bool useHandshake = true;
    int connectionRetryTimeout = 3;  // connect attempts; seconds a packet waits for its peer
    int registrationTimeout = 5000;  // ms
    int maxFrameSize = kDefaultMaxFrameSize;  // bytes a registered peer may send in a frame
    // ms a write waits for a peer that takes no bytes before it fails
    int writeTimeout = core::net::TCPConnection::kDefaultWriteTimeoutMs;
    // With a secret, registrations prove it (not owned; null: none).
    const ClusterSecret* secret = nullptr;
  };

  // A connection that has not registered may send frames only as large as
  // a registration (a name and four numbers); anything longer closes it
  // before its body is read.
  static const int32_t kUnregisteredFrameLimit = 4096;
  // The frame limit for registered peers unless the node sets another: 64
  // MiB, above every packet the engine sends with its default batches (a
  // data packet holds a batch's sendingBatchSize bytes and one more event;
  // a state packet at most its node's frame limit, see Node::statePacketRPC).
  static const int32_t kDefaultMaxFrameSize = 64 * 1024 * 1024;

  // handler: the node, which reads every frame of a peer connection and
  // hears of its failures. running: the node's shutDownEnabled flag.
  PeerConnections(const Settings& settings, Owner* owner, core::net::EventHandler* handler,
                  ZookeeperClient* zookeeperClient, core::net::TCPClient* client, utils::ConnectToken* connectToken,
                  TCPConnectionPool* tcpConnectionPool, boost::asio::io_context* ios, const std::string& nodeName,
                  int nodeId, const std::atomic<bool>* running, layers::QueueBounds* queueBounds);
  // Stops the registration time-outs, closes and deletes every connection.
  ~PeerConnections() override;

  // Connecting.
  // Opens a connection to the peer (connectionRetryTimeout attempts, one
  // second apart); raises the last attempt's core::io::IOException*.
  void connectToNode(int nodeId);
  // True when the token (unless -1) now waits for the peer's registration:
  // this call started a connection, or one is being opened or waits for
  // the peer's registration already; false when the peer is registered or
  // is this node. The attempts run without any lock of this class (the
  // pending entry marks the peer as being connected), so packets and
  // control messages to other peers go on meanwhile. A failed connect
  // propagates to this caller and answers the other tokens that waited for
  // it FAILED; it leaves nothing pending, so a later call tries again.
  bool connectToNodeIfNotConnected(int nodeId, int transactionToken)
      EXCLUDES(nodeIdToConnectionMapLock, unregisteredConnectionsLock);
  // A new connection, accepted or opened (then inside connectToNode).
  void onConnect(core::net::TCPConnection* connection);
  // Sends this node's RegisterNodeMessage on the connection.
  void onHandshake(core::net::TCPConnection* connection);
  // The peer's welcome (the raw read of onConnect); anything else ends the
  // connection. Takes buf.
  void onWelcome(char* buf, int size, core::net::TCPConnection* connection);

  // Registration.
  // Handler of type 9 (a registration, and with a cluster secret also the
  // proof that follows it); false: no further frame is read on the
  // connection.
  bool registerNode(RegisterNodeMessage* message, core::net::TCPConnection* connection);
  // Until its registration is accepted, only the welcome and that message
  // are handled on a connection.
  bool isUnregistered(core::net::TCPConnection* connection) EXCLUDES(unregisteredConnectionsLock);
  // The node id the connection is the registered one of, -1 if none (a
  // second connection, too).
  int nodeIdOf(core::net::TCPConnection* connection) EXCLUDES(nodeIdToConnectionMapLock);
  // The node a frame read on the connection comes from: the peer whose
  // registered or second connection it is; -1 for none.
  int senderOf(core::net::TCPConnection* connection) EXCLUDES(nodeIdToConnectionMapLock);

  // End of connections.
  // Clean-up after a failure (whatever nodeId says, the connection's role
  // decides: the registered one of a peer, a second one, or one that never
  // registered).
  void onDisconnect(core::net::TCPConnection* connection, int nodeId);
  // Asks a registered peer to close the connection.
  void closeConnectionRPC(int nodeId) EXCLUDES(nodeIdToConnectionMapLock);
  // Handler of type 16.
  void closeConnection(core::net::TCPConnection* connection);
  // After a change of the running nodes (or back in the coordination
  // session): logs each registered peer that is no longer listed and, with
  // cleanUp (useZookeeperForFailureDetection, which also re-arms the watch
  // on the listing), cleans it up like a failed connection. Returns the
  // listed ids.
  std::vector<int> checkRunningNodes(bool cleanUp);
  // The node's shut-down: every registered peer is asked to close its
  // connection, second connections and those that never registered are
  // closed (their waiting requests answered FAILED), the registration
  // time-outs are stopped.
  void shutDown();
  // True while the connection is still in its pool slot (not deleted).
  bool isPooled(core::net::TCPConnection* connection, int index) EXCLUDES(nodeIdToConnectionMapLock);

  // Sending.
  // Writes the message as one frame; raises
  // core::net::TCPConnectionIOException* when the write fails.
  void sendControlMessage(ControlMessage* message, core::net::TCPConnection* connection);
  // Writes the message to the peer's registered connection, under the map
  // lock; false when the peer is not registered. A failed write raises.
  bool sendIfRegistered(ControlMessage* message, int nodeId) EXCLUDES(nodeIdToConnectionMapLock);

  // Packets.
  // Waits (up to connectionRetryTimeout seconds) for the peer's connection
  // and holds it for one packet write; null when none came. The map lock is
  // taken for the look-ups only. Every non-null result is given back with
  // releasePacketConnection. state: a state packet (its texts name the
  // slice uid too).
  core::net::TCPConnection* acquirePacketConnection(bool state, int nodeId, int operatorId, int sliceId, int sliceUId)
      EXCLUDES(nodeIdToConnectionMapLock);
  void releasePacketConnection(core::net::TCPConnection* connection) EXCLUDES(nodeIdToConnectionMapLock);
  // Holds the next read of a connection whose data packet has just filled
  // `slice` over its queue bound, until the slice is back below it; false
  // when the caller reads on.
  bool holdRead(core::net::TCPConnection* connection, const void* slice) EXCLUDES(heldReadsLock);
  // The held reads start again.
  void onQueuesBelowBound() EXCLUDES(heldReadsLock) override;

 private:
  PeerConnections(const PeerConnections&) = delete;
  PeerConnections& operator=(const PeerConnections&) = delete;

  // What an unregistered connection has shown of itself so far.
  struct Handshake {
    int expectedId = -1;  // the node this node opened it to reach; -1: accepted
    // With a cluster secret: this node's challenge, and the peer's first
    // registration once it passed the checks (its proof is still due).
    std::string challenge;
    bool claimed = false;
    std::string peerName;
    int peerId = -1;
    std::string peerChallenge;
  };
  // A peer being connected: the requests waiting for its registration, and
  // whether the connect attempts are still under way.
  struct PendingConnect {
    std::set<int> tokens;
    bool connecting = false;
  };
  // A registered peer's second connection.
  struct Second {
    int peerId;
    bool proven;
  };

  enum Admission {
    ADMITTED,
    WAITING,  // checked; its proof of the cluster secret is still due
    REFUSED,  // another protocol version: left open, never read again
    CLOSED,   // not the peer it claims to be: closed
    GONE,     // closed meanwhile (its time-out, say)
  };
  enum Filing {
    FILED,      // the peer's registered connection
    SECOND,     // the peer's second connection
    DUPLICATE,  // the peer has two already: refused
    TOO_LATE,   // closed meanwhile
  };
  // The registration decision: the protocol version, the checks of
  // checkPeer, and with a cluster secret the challenge and the proof (which
  // this side sends when its turn comes). *proven: the connection is known
  // to lead to the claimed node (this node opened it to that node, or it
  // proved the secret). Logs why a registration is not admitted.
  Admission admit(const RegisterNodeMessage& message, core::net::TCPConnection* connection, bool* proven);
  // The cluster secret's half of admit for a connection in this handshake.
  Admission admitWithSecret(const RegisterNodeMessage& message, core::net::TCPConnection* connection,
                            const Handshake& handshake);
  // Checks a registration against the coordination service, the node this
  // side connected to and, on an accepted connection, the address that the
  // claimed node's record names; the reason of a mismatch, empty when none.
  std::string checkPeer(const RegisterNodeMessage& message, core::net::TCPConnection* connection, int expectedId);
  // Logs the refusal of a registration.
  void refuse(const RegisterNodeMessage& message, const std::string& reason);
  // Files an admitted connection under the peer's id, or as its second
  // connection, and answers the requests that waited for it.
  Filing file(int peerId, const std::string& peerName, core::net::TCPConnection* connection, bool proven);
  // Sends this node's registration, with a challenge or a proof of the
  // cluster secret when they are given.
  void sendRegistration(core::net::TCPConnection* connection, const std::string& challenge,
                        const std::string& proof);
  // The end of a connection: the registered one of a peer (its proven
  // second connection takes over when promote, else the peer is lost), a
  // second one (only it goes), or one that never registered.
  void lose(core::net::TCPConnection* connection, bool promote);
  // Removes the pending connect that waited for this (never registered)
  // connection and answers its waiting requests FAILED.
  void dropPendingConnect(core::net::TCPConnection* connection);
  // The tokens waiting for the peer's registration, taken out.
  std::set<int> takePendingLocked(int peerId) REQUIRES(nodeIdToConnectionMapLock);
  void answerAll(bool success, const std::set<int>& tokens, const std::string& text);
  // A copy of the connection's handshake; false when it is not unregistered.
  bool handshakeOf(core::net::TCPConnection* connection, Handshake* handshake) EXCLUDES(unregisteredConnectionsLock);
  // A new connection must register within registrationTimeout ms; the
  // time-out's run (an I/O thread) closes it otherwise, as a connection
  // that failed before registering.
  void armRegistrationTimeout(core::net::TCPConnection* connection) EXCLUDES(unregisteredConnectionsLock);
  void onRegistrationTimeout(core::net::TCPConnection* connection, const std::weak_ptr<utils::RearmingTimer>& armed);

  int findNodeIdLocked(core::net::TCPConnection* connection) REQUIRES(nodeIdToConnectionMapLock);
  // The peer's second connection, or end().
  std::map<core::net::TCPConnection*, Second>::iterator secondOfLocked(int peerId)
      REQUIRES(nodeIdToConnectionMapLock);
  // Closes and forgets the peer's second connection, if it has one.
  void dropSecondOfLocked(int peerId) REQUIRES(nodeIdToConnectionMapLock);
  // Closes the connection and keeps it until the next registration.
  void obsoleteLocked(core::net::TCPConnection* connection) REQUIRES(nodeIdToConnectionMapLock);
  // For callers holding the map lock; false when no connection is
  // registered for the node.
  bool sendControlMessageLockFree(ControlMessage* message, int nodeId) REQUIRES(nodeIdToConnectionMapLock);
  // Writes and logs instead of raising (the connection reports its failure).
  void sendControlMessageLogged(ControlMessage* message, core::net::TCPConnection* connection, const char* what);
  // Closes a connection this node gives up itself (errors it provokes are
  // not peer failures); logs a failing close.
  void closeQuietly(core::net::TCPConnection* connection);
  // Deletes the connection now, or once its last packet writer has left.
  void retireConnectionLocked(core::net::TCPConnection* connection) REQUIRES(nodeIdToConnectionMapLock);
  // Clears the connection's pool slot and deletes it.
  void deleteConnection(core::net::TCPConnection* connection);
  void forgetHeldRead(core::net::TCPConnection* connection) EXCLUDES(heldReadsLock);
  // The waiting and dropping lines of a packet; what: "delay sending" or
  // "dropping".
  static std::string packetText(bool state, int nodeId, int operatorId, int sliceId, int sliceUId, const char* what);

  log4cxx::LoggerPtr logger;
  const Settings settings;
  Owner* owner;
  core::net::EventHandler* handler;
  ZookeeperClient* zookeeperClient;
  core::net::TCPClient* client;
  utils::ConnectToken* connectToken;
  TCPConnectionPool* tcpConnectionPool;
  boost::asio::io_context* ios;
  const std::string nodeName;
  const int nodeId;
  const std::atomic<bool>* running;
  layers::QueueBounds* queueBounds;

  core::lang::SpinLock nodeIdToConnectionMapLock;
  // Registered peer connections by node id: one owner, this class.
  std::map<int, core::net::TCPConnection*> nodeIdToConnectionMap GUARDED_BY(nodeIdToConnectionMapLock);
  // Peers being connected, with the tokens of the requests waiting for
  // their registration.
  std::map<int, PendingConnect> nodeIdopenConnectionRequestTransactionTokensSetMap
      GUARDED_BY(nodeIdToConnectionMapLock);
  // Connections dropped after a failure; deleted at the next registration.
  std::set<core::net::TCPConnection*> obsoleteConnectionsSet GUARDED_BY(nodeIdToConnectionMapLock);
  // Second connections of registered peers, at most one per peer. They are
  // read, never written, until they end or this node shuts down.
  std::map<core::net::TCPConnection*, Second> secondConnections GUARDED_BY(nodeIdToConnectionMapLock);
  // Packet writes in progress per connection (outside the map lock), and
  // the connections whose deletion waits for them.
  std::map<core::net::TCPConnection*, int> packetWriters GUARDED_BY(nodeIdToConnectionMapLock);
  std::set<core::net::TCPConnection*> connectionsToDelete GUARDED_BY(nodeIdToConnectionMapLock);

  core::lang::SpinLock unregisteredConnectionsLock;
  // Connections that have not registered (yet), with what they have shown.
  std::map<core::net::TCPConnection*, Handshake> unregisteredConnections GUARDED_BY(unregisteredConnectionsLock);
  // Their registration time-outs.
  std::map<core::net::TCPConnection*, std::shared_ptr<utils::RearmingTimer>> registrationTimers
      GUARDED_BY(unregisteredConnectionsLock);

  core::lang::SpinLock heldReadsLock;
  // Connections whose next read waits because a slice was over its queue
  // bound when their last data packet was delivered.
  std::set<core::net::TCPConnection*> heldReads GUARDED_BY(heldReadsLock);
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_PEERCONNECTIONS_H_
