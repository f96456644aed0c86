// A node in this process against the test ZooKeeper server, doing the
// adapter work for a slice's pool: connects to an external program on
// 127.0.0.1, a bind on a port that is taken, and the end of a connection
// whose slice is not (or no longer) registered, which reaches no operator
// container but still closes the connection and empties its slot; and a
// sample source slice whose listener and connection the node's shut-down
// ends, so that join returns.
#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/program_options.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/EventHandler.h"
#include "core/net/StartConnectionListenerAdapter.h"
#include "core/net/TCPConnection.h"
#include "core/util/Base64.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/OperatorAdapters.h"
#include "corvalinthus/OperatorContainer.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/SliceTestSupport.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "e2e/NodeHarness.h"
#include "support/InProcessNode.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

using boost::asio::ip::tcp;
using core::net::TCPConnection;

const int kSliceUId = 7;

// A slice's pool, forwarding its connections' callbacks to the node as the
// slice container does (through its layer).
class SlicePool : public core::net::EventHandler, public core::net::StartConnectionListenerAdapter {
 public:
  // The pool's id is its slice's uid, as a slice container gives it.
  explicit SlicePool(corvalinthus::Node* node, int sliceUId = kSliceUId) : node(node), pool(this, sliceUId) {}
  ~SlicePool() override {
    for (TCPConnection* connection : failed) delete connection;
  }
  void onConnect(TCPConnection* connection, int portId, int) override {
    node->onConnectAdapterOperator(connection, portId, kSliceUId);
    connects.fetch_add(1);
  }
  void onReadDataPacket(char*, int, TCPConnection*) override {}
  void onReadDataAdapter(char* buf, int size, TCPConnection* connection) override {
    node->onReadDataAdapterOperator(connection, kSliceUId, buf, size);
    reads.fetch_add(1);
  }
  void onReadWriteError(char* errorMessage, TCPConnection* connection) override {
    node->onReadWriteErrorAdapterOperator(&pool, connection, kSliceUId, errorMessage);
    failed.push_back(connection);
  }

  corvalinthus::Node* node;
  corvalinthus::TCPConnectionPool pool;
  // Completed reads; a test reads the buffer only after this counted it.
  std::atomic<int> reads{0};
  std::atomic<int> connects{0};  // connections that reached the pool
  std::vector<TCPConnection*> failed;  // one I/O thread at a time per connection; read after the node stopped
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class NodeAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    prepareNodeProcess(dir.path());
    ns = uniqueNamespace("adapter");
    port = freeLoopbackPort();
    node.reset(new corvalinthus::Node(managerNodeOptions("adapters", ns, port)));
    node->start();
    tcp::endpoint endpoint(boost::asio::ip::address::from_string("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    externalPort = acceptor.local_endpoint().port();
  }

  void TearDown() override {
    if (node) {
      node->shutDownNode();
      node->join();
      slice.reset();
      node.reset();
    }
  }

  TempDir dir{"node-adapter"};
  std::string ns;
  int port = 0;
  std::unique_ptr<corvalinthus::Node> node;
  std::unique_ptr<SlicePool> slice;
  boost::asio::io_service external;
  tcp::acceptor acceptor{external};
  int externalPort = 0;
};

TEST_F(NodeAdapterTest, ConnectsCarryBytesAndAPeerCloseEmptiesTheSlotOfAnUnregisteredSlice) {
  slice.reset(new SlicePool(node.get()));
  char host[] = "127.0.0.1";
  int first = node->connectToAdapter(&slice->pool, host, externalPort);
  tcp::socket firstPeer(external);
  acceptor.accept(firstPeer);
  ASSERT_TRUE(eventually([&] { return slice->connects.load() == 1; }));
  int second = node->connectToAdapter(&slice->pool, host, externalPort);
  tcp::socket secondPeer(external);
  acceptor.accept(secondPeer);
  ASSERT_TRUE(eventually([&] { return slice->connects.load() == 2; }));
  EXPECT_GE(first, 0);
  EXPECT_GE(second, 0);
  EXPECT_NE(first, second);
  TCPConnection* zero = slice->pool.getConnection(0);
  TCPConnection* one = slice->pool.getConnection(1);
  ASSERT_NE(nullptr, zero);
  ASSERT_NE(nullptr, one);
  EXPECT_EQ(0, zero->getIndex());
  EXPECT_EQ(1, one->getIndex());

  zero->sendRaw(host, 9, slice.get());
  char received[9];
  boost::asio::read(firstPeer, boost::asio::buffer(received, 9));
  EXPECT_EQ("127.0.0.1", std::string(received, 9));

  // A pending read on the second connection when its program goes away.
  std::vector<char> buffer(4);
  one->readRaw(buffer.data(), 4, slice.get(), true);
  secondPeer.close();
  EXPECT_TRUE(eventually([&] { return slice->pool.getConnection(1) == nullptr; }));
  EXPECT_EQ(zero, slice->pool.getConnection(0)) << "the other connection stays";

  // A failed connect is an answer, not an exception: a port id now, the
  // failure later, and nothing enters the pool.
  EXPECT_GE(node->connectToAdapter(&slice->pool, host, freeLoopbackPort()), 0);

  node->disconnectAdapterOperator(&slice->pool, kSliceUId, 0);
  node->disconnectAdapterOperator(&slice->pool, kSliceUId, 5);
  node->disconnectAdapterOperator(&slice->pool, kSliceUId, -1);
  EXPECT_TRUE(eventually([&] { return slice->pool.getConnection(0) == nullptr; }));
  char byte;
  boost::system::error_code error;
  boost::asio::read(firstPeer, boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(boost::asio::error::eof, error);
  // Closed on request: the node frees it (the sanitizer build checks).
}

TEST_F(NodeAdapterTest, BindOnAPortInUseGivesNoServer) {
  slice.reset(new SlicePool(node.get()));
  char host[] = "127.0.0.1";
  auto* token = new corvalinthus::utils::ConnectToken(&slice->pool, false);
  EXPECT_EQ(nullptr, node->bindAdapter(token, host, port)) << "the node's own port";
  EXPECT_EQ(nullptr, node->bindAdapter(token, host, externalPort)) << "the external program's port";

  core::net::TCPServer* server = node->bindAdapter(token, host, freeLoopbackPort());
  ASSERT_NE(nullptr, server);
  server->shutDown();
  node->shutDownNode();
  node->join();
  delete token;
}

// Slice removal and shut-down close the adapter connections first: the
// removed slice's pending read ends and its program sees the end of the
// stream, the other slice's connection stays until the node stops, and
// join returns although a read was pending on it.
TEST_F(NodeAdapterTest, SliceRemovalAndShutDownCloseTheAdapterConnections) {
  slice.reset(new SlicePool(node.get()));
  char host[] = "127.0.0.1";
  ASSERT_GE(node->connectToAdapter(&slice->pool, host, externalPort), 0);
  tcp::socket removedPeer(external);
  acceptor.accept(removedPeer);
  ASSERT_TRUE(eventually([&] { return slice->connects.load() == 1; }));

  struct OtherSlice : SlicePool {
    explicit OtherSlice(corvalinthus::Node* node) : SlicePool(node, kSliceUId + 1) {}
    void onConnect(TCPConnection* connection, int portId, int) override {
      node->onConnectAdapterOperator(connection, portId, kSliceUId + 1);
      connects.fetch_add(1);
    }
  };
  OtherSlice other(node.get());
  ASSERT_GE(node->connectToAdapter(&other.pool, host, externalPort), 0);
  tcp::socket otherPeer(external);
  acceptor.accept(otherPeer);
  ASSERT_TRUE(eventually([&] { return other.connects.load() == 1; }));

  std::vector<char> removedBuffer(4), otherBuffer(4);
  TCPConnection* removed = slice->pool.getConnection(0);
  TCPConnection* kept = other.pool.getConnection(0);
  removed->readRaw(removedBuffer.data(), 4, slice.get(), true);
  kept->readRaw(otherBuffer.data(), 4, &other, true);

  node->removeSliceUId(kSliceUId);
  char byte;
  boost::system::error_code error;
  boost::asio::read(removedPeer, boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(boost::asio::error::eof, error);
  // The slice's owner is gone before any late relay could reach its pool.
  slice.reset();

  boost::asio::write(otherPeer, boost::asio::buffer("ping", 4));
  ASSERT_TRUE(eventually([&] { return other.reads.load() == 1; })) << "the other slice's connection still reads";
  EXPECT_EQ(std::string(otherBuffer.data(), 4), "ping");
  kept->readRaw(otherBuffer.data(), 4, &other, true);

  node->shutDownNode();
  node->join();
  boost::asio::read(otherPeer, boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(boost::asio::error::eof, error);
  EXPECT_TRUE(other.failed.empty()) << "closed by the node, not failed";
  // Both are freed by the node: the removed slice's with the slice, the
  // other at the node's end (the sanitizer build reports a leak or a
  // second free).
}

// The node's adapter operations, for a layer built over test records
// instead of the node's coordination records.
class NodeOperatorAdapters : public corvalinthus::OperatorAdapters {
 public:
  explicit NodeOperatorAdapters(corvalinthus::Node* node) : node(node) {}
  int connectToAdapter(corvalinthus::TCPConnectionPool* pool, char* hostname, int port) override {
    return node->connectToAdapter(pool, hostname, port);
  }
  core::net::TCPServer* bindAdapter(corvalinthus::utils::ConnectToken* token, char* hostname, int port) override {
    return node->bindAdapter(token, hostname, port);
  }
  void disconnectAdapterOperator(corvalinthus::TCPConnectionPool* pool, int sliceUId, int sourceId) override {
    node->disconnectAdapterOperator(pool, sliceUId, sourceId);
  }
  void onConnectAdapterOperator(TCPConnection* connection, int portId, int sliceUId) override {
    node->onConnectAdapterOperator(connection, portId, sliceUId);
  }
  void onReadDataAdapterOperator(TCPConnection* connection, int sliceUId, char* buf, int size) override {
    node->onReadDataAdapterOperator(connection, sliceUId, buf, size);
  }
  void onReadWriteErrorAdapterOperator(corvalinthus::TCPConnectionPool* pool, TCPConnection* connection, int sliceUId,
                                       char* errorMessage) override {
    node->onReadWriteErrorAdapterOperator(pool, connection, sliceUId, errorMessage);
  }
  void closeSlice(int) override {}

 private:
  corvalinthus::Node* node;
};

std::string base64(const std::string& text) {
  std::string copy = text;
  corvalinthus::Buffer in(&copy[0], static_cast<int>(copy.size()));
  std::unique_ptr<corvalinthus::Buffer> out(core::util::Base64::encode(&in));
  std::unique_ptr<char[]> data(static_cast<char*>(out->getData()));
  std::string encoded(data.get(), static_cast<size_t>(out->getSize()));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded;
}

// A slice of the AdapterSource sample on the node listens for a program and
// has a read pending on its connection when the node shuts down: the node
// stops the slice's listener and closes the connection, so join returns,
// the program sees the end of the stream and the port is free again.
TEST_F(NodeAdapterTest, ShutDownStopsASlicesListenerAndConnectionSoJoinReturns) {
  if (!examplesBuilt()) GTEST_SKIP() << "no sample plug-ins in this build";
  const int kOperator = 5;
  int adapterPort = freeLoopbackPort();
  slicetest::ConfigTable configs;
  configs.records[kOperator] = "libraryPath = " + exampleLibrary("AdapterSource") +
                               "\nslices = 1\ntimerInterval = 0\nparameters = " +
                               base64("port=" + std::to_string(adapterPort)) + "\n";
  corvalinthus::Node* n = node.get();
  NodeOperatorAdapters adapters(n);
  auto* container = new corvalinthus::OperatorContainer(&configs, 1, kOperator, [&](bool) {
    auto* layer = new corvalinthus::layers::LayerBase(&configs, n, n, n->getSliceReConfigurationLock(), 1, kOperator);
    layer->setAdapters(&adapters);
    return layer;
  });
  container->init();
  node->addOperatorContainer(kOperator, container);
  node->addSliceUId(kSliceUId, kOperator);
  n->getSliceReConfigurationLock()->lockWriter();
  container->deploySlice(0, kSliceUId);
  for (corvalinthus::StartStopType mode : {corvalinthus::CONSUME, corvalinthus::PROCESS, corvalinthus::GENERATE}) {
    container->start(kSliceUId, mode);
  }
  n->getSliceReConfigurationLock()->unlock();

  tcp::socket program(external);
  ASSERT_TRUE(eventually([&] {
    boost::system::error_code error;
    program.connect(tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), adapterPort), error);
    if (error) program.close();
    return !error;
  })) << "the slice never listened";
  // One record goes through; the next read stays pending.
  std::string record(16, '\0');
  boost::asio::write(program, boost::asio::buffer(record));

  node->shutDownNode();
  auto joined = std::make_shared<std::promise<void>>();
  std::future<void> done = joined->get_future();
  std::thread([n, joined] {
    n->join();
    joined->set_value();
  }).detach();
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The node cannot be taken down any more; end here rather than hang.
    fprintf(stderr, "FAILED: a slice's listener or read kept the node's I/O pool alive\n");
    std::_Exit(1);
  }
  char byte;
  boost::system::error_code error;
  boost::asio::read(program, boost::asio::buffer(&byte, 1), error);
  EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset) << error.message();
  tcp::acceptor again(external);
  tcp::endpoint endpoint(boost::asio::ip::address::from_string("127.0.0.1"), adapterPort);
  again.open(endpoint.protocol());
  // The node closed the accepted connection first, so its side waits in
  // TIME_WAIT on this port; reuse lets the bind past that, while a listener
  // still holding the port would refuse it all the same.
  again.set_option(tcp::acceptor::reuse_address(true));
  again.bind(endpoint, error);
  EXPECT_FALSE(error) << "the slice's port stays taken: " << error.message();
  // The layer uses `adapters` until the node deletes it.
  node.reset();
}

}  // namespace
}  // namespace corvtest
