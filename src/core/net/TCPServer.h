// A listening endpoint that accepts connections asynchronously on one event
// loop and hands every accepted socket to its listener. Created and started
// by its owner's thread; accept completions run on the loop's threads, one
// at a time. The server is registered with a releaser at construction and is
// deleted by it when the pending accept completes after shutDown(), so the
// owner never deletes a server itself and must not use it after shutDown().
//
// A failed accept is logged and the loop goes on: at once after an error of
// the one connection (the peer gave up, for instance), after a short pause
// when the process or system is out of descriptors or memory, so the server
// neither goes deaf nor spins while the shortage lasts. So does a listener
// that throws: its failure is logged and the next connection accepted.
#ifndef CORE_NET_TCPSERVER_H_
#define CORE_NET_TCPSERVER_H_

#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <log4cxx/logger.h>

#include "core/lang/Lock.h"
#include "core/lang/String.h"
#include "core/lang/Thread.h"
#include "core/net/StartConnectionListenerAdapterBoost.h"

namespace corvalinthus {
namespace utils {
class TCPServerResourceReleaser;
}  // namespace utils
}  // namespace corvalinthus

namespace core {
namespace net {

class TCPServer : public core::lang::Thread {
 public:
  // Resolves `host` (copied), binds and listens on `port`; raises
  // core::io::IOException* when that fails. Does not accept yet.
  TCPServer(boost::asio::io_service& ios, core::lang::String* host, int port, bool tcpNoDelay,
            StartConnectionListenerAdapterBoost* startConnectionListenerAdapterBoost,
            corvalinthus::utils::TCPServerResourceReleaser* tcpServerResourceReleaser);
  virtual ~TCPServer();

  // Starts the accept loop.
  void startBoostAsync();
  // Ends the accept loop; the server is deleted on the loop afterwards (or
  // here, when no accept is pending). Any thread.
  void shutDown();

 private:
  // Starts the next accept; on failure logs it, ends the loop and returns
  // the failure's text (empty on success).
  std::string startAccept();
  void onAccept(const boost::system::error_code& error);
  // Starts the next accept after the pause, unless shut down meanwhile.
  void onRetryTimer();

  log4cxx::LoggerPtr logger;
  core::lang::String* host;  // owned copy
  int port;
  bool tcpNoDelay;
  bool shutdown GUARDED_BY(shutdownLock);
  // True while no accept can complete (before start, after an accept
  // error), so shutDown must release the server itself.
  bool acceptLoopEnded GUARDED_BY(shutdownLock);
  core::lang::Lock shutdownLock;
  boost::asio::io_service& ios;
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::endpoint endpoint;
  boost::asio::ip::tcp::socket* socket;  // of the pending accept, owned until handed on
  // Delays the next accept after a shortage; armed and cancelled under the
  // lock.
  boost::asio::steady_timer retryTimer GUARDED_BY(shutdownLock);
  StartConnectionListenerAdapterBoost* startConnectionListenerAdapterBoost;  // not owned
  corvalinthus::utils::TCPServerResourceReleaser* tcpServerResourceReleaser;  // not owned
};

}  // namespace net
}  // namespace core

#endif  // CORE_NET_TCPSERVER_H_
