// The AdapterSource sample in a source layer with the node's real adapter
// relays over a private event loop: external programs on 127.0.0.1 connect
// to the port the slice listens on once it generates and send fixed-size
// records, which reach a recording sink slice of the downstream layer as
// events keyed by the record. Removing the slice, or shutting the layer's
// adapters down, closes the listener and the connections first: the
// programs see the end of the stream, the port can be bound again, and the
// event loop runs out of work although reads were pending.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NoorderTestSupport.h"
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include "core/System.h"
#include "core/lang/ReadWriteLock.h"
#include "core/net/TCPClient.h"
#include "core/net/TransportTestSupport.h"
#include "core/util/Base64.h"
#include "corvalinthus/AdapterConnections.h"
#include "corvalinthus/AdapterOwners.h"
#include "corvalinthus/ThreadPool.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"
#include "support/Environment.h"
#include "support/PluginLibraries.h"

namespace {

using boost::asio::ip::tcp;
using corvalinthus::Collector;
using corvalinthus::Operator;
using corvalinthus::layers::LayerBase;
typedef std::set<std::pair<int, std::string>> Events;

const int kNode = 1;
const int kSource = 1;
const int kSink = 2;
const int kSourceUId = 11;
const int kSinkUId = 21;
const int kRecordSize = 16;

std::string base64(const std::string& text) {
  std::string copy = text;
  corvalinthus::Buffer in(&copy[0], static_cast<int>(copy.size()));
  std::unique_ptr<corvalinthus::Buffer> out(core::util::Base64::encode(&in));
  std::unique_ptr<char[]> data(static_cast<char*>(out->getData()));
  std::string encoded(data.get(), static_cast<size_t>(out->getSize()));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded;
}

// A record: the key little-endian in the first four bytes, then a tag.
std::string record(int32_t key, uint32_t tag) {
  std::string r(kRecordSize, '\0');
  uint32_t k = static_cast<uint32_t>(key);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(k >> (8 * i));
  std::memcpy(&r[4], &tag, 4);
  return r;
}

// Where the node's relays deliver a slice's adapter events: the source
// layer while the slice is registered, as the node reaches it through the
// slice's operator container (the relays hold the slice lock's read side).
class LayerOwners : public corvalinthus::AdapterOwners {
 public:
  LayerBase* layer = nullptr;  // null once the slice is removed; under the slice lock
  void managerConnectedAdapter(int, int) override {}
  void managerReadAdapter(char*, int, int) override {}
  void managerDisconnectedAdapter(int) override {}
  void operatorConnectedAdapter(int sliceUId, int portId, int sourceId) override {
    ++connects;
    if (layer != nullptr) layer->onConnectAdapter(sliceUId, portId, sourceId);
  }
  void operatorReadAdapter(int sliceUId, char* buf, int size, int sourceId) override {
    if (layer != nullptr) layer->onReadDataAdapter(sliceUId, buf, size, sourceId);
  }
  void operatorDisconnectedAdapter(int sliceUId, int sourceId) override {
    if (layer != nullptr) layer->onDisconnectAdapter(sliceUId, sourceId);
    ++disconnects;
  }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
};

// A private I/O loop without a work guard once the set-up is done, so that
// its thread ends when nothing is pending on it any more.
class IoLoop {
 public:
  IoLoop() : guard(boost::asio::make_work_guard(ios)) {
    for (int i = 0; i < 2; ++i) ended.push_back(std::async(std::launch::async, [this] { ios.run(); }));
  }
  ~IoLoop() {
    guard.reset();
    ios.stop();
    for (auto& e : ended) e.wait();
  }
  // True when both threads ended, that is when the loop ran out of work.
  bool runsOutOfWork() {
    guard.reset();
    for (auto& e : ended) {
      if (e.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
    }
    return true;
  }

  boost::asio::io_service ios;

 private:
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> guard;
  std::vector<std::future<void>> ended;
};

class AdapterSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "no sample plug-ins in this build";
    corvalinthus::utils::ConnectTokenManager::init();
    // Port id 0 answers a bind that failed; the node's own listener takes it.
    delete new corvalinthus::utils::ConnectToken(nullptr, false);
    port = corvtest::freeLoopbackPort();
    configs.records[kSource] = "slices = 1\ntimerInterval = 0\nparameters = " +
                               base64("port=" + std::to_string(port) + " recordSize=" +
                                      std::to_string(kRecordSize)) +
                               "\n";
    configs.records[kSink] = "slices = 1\n";
    library = dlopen(corvtest::exampleLibrary("AdapterSource").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, library) << dlerror();
    auto factory = reinterpret_cast<Operator* (*)()>(dlsym(library, "operatorInstance"));
    ASSERT_NE(nullptr, factory);

    source.reset(new LayerBase(&configs, &scheduler, &sender, &sliceLock, kNode, kSource));
    sink.reset(new LayerBase(&configs, &scheduler, nullptr, &sliceLock, kNode, kSink));
    sender.sink = sink.get();
    owners.layer = source.get();
    source->setAdapters(&relays);

    recorder->onProcess = [this](int key, void* payload, int size, void*, Collector*) {
      std::lock_guard<std::mutex> lock(seenLock);
      seen.emplace_back(key, std::string(static_cast<char*>(payload), static_cast<size_t>(size)));
      seenChanged.notify_all();
    };
    source->deploySlice(0, kSourceUId, std::shared_ptr<Operator>(factory()));
    sink->deploySlice(0, kSinkUId, recorder);
    sink->registerUpstreamSlice(kNode, kSource, 0, kSourceUId, kSinkUId);
    source->registerDownstreamSlice(kNode, kSink, 0, kSinkUId, kSourceUId);
    sink->start(kSinkUId, corvalinthus::CONSUME);
    sink->start(kSinkUId, corvalinthus::PROCESS);
    source->start(kSourceUId, corvalinthus::CONSUME);
    source->start(kSourceUId, corvalinthus::PROCESS);
    source->start(kSourceUId, corvalinthus::GENERATE);
  }

  void TearDown() override {
    if (source) {
      // The programs have gone: their ends are reported before the slice
      // goes (a connection's callback that is already under way when its
      // slice is removed can still reach the deleted container).
      if (!adaptersClosed) {
        for (int i = 0; i < 800 && owners.disconnects.load() < owners.connects.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(owners.connects.load(), owners.disconnects.load());
      }
      // Processing requests are not withdrawn by this scheduler: none may
      // be pending when a slice goes.
      scheduler.waitIdle();
      removeSourceSlice();
      scheduler.waitIdle();
      sink->removeSlice(0, kSinkUId);
      source.reset();
      sink.reset();
      // Posted relays and listener releases are done before the relays and
      // the releaser go.
      EXPECT_TRUE(io.runsOutOfWork());
    }
    if (corvalinthus::utils::ConnectTokenManager::getInstance() != nullptr) {
      corvalinthus::utils::ConnectTokenManager::release();
    }
  }

  // A program connected to the slice's port, once the slice listens there.
  std::unique_ptr<tcp::socket> connectProgram() {
    for (int attempt = 0; attempt < 400; ++attempt) {
      auto socket = std::make_unique<tcp::socket>(external);
      boost::system::error_code error;
      socket->connect(tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), port), error);
      if (!error) return socket;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
  }

  bool waitForEvents(size_t count) {
    std::unique_lock<std::mutex> lock(seenLock);
    return seenChanged.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= count; });
  }

  // The end of the stream (or a reset) reaches the program.
  static bool streamEnded(tcp::socket* socket) {
    char byte;
    boost::system::error_code error;
    boost::asio::read(*socket, boost::asio::buffer(&byte, 1), error);
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
  }

  // Removes the source slice as the node does, under the slice lock's
  // write side.
  void removeSourceSlice() {
    sliceLock.lockWriter();
    source->removeSlice(0, kSourceUId);
    owners.layer = nullptr;
    sliceLock.unlock();
  }

  // Declared in the order they must go: the layers before the relays and
  // the scheduler, the relays before the loop.
  IoLoop io;
  corvalinthus::utils::TCPServerResourceReleaser releaser;
  core::lang::ReadWriteLock managerLock{true};
  core::lang::ReadWriteLock sliceLock{true};
  LayerOwners owners;
  core::net::TCPClient client{io.ios, false};
  corvalinthus::AdapterConnections relays{&io.ios, &client, &releaser, &managerLock, &sliceLock, &owners, false};
  slicetest::PoolScheduler scheduler{4};
  slicetest::ConfigTable configs;
  slicetest::LocalSender sender;
  std::shared_ptr<noordertest::ScriptOperator> recorder = std::make_shared<noordertest::ScriptOperator>();
  std::unique_ptr<LayerBase> source;
  std::unique_ptr<LayerBase> sink;
  void* library = nullptr;
  int port = 0;
  bool adaptersClosed = false;  // by the test itself: no ends are reported
  boost::asio::io_service external;

  std::mutex seenLock;
  std::condition_variable seenChanged;
  std::vector<std::pair<int, std::string>> seen;
};

TEST_F(AdapterSourceTest, RecordsFromTwoProgramsReachTheSinkKeyedByTheRecord) {
  auto first = connectProgram();
  ASSERT_NE(nullptr, first) << "the slice never listened on " << port;
  auto second = connectProgram();
  ASSERT_NE(nullptr, second);

  // Keys across the sign and byte boundaries; records split over writes.
  const std::vector<int32_t> keys = {0, 1, -1, 255, 256, 65536, 2147483647, -2147483647 - 1};
  Events expected;
  std::string firstStream, secondStream;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string r1 = record(keys[i], static_cast<uint32_t>(i));
    std::string r2 = record(keys[i], static_cast<uint32_t>(100 + i));
    firstStream += r1;
    secondStream += r2;
    expected.emplace(keys[i], r1);
    expected.emplace(keys[i], r2);
  }
  for (size_t at = 0; at < firstStream.size(); at += 5) {
    boost::asio::write(*first, boost::asio::buffer(firstStream.data() + at, std::min<size_t>(5, firstStream.size() - at)));
  }
  boost::asio::write(*second, boost::asio::buffer(secondStream));

  ASSERT_TRUE(waitForEvents(expected.size()));
  scheduler.waitIdle();
  std::lock_guard<std::mutex> lock(seenLock);
  EXPECT_EQ(expected, Events(seen.begin(), seen.end()));
  EXPECT_EQ(expected.size(), seen.size()) << "every record arrives once";
}

// A program that leaves mid-record: the part is dropped, the other program
// goes on.
TEST_F(AdapterSourceTest, AProgramLeavingMidRecordCostsOnlyItsPart) {
  auto leaving = connectProgram();
  ASSERT_NE(nullptr, leaving);
  auto staying = connectProgram();
  ASSERT_NE(nullptr, staying);
  std::string whole = record(7, 1);
  boost::asio::write(*leaving, boost::asio::buffer(whole + whole.substr(0, 9)));
  leaving->close();
  ASSERT_TRUE(waitForEvents(1));
  boost::asio::write(*staying, boost::asio::buffer(record(8, 2)));
  ASSERT_TRUE(waitForEvents(2));
  scheduler.waitIdle();
  std::lock_guard<std::mutex> lock(seenLock);
  EXPECT_EQ((Events{{7, whole}, {8, record(8, 2)}}), Events(seen.begin(), seen.end()));
}

// How the adapters go: with the slice, or all of the layer's at shut-down.
struct Ending {
  const char* name;
  bool removeSlice;
};

class AdapterSourceEndingTest : public AdapterSourceTest, public ::testing::WithParamInterface<Ending> {};

INSTANTIATE_TEST_SUITE_P(RemovalAndShutDown, AdapterSourceEndingTest,
                         ::testing::Values(Ending{"SliceRemoval", true}, Ending{"ShutDown", false}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_P(AdapterSourceEndingTest, ListenerAndConnectionsCloseFirstAndTheLoopRunsOutOfWork) {
  auto program = connectProgram();
  ASSERT_NE(nullptr, program);
  boost::asio::write(*program, boost::asio::buffer(record(3, 3)));
  ASSERT_TRUE(waitForEvents(1));
  // A read is pending on the connection, an accept on the listener.
  sliceLock.lockWriter();
  source->stop(kSourceUId, corvalinthus::PROCESS);
  sink->stop(kSinkUId, corvalinthus::PROCESS);
  sliceLock.unlock();
  scheduler.waitIdle();
  adaptersClosed = true;
  if (GetParam().removeSlice) {
    removeSourceSlice();
  } else {
    sliceLock.lockReader();
    source->shutDownAdapters();
    sliceLock.unlock();
  }
  EXPECT_TRUE(streamEnded(program.get()));
  EXPECT_TRUE(io.runsOutOfWork()) << "a listener or a read kept the I/O loop alive";
  EXPECT_TRUE(corvtest::portBecomesFree(external, port, &releaser));
}

// With abortOnCrashExternal a program that leaves in the middle of a record
// ends the node process from the I/O thread that sees the failure: exit
// code 1 and the connection's source id in the text. Run in a child.
void sourceProgramLeavesWithAbortOnCrashExternal() {
  auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %c - %m%n"));
  log4cxx::Logger::getLogger("corvalinthus")
      ->addAppender(std::make_shared<log4cxx::ConsoleAppender>(layout, LOG4CXX_STR("System.err")));
  core::System::installSignalHandler();
  corvalinthus::utils::ConnectTokenManager::init();
  delete new corvalinthus::utils::ConnectToken(nullptr, false);
  int port = corvtest::freeLoopbackPort();
  slicetest::ConfigTable configs;
  configs.records[kSource] = "slices = 1\ntimerInterval = 0\nparameters = " + base64("port=" + std::to_string(port)) + "\n";
  void* library = dlopen(corvtest::exampleLibrary("AdapterSource").c_str(), RTLD_NOW);
  if (library == nullptr) std::exit(3);
  auto factory = reinterpret_cast<Operator* (*)()>(dlsym(library, "operatorInstance"));
  // Left to the process's end: the child never gets that far.
  auto* io = new corvalinthus::ThreadPool(2);
  auto* releaser = new corvalinthus::utils::TCPServerResourceReleaser();
  auto* managerLock = new core::lang::ReadWriteLock(true);
  auto* sliceLock = new core::lang::ReadWriteLock(true);
  auto* owners = new LayerOwners();
  auto* client = new core::net::TCPClient(*io->getIoService(), false);
  auto* relays = new corvalinthus::AdapterConnections(io->getIoService(), client, releaser, managerLock, sliceLock,
                                                      owners, true);
  auto* scheduler = new slicetest::PoolScheduler(2);
  auto* source = new LayerBase(&configs, scheduler, nullptr, sliceLock, kNode, kSource);
  owners->layer = source;
  source->setAdapters(relays);
  source->deploySlice(0, kSourceUId, std::shared_ptr<Operator>(factory()));
  source->start(kSourceUId, corvalinthus::CONSUME);
  source->start(kSourceUId, corvalinthus::GENERATE);
  boost::asio::io_service external;
  tcp::socket program(external);
  for (int attempt = 0; attempt < 400; ++attempt) {
    boost::system::error_code error;
    program.connect(tcp::endpoint(boost::asio::ip::address::from_string("127.0.0.1"), port), error);
    if (!error) break;
    program.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  boost::asio::write(program, boost::asio::buffer(record(1, 1).substr(0, 5)));
  program.close();
  // The pool runs while it has work: it starts once the listener's accept
  // is pending and the program's bytes and end are waiting for it.
  io->start();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::exit(0);
}

TEST(AdapterSourceDeathTest, AProgramLeavingWithAbortOnCrashExternalEndsTheProcess) {
  if (!corvtest::examplesBuilt()) GTEST_SKIP() << "no sample plug-ins in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sourceProgramLeavesWithAbortOnCrashExternal(), ::testing::ExitedWithCode(1),
              "Network error: .* with external connection w/ sourceId: 0");
}

}  // namespace
