#include "core/net/TCPConnection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/lang/Guard.h"
#include "core/lang/Lock.h"
#include "core/lang/SpinLock.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/util/Logging.h"
#include "corvalinthus/utils/BufferGC.h"

namespace core {
namespace net {

namespace {

// A frame body starts at most this large and doubles as its bytes arrive,
// so memory follows the bytes received rather than the announced length.
// Large enough for a whole data packet of the default 64 KiB batches, whose
// body would otherwise be copied once more when it grew.
const int32_t kInitialBodyCapacity = 256 * 1024;

// Packet reads take up to this many bytes beyond the current frame from the
// socket at once; the next reads are served from them first.
const int32_t kReadAheadSize = 64 * 1024;
// After a frame of at least kLargeFrame bytes the read-ahead shrinks to
// kLargeFrameReadAhead: bodies that large are read straight into their own
// buffer, and whatever the read-ahead holds of them is copied once more.
const int32_t kLargeFrame = 16 * 1024;
const int32_t kLargeFrameReadAhead = 512;

// Reads a completion runs back to back from bytes already received before
// it lets the loop's other handlers run.
const int kReadsPerTurn = 16;

// Iovecs a frame's write keeps on the stack (header and views).
const size_t kStackIovecs = 16;
// A frame of many small views (events of short payloads, each a header and
// a payload view) is copied into one buffer of the sending thread and
// written as one piece: the kernel walks a long list of small pieces far
// more slowly than it copies the same bytes in one. Frames up to
// kGatherLimit bytes whose views average at most kGatherViewSize bytes.
const int kGatherLimit = 1 << 20;
const int kGatherViewSize = 512;
const size_t kGatherMinViews = 8;

// Frames queued while a write is in flight leave together in one gather
// write of at most this many bytes (a larger frame leaves alone).
const size_t kCoalesceBytes = 64 * 1024;
// How long a queued writer spins for its turn before it sleeps.
const int kSpinMicros = 50;
// Frames of at most kStageFrameLimit bytes may be sent without waiting
// (stagePacket): copied into the connection's staged bytes, at most
// kStageBytes of them, which the next write takes in front of its own.
const size_t kStageFrameLimit = 16 * 1024;
const size_t kStageBytes = 128 * 1024;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A frame's 4-byte little-endian length.
void encodeLength(int32_t length, unsigned char* out) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<unsigned char>((static_cast<uint32_t>(length) >> (8 * i)) & 0xff);
}

int32_t decodeLength(const unsigned char* in) {
  const uint32_t raw = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                       (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
  int32_t length;
  std::memcpy(&length, &raw, sizeof(length));
  return length;
}

// One frame (or raw write) waiting in a connection's write queue; it lives
// on its writer's stack, which waits until the frame has left or failed.
struct PendingWrite {
  PendingWrite(struct iovec* iov, int count) : iov(iov), count(count) {
    for (int i = 0; i < count; i++) bytes += iov[i].iov_len;
  }
  struct iovec* iov;
  int count;
  size_t bytes = 0;
  PendingWrite* next = nullptr;
  // kWaiting until the leader settles it; set under the queue lock, read
  // by its own thread without it while it spins.
  std::atomic<int> outcome{kWaiting};
  bool sleeping = false;  // under the queue lock: its thread waits on `wake`
  std::condition_variable wake;

  static const int kWaiting = 0;
  static const int kLead = 1;     // its thread writes the queue's head now
  static const int kWritten = 2;
  static const int kFailed = 3;   // the write that carried it failed
  static const int kDropped = 4;  // queued behind a failed write
};

}  // namespace

struct TCPConnection::State {
  State(boost::asio::ip::tcp::socket* s, log4cxx::LoggerPtr logger)
      : logger(std::move(logger)), socket(s), executor(s->get_executor()) {}

  // Here rather than in the connection: writers log after it may be gone.
  log4cxx::LoggerPtr logger;

  std::unique_ptr<boost::asio::ip::tcp::socket> socket PT_GUARDED_BY(socketLock);
  // Where error reports of writers are delivered.
  boost::asio::any_io_executor executor;
  // The owner's connection object, handed to callbacks while not detached.
  TCPConnection* connection = nullptr;
  std::atomic<bool> detached{false};
  // Set by the owner's close(): the failures that close provokes (the
  // aborted read, writes after it) are the owner's own doing, not the
  // network's, and are not reported.
  std::atomic<bool> closedByOwner{false};
  // Taken once, by the failure report that is delivered or by
  // closeUnreported, whichever comes first.
  std::atomic<bool> reportTaken{false};

  // Guards the socket object itself: starting a read, shutdown and close
  // (asio's socket is not safe for concurrent use). Never held across a
  // blocking call.
  core::lang::Lock socketLock;

  // Held across every system call of a write, and by close so that a
  // writer never sees its descriptor closed and reused under it.
  core::lang::Lock senderLock;

  // The frames waiting to be written, oldest first, and whether a writer
  // (the leader) is writing. Guards also the fields of every queued
  // PendingWrite but its outcome's reads by its own thread. A std::mutex:
  // waiters sleep on condition variables of their own.
  std::mutex queueLock;
  PendingWrite* queueHead = nullptr;  // guarded by queueLock
  PendingWrite* queueTail = nullptr;  // guarded by queueLock
  bool writing = false;               // guarded by queueLock
  bool errorState = false;            // guarded by queueLock: a write failed
  std::string errorMessage;           // guarded by queueLock: that write's failure
  // Frames sent without waiting, in the order they were sent, that no
  // write has taken yet; guarded by queueLock. Every write takes all of
  // them, in front of the frames it carries from the queue.
  std::vector<char> staged;
  // The staged bytes the write in flight carries; touched only by the
  // writer that holds `writing`.
  std::vector<char> inFlight;
  bool flushPosted = false;               // guarded by queueLock: a flush waits on the loop
  EventHandler* stageHandler = nullptr;   // guarded by queueLock: told when a flush fails
  // Senders waiting for room in `staged` (with queueLock): woken whenever a
  // write takes the staged bytes, the connection goes idle or fails.
  std::condition_variable roomFreed;
  // A write that cannot hand the kernel a byte for this long fails.
  std::atomic<int> writeTimeoutMs{kDefaultWriteTimeoutMs};

  core::lang::SpinLock outstandingRequestsLock;
  // Reads and writes in progress, the first failure not yet reported, and
  // whether the one report was made.
  int32_t outstandingRequests GUARDED_BY(outstandingRequestsLock) = 0;
  bool failureSeen GUARDED_BY(outstandingRequestsLock) = false;
  std::string failure GUARDED_BY(outstandingRequestsLock);
  EventHandler* failureHandler GUARDED_BY(outstandingRequestsLock) = nullptr;
  bool reported GUARDED_BY(outstandingRequestsLock) = false;

  // Bytes received beyond the read that asked for them, [aheadStart,
  // aheadEnd) of `ahead`. Only the one read in progress touches them; the
  // owner starts the next read after the last one completed.
  std::unique_ptr<char[]> ahead;
  int32_t aheadStart = 0;
  int32_t aheadEnd = 0;
  // Body length of the last frame read, which sizes the read-ahead.
  int32_t lastFrameLength = 0;
  // Whether a read is in progress (kReading) or not (kIdle), or whether the
  // read-ahead has been released for good once the connection was closed
  // (kReleased): a closed connection gives its read-ahead back at once, not
  // when the owner deletes it. Only an idle read-ahead is released, and a
  // read that starts after that fails without touching it.
  static const int kIdle = 0;
  static const int kReading = 1;
  static const int kReleased = 2;
  std::atomic<int> readPhase{kIdle};
  // Longer frames are refused before any of their body is read.
  std::atomic<int32_t> frameLimit{INT32_MAX};

  void begin() {
    core::lang::Guard<core::lang::SpinLock> guard(outstandingRequestsLock);
    outstandingRequests++;
  }

  // Ends one operation, remembering `error` when it failed. Returns true
  // when this operation is the one that must report; the text and handler
  // to report with are stored in *text and *handler.
  bool finish(const std::string* error, EventHandler* handler, std::string* text,
              EventHandler** reportHandler) {
    bool report = false;
    core::lang::Guard<core::lang::SpinLock> guard(outstandingRequestsLock);
    outstandingRequests--;
    if (error != nullptr && !failureSeen) {
      failureSeen = true;
      failure = *error;
      failureHandler = handler;
    }
    if (outstandingRequests == 0 && failureSeen && !reported) {
      reported = true;
      report = true;
      *text = failure;
      *reportHandler = failureHandler;
    }
    return report;
  }

  // Delivers the report on the calling thread; used only on the event loop.
  void deliverReport(std::string text, EventHandler* handler) {
    if (!detached.load() && !closedByOwner.load() && !reportTaken.exchange(true)) {
      handler->onReadWriteError(&text[0], connection);
    }
  }

  // Delivers the report on the event loop (from a writer's thread).
  static void postReport(std::shared_ptr<State> state, std::string text, EventHandler* handler) {
    boost::asio::post(state->executor, [state, text, handler]() mutable {
      state->deliverReport(std::move(text), handler);
    });
  }

  // A read has ended (completed or failed); a released read-ahead stays so,
  // and one the owner's close could not release during the read goes now.
  void readEnded() {
    int reading = kReading;
    readPhase.compare_exchange_strong(reading, kIdle);
    if (closedByOwner.load()) releaseReadAhead();
  }

  // Gives the read-ahead back unless a read is in progress (that read's end
  // gives it back then).
  void releaseReadAhead() {
    int idle = kIdle;
    if (!readPhase.compare_exchange_strong(idle, kReleased)) return;
    ahead.reset();
    aheadStart = aheadEnd = 0;
  }

  // The socket's descriptor, -1 once closed. The caller holds senderLock,
  // so that close cannot make it another file's meanwhile.
  int descriptor() {
    core::lang::Guard<core::lang::Lock> guard(socketLock);
    return socket->is_open() ? socket->native_handle() : -1;
  }

  // Wakes a writer blocked on a slow or dead peer and a pending read.
  void shutdownStream() {
    core::lang::Guard<core::lang::Lock> guard(socketLock);
    if (socket->is_open()) {
      ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
  }
};

namespace {

typedef TCPConnection::State State;

enum class ReadKind { kPacket, kRaw, kRawSome };

// One read in progress; kept alive by the completion handler that holds it.
struct ReadOperation {
  std::shared_ptr<State> state;
  EventHandler* handler;
  ReadKind kind;
  bool inBody = false;            // a packet read past its header
  unsigned char header[4] = {0, 0, 0, 0};
  char* buf = nullptr;            // body or the caller's raw buffer
  int32_t length = 0;             // bytes wanted in total
  int32_t capacity = 0;           // bytes allocated in `buf` (packets)
  int32_t received = 0;           // bytes in header or buf so far
  bool callerKeepsBuffer = false; // a raw buffer that is never freed here
  int32_t wanted = 0;             // room in the target of the socket read in progress
};

// Goes on with a read: from bytes already received, else from the socket.
// chained: called by the read machinery itself (a read's completion, or
// the frames after it on this thread), whose handler ends right after;
// false for a read started by its owner, whose handler may go on for long.
void continueRead(std::shared_ptr<ReadOperation> op, bool chained = true);

// The completion of a socket read that a connection's own read chain
// started. It is the continuation of the handler that asked for it, so the
// loop keeps it on the asking thread when the read completes at once,
// instead of queueing it for all threads and waking an idle one for every
// frame (on a busy node that wake-up cost more than reading the frame).
// Only for chained reads: the kept completion waits until the asking
// handler ends, which a handler of the owner (a processing pass, a send
// that waits for its peer) could make long.
template <class F>
struct ReadCompletion {
  F fn;
  void operator()(const boost::system::error_code& error, std::size_t bytes) { fn(error, bytes); }
  friend bool asio_handler_is_continuation(ReadCompletion*) { return true; }
};
template <class F>
ReadCompletion<F> readCompletion(F fn) {
  return ReadCompletion<F>{std::move(fn)};
}

// A completion of one connection's read running on this thread. A read that
// its handler starts on the same connection is kept here and started after
// the handler returned: never inside the handler, and without a trip
// through the loop's queue (which polls the reactor) for every frame that
// is already received.
struct Trampoline {
  State* state;
  std::shared_ptr<ReadOperation> next;
};
thread_local Trampoline* trampoline = nullptr;

// Continues the read from the loop's queue, behind the handlers waiting.
void continueLater(std::shared_ptr<ReadOperation> op);

// Runs fn() for a read of `state` on the loop, then every read its handlers
// started on this thread, one after the other rather than nested.
template <class F>
void runCompletion(State* state, F fn) {
  if (trampoline != nullptr) {
    fn();
    return;
  }
  Trampoline current{state, nullptr};
  // However this frame is left, a throwing handler included, the thread's
  // pointer must not outlive `current`.
  struct Reset {
    ~Reset() { trampoline = nullptr; }
  } reset;
  trampoline = &current;
  fn();
  for (int turns = 1; current.next; ++turns) {
    std::shared_ptr<ReadOperation> next = std::move(current.next);
    current.next = nullptr;
    if (turns == kReadsPerTurn) {
      // The rest waits behind the handlers queued meanwhile (the slices'
      // processing tasks on a node), so that a full read-ahead does not
      // queue events faster than they are processed.
      trampoline = nullptr;
      continueLater(std::move(next));
      return;
    }
    continueRead(std::move(next));
  }
}

void continueLater(std::shared_ptr<ReadOperation> op) {
  boost::asio::any_io_executor executor = op->state->executor;
  boost::asio::defer(executor, [op]() { runCompletion(op->state.get(), [&]() { continueRead(op); }); });
}

void failRead(const std::shared_ptr<ReadOperation>& op, const std::string& reason) {
  if (!op->callerKeepsBuffer) delete[] op->buf;
  op->buf = nullptr;
  op->state->readEnded();
  std::string text;
  EventHandler* handler = nullptr;
  if (op->state->finish(&reason, op->handler, &text, &handler)) {
    op->state->deliverReport(std::move(text), handler);
  }
}

void completeRead(const std::shared_ptr<ReadOperation>& op, int32_t size) {
  State* state = op->state.get();
  std::string text;
  EventHandler* handler = nullptr;
  bool report = state->finish(nullptr, op->handler, &text, &handler);
  char* buf = op->buf;
  op->buf = nullptr;
  // Before the handler, which may start the next read or close the
  // connection; nothing below touches the read-ahead.
  state->readEnded();
  if (state->detached.load()) {
    if (!op->callerKeepsBuffer) delete[] buf;
  } else if (op->kind == ReadKind::kPacket) {
    op->handler->onReadDataPacket(buf, size, state->connection);
  } else {
    op->handler->onReadDataAdapter(buf, size, state->connection);
  }
  if (report) {
    state->deliverReport(std::move(text), handler);
  }
}

// Grows a packet body towards its full length as its bytes arrive.
bool growBody(ReadOperation* op) {
  int64_t grown = std::min<int64_t>(op->length, static_cast<int64_t>(op->capacity) * 2);
  char* body = new (std::nothrow) char[grown];
  if (body == nullptr) {
    return false;
  }
  std::memcpy(body, op->buf, op->received);
  delete[] op->buf;
  op->buf = body;
  op->capacity = static_cast<int32_t>(grown);
  return true;
}

// Takes the length from a completed header and prepares the body.
// Returns false (with *reason set) for a length we refuse.
bool startBody(ReadOperation* op, std::string* reason) {
  const int32_t length = decodeLength(op->header);
  if (length < 0) {
    *reason = "Invalid frame length " + std::to_string(length);
    return false;
  }
  int32_t limit = op->state->frameLimit.load();
  if (length > limit) {
    *reason = "Frame length " + std::to_string(length) + " exceeds the limit of " + std::to_string(limit) +
              " bytes";
    CORV_LOG_WARN(op->state->logger, "Refusing frame and closing connection: " << *reason);
    return false;
  }
  op->inBody = true;
  op->state->lastFrameLength = length;
  op->length = length;
  op->received = 0;
  op->capacity = std::min(length, kInitialBodyCapacity);
  op->buf = new (std::nothrow) char[op->capacity];
  if (op->buf == nullptr) {
    *reason = "Cannot allocate frame of length " + std::to_string(length);
    return false;
  }
  return true;
}

// Copies what the read-ahead holds into the read's target, at most what
// the read still wants. Returns the bytes taken.
int32_t takeAhead(ReadOperation* op) {
  State* state = op->state.get();
  int32_t available = state->aheadEnd - state->aheadStart;
  if (available == 0) {
    return 0;
  }
  char* target;
  int32_t room;
  if (op->kind == ReadKind::kPacket && !op->inBody) {
    target = reinterpret_cast<char*>(op->header) + op->received;
    room = 4 - op->received;
  } else if (op->kind == ReadKind::kPacket) {
    target = op->buf + op->received;
    room = op->capacity - op->received;
  } else {
    target = op->buf + op->received;
    room = op->length - op->received;
  }
  int32_t taken = std::min(available, room);
  std::memcpy(target, state->ahead.get() + state->aheadStart, taken);
  state->aheadStart += taken;
  return taken;
}

// Accounts `bytes` that arrived in the read's target. Returns true while
// the read wants more (it neither completed nor failed).
bool consume(const std::shared_ptr<ReadOperation>& op, int32_t bytes) {
  op->received += bytes;
  if (op->kind == ReadKind::kPacket && !op->inBody) {
    if (op->received < 4) {
      return true;
    }
    std::string reason;
    if (!startBody(op.get(), &reason)) {
      failRead(op, reason);
      return false;
    }
    if (op->length == 0) {
      completeRead(op, 0);
      return false;
    }
    return true;
  }
  if (op->kind == ReadKind::kRawSome || op->received == op->length) {
    completeRead(op, op->received);
    return false;
  }
  if (op->kind == ReadKind::kPacket && op->received == op->capacity && !growBody(op.get())) {
    failRead(op, "Cannot allocate frame of length " + std::to_string(op->length));
    return false;
  }
  return true;
}

void onReadSome(const std::shared_ptr<ReadOperation>& op, const boost::system::error_code& error,
                std::size_t bytes) {
  if (error) {
    failRead(op, error.message());
    return;
  }
  // The target is filled first; what did not fit went to the read-ahead,
  // which packet reads only offer the socket once it is empty.
  int32_t direct = std::min(op->wanted, static_cast<int32_t>(bytes));
  if (op->kind == ReadKind::kPacket) {
    op->state->aheadStart = 0;
    op->state->aheadEnd = static_cast<int32_t>(bytes) - direct;
  }
  if (consume(op, direct)) {
    continueRead(op);
  }
}

void continueRead(std::shared_ptr<ReadOperation> op, bool chained) {
  State* state = op->state.get();
  // Serve the read from bytes already received before asking the socket;
  // a closed connection drops them so that the read fails as it would.
  if (state->aheadStart < state->aheadEnd) {
    bool open;
    {
      core::lang::Guard<core::lang::Lock> guard(state->socketLock);
      open = state->socket->is_open();
    }
    if (!open) {
      state->aheadStart = state->aheadEnd = 0;
    }
    for (;;) {
      int32_t taken = takeAhead(op.get());
      if (taken == 0) {
        break;
      }
      if (!consume(op, taken)) {
        return;
      }
    }
  }
  // The read-ahead is empty here. Packet reads let the socket fill the
  // frame and spill what follows into the read-ahead, so that small frames
  // cost one receive for many; raw reads take exactly what they ask for.
  std::array<boost::asio::mutable_buffer, 2> targets;
  if (op->kind == ReadKind::kPacket && !op->inBody) {
    targets[0] = boost::asio::buffer(op->header + op->received, 4 - op->received);
  } else if (op->kind == ReadKind::kPacket) {
    targets[0] = boost::asio::buffer(op->buf + op->received, op->capacity - op->received);
  } else {
    targets[0] = boost::asio::buffer(op->buf + op->received, op->length - op->received);
  }
  op->wanted = static_cast<int32_t>(targets[0].size());
  try {
    core::lang::Guard<core::lang::Lock> guard(state->socketLock);
    if (!state->socket->is_open()) {
      // Closed: no read-ahead is made for a read that cannot read.
      throw std::runtime_error("Connection closed");
    }
    if (op->kind == ReadKind::kPacket) {
      if (!state->ahead) {
        state->ahead.reset(new char[kReadAheadSize]);
      }
      int32_t length = op->inBody ? op->length : state->lastFrameLength;
      targets[1] = boost::asio::buffer(state->ahead.get(),
                                       length >= kLargeFrame ? kLargeFrameReadAhead : kReadAheadSize);
    }
    auto completion = [op](const boost::system::error_code& error, std::size_t bytes) {
      runCompletion(op->state.get(), [&]() { onReadSome(op, error, bytes); });
    };
    if (chained) {
      state->socket->async_read_some(targets, readCompletion(std::move(completion)));
    } else {
      state->socket->async_read_some(targets, std::move(completion));
    }
  } catch (std::exception& e) {
    // Could not start the read: fail it on the loop, never in the caller.
    std::string reason = e.what();
    boost::asio::post(state->executor, [op, reason]() {
      runCompletion(op->state.get(), [&]() { failRead(op, reason); });
    });
  }
}

void startRead(const std::shared_ptr<State>& state, ReadKind kind, void* buf, int size,
               EventHandler* handler, bool callerKeepsBuffer = false, bool alongside = false) {
  auto op = std::make_shared<ReadOperation>();
  op->callerKeepsBuffer = callerKeepsBuffer;
  op->state = state;
  op->handler = handler;
  op->kind = kind;
  op->buf = static_cast<char*>(buf);
  op->length = size;
  state->begin();
  if (state->readPhase.exchange(State::kReading) == State::kReleased) {
    // Closed, and its read-ahead given back: fail on the loop, as a read
    // of a closed socket does.
    state->readPhase.store(State::kReleased);
    boost::asio::post(state->executor, [op]() {
      runCompletion(op->state.get(), [&]() { failRead(op, "Connection closed"); });
    });
    return;
  }
  if (kind != ReadKind::kPacket && (size < 0 || (kind == ReadKind::kRawSome && size == 0))) {
    std::string reason = "Invalid read size " + std::to_string(size);
    boost::asio::post(state->executor, [op, reason]() {
      runCompletion(op->state.get(), [&]() { failRead(op, reason); });
    });
    return;
  }
  if (!alongside && trampoline != nullptr && trampoline->state == state.get() && !trampoline->next) {
    // Started by a handler of this connection: continued once it returns.
    trampoline->next = op;
    return;
  }
  if (state->aheadStart < state->aheadEnd) {
    // Bytes already here may complete the read at once: complete it on the
    // loop, never inside the caller.
    boost::asio::post(state->executor, [op]() {
      runCompletion(op->state.get(), [&]() { continueRead(op); });
    });
    return;
  }
  continueRead(op, false);
}

// The bytes of a frame body made of `prefixSize` bytes and the views.
size_t bodyBytes(int prefixSize, const std::list<corvalinthus::utils::BufferGC*>& views) {
  size_t bytes = prefixSize > 0 ? static_cast<size_t>(prefixSize) : 0;
  for (corvalinthus::utils::BufferGC* view : views) {
    if (view->getSize() > 0) bytes += static_cast<size_t>(view->getSize());
  }
  return bytes;
}

// Copies the whole frame (length, prefix, views) to `out`, which has room
// for 4 + bodyBytes of them.
void copyFrame(int32_t length, const void* prefix, int prefixSize,
               const std::list<corvalinthus::utils::BufferGC*>& views, char* out) {
  encodeLength(length, reinterpret_cast<unsigned char*>(out));
  out += 4;
  if (prefixSize > 0) {
    std::memcpy(out, prefix, prefixSize);
    out += prefixSize;
  }
  for (corvalinthus::utils::BufferGC* view : views) {
    if (view->getSize() <= 0) continue;
    std::memcpy(out, view->getData(), view->getSize());
    out += view->getSize();
  }
}

std::string errnoText(int error) {
  return boost::system::error_code(error, boost::system::system_category()).message();
}

// Writes every byte of the iovecs to `fd`, never blocking inside the
// kernel (whether or not the event loop has switched the descriptor to
// non-blocking mode for its reads): a full socket is waited for with poll,
// at most `timeoutMs` for each step of progress. Returns 0, the errno of the
// failure, or kWriteTimedOut when the peer took no byte for that long.
const int kWriteTimedOut = -1;
int writeFully(int fd, struct iovec* iov, int count, int timeoutMs) {
  if (fd < 0) {
    return EBADF;
  }
  while (count > 0) {
    struct msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_iov = iov;
    message.msg_iovlen = std::min(count, IOV_MAX);
    ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd wait = {fd, POLLOUT, 0};
        int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno != EINTR) {
          return errno;
        }
        if (ready == 0) {
          return kWriteTimedOut;
        }
        continue;
      }
      return errno;
    }
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      iov++;
      count--;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

// Settles a queued write that is not the caller's own; called under the
// queue lock. Its thread may leave as soon as the outcome is stored, so
// nothing of it is touched after that but the wake of a sleeping one,
// which cannot leave before it has the lock back.
void settle(PendingWrite* write, int outcome) {
  bool sleeping = write->sleeping;
  write->outcome.store(outcome, std::memory_order_release);
  if (sleeping) write->wake.notify_one();
}

// Waits until the leader settles `me` or hands it the lead: a short spin
// first (a batch's write takes a few microseconds, a sleep and wake-up
// cost more), then asleep on its own condition variable.
int awaitTurn(State* s, PendingWrite* me) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  for (int spins = 1;; spins++) {
    int outcome = me->outcome.load(std::memory_order_acquire);
    if (outcome != PendingWrite::kWaiting) return outcome;
    if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    cpuRelax();
  }
  std::unique_lock<std::mutex> queue(s->queueLock);
  me->sleeping = true;
  me->wake.wait(queue, [me] { return me->outcome.load(std::memory_order_relaxed) != PendingWrite::kWaiting; });
  me->sleeping = false;
  return me->outcome.load(std::memory_order_relaxed);
}

void flushStaged(const std::shared_ptr<State>& shared, bool onLoop);

// Posts a flush of the staged bytes on the loop; called under the queue
// lock while no write is in flight. The flush counts as an operation in
// progress until it has run.
void postFlush(const std::shared_ptr<State>& shared) {
  State* s = shared.get();
  s->flushPosted = true;
  s->begin();
  if (TCPConnection::FlushScope* scope = TCPConnection::FlushScope::current()) {
    try {
      scope->hold(shared);
      return;
    } catch (const std::bad_alloc&) {
      // Not held: posted as without a scope.
    }
  }
  // As the continuation of the caller's handler when it runs on the loop:
  // the flush stays on its thread instead of waking an idle one.
  boost::asio::defer(s->executor, [shared]() { flushStaged(shared, true); });
}

// With the lead (`me` heads the queue, or null for a write of the staged
// bytes alone): takes every staged byte and the queue's first frames, at
// most kCoalesceBytes of them (or one larger frame) and IOV_MAX iovecs,
// writes them in one gather write and settles them. Then the lead passes
// to the next queued frame; else, when frames were staged meanwhile, to the
// caller when it is a flush (`flushing`, which returns kLead to write
// again) or to a flush posted on the loop; else the connection is idle.
// Returns me's outcome (the write's for a null me).
int leadWrite(const std::shared_ptr<State>& shared, PendingWrite* me, bool flushing) {
  State* s = shared.get();
  PendingWrite* batch;
  int iovecs = 0;
  int frames = 0;
  {
    std::lock_guard<std::mutex> queue(s->queueLock);
    batch = s->queueHead;
    if (batch != nullptr) {
      PendingWrite* last = batch;
      size_t bytes = batch->bytes;
      iovecs = batch->count;
      frames = 1;
      while (last->next != nullptr && bytes + last->next->bytes <= kCoalesceBytes &&
             iovecs + last->next->count < IOV_MAX) {
        last = last->next;
        bytes += last->bytes;
        iovecs += last->count;
        frames++;
      }
      s->queueHead = last->next;
      if (s->queueHead == nullptr) s->queueTail = nullptr;
      last->next = nullptr;
    }
    s->inFlight.clear();
    if (!s->staged.empty()) {
      s->inFlight.swap(s->staged);
      s->roomFreed.notify_all();
    }
  }
  // One frame is written from its own iovecs; several, or staged bytes and
  // frames, from a copy of theirs, which keeps its size for the thread's
  // next batch.
  thread_local std::vector<struct iovec> gathered;
  struct iovec* iov = batch != nullptr ? batch->iov : nullptr;
  int error = 0;
  if (frames > 1 || !s->inFlight.empty()) {
    try {
      gathered.clear();
      if (!s->inFlight.empty()) {
        gathered.push_back({s->inFlight.data(), s->inFlight.size()});
        iovecs++;
      }
      for (PendingWrite* w = batch; w != nullptr; w = w->next) {
        gathered.insert(gathered.end(), w->iov, w->iov + w->count);
      }
      iov = gathered.data();
    } catch (const std::bad_alloc&) {
      // The batch fails as a write would; the queue is settled below.
      error = ENOMEM;
    }
  }
  const int timeoutMs = s->writeTimeoutMs.load(std::memory_order_relaxed);
  if (error == 0 && iovecs > 0) {
    core::lang::Guard<core::lang::Lock> sending(s->senderLock);
    error = writeFully(s->descriptor(), iov, iovecs, timeoutMs);
  }
  std::lock_guard<std::mutex> queue(s->queueLock);
  const int outcome = error == 0 ? PendingWrite::kWritten : PendingWrite::kFailed;
  if (error != 0) {
    s->errorState = true;
    s->errorMessage = error == kWriteTimedOut
                          ? "Write timed out: the peer took no bytes for " + std::to_string(timeoutMs) + " ms"
                          : errnoText(error);
  }
  for (PendingWrite* w = batch; w != nullptr;) {
    PendingWrite* next = w->next;
    if (w != me) settle(w, outcome);
    w = next;
  }
  if (error != 0) {
    // Frames queued or staged behind a failed write are dropped, as a
    // write that starts after the failure would be.
    for (PendingWrite* w = s->queueHead; w != nullptr;) {
      PendingWrite* next = w->next;
      settle(w, PendingWrite::kDropped);
      w = next;
    }
    s->queueHead = s->queueTail = nullptr;
    s->staged.clear();
  }
  if (s->queueHead != nullptr) {
    settle(s->queueHead, PendingWrite::kLead);
    return outcome;
  }
  if (!s->staged.empty()) {
    if (flushing) return PendingWrite::kLead;
    if (!s->flushPosted) postFlush(shared);
  }
  s->writing = false;
  s->roomFreed.notify_all();
  return outcome;
}

// Ends one write of `eventHandler` with its outcome: counts it finished and
// makes the connection's failure report when it is the last operation in
// progress, on the loop. Returns the failure's reason for a failed or
// dropped write.
std::string finishWrite(const std::shared_ptr<State>& shared, int outcome, EventHandler* eventHandler,
                        bool onLoop) {
  State* s = shared.get();
  std::string reason;
  if (outcome == PendingWrite::kFailed || outcome == PendingWrite::kDropped) {
    std::lock_guard<std::mutex> queue(s->queueLock);
    reason = s->errorMessage;
  }
  std::string text;
  EventHandler* reportHandler = nullptr;
  if (s->finish(outcome == PendingWrite::kFailed ? &reason : nullptr, eventHandler, &text, &reportHandler)) {
    if (onLoop) {
      s->deliverReport(std::move(text), reportHandler);
    } else {
      State::postReport(shared, std::move(text), reportHandler);
    }
  }
  return reason;
}

// The flush of staged bytes posted on the loop: writes them (and whatever
// is staged while it writes) unless another write has taken them.
void flushStaged(const std::shared_ptr<State>& shared, bool onLoop) {
  State* s = shared.get();
  int outcome = PendingWrite::kWritten;
  EventHandler* handler = nullptr;
  bool lead = false;
  {
    std::lock_guard<std::mutex> queue(s->queueLock);
    s->flushPosted = false;
    handler = s->stageHandler;
    if (!s->writing && !s->staged.empty() && !s->errorState) {
      s->writing = true;
      lead = true;
    }
  }
  while (lead) {
    outcome = leadWrite(shared, nullptr, true);
    lead = outcome == PendingWrite::kLead;
  }
  finishWrite(shared, outcome, handler, onLoop);
}

thread_local TCPConnection::FlushScope* innermostFlushScope = nullptr;
// The flushes the thread's scopes hold, the innermost scope's last; kept
// for the thread's next scopes, so holding one allocates nothing once the
// thread has held as many.
thread_local std::vector<std::shared_ptr<State>> heldFlushes;

}  // namespace

TCPConnection::FlushScope::FlushScope() : outer(innermostFlushScope), first(heldFlushes.size()) {
  innermostFlushScope = this;
}

TCPConnection::FlushScope::~FlushScope() {
  innermostFlushScope = outer;
  // Not necessarily a thread of the connection's loop: a failure report
  // goes there.
  while (heldFlushes.size() > first) {
    std::shared_ptr<State> shared = std::move(heldFlushes.back());
    heldFlushes.pop_back();
    flushStaged(shared, false);
  }
}

TCPConnection::FlushScope* TCPConnection::FlushScope::current() { return innermostFlushScope; }

void TCPConnection::FlushScope::hold(std::shared_ptr<State> state) { heldFlushes.push_back(std::move(state)); }

TCPConnection::TCPConnection(boost::asio::ip::tcp::socket* socket, int index)
    : logger(core::util::getLogger("core.net.TCPConnection")),
      state(std::make_shared<State>(socket, logger)),
      index(index),
      markedForClosing(false) {
  state->connection = this;
}

TCPConnection::~TCPConnection() {
  state->detached.store(true);
  state->shutdownStream();
  core::lang::Guard<core::lang::Lock> sending(state->senderLock);
  core::lang::Guard<core::lang::Lock> guard(state->socketLock);
  boost::system::error_code ignored;
  state->socket->close(ignored);
}

void TCPConnection::sendPacket(std::list<corvalinthus::utils::BufferGC*>* buffersGC, int totalSize,
                               EventHandler* eventHandler) {
  sendPacket(nullptr, 0, buffersGC, totalSize, eventHandler);
}

void TCPConnection::sendPacket(const void* prefix, int prefixSize,
                               std::list<corvalinthus::utils::BufferGC*>* buffersGC, int totalSize,
                               EventHandler* eventHandler) {
  const size_t views = buffersGC->size();
  // A length that does not match the views is written as given, from the
  // views themselves.
  if (views >= kGatherMinViews && totalSize >= 0 && totalSize <= kGatherLimit &&
      static_cast<size_t>(totalSize) <= views * kGatherViewSize &&
      bodyBytes(prefixSize, *buffersGC) == static_cast<size_t>(totalSize)) {
    // The buffer grows to the largest such frame the thread sent and stays.
    thread_local std::unique_ptr<char[]> gathered;
    thread_local int gatheredCapacity = 0;
    const int frameSize = 4 + totalSize;
    if (gatheredCapacity < frameSize) {
      gathered.reset(new char[frameSize]);
      gatheredCapacity = frameSize;
    }
    copyFrame(totalSize, prefix, prefixSize, *buffersGC, gathered.get());
    struct iovec whole = {gathered.get(), static_cast<size_t>(frameSize)};
    write(&whole, 1, eventHandler);
    return;
  }
  unsigned char header[4];
  encodeLength(totalSize, header);
  // Frames usually have a few views: their iovecs stay on the stack, so a
  // send allocates nothing.
  struct iovec onStack[kStackIovecs];
  std::vector<struct iovec> onHeap;
  struct iovec* iov = onStack;
  if (buffersGC->size() + 2 > kStackIovecs) {
    onHeap.resize(buffersGC->size() + 2);
    iov = onHeap.data();
  }
  int count = 0;
  iov[count++] = {header, sizeof(header)};
  if (prefixSize > 0) iov[count++] = {const_cast<void*>(prefix), static_cast<size_t>(prefixSize)};
  for (corvalinthus::utils::BufferGC* buffer : *buffersGC) {
    if (buffer->getSize() > 0) {
      iov[count++] = {buffer->getData(), static_cast<size_t>(buffer->getSize())};
    }
  }
  write(iov, count, eventHandler);
}

void TCPConnection::sendRaw(void* buf, int size, EventHandler* eventHandler) {
  struct iovec iov = {buf, size > 0 ? static_cast<size_t>(size) : 0};
  write(&iov, 1, eventHandler);
}

void TCPConnection::stagePacket(const void* prefix, int prefixSize,
                                std::list<corvalinthus::utils::BufferGC*>* buffersGC, int totalSize,
                                EventHandler* eventHandler) {
  // A length that does not match the views is written as given, by the
  // waiting path.
  const size_t viewBytes = bodyBytes(prefixSize, *buffersGC);
  const size_t frameSize = 4 + viewBytes;
  if (totalSize < 0 || viewBytes != static_cast<size_t>(totalSize) || frameSize > kStageFrameLimit) {
    sendPacket(prefix, prefixSize, buffersGC, totalSize, eventHandler);
    return;
  }
  std::shared_ptr<State> shared = state;
  State* s = shared.get();
  std::unique_lock<std::mutex> queue(s->queueLock);
  for (;;) {
    if (s->errorState) {
      CORV_LOG_DEBUG(s->logger, "Dropping packet due to error: " << s->errorMessage);
      return;
    }
    if (s->staged.size() + frameSize <= kStageBytes) break;
    if (!s->writing) {
      // Full while its flush waits on the loop: this thread writes them.
      s->writing = true;
      s->stageHandler = eventHandler;
      queue.unlock();
      s->begin();
      finishWrite(shared, leadWrite(shared, nullptr, false), eventHandler, false);
      queue.lock();
      continue;
    }
    s->roomFreed.wait(queue);
  }
  const size_t at = s->staged.size();
  try {
    s->staged.resize(at + frameSize);
  } catch (const std::bad_alloc&) {
    queue.unlock();
    sendPacket(prefix, prefixSize, buffersGC, totalSize, eventHandler);
    return;
  }
  copyFrame(totalSize, prefix, prefixSize, *buffersGC, s->staged.data() + at);
  s->stageHandler = eventHandler;
  if (!s->writing && !s->flushPosted) postFlush(shared);
}

void TCPConnection::write(struct iovec* iov, int count, EventHandler* eventHandler) {
  // Our own reference: the connection may be deleted while we write.
  std::shared_ptr<State> shared = state;
  State* s = shared.get();
  s->begin();
  PendingWrite me(iov, count);
  int outcome = PendingWrite::kWaiting;
  {
    std::lock_guard<std::mutex> queue(s->queueLock);
    if (s->errorState) {
      outcome = PendingWrite::kDropped;
    } else {
      if (s->queueTail != nullptr) {
        s->queueTail->next = &me;
      } else {
        s->queueHead = &me;
      }
      s->queueTail = &me;
      if (!s->writing) {
        // Nothing in flight: this frame leaves at once.
        s->writing = true;
        outcome = PendingWrite::kLead;
      }
    }
  }
  if (outcome == PendingWrite::kWaiting) outcome = awaitTurn(s, &me);
  if (outcome == PendingWrite::kLead) outcome = leadWrite(shared, &me, false);
  std::string reason = finishWrite(shared, outcome, eventHandler, false);
  if (outcome == PendingWrite::kDropped) {
    CORV_LOG_DEBUG(s->logger, "Dropping packet due to error: " << reason);
    return;
  }
  if (outcome == PendingWrite::kFailed) {
    throw new TCPConnectionIOException(reason, this);
  }
}

void TCPConnection::setWriteTimeout(int timeoutMs) { state->writeTimeoutMs.store(timeoutMs); }

void TCPConnection::readPacket(EventHandler* eventHandler, bool alongside) {
  startRead(state, ReadKind::kPacket, nullptr, 0, eventHandler, false, alongside);
}

const char* TCPConnection::receivedFrame(int32_t* size) {
  // Only a read in progress touches the read-ahead, and the owner's handler
  // runs between two reads.
  const State* s = state.get();
  if (s->readPhase.load() != State::kIdle || s->closedByOwner.load()) return nullptr;
  const int32_t available = s->aheadEnd - s->aheadStart;
  if (available < 4) return nullptr;
  const int32_t length = decodeLength(reinterpret_cast<const unsigned char*>(s->ahead.get() + s->aheadStart));
  if (length < 0 || length > s->frameLimit.load() || length > available - 4) return nullptr;
  *size = length;
  return s->ahead.get() + s->aheadStart + 4;
}

char* TCPConnection::takeReceivedFrame(int32_t* size) {
  int32_t length = 0;
  const char* body = receivedFrame(&length);
  if (body == nullptr) return nullptr;
  // A frame of length 0 is handed over as a valid array too.
  char* frame = new (std::nothrow) char[length > 0 ? length : 1];
  if (frame == nullptr) return nullptr;
  std::memcpy(frame, body, length);
  State* s = state.get();
  s->aheadStart += 4 + length;
  s->lastFrameLength = length;
  *size = length;
  return frame;
}

void TCPConnection::readRaw(void* buf, int size, EventHandler* eventHandler, bool callerKeepsBuffer) {
  startRead(state, ReadKind::kRaw, buf, size, eventHandler, callerKeepsBuffer);
}

void TCPConnection::readRawSome(void* buf, int size, EventHandler* eventHandler) {
  startRead(state, ReadKind::kRawSome, buf, size, eventHandler);
}

void TCPConnection::setFrameLimit(int32_t limit) { state->frameLimit.store(limit); }

void TCPConnection::close() {
  state->closedByOwner.store(true);
  flushStagedNow();
  state->shutdownStream();
  boost::system::error_code error;
  {
    core::lang::Guard<core::lang::Lock> sending(state->senderLock);
    core::lang::Guard<core::lang::Lock> guard(state->socketLock);
    state->socket->close(error);
  }
  // A read in progress gives the read-ahead back when it ends.
  state->releaseReadAhead();
  if (error) {
    throw boost::system::system_error(error);
  }
}

void TCPConnection::flushStagedNow() {
  State* s = state.get();
  std::vector<char> bytes;
  {
    std::lock_guard<std::mutex> queue(s->queueLock);
    if (s->writing || s->staged.empty() || s->errorState) return;
    s->writing = true;
    bytes.swap(s->staged);
  }
  {
    core::lang::Guard<core::lang::Lock> sending(s->senderLock);
    struct iovec iov = {bytes.data(), bytes.size()};
    // Only what the socket takes without waiting: a close never stalls on
    // a peer that does not read.
    writeFully(s->descriptor(), &iov, 1, 0);
  }
  std::lock_guard<std::mutex> queue(s->queueLock);
  s->writing = false;
  s->roomFreed.notify_all();
}

std::string TCPConnection::remoteAddress() {
  boost::system::error_code error;
  boost::asio::ip::tcp::endpoint peer;
  {
    core::lang::Guard<core::lang::Lock> guard(state->socketLock);
    if (!state->socket->is_open()) return "";
    peer = state->socket->remote_endpoint(error);
  }
  if (error) return "";
  boost::asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

bool TCPConnection::closeUnreported() {
  bool unreported = !state->reportTaken.exchange(true);
  try {
    close();
  } catch (const boost::system::system_error& e) {
    CORV_LOG_DEBUG(state->logger, "Error while closing connection: " << e.what());
  }
  return unreported;
}

}  // namespace net
}  // namespace core
