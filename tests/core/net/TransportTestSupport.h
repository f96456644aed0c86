// Shared pieces of the transport tests: a recording event handler and a
// TCPConnection whose peer is a plain blocking socket on 127.0.0.1 that the
// test drives byte by byte.
#ifndef CORVALINTHUS_TESTS_CORE_NET_TRANSPORTTESTSUPPORT_H_
#define CORVALINTHUS_TESTS_CORE_NET_TRANSPORTTESTSUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <fstream>
#include <sstream>

#include "core/io/IOException.h"
#include "core/lang/String.h"
#include "core/net/EventHandler.h"
#include "core/net/StartConnectionListenerAdapterBoost.h"
#include "core/net/TCPServer.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"
#include "core/net/TCPConnection.h"
#include "support/EventLoop.h"

namespace corvtest {

// Records everything a connection delivers; re-arms packet reads when asked.
class Recorder : public core::net::EventHandler {
 public:
  bool rearmPackets = false;
  // Called (without the recorder's lock) at the start of every error report.
  std::function<void()> onError;

  void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override {
    {
      std::lock_guard<std::mutex> guard(m);
      packets.emplace_back(buf, size);
      cv.notify_all();
    }
    delete[] buf;
    if (rearmPackets) connection->readPacket(this);
  }
  void onReadDataAdapter(char* buf, int size, core::net::TCPConnection*) override {
    {
      std::lock_guard<std::mutex> guard(m);
      raws.emplace_back(buf, size);
      cv.notify_all();
    }
    delete[] buf;
  }
  void onReadWriteError(char* errorMessage, core::net::TCPConnection* connection) override {
    if (onError) onError();
    {
      std::lock_guard<std::mutex> guard(m);
      errors.emplace_back(errorMessage);
      errorThreads.push_back(std::this_thread::get_id());
      errorConnections.push_back(connection);
      cv.notify_all();
    }
  }

  // Waits (bounded, so a broken build fails instead of hanging) until pred
  // holds under the lock.
  bool waitUntil(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> packets;
  std::vector<std::string> raws;
  std::vector<std::string> errors;
  std::vector<std::thread::id> errorThreads;
  std::vector<core::net::TCPConnection*> errorConnections;
};

// A TCPConnection on the loop and the blocking descriptor of its peer.
// Declare the handlers the connection calls before the pair: the pair waits
// for running callbacks to end before it deletes the connection.
struct ConnectedPair {
  EventLoop& loop;
  core::net::TCPConnection* connection = nullptr;
  int peer = -1;

  // bufferBytes > 0 shrinks the connection's send buffer and the peer's
  // receive buffer to about that size (the kernel's minimum at least), so
  // that a peer that stops reading blocks writes after a few KiB.
  explicit ConnectedPair(EventLoop& loop, int bufferBytes = 0) : loop(loop) {
    boost::asio::io_service& ios = loop.service();
    boost::asio::ip::tcp::acceptor acceptor(
        ios, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (bufferBytes > 0) ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(acceptor.local_endpoint().port());
    if (::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("peer connect failed");
    }
    int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto* socket = new boost::asio::ip::tcp::socket(ios);
    acceptor.accept(*socket);
    if (bufferBytes > 0) {
      ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
    }
    connection = new core::net::TCPConnection(socket, 7);
  }
  ~ConnectedPair() {
    loop.drain();
    delete connection;
    closePeer();
  }

  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  // Closes the peer with a reset, so that our next write fails at once.
  void resetPeer() {
    struct linger hard = {1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    closePeer();
  }
  void peerSend(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("peer send failed");
      done += static_cast<size_t>(n);
    }
  }
  std::string peerReceive(size_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::recv(peer, &bytes[done], size - done, 0);
      if (n <= 0) throw std::runtime_error("peer receive failed");
      done += static_cast<size_t>(n);
    }
    return bytes;
  }
};

// Captures every line of the loggers below `name` at DEBUG and above as
// "LEVEL logger - message" while it exists.
class LogCapture {
 public:
  LogCapture(const std::string& name, const std::string& file)
      : logger(log4cxx::Logger::getLogger(name)), path(file) {
    LOG4CXX_DECODE_CHAR(pattern, std::string("%p %c - %m%n"));
    LOG4CXX_DECODE_CHAR(filePath, file);
    auto layout = std::make_shared<log4cxx::PatternLayout>(pattern);
    appender = std::make_shared<log4cxx::FileAppender>(layout, filePath, false);
    previous = logger->getLevel();
    logger->setLevel(log4cxx::Level::getDebug());
    logger->addAppender(appender);
  }
  ~LogCapture() {
    logger->removeAppender(appender);
    logger->setLevel(previous);
  }
  std::vector<std::string> lines() {
    std::ifstream in(path);
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
  }
  bool has(const std::string& line) {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  log4cxx::LoggerPtr logger;
  std::string path;
  log4cxx::AppenderPtr appender;
  log4cxx::LevelPtr previous;
};

// The 4-byte little-endian form of a frame length.
inline std::string lengthHeader(int32_t length) {
  uint32_t v = static_cast<uint32_t>(length);
  std::string h(4, '\0');
  for (int i = 0; i < 4; i++) h[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return h;
}

// The 4-byte little-endian length of a frame followed by its body.
inline std::string frame(const std::string& body) {
  return lengthHeader(static_cast<int32_t>(body.size())) + body;
}

// True once a server can be bound on `port` again, that is once the
// previous server there has been released (bounded wait).
inline bool portBecomesFree(boost::asio::io_service& ios, int port,
                            corvalinthus::utils::TCPServerResourceReleaser* releaser) {
  struct NoListener : core::net::StartConnectionListenerAdapterBoost {
    void onConnect(boost::asio::ip::tcp::socket* socket) override { delete socket; }
  } none;
  core::lang::String host("127.0.0.1");
  for (int attempt = 0; attempt < 400; attempt++) {
    try {
      auto* server = new core::net::TCPServer(ios, &host, port, true, &none, releaser);
      server->shutDown();  // never started: released at once
      return true;
    } catch (core::io::IOException* e) {
      delete e;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return false;
}

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_CORE_NET_TRANSPORTTESTSUPPORT_H_
