// The node's adapter connections over real sockets on 127.0.0.1: connects
// and binds for an owner's pool, raw bytes both ways, and the owner being
// told of a connection's end exactly once, whether the external program
// closes it, the plug-in asks (repeatedly, or while the failure is being
// reported), or a plug-in names a source id that does not exist. The owner
// here stands in for the manager container or a slice container: it
// forwards its pool's callbacks to the relays as they do.
#include <gtest/gtest.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/patternlayout.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/System.h"
#include "core/lang/Guard.h"
#include "core/lang/ReadWriteLock.h"
#include "core/net/EventHandler.h"
#include "core/net/StartConnectionListenerAdapter.h"
#include "core/net/TCPClient.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPServer.h"
#include "corvalinthus/AdapterConnections.h"
#include "corvalinthus/AdapterOwners.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/ThreadPool.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"
#include "support/Environment.h"
#include "support/EventLoop.h"
#include "support/FullListener.h"

namespace {

using boost::asio::ip::tcp;
using corvalinthus::AdapterConnections;
using core::net::TCPConnection;

const int kSliceUId = 7;

// What reached the owners, and whether the owner's lock was held then.
class RecordingOwners : public corvalinthus::AdapterOwners {
 public:
  explicit RecordingOwners(core::lang::ReadWriteLock* managerLock, core::lang::ReadWriteLock* sliceLock)
      : managerLock(managerLock), sliceLock(sliceLock) {}

  void managerConnectedAdapter(int portId, int sourceId) override { connected(-1, portId, sourceId, managerLock); }
  void managerReadAdapter(char* buf, int size, int sourceId) override { readDone(-1, buf, size, sourceId, managerLock); }
  void managerDisconnectedAdapter(int sourceId) override { disconnected(-1, sourceId, managerLock); }
  void operatorConnectedAdapter(int sliceUId, int portId, int sourceId) override {
    connected(sliceUId, portId, sourceId, sliceLock);
  }
  void operatorReadAdapter(int sliceUId, char* buf, int size, int sourceId) override {
    readDone(sliceUId, buf, size, sourceId, sliceLock);
  }
  void operatorDisconnectedAdapter(int sliceUId, int sourceId) override { disconnected(sliceUId, sourceId, sliceLock); }

  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), done);
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> connects;  // port id, source id
  std::vector<int> disconnects;               // source ids
  std::string read;
  char* readBuffer = nullptr;
  std::vector<int> sliceUIds;  // of every call
  bool lockHeld = true;        // every call found the writer side taken

 private:
  // The read side is held by the relay: a writer cannot get in.
  void note(int sliceUId, core::lang::ReadWriteLock* lock) {
    if (lock->tryLockWriter()) {
      lockHeld = false;
      lock->unlock();
    }
    sliceUIds.push_back(sliceUId);
    cv.notify_all();
  }
  void connected(int sliceUId, int portId, int sourceId, core::lang::ReadWriteLock* lock) {
    std::lock_guard<std::mutex> guard(m);
    connects.emplace_back(portId, sourceId);
    note(sliceUId, lock);
  }
  void readDone(int sliceUId, char* buf, int size, int, core::lang::ReadWriteLock* lock) {
    std::lock_guard<std::mutex> guard(m);
    read.append(buf, size);
    readBuffer = buf;
    note(sliceUId, lock);
  }
  void disconnected(int sliceUId, int sourceId, core::lang::ReadWriteLock* lock) {
    std::lock_guard<std::mutex> guard(m);
    disconnects.push_back(sourceId);
    note(sliceUId, lock);
  }

  core::lang::ReadWriteLock* managerLock;
  core::lang::ReadWriteLock* sliceLock;
};

// The owner of one pool: forwards as the manager container (operator
// false) or a slice container (operator true) does, and keeps failed
// connections until it goes.
class PoolOwner : public core::net::EventHandler, public core::net::StartConnectionListenerAdapter {
 public:
  PoolOwner(AdapterConnections* relays, bool forOperator)
      : relays(relays), forOperator(forOperator), pool(this, forOperator ? kSliceUId : 0) {}
  ~PoolOwner() override {
    for (TCPConnection* connection : obsolete) delete connection;
  }

  void onConnect(TCPConnection* connection, int portId, int) override {
    if (forOperator) {
      relays->onConnectAdapterOperator(connection, portId, kSliceUId);
    } else {
      relays->onConnectAdapterManager(connection, portId);
    }
  }
  void onReadDataPacket(char*, int, TCPConnection*) override {}
  void onReadDataAdapter(char* buf, int size, TCPConnection* connection) override {
    if (forOperator) {
      relays->onReadDataAdapterOperator(connection, kSliceUId, buf, size);
    } else {
      relays->onReadDataAdapterManager(connection, buf, size);
    }
  }
  void onReadWriteError(char* errorMessage, TCPConnection* connection) override {
    if (forOperator) {
      relays->onReadWriteErrorAdapterOperator(&pool, connection, kSliceUId, errorMessage);
    } else {
      relays->onReadWriteErrorAdapterManager(&pool, connection, errorMessage);
    }
    std::lock_guard<std::mutex> guard(m);
    obsolete.push_back(connection);
  }
  void disconnect(int sourceId) {
    if (forOperator) {
      relays->disconnectAdapterOperator(&pool, kSliceUId, sourceId);
    } else {
      relays->disconnectAdapterManager(&pool, sourceId);
    }
  }

  AdapterConnections* relays;
  bool forOperator;
  corvalinthus::TCPConnectionPool pool;
  std::mutex m;
  std::vector<TCPConnection*> obsolete;
};

// An external program: a listener on a free loopback port, or a client.
struct External {
  boost::asio::io_service ios;
  tcp::acceptor acceptor{ios};
  int port = 0;

  void listen() {
    tcp::endpoint endpoint(boost::asio::ip::address::from_string("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }
  std::unique_ptr<tcp::socket> accept() {
    auto socket = std::make_unique<tcp::socket>(ios);
    acceptor.accept(*socket);
    return socket;
  }
  std::unique_ptr<tcp::socket> connect(int to) {
    auto socket = std::make_unique<tcp::socket>(ios);
    socket->connect(tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), to));
    return socket;
  }
};

char* text(const char* s) { return const_cast<char*>(s); }

// Owner kind: false = the manager's pool, true = a slice's pool.
class AdapterConnectionsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { corvalinthus::utils::ConnectTokenManager::init(); }
  void TearDown() override {
    // Posted relays and server releases run before anything goes.
    loop.drain();
    loop.drain();
    corvalinthus::utils::ConnectTokenManager::release();
  }

  // Declared in the order they must go: the owner (and its connections)
  // before the relays, the relays before the loop.
  corvtest::EventLoop loop{2};
  corvalinthus::utils::TCPServerResourceReleaser releaser;
  core::lang::ReadWriteLock managerLock{true};
  core::lang::ReadWriteLock sliceLock{true};
  RecordingOwners owners{&managerLock, &sliceLock};
  core::net::TCPClient client{loop.service(), false};
  AdapterConnections relays{&loop.service(), &client, &releaser, &managerLock, &sliceLock, &owners, false};
  int expectedSliceUId() { return GetParam() ? kSliceUId : -1; }

  // Starts a connect for the owner's pool, as its plug-in does.
  int connect(PoolOwner& owner, int port, const char* host = "127.0.0.1") {
    return GetParam() ? relays.connectToAdapter(&owner.pool, text(host), port)
                      : relays.connectToAdapterManager(&owner.pool, text(host), port);
  }
  // Waits until the owners have heard of n connects (or failed connects).
  void awaitConnects(size_t n) {
    ASSERT_TRUE(owners.waitFor([&] { return owners.connects.size() >= n; })) << n;
  }
};

INSTANTIATE_TEST_SUITE_P(ManagerAndSlice, AdapterConnectionsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Slice" : "Manager");
                         });

// A connect returns its port id at once; the owner hears of the connection
// afterwards, on an I/O thread, with the owner's lock held by the relays
// (taken once: a writer waiting for the lock would hold a second read back
// for good).
TEST_P(AdapterConnectionsTest, TwoConnectsGiveTwoPortIdsAndSourceIdsZeroAndOne) {
  PoolOwner owner(&relays, GetParam());
  External external;
  external.listen();

  int first = connect(owner, external.port);
  auto firstPeer = external.accept();
  awaitConnects(1);
  int second = connect(owner, external.port);
  auto secondPeer = external.accept();
  awaitConnects(2);

  EXPECT_GE(first, 0);
  EXPECT_GE(second, 0);
  EXPECT_NE(first, second);
  std::lock_guard<std::mutex> guard(owners.m);
  ASSERT_EQ(2u, owners.connects.size());
  EXPECT_EQ(std::make_pair(first, 0), owners.connects[0]);
  EXPECT_EQ(std::make_pair(second, 1), owners.connects[1]);
  EXPECT_EQ(std::vector<int>(2, expectedSliceUId()), owners.sliceUIds);
  EXPECT_TRUE(owners.lockHeld);
  EXPECT_NE(nullptr, owner.pool.getConnection(0));
  EXPECT_NE(nullptr, owner.pool.getConnection(1));
  delete owner.pool.getConnection(0);
  delete owner.pool.getConnection(1);
}

// A connect that cannot start answers -1; one that fails later is reported
// to the owner as a connection with source id -1, under the owner's lock,
// and leaves the pool empty.
TEST_P(AdapterConnectionsTest, AFailedConnectIsReportedWithSourceIdMinusOneAndLeavesThePoolEmpty) {
  PoolOwner owner(&relays, GetParam());
  int closedPort = corvtest::freeLoopbackPort();
  EXPECT_EQ(-1, connect(owner, closedPort, nullptr));
  int refused = connect(owner, closedPort);
  EXPECT_GE(refused, 0);
  int unresolvable = connect(owner, closedPort, "no-such-host.invalid");
  EXPECT_GE(unresolvable, 0);
  awaitConnects(2);
  loop.drain();
  EXPECT_THROW(owner.pool.getConnection(0), std::out_of_range);
  std::lock_guard<std::mutex> guard(owners.m);
  std::vector<std::pair<int, int>> expected = {{refused, -1}, {unresolvable, -1}};
  std::vector<std::pair<int, int>> seen = owners.connects;
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, seen);
  EXPECT_TRUE(owners.lockHeld);
}

// A connect to a listener whose accept queue is full waits for the
// connect's time-out (here far longer than the test may run), without
// holding any lock. Closing its owner's connections under the write side
// cancels it, and the owner never hears of it.
TEST_P(AdapterConnectionsTest, AConnectUnderWayIsCancelledWhenItsOwnerGoes) {
  PoolOwner owner(&relays, GetParam());
  core::net::TCPClient slowClient{loop.service(), false, 3600 * 1000};
  AdapterConnections slowRelays{&loop.service(), &slowClient, &releaser, &managerLock, &sliceLock, &owners, false};
  corvtest::FullListener full;
  int portId = GetParam() ? slowRelays.connectToAdapter(&owner.pool, text("127.0.0.1"), full.port())
                          : slowRelays.connectToAdapterManager(&owner.pool, text("127.0.0.1"), full.port());
  EXPECT_GE(portId, 0);
  {
    core::lang::WriteGuard writer(GetParam() ? sliceLock : managerLock);
    if (GetParam()) {
      slowRelays.closeSlice(kSliceUId);
    } else {
      slowRelays.closeManager();
    }
  }
  loop.drain();
  full.drain();  // the kernel may complete the connect now: it is gone already
  loop.drain();
  std::lock_guard<std::mutex> guard(owners.m);
  EXPECT_TRUE(owners.connects.empty());
  EXPECT_THROW(owner.pool.getConnection(0), std::out_of_range);
}

TEST_P(AdapterConnectionsTest, BoundServerCarriesRawBytesBothWaysAndABusyPortGivesNoServer) {
  PoolOwner owner(&relays, GetParam());
  int port = corvtest::freeLoopbackPort();
  auto* token = new corvalinthus::utils::ConnectToken(&owner.pool, false);
  core::net::TCPServer* server = relays.bindAdapter(token, text("127.0.0.1"), port);
  ASSERT_NE(nullptr, server);

  auto* second = new corvalinthus::utils::ConnectToken(&owner.pool, false);
  EXPECT_EQ(nullptr, relays.bindAdapter(second, text("127.0.0.1"), port)) << "the port is taken";
  delete second;

  External external;
  auto peer = external.connect(port);
  ASSERT_TRUE(owners.waitFor([&] { return owners.connects.size() == 1; }));
  EXPECT_EQ(std::make_pair(token->getPortId(), 0), owners.connects[0]);
  TCPConnection* connection = owner.pool.getConnection(0);
  ASSERT_NE(nullptr, connection);

  connection->sendRaw(text("hello"), 5, &owner);
  char received[5];
  boost::asio::read(*peer, boost::asio::buffer(received, 5));
  EXPECT_EQ("hello", std::string(received, 5));

  // The owner's own buffer comes back in the relay, unfreed and unmoved.
  std::vector<char> buffer(4);
  connection->readRaw(buffer.data(), 4, &owner, true);
  boost::asio::write(*peer, boost::asio::buffer("abcd", 4));
  ASSERT_TRUE(owners.waitFor([&] { return owners.read.size() == 4; }));
  EXPECT_EQ("abcd", owners.read);
  EXPECT_EQ(buffer.data(), owners.readBuffer);
  EXPECT_TRUE(owners.lockHeld);

  server->shutDown();
  loop.drain();  // the server is released on the loop
  delete token;
  delete connection;
}

TEST_P(AdapterConnectionsTest, APeerCloseDuringAReadTellsTheOwnerOnceAndEmptiesTheSlot) {
  PoolOwner owner(&relays, GetParam());
  External external;
  external.listen();
  ASSERT_GE(connect(owner, external.port), 0);
  auto peer = external.accept();
  awaitConnects(1);
  TCPConnection* connection = owner.pool.getConnection(0);

  // The plug-in's buffer is not from array new: a failed read must leave it.
  char buffer[8];
  connection->readRaw(buffer, sizeof(buffer), &owner, true);
  peer->close();
  ASSERT_TRUE(owners.waitFor([&] { return owners.disconnects.size() == 1; }));
  // The plug-in's disconnect of the same connection arrives late.
  owner.disconnect(0);
  loop.drain();
  loop.drain();
  std::lock_guard<std::mutex> guard(owners.m);
  EXPECT_EQ(std::vector<int>{0}, owners.disconnects);
  EXPECT_EQ(nullptr, owner.pool.getConnection(0));
  EXPECT_TRUE(owners.lockHeld);
  EXPECT_EQ(expectedSliceUId(), owners.sliceUIds.back());
}

TEST_P(AdapterConnectionsTest, PluginDisconnectsRacingEachOtherAndTheFailureTellTheOwnerOnce) {
  PoolOwner owner(&relays, GetParam());
  External external;
  external.listen();
  ASSERT_GE(connect(owner, external.port), 0);
  auto peer = external.accept();
  awaitConnects(1);
  TCPConnection* connection = owner.pool.getConnection(0);
  char buffer[8];
  connection->readRaw(buffer, sizeof(buffer), &owner, true);

  // Several requests are posted before the first one runs; the peer goes
  // away at the same time.
  for (int i = 0; i < 4; ++i) owner.disconnect(0);
  peer->close();
  ASSERT_TRUE(owners.waitFor([&] { return owners.disconnects.size() == 1; }));
  loop.drain();
  loop.drain();
  {
    std::lock_guard<std::mutex> guard(owners.m);
    EXPECT_EQ(std::vector<int>{0}, owners.disconnects);
  }
  EXPECT_EQ(nullptr, owner.pool.getConnection(0));
  // The owner deletes it when its failure was reported before the close,
  // the relays otherwise.
}

TEST_P(AdapterConnectionsTest, APluginDisconnectClosesTheStreamForThePeer) {
  PoolOwner owner(&relays, GetParam());
  External external;
  external.listen();
  ASSERT_GE(connect(owner, external.port), 0);
  auto peer = external.accept();
  awaitConnects(1);
  owner.disconnect(0);
  char byte;
  boost::system::error_code error;
  boost::asio::read(*peer, boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(boost::asio::error::eof, error);
  ASSERT_TRUE(owners.waitFor([&] { return owners.disconnects.size() == 1; }));
  EXPECT_EQ(nullptr, owner.pool.getConnection(0));
}

// A connection that comes up after its owner's connections were closed (an
// accept or connect already under way when the slice went or the node shut
// down) is closed at once and never reaches the owner, so no read of it
// stays pending.
TEST_P(AdapterConnectionsTest, AConnectionComingUpAfterItsOwnersWereClosedIsClosedAtOnce) {
  PoolOwner owner(&relays, GetParam());
  int port = corvtest::freeLoopbackPort();
  auto* token = new corvalinthus::utils::ConnectToken(&owner.pool, false);
  core::net::TCPServer* server = relays.bindAdapter(token, text("127.0.0.1"), port);
  ASSERT_NE(nullptr, server);
  if (GetParam()) {
    relays.closeSlice(kSliceUId);
    // No connect of the slice starts any more.
    EXPECT_EQ(-1, connect(owner, port));
  } else {
    relays.closeAll();
    EXPECT_EQ(-1, connect(owner, port));
  }
  // An accept that completes now is closed.
  External external;
  auto peer = external.connect(port);
  char byte;
  boost::system::error_code error;
  boost::asio::read(*peer, boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(boost::asio::error::eof, error);
  server->shutDown();
  loop.drain();
  std::lock_guard<std::mutex> guard(owners.m);
  EXPECT_TRUE(owners.connects.empty());
  // The closed connection is freed with the relays (the sanitizer build
  // reports one that is not, or one freed twice).
  delete token;
}

TEST_P(AdapterConnectionsTest, SourceIdsThatNameNoConnectionAreIgnored) {
  PoolOwner owner(&relays, GetParam());
  for (int sourceId : {-1, 0, 3, 1 << 30}) owner.disconnect(sourceId);
  External external;
  external.listen();
  ASSERT_GE(connect(owner, external.port), 0);
  auto peer = external.accept();
  awaitConnects(1);
  owner.disconnect(0);
  ASSERT_TRUE(owners.waitFor([&] { return owners.disconnects.size() == 1; }));
  owner.disconnect(0);  // the slot is empty now
  owner.disconnect(1);
  loop.drain();
  std::lock_guard<std::mutex> guard(owners.m);
  EXPECT_EQ(std::vector<int>{0}, owners.disconnects);
}

// A slice that goes takes its connections along: their pending reads end
// without a word to anyone, and a failure relay that was already on its
// way finds nothing to do and leaves the (deleted) pool alone.
TEST_P(AdapterConnectionsTest, ClosingASliceEndsItsReadsAndLateRelaysLeaveItsPoolAlone) {
  auto owner = std::make_unique<PoolOwner>(&relays, GetParam());
  External external;
  external.listen();
  ASSERT_GE(connect(*owner, external.port), 0);
  auto peer = external.accept();
  awaitConnects(1);
  TCPConnection* connection = owner->pool.getConnection(0);
  char buffer[4];
  connection->readRaw(buffer, 4, owner.get(), true);

  if (GetParam()) {
    relays.closeSlice(kSliceUId + 1);  // another slice: nothing happens
    relays.closeSlice(kSliceUId);
  } else {
    relays.closeAll();
  }
  char byte;
  boost::system::error_code error;
  boost::asio::read(*peer, boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(boost::asio::error::eof, error);
  loop.drain();
  corvalinthus::TCPConnectionPool* gone = &owner->pool;
  EXPECT_TRUE(owner->obsolete.empty()) << "a close by the node is not a failure";
  owner.reset();
  // As if the failure had been reported just before the close.
  if (GetParam()) {
    relays.onReadWriteErrorAdapterOperator(gone, connection, kSliceUId, text("late"));
  } else {
    relays.onReadWriteErrorAdapterManager(gone, connection, text("late"));
  }
  loop.drain();
  std::lock_guard<std::mutex> guard(owners.m);
  EXPECT_TRUE(owners.disconnects.empty());
  // The connection was freed with its owner (a slice) or goes with the
  // relays (shut-down); the sanitizer build reports a leak or a second free.
}

// Every connect/disconnect cycle of a plug-in frees its connection once the
// owner's connections are closed (the sanitizer build reports one that is
// not), and relays that arrive after that, for a freed connection, touch
// neither it nor the pool.
TEST_P(AdapterConnectionsTest, ConnectionsClosedOnRequestAreFreedWithTheirOwnerAndLateRelaysIgnoreThem) {
  auto owner = std::make_unique<PoolOwner>(&relays, GetParam());
  External external;
  external.listen();
  const int cycles = 3;
  std::vector<TCPConnection*> cycled;
  for (int i = 0; i < cycles; ++i) {
    ASSERT_GE(connect(*owner, external.port), 0);
    auto peer = external.accept();
    awaitConnects(static_cast<size_t>(i + 1));
    cycled.push_back(owner->pool.getConnection(i));
    owner->disconnect(i);
    char byte;
    boost::system::error_code error;
    boost::asio::read(*peer, boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(boost::asio::error::eof, error);
    ASSERT_TRUE(owners.waitFor([&] { return owners.disconnects.size() == static_cast<size_t>(i + 1); }));
  }
  loop.drain();
  if (GetParam()) {
    relays.closeSlice(kSliceUId);
  } else {
    relays.closeAll();
  }
  EXPECT_TRUE(owner->obsolete.empty());
  corvalinthus::TCPConnectionPool* gone = &owner->pool;
  owner.reset();
  // Relays already on their way when the connections went: a repeated
  // disconnect, a failure report and a read completion.
  char data[] = "late";
  for (TCPConnection* connection : cycled) {
    if (GetParam()) {
      relays.onDisconnectAdapterOperator(gone, connection, kSliceUId);
      relays.onReadWriteErrorAdapterOperator(gone, connection, kSliceUId, text("late"));
      relays.onReadDataAdapterOperator(connection, kSliceUId, data, 4);
    } else {
      relays.onDisconnectAdapterManager(gone, connection);
      relays.onReadWriteErrorAdapterManager(gone, connection, text("late"));
      relays.onReadDataAdapterManager(connection, data, 4);
    }
  }
  loop.drain();
  std::lock_guard<std::mutex> guard(owners.m);
  EXPECT_EQ(static_cast<size_t>(cycles), owners.disconnects.size());
  EXPECT_TRUE(owners.read.empty());
}

// With abortOnCrashExternal the failure ends the process from the pool
// thread that reports it, with the connection's source id in the text.
void failWithAbortOnCrashExternal() {
        auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %c - %m%n"));
        auto appender = std::make_shared<log4cxx::ConsoleAppender>(layout, LOG4CXX_STR("System.err"));
        log4cxx::Logger::getLogger("corvalinthus")->addAppender(appender);
        core::System::installSignalHandler();
        corvalinthus::utils::ConnectTokenManager::init();
        auto* pool = new corvalinthus::ThreadPool(1);
        corvalinthus::utils::TCPServerResourceReleaser releaser;
        core::lang::ReadWriteLock managerLock(true), sliceLock(true);
        RecordingOwners owners(&managerLock, &sliceLock);
        core::net::TCPClient client(*pool->getIoService(), false);
        AdapterConnections relays(pool->getIoService(), &client, &releaser, &managerLock, &sliceLock, &owners, true);
        PoolOwner owner(&relays, true);
        External external;
        external.listen();
        // Connects complete on the pool, which must not run out of work
        // between them.
        auto keep = boost::asio::make_work_guard(*pool->getIoService());
        pool->start();
        relays.connectToAdapter(&owner.pool, text("127.0.0.1"), external.port);
        auto first = external.accept();
        owners.waitFor([&] { return owners.connects.size() == 1; });
        char firstBuffer[4];
        owner.pool.getConnection(0)->readRaw(firstBuffer, 4, &owner, true);
        relays.connectToAdapter(&owner.pool, text("127.0.0.1"), external.port);
        auto peer = external.accept();
        owners.waitFor([&] { return owners.connects.size() == 2; });
        char buffer[4];
        owner.pool.getConnection(1)->readRaw(buffer, 4, &owner, true);
        peer->close();
        pool->join();
        std::exit(0);
}

TEST(AdapterConnectionsDeathTest, AbortOnCrashExternalEndsTheProcessWithExitCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failWithAbortOnCrashExternal(), ::testing::ExitedWithCode(1),
              "Network error: .* with external connection w/ sourceId: 1");
}

}  // namespace
