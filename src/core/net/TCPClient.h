// Makes outgoing connections: connectTo synchronously on the calling thread,
// handing the connected socket to the given listener on that same thread;
// connectToAsync on the client's event loop, reporting to a callback on one
// of the loop's threads, so that the caller never waits (a caller that holds
// a lock must not wait for a peer). The sockets belong to the client's event
// loop, on which their reads later complete. One client may be used by
// several threads at once; it never retries (the caller decides). A connect
// gives up after a timeout of a few seconds, so an unreachable host does not
// hold a connect for the minutes the system would wait.
#ifndef CORE_NET_TCPCLIENT_H_
#define CORE_NET_TCPCLIENT_H_

#include <functional>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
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

  // The outcome of connectToAsync: the connected socket (then done's, to
  // delete) and an empty text, or null and the reason (resolving or
  // connecting failed, the timeout passed, or the connect was cancelled).
  using ConnectDone = std::function<void(boost::asio::ip::tcp::socket* socket, const std::string& error)>;
  // Starts connecting to the first address `host` resolves to and returns
  // at once; done runs exactly once, on one of the event loop's threads,
  // never inside this call. The returned function cancels the connect if it
  // is still under way (done then gets null and "Operation canceled");
  // called later, or more than once, it does nothing. Both may be used from
  // any thread. A loop that stops before the connect ends drops done
  // without calling it.
  std::function<void()> connectToAsync(const std::string& host, int port, ConnectDone done);

 private:
  log4cxx::LoggerPtr logger;
  boost::asio::io_service& ios;
  bool tcpNoDelay;
  int connectTimeoutMillis;
};

}  // namespace net
}  // namespace core

#endif  // CORE_NET_TCPCLIENT_H_
