/*
 * Keeps a list of connection slots that only grows. onConnect wraps each new socket in a
 * TCPConnection numbered by its slot, then reports it to the listener adapter with the token's
 * port id and the pool id. getConnection and setConnection reach a slot by index and throw
 * std::out_of_range outside the list, and hasConnection searches it. The spin lock covers single
 * slot operations only.
 */
#include "corvalinthus/TCPConnectionPool.h"

#include <algorithm>
#include <stdexcept>

#include "core/lang/Guard.h"
#include "corvalinthus/utils/ConnectToken.h"

namespace corvalinthus {

TCPConnectionPool::TCPConnectionPool(core::net::StartConnectionListenerAdapter* adapter, int id)
    : adapter(adapter), id(id) {}

void TCPConnectionPool::onConnect(boost::asio::ip::tcp::socket* socket,
                                  utils::ConnectToken* connectToken) {
  core::net::TCPConnection* connection;
  {
    core::lang::Guard<core::lang::SpinLock> guard(lock);
    // The index is taken under the same lock as the append, so concurrent connects still get
    // matching slots and indices.
    int index = static_cast<int>(tcpConnections.size());
    connection = new core::net::TCPConnection(socket, index);
    tcpConnections.push_back(connection);
  }
  // Read before the call, because a one-time token is deleted on the throwing path as well as the
  // normal one.
  bool oneTime = connectToken->isOneTimeUse();
  try {
    adapter->onConnect(connection, connectToken->getPortId(), id);
  } catch (...) {
    if (oneTime) delete connectToken;
    throw;
  }
  if (oneTime) {
    delete connectToken;
  }
}

core::net::TCPConnection* TCPConnectionPool::getConnection(int index) {
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  if (index < 0 || static_cast<size_t>(index) >= tcpConnections.size()) {
    guard.release();
    throw std::out_of_range("no connection slot " + std::to_string(index));
  }
  return tcpConnections[index];
}

void TCPConnectionPool::setConnection(int index, core::net::TCPConnection* tcpConnection) {
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  if (index < 0 || static_cast<size_t>(index) >= tcpConnections.size()) {
    guard.release();
    throw std::out_of_range("no connection slot " + std::to_string(index));
  }
  tcpConnections[index] = tcpConnection;
}

bool TCPConnectionPool::hasConnection(core::net::TCPConnection* tcpConnection) {
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  return std::find(tcpConnections.begin(), tcpConnections.end(), tcpConnection) != tcpConnections.end();
}

}  // namespace corvalinthus
