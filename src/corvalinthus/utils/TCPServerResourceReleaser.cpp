/*
 * Keeps the registered servers in a set under a spin lock; removal deletes a server only when this
 * call erased it.
 */
#include "corvalinthus/utils/TCPServerResourceReleaser.h"

#include "core/lang/Guard.h"
#include "core/net/TCPServer.h"

namespace corvalinthus {
namespace utils {

void TCPServerResourceReleaser::addTCPServer(core::net::TCPServer* tcpServer) {
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  tcpServers.insert(tcpServer);
}

void TCPServerResourceReleaser::removeTCPServer(core::net::TCPServer* tcpServer) {
  bool registered;
  {
    core::lang::Guard<core::lang::SpinLock> guard(lock);
    registered = tcpServers.erase(tcpServer) > 0;
  }
  // The delete runs after the lock is released, and a second removal of the same pointer finds it
  // gone and deletes nothing.
  if (registered) {
    delete tcpServer;
  }
}

}  // namespace utils
}  // namespace corvalinthus
