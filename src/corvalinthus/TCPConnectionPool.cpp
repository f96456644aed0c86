#include "corvalinthus/TCPConnectionPool.h"

#include <algorithm>
#include <stdexcept>

#include "corvalinthus/utils/ConnectToken.h"

namespace corvalinthus {

TCPConnectionPool::TCPConnectionPool(core::net::StartConnectionListenerAdapter* adapter, int id)
    : adapter(adapter), id(id) {}

void TCPConnectionPool::onConnect(boost::asio::ip::tcp::socket* socket,
                                  utils::ConnectToken* connectToken) {
  lock.lock();
  int index = static_cast<int>(tcpConnections.size());
  core::net::TCPConnection* connection;
  try {
    connection = new core::net::TCPConnection(socket, index);
    tcpConnections.push_back(connection);
  } catch (...) {
    lock.unlock();
    throw;
  }
  lock.unlock();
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
  lock.lock();
  if (index < 0 || static_cast<size_t>(index) >= tcpConnections.size()) {
    lock.unlock();
    throw std::out_of_range("no connection slot " + std::to_string(index));
  }
  core::net::TCPConnection* connection = tcpConnections[index];
  lock.unlock();
  return connection;
}

void TCPConnectionPool::setConnection(int index, core::net::TCPConnection* tcpConnection) {
  lock.lock();
  if (index < 0 || static_cast<size_t>(index) >= tcpConnections.size()) {
    lock.unlock();
    throw std::out_of_range("no connection slot " + std::to_string(index));
  }
  tcpConnections[index] = tcpConnection;
  lock.unlock();
}

bool TCPConnectionPool::hasConnection(core::net::TCPConnection* tcpConnection) {
  lock.lock();
  bool found = std::find(tcpConnections.begin(), tcpConnections.end(), tcpConnection) !=
               tcpConnections.end();
  lock.unlock();
  return found;
}

}  // namespace corvalinthus
