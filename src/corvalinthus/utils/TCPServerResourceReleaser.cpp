#include "corvalinthus/utils/TCPServerResourceReleaser.h"

#include "core/net/TCPServer.h"

namespace corvalinthus {
namespace utils {

void TCPServerResourceReleaser::addTCPServer(core::net::TCPServer* tcpServer) {
  lock.lock();
  tcpServers.insert(tcpServer);
  lock.unlock();
}

void TCPServerResourceReleaser::removeTCPServer(core::net::TCPServer* tcpServer) {
  lock.lock();
  bool registered = tcpServers.erase(tcpServer) > 0;
  lock.unlock();
  if (registered) {
    delete tcpServer;
  }
}

}  // namespace utils
}  // namespace corvalinthus
