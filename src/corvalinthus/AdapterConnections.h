// The node's side of adapter connections: raw, unframed TCP streams
// between a plug-in (the manager or an operator's slice) and an external
// program. It connects and binds for the plug-ins, closes connections on
// their request, and relays every event of such a connection (new
// connection, completed read, failure, disconnect) to its owner through
// AdapterOwners. A plug-in knows a connection by the port id of the
// connect or listener it came through (a ConnectToken's) and by its source
// id, its index in the owner's TCPConnectionPool.
//
// A connection's owner is told of its end exactly once: the disconnect
// relay first takes the connection out of its pool slot (under
// disconnectLock) and does nothing when the slot no longer holds it, so a
// plug-in's disconnect racing the connection's failure report, or a
// repeated disconnect, reaches the owner once. Source ids that come from a
// plug-in are checked against the pool.
//
// Every connection that came up is known here until it is closed, with the
// slice it belongs to (or the manager). When a slice goes, its connections
// are closed first (closeSlice), and at the node's shut-down all of them
// (closeAll): their pending reads end without a report, so no completion
// calls into a deleted container and the I/O pool runs out of work. A relay
// for a connection closed that way does nothing: it no longer touches the
// connection or its pool, which may be gone with the slice. A connection
// that comes up after its owner's were closed is closed at once.
//
// Ownership: nothing here owns the pools, connections or servers: pools
// and listener tokens are the owners', a server goes to the node's resource
// releaser and is shut down by its owner, a one-time connect token is
// deleted by the pool (or here when the connect fails). A connection whose
// failure was reported stays the owner's, who deletes it with itself; one
// that a plug-in closed is deleted here when its owner's connections are
// closed (closeSlice, closeAll), because until then a completion or a
// posted relay may still name it; one closed here with its owner is
// deleted here too (at once for a slice or the manager, at the end for the
// node's shut-down). TCPConnection::closeUnreported settles a close that
// races the connection's failure report, so each is freed exactly once. Relays touch only connections that are
// open here and belong to the relay's owner, so a late one never reaches a
// freed connection, nor another owner's at the same address.
//
// A connect never waits on the plug-in's thread, which holds the read side
// of the owner's reconfiguration lock (a generator call, a manager
// callback) or even its write side (the manager's init): it starts an
// asynchronous connect and returns the port id at once. Its completion runs
// on an I/O thread holding no lock; it takes the read side of the owner's
// lock first, then hands the connection to the owner's pool, whose
// onConnect comes back here (onConnectAdapter*) with the lock already held,
// so no thread takes it twice. A connect that fails is logged at WARN and
// reported to the owner as a connection with source id -1. Connects still
// under way when their owner's connections are closed (closeSlice,
// closeManager, closeAll) are cancelled and never reach the owner, so
// neither a removal nor a shut-down waits for a connect's time-out.
//
// Threads: connects and binds run on the plug-in's thread (an I/O thread
// for the manager, a processing thread for operators); every relay runs on
// an I/O thread, disconnects as handlers posted to the I/O pool. Manager
// relays hold the read side of managerReConfigurationLock while they call
// the owner, operator relays the read side of sliceReConfigurationLock, so
// a slice cannot be removed during its adapter callback; a disconnect closes
// the connection before it takes the lock. The read side is held by a scope
// guard, so an owner that throws never leaves it taken.
#ifndef CORVALINTHUS_ADAPTERCONNECTIONS_H_
#define CORVALINTHUS_ADAPTERCONNECTIONS_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <log4cxx/logger.h>

#include "core/lang/Lock.h"
#include "core/lang/ReadWriteLock.h"
#include "core/lang/SpinLock.h"
#include "core/net/TCPClient.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPServer.h"
#include "corvalinthus/OperatorAdapters.h"

namespace corvalinthus {

class AdapterOwners;
class TCPConnectionPool;

namespace utils {
class ConnectToken;
class TCPServerResourceReleaser;
}  // namespace utils

class AdapterConnections : public OperatorAdapters {
 public:
  // ios: the node's I/O pool, where servers accept and disconnects run;
  // client: the node's connector; abortOnCrashExternal: a failed adapter
  // connection ends the process instead of being closed. Nothing is owned.
  AdapterConnections(boost::asio::io_service* ios, core::net::TCPClient* client,
                     utils::TCPServerResourceReleaser* releaser, core::lang::ReadWriteLock* managerLock,
                     core::lang::ReadWriteLock* sliceLock, AdapterOwners* owners, bool abortOnCrashExternal);
  // Frees the connections that plug-ins closed and whose owners were not
  // closed here.
  ~AdapterConnections() override;

  // Starts connecting through a new one-time token on the pool and returns
  // the token's port id at once; the owner hears of the connection (or,
  // with source id -1, of its failure) later, on an I/O thread. -1 (logged)
  // when no connect can start: no host name, or the owner's connections
  // are closed. connectToAdapter serves a slice's pool (its id is the slice
  // uid), connectToAdapterManager the manager container's.
  int connectToAdapter(TCPConnectionPool* pool, char* hostname, int port) override;
  int connectToAdapterManager(TCPConnectionPool* pool, char* hostname, int port);
  // A started server accepting into the token's pool (no TCP no-delay), or
  // null when it cannot be created or started.
  core::net::TCPServer* bindAdapter(utils::ConnectToken* token, char* hostname, int port) override;
  // A plug-in's request to close connection sourceId of its pool; an id
  // without a live connection is logged and ignored.
  void disconnectAdapterManager(TCPConnectionPool* pool, int sourceId);
  void disconnectAdapterOperator(TCPConnectionPool* pool, int sliceUId, int sourceId) override;

  // Relays of the owners' connection callbacks.
  void onConnectAdapterManager(core::net::TCPConnection* connection, int portId);
  void onConnectAdapterOperator(core::net::TCPConnection* connection, int portId, int sliceUId) override;
  // buf is the owner's read buffer; not freed here.
  void onReadDataAdapterManager(core::net::TCPConnection* connection, char* buf, int size);
  void onReadDataAdapterOperator(core::net::TCPConnection* connection, int sliceUId, char* buf, int size) override;
  // With abortOnCrashExternal raises core::io::IOException* ("Network
  // error: ..."), which ends the process on the pool thread; otherwise
  // posts the disconnect relay.
  void onReadWriteErrorAdapterManager(TCPConnectionPool* pool, core::net::TCPConnection* connection,
                                      char* errorMessage);
  void onReadWriteErrorAdapterOperator(TCPConnectionPool* pool, core::net::TCPConnection* connection, int sliceUId,
                                       char* errorMessage) override;
  // Closes the connection, then tells the owner (once).
  void onDisconnectAdapterManager(TCPConnectionPool* pool, core::net::TCPConnection* connection);
  void onDisconnectAdapterOperator(TCPConnectionPool* pool, core::net::TCPConnection* connection, int sliceUId);

  // Closes the open connections of the slice (before its container is
  // deleted) or of every owner (node shut-down); their owners are not told.
  // Returns once none of them is being closed by a disconnect relay any
  // more, so that the owner may delete them. Connections of theirs that
  // come up later are closed at once, without a word to the owner.
  void closeSlice(int sliceUId) override;
  void closeAll();
  // The same for the manager container's, before it is deleted (under the
  // write side of managerReConfigurationLock); a later manager container
  // connects anew.
  void closeManager();

 private:
  AdapterConnections(const AdapterConnections&) = delete;
  AdapterConnections& operator=(const AdapterConnections&) = delete;

  // The pool's live connection at sourceId, or null (out of range, or
  // already dropped); logs what for a rejected id.
  core::net::TCPConnection* lookUp(TCPConnectionPool* pool, int sourceId, const char* what);
  // Empties the connection's slot when it still holds the connection; true
  // (and its source id) for the one caller that did. A connection that is
  // no longer open here is not touched.
  bool claim(TCPConnectionPool* pool, core::net::TCPConnection* connection, int owner, int* sourceId);
  // The source id of a connection that is open here for `owner`; false for
  // any other, which the caller must not touch.
  bool openIndex(core::net::TCPConnection* connection, int owner, int* sourceId);
  // Notes that the owner was told of the connection's failure and so
  // deletes it itself; false when the connection is no longer known here.
  bool keptByOwner(core::net::TCPConnection* connection, int owner);
  // Records a new connection; false (and closes it) when its owner's
  // connections have been closed already.
  bool track(core::net::TCPConnection* connection, int sliceUId);
  // Closes and forgets the open connections for which `which` holds and
  // drops its connects under way; with awaitDeliveries, also waits until no
  // connect's completion is handing one of its connections over. With
  // ownersGo the connections freed here are freed now (their owners and
  // pools go), otherwise when this object goes.
  void closeWhere(const std::function<bool(int sliceUId)>& which, bool awaitDeliveries, bool ownersGo);
  // Whether a disconnect relay is closing a connection for which `which`
  // holds.
  bool claimedAmong(const std::function<bool(int sliceUId)>& which) REQUIRES(disconnectLock);
  bool deliveringAmong(const std::function<bool(int sliceUId)>& which) REQUIRES(disconnectLock);
  // True when the connection is ours to free (no failure report reached
  // its owner).
  bool closeQuietly(core::net::TCPConnection* connection);
  // Closes a connection this relay claimed and tells closeSlice/closeAll;
  // before the relay takes its owner's lock, whose write side the caller of
  // closeSlice holds while it waits for the close.
  void closeClaimed(core::net::TCPConnection* connection) EXCLUDES(managerLock, sliceLock);
  void raiseNetworkError(char* errorMessage, core::net::TCPConnection* connection);

  // One connect under way; its token is held by its completion until the
  // connection is handed to the pool.
  struct PendingConnect {
    int owner;                     // slice uid, or kManager
    std::function<void()> cancel;  // empty until the connect has started
    bool dropped;                  // the owner's connections were closed: it reaches no one
  };
  class TokenHolder;
  int startConnect(TCPConnectionPool* pool, char* hostname, int port, int owner);
  // The connect's end, on an I/O thread holding no lock of the engine.
  void connectDone(int portId, int owner, TokenHolder* token, boost::asio::ip::tcp::socket* socket,
                   const std::string& error, const std::string& address);
  // Whether the connection of portId is being handed over by connectDone,
  // which holds the owner's lock already.
  bool deliveredHere(int portId);
  // Marks the pending connects for which `which` holds dropped and returns
  // their cancels, to be called without disconnectLock.
  std::vector<std::function<void()>> dropPending(const std::function<bool(int owner)>& which) REQUIRES(disconnectLock);
  core::lang::ReadWriteLock* ownerLock(int owner);

  log4cxx::LoggerPtr logger;
  boost::asio::io_service* ios;
  core::net::TCPClient* client;
  utils::TCPServerResourceReleaser* releaser;
  core::lang::ReadWriteLock* managerLock;  // the node's managerReConfigurationLock
  core::lang::ReadWriteLock* sliceLock;    // the node's sliceReConfigurationLock
  AdapterOwners* owners;
  bool abortOnCrashExternal;
  // Open connections -> their slice uid (kManager for the manager's).
  static const int kManager = -2147483647 - 1;
  std::map<core::net::TCPConnection*, int> openConnections GUARDED_BY(disconnectLock);
  // Connections a disconnect relay has claimed and is closing -> their
  // slice uid; closeSlice and closeAll wait until they are closed, so that
  // their owner may delete them afterwards.
  std::map<core::net::TCPConnection*, int> closing GUARDED_BY(disconnectLock);
  // Connections a plug-in closed -> their slice uid: freed here with their
  // owner's connections. Those whose failure the owner heard of are the
  // owner's to delete and are not listed.
  std::map<core::net::TCPConnection*, int> retired GUARDED_BY(disconnectLock);
  // Closed with their owner at the node's shut-down, or come up after it:
  // freed when this object goes.
  std::vector<core::net::TCPConnection*> closedLate GUARDED_BY(disconnectLock);
  // Slices whose connections were closed (slice uids are not reused), and
  // whether all were (shut-down): later connections of theirs are closed
  // at once.
  std::set<int> closedSlices GUARDED_BY(disconnectLock);
  bool allClosed GUARDED_BY(disconnectLock) = false;
  // Connects under way, by port id.
  std::map<int, PendingConnect> pendingConnects GUARDED_BY(disconnectLock);
  // Port ids whose connection connectDone is handing to its owner -> the
  // owner; closeSlice waits until its slice's are through.
  std::map<int, int> delivering GUARDED_BY(disconnectLock);
  // Guards the connection maps, and makes taking a connection out
  // of it and of its slot one step, so that only one relay per connection
  // tells its owner. Its condition: a claimed connection has been closed.
  core::lang::Lock disconnectLock;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_ADAPTERCONNECTIONS_H_
