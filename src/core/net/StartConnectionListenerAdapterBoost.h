// Receiver of freshly connected sockets from TCPServer (on an I/O thread) and
// TCPClient (on the connecting thread). Ownership of the socket passes to
// the receiver with the call, also when the call throws; TCPServer logs what
// the receiver throws and goes on accepting.
#ifndef CORE_NET_STARTCONNECTIONLISTENERADAPTERBOOST_H_
#define CORE_NET_STARTCONNECTIONLISTENERADAPTERBOOST_H_

#include <boost/asio/ip/tcp.hpp>

namespace core {
namespace net {

class StartConnectionListenerAdapterBoost {
 public:
  virtual void onConnect(boost::asio::ip::tcp::socket* socket) = 0;
  virtual ~StartConnectionListenerAdapterBoost() {}
};

}  // namespace net
}  // namespace core

#endif  // CORE_NET_STARTCONNECTIONLISTENERADAPTERBOOST_H_
