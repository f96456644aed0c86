// The manager's adapter connections over real sockets on 127.0.0.1: the
// sample manager binds a listening endpoint through its control API, an
// external program connects, and every block it sends is echoed back by the
// manager through the container's pool; the program's close reaches the
// manager once. The node's side is the real AdapterConnections, reached
// through a recording node that forwards its adapter operations there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/lang/ReadWriteLock.h"
#include "core/lang/String.h"
#include "core/net/TCPClient.h"
#include "core/util/Config.h"
#include "corvalinthus/AdapterConnections.h"
#include "corvalinthus/AdapterOwners.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ManagerContainer.h"
#include "corvalinthus/interface/CloudControlImpl.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"
#include "support/Environment.h"
#include "support/EventLoop.h"
#include "support/PluginLibraries.h"
#include "support/RecordingControlRequests.h"

namespace {

using boost::asio::ip::tcp;
using corvalinthus::ManagerContainer;

// The node's adapter relays deliver to the container, as the node does:
// only while there is one (the relays hold the manager lock's read side).
class ContainerOwner : public corvalinthus::AdapterOwners {
 public:
  void managerConnectedAdapter(int portId, int sourceId) override {
    if (*container != nullptr) (*container)->onConnectAdapter(portId, sourceId);
  }
  void managerReadAdapter(char* buf, int size, int sourceId) override {
    if (*container != nullptr) (*container)->onReadAdapter(buf, size, sourceId);
  }
  void managerDisconnectedAdapter(int sourceId) override {
    if (*container != nullptr) (*container)->onDisconnectAdapter(sourceId);
  }
  void operatorConnectedAdapter(int, int, int) override {}
  void operatorReadAdapter(int, char*, int, int) override {}
  void operatorDisconnectedAdapter(int, int) override {}

  std::unique_ptr<ManagerContainer>* container = nullptr;
};

// A recording node whose adapter operations are the real ones.
class AdapterNode : public corvtest::RecordingControlRequests {
 public:
  explicit AdapterNode(corvalinthus::AdapterConnections* relays) : relays(relays) {}

  int connectToAdapterManager(corvalinthus::TCPConnectionPool* pool, char* hostname, int port) override {
    return relays->connectToAdapterManager(pool, hostname, port);
  }
  void closeAdapterManager() override { relays->closeManager(); }
  core::net::TCPServer* bindAdapter(corvalinthus::utils::ConnectToken* token, char* hostname, int port) override {
    return relays->bindAdapter(token, hostname, port);
  }
  void disconnectAdapterManager(corvalinthus::TCPConnectionPool* pool, int sourceId) override {
    relays->disconnectAdapterManager(pool, sourceId);
  }
  void onConnectAdapterManager(core::net::TCPConnection* connection, int portId) override {
    relays->onConnectAdapterManager(connection, portId);
  }
  void onReadDataAdapterManager(core::net::TCPConnection* connection, char* buf, int size) override {
    relays->onReadDataAdapterManager(connection, buf, size);
  }
  void onReadWriteErrorAdapterManager(corvalinthus::TCPConnectionPool* pool, core::net::TCPConnection* connection,
                                      char* errorMessage) override {
    relays->onReadWriteErrorAdapterManager(pool, connection, errorMessage);
  }

 private:
  corvalinthus::AdapterConnections* relays;
};

class ManagerContainerAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    corvalinthus::utils::ConnectTokenManager::init();
    corvalinthus::Directory::init();
    char nodeA[] = "nodeA";
    corvalinthus::Directory::getInstance()->registerNode(nodeA, 3);
    owner.container = &container;
    config.setValue("managerLibrary", new core::lang::String(corvtest::exampleLibrary("EchoManager")));
    container.reset(new ManagerContainer(&loop.service(), &node, &config, &nodeName, 3));
    container->start();
  }

  void TearDown() override {
    if (container != nullptr) {
      container->shutDown();
      loop.drain();
      loop.drain();
      container->getCloudControl()->mute();
      // As the node does: the connections close before the container
      // goes, and it goes under the manager lock's write side.
      relays.closeAll();
      managerLock.lockWriter();
      container.reset();
      managerLock.unlock();
    }
    loop.drain();
    if (corvalinthus::Directory::getInstance() != nullptr) corvalinthus::Directory::release();
    corvalinthus::utils::ConnectTokenManager::release();
  }

  // Waits (bounded) until the manager has echoed line; keeps what it saw.
  bool echoed(const std::string& line) {
    const std::string wanted = "updateParameterRPC(3/-1/-1/-1, echo=" + line + ")";
    for (int i = 0; i < 2000; ++i) {
      for (const std::string& seen : node.take()) lines.push_back(seen);
      for (const std::string& seen : lines) {
        if (seen == wanted) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared in the order they must go (last first): the container before
  // the relays, the relays before the loop.
  corvtest::EventLoop loop{2};
  corvalinthus::utils::TCPServerResourceReleaser releaser;
  core::lang::ReadWriteLock managerLock{true};
  core::lang::ReadWriteLock sliceLock{true};
  ContainerOwner owner;
  core::net::TCPClient client{loop.service(), false};
  corvalinthus::AdapterConnections relays{&loop.service(), &client, &releaser, &managerLock, &sliceLock, &owner, false};
  AdapterNode node{&relays};
  core::util::Config config;
  core::lang::String nodeName{std::string("nodeA")};
  std::unique_ptr<ManagerContainer> container;
  std::vector<std::string> lines;
};

TEST_F(ManagerContainerAdapterTest, TheManagerEchoesAnExternalProgramOverItsBoundEndpoint) {
  int port = corvtest::freeLoopbackPort();
  char host[] = "127.0.0.1";
  // Another endpoint of the process first, so that the one under test does
  // not get port id 0, which also stands for "not bound".
  corvalinthus::utils::ConnectToken earlier(nullptr, false);
  int portId = container->getCloudControl()->bindAdapter(host, port);
  ASSERT_GT(portId, 0);
  // The port is taken now: a second endpoint on it is refused with 0.
  EXPECT_EQ(container->getCloudControl()->bindAdapter(host, port), 0);

  boost::asio::io_service ios;
  tcp::socket peer(ios);
  peer.connect(tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), port));
  ASSERT_TRUE(echoed("connect " + std::to_string(portId) + " 0"));

  for (const std::string block : {"abcd", "efgh"}) {
    boost::asio::write(peer, boost::asio::buffer(block.data(), block.size()));
    char back[4];
    boost::asio::read(peer, boost::asio::buffer(back, 4));
    EXPECT_EQ(std::string(back, 4), block);
  }
  EXPECT_TRUE(echoed("read 4 0"));

  peer.close();
  ASSERT_TRUE(echoed("disconnect 0"));
  // Told once.
  int disconnects = 0;
  for (const std::string& line : lines) {
    if (line == "updateParameterRPC(3/-1/-1/-1, echo=disconnect 0)") disconnects++;
  }
  EXPECT_EQ(disconnects, 1);
  // Writes to the closed connection are dropped, not raised.
  char bytes[] = "late";
  container->getCloudControl()->writeAdapter(bytes, 4, 0);
}

TEST_F(ManagerContainerAdapterTest, AConnectToAnExternalListenerIsReportedWithItsPortId) {
  boost::asio::io_service ios;
  tcp::acceptor acceptor(ios, tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), 0));
  char host[] = "127.0.0.1";
  int portId = container->getCloudControl()->connectToAdapter(host, acceptor.local_endpoint().port());
  ASSERT_GE(portId, 0);
  tcp::socket peer(ios);
  acceptor.accept(peer);
  ASSERT_TRUE(echoed("connect " + std::to_string(portId) + " 0"));
  // The manager closes it: the end is reported once, and the program sees EOF.
  container->getCloudControl()->disconnectAdapter(0);
  ASSERT_TRUE(echoed("disconnect 0"));
  char byte;
  boost::system::error_code error;
  boost::asio::read(peer, boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, boost::asio::error::eof);
}

// Two connects through the manager's control interface: each endpoint has
// its own port id, and the connections take source ids 0 and 1 in order.
TEST_F(ManagerContainerAdapterTest, TwoConnectsGiveTwoPortIdsAndSourceIdsZeroAndOne) {
  boost::asio::io_service ios;
  tcp::acceptor acceptor(ios, tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), 0));
  char host[] = "127.0.0.1";
  const int port = acceptor.local_endpoint().port();
  // Connects complete on their own: the second starts once the first is up,
  // so the source ids follow the calls.
  tcp::socket peerFirst(ios), peerSecond(ios);
  int first = container->getCloudControl()->connectToAdapter(host, port);
  ASSERT_GE(first, 0);
  acceptor.accept(peerFirst);
  EXPECT_TRUE(echoed("connect " + std::to_string(first) + " 0"));
  int second = container->getCloudControl()->connectToAdapter(host, port);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  acceptor.accept(peerSecond);
  EXPECT_TRUE(echoed("connect " + std::to_string(second) + " 1"));
  // Each source id names its own connection: the block sent on the second
  // socket is read as source 1 and written back there.
  timeval limit{10, 0};
  setsockopt(peerSecond.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::asio::write(peerSecond, boost::asio::buffer("wxyz", 4));
  EXPECT_TRUE(echoed("read 4 1"));
  char back[4] = {0, 0, 0, 0};
  boost::system::error_code error;
  boost::asio::read(peerSecond, boost::asio::buffer(back, 4), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(std::string(back, 4), "wxyz");
}

}  // namespace
