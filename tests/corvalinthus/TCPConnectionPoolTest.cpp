// The connection pool with real servers, clients and connect tokens on
// 127.0.0.1: slots in arrival order that are never reused, the port id and
// pool id passed to the owner, and the lifetimes of one-time and listening
// tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/lang/String.h"
#include "core/net/StartConnectionListenerAdapter.h"
#include "core/net/TCPClient.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPServer.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"
#include "core/net/TransportTestSupport.h"
#include "support/Environment.h"
#include "support/EventLoop.h"

namespace {

using corvalinthus::TCPConnectionPool;
using corvalinthus::utils::ConnectToken;
using corvalinthus::utils::ConnectTokenManager;

// The owner: keeps what it was handed; deletes the connections at the end.
class Owner : public core::net::StartConnectionListenerAdapter {
 public:
  // The three arguments of one onConnect call, kept in the order the calls came.
  struct Arrival {
    core::net::TCPConnection* connection;
    int portId;
    int id;
  };
  // Runs inside onConnect before the owner records anything, so a test can see what is true while
  // the owner is being called.
  std::function<void()> duringConnect;

  // The owner deletes every connection it was handed.
  ~Owner() override {
    for (Arrival& a : arrivals) delete a.connection;
  }
  void onConnect(core::net::TCPConnection* connection, int portId, int id) override {
    if (duringConnect) duringConnect();
    std::lock_guard<std::mutex> guard(m);
    arrivals.push_back({connection, portId, id});
    cv.notify_all();
  }
  // Gives up after 20 seconds and returns false, so a missing connection fails the ASSERT instead
  // of hanging the test.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals.size() >= count; });
  }
  Arrival at(size_t i) {
    std::lock_guard<std::mutex> guard(m);
    return arrivals[i];
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Arrival> arrivals;
};

// A token that tells when it is deleted.
class ObservedToken : public ConnectToken {
 public:
  // The flag is atomic because the token may be deleted on the loop's thread while the test reads
  // the flag.
  ObservedToken(TCPConnectionPool* pool, bool oneTimeUse, std::atomic<bool>* deleted)
      : ConnectToken(pool, oneTimeUse), deleted(deleted) {}
  ~ObservedToken() override { *deleted = true; }

 private:
  std::atomic<bool>* deleted;
};

// A loop and a server on a free port whose accepted sockets go to a token.
class TCPConnectionPoolTest : public ::testing::Test {
 protected:
  // The token manager is set up before each test and released after it, so tokens never outlive
  // it.
  void SetUp() override { ConnectTokenManager::init(); }
  void TearDown() override { ConnectTokenManager::release(); }

  void listen(ConnectToken* token) {
    server = new core::net::TCPServer(loop.service(), &host, port, true, token, &releaser);
    server->startBoostAsync();
  }
  // Returns once the server is released, after which its token may go.
  void stopListening() {
    server->shutDown();
    // Waits until the port can be bound again, which shows the releaser has freed the server.
    ASSERT_TRUE(corvtest::portBecomesFree(loop.service(), port, &releaser));
  }

  corvtest::EventLoop loop;
  corvalinthus::utils::TCPServerResourceReleaser releaser;
  core::lang::String host{"127.0.0.1"};
  int port = corvtest::freeLoopbackPort();
  core::net::TCPServer* server = nullptr;
};

TEST_F(TCPConnectionPoolTest, AcceptedConnectionsTakeSlotsInArrivalOrderAndSlotsAreNeverReused) {
  Owner owner;
  TCPConnectionPool pool(&owner, 42);
  std::atomic<bool> listeningTokenDeleted{false};
  // A token that is not one-time serves every accept. The test deletes it itself, and only after
  // the server has stopped.
  auto* listening = new ObservedToken(&pool, false, &listeningTokenDeleted);
  listen(listening);

  // Another thread reads the pool while it grows.
  std::atomic<bool> stop{false};
  // getConnection must, during growth, give either null or the connection whose index matches the
  // slot. Past the end it throws out_of_range, which ends this round of reads.
  std::thread reader([&] {
    while (!stop) {
      for (int i = 0; i < 8; i++) {
        try {
          core::net::TCPConnection* c = pool.getConnection(i);
          EXPECT_TRUE(c == nullptr || c->getIndex() == i);
        } catch (std::out_of_range&) {
          break;
        }
      }
    }
  });

  core::net::TCPClient client(loop.service(), true);
  Owner peers;
  TCPConnectionPool peerPool(&peers, 7);
  auto connectOne = [&](size_t expected) {
    // Each client connect uses a new one-time token on a separate pool with id 7, so the pool
    // under test sees only the accepted side.
    client.connectTo(&host, port, new ConnectToken(&peerPool, true));
    ASSERT_TRUE(owner.waitFor(expected));
  };
  for (size_t i = 1; i <= 3; i++) connectOne(i);
  for (int i = 0; i < 3; i++) {
    Owner::Arrival a = owner.at(i);
    EXPECT_EQ(a.connection->getIndex(), i);
    EXPECT_EQ(pool.getConnection(i), a.connection);
    // Every accepted connection carries the listening token's port id and the pool's own id, 42.
    EXPECT_EQ(a.portId, listening->getPortId());
    EXPECT_EQ(a.id, 42);
  }

  core::net::TCPConnection* dropped = owner.at(1).connection;
  // Clearing slot 1 leaves a null in place. The next connection still goes to slot 3, and the
  // valid range grows to exactly [0, 4).
  pool.setConnection(1, nullptr);
  EXPECT_FALSE(pool.hasConnection(dropped));
  EXPECT_TRUE(pool.hasConnection(owner.at(2).connection));
  EXPECT_EQ(pool.getConnection(1), nullptr);
  connectOne(4);
  EXPECT_EQ(owner.at(3).connection->getIndex(), 3);
  EXPECT_EQ(pool.getConnection(3), owner.at(3).connection);
  EXPECT_THROW(pool.getConnection(4), std::out_of_range);
  EXPECT_THROW(pool.getConnection(-1), std::out_of_range);

  stop = true;
  reader.join();
  // The listening token must outlive the server; the check after stopListening shows the pool did
  // not delete it.
  stopListening();
  EXPECT_FALSE(listeningTokenDeleted.load());
  delete listening;
}

TEST_F(TCPConnectionPoolTest, OneTimeTokenServesOneConnectAndIsGoneAfterTheOwnerReturns) {
  Owner acceptor;
  TCPConnectionPool acceptingPool(&acceptor, 1);
  ConnectToken listening(&acceptingPool, false);
  listen(&listening);

  Owner owner;
  TCPConnectionPool pool(&owner, 9);
  std::atomic<bool> deleted{false};
  bool aliveDuringCallback = false;
  owner.duringConnect = [&] { aliveDuringCallback = !deleted.load(); };
  auto* token = new ObservedToken(&pool, true, &deleted);
  int portId = token->getPortId();
  core::net::TCPClient client(loop.service(), true);
  client.connectTo(&host, port, token);

  // Checked with no wait, so the connect and the owner's callback are expected to have finished
  // when connectTo returns.
  ASSERT_EQ(owner.arrivals.size(), 1u);
  // The one-time token was still alive inside onConnect and was deleted only after the owner
  // returned.
  EXPECT_TRUE(aliveDuringCallback);
  EXPECT_TRUE(deleted.load());
  EXPECT_EQ(owner.arrivals[0].portId, portId);
  EXPECT_EQ(owner.arrivals[0].id, 9);
  // This is the first connection into a fresh pool, so it takes slot 0.
  EXPECT_EQ(owner.arrivals[0].connection->getIndex(), 0);
  // The accepting side must also have received its connection before the server is stopped.
  ASSERT_TRUE(acceptor.waitFor(1));
  stopListening();
}

}  // namespace
