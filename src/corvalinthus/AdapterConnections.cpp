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

int AdapterConnections::connectToAdapter(TCPConnectionPool* pool, char* hostname, int port) {
  if (hostname == nullptr) {
    CORV_LOG_WARN(logger, "Cannot connect to an external program without a host name");
    return -1;
  }
  utils::ConnectToken* token = new utils::ConnectToken(pool, true);
  int portId = token->getPortId();
  core::lang::String host(hostname);
  bool connected = false;
  try {
    client->connectTo(&host, port, token);
    connected = true;
  } catch (core::lang::Throwable*) {
    CORV_LOG_WARN(logger, "Could not connect to external program on " << hostname << ":" << port << ": "
                                                                        << core::lang::CaughtException::message());
  }
  // A successful connect has handed the token to the pool, which deleted
  // it; a failed one never reached the pool.
  if (!connected) {
    delete token;
    return -1;
  }
  return portId;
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
  if (late) closeQuietly(connection);
  return !late;
}

void AdapterConnections::onConnectAdapterManager(TCPConnection* connection, int portId) {
  if (!track(connection, kManager)) return;
  core::lang::ReadGuard lock(managerLock);
  owners->managerConnectedAdapter(portId, connection->getIndex());
}

void AdapterConnections::onConnectAdapterOperator(TCPConnection* connection, int portId, int sliceUId) {
  if (!track(connection, sliceUId)) return;
  core::lang::ReadGuard lock(sliceLock);
  owners->operatorConnectedAdapter(sliceUId, portId, connection->getIndex());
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
  // The owner deletes a connection whose failure it was told of; one that
  // was claimed here first is the owner's from now on, not ours to free.
  if (retired.erase(connection) == 0 && openConnections.count(connection) == 0 && closing.count(connection) == 0) {
    // Closed with its owner, or freed already: nothing of it is touched.
    return false;
  }
  ownerKept[connection] = owner;
  return true;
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
        // Ours to free once the owner goes, unless its failure reached the
        // owner, which then deletes it.
        if (ownerKept.count(connection) == 0) retired[connection] = owner;
      }
    } catch (const std::out_of_range&) {
      claimed = false;
    }
  }
  return claimed;
}

void AdapterConnections::closeQuietly(TCPConnection* connection) {
  connection->markForClosing();
  try {
    connection->close();
  } catch (std::exception& e) {
    CORV_LOG_DEBUG(logger, "Error while closing external connection w/ sourceId: " << connection->getIndex() << ": "
                                                                                    << e.what());
  }
}

void AdapterConnections::closeClaimed(TCPConnection* connection) {
  closeQuietly(connection);
  core::lang::Guard<core::lang::Lock> guard(disconnectLock);
  closing.erase(connection);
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

void AdapterConnections::closeWhere(const std::function<bool(int sliceUId)>& which) {
  std::vector<TCPConnection*> closingHere;
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    takeWhere(openConnections, which, &closingHere);
  }
  for (TCPConnection* connection : closingHere) closeQuietly(connection);
  std::vector<TCPConnection*> freeing;
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    // A disconnect relay that claimed one of them before is closing it now.
    while (claimedAmong(which)) disconnectLock.wait();
    // The connections that plug-ins had closed go with their owner: no
    // relay reaches them any more (the owner's relays match open
    // connections only), and their slots were emptied when they were
    // claimed.
    takeWhere(retired, which, &freeing);
    for (auto entry = ownerKept.begin(); entry != ownerKept.end();) {
      entry = which(entry->second) ? ownerKept.erase(entry) : std::next(entry);
    }
  }
  for (TCPConnection* connection : freeing) delete connection;
}

bool AdapterConnections::claimedAmong(const std::function<bool(int sliceUId)>& which) {
  for (auto& entry : closing) {
    if (which(entry.second)) return true;
  }
  return false;
}

AdapterConnections::~AdapterConnections() {
  for (auto& entry : retired) delete entry.first;
}

void AdapterConnections::closeSlice(int sliceUId) {
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    closedSlices.insert(sliceUId);
  }
  closeWhere([sliceUId](int owner) { return owner == sliceUId; });
}

void AdapterConnections::closeAll() {
  {
    core::lang::Guard<core::lang::Lock> guard(disconnectLock);
    allClosed = true;
  }
  closeWhere([](int) { return true; });
}

}  // namespace corvalinthus
