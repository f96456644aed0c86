// The common slice container: its parameters and their defaults, the
// upstream registrations of the bucket timestamps, the activity modes, the
// bucket locks of every kind under four threads, a bucket's state out and
// back in (with the sample operator library loaded as the engine loads it),
// and counters that reset when read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SliceTestSupport.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/faulttolerance/RecoveryHandler.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/layers/StateTimestampVector.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "ext/OperatorLoaderImpl.h"
#include "support/PluginLibraries.h"

namespace {

using corvalinthus::Buffer;
using corvalinthus::LockType;
using corvalinthus::Operator;
using corvalinthus::StateTimestamp;
using corvalinthus::TimestampType;
using corvalinthus::layers::StateTimestampSimple;
using corvalinthus::layers::StateTimestampVector;
using slicetest::config;
using slicetest::CounterOperator;
using slicetest::QueueSlice;
using slicetest::TestLayer;

// Bundles the operator, the layer and the slice built over both. The members are constructed in
// declaration order and destroyed in reverse, so the operator and layer exist before the slice and
// outlive it. `op` keeps the typed CounterOperator handle for reading its counters.
struct Built {
  std::shared_ptr<CounterOperator> op = std::make_shared<CounterOperator>();
  TestLayer layer;
  std::unique_ptr<QueueSlice> slice;

  explicit Built(const std::string& parameters) {
    auto configuration = config(parameters);
    // The configuration is freed when this constructor returns, so only the slice's construction
    // sees the parameter text.
    slice.reset(new QueueSlice(&layer, op, configuration.get()));
  }
};

// Each row is a parameter text and every value the slice must report for it. The empty text shows
// the defaults: spinlock, simple timestamps, 1 bucket, batch 10, interval -1, no input channel,
// priority 0, one generator and one processor task.
TEST(SliceContainer, ParametersAndTheirDefaults) {
  struct Case {
    const char* parameters;
    LockType lockType;
    TimestampType timestampType;
    int buckets;
    int batch;
    int interval;
    bool inputChannel;
    int priority;
    int generatorTasks;
    int processorTasks;
  };
  using namespace corvalinthus;
  // The values are matched case-sensitively. "Vector" falls back to SIMPLE, and "SpinLock" yields
  // NOLOCK. Zero buckets is accepted, unlike a negative count in the next test.
  const Case cases[] = {
      {"", SPINLOCK, SIMPLE, 1, 10, -1, false, 0, 1, 1},
      {"lockType = mutexlock\ntimestampType = vector\n", MUTEXLOCK, VECTOR, 1, 10, -1, false, 0, 1, 1},
      {"lockType = rwlock\ntimestampType = simple\n", RWLOCK, SIMPLE, 1, 10, -1, false, 0, 1, 1},
      {"lockType = nolock\ntimestampType = Vector\n", NOLOCK, SIMPLE, 1, 10, -1, false, 0, 1, 1},
      {"lockType = SpinLock\n", NOLOCK, SIMPLE, 1, 10, -1, false, 0, 1, 1},
      {"stateAccessBuckets = 0\n", SPINLOCK, SIMPLE, 0, 10, -1, false, 0, 1, 1},
      {"stateAccessBuckets = 4\nprocessingBatchSize = 1\ntimerInterval = 0\n", SPINLOCK, SIMPLE, 4, 1, 0, false, 0, 1,
       1},
      {"generatorInputChannel = true\nprocessingPriority = 1\n", SPINLOCK, SIMPLE, 1, 10, -1, true, 1, 1, 1},
      {"processingTasksGenerator = 3\nprocessingTasksProcessor = 2\ntimerInterval = 250\n", SPINLOCK, SIMPLE, 1, 10,
       250, false, 0, 3, 2},
  };
  for (const Case& c : cases) {
    // Tags every failure in this iteration with the parameter text that produced it.
    SCOPED_TRACE(c.parameters);
    Built built(c.parameters);
    QueueSlice& slice = *built.slice;
    EXPECT_EQ(c.lockType, slice.getLockType());
    EXPECT_EQ(c.timestampType, slice.getTimestampType());
    EXPECT_EQ(c.buckets, slice.getBucketCount());
    // Construction calls stateInit once per bucket, so zero buckets means no state at all.
    EXPECT_EQ(c.buckets, built.op->stateInits.load());
    for (int b = 0; b < c.buckets; ++b) {
      StateTimestamp* timestamp = slice.getStateTimestamp(b);
      if (c.timestampType == VECTOR) {
        EXPECT_NE(nullptr, dynamic_cast<StateTimestampVector*>(timestamp));
      } else {
        EXPECT_NE(nullptr, dynamic_cast<StateTimestampSimple*>(timestamp));
      }
    }
    // The index one past the last bucket yields null rather than a timestamp.
    EXPECT_EQ(nullptr, slice.getStateTimestamp(c.buckets));
    EXPECT_EQ(c.batch, slice.getProcessingBatchSize());
    EXPECT_EQ(c.interval, slice.getGeneratorInterval());
    EXPECT_EQ(c.inputChannel, slice.getGeneratorInputChannel());
    // The limits as the flow controller applies them.
    slice.start(PROCESS);
    // Starting PROCESS hands one processing request to the layer per allowed processor task, each
    // carrying the configured priority.
    EXPECT_EQ(c.processorTasks, built.layer.processingRequests.load());
    EXPECT_EQ(c.priority, built.layer.lastPriority.load());
    // The default interval of -1 never generates, so it is set to 0 before starting GENERATE.
    slice.setGeneratorInterval(0);
    slice.start(GENERATE);
    EXPECT_EQ(c.generatorTasks, built.layer.generateRequests.load());
  }
}

// Zero or negative sizes and counts, and numbers with text in them, all make the constructor throw
// a heap-allocated RuntimeException. It is caught by pointer and its message names the operator
// from the configuration.
TEST(SliceContainer, BadParametersFailTheSliceBeforeAnyStateExists) {
  const char* cases[] = {
      "processingBatchSize = 0\n", "processingBatchSize = -3\n",      "stateAccessBuckets = -1\n",
      "processingPriority = -1\n", "processingTasksProcessor = -1\n", "processingTasksGenerator = -2\n",
      "timerInterval = soon\n",    "stateAccessBuckets = 2x\n",
  };
  for (const char* parameters : cases) {
    SCOPED_TRACE(parameters);
    std::shared_ptr<CounterOperator> op = std::make_shared<CounterOperator>();
    TestLayer layer;
    auto configuration = config(parameters);
    try {
      QueueSlice slice(&layer, op, configuration.get());
      // Reached only if the constructor returned normally for a bad text.
      ADD_FAILURE() << "constructed";
    } catch (core::lang::RuntimeException* e) {
      EXPECT_NE(std::string::npos, e->getMessage().find("testOperator")) << e->getMessage();
      // The exception is thrown by pointer, so the catcher owns and deletes it.
      delete e;
    }
    // Parameters are checked before any bucket state is created.
    EXPECT_EQ(0, op->stateInits.load());
  }
}

// Negative values passed to the setters leave the configured ones in place: 2 processing requests
// at priority 1, and the default single generator task.
TEST(SliceContainer, RunTimeValuesOutOfRangeAreIgnored) {
  Built built("processingTasksProcessor = 2\nprocessingPriority = 1\n");
  QueueSlice& slice = *built.slice;
  slice.setPriority(-4);
  slice.setProcesserTasks(-1);
  slice.setGeneratorTasks(-1);
  slice.start(corvalinthus::PROCESS);
  EXPECT_EQ(2, built.layer.processingRequests.load());
  EXPECT_EQ(1, built.layer.lastPriority.load());
  slice.setGeneratorInterval(0);
  slice.start(corvalinthus::GENERATE);
  EXPECT_EQ(1, built.layer.generateRequests.load());
}

TEST(SliceContainer, ModesSwitchIndependently) {
  using namespace corvalinthus;
  // Any value outside the three modes, such as 3, maps to "UNKNOWN".
  EXPECT_STREQ("CONSUME", layers::base::getStringFromEnumStartStopType(CONSUME));
  EXPECT_STREQ("GENERATE", layers::base::getStringFromEnumStartStopType(GENERATE));
  EXPECT_STREQ("PROCESS", layers::base::getStringFromEnumStartStopType(PROCESS));
  EXPECT_STREQ("UNKNOWN", layers::base::getStringFromEnumStartStopType(static_cast<StartStopType>(3)));

  Built built("");
  QueueSlice& slice = *built.slice;
  for (StartStopType mode : {CONSUME, GENERATE, PROCESS}) EXPECT_FALSE(slice.isStarted(mode));
  slice.start(CONSUME);
  // An unknown mode given to start or stop changes none of the three flags.
  slice.start(static_cast<StartStopType>(7));
  EXPECT_TRUE(slice.isStarted(CONSUME));
  EXPECT_FALSE(slice.isStarted(GENERATE));
  EXPECT_FALSE(slice.isStarted(PROCESS));
  slice.start(PROCESS);
  slice.stop(CONSUME);
  slice.stop(static_cast<StartStopType>(-1));
  EXPECT_FALSE(slice.isStarted(CONSUME));
  EXPECT_TRUE(slice.isStarted(PROCESS));
  // The default interval never generates: nothing handed over.
  slice.start(GENERATE);
  EXPECT_TRUE(slice.isStarted(GENERATE));
  EXPECT_EQ(0, built.layer.generateRequests.load());
}

// Whether a bucket timestamp holds a channel: a registered channel keeps
// what is written to it, any other ignores it.
bool holds(StateTimestamp* timestamp, int operatorId, int sliceId, int sliceUId, int bucketId) {
  // Writes the marker 42 and reads it back. Only a channel the timestamp keeps returns the marker.
  timestamp->setTimestamp(operatorId, sliceId, sliceUId, bucketId, 42);
  return timestamp->getTimestamp(operatorId, sliceId, sliceUId, bucketId) == 42;
}

// Runs for both timestamp forms. The channel (100000, 0, 100000, 0) is absent before init(),
// present in all three buckets between init() and uninit(), and absent again afterwards. Slice 1
// of the same operator is never present.
TEST(SliceContainer, GeneratorInputChannelIsKnownToEveryBucketFromInitToUninit) {
  for (const char* form : {"simple", "vector"}) {
    SCOPED_TRACE(form);
    Built built(std::string("generatorInputChannel = true\nstateAccessBuckets = 3\ntimestampType = ") + form + "\n");
    QueueSlice& slice = *built.slice;
    for (int b = 0; b < 3; ++b) EXPECT_FALSE(holds(slice.getStateTimestamp(b), 100000, 0, 100000, 0));
    slice.init();
    for (int b = 0; b < 3; ++b) {
      EXPECT_TRUE(holds(slice.getStateTimestamp(b), 100000, 0, 100000, 0)) << "bucket " << b;
      EXPECT_FALSE(holds(slice.getStateTimestamp(b), 100000, 1, 100000, 0)) << "one slice only";
    }
    slice.uninit();
    for (int b = 0; b < 3; ++b) EXPECT_FALSE(holds(slice.getStateTimestamp(b), 100000, 0, 100000, 0));
  }
}

// registerUpstreamOperator(9, 3, 5) accepts slices 0 to 2 and buckets 0 to 4. So (9, 2, 0, 4) is
// the last channel held, while slice 3 and bucket 5 fall outside.
TEST(SliceContainer, UpstreamRegistrationsReachEveryOwnBucketWithTheUpstreamCounts) {
  Built built("stateAccessBuckets = 2\n");
  QueueSlice& slice = *built.slice;
  // The upstream operator has 3 slices of 5 buckets; the slice itself 2.
  slice.registerUpstreamOperator(9, 3, 5);
  for (int b = 0; b < 2; ++b) {
    StateTimestamp* timestamp = slice.getStateTimestamp(b);
    EXPECT_TRUE(holds(timestamp, 9, 2, 0, 4)) << "bucket " << b;
    EXPECT_FALSE(holds(timestamp, 9, 3, 0, 0));
    EXPECT_FALSE(holds(timestamp, 9, 0, 0, 5));
  }
  // Unregistering removes the operator from every bucket's timestamp, not just one.
  slice.unregisterUpstreamOperator(9);
  for (int b = 0; b < 2; ++b) EXPECT_FALSE(holds(slice.getStateTimestamp(b), 9, 2, 0, 4));

  // In vector form, slices are registered by the value passed last. Unregistering 77 leaves 78 in
  // place, in both buckets.
  Built vector("stateAccessBuckets = 2\ntimestampType = vector\n");
  vector.slice->registerUpstreamOperator(9, 1, 1);
  vector.slice->registerUpstreamSlice(3, 9, 0, 77);
  vector.slice->registerUpstreamSlice(3, 9, 0, 78);
  vector.slice->unregisterUpstreamSlice(3, 9, 0, 77);
  for (int b = 0; b < 2; ++b) {
    EXPECT_FALSE(holds(vector.slice->getStateTimestamp(b), 9, 0, 77, 0));
    EXPECT_TRUE(holds(vector.slice->getStateTimestamp(b), 9, 0, 78, 0));
  }
}

// Keeps what prepareState hands over as plain bytes and gives the blocks
// back as the engine does: operator buffers to the operator, the timestamp
// (always last) to its timestamp.
struct StateCapture {
  // Holds one entry per bucket index, each the bytes of every buffer in the order prepareState
  // listed them.
  std::vector<std::vector<std::string>> buckets;
  int calls = 0;

  void attach(TestLayer& layer, int bucketCount) {
    buckets.assign(bucketCount, {});
    // The callback captures `this`, so the StateCapture must stay alive while the layer can still
    // call prepareState.
    layer.onPrepareState = [this](Operator* op, int bucketIndex, std::list<Buffer*>* buffers,
                                  StateTimestamp* stateTimestamp) {
      ++calls;
      // at() throws for a bucket index at or beyond the count given to attach.
      std::vector<std::string>& out = buckets.at(bucketIndex);
      // Each call replaces that bucket's earlier capture, so only the latest serialization of a
      // bucket is kept.
      out.clear();
      size_t i = 0;
      for (Buffer* buffer : *buffers) {
        out.emplace_back(static_cast<char*>(buffer->getData()), buffer->getSize());
        // The last buffer goes back to the timestamp and every earlier one to the operator as
        // StateBuffer. The Buffer object itself is deleted after its bytes are copied.
        if (++i == buffers->size()) {
          stateTimestamp->onReleaseBuffer(buffer->getData());
        } else {
          op->onReleaseBuffer(buffer->getData(), corvalinthus::StateBuffer);
        }
        delete buffer;
      }
    };
  }
};

// Four threads work on two buckets. With a lock, at most one thread is ever
// inside a bucket (readers share under rwlock) while the other bucket stays
// free; the bucket's own counter, changed without atomics, comes out exact,
// and a fifth thread serializing the buckets meanwhile reads it only under
// the bucket's lock.
TEST(SliceContainer, BucketLocksGivePerBucketExclusivity) {
  struct Case {
    const char* lockType;
    corvalinthus::AccessType access;
    bool exclusive;  // another thread cannot take the same bucket
    bool shared;     // another reader can
  };
  // A held rwlock reader admits another reader but not a writer. nolock admits everything.
  const Case cases[] = {
      {"spinlock", corvalinthus::WRITELOCK, true, false}, {"mutexlock", corvalinthus::WRITELOCK, true, false},
      {"rwlock", corvalinthus::WRITELOCK, true, false},   {"rwlock", corvalinthus::READLOCK, false, true},
      {"nolock", corvalinthus::WRITELOCK, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lockType) + (c.access == corvalinthus::READLOCK ? " reader" : " writer"));
    Built built(std::string("stateAccessBuckets = 2\nlockType = ") + c.lockType + "\n");
    QueueSlice& slice = *built.slice;

    // Bucket 0 is held by this thread while the probe thread tries every kind of access from
    // outside it.
    slice.lockBucket(0, c.access);
    bool other = false, otherReader = false, otherBucket = false;
    std::thread probe([&] {
      otherBucket = slice.tryLockBucket(1, corvalinthus::WRITELOCK);
      if (otherBucket) slice.unlockBucket(1);
      other = slice.tryLockBucket(0, corvalinthus::WRITELOCK);
      if (other) slice.unlockBucket(0);
      otherReader = slice.tryLockBucket(0, corvalinthus::READLOCK);
      if (otherReader) slice.unlockBucket(0);
    });
    probe.join();
    slice.unlockBucket(0);
    EXPECT_TRUE(otherBucket);
    // A second writer gets in only when nothing excludes it and the held access is a write. That
    // is true for nolock only: rwlock reader gives !false && false, which is false.
    EXPECT_EQ(!c.exclusive && c.access == corvalinthus::WRITELOCK, other);
    EXPECT_EQ(c.shared, otherReader);

    // The contention run is only meaningful where a writer excludes others, so reader and nolock
    // cases stop here.
    if (!c.exclusive) continue;
    // A non-zero count on entry means two threads are inside the same bucket at once.
    std::atomic<int> inside[2] = {{0}, {0}};
    std::atomic<int> collisions{0};
    const int perThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          // Alternating by (i + t) % 2 gives each thread 10000 passes per bucket. Four threads
          // make 40000, which is 4 * perThread / 2.
          int b = (i + t) % 2;
          slice.lockBucket(b, c.access);
          if (inside[b].fetch_add(1) != 0) collisions.fetch_add(1);
          // A plain increment of the bucket's int64 state. It stays exact only if the lock
          // excludes the other writers.
          ++*static_cast<int64_t*>(slice.bucketState(b));
          inside[b].fetch_sub(1);
          slice.unlockBucket(b);
        }
      });
    }
    StateCapture capture;
    capture.attach(built.layer, 2);
    // Serializes buckets 0 and 1 in turn, 2000 times, while the workers run. The captured bytes
    // are read without the workers' own locking.
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) slice.serializeStateBucket(nullptr, i % 2, true);
    });
    for (std::thread& t : threads) t.join();
    // Each serialization reaches prepareState exactly once.
    EXPECT_EQ(2000, capture.calls);
    EXPECT_EQ(0, collisions.load());
    EXPECT_EQ(4 * perThread / 2, *static_cast<int64_t*>(slice.bucketState(0)));
    EXPECT_EQ(4 * perThread / 2, *static_cast<int64_t*>(slice.bucketState(1)));
  }
}

// Restores one bucket from captured bytes.
void restore(corvalinthus::OperatorSliceContainer& slice, corvalinthus::faulttolerance::RecoveryHandler* handler,
             const std::vector<std::string>& bytes, int bucketIndex) {
  // Each Buffer points straight into its string's storage, so `bytes` must outlive the call.
  // `owned` deletes the Buffer objects afterwards, and const_cast only fits Buffer's char*
  // parameter.
  std::vector<std::unique_ptr<Buffer>> owned;
  std::list<Buffer*> buffers;
  for (const std::string& b : bytes) {
    owned.emplace_back(new Buffer(const_cast<char*>(b.data()), static_cast<int>(b.size())));
    buffers.push_back(owned.back().get());
  }
  slice.deserializeStateBucket(handler, &buffers, bucketIndex);
  // Deserializing must not take buffers out of the caller's list.
  EXPECT_EQ(bytes.size(), buffers.size()) << "the caller's list stays as it was";
}

struct CountingRecovery : corvalinthus::faulttolerance::RecoveryHandler {
  void executeRecovery() override {}
  // Counts completed() calls, which the tests expect only once the last bucket index is restored.
  void completed() override { ++completions; }
  int completions = 0;
};

// Emits nothing of its own; hands every output block straight back.
struct ReleasingCollector : corvalinthus::Collector {
  explicit ReleasingCollector(Operator* op) : op(op) {}
  void* allocEvent(int, int64_t, int) override { return nullptr; }
  // Emitted blocks are returned to the operator as EventBuffer, so processing leaks nothing. The
  // adapter calls report -1 or do nothing.
  void emitEvent(int, int64_t, void* buf, int) override { op->onReleaseBuffer(buf, corvalinthus::EventBuffer); }
  void commit() override {}
  void flush() override {}
  int connectToAdapter(char*, int) override { return -1; }
  int bindAdapter(char*, int) override { return -1; }
  void disconnectAdapter(int) override {}
  void writeAdapter(void*, int, int) override {}
  void readAdapter(void*, int, int) override {}
  void sendCustomProbe(void*, int) override {}
  Operator* op;
};

// The sample KeyCounter library, loaded with dlopen through the engine's
// operator loader: three buckets counted, serialized with their timestamps,
// restored into a second slice bucket by bucket, serialized again.
TEST(SliceContainer, BucketsRoundTripThroughTheOperatorsSerialization) {
  if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins are not built here";
  corvalinthus::OperatorLoaderImpl loader;
  std::string path = corvtest::exampleLibrary("KeyCounter");
  // Takes the path through &path[0] because the loader wants a mutable char*.
  loader.loadOperator(&path[0], const_cast<char*>("operatorInstance"), true);
  // The deleter holds a share of the library and deletes the operator before dropping that share.
  // This keeps the library's code loaded while the operator's destructor runs.
  auto instantiate = [&loader] {
    std::shared_ptr<corvalinthus::PluginLibrary> library = loader.getLibrary();
    Operator* raw = loader.instantiateOperator();
    // The first two values match the ones QueueSlice hands to the container.
    raw->init(0, 7, 3, nullptr, 0);
    return std::shared_ptr<Operator>(raw, [library](Operator* op) mutable {
      delete op;
      library.reset();
    });
  };
  const std::string parameters = "stateAccessBuckets = 3\nlockType = rwlock\n";

  TestLayer sourceLayer;
  std::shared_ptr<Operator> sourceOp = instantiate();
  auto sourceConfig = config(parameters);
  QueueSlice source(&sourceLayer, sourceOp, sourceConfig.get());
  // Upstream operator 9 with 2 slices of 3 buckets gives the channels (slice 0 or 1, bucket 0 to
  // 2).
  source.registerUpstreamOperator(9, 2, 3);
  ReleasingCollector collector(sourceOp.get());
  for (int key = 0; key < 30; ++key) {
    // Key k is processed k % 4 + 1 times in bucket k % 3. For example, key 7 goes four times into
    // bucket 1.
    for (int n = 0; n <= key % 4; ++n) sourceOp->process(key, nullptr, 0, source.bucketState(key % 3), &collector);
    // Keys 0 to 5 name each (upstream slice, bucket) channel once.
    if (key < 6) source.getStateTimestamp(key % 3)->setTimestamp(9, key % 2, 0, key % 3, 1000 + key);
  }
  StateCapture first;
  first.attach(sourceLayer, 3);
  for (int b = 0; b < 3; ++b) source.serializeStateBucket(nullptr, b, true);
  ASSERT_EQ(3, first.calls);
  for (int b = 0; b < 3; ++b) ASSERT_EQ(2u, first.buckets[b].size()) << "operator buffer, then timestamp";
  // Checked on bucket 0's last block, which is the timestamp.
  EXPECT_EQ('\0', first.buckets[0].back().back()) << "the timestamp blob ends with its NUL";

  TestLayer targetLayer;
  std::shared_ptr<Operator> targetOp = instantiate();
  auto targetConfig = config(parameters);
  QueueSlice target(&targetLayer, targetOp, targetConfig.get());
  CountingRecovery recovery;
  for (int b = 0; b < 3; ++b) {
    restore(target, &recovery, first.buckets[b], b);
    // Completion arrives with bucket 2, the last index, and not before.
    EXPECT_EQ(b == 2 ? 1 : 0, recovery.completions) << "after bucket " << b;
  }
  EXPECT_EQ(source.getStateSize(), target.getStateSize());
  EXPECT_GT(target.getStateSize(), 0);
  for (int key = 0; key < 6; ++key) {
    // Each of the six written channels comes back with its value in the restored slice.
    EXPECT_EQ(1000 + key, target.getStateTimestamp(key % 3)->getTimestamp(9, key % 2, 0, key % 3));
  }

  StateCapture second;
  second.attach(targetLayer, 3);
  // Serialized again with false instead of true, and the bytes must still equal the first capture.
  for (int b = 0; b < 3; ++b) target.serializeStateBucket(nullptr, b, false);
  // Both vectors hold the same buffer bytes per bucket, compared element by element.
  EXPECT_EQ(first.buckets, second.buckets);
}

TEST(SliceContainer, RestoreWithoutBuffersGivesAFreshStateAndKeepsTheTimestamp) {
  Built built("stateAccessBuckets = 3\n");
  QueueSlice& slice = *built.slice;
  slice.registerUpstreamOperator(9, 1, 1);
  *static_cast<int64_t*>(slice.bucketState(1)) = 55;
  slice.getStateTimestamp(1)->setTimestamp(9, 0, 0, 0, 31);
  CountingRecovery recovery;
  // With no buffers, restore goes through stateInit, not deserializeState. stateInits goes from 3
  // to 4 while liveStates stays 3, so the old state was freed and the new one is zero.
  restore(slice, &recovery, {}, 1);
  EXPECT_EQ(0, *static_cast<int64_t*>(slice.bucketState(1)));
  EXPECT_EQ(4, built.op->stateInits.load());
  EXPECT_EQ(3, built.op->liveStates.load());
  // Restoring only the state leaves the bucket's timestamp value of 31 as it was.
  EXPECT_EQ(31, slice.getStateTimestamp(1)->getTimestamp(9, 0, 0, 0));
  EXPECT_EQ(0, recovery.completions);
  // Completion follows the restore of index 2 even though bucket 0 was never restored.
  restore(slice, &recovery, {}, 2);
  EXPECT_EQ(1, recovery.completions);
}

TEST(SliceContainer, BucketIndexesOutsideTheSliceAreIgnored) {
  Built built("stateAccessBuckets = 2\n");
  QueueSlice& slice = *built.slice;
  StateCapture capture;
  capture.attach(built.layer, 2);
  CountingRecovery recovery;
  // Covers a negative index, the index equal to the bucket count, and one far beyond it.
  for (int b : {-1, 2, 1000}) {
    slice.serializeStateBucket(nullptr, b, true);
    restore(slice, &recovery, {std::string(8, '\1')}, b);
  }
  EXPECT_EQ(0, capture.calls);
  EXPECT_EQ(0, recovery.completions);
  // No out-of-range call created or freed a state, so the two from construction remain.
  EXPECT_EQ(2, built.op->liveStates.load());
}

TEST(SliceContainer, CountersResetWhenRead) {
  Built built("stateAccessBuckets = 3\n");
  QueueSlice& slice = *built.slice;
  slice.countEventIn(100);
  slice.countEventIn(120);
  slice.countEventOut(30);
  slice.countProcessingPass(10, 3);
  slice.countProcessingPass(25, 2);
  // 100 + 120 bytes in over 2 events, and 30 out over 1.
  EXPECT_EQ(220, slice.getDataVolumeIn());
  EXPECT_EQ(2, slice.getEventCountIn());
  EXPECT_EQ(30, slice.getDataVolumeOut());
  EXPECT_EQ(1, slice.getEventCountOut());
  EXPECT_EQ(17, slice.getAverageProcessingTimePerTimeSlice()) << "35 us over 2 passes, truncated";
  // The processing event count is 3 + 2 from the two passes.
  EXPECT_EQ(5, slice.getEventCountProcessing());
  // Every counter read above reset itself, so reading again gives zero.
  EXPECT_EQ(0, slice.getDataVolumeIn());
  EXPECT_EQ(0, slice.getEventCountIn());
  EXPECT_EQ(0, slice.getDataVolumeOut());
  EXPECT_EQ(0, slice.getEventCountOut());
  EXPECT_EQ(0, slice.getAverageProcessingTimePerTimeSlice());
  EXPECT_EQ(0, slice.getEventCountProcessing());
  // Not a counter: the sum over the buckets, every time.
  EXPECT_EQ(24, slice.getStateSize());
  // Three buckets of 8 bytes each, and reading does not reset it.
  EXPECT_EQ(24, slice.getStateSize());
}

// The deleter records how many states are still live when the operator is finally deleted. The
// test expects none, since the slice frees every bucket first.
TEST(SliceContainer, DestructionFreesEveryBucketBeforeLettingGoOfTheOperator) {
  std::atomic<int> liveAtDeletion{-1};
  {
    CounterOperator* raw = new CounterOperator();
    std::shared_ptr<Operator> op(raw, [&liveAtDeletion](Operator* o) {
      liveAtDeletion.store(static_cast<CounterOperator*>(o)->liveStates.load());
      delete o;
    });
    TestLayer layer;
    auto configuration = config("stateAccessBuckets = 4\n");
    QueueSlice* slice = new QueueSlice(&layer, op, configuration.get());
    op.reset();
    // The slice's own copy of the shared_ptr keeps the operator alive after the local one is
    // reset.
    EXPECT_EQ(-1, liveAtDeletion.load()) << "the slice holds its share";
    EXPECT_EQ(4, raw->liveStates.load());
    delete slice;
  }
  EXPECT_EQ(0, liveAtDeletion.load());
}

TEST(SliceContainer, AdapterCallsWithoutAConnectionOrListenerAreDropped) {
  // The token manager is initialized before the slice exists and released at the end of the test.
  corvalinthus::utils::ConnectTokenManager::init();
  Built built("");
  QueueSlice& slice = *built.slice;
  char bytes[4] = {1, 2, 3, 4};
  // Writes to no connection are dropped, whatever the source id, including -1 and 0.
  for (int sourceId : {-1, 0, 5}) slice.writeDataAdapter(bytes, 4, sourceId);
  // The layer cannot listen: nothing kept, port id 0.
  EXPECT_EQ(0, slice.bindAdapter(const_cast<char*>("127.0.0.1"), 0));
  corvalinthus::utils::ConnectTokenManager::release();
}

}  // namespace
