// TCPServer and TCPClient on 127.0.0.1: sockets reach their listeners on the
// right threads with the right options and log lines, shut-down releases the
// server through the releaser, and failures raise IOException.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/io/IOException.h"
#include "core/lang/String.h"
#include "core/net/StartConnectionListenerAdapterBoost.h"
#include "core/net/TCPClient.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPServer.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"
#include "core/net/TransportTestSupport.h"
#include "support/Environment.h"
#include "support/EventLoop.h"

namespace {

using boost::asio::ip::tcp;
using corvalinthus::utils::TCPServerResourceReleaser;
using corvtest::EventLoop;

class SocketSink : public core::net::StartConnectionListenerAdapterBoost {
 public:
  ~SocketSink() override {
    for (tcp::socket* s : sockets) delete s;
  }
  void onConnect(tcp::socket* socket) override {
    std::lock_guard<std::mutex> guard(m);
    sockets.push_back(socket);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return sockets.size() >= count; });
  }
  tcp::socket* take(size_t i) {
    std::lock_guard<std::mutex> guard(m);
    tcp::socket* s = sockets[i];
    sockets[i] = nullptr;
    return s;
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(m);
    return sockets.size();
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<tcp::socket*> sockets;
  std::vector<std::thread::id> threads;
};

TEST(TCPServerClient, ConnectionsReachTheirListenersWithOptionsAndLogLines) {
  EventLoop loop;
  corvtest::TempDir dir("tcpserver");
  corvtest::LogCapture log("core.net", dir.path() + "/log");
  TCPServerResourceReleaser releaser;
  core::lang::String host("127.0.0.1");
  int port = corvtest::freeLoopbackPort();
  SocketSink accepted, connected;

  auto* server = new core::net::TCPServer(loop.service(), &host, port, true, &accepted, &releaser);
  server->startBoostAsync();
  core::net::TCPClient client(loop.service(), false);
  client.connectTo(&host, port, &connected);
  ASSERT_EQ(connected.count(), 1u);
  EXPECT_EQ(connected.threads[0], std::this_thread::get_id());
  ASSERT_TRUE(accepted.waitFor(1));
  EXPECT_TRUE(loop.isLoopThread(accepted.threads[0]));

  tcp::no_delay option;
  accepted.sockets[0]->get_option(option);
  EXPECT_TRUE(option.value());
  connected.sockets[0]->get_option(option);
  EXPECT_FALSE(option.value());
  int clientPort = connected.sockets[0]->local_endpoint().port();

  // The two sockets are the two ends of one stream.
  corvtest::Recorder recorder;
  core::net::TCPConnection serverSide(accepted.take(0), 0), clientSide(connected.take(0), 0);
  serverSide.readPacket(&recorder);
  std::string body = "over the wire";
  corvalinthus::utils::BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
  std::list<corvalinthus::utils::BufferGC*> buffers{&view};
  clientSide.sendPacket(&buffers, static_cast<int>(body.size()), &recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 1; }));
  EXPECT_EQ(recorder.packets[0], body);
  loop.drain();

  server->shutDown();
  ASSERT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
  EXPECT_EQ(accepted.count(), 1u) << "the shut-down's own connection reached the listener";

  std::string p = std::to_string(port);
  for (const std::string& line : std::vector<std::string>{
           "INFO core.net.TCPServer - Initializing TCP Server...",
           "INFO core.net.TCPServer - Starting TCP Server - listening on 127.0.0.1:" + p +
               " - ready to accept connections.",
           "INFO core.net.TCPServer - Accepted connection from 127.0.0.1:" + std::to_string(clientPort),
           "DEBUG core.net.TCPServer - Setting TCP-no-delay option to enabled",
           "INFO core.net.TCPServer - Shutting down TCP Server...",
           "INFO core.net.TCPClient - Initializing TCP Client...",
           "INFO core.net.TCPClient - Trying to establish connection to 127.0.0.1:" + p,
           "INFO core.net.TCPClient - Established connection to 127.0.0.1:" + p,
           "DEBUG core.net.TCPClient - Setting TCP-no-delay option to disabled",
       }) {
    EXPECT_TRUE(log.has(line)) << line;
  }
}

TEST(TCPServerClient, ShutDownWithoutPeerReleasesTheServerAndCallsNoListener) {
  EventLoop loop;
  TCPServerResourceReleaser releaser;
  core::lang::String host("127.0.0.1");
  int port = corvtest::freeLoopbackPort();
  SocketSink accepted;
  auto* server = new core::net::TCPServer(loop.service(), &host, port, false, &accepted, &releaser);
  server->startBoostAsync();
  server->shutDown();
  EXPECT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
  EXPECT_EQ(accepted.count(), 0u);
}

TEST(TCPServerClient, BindAndConnectFailuresRaiseIOException) {
  EventLoop loop;
  corvtest::TempDir dir("tcpserver");
  corvtest::LogCapture log("core.net", dir.path() + "/log");
  TCPServerResourceReleaser releaser;
  core::lang::String host("127.0.0.1");
  SocketSink sink;

  // A port someone else listens on.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  std::string prefix = "Error while binding TCP server on 127.0.0.1:" + std::to_string(port) + ": ";
  try {
    new core::net::TCPServer(loop.service(), &host, port, true, &sink, &releaser);
    ADD_FAILURE() << "bound a taken port";
  } catch (core::io::IOException* e) {
    EXPECT_EQ(e->getMessage().rfind(prefix, 0), 0u) << e->getMessage();
    EXPECT_TRUE(log.has("ERROR core.net.TCPServer - " + e->getMessage()));
    delete e;
  }
  ::close(taken);

  int nobody = corvtest::freeLoopbackPort();
  try {
    core::net::TCPClient client(loop.service(), true);
    client.connectTo(&host, nobody, &sink);
    ADD_FAILURE() << "connected to a port nobody listens on";
  } catch (core::io::IOException* e) {
    EXPECT_FALSE(e->getMessage().empty());
    delete e;
  }
  EXPECT_EQ(sink.count(), 0u);
}

}  // namespace
