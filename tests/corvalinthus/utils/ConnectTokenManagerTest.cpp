// Port ids are handed out 0, 1, 2, ... in creation order, whatever pool a
// token belongs to, and stay unique when tokens are made on many threads.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/ConnectTokenManager.h"

namespace {

using corvalinthus::utils::ConnectToken;
using corvalinthus::utils::ConnectTokenManager;

TEST(ConnectTokenManager, PortIdsCountFromZeroAcrossPoolsAndThreads) {
  // The manager is a singleton and must exist before any token draws an id.
  ConnectTokenManager::init();
  auto* poolA = reinterpret_cast<corvalinthus::TCPConnectionPool*>(0x10);
  auto* poolB = reinterpret_cast<corvalinthus::TCPConnectionPool*>(0x20);
  // Ids follow construction order, 0, 1, 2, whatever the pool or the one-time flag.
  ConnectToken first(poolA, false), second(poolB, true), third(poolA, true);
  EXPECT_EQ(first.getPortId(), 0);
  EXPECT_EQ(second.getPortId(), 1);
  EXPECT_EQ(third.getPortId(), 2);
  EXPECT_FALSE(first.isOneTimeUse());
  EXPECT_TRUE(second.isOneTimeUse());

  // Four threads draw 500 ids each after the three tokens above, so the draws should cover 3
  // through 2002.
  const int threads = 4, perThread = 500;
  std::vector<std::vector<int>> drawn(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        drawn[t].push_back(ConnectTokenManager::getInstance()->getNewToken());
      }
    });
  }
  for (std::thread& w : workers) w.join();
  std::set<int> all;
  for (auto& ids : drawn) all.insert(ids.begin(), ids.end());
  // A set as large as the number of draws means no id was given twice. With the bounds checked
  // below, the ids form one gap-free range.
  EXPECT_EQ(all.size(), size_t(threads * perThread));
  EXPECT_EQ(*all.begin(), 3);
  EXPECT_EQ(*all.rbegin(), 3 + threads * perThread - 1);

  // Release must leave no instance behind.
  ConnectTokenManager::release();
  EXPECT_EQ(ConnectTokenManager::getInstance(), nullptr);
}

}  // namespace
