#include <deque>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/util/PriorityQueue.h"

namespace core {
namespace util {
namespace {

// An element ordered by key alone, so that distinct elements can tie.
struct Item {
  Item(int key, int id) : key(key), id(id) {}
  int compareTo(Item* other) { return (key > other->key) - (key < other->key); }
  int key;
  int id;
};

TEST(PriorityQueueTest, FullQueueKeepsTheLargest) {
  Item five(5, 0), seven(7, 1), three(3, 2), six(6, 3);
  PriorityQueue<Item> queue(2);
  EXPECT_EQ(nullptr, queue.insertWithOverflow(&five));
  EXPECT_TRUE(queue.insert(&seven));
  EXPECT_EQ(&three, queue.insertWithOverflow(&three));  // smaller than the top: rejected
  EXPECT_FALSE(queue.insert(&three));
  EXPECT_EQ(&five, queue.insertWithOverflow(&six));  // evicts the former top
  EXPECT_EQ(&six, queue.top());
  EXPECT_EQ(2, queue.getSize());
  EXPECT_EQ(&six, queue.pop());
  EXPECT_EQ(&seven, queue.pop());
  EXPECT_EQ(nullptr, queue.pop());
  EXPECT_EQ(0, queue.getSize());
  EXPECT_TRUE(queue.empty());
}

TEST(PriorityQueueTest, ZeroCapacityRejectsEverything) {
  Item a(1, 0);
  PriorityQueue<Item> queue(0);
  EXPECT_EQ(&a, queue.insertWithOverflow(&a));
  EXPECT_FALSE(queue.insert(&a));
  EXPECT_EQ(nullptr, queue.top());
  EXPECT_EQ(nullptr, queue.pop());
  EXPECT_EQ(0, queue.getSize());
}

// Equal elements never pass each other, which makes the merge order
// deterministic. Each case inserts into a queue of the given capacity, pops
// `pops` times, and checks the ids then on top and the ids popped after that.
TEST(PriorityQueueTest, TiesStayWhereTheyAre) {
  struct Case {
    const char* name;
    int capacity;
    std::vector<int> keys;  // ids are the positions
    int pops;
    std::vector<int> drained;
  };
  const Case cases[] = {
      {"first of two equal stays on top", 4, {5, 5}, 0, {0, 1}},
      {"equal newcomer does not rise past the top", 8, {5, 5, 5, 5}, 0, {0, 3, 2, 1}},
      // Full: an equal newcomer replaces the top and stays there.
      {"equal newcomer replaces the top of a full queue", 2, {5, 5, 5}, 0, {2, 1}},
      // Popping 1 moves the last element (id 2) to the top; its equal left
      // sibling (id 1) does not pass it.
      {"moved element is not passed by an equal child", 3, {1, 5, 5}, 1, {2, 1}},
      {"left child wins a tie between children", 4, {1, 5, 5, 9}, 1, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Item> items;
    PriorityQueue<Item> queue(c.capacity);
    for (size_t i = 0; i < c.keys.size(); ++i) {
      items.emplace_back(c.keys[i], static_cast<int>(i));
      queue.insertWithOverflow(&items.back());
    }
    for (int i = 0; i < c.pops; ++i) queue.pop();
    std::vector<int> drained;
    while (!queue.empty()) drained.push_back(queue.pop()->id);
    EXPECT_EQ(c.drained, drained);
  }
}

TEST(PriorityQueueTest, ClearEmptiesTheQueue) {
  Item a(1, 0), b(2, 1);
  PriorityQueue<Item> queue(2);
  queue.insert(&a);
  queue.insert(&b);
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(nullptr, queue.top());
  EXPECT_EQ(nullptr, queue.pop());
  EXPECT_EQ(nullptr, queue.insertWithOverflow(&b));
  EXPECT_EQ(&b, queue.top());
}

// Random inserts, pops and top adjustments against a sorted reference of the
// held elements, with few distinct keys so that ties are common.
TEST(PriorityQueueTest, MatchesSortedReference) {
  std::mt19937 random(4242);
  for (int round = 0; round < 200; ++round) {
    const int capacity = static_cast<int>(random() % 12) + 1;
    SCOPED_TRACE(capacity);
    std::deque<Item> items;
    PriorityQueue<Item> queue(capacity);
    auto byKey = [](Item* a, Item* b) { return a->key < b->key || (a->key == b->key && a->id < b->id); };
    std::set<Item*, decltype(byKey)> held(byKey);
    for (int step = 0; step < 100; ++step) {
      int op = static_cast<int>(random() % 10);
      if (op < 6) {
        items.emplace_back(static_cast<int>(random() % 8), static_cast<int>(items.size()));
        Item* item = &items.back();
        Item* result = queue.insertWithOverflow(item);
        if (static_cast<int>(held.size()) < capacity) {
          EXPECT_EQ(nullptr, result);
          held.insert(item);
        } else if (item->key < (*held.begin())->key) {
          EXPECT_EQ(item, result);
        } else {
          ASSERT_NE(nullptr, result);
          ASSERT_NE(item, result);
          EXPECT_EQ((*held.begin())->key, result->key);
          ASSERT_EQ(1u, held.erase(result));
          held.insert(item);
        }
      } else if (op < 8) {
        Item* popped = queue.pop();
        if (held.empty()) {
          EXPECT_EQ(nullptr, popped);
        } else {
          ASSERT_NE(nullptr, popped);
          EXPECT_EQ((*held.begin())->key, popped->key);
          ASSERT_EQ(1u, held.erase(popped));
        }
      } else if (!held.empty()) {
        Item* top = queue.top();
        ASSERT_EQ(1u, held.erase(top));
        top->key += static_cast<int>(random() % 4);
        queue.adjustTop();
        held.insert(top);
      }
      ASSERT_EQ(static_cast<int>(held.size()), queue.getSize());
      if (held.empty()) {
        EXPECT_EQ(nullptr, queue.top());
      } else {
        ASSERT_NE(nullptr, queue.top());
        EXPECT_EQ((*held.begin())->key, queue.top()->key);
      }
    }
  }
}

}  // namespace
}  // namespace util
}  // namespace core
