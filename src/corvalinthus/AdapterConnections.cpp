#include "corvalinthus/AdapterConnections.h"

#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/io/IOException.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/ScopeGuard.h"
#include "core/lang/String.h"
#include "core/util/Logging.h"
#include "corvalinthus/AdapterOwners.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"

using core::net::TCPConnection;

namespace corvalinthus {

namespace {

// Takes every connection whose slice uid satisfies `which` out of
// `connections` and appends it to *taken.
void takeWhere(std::map<TCPConnection*, int>& connections, const std::function<bool(int sliceUId)>& which,
               std::vector<TCPConnection*>* taken) {
  for (auto entry = connections.begin(); entry != connections.end();) {
    if (which(entry->second)) {
      taken->push_back(entry->first);
      entry = connections.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace

AdapterConnections::AdapterConnections(boost::asio::io_service* ios, core::net::TCPClient* client,
                                       utils::TCPServerResourceReleaser* releaser,
                                       core::lang::ReadWriteLock* managerLock, core::lang::ReadWriteLock* sliceLock,
                                       AdapterOwners* owners, bool abortOnCrashExternal)
    : logger(core::util::getLogger("corvalinthus.Node")),
      ios(ios),
      client(client),
      releaser(releaser),
      managerLock(managerLock),
      sliceLock(sliceLock),
      owners(owners),
      abortOnCrashExternal(abortOnCrashExternal) {}

// Holds a one-time token until its connection reaches the pool, which then
// deletes it; a connect that ends otherwise (or is dropped with a stopped
// event loop) deletes it here.
class AdapterConnections::TokenHolder {
 public:
  explicit TokenHolder(utils::ConnectToken* token) : token(token) {}
  ~TokenHolder() { delete token; }
  utils::ConnectToken* release() {
    utils::ConnectToken* handedOver = token;
    token = nullptr;
    return handedOver;
  }

 private:
  TokenHolder(const TokenHolder&) = delete;
  TokenHolder& operator=(const TokenHolder&) = delete;
  utils::ConnectToken* token;
};

int AdapterConnections::connectToAdapter(TCPConnectionPool* pool, char* hostname, int port) {
  return startConnect(pool, hostname, port, pool->getId());
}

int AdapterConnections::connectToAdapterManager(TCPConnectionPool* pool, char* hostname, int port) {
  return startConnect(pool, hostname, port, kManager);
}

core::lang::ReadWriteLock* AdapterConnections::ownerLock(int owner) {
  return owner == kManager ? managerLock : sliceLock;
}

int AdapterConnections::startConnect(TCPConnectionPool* pool, char* hostname, int port, int owner) {
  if (hostname == nullptr) {
    CORV_LOG_WARN(logger, "Cannot connect to an external program without a host name");
    return -1;
  }
  std::string address = std::string(hostname) + ":" + std::to_string(port);
  auto* token = new utils::ConnectToken(pool, true);
  int portId = token->getPortId();
  auto holder = std::make_shared<TokenHolder>(token);
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    if (allClosed || (owner != kManager && closedSlices.count(owner) != 0)) {
      guard.release();
      CORV_LOG_WARN(logger, "Not connecting to external program on " << address << ": its owner is going");
      return -1;
    }
    pendingConnects[portId] = PendingConnect{owner, nullptr, false};
  }
  std::function<void()> cancel =
      client->connectToAsync(hostname, port, [this, portId, owner, holder, address](
                                                 boost::asio::ip::tcp::socket* socket, const std::string& error) {
        connectDone(portId, owner, holder.get(), socket, error, address);
      });
  bool dropped = false;
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    auto pending = pendingConnects.find(portId);
    if (pending != pendingConnects.end()) {
      pending->second.cancel = cancel;
      dropped = pending->second.dropped;
    }
  }
  // Its owner's connections were closed while it started.
  if (dropped) cancel();
  return portId;
}

void AdapterConnections::connectDone(int portId, int owner, TokenHolder* token, boost::asio::ip::tcp::socket* socket,
                                     const std::string& error, const std::string& address) {
  // Taken before anything of the owner is touched: while it is held the
  // owner cannot be removed, and the owner's callbacks below run under it.
  core::lang::ReadGuard lock(ownerLock(owner));
  bool live;
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    auto pending = pendingConnects.find(portId);
    live = pending != pendingConnects.end() && !pending->second.dropped;
    if (pending != pendingConnects.end()) pendingConnects.erase(pending);
    if (live && socket != nullptr) delivering[portId] = owner;
  }
  if (!live || socket == nullptr) {
    if (socket != nullptr) {
      boost::system::error_code ignored;
      socket->close(ignored);
      delete socket;
    }
    if (live) {
      CORV_LOG_WARN(logger, "Could not connect to external program on " << address << ": " << error);
      if (owner == kManager) {
        owners->managerConnectedAdapter(portId, -1);
      } else {
        owners->operatorConnectedAdapter(owner, portId, -1);
      }
    }
    return;
  }
  auto handedOver = core::lang::makeScopeGuard([this, portId] {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    delivering.erase(portId);
    disconnectLock.notifyAll();
  });
  // The pool wraps the socket and deletes the token; its owner's onConnect
  // comes back through onConnectAdapter* on this thread.
  token->release()->onConnect(socket);
}

bool AdapterConnections::deliveredHere(int portId) {
  core::lang::Guard<core::lang::Lock> guard(disconnectLock);
  return delivering.count(portId) != 0;
}

std::vector<std::function<void()>> AdapterConnections::dropPending(const std::function<bool(int owner)>& which) {
  std::vector<std::function<void()>> cancels;
  for (auto& entry : pendingConnects) {
    PendingConnect& pending = entry.second;
    if (pending.dropped || !which(pending.owner)) continue;
    pending.dropped = true;
    if (pending.cancel) cancels.push_back(pending.cancel);
  }
  return cancels;
}

core::net::TCPServer* AdapterConnections::bindAdapter(utils::ConnectToken* token, char* hostname, int port) {
  if (hostname == nullptr) return nullptr;
  core::lang::String host(hostname);
  core::net::TCPServer* server = nullptr;
  try {
    server = new core::net::TCPServer(*ios, &host, port, false, token, releaser);
    server->startBoostAsync();
    return server;
  } catch (core::io::IOException*) {
    // Logged where it was raised.
    core::lang::CaughtException::message();
    // Registered with the releaser at construction; removing it there
    // deletes it.
    if (server != nullptr) releaser->removeTCPServer(server);
    return nullptr;
  }
}

TCPConnection* AdapterConnections::lookUp(TCPConnectionPool* pool, int sourceId, const char* what) {
  TCPConnection* connection = nullptr;
  if (pool != nullptr && sourceId >= 0) {
    try {
      connection = pool->getConnection(sourceId);
    } catch (const std::out_of_range&) {
      connection = nullptr;
    }
  }
  if (connection == nullptr) {
    CORV_LOG_WARN(logger, "Ignoring " << what << " for external connection w/ sourceId: " << sourceId
                                      << " - no such connection");
  }
  return connection;
}

void AdapterConnections::disconnectAdapterManager(TCPConnectionPool* pool, int sourceId) {
  TCPConnection* connection = lookUp(pool, sourceId, "disconnect request");
  if (connection == nullptr) return;
  boost::asio::post(*ios, [this, pool, connection] { onDisconnectAdapterManager(pool, connection); });
}

void AdapterConnections::disconnectAdapterOperator(TCPConnectionPool* pool, int sliceUId, int sourceId) {
  TCPConnection* connection = lookUp(pool, sourceId, "disconnect request");
  if (connection == nullptr) return;
  boost::asio::post(*ios,
                    [this, pool, connection, sliceUId] { onDisconnectAdapterOperator(pool, connection, sliceUId); });
}

bool AdapterConnections::track(TCPConnection* connection, int sliceUId) {
  bool late;
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    // An accept or connect that completes after its owner's connections
    // were closed would otherwise stay open, its reads pending, for good.
    late = allClosed || (sliceUId != kManager && closedSlices.count(sliceUId) != 0);
    if (!late) openConnections[connection] = sliceUId;
  }
  if (late && closeQuietly(connection)) {
    // Its pool slot still names it until the owner goes; freed at the end.
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    closedLate.push_back(connection);
  }
  return !late;
}

// A connection of a connect reaches here inside connectDone, which holds
// the owner's lock already; one accepted by a listener does not.
void AdapterConnections::onConnectAdapterManager(TCPConnection* connection, int portId) {
  if (!track(connection, kManager)) return;
  int sourceId = connection->getIndex();
  if (deliveredHere(portId)) {
    owners->managerConnectedAdapter(portId, sourceId);
    return;
  }
  core::lang::ReadGuard lock(managerLock);
  owners->managerConnectedAdapter(portId, sourceId);
}

void AdapterConnections::onConnectAdapterOperator(TCPConnection* connection, int portId, int sliceUId) {
  if (!track(connection, sliceUId)) return;
  int sourceId = connection->getIndex();
  if (deliveredHere(portId)) {
    owners->operatorConnectedAdapter(sliceUId, portId, sourceId);
    return;
  }
  core::lang::ReadGuard lock(sliceLock);
  owners->operatorConnectedAdapter(sliceUId, portId, sourceId);
}

bool AdapterConnections::openIndex(TCPConnection* connection, int owner, int* sourceId) {
  core::lang::Guard<core::lang::Lock> guard(disconnectLock);
  auto open = openConnections.find(connection);
  if (open == openConnections.end() || open->second != owner) return false;
  *sourceId = connection->getIndex();
  return true;
}

// A read that completes after its connection was closed here is dropped:
// the owner has been told of the end (or is going), and the connection may
// have been freed.
void AdapterConnections::onReadDataAdapterManager(TCPConnection* connection, char* buf, int size) {
  CORV_LOG_TRACE(logger, "Received external data packet with size " << size);
  int sourceId = -1;
  if (!openIndex(connection, kManager, &sourceId)) return;
  core::lang::ReadGuard lock(managerLock);
  owners->managerReadAdapter(buf, size, sourceId);
}

void AdapterConnections::onReadDataAdapterOperator(TCPConnection* connection, int sliceUId, char* buf, int size) {
  CORV_LOG_TRACE(logger, "Received external data packet with size " << size);
  int sourceId = -1;
  if (!openIndex(connection, sliceUId, &sourceId)) return;
  core::lang::ReadGuard lock(sliceLock);
  owners->operatorReadAdapter(sliceUId, buf, size, sourceId);
}

void AdapterConnections::raiseNetworkError(char* errorMessage, TCPConnection* connection) {
  throw new core::io::IOException(std::string("Network error: ") + (errorMessage != nullptr ? errorMessage : "") +
                                  " with external connection w/ sourceId: " + std::to_string(connection->getIndex()));
}

void AdapterConnections::onReadWriteErrorAdapterManager(TCPConnectionPool* pool, TCPConnection* connection,
                                                        char* errorMessage) {
  if (!keptByOwner(connection, kManager)) return;
  if (abortOnCrashExternal) raiseNetworkError(errorMessage, connection);
  boost::asio::post(*ios, [this, pool, connection] { onDisconnectAdapterManager(pool, connection); });
}

void AdapterConnections::onReadWriteErrorAdapterOperator(TCPConnectionPool* pool, TCPConnection* connection,
                                                         int sliceUId, char* errorMessage) {
  if (!keptByOwner(connection, sliceUId)) return;
  if (abortOnCrashExternal) raiseNetworkError(errorMessage, connection);
  boost::asio::post(*ios,
                    [this, pool, connection, sliceUId] { onDisconnectAdapterOperator(pool, connection, sliceUId); });
}

bool AdapterConnections::keptByOwner(TCPConnection* connection, int owner) {
  core::lang::Guard<core::lang::Lock> guard(disconnectLock);
  // The owner deletes a connection whose failure it was told of (the report
  // and closeUnreported settle that between them); here it is only decided
  // whether a disconnect relay still has something to do.
  (void)owner;
  // Closed with its owner, or freed already: nothing of it is touched.
  return openConnections.count(connection) != 0 || closing.count(connection) != 0;
}

bool AdapterConnections::claim(TCPConnectionPool* pool, TCPConnection* connection, int owner, int* sourceId) {
  bool claimed = false;
  core::lang::Guard<core::lang::Lock> guard(disconnectLock);
  // A connection closed with its slice (or at shut-down) is touched no
  // more: it and its pool may be gone with the slice. A relay matches only
  // its own owner's connection, so one that arrives after its connection
  // was freed never takes another owner's connection at the same address.
  auto open = openConnections.find(connection);
  if (open != openConnections.end() && open->second == owner) {
    *sourceId = connection->getIndex();
    try {
      if (pool->getConnection(*sourceId) == connection) {
        pool->setConnection(*sourceId, nullptr);
        claimed = true;
        closing[connection] = open->second;
        openConnections.erase(open);
      }
    } catch (const std::out_of_range&) {
      claimed = false;
    }
  }
  return claimed;
}

bool AdapterConnections::closeQuietly(TCPConnection* connection) {
  connection->markForClosing();
  return connection->closeUnreported();
}

void AdapterConnections::closeClaimed(TCPConnection* connection) {
  bool ours = closeQuietly(connection);
  core::lang::Guard<core::lang::Lock> guard(disconnectLock);
  auto claimed = closing.find(connection);
  // Ours to free once the owner goes, unless its failure reached the owner,
  // which then deletes it.
  if (ours && claimed != closing.end()) retired[connection] = claimed->second;
  if (claimed != closing.end()) closing.erase(claimed);
  disconnectLock.notifyAll();
}

// The connection is closed before the owner's lock is taken: a slice that
// is being removed (under the write side) may delete its connections as
// soon as closeSlice returns, and closeSlice waits only for closes, never
// for a relay that waits for the lock.
void AdapterConnections::onDisconnectAdapterManager(TCPConnectionPool* pool, TCPConnection* connection) {
  int sourceId = -1;
  if (!claim(pool, connection, kManager, &sourceId)) return;
  closeClaimed(connection);
  core::lang::ReadGuard lock(managerLock);
  owners->managerDisconnectedAdapter(sourceId);
}

void AdapterConnections::onDisconnectAdapterOperator(TCPConnectionPool* pool, TCPConnection* connection,
                                                     int sliceUId) {
  int sourceId = -1;
  if (!claim(pool, connection, sliceUId, &sourceId)) return;
  closeClaimed(connection);
  core::lang::ReadGuard lock(sliceLock);
  owners->operatorDisconnectedAdapter(sliceUId, sourceId);
}

void AdapterConnections::closeWhere(const std::function<bool(int sliceUId)>& which, bool awaitDeliveries,
                                    bool ownersGo) {
  std::vector<TCPConnection*> closingHere;
  std::vector<std::function<void()>> cancels;
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    takeWhere(openConnections, which, &closingHere);
    cancels = dropPending(which);
  }
  for (const std::function<void()>& cancel : cancels) cancel();
  std::vector<TCPConnection*> freeing;
  std::vector<TCPConnection*> unreported;
  for (TCPConnection* connection : closingHere) {
    // One whose failure report got through first is its owner's to free.
    if (closeQuietly(connection)) unreported.push_back(connection);
  }
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    // Their owners go now, with the pool slots that name them; at the
    // node's shut-down the slots stay until the end.
    if (ownersGo) {
      freeing.insert(freeing.end(), unreported.begin(), unreported.end());
    } else {
      closedLate.insert(closedLate.end(), unreported.begin(), unreported.end());
    }
    // A disconnect relay that claimed one of them before is closing it now;
    // a connect's completion may be handing one over.
    while (claimedAmong(which) || (awaitDeliveries && deliveringAmong(which))) disconnectLock.wait();
    // The connections that plug-ins had closed go with their owner: no
    // relay reaches them any more (the owner's relays match open
    // connections only), and their slots were emptied when they were
    // claimed.
    takeWhere(retired, which, &freeing);
  }
  for (TCPConnection* connection : freeing) delete connection;
}

bool AdapterConnections::claimedAmong(const std::function<bool(int sliceUId)>& which) {
  for (auto& entry : closing) {
    if (which(entry.second)) return true;
  }
  return false;
}

bool AdapterConnections::deliveringAmong(const std::function<bool(int sliceUId)>& which) {
  for (auto& entry : delivering) {
    if (which(entry.second)) return true;
  }
  return false;
}

AdapterConnections::~AdapterConnections() {
  for (auto& entry : retired) delete entry.first;
  for (TCPConnection* connection : closedLate) delete connection;
}

void AdapterConnections::closeSlice(int sliceUId) {
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    closedSlices.insert(sliceUId);
  }
  closeWhere([sliceUId](int owner) { return owner == sliceUId; }, true, true);
}

void AdapterConnections::closeAll() {
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    allClosed = true;
  }
  // The owners stay until the I/O pool has stopped: a connect's completion
  // that is handing a connection over need not be waited for (it may be
  // waiting for the thread that shuts down, inside the manager).
  closeWhere([](int) { return true; }, false, false);
}

void AdapterConnections::closeManager() {
  // Under the write side of the manager's lock no completion is handing a
  // connection over (they hold the read side while they do).
  closeWhere([](int owner) { return owner == kManager; }, false, true);
}

}  // namespace corvalinthus
