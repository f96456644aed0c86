#include "core/net/TCPClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "core/io/IOException.h"
#include "core/util/Logging.h"

namespace core {
namespace net {

namespace {

boost::system::error_code systemError(int value) {
  return boost::system::error_code(value, boost::system::system_category());
}

// Connects the open socket to `peer`, waiting at most `timeoutMillis`.
// The socket is left in blocking mode, as a plain connect leaves it.
boost::system::error_code connectWithTimeout(boost::asio::ip::tcp::socket* socket,
                                             const boost::asio::ip::tcp::endpoint& peer,
                                             int timeoutMillis) {
  boost::system::error_code error;
  socket->non_blocking(true, error);
  if (error) {
    return error;
  }
  int fd = socket->native_handle();
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return systemError(errno);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return systemError(ETIMEDOUT);
      }
      struct pollfd wait = {fd, POLLOUT, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        return systemError(errno);
      }
      if (ready > 0) {
        break;
      }
    }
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
    delete socket;
    throw new core::io::IOException(e.code().message());
  }
  // From here the socket is the listener's.
  startConnectionListenerAdapterBoost->onConnect(socket);
}

}  // namespace net
}  // namespace core
