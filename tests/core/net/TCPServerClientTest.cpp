// TCPServer and TCPClient on 127.0.0.1: sockets reach their listeners on the
// right threads with the right options and log lines, shut-down releases the
// server through the releaser, and failures raise IOException.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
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

// Collects the sockets a server or client hands to onConnect, with the id of the thread each
// arrived on, and owns them until take() hands one out; tests block on waitFor() until enough have
// arrived.
class SocketSink : public core::net::StartConnectionListenerAdapterBoost {
 public:
  // Slots emptied by take() hold nullptr, so deleting them does nothing and a taken socket is not
  // freed twice.
  ~SocketSink() override {
    for (tcp::socket* s : sockets) delete s;
  }
  // The append and the notify happen under the same mutex that waitFor() waits on, so a waiter
  // cannot miss an arrival that happens between its check and its sleep.
  void onConnect(tcp::socket* socket) override {
    std::lock_guard<std::mutex> guard(m);
    sockets.push_back(socket);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  // Returns false after 20 seconds without enough arrivals. The count is a threshold, not an exact
  // match: waitFor(1) returns at once after two arrivals.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return sockets.size() >= count; });
  }
  // Hands ownership of socket i to the caller and nulls its slot so the destructor skips it. The
  // vector keeps its size, so count() still includes taken sockets; i must be below count().
  tcp::socket* take(size_t i) {
    std::lock_guard<std::mutex> guard(m);
    tcp::socket* s = sockets[i];
    sockets[i] = nullptr;
    return s;
  }
  // Counts every socket ever delivered, taken or not.
  size_t count() {
    std::lock_guard<std::mutex> guard(m);
    return sockets.size();
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<tcp::socket*> sockets;
  // Parallel to sockets: threads[i] is the thread that delivered sockets[i]. The tests read it
  // without the lock, only after count() or waitFor() has shown the entry exists.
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

  // The true here is what makes the accepted socket's no_delay option read true below; the client,
  // built with false, reads false.
  auto* server = new core::net::TCPServer(loop.service(), &host, port, true, &accepted, &releaser);
  server->startBoostAsync();
  core::net::TCPClient client(loop.service(), false);
  client.connectTo(&host, port, &connected);
  // No wait is needed on the client side: the listener has already been called on this thread by
  // the time connectTo returns.
  ASSERT_EQ(connected.count(), 1u);
  EXPECT_EQ(connected.threads[0], std::this_thread::get_id());
  // The accept side is delivered on the event loop's thread, so the test has to wait for it.
  ASSERT_TRUE(accepted.waitFor(1));
  EXPECT_TRUE(loop.isLoopThread(accepted.threads[0]));

  tcp::no_delay option;
  accepted.sockets[0]->get_option(option);
  EXPECT_TRUE(option.value());
  connected.sockets[0]->get_option(option);
  EXPECT_FALSE(option.value());
  // The client's ephemeral port is what the server logs as the peer in its "Accepted connection"
  // line.
  int clientPort = connected.sockets[0]->local_endpoint().port();

  // The two sockets are the two ends of one stream.
  corvtest::Recorder recorder;
  // take() moves the sockets out of the sinks so the connections, not the sinks' destructors, own
  // them.
  core::net::TCPConnection serverSide(accepted.take(0), 0), clientSide(connected.take(0), 0);
  // The read is posted before the send so the recorder is already waiting when the bytes arrive.
  serverSide.readPacket(&recorder);
  std::string body = "over the wire";
  // The view points into body's storage, so body must stay alive until the recorder has the
  // packet.
  corvalinthus::utils::BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
  std::list<corvalinthus::utils::BufferGC*> buffers{&view};
  clientSide.sendPacket(&buffers, static_cast<int>(body.size()), &recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 1; }));
  EXPECT_EQ(recorder.packets[0], body);
  // Runs out pending handlers before the shut-down so no read or send is still in flight.
  loop.drain();

  server->shutDown();
  ASSERT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
  EXPECT_EQ(accepted.count(), 1u) << "the shut-down's own connection reached the listener";

  std::string p = std::to_string(port);
  // Each expected line only has to appear somewhere in the log; their order is not checked.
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
  // Shuts down straight after starting, before anything connects, so the only path exercised is
  // releasing an idle accept.
  server->shutDown();
  EXPECT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
  EXPECT_EQ(accepted.count(), 0u);
}

// A listener that throws costs its one connection only: the failure is
// logged with the peer and the server goes on accepting, whatever was thrown.
TEST(TCPServerClient, AThrowingListenerIsLoggedAndTheNextConnectionAccepted) {
  struct ThrowingSink : SocketSink {
    int throws = 2;  // the first connections are refused
    // Trace: throws is 2, so left is 2 and a std::runtime_error is thrown; next throws is 1, so
    // left is 1 and the int 7 is thrown; from then on throws is 0 and the socket goes to the base
    // sink. Each refused socket is deleted before the throw because the listener owns it.
    void onConnect(tcp::socket* socket) override {
      {
        std::lock_guard<std::mutex> guard(m);
        if (throws > 0) {
          int left = throws--;
          delete socket;
          if (left == 2) throw std::runtime_error("listener refused");
          throw 7;
        }
      }
      // Called after the inner block has released m, since the base onConnect locks the same
      // non-recursive mutex.
      SocketSink::onConnect(socket);
    }
  };
  EventLoop loop;
  corvtest::TempDir dir("tcpserver");
  corvtest::LogCapture log("core.net", dir.path() + "/log");
  TCPServerResourceReleaser releaser;
  core::lang::String host("127.0.0.1");
  int port = corvtest::freeLoopbackPort();
  ThrowingSink accepted;
  auto* server = new core::net::TCPServer(loop.service(), &host, port, true, &accepted, &releaser);
  server->startBoostAsync();
  core::net::TCPClient client(loop.service(), false);
  SocketSink connected;
  // Three connects: the first two are refused by the listener, and only the third reaches
  // accepted.
  for (int i = 0; i < 3; ++i) client.connectTo(&host, port, &connected);
  ASSERT_TRUE(accepted.waitFor(1));
  // Draining lets the handlers for the refused connections finish logging before the log is read.
  loop.drain();
  EXPECT_EQ(accepted.count(), 1u);

  std::vector<std::string> failures;
  for (const std::string& line : log.lines()) {
    // find(...) == 0 keeps only lines that start with the prefix; cutting at " failed: " drops the
    // peer port, which changes from run to run.
    if (line.find("ERROR core.net.TCPServer - Handling the connection from 127.0.0.1:") == 0) {
      failures.push_back(line.substr(line.find(" failed: ")));
    }
  }
  // The order follows the throws: a std::exception yields its what() text, and the thrown int
  // yields "unknown exception".
  EXPECT_EQ(failures, (std::vector<std::string>{" failed: listener refused", " failed: unknown exception"}));

  server->shutDown();
  EXPECT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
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
    // The constructor binds the port itself, so a taken port makes the constructor throw.
    // Exceptions come as pointers, and each handler deletes the one it catches.
    new core::net::TCPServer(loop.service(), &host, port, true, &sink, &releaser);
    ADD_FAILURE() << "bound a taken port";
  } catch (core::io::IOException* e) {
    EXPECT_EQ(e->getMessage(), prefix + "Address already in use");
    EXPECT_TRUE(log.has("ERROR core.net.TCPServer - " + e->getMessage()));
    delete e;
  }
  ::close(taken);

  int nobody = corvtest::freeLoopbackPort();
  try {
    // Connecting is synchronous, so the refusal surfaces from connectTo inside this try.
    core::net::TCPClient client(loop.service(), true);
    client.connectTo(&host, nobody, &sink);
    ADD_FAILURE() << "connected to a port nobody listens on";
  } catch (core::io::IOException* e) {
    EXPECT_EQ(e->getMessage(), "Connection refused");
    delete e;
  }
  EXPECT_EQ(sink.count(), 0u);
}

// Connects the descriptor to 127.0.0.1:port, blocking.
bool connectLoopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// An accept that fails because the process is out of descriptors must not
// end the accept loop: once descriptors are free again, the waiting peer and
// later ones are accepted. A shut-down during the pause that follows the
// failure releases the server without accepting anyone.
TEST(TCPServerClient, AcceptGoesOnAfterRunningOutOfDescriptors) {
  struct Case {
    const char* name;
    bool shutDownWhileShort;
  } cases[] = {{"descriptors come back", false}, {"shut down while short", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    corvtest::TempDir dir("tcpserver");
    corvtest::LogCapture log("core.net", dir.path() + "/log");
    TCPServerResourceReleaser releaser;
    core::lang::String host("127.0.0.1");
    int port = corvtest::freeLoopbackPort();
    SocketSink accepted;
    auto* server = new core::net::TCPServer(loop.service(), &host, port, true, &accepted, &releaser);
    server->startBoostAsync();

    // Everything the test needs while no descriptor is left is opened first.
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    // The log is opened before descriptors run out because it cannot be opened later. Each call of
    // logShowsFailure reads on from the last offset, and logText accumulates across calls.
    int logFile = ::open((dir.path() + "/log").c_str(), O_RDONLY);
    ASSERT_GE(logFile, 0);
    std::string logText;
    auto logShowsFailure = [&] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(logFile, chunk, sizeof(chunk))) > 0;) logText.append(chunk, n);
      // The newlines on both sides require the message to be a whole log line.
      return logText.find("\nERROR core.net.TCPServer - Too many open files\n") != std::string::npos;
    };

    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, capped at 1024 so the dup loop stays short; the hard limit
    // is kept so the saved limit can be restored.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // dup until it fails. errno is saved at once because the calls that follow may overwrite it.
    for (int fd; (fd = ::dup(peer)) >= 0;) filler.push_back(fd);
    int dupError = errno;
    // The handshake completes in the kernel; only the accept lacks a descriptor.
    bool connected = connectLoopback(peer, port);
    bool failed = false;
    // Polls the log for up to 2000 × 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && connected && !failed; i++) {
      failed = logShowsFailure();
      if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // In the shut-down case, this runs while the process still has no descriptors left.
    if (c.shutDownWhileShort && failed) server->shutDown();
    // Descriptors and the limit are restored before any ASSERT, so an early return cannot leave
    // the process short of descriptors.
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::close(logFile);
    ASSERT_EQ(dupError, EMFILE);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(failed) << "the accept never ran out of descriptors";

    if (c.shutDownWhileShort) {
      EXPECT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
      // Not even the peer that was already waiting is accepted once the server has shut down.
      EXPECT_EQ(accepted.count(), 0u);
      ::close(peer);
      continue;
    }
    ASSERT_TRUE(accepted.waitFor(1)) << "the server stopped accepting after the failure";
    // A second peer shows the accept loop went on past the single retried accept.
    int later = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(connectLoopback(later, port));
    EXPECT_TRUE(accepted.waitFor(2));
    ::close(peer);
    ::close(later);

    server->shutDown();
    EXPECT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
    EXPECT_EQ(accepted.count(), 2u);
  }
}

// A listener that never accepts and whose accept queue is full drops every
// further handshake, as an unreachable host does: the connect gives up after
// the client's timeout instead of the system's minutes.
TEST(TCPServerClient, ConnectGivesUpAfterItsTimeout) {
  EventLoop loop;
  core::lang::String host("127.0.0.1");
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The loop below finds out when the queue is full instead of assuming its size from this
  // backlog.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);

  // Fill the queue: a connect still pending after a second means the
  // listener now drops handshakes.
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    // A connect that completes at once was queued by the kernel, so the loop tries another socket.
    // Otherwise the connect is pending, and if the socket is still not writable after a 1000 ms
    // poll, the listener is dropping handshakes.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) continue;
    ASSERT_EQ(errno, EINPROGRESS);
    struct pollfd wait = {fd, POLLOUT, 0};
    full = ::poll(&wait, 1, 1000) == 0;
  }
  ASSERT_TRUE(full);

  SocketSink sink;
  // The third argument is the timeout that this connect must give up after.
  core::net::TCPClient client(loop.service(), true, 300);
  try {
    client.connectTo(&host, port, &sink);
    ADD_FAILURE() << "connected to a listener that drops handshakes";
  } catch (core::io::IOException* e) {
    EXPECT_EQ(e->getMessage(), "Connection timed out");
    delete e;
  }
  EXPECT_EQ(sink.count(), 0u);
  // The fillers stay open until after the connect attempt, so the queue is still full while it
  // runs.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
