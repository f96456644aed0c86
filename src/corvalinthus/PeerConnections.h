// The node's connections to its peers: how a connection to a peer is opened
// or accepted, the welcome and RegisterNodeMessage exchange, the decision
// whether a registration is accepted, the table of registered connections
// by node id that every send to a peer looks its connection up in, and the
// end of a connection: closed on request, failed, refused, or never
// registered within its time-out.
//
// A connection goes: opened here (connectToNode; a pending connect then
// holds the tokens of the requests that wait for the peer's registration)
// or accepted by the node's server -> unregistered (welcome read when
// handshakes are used, this node's registration sent, frames limited to
// kUnregisteredFrameLimit bytes, a registration time-out armed) -> admitted
// by admit(): protocol version, then the claimed name and id against the
// coordination service's running nodes and against the node this side
// meant to reach (one read each, so a stranger never holds an I/O thread)
// -> filed under the peer's id (file(); frames up to maxFrameSize) -> closed
// on request (deleted at once, or after its last packet writer) or failed
// (obsolete until the next registration, then deleted). A connection that
// sends anything but the welcome and its registration first, a refused
// identity or no registration in time is closed; one of another major or
// minor protocol version is left unread. When both nodes connect at once,
// the newer registered connection is filed and the older one is kept open
// (replaced) until the peer closes it or this node shuts down.
//
// Ownership: every connection that reaches onConnect is this object's; it
// deletes them (obsolete ones at the next registration, closed ones once no
// packet write holds them, the rest when it is destroyed). The connection
// pool, the client, the connect token, the coordination client, the queue
// bounds and the I/O loop are the node's; the registration time-outs are
// RearmingTimer chains of their own on that loop.
//
// Threads: onConnect runs on an I/O thread for accepted connections and on
// the connecting thread for opened ones (inside connectToNode); welcomes,
// registrations, close requests and failure clean-ups on I/O threads; the
// running-node check on the coordination client's thread; sends and packet
// connections on the caller's thread, which waits in acquirePacketConnection
// while the peer is not registered yet. Owner callbacks are made with no
// lock of this class held.
//
// Locks, in the order they are taken (all spin locks):
//   nodeIdToConnectionMapLock    the registered and pending maps, obsolete,
//                                replaced and retiring connections, packet
//                                writers. Taken after the node's
//                                sliceReConfigurationLock (a deploy answers
//                                under it); held across the connect
//                                attempts of connectToNodeIfNotConnected and
//                                every control message write, never while a
//                                packet is written
//   unregisteredConnectionsLock  the unregistered connections and their
//                                time-outs; a lock of its own, so that a
//                                frame's peer check never waits for a
//                                connect attempt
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
  };

  struct Settings {
    bool useHandshake = true;
    int connectionRetryTimeout = 3;  // connect attempts; seconds a packet waits for its peer
    int registrationTimeout = 5000;  // ms
    int maxFrameSize = INT32_MAX;    // bytes a registered peer may send in a frame
  };

  // A connection that has not registered may send frames only as large as
  // a registration (a name and four numbers); anything longer closes it
  // before its body is read.
  static const int32_t kUnregisteredFrameLimit = 4096;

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
  // True when this call started a connection (the token then waits for the
  // peer's registration); false when the peer is registered, is this node,
  // or is being connected already. Holds nodeIdToConnectionMapLock across
  // the attempts; a failed connect propagates.
  bool connectToNodeIfNotConnected(int nodeId, int transactionToken) EXCLUDES(nodeIdToConnectionMapLock);
  // A new connection, accepted or opened (then inside connectToNode).
  void onConnect(core::net::TCPConnection* connection);
  // Sends this node's RegisterNodeMessage on the connection.
  void onHandshake(core::net::TCPConnection* connection);
  // The peer's welcome (the raw read of onConnect); anything else ends the
  // connection. Takes buf.
  void onWelcome(char* buf, int size, core::net::TCPConnection* connection);

  // Registration.
  // Handler of type 9; false: no further frame is read on the connection.
  bool registerNode(RegisterNodeMessage* message, core::net::TCPConnection* connection);
  // Until its registration is accepted, only the welcome and that message
  // are handled on a connection.
  bool isUnregistered(core::net::TCPConnection* connection) EXCLUDES(unregisteredConnectionsLock);
  // The node id filed for the connection, -1 if none.
  int nodeIdOf(core::net::TCPConnection* connection) EXCLUDES(nodeIdToConnectionMapLock);

  // End of connections.
  // Clean-up after a failure; nodeId -1 for a connection that never
  // registered.
  void onDisconnect(core::net::TCPConnection* connection, int nodeId);
  // Asks a registered peer to close the connection.
  void closeConnectionRPC(int nodeId) EXCLUDES(nodeIdToConnectionMapLock);
  // Handler of type 16.
  void closeConnection(core::net::TCPConnection* connection);
  // After a change of the running nodes (or back in the coordination
  // session): logs each registered peer that is no longer listed and, with
  // cleanUp (useZookeeperForFailureDetection, which also re-arms the watch
  // on the listing), cleans it up like a failed connection.
  void checkRunningNodes(bool cleanUp);
  // The node's shut-down: every registered peer is asked to close its
  // connection, replaced connections and those that never registered are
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

  enum Admission {
    ADMITTED,
    REFUSED,  // another protocol version: left open, never read again
    CLOSED,   // not the peer it claims to be: closed
  };
  // The registration decision: the protocol version, then checkPeer. Logs
  // why a registration is not admitted.
  Admission admit(const RegisterNodeMessage& message, core::net::TCPConnection* connection);
  // Checks a registration against the coordination service and the node
  // this side connected to; logs and returns false on a mismatch.
  bool checkPeer(const RegisterNodeMessage& message, core::net::TCPConnection* connection);
  // Files an admitted connection under the peer's id and answers the
  // requests that waited for it; false when the connection was closed
  // meanwhile.
  bool file(int peerId, const std::string& peerName, core::net::TCPConnection* connection);
  // Removes the pending connect that waited for this (never registered)
  // connection and answers its waiting requests FAILED.
  void dropPendingConnect(core::net::TCPConnection* connection);
  // The tokens waiting for the peer's registration, taken out.
  std::set<int> takePendingLocked(int peerId) REQUIRES(nodeIdToConnectionMapLock);
  void answerAll(bool success, const std::set<int>& tokens, const std::string& text);
  // A new connection must register within registrationTimeout ms; the
  // time-out's run (an I/O thread) closes it otherwise, as a connection
  // that failed before registering.
  void armRegistrationTimeout(core::net::TCPConnection* connection) EXCLUDES(unregisteredConnectionsLock);
  void onRegistrationTimeout(core::net::TCPConnection* connection, const std::weak_ptr<utils::RearmingTimer>& armed);

  int findNodeIdLocked(core::net::TCPConnection* connection) REQUIRES(nodeIdToConnectionMapLock);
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
  std::map<int, std::set<int>> nodeIdopenConnectionRequestTransactionTokensSetMap GUARDED_BY(nodeIdToConnectionMapLock);
  // Connections dropped after a failure; deleted at the next registration.
  std::set<core::net::TCPConnection*> obsoleteConnectionsSet GUARDED_BY(nodeIdToConnectionMapLock);
  // Registered connections that a newer one of the same peer replaced in
  // the map (both nodes connected at once). They stay open, since the peer
  // may still use them, until the peer closes them or this node shuts down.
  std::set<core::net::TCPConnection*> replacedConnections GUARDED_BY(nodeIdToConnectionMapLock);
  // Packet writes in progress per connection (outside the map lock), and
  // the connections whose deletion waits for them.
  std::map<core::net::TCPConnection*, int> packetWriters GUARDED_BY(nodeIdToConnectionMapLock);
  std::set<core::net::TCPConnection*> connectionsToDelete GUARDED_BY(nodeIdToConnectionMapLock);

  core::lang::SpinLock unregisteredConnectionsLock;
  // Connections that have not registered (yet), with the node id this node
  // meant to reach on the ones it opened (-1 for accepted ones).
  std::map<core::net::TCPConnection*, int> unregisteredConnections GUARDED_BY(unregisteredConnectionsLock);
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
