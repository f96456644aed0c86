// TCPConnection over real loopback sockets: framing in both directions, raw
// reads, serialised writers, refusal of bad frame lengths, and the rule that
// a broken connection is reported exactly once, on the event loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/net/TCPConnection.h"
#include "core/net/TCPConnectionIOException.h"
#include "corvalinthus/utils/BufferGC.h"
#include "core/net/TransportTestSupport.h"
#include "support/Environment.h"
#include "support/EventLoop.h"

// The largest array this program allocates while tracking is on, so a test
// can prove that a peer's length field alone allocates nothing big.
static std::atomic<size_t> largestArray{0};

void* operator new[](std::size_t size) {
  size_t seen = largestArray.load();
  while (size > seen && !largestArray.compare_exchange_weak(seen, size)) {
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using corvalinthus::utils::BufferGC;
using corvtest::ConnectedPair;
using corvtest::EventLoop;
using corvtest::frame;
using corvtest::lengthHeader;
using corvtest::Recorder;

TEST(TCPConnectionWrite, GatherWriteSendsTheBuffersAsOneFrameAndRawBytesUnframed) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  std::string first = "abc", last = "defgh";
  BufferGC a(&first[0], 3, nullptr), empty(&first[0], 0, nullptr), b(&last[0], 5, nullptr);
  std::list<BufferGC*> buffers{&a, &empty, &b};
  pair.connection->sendPacket(&buffers, 8, &recorder);
  EXPECT_EQ(pair.peerReceive(12), frame("abcdefgh"));

  std::list<BufferGC*> none;
  pair.connection->sendPacket(&none, 0, &recorder);
  EXPECT_EQ(pair.peerReceive(4), lengthHeader(0));

  // More views than a write keeps on the stack.
  std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  std::vector<std::unique_ptr<BufferGC>> views;
  std::list<BufferGC*> many;
  for (char& c : letters) {
    views.emplace_back(new BufferGC(&c, 1, nullptr));
    many.push_back(views.back().get());
  }
  pair.connection->sendPacket(&many, static_cast<int>(letters.size()), &recorder);
  EXPECT_EQ(pair.peerReceive(4 + letters.size()), frame(letters));

  std::string raw = "no frame here";
  pair.connection->sendRaw(&raw[0], static_cast<int>(raw.size()), &recorder);
  EXPECT_EQ(pair.peerReceive(raw.size()), raw);
}

// Frames of many small views are copied into one piece before the write,
// others are written from the views: both must put the same bytes on the
// wire, prefix and empty views included.
TEST(TCPConnectionWrite, FramesOfEveryShapeArriveByteForByte) {
  struct Case {
    const char* name;
    int views;
    int viewSize;
    int emptyEvery;  // every n-th view is empty (0: none)
    std::string prefix;
  };
  const Case cases[] = {
      {"few small views", 3, 40, 0, ""},
      {"many small views", 800, 82, 0, ""},
      {"many small views with a prefix", 800, 82, 0, "PREFIX-BYTES"},
      {"many small views, some empty", 500, 64, 3, "p"},
      {"many large views", 40, 4096, 0, "xy"},
      {"small views beyond the copied size", 2100, 512, 0, ""},
  };
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  for (const Case& c : cases) {
    std::string bytes;
    std::vector<std::string> storage(c.views);
    std::vector<std::unique_ptr<BufferGC>> views;
    std::list<BufferGC*> list;
    for (int i = 0; i < c.views; ++i) {
      int size = c.emptyEvery > 0 && i % c.emptyEvery == 0 ? 0 : c.viewSize;
      storage[i].assign(size, static_cast<char>('a' + i % 26));
      views.emplace_back(new BufferGC(&storage[i][0], size, nullptr));
      list.push_back(views.back().get());
      bytes += storage[i];
    }
    const int total = static_cast<int>(c.prefix.size() + bytes.size());
    // Frames larger than the socket buffers are written while the peer reads.
    std::thread writer(
        [&] { pair.connection->sendPacket(c.prefix.data(), static_cast<int>(c.prefix.size()), &list, total, &recorder); });
    EXPECT_EQ(pair.peerReceive(4 + total), frame(c.prefix + bytes)) << c.name;
    writer.join();
  }
}

TEST(TCPConnectionRead, FramesArriveWholeHoweverTheStreamIsCut) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31 + 7);
  std::string bigFrame = frame(big);
  std::vector<std::string> bigPieces;
  for (int i = 0; i < 4; i++) bigPieces.push_back(bigFrame.substr(i, 1));
  for (size_t at = 4; at < bigFrame.size(); at += 50000) bigPieces.push_back(bigFrame.substr(at, 50000));

  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each written on its own
    std::vector<std::string> bodies;
  } cases[] = {
      {"several frames in one segment", {frame("x") + frame("") + frame("hello world")}, {"x", "", "hello world"}},
      {"header cut between two writes", {frame("first") + lengthHeader(6).substr(0, 2), lengthHeader(6).substr(2) + "second"}, {"first", "second"}},
      {"a 1 MB frame over many writes", bigPieces, {big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Recorder recorder;
    ConnectedPair pair(loop);
    recorder.rearmPackets = true;
    pair.connection->readPacket(&recorder);
    for (const std::string& piece : c.writes) {
      pair.peerSend(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == c.bodies.size(); }));
    EXPECT_EQ(recorder.packets, c.bodies);
    EXPECT_TRUE(recorder.errors.empty());
  }
}

TEST(TCPConnectionRead, RawReadsTakeExactlyTheBytesAskedFor) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.connection->readRaw(new char[10], 10, &recorder);
  pair.peerSend("0123");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pair.peerSend("456789ABC");
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.raws.size() == 1; }));
  EXPECT_EQ(recorder.raws[0], "0123456789");

  // The rest stays in the stream for the next read; "some" ends early.
  pair.connection->readRawSome(new char[100], 100, &recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.raws.size() == 2; }));
  EXPECT_EQ(recorder.raws[1], "ABC");
}

// A packet read takes more than its frame from the socket; what follows
// must reach the next read of whatever kind, whole and in order.
TEST(TCPConnectionRead, BytesBeyondAFrameGoToTheNextReadOfAnyKind) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.peerSend(frame("first") + "0123456789" + frame("second") + frame(""));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of it in one segment
  pair.connection->readPacket(&recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 1; }));
  pair.connection->readRaw(new char[4], 4, &recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.raws.size() == 1; }));
  pair.connection->readRaw(new char[1], 0, &recorder);  // takes nothing, loses nothing
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.raws.size() == 2; }));
  pair.connection->readRawSome(new char[3], 3, &recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.raws.size() == 3; }));
  pair.connection->readRaw(new char[3], 3, &recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.raws.size() == 4; }));
  recorder.rearmPackets = true;
  pair.connection->readPacket(&recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 3; }));
  EXPECT_EQ(recorder.packets, (std::vector<std::string>{"first", "second", ""}));
  EXPECT_EQ(recorder.raws, (std::vector<std::string>{"0123", "", "456", "789"}));
  EXPECT_TRUE(recorder.errors.empty());
}

// Frames already received are handed over one after the other on the loop:
// a handler that starts the next read is never called inside that call.
TEST(TCPConnectionRead, RearmingFromTheHandlerNeverNestsCalls) {
  struct Nesting : corvtest::Recorder {
    std::atomic<int> depth{0};
    std::atomic<int> deepest{0};
    std::atomic<bool> offLoop{false};
    EventLoop* loop = nullptr;
    void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override {
      int now = ++depth;
      if (now > deepest.load()) deepest.store(now);
      if (!loop->isLoopThread(std::this_thread::get_id())) offLoop.store(true);
      corvtest::Recorder::onReadDataPacket(buf, size, connection);
      --depth;
    }
  };
  EventLoop loop;
  Nesting recorder;
  recorder.loop = &loop;
  recorder.rearmPackets = true;
  ConnectedPair pair(loop);
  std::string stream;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3000; i++) {
    bodies.push_back(std::to_string(i));
    stream += frame(bodies.back());
  }
  pair.peerSend(stream);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair.connection->readPacket(&recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == bodies.size(); }));
  EXPECT_EQ(recorder.packets, bodies);
  EXPECT_EQ(recorder.deepest.load(), 1);
  EXPECT_FALSE(recorder.offLoop.load());
}

// A handler that asks for the next frame alongside its own work gets it on
// another loop thread while it still runs, whether that frame is already
// received with its own or arrives later.
TEST(TCPConnectionRead, ReadAlongsideAHandlerDeliversTheNextFrameMeanwhile) {
  struct Case {
    const char* name;
    bool together;  // the second frame is sent with the first
  };
  for (const Case& c : {Case{"already received", true}, Case{"arriving later", false}}) {
    SCOPED_TRACE(c.name);
    struct Overlapping : corvtest::Recorder {
      std::atomic<bool> secondSeen{false};
      std::atomic<bool> firstSawSecond{false};
      std::function<void()> afterRearm = [] {};
      void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override {
        std::string body(buf, size);
        corvtest::Recorder::onReadDataPacket(buf, size, connection);
        if (body != "first") {
          secondSeen.store(true);
          return;
        }
        connection->readPacket(this, true);
        afterRearm();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!secondSeen.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        firstSawSecond.store(secondSeen.load());
      }
    };
    EventLoop loop(2);
    Overlapping recorder;
    ConnectedPair pair(loop);
    if (c.together) {
      pair.peerSend(frame("first") + frame("second"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one segment
    } else {
      pair.peerSend(frame("first"));
      recorder.afterRearm = [&] { pair.peerSend(frame("second")); };
    }
    pair.connection->readPacket(&recorder);
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 2; }));
    loop.drain();
    EXPECT_TRUE(recorder.firstSawSecond.load());
    EXPECT_EQ(recorder.packets, (std::vector<std::string>{"first", "second"}));
  }
}

// Small and large frames mixed in one stream: the read-ahead changes size
// with the frames and must never cut or merge them.
// A handler of the owner's (not a read's) that starts a read and goes on
// working meanwhile: the read, whose frame is already received, completes
// on another loop thread instead of waiting for that handler to end.
TEST(TCPConnectionRead, AReadStartedByAHandlerThatGoesOnCompletesMeanwhile) {
  EventLoop loop(2);
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.peerSend(frame("waiting"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // received before the read starts
  std::atomic<int> sawFrame{-1};
  boost::asio::post(loop.service(), [&] {
    pair.connection->readPacket(&recorder);
    bool seen = recorder.waitUntil([&] { return recorder.packets.size() == 1; });
    sawFrame.store(seen ? 1 : 0);
  });
  while (sawFrame.load() == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1, sawFrame.load());
  EXPECT_EQ(recorder.packets, std::vector<std::string>{"waiting"});
}

TEST(TCPConnectionRead, MixedFrameSizesArriveIntact) {
  EventLoop loop;
  Recorder recorder;
  recorder.rearmPackets = true;
  ConnectedPair pair(loop);
  std::vector<std::string> bodies;
  std::string stream;
  for (int size : {10, 100000, 3, 70000, 0, 16384, 5, 200000, 1, 65536, 65535, 2}) {
    std::string body(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 13 + size);
    bodies.push_back(body);
    stream += frame(body);
  }
  pair.connection->readPacket(&recorder);
  // In uneven pieces, so that frame ends fall anywhere in a receive.
  for (size_t at = 0; at < stream.size(); at += 7777) pair.peerSend(stream.substr(at, 7777));
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == bodies.size(); }));
  EXPECT_TRUE(recorder.packets == bodies);
  EXPECT_TRUE(recorder.errors.empty());
}

// Bytes already received do not outlive the owner's close: the next read
// fails as a read of a closed connection does.
// Bytes that arrived before the owner closed the connection are not handed
// out afterwards, and the owner's own close is not reported as an error.
TEST(TCPConnectionErrors, ReadAfterOwnerCloseDeliversNothingEvenWithBytesReceived) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.peerSend(frame("kept") + frame("dropped"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair.connection->readPacket(&recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 1; }));
  pair.connection->markForClosing();
  pair.connection->close();
  pair.connection->readPacket(&recorder);
  loop.drain();
  EXPECT_EQ(recorder.packets, (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(recorder.errors.empty());
}

TEST(TCPConnectionRead, BadFrameLengthsFailTheReadWithoutAllocatingTheirSize) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;
    const char* reasonPart;
  } cases[] = {
      {"length -1", lengthHeader(-1), false, "-1"},
      {"most negative length", lengthHeader(INT32_MIN), false, "-2147483648"},
      {"huge length, peer gives up early", lengthHeader(INT32_MAX) + std::string(100, 'z'), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Recorder recorder;
    ConnectedPair pair(loop);
    largestArray.store(0);
    pair.connection->readPacket(&recorder);
    pair.peerSend(c.bytes);
    if (c.closeAfter) pair.closePeer();
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.errors.size() == 1; }));
    EXPECT_NE(recorder.errors[0].find(c.reasonPart), std::string::npos) << recorder.errors[0];
    EXPECT_TRUE(recorder.packets.empty());
    EXPECT_LT(largestArray.load(), size_t(1) << 20);
  }
}

// A frame longer than the connection's limit fails the read as soon as its
// header is in (its body is never sent here); a changed limit applies from
// the next frame on, also to frames already read ahead.
TEST(TCPConnectionRead, AFrameOverTheLimitFailsTheReadFromItsLengthAlone) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.connection->setFrameLimit(4);
  const std::string fifty(50, 'x');
  pair.peerSend(frame("abcd") + frame(fifty) + lengthHeader(51));
  pair.connection->readPacket(&recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 1; }));
  pair.connection->setFrameLimit(50);
  pair.connection->readPacket(&recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 2; }));
  pair.connection->readPacket(&recorder);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.errors.size() == 1; }));
  EXPECT_NE(recorder.errors[0].find("Frame length 51 exceeds the limit of 50 bytes"), std::string::npos)
      << recorder.errors[0];
  EXPECT_EQ(recorder.packets, (std::vector<std::string>{"abcd", fifty}));
}

TEST(TCPConnectionErrors, PeerCloseIsReportedOnceAndOnlyTheFirstFailedWriteRaises) {
  corvtest::TempDir dir("tcpconn");
  corvtest::LogCapture log("core.net", dir.path() + "/log");
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.connection->readPacket(&recorder);
  pair.closePeer();
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.errors.size() == 1; }));
  EXPECT_TRUE(loop.isLoopThread(recorder.errorThreads[0]));
  EXPECT_EQ(recorder.errorConnections[0], pair.connection);

  // The kernel may accept a write or two before it learns of the close.
  std::string reason;
  char byte = 'x';
  for (int attempt = 0; attempt < 200 && reason.empty(); attempt++) {
    try {
      pair.connection->sendRaw(&byte, 1, &recorder);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (core::net::TCPConnectionIOException* e) {
      EXPECT_EQ(e->getConnection(), pair.connection);
      reason = e->getMessage();
      delete e;
    }
  }
  ASSERT_FALSE(reason.empty());
  std::list<BufferGC*> none;
  for (int i = 0; i < 3; i++) {
    EXPECT_NO_THROW(pair.connection->sendPacket(&none, 0, &recorder));
  }
  loop.drain();
  EXPECT_EQ(recorder.errors.size(), 1u);
  EXPECT_TRUE(log.has("DEBUG core.net.TCPConnection - Dropping packet due to error: " + reason));
}

// The owner closing a connection itself: the pending read fails and gives
// its buffer back, writes fail afterwards, and none of it is reported as a
// network error (a report would make the node drop a peer, or end the
// process, over its own close).
TEST(TCPConnectionErrors, OwnerCloseFailsThePendingReadAndLaterWritesWithoutAReport) {
  struct Case {
    const char* name;
    bool packetRead;
    bool markFirst;
  } cases[] = {
      {"raw read, marked then closed", false, true},
      {"packet read, closed without mark", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Recorder recorder;
    ConnectedPair pair(loop);
    if (c.packetRead) {
      pair.connection->readPacket(&recorder);
    } else {
      pair.connection->readRaw(new char[16], 16, &recorder);
    }
    if (c.markFirst) pair.connection->markForClosing();
    pair.connection->close();
    EXPECT_EQ(pair.connection->isMarkedForClosing(), c.markFirst);
    char byte = 'x';
    try {
      pair.connection->sendRaw(&byte, 1, &recorder);
      ADD_FAILURE() << "wrote to a closed connection";
    } catch (core::net::TCPConnectionIOException* e) {
      delete e;
    }
    EXPECT_NO_THROW(pair.connection->sendRaw(&byte, 1, &recorder));
    EXPECT_NO_THROW(pair.connection->close());
    // The peer's end of stream arrives too; still nothing to report.
    pair.closePeer();
    loop.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop.drain();
    std::lock_guard<std::mutex> guard(recorder.m);
    EXPECT_TRUE(recorder.errors.empty()) << recorder.errors[0];
    EXPECT_TRUE(recorder.raws.empty());
    EXPECT_TRUE(recorder.packets.empty());
  }
}

// A failed write must not call the owner back inside the writer: the node's
// handler takes locks that its senders hold while they write.
TEST(TCPConnectionErrors, WriteFailureIsReportedOnTheLoopNotInsideTheWriter) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  std::mutex ownerLock;
  std::thread::id writer = std::this_thread::get_id();
  std::atomic<bool> reportedInsideWriter{false};
  recorder.onError = [&] {
    if (std::this_thread::get_id() == writer) {
      reportedInsideWriter = true;  // would deadlock on ownerLock below
      return;
    }
    std::lock_guard<std::mutex> guard(ownerLock);
  };
  pair.resetPeer();
  bool raised = false;
  {
    std::lock_guard<std::mutex> guard(ownerLock);
    char byte = 'x';
    for (int attempt = 0; attempt < 200 && !raised; attempt++) {
      try {
        pair.connection->sendRaw(&byte, 1, &recorder);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } catch (core::net::TCPConnectionIOException* e) {
        raised = true;
        delete e;
      }
    }
  }
  ASSERT_TRUE(raised);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.errors.size() == 1; }));
  EXPECT_FALSE(reportedInsideWriter.load());
  EXPECT_TRUE(loop.isLoopThread(recorder.errorThreads[0]));
}

// A read that fails while a write is in flight leaves the report to that
// write, which must make it even when it succeeds.
TEST(TCPConnectionErrors, ReadFailureDuringAWriteIsReportedWhenTheWriteEnds) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.connection->readPacket(&recorder);

  // Far more than the socket buffers hold, so the write stays in flight
  // until the peer reads.
  std::string body(64 << 20, 'w');
  BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
  std::list<BufferGC*> buffers{&view};
  std::atomic<bool> writeDone{false}, writeRaised{false};
  std::thread sender([&] {
    try {
      pair.connection->sendPacket(&buffers, static_cast<int>(body.size()), &recorder);
    } catch (core::net::TCPConnectionIOException* e) {
      writeRaised = true;
      delete e;
    }
    writeDone = true;
  });
  EXPECT_EQ(pair.peerReceive(4), lengthHeader(static_cast<int32_t>(body.size())));
  ::shutdown(pair.peer, SHUT_WR);  // our read sees end of stream
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  loop.drain();
  EXPECT_FALSE(writeDone.load());
  {
    std::lock_guard<std::mutex> guard(recorder.m);
    EXPECT_TRUE(recorder.errors.empty()) << "reported while the write was still in flight";
  }
  EXPECT_EQ(pair.peerReceive(body.size()), body);
  sender.join();
  EXPECT_FALSE(writeRaised.load());
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.errors.size() == 1; }));
  EXPECT_TRUE(loop.isLoopThread(recorder.errorThreads[0]));
  loop.drain();
  EXPECT_EQ(recorder.errors.size(), 1u);
}

TEST(TCPConnectionConcurrency, ConcurrentSendersNeverInterleaveFrames) {
  EventLoop loop(2);
  Recorder recorder;
  ConnectedPair pair(loop);
  recorder.rearmPackets = true;
  pair.connection->readPacket(&recorder);
  const int size = 1 << 20;
  std::string bodies[2] = {std::string(size, 'a'), std::string(size, 'b')};
  std::vector<std::thread> senders;
  for (std::string& body : bodies) {
    senders.emplace_back([&] {
      BufferGC half1(&body[0], size / 2, nullptr), half2(&body[size / 2], size / 2, nullptr);
      std::list<BufferGC*> buffers{&half1, &half2};
      pair.connection->sendPacket(&buffers, size, &recorder);
    });
  }
  // Reads run meanwhile on the same socket.
  pair.peerSend(frame("ping") + frame("pong"));
  std::vector<std::string> received;
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(pair.peerReceive(4), lengthHeader(size));
    received.push_back(pair.peerReceive(size));
  }
  for (std::thread& t : senders) t.join();
  std::sort(received.begin(), received.end());
  EXPECT_TRUE(received[0] == bodies[0] && received[1] == bodies[1]) << "frames interleaved";
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.packets.size() == 2; }));
  EXPECT_EQ(recorder.packets, (std::vector<std::string>{"ping", "pong"}));
}

// Deleting a connection while another thread writes to it frees nothing
// under the writer: the write ends (with an error) and the process lives.
TEST(TCPConnectionConcurrency, DeletingAConnectionDuringAWriteIsSafe) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.connection->readPacket(&recorder);
  std::string body(64 << 20, 'd');
  BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
  std::list<BufferGC*> buffers{&view};
  core::net::TCPConnection* connection = pair.connection;
  std::atomic<bool> started{false};
  std::thread sender([&] {
    started = true;
    try {
      connection->sendPacket(&buffers, static_cast<int>(body.size()), &recorder);
    } catch (core::net::TCPConnectionIOException* e) {
      delete e;
    }
  });
  pair.peerReceive(4);
  delete pair.connection;
  pair.connection = nullptr;
  sender.join();
  loop.drain();
  std::lock_guard<std::mutex> guard(recorder.m);
  EXPECT_TRUE(recorder.errors.empty()) << "a deleted connection reported";
}

// Coalesced writes -----------------------------------------------------------

// A frame body that names its sender and number and whose filler depends on
// both, so a frame cut, mixed with another or sent twice is seen.
std::string numberedBody(int sender, int number, size_t size) {
  std::string body(std::max<size_t>(size, 5), '\0');
  body[0] = static_cast<char>(sender);
  std::memcpy(&body[1], &number, 4);
  for (size_t i = 5; i < body.size(); i++) body[i] = static_cast<char>('a' + (sender * 7 + number + i) % 26);
  return body;
}

// Reads `count` frames off the peer's socket; slowly in small pieces with
// pauses when `slow`, so that writers keep finding the socket full.
std::vector<std::string> receiveFrames(ConnectedPair& pair, size_t count, bool slow) {
  std::vector<std::string> bodies;
  std::string pending;
  char chunk[64 * 1024];
  size_t reads = 0;
  while (bodies.size() < count) {
    ssize_t n = ::recv(pair.peer, chunk, slow ? 1024 : sizeof(chunk), 0);
    if (n <= 0) throw std::runtime_error("peer receive failed");
    pending.append(chunk, static_cast<size_t>(n));
    if (slow && ++reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t at = 0;
    while (pending.size() - at >= 4) {
      int32_t length;
      std::memcpy(&length, &pending[at], 4);
      if (pending.size() - at - 4 < static_cast<size_t>(length)) break;
      bodies.push_back(pending.substr(at + 4, static_cast<size_t>(length)));
      at += 4 + static_cast<size_t>(length);
    }
    pending.erase(0, at);
  }
  return bodies;
}

// Several threads send numbered frames of mixed shapes (one view, many small
// views that are copied into one piece, a frame above the coalescing bound)
// at once, to a peer that reads fast or slowly, waiting for each frame or
// (staged) mostly not: every frame arrives once, whole, and each sender's
// frames in the order it sent them, staged ones and waiting ones mixed.
TEST(TCPConnectionCoalescing, FramesOfManySendersArriveIntactInEachSendersOrder) {
  struct Case {
    const char* name;
    bool slowReader;
    int senders;
    int framesEach;
    bool staged;  // all but every fifth frame sent without waiting
  };
  const Case cases[] = {
      {"fast reader, 8 senders", false, 8, 1000, false},
      {"slow reader, 4 senders", true, 4, 200, false},
      {"fast reader, 8 senders, staged", false, 8, 1000, true},
      {"slow reader, 4 senders, staged", true, 4, 400, true},
      {"fast reader, 1 sender, staged", false, 1, 4000, true},
  };
  const size_t sizes[] = {12, 100, 100, 900, 3000, 70 * 1024};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Recorder recorder;
    ConnectedPair pair(loop);
    std::atomic<int> raised{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < c.senders; sender++) {
      senders.emplace_back([&, sender] {
        for (int number = 0; number < c.framesEach; number++) {
          std::string body = numberedBody(sender, number, sizes[(number + sender) % 6]);
          // Every third frame in views of 10 bytes, the rest in one view.
          const size_t piece = number % 3 == 0 ? 10 : body.size();
          std::vector<std::unique_ptr<BufferGC>> views;
          std::list<BufferGC*> list;
          for (size_t at = 0; at < body.size(); at += piece) {
            views.emplace_back(new BufferGC(&body[at], static_cast<int>(std::min(piece, body.size() - at)), nullptr));
            list.push_back(views.back().get());
          }
          try {
            if (c.staged && number % 5 != 0) {
              pair.connection->stagePacket(nullptr, 0, &list, static_cast<int>(body.size()), &recorder);
            } else {
              pair.connection->sendPacket(&list, static_cast<int>(body.size()), &recorder);
            }
          } catch (core::net::TCPConnectionIOException* e) {
            raised++;
            delete e;
            return;
          }
        }
      });
    }
    std::vector<std::string> bodies =
        receiveFrames(pair, static_cast<size_t>(c.senders) * static_cast<size_t>(c.framesEach), c.slowReader);
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(raised.load(), 0);
    std::vector<int> next(static_cast<size_t>(c.senders), 0);
    for (const std::string& body : bodies) {
      ASSERT_GE(body.size(), 5u);
      int sender = body[0];
      int number;
      std::memcpy(&number, &body[1], 4);
      ASSERT_TRUE(sender >= 0 && sender < c.senders) << sender;
      ASSERT_EQ(number, next[sender]) << "sender " << sender << " out of order";
      ASSERT_EQ(body, numberedBody(sender, number, sizes[(number + sender) % 6])) << "frame damaged";
      next[sender]++;
    }
    for (int sender = 0; sender < c.senders; sender++) EXPECT_EQ(next[sender], c.framesEach);
    loop.drain();
    std::lock_guard<std::mutex> guard(recorder.m);
    EXPECT_TRUE(recorder.errors.empty());
  }
}

// A frame on an idle connection leaves at once, sent waiting or staged (with
// a prefix): each frame is sent only after the peer has received the one
// before, so a writer that waited for company would never see the next
// frame arrive. The staged one's views may go as soon as the call returns.
TEST(TCPConnectionCoalescing, AFrameOnAnIdleConnectionLeavesWithoutWaitingForMore) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "waiting");
    EventLoop loop;
    Recorder recorder;
    ConnectedPair pair(loop);
    const std::string prefix = "head:";
    for (int number = 0; number < 200; number++) {
      std::string body = numberedBody(0, number, 100);
      {
        BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
        std::list<BufferGC*> list{&view};
        const int total = static_cast<int>(prefix.size() + body.size());
        if (staged) {
          pair.connection->stagePacket(prefix.data(), static_cast<int>(prefix.size()), &list, total, &recorder);
          std::fill(body.begin(), body.end(), 'x');
        } else {
          pair.connection->sendPacket(prefix.data(), static_cast<int>(prefix.size()), &list, total, &recorder);
        }
      }
      struct pollfd readable = {pair.peer, POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 20000), 1) << "frame " << number << " never left";
      ASSERT_EQ(pair.peerReceive(4 + prefix.size() + 100), frame(prefix + numberedBody(0, number, 100)));
    }
  }
}

// Frames staged while a flush scope lives on the thread stay staged until
// the scope that held their flush ends (an inner scope's end sends none of
// them), and then leave, whole and in order.
TEST(TCPConnectionCoalescing, FramesStagedInAFlushScopeLeaveWhenItEnds) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  auto stage = [&](int number) {
    std::string body = numberedBody(0, number, 100);
    BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
    std::list<BufferGC*> list{&view};
    pair.connection->stagePacket(nullptr, 0, &list, static_cast<int>(body.size()), &recorder);
  };
  auto nothingArrived = [&] {
    struct pollfd readable = {pair.peer, POLLIN, 0};
    return ::poll(&readable, 1, 50) == 0;
  };
  std::string expected;
  {
    core::net::TCPConnection::FlushScope outer;
    for (int number = 0; number < 3; number++) {
      stage(number);
      expected += frame(numberedBody(0, number, 100));
    }
    {
      core::net::TCPConnection::FlushScope inner;
      EXPECT_EQ(core::net::TCPConnection::FlushScope::current(), &inner);
      EXPECT_TRUE(nothingArrived());
    }
    EXPECT_EQ(core::net::TCPConnection::FlushScope::current(), &outer);
    EXPECT_TRUE(nothingArrived());
  }
  EXPECT_EQ(core::net::TCPConnection::FlushScope::current(), nullptr);
  EXPECT_EQ(pair.peerReceive(expected.size()), expected);
}

// Staged frames to a peer that stops reading: the sender never raises and
// never blocks for longer than the write time-out; the failure is reported
// once, on the loop, and later frames are dropped at once.
TEST(TCPConnectionCoalescing, StagedFramesToAPeerThatNeverReadsFailThroughTheReport) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop, 4096);
  pair.connection->setWriteTimeout(200);
  std::string body(100, 's');
  BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
  std::list<BufferGC*> list{&view};
  // Far beyond the socket buffers and the staged bound together.
  for (int i = 0; i < 40000; i++) {
    ASSERT_NO_THROW(pair.connection->stagePacket(nullptr, 0, &list, static_cast<int>(body.size()), &recorder));
  }
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.errors.size() == 1; }));
  EXPECT_EQ(recorder.errors[0], "Write timed out: the peer took no bytes for 200 ms");
  EXPECT_TRUE(loop.isLoopThread(recorder.errorThreads[0]));
  EXPECT_NO_THROW(pair.connection->stagePacket(nullptr, 0, &list, static_cast<int>(body.size()), &recorder));
  EXPECT_NO_THROW(pair.connection->sendPacket(&list, static_cast<int>(body.size()), &recorder));
  loop.drain();
  std::lock_guard<std::mutex> guard(recorder.m);
  EXPECT_EQ(recorder.errors.size(), 1u);
}

// The owner's close hands the socket the frames still staged (a stopped
// loop never runs their flush), so the peer reads them all, then the end.
TEST(TCPConnectionCoalescing, CloseSendsTheFramesStillStaged) {
  Recorder recorder;
  EventLoop loop;
  ConnectedPair pair(loop);
  std::string expected;
  // Keeps the loop's threads busy, so that no flush runs before the close.
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  for (int i = 0; i < 8; i++) boost::asio::post(loop.service(), [&gate] { std::lock_guard<std::mutex> g(gate); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int number = 0; number < 50; number++) {
    std::string body = numberedBody(2, number, 100);
    BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
    std::list<BufferGC*> list{&view};
    pair.connection->stagePacket(nullptr, 0, &list, static_cast<int>(body.size()), &recorder);
    expected += frame(body);
  }
  pair.connection->close();
  held.unlock();
  EXPECT_EQ(pair.peerReceive(expected.size()), expected);
  char byte;
  EXPECT_EQ(::recv(pair.peer, &byte, 1, 0), 0) << "more than the staged frames arrived";
}

// A handler takes the frames already received behind its own without a
// read each: whole ones only, in order, none beyond the frame limit; the
// next read gets what was not taken.
TEST(TCPConnectionRead, AHandlerTakesTheFramesAlreadyReceivedBehindItsOwn) {
  struct Taker : Recorder {
    std::vector<std::string> taken;
    std::string peeked;
    void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override {
      if (taken.empty()) {
        int32_t peekedSize = 0;
        const char* body = connection->receivedFrame(&peekedSize);
        if (body != nullptr) peeked.assign(body, static_cast<size_t>(peekedSize));
        int32_t takenSize = 0;
        while (char* next = connection->takeReceivedFrame(&takenSize)) {
          taken.emplace_back(next, static_cast<size_t>(takenSize));
          delete[] next;
        }
        taken.emplace_back("|");
      }
      Recorder::onReadDataPacket(buf, size, connection);
    }
  };
  EventLoop loop;
  Taker taker;
  taker.rearmPackets = true;
  ConnectedPair pair(loop);
  pair.connection->setFrameLimit(100);
  const std::string over(101, 'o');
  const std::string cut = frame("fifth");
  // All in one segment: three whole frames, one over the limit, a cut one.
  pair.peerSend(frame("first") + frame("second") + frame("") + frame("fourth") + frame(over).substr(0, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair.connection->readPacket(&taker);
  ASSERT_TRUE(taker.waitUntil([&] { return taker.packets.size() == 1; }));
  EXPECT_EQ(taker.peeked, "second");
  EXPECT_EQ(taker.taken, (std::vector<std::string>{"second", "", "fourth", "|"}));
  // The next read refuses the frame over the limit from its length alone.
  ASSERT_TRUE(taker.waitUntil([&] { return taker.errors.size() == 1; }));
  EXPECT_EQ(taker.packets, (std::vector<std::string>{"first"}));
}

// The frames queued behind a write in flight leave in one write; when that
// write fails, every one of their senders raises, while the frame that had
// left before raises in nobody. The peer reads the first (large) frame
// exactly, then stops: the batch behind it cannot fit the small socket
// buffers and fails after the write time-out. Later sends are dropped.
TEST(TCPConnectionCoalescing, AFailedWriteFailsEveryFrameItCarriedAndNoneThatHadLeft) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop, 4096);
  pair.connection->setWriteTimeout(300);
  std::string large(2 << 20, 'L');
  BufferGC largeView(&large[0], static_cast<int>(large.size()), nullptr);
  std::list<BufferGC*> largeList{&largeView};
  std::atomic<int> largeRaised{0};
  std::thread first([&] {
    try {
      pair.connection->sendPacket(&largeList, static_cast<int>(large.size()), &recorder);
    } catch (core::net::TCPConnectionIOException* e) {
      largeRaised++;
      delete e;
    }
  });
  // The large frame is in flight once its first bytes arrive.
  EXPECT_EQ(pair.peerReceive(4), lengthHeader(static_cast<int32_t>(large.size())));
  const int queued = 3;  // 3 x 20 KiB: one batch, far above the buffers
  std::vector<std::string> bodies;
  for (int i = 0; i < queued; i++) bodies.push_back(numberedBody(1, i, 20 * 1024));
  std::atomic<int> queuedRaised{0};
  std::vector<std::string> reasons(queued);
  std::vector<std::thread> senders;
  for (int i = 0; i < queued; i++) {
    senders.emplace_back([&, i] {
      BufferGC view(&bodies[i][0], static_cast<int>(bodies[i].size()), nullptr);
      std::list<BufferGC*> list{&view};
      try {
        pair.connection->sendPacket(&list, static_cast<int>(bodies[i].size()), &recorder);
      } catch (core::net::TCPConnectionIOException* e) {
        queuedRaised++;
        reasons[i] = e->getMessage();
        delete e;
      }
    });
  }
  // The queued senders are waiting behind the large frame (which cannot
  // finish while the peer reads nothing) long before this pause ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pair.peerReceive(large.size()), large);
  first.join();
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(largeRaised.load(), 0) << "the frame that had left raised";
  EXPECT_EQ(queuedRaised.load(), queued) << "not every frame of the failed write raised";
  for (const std::string& reason : reasons) EXPECT_EQ(reason, "Write timed out: the peer took no bytes for 300 ms");
  char byte = 'x';
  EXPECT_NO_THROW(pair.connection->sendRaw(&byte, 1, &recorder));
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.errors.size() == 1; }));
  EXPECT_EQ(recorder.errors[0], "Write timed out: the peer took no bytes for 300 ms");
}

// A peer that accepts and never reads: the writer's sends fail once the
// buffers are full and the write time-out has passed, as on a broken
// connection (raised in the writer, reported once on the loop), instead of
// blocking the writer for ever.
TEST(TCPConnectionCoalescing, AWriteToAPeerThatNeverReadsFailsAfterTheTimeOut) {
  EventLoop loop;
  Recorder recorder;
  ConnectedPair pair(loop);
  pair.connection->setWriteTimeout(200);
  std::string body(64 * 1024, 'n');
  BufferGC view(&body[0], static_cast<int>(body.size()), nullptr);
  std::list<BufferGC*> list{&view};
  std::mutex m;
  std::condition_variable cv;
  bool raised = false;
  std::string reason;
  std::thread writer([&] {
    // Bounded: the socket buffers take a few MiB at most.
    for (int i = 0; i < 100000; i++) {
      try {
        pair.connection->sendPacket(&list, static_cast<int>(body.size()), &recorder);
      } catch (core::net::TCPConnectionIOException* e) {
        std::lock_guard<std::mutex> guard(m);
        raised = true;
        reason = e->getMessage();
        delete e;
        cv.notify_all();
        return;
      }
    }
  });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return raised; })) << "the writer still blocks";
  }
  if (!raised) pair.closePeer();  // frees the writer for the join
  writer.join();
  EXPECT_EQ(reason, "Write timed out: the peer took no bytes for 200 ms");
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.errors.size() == 1; }));
  EXPECT_TRUE(loop.isLoopThread(recorder.errorThreads[0]));
  EXPECT_EQ(recorder.errorConnections[0], pair.connection);
}

}  // namespace
