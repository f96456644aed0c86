/*
 * Opens outgoing TCP connections in two ways. connectTo resolves and connects on the calling
 * thread, bounded by connectWithTimeout, then hands the socket to a
 * StartConnectionListenerAdapterBoost or throws an IOException. connectToAsync runs the same steps
 * as AsyncConnect handlers on the io_service and reports through a ConnectDone callback: a heap
 * socket, or null with a reason. It returns a function that cancels the attempt. Both apply the
 * client's no-delay setting and connect timeout to every socket.
 */
#include "core/net/TCPClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/io/IOException.h"
#include "core/util/Logging.h"

namespace core {
namespace net {

namespace {

// Wraps an errno-style code as a system-category error so every failure path reports alike.
boost::system::error_code systemError(int value) {
  return boost::system::error_code(value, boost::system::system_category());
}

// Connects the open socket to `peer`, waiting at most `timeoutMillis`.
// The socket is left in blocking mode, as a plain connect leaves it.
boost::system::error_code connectWithTimeout(boost::asio::ip::tcp::socket* socket,
                                             const boost::asio::ip::tcp::endpoint& peer,
                                             int timeoutMillis) {
  boost::system::error_code error;
  // Non-blocking, so connect returns at once instead of waiting out the kernel's own timeout.
  socket->non_blocking(true, error);
  if (error) {
    return error;
  }
  int fd = socket->native_handle();
  // A return of 0 means connected at once and skips the wait; EINPROGRESS or EINTR mean the
  // connect goes on in the background.
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return systemError(errno);
    }
    // The deadline is fixed once, so each poll waits only what is left: with 3000 ms and a signal
    // after 1200 ms, the next poll waits about 1800 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Truncation to whole milliseconds makes a remainder under 1 ms count as expired.
      if (left.count() <= 0) {
        return systemError(ETIMEDOUT);
      }
      struct pollfd wait = {fd, POLLOUT, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      // An interrupted poll loops and recomputes the remainder; a poll that returns 0 loops back
      // to the expiry check.
      if (ready < 0 && errno != EINTR) {
        return systemError(errno);
      }
      if (ready > 0) {
        break;
      }
    }
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded, 0 meaning
    // connected.
    int result = 0;
    socklen_t length = sizeof(result);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
      return systemError(errno);
    }
    if (result != 0) {
      return systemError(result);
    }
  }
  socket->non_blocking(false, error);
  return error;
}

// One connectToAsync under way. Resolving, connecting, the timeout and a
// cancel all run on one strand, so whichever ends the connect first calls
// done, and only it. Owned by the handlers that are pending on it; the
// socket leaves it only once connected.
class AsyncConnect : public std::enable_shared_from_this<AsyncConnect> {
 public:
  AsyncConnect(boost::asio::io_service& ios, std::string host, int port, bool tcpNoDelay, int timeoutMillis,
               TCPClient::ConnectDone done, log4cxx::LoggerPtr logger)
      : strand(boost::asio::make_strand(ios)),
        resolver(ios),
        socket(ios),
        timer(ios),
        host(std::move(host)),
        port(port),
        tcpNoDelay(tcpNoDelay),
        timeoutMillis(timeoutMillis),
        done(std::move(done)),
        logger(std::move(logger)) {}

  // Needs the object already owned by a shared_ptr, as shared_from_this requires; posting puts
  // begin on the strand with every other handler.
  void start() {
    auto self = shared_from_this();
    boost::asio::post(strand, [self] { self->begin(); });
  }

  // Callable from any thread: the failure runs on the strand, so it cannot race a handler that is
  // finishing the connect.
  void cancel() {
    auto self = shared_from_this();
    boost::asio::post(strand, [self] { self->fail("Operation canceled"); });
  }

 private:
  void begin() {
    if (finished) return;
    CORV_LOG_INFO(logger, "Trying to establish connection to " << host << ":" << port);
    auto self = shared_from_this();
    // One timer covers resolving and connecting together. A cancelled timer runs its handler with
    // an error, so only a real expiry fails the connect.
    timer.expires_after(std::chrono::milliseconds(timeoutMillis));
    timer.async_wait(boost::asio::bind_executor(strand, [self](const boost::system::error_code& error) {
      if (!error) self->fail(boost::system::error_code(ETIMEDOUT, boost::system::system_category()).message());
    }));
    // numeric_service takes the port text as a number; address_configured limits results to
    // address families configured on this host.
    resolver.async_resolve(
        host, std::to_string(port),
        boost::asio::ip::resolver_base::numeric_service | boost::asio::ip::resolver_base::address_configured,
        boost::asio::bind_executor(strand, [self](const boost::system::error_code& error,
                                                  boost::asio::ip::tcp::resolver::results_type results) {
          self->resolved(error, results);
        }));
  }

  void resolved(const boost::system::error_code& error, const boost::asio::ip::tcp::resolver::results_type& results) {
    // After fail cancels the resolver, timer and socket, their handlers still run with an error;
    // this check keeps them from calling done a second time.
    if (finished) return;
    if (error || results.empty()) {
      fail(error ? error.message() : std::string("no address"));
      return;
    }
    // Only the first address is tried.
    boost::asio::ip::tcp::endpoint peer = results.begin()->endpoint();
    boost::system::error_code opened;
    socket.open(peer.protocol(), opened);
    if (opened) {
      fail(opened.message());
      return;
    }
    auto self = shared_from_this();
    socket.async_connect(peer, boost::asio::bind_executor(strand, [self](const boost::system::error_code& error) {
                           self->connected(error);
                         }));
  }

  void connected(const boost::system::error_code& error) {
    if (finished) return;
    if (error) {
      fail(error.message());
      return;
    }
    // Set before done so a timeout or cancel already queued on the strand does nothing.
    finished = true;
    timer.cancel();
    CORV_LOG_INFO(logger, "Established connection to " << host << ":" << port);
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(tcpNoDelay), ignored);
    // No operation is pending on it any more: it may move.
    auto* connectedSocket = new boost::asio::ip::tcp::socket(std::move(socket));
    done(connectedSocket, std::string());
  }

  // Closing the socket aborts a pending async_connect, and cancelling the resolver aborts a
  // pending resolve.
  void fail(const std::string& reason) {
    if (finished) return;
    finished = true;
    boost::system::error_code ignored;
    timer.cancel();
    resolver.cancel();
    socket.close(ignored);
    done(nullptr, reason);
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  const std::string host;
  const int port;
  const bool tcpNoDelay;
  const int timeoutMillis;
  TCPClient::ConnectDone done;
  log4cxx::LoggerPtr logger;
  bool finished = false;  // done has run or is running; on the strand only
};

}  // namespace

TCPClient::TCPClient(boost::asio::io_service& ios, bool tcpNoDelay, int connectTimeoutMillis)
    : logger(core::util::getLogger("core.net.TCPClient")),
      ios(ios),
      tcpNoDelay(tcpNoDelay),
      connectTimeoutMillis(connectTimeoutMillis) {
  CORV_LOG_INFO(logger, "Initializing TCP Client...");
}

void TCPClient::connectTo(core::lang::String* host, int port,
                          StartConnectionListenerAdapterBoost* startConnectionListenerAdapterBoost) {
  std::string hostText(host->getBytes());
  CORV_LOG_INFO(logger, "Trying to establish connection to " << hostText << ":" << port);
  boost::asio::ip::tcp::socket* socket = nullptr;
  try {
    // A resolver per call: connects run on many threads at once.
    boost::asio::ip::tcp::resolver resolver(ios);
    boost::asio::ip::tcp::resolver::results_type results =
        resolver.resolve(hostText, std::to_string(port),
                         boost::asio::ip::resolver_base::numeric_service |
                             boost::asio::ip::resolver_base::address_configured);
    boost::asio::ip::tcp::endpoint peer = results.begin()->endpoint();
    socket = new boost::asio::ip::tcp::socket(ios);
    socket->open(peer.protocol());
    boost::system::error_code error = connectWithTimeout(socket, peer, connectTimeoutMillis);
    if (error) {
      throw boost::system::system_error(error);
    }
    CORV_LOG_INFO(logger, "Established connection to " << hostText << ":" << port);
    socket->set_option(boost::asio::ip::tcp::no_delay(tcpNoDelay));
    CORV_LOG_DEBUG(logger, "Setting TCP-no-delay option to "
                               << (tcpNoDelay ? "enabled" : "disabled"));
  } catch (boost::system::system_error& e) {
    // Failures from resolve, open, connect and set_option all land here. The listener is called
    // only after the try, so its own exceptions pass out unchanged and it keeps the socket.
    delete socket;
    throw new core::io::IOException(e.code().message());
  }
  // From here the socket is the listener's.
  startConnectionListenerAdapterBoost->onConnect(socket);
}

// AsyncConnect keeps its own copy of host, so the caller's string need not outlive the call.
std::function<void()> TCPClient::connectToAsync(const std::string& host, int port, ConnectDone done) {
  auto connect = std::make_shared<AsyncConnect>(ios, host, port, tcpNoDelay, connectTimeoutMillis, std::move(done),
                                                logger);
  connect->start();
  // The pending handlers own the connect; a cancel after its end finds it gone.
  std::weak_ptr<AsyncConnect> pending = connect;
  // Each call only posts a cancel; one that runs after done finds finished set and changes
  // nothing, so calling this repeatedly is harmless.
  return [pending] {
    if (std::shared_ptr<AsyncConnect> stillPending = pending.lock()) stillPending->cancel();
  };
}

}  // namespace net
}  // namespace core
