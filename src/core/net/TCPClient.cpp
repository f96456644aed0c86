#include "core/net/TCPClient.h"

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "core/io/IOException.h"
#include "core/util/Logging.h"

namespace core {
namespace net {

TCPClient::TCPClient(boost::asio::io_service& ios, bool tcpNoDelay)
    : logger(core::util::getLogger("core.net.TCPClient")), ios(ios), tcpNoDelay(tcpNoDelay) {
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
    socket = new boost::asio::ip::tcp::socket(ios);
    socket->connect(results.begin()->endpoint());
    CORV_LOG_INFO(logger, "Established connection to " << hostText << ":" << port);
    socket->set_option(boost::asio::ip::tcp::no_delay(tcpNoDelay));
    CORV_LOG_DEBUG(logger, "Setting TCP-no-delay option to "
                               << (tcpNoDelay ? "enabled" : "disabled"));
  } catch (boost::system::system_error& e) {
    delete socket;
    throw new core::io::IOException(e.what());
  }
  // From here the socket is the listener's.
  startConnectionListenerAdapterBoost->onConnect(socket);
}

}  // namespace net
}  // namespace core
