// The set of a node's live TCP servers. A server adds itself when it is
// constructed (on the creating thread) and is removed, and so deleted, on an
// I/O thread once its accept loop has ended after shutDown(). One releaser
// is shared by all servers of a node; it outlives them and does not delete
// servers that are still registered when it goes.
#ifndef CORVALINTHUS_UTILS_TCPSERVERRESOURCERELEASER_H_
#define CORVALINTHUS_UTILS_TCPSERVERRESOURCERELEASER_H_

#include <set>

#include "core/lang/SpinLock.h"

namespace core {
namespace net {
class TCPServer;
}  // namespace net
}  // namespace core

namespace corvalinthus {
namespace utils {

class TCPServerResourceReleaser {
 public:
  TCPServerResourceReleaser() {}
  virtual ~TCPServerResourceReleaser() {}

  void addTCPServer(core::net::TCPServer* tcpServer);
  // Deletes the server if it is registered.
  void removeTCPServer(core::net::TCPServer* tcpServer);

 private:
  std::set<core::net::TCPServer*> tcpServers GUARDED_BY(lock);
  core::lang::SpinLock lock;  // against concurrent changes
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_TCPSERVERRESOURCERELEASER_H_
