// A slice's own adapter connections over real sockets on 127.0.0.1: a
// listener bound through the layer, an external program connecting to it,
// raw writes and reads in both directions, and a connection that breaks,
// whose failure reaches the layer once and whose object the slice deletes.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "SliceTestSupport.h"
#include "core/lang/String.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPServer.h"
#include "core/net/TransportTestSupport.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"
#include "support/Environment.h"
#include "support/EventLoop.h"

namespace {

using slicetest::config;
using slicetest::CounterOperator;
using slicetest::QueueSlice;

// Listens on the port it is given, as the node does for a slice's bind, and
// records what the slice forwards.
class AdapterLayer : public slicetest::TestLayer {
 public:
  AdapterLayer(boost::asio::io_service& ios, corvalinthus::utils::TCPServerResourceReleaser* releaser)
      : ios(ios), releaser(releaser) {}

  core::net::TCPServer* bindAdapter(corvalinthus::utils::ConnectToken* token, char* hostname, int port) override {
    core::lang::String host(hostname);
    try {
      auto* server = new core::net::TCPServer(ios, &host, port, true, token, releaser);
      server->startBoostAsync();
      return server;
    } catch (core::io::IOException* e) {
      delete e;
      return nullptr;
    }
  }
  void onConnect(core::net::TCPConnection* connection, int portId, int sliceUId) override {
    std::lock_guard<std::mutex> guard(m);
    this->connection = connection;
    connectedPortId = portId;
    connectedSliceUId = sliceUId;
    cv.notify_all();
  }
  void onReadDataAdapter(core::net::TCPConnection* connection, int sliceUId, char* buf, int size) override {
    std::lock_guard<std::mutex> guard(m);
    read.append(buf, size);
    readSliceUId = sliceUId;
    delete[] buf;
    cv.notify_all();
  }
  void onReadWriteError(corvalinthus::TCPConnectionPool* pool, core::net::TCPConnection* connection, int sliceUId,
                        char*) override {
    std::lock_guard<std::mutex> guard(m);
    ++errors;
    failed = connection;
    errorPool = pool;
    cv.notify_all();
  }

  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), done);
  }

  boost::asio::io_service& ios;
  corvalinthus::utils::TCPServerResourceReleaser* releaser;
  std::mutex m;
  std::condition_variable cv;
  core::net::TCPConnection* connection = nullptr;
  int connectedPortId = -1;
  int connectedSliceUId = -1;
  std::string read;
  int readSliceUId = -1;
  int errors = 0;
  core::net::TCPConnection* failed = nullptr;
  corvalinthus::TCPConnectionPool* errorPool = nullptr;
};

TEST(SliceAdapter, BoundListenerCarriesRawBytesBothWaysUntilTheConnectionBreaks) {
  corvalinthus::utils::ConnectTokenManager::init();
  // The node's own listener draws port id 0 before any slice binds, so 0
  // can mean "not listening".
  delete new corvalinthus::utils::ConnectToken(nullptr, false);
  corvtest::EventLoop loop;
  corvalinthus::utils::TCPServerResourceReleaser releaser;
  int port = corvtest::freeLoopbackPort();
  {
    AdapterLayer layer(loop.service(), &releaser);
    auto configuration = config("");
    QueueSlice slice(&layer, std::make_shared<CounterOperator>(), configuration.get());
    int portId = slice.bindAdapter(const_cast<char*>("127.0.0.1"), port);
    EXPECT_NE(0, portId);

    boost::asio::io_service clientService;
    boost::asio::ip::tcp::socket external(clientService);
    external.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), port));
    ASSERT_TRUE(layer.waitFor([&] { return layer.connection != nullptr; }));
    EXPECT_EQ(portId, layer.connectedPortId);
    EXPECT_EQ(7, layer.connectedSliceUId) << "the pool id is the slice uid";
    int sourceId = layer.connection->getIndex();

    slice.writeDataAdapter(const_cast<char*>("hello"), 5, sourceId);
    char received[5];
    boost::asio::read(external, boost::asio::buffer(received, 5));
    EXPECT_EQ("hello", std::string(received, 5));

    slice.readDataAdapter(new char[4], 4, sourceId);
    boost::asio::write(external, boost::asio::buffer("abcd", 4));
    ASSERT_TRUE(layer.waitFor([&] { return layer.read.size() == 4; }));
    EXPECT_EQ("abcd", layer.read);
    EXPECT_EQ(7, layer.readSliceUId);

    // A read is pending when the program goes away; the failed read leaves
    // the operator's buffer alone (it need not come from array new).
    char pending[4];
    slice.readDataAdapter(pending, 4, sourceId);
    external.close();
    ASSERT_TRUE(layer.waitFor([&] { return layer.errors > 0; }));
    EXPECT_EQ(layer.connection, layer.failed);
    EXPECT_NE(nullptr, layer.errorPool);
    // Writes to the broken connection are dropped without a word.
    for (int i = 0; i < 3; ++i) slice.writeDataAdapter(const_cast<char*>("late"), 4, sourceId);
    loop.drain();
    EXPECT_EQ(1, layer.errors);
    // The slice deletes the failed connection and shuts its listener down.
  }
  EXPECT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
  corvalinthus::utils::ConnectTokenManager::release();
}

// Source ids come from the operator: ids that name no connection (never
// given out, negative, far out of range) are dropped by writes and reads
// without touching anything, also once a connection exists.
TEST(SliceAdapter, SourceIdsThatNameNoConnectionAreDropped) {
  corvalinthus::utils::ConnectTokenManager::init();
  corvtest::EventLoop loop;
  corvalinthus::utils::TCPServerResourceReleaser releaser;
  {
    AdapterLayer layer(loop.service(), &releaser);
    auto configuration = config("");
    QueueSlice slice(&layer, std::make_shared<CounterOperator>(), configuration.get());
    char buffer[4] = {'a', 'b', 'c', 'd'};
    for (int sourceId : {0, 1, -1, INT_MAX, INT_MIN}) {
      SCOPED_TRACE(sourceId);
      slice.writeDataAdapter(buffer, 4, sourceId);
      slice.readDataAdapter(buffer, 4, sourceId);
    }
    loop.drain();
    EXPECT_EQ(0, layer.errors);
    EXPECT_TRUE(layer.read.empty());
  }
  corvalinthus::utils::ConnectTokenManager::release();
}

// Shutting a slice's adapters down frees its listening port while the
// container still exists, and a bind after that makes no listener.
TEST(SliceAdapter, ShutDownAdaptersFreesTheListenerAndRefusesNewBinds) {
  corvalinthus::utils::ConnectTokenManager::init();
  delete new corvalinthus::utils::ConnectToken(nullptr, false);
  corvtest::EventLoop loop;
  corvalinthus::utils::TCPServerResourceReleaser releaser;
  int port = corvtest::freeLoopbackPort();
  int later = corvtest::freeLoopbackPort();
  {
    AdapterLayer layer(loop.service(), &releaser);
    auto configuration = config("");
    QueueSlice slice(&layer, std::make_shared<CounterOperator>(), configuration.get());
    ASSERT_NE(0, slice.bindAdapter(const_cast<char*>("127.0.0.1"), port));
    slice.shutDownAdapters();
    EXPECT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
    EXPECT_EQ(0, slice.bindAdapter(const_cast<char*>("127.0.0.1"), later));
    boost::asio::io_service clientService;
    boost::asio::ip::tcp::socket probe(clientService);
    boost::system::error_code error;
    probe.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), later), error);
    EXPECT_TRUE(error) << "nothing listens on the port bound after the shut-down";
    loop.drain();
  }
  corvalinthus::utils::ConnectTokenManager::release();
}

}  // namespace
