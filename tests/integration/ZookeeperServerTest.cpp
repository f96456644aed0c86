// The test ZooKeeper server is reachable with the C client, and namespaces
// handed out to tests are private.
#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/Environment.h"

namespace {

// Connection state shared by the client's watcher callback and the test thread: connected is read
// and written only under m, and cv wakes the test once it turns true.
struct Session {
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
};

// Only a session event reporting the connected state sets the flag; ctx is the Session passed to
// zookeeper_init, and every other event is ignored.
void watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  auto* s = static_cast<Session*>(ctx);
  if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE) {
    std::lock_guard<std::mutex> g(s->m);
    s->connected = true;
    s->cv.notify_all();
  }
}

TEST(ZookeeperServer, CreateReadAndDeleteUnderPrivateNamespace) {
  std::string address = corvtest::zookeeperAddress();
  ASSERT_FALSE(address.empty()) << "test ZooKeeper server address not available";
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  Session s;
  zhandle_t* zh = zookeeper_init(address.c_str(), watcher, 5000, nullptr, &s, 0);
  ASSERT_NE(zh, nullptr);
  {
    std::unique_lock<std::mutex> g(s.m);
    // The predicate form returns at once if the watcher already fired before this wait began; it
    // returns false after 10 seconds without a connection.
    ASSERT_TRUE(s.cv.wait_for(g, std::chrono::seconds(10), [&] { return s.connected; }));
  }
  std::string ns = corvtest::uniqueNamespace("zk");
  ASSERT_EQ(zoo_create(zh, ns.c_str(), "x", 1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), ZOK);
  // A second create on the same path must fail, so the node just made exists in the shared server.
  ASSERT_EQ(zoo_create(zh, ns.c_str(), "x", 1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), ZNODEEXISTS);
  char buf[16];
  // len goes in as the buffer's capacity (16) and comes back as the bytes read, 1 for "x".
  int len = sizeof buf;
  ASSERT_EQ(zoo_get(zh, ns.c_str(), 0, buf, &len, nullptr), ZOK);
  EXPECT_EQ(std::string(buf, len), "x");
  // Version -1 deletes whatever version the node has.
  EXPECT_EQ(zoo_delete(zh, ns.c_str(), -1), ZOK);
  EXPECT_NE(std::string(corvtest::uniqueNamespace("zk")), ns);
  zookeeper_close(zh);
}

}  // namespace
