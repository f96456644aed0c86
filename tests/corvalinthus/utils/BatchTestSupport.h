// Neighbours for the outgoing-batch tests: events built on blocks whose
// records count their release, a DataPacketSender standing in for the node
// that records every packet (and can be made to block or fail in a chosen
// send), and the gates that hold a sender inside its write.
#ifndef CORVALINTHUS_TESTS_UTILS_BATCHTESTSUPPORT_H_
#define CORVALINTHUS_TESTS_UTILS_BATCHTESTSUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestRecords.h"
#include "core/net/TCPConnectionIOException.h"
#include "corvalinthus/DataPacketSender.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/MemoryRecord.h"

namespace corvtest {

// (producer, sequence number) of an event, kept in its header's key and
// timestamp.
typedef std::pair<int, int64_t> Tag;

// Events each on its own block of 64 header bytes and the payload, the way
// a received packet's events sit on the frame, with a record that counts
// how often the block was released. make() is for the test's own thread;
// the handles may then be used anywhere.
class TestEvents {
 public:
  ~TestEvents() {
    for (corvalinthus::utils::BufferGC* handle : held) release(handle);
  }

  // A handle on which the caller holds one reference (give it back with
  // release()).
  corvalinthus::utils::BufferGC* make(int producer, int64_t seq, int payloadSize) {
    namespace cu = corvalinthus::utils;
    blocks.emplace_back(corvalinthus::layers::EventMetadata::kSize + payloadSize, 0);
    releases.emplace_back(0);
    char* block = blocks.back().data();
    cu::MemoryRecord* record = new CountingRecord(block, &releases.back());
    cu::BufferGC* header = new cu::BufferGC(block, corvalinthus::layers::EventMetadata::kSize, record);
    cu::BufferGC* payload = new cu::BufferGC(block + corvalinthus::layers::EventMetadata::kSize, payloadSize, record);
    corvalinthus::layers::Event* event = new corvalinthus::layers::Event(header, payload);
    event->setKey(producer);
    event->setTimestamp(seq);
    event->setPayloadSize(payloadSize);
    cu::BufferGC* handle = corvalinthus::layers::Event::newHandle(event);
    handle->incReferenceCounter();
    return handle;
  }

  // As make(), but the reference stays with this object until it is
  // destroyed (for events whose release the test does not watch).
  corvalinthus::utils::BufferGC* makeHeld(int producer, int64_t seq, int payloadSize) {
    held.push_back(make(producer, seq, payloadSize));
    return held.back();
  }

  static void release(corvalinthus::utils::BufferGC* handle) {
    if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
  }

  int size() const { return static_cast<int>(releases.size()); }
  // How often event i's block was released so far.
  int releasesOf(int i) const { return releases[i].load(); }

  // Every block made so far released exactly once.
  void expectEachReleasedOnce() const {
    for (int i = 0; i < size(); ++i) EXPECT_EQ(1, releasesOf(i)) << "event " << i;
  }

 private:
  std::deque<std::vector<char>> blocks;  // the events' bytes; outlive every view
  std::deque<std::atomic<int>> releases;
  std::vector<corvalinthus::utils::BufferGC*> held;
};

// One recorded data packet.
struct Packet {
  int nodeId;
  int operatorId;
  int sliceId;
  int totalSize;
  int viewsSize;  // sum of the views' sizes
  int views;
  std::vector<Tag> tags;  // from the header views, in order
};

// A broken connection whose deletion is counted.
class CountedConnectionFailure : public core::net::TCPConnectionIOException {
 public:
  explicit CountedConnectionFailure(std::atomic<int>* deletions)
      : TCPConnectionIOException("Broken pipe", nullptr), deletions(deletions) {}
  ~CountedConnectionFailure() override { deletions->fetch_add(1); }

 private:
  std::atomic<int>* deletions;
};

// The node as the batches see it. onSend runs first in every call, on the
// sending thread, with the call's index (0, 1, ...); it may block or throw,
// and a call that throws records nothing. Also tells whether two sends ever
// overlapped.
class RecordingSender : public corvalinthus::DataPacketSender {
 public:
  std::function<void(int)> onSend;

  void dataPacketRPC(int nodeId, int operatorId, int sliceId, std::list<corvalinthus::utils::BufferGC*>* buffersGC,
                     int totalSize) override {
    int now = inFlight.fetch_add(1) + 1;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    int index = calls.fetch_add(1);
    try {
      if (onSend) onSend(index);
    } catch (...) {
      inFlight.fetch_sub(1);
      throw;
    }
    Packet packet{nodeId, operatorId, sliceId, totalSize, 0, 0, {}};
    for (corvalinthus::utils::BufferGC* view : *buffersGC) {
      // Views alternate: header, payload.
      if (packet.views % 2 == 0) {
        corvalinthus::layers::EventMetadata* header = corvalinthus::layers::EventMetadata::at(view->getData());
        packet.tags.emplace_back(header->getKey(), header->getTimestamp());
      }
      packet.viewsSize += view->getSize();
      ++packet.views;
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      recorded.push_back(std::move(packet));
    }
    inFlight.fetch_sub(1);
  }

  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> guard(mutex);
    return recorded;
  }
  // The tags of all recorded packets, in sending order.
  std::vector<Tag> sentTags() {
    std::vector<Tag> tags;
    for (const Packet& packet : packets()) tags.insert(tags.end(), packet.tags.begin(), packet.tags.end());
    return tags;
  }
  int maxConcurrentSends() { return maxInFlight.load(); }

 private:
  std::mutex mutex;
  std::vector<Packet> recorded;
  std::atomic<int> calls{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
};

// A one-shot condition: threads wait until it is set. Waits are bounded
// only so that a hung batch fails the test instead of the whole run.
class Signal {
 public:
  void set() {
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    condition.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(mutex);
    return condition.wait_for(guard, std::chrono::seconds(60), [this] { return done; });
  }

 private:
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_UTILS_BATCHTESTSUPPORT_H_
