// Makes outgoing connections synchronously on the calling thread and hands
// each connected socket to the given listener on that same thread. The
// sockets belong to the client's event loop, on which their reads later
// complete. One client may be used by several threads at once; it never
// retries (the caller decides). A connect gives up after a timeout of a few
// seconds, so an unreachable host does not hold the caller (often with a
// lock held) for the minutes the system would wait.
#ifndef CORE_NET_TCPCLIENT_H_
#define CORE_NET_TCPCLIENT_H_

#include <boost/asio/io_service.hpp>
#include <log4cxx/logger.h>

#include "core/lang/String.h"
#include "core/net/StartConnectionListenerAdapterBoost.h"

namespace core {
namespace net {

class TCPClient {
 public:
  static const int kDefaultConnectTimeoutMillis = 5000;

  TCPClient(boost::asio::io_service& ios, bool tcpNoDelay,
            int connectTimeoutMillis = kDefaultConnectTimeoutMillis);
  virtual ~TCPClient() {}

  // Connects to the first address `host` resolves to and hands the socket
  // to the listener. Raises core::io::IOException* when resolving or
  // connecting fails or the connect has not completed within the timeout.
  void connectTo(core::lang::String* host, int port,
                 StartConnectionListenerAdapterBoost* startConnectionListenerAdapterBoost);

 private:
  log4cxx::LoggerPtr logger;
  boost::asio::io_service& ios;
  bool tcpNoDelay;
  int connectTimeoutMillis;
};

}  // namespace net
}  // namespace core

#endif  // CORE_NET_TCPCLIENT_H_
