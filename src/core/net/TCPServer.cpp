/*
 * Accepts TCP connections on one resolved host and port and hands each accepted socket to the
 * listener's onConnect. The constructor resolves, binds and listens, then registers the server
 * with the resource releaser. startBoostAsync arms the first asynchronous accept, and each
 * onAccept completion, or onRetryTimer after a resource-shortage pause, arms the next one.
 * shutdown and acceptLoopEnded are shared under shutdownLock. shutDown either deregisters the
 * server itself when no accept loop is running, or wakes the pending accept or retry timer so that
 * its handler deregisters it.
 */
#include "core/net/TCPServer.h"

#include <errno.h>

#include <chrono>
#include <string>

#include <boost/system/system_error.hpp>

#include "core/io/IOException.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"

namespace core {
namespace net {

namespace {

// How long the accept loop pauses after running out of descriptors or
// memory before it tries again.
const std::chrono::milliseconds kAcceptRetryPause(100);

// Errors that say the process or system is short of a resource rather than
// that one connection failed; accepting again at once would fail the same way.
bool isShortage(const boost::system::error_code& error) {
  // Only operating-system errno values are compared, so an error of another category that happens
  // to share a number is not taken as a shortage.
  if (error.category() != boost::system::system_category()) {
    return false;
  }
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

TCPServer::TCPServer(boost::asio::io_service& ios, core::lang::String* host, int port,
                     bool tcpNoDelay,
                     StartConnectionListenerAdapterBoost* startConnectionListenerAdapterBoost,
                     corvalinthus::utils::TCPServerResourceReleaser* tcpServerResourceReleaser)
    : logger(core::util::getLogger("core.net.TCPServer")),
      host(new core::lang::String(std::string(host->getBytes()))),
      port(port),
      tcpNoDelay(tcpNoDelay),
      shutdown(false),
      acceptLoopEnded(true),
      ios(ios),
      resolver(ios),
      acceptor(ios),
      socket(nullptr),
      retryTimer(ios),
      startConnectionListenerAdapterBoost(startConnectionListenerAdapterBoost),
      tcpServerResourceReleaser(tcpServerResourceReleaser) {
  CORV_LOG_INFO(logger, "Initializing TCP Server...");
  try {
    // numeric_service requires the port text to be a number, and address_configured returns only
    // address families the host has configured.
    boost::asio::ip::tcp::resolver::results_type results = resolver.resolve(
        std::string(this->host->getBytes()), std::to_string(port),
        boost::asio::ip::resolver_base::numeric_service |
            boost::asio::ip::resolver_base::address_configured);
    // Only the first result is bound; shutDown also connects to this same endpoint to wake the
    // pending accept.
    endpoint = results.begin()->endpoint();
    acceptor.open(endpoint.protocol());
    // This lets a restarted server bind the port while earlier connections on it are still in
    // TIME_WAIT.
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
  } catch (boost::system::system_error& e) {
    std::string message = "Error while binding TCP server on " +
                          std::string(this->host->getBytes()) + ":" + std::to_string(port) +
                          ": " + e.code().message();
    CORV_LOG_ERROR(logger, message);
    // The destructor does not run for a constructor that throws, so the copied host is freed here.
    // The exception is thrown as a pointer, and the catcher owns it.
    delete this->host;
    throw new core::io::IOException(message);
  }
  // The server is registered only after a successful bind; every shutdown path later calls
  // removeTCPServer.
  tcpServerResourceReleaser->addTCPServer(this);
}

TCPServer::~TCPServer() {
  boost::system::error_code ignored;
  // Close errors are ignored. socket is null unless an accept is pending, and deleting null does
  // nothing.
  acceptor.close(ignored);
  delete socket;
  delete host;
}

void TCPServer::startBoostAsync() {
  CORV_LOG_INFO(logger, "Starting TCP Server - listening on " << host->getBytes() << ":" << port
                                                               << " - ready to accept connections.");
  {
    core::lang::Guard<core::lang::Lock> guard(shutdownLock);
    // This is set before the first accept, so a concurrent shutDown takes the wake-up path instead
    // of deregistering while an accept may still complete.
    acceptLoopEnded = false;
  }
  std::string failure = startAccept();
  if (!failure.empty()) {
    throw new core::io::IOException(failure);
  }
}

std::string TCPServer::startAccept() {
  try {
    socket = new boost::asio::ip::tcp::socket(ios);
    acceptor.async_accept(*socket,
                          [this](const boost::system::error_code& error) { onAccept(error); });
    return std::string();
  } catch (boost::system::system_error& e) {
    CORV_LOG_ERROR(logger, e.what());
    {
      core::lang::Guard<core::lang::Lock> guard(shutdownLock);
      acceptLoopEnded = true;
    }
    // An empty string means the accept was armed. Only startBoostAsync turns a failure into an
    // exception; the handlers ignore it, and the loop simply ends with acceptLoopEnded true.
    return e.what();
  }
}

void TCPServer::onAccept(const boost::system::error_code& error) {
  core::lang::Guard<core::lang::Lock> guard(shutdownLock);
  // After shutdown, whichever completion arrives (the wake-up connection or an error) closes the
  // socket and deregisters the server, after the lock is released.
  if (shutdown) {
    boost::system::error_code ignored;
    socket->close(ignored);
    guard.release();
    tcpServerResourceReleaser->removeTCPServer(this);
    return;
  }
  if (error) {
    delete socket;
    socket = nullptr;
    // For example, on EMFILE an immediate retry would fail again, so the timer waits 100 ms and
    // onRetryTimer retries. Other errors retry at once.
    bool pause = isShortage(error);
    if (pause) {
      retryTimer.expires_after(kAcceptRetryPause);
      retryTimer.async_wait([this](const boost::system::error_code&) { onRetryTimer(); });
    }
    guard.release();
    CORV_LOG_ERROR(logger, error.message());
    if (!pause) {
      startAccept();
    }
    return;
  }
  // The lock is dropped before socket setup and the listener call, so a slow listener does not
  // block shutDown.
  guard.release();

  boost::system::error_code peerError;
  boost::asio::ip::tcp::endpoint peer = socket->remote_endpoint(peerError);
  if (peerError) {
    // The peer left between accept and now; nothing to hand on.
    CORV_LOG_ERROR(logger, peerError.message());
    delete socket;
  } else {
    CORV_LOG_INFO(logger, "Accepted connection from " << peer.address().to_string() << ":"
                                                      << peer.port());
    boost::system::error_code optionError;
    // A failure to set the option is ignored and the connection is still handed on. The debug line
    // reports the requested setting either way.
    socket->set_option(boost::asio::ip::tcp::no_delay(tcpNoDelay), optionError);
    CORV_LOG_DEBUG(logger, "Setting TCP-no-delay option to "
                               << (tcpNoDelay ? "enabled" : "disabled"));
    // Ownership moves to the listener, and clearing socket keeps the destructor from deleting it.
    boost::asio::ip::tcp::socket* accepted = socket;
    socket = nullptr;
    try {
      startConnectionListenerAdapterBoost->onConnect(accepted);
    } catch (...) {
      // The listener's failure is this connection's: the socket is the
      // listener's either way, and the next connection is accepted.
      CORV_LOG_ERROR(logger, "Handling the connection from " << peer.address().to_string() << ":" << peer.port()
                                                              << " failed: " << core::lang::CaughtException::message());
    }
  }
  // This also clears the pointer that the peer-error branch deleted.
  socket = nullptr;
  // A failure here ends the loop as an accept error does; nothing escapes
  // the I/O thread.
  startAccept();
}

void TCPServer::onRetryTimer() {
  bool stop;
  {
    core::lang::Guard<core::lang::Lock> guard(shutdownLock);
    // The flag is copied under the lock so that removeTCPServer runs without holding it.
    stop = shutdown;
  }
  if (stop) {
    tcpServerResourceReleaser->removeTCPServer(this);
    return;
  }
  startAccept();
}

void TCPServer::shutDown() {
  CORV_LOG_INFO(logger, "Shutting down TCP Server...");
  bool releaseHere;
  {
    core::lang::Guard<core::lang::Lock> guard(shutdownLock);
    shutdown = true;
    releaseHere = acceptLoopEnded;
    if (!releaseHere) {
      // Ends a pause after a failed accept at once; its handler releases us.
      retryTimer.cancel();
      // Completes the pending accept, whose handler then releases us.
      boost::asio::ip::tcp::socket wakeUp(ios);
      // The wake-up happens under the lock, so onAccept, which takes the same lock, is certain to
      // see shutdown set.
      boost::system::error_code error;
      wakeUp.connect(endpoint, error);
      if (error) {
        CORV_LOG_ERROR(logger, error.message());
      }
      wakeUp.close(error);
    }
  }
  // When acceptLoopEnded is true (the loop was never started or startAccept failed), no handler
  // will run, so the server deregisters here.
  if (releaseHere) {
    tcpServerResourceReleaser->removeTCPServer(this);
  }
}

}  // namespace net
}  // namespace core
