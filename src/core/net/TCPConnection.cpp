#include "core/net/TCPConnection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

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
const int32_t kInitialBodyCapacity = 64 * 1024;

// Iovecs a frame's write keeps on the stack (header and views).
const size_t kStackIovecs = 16;

}  // namespace

struct TCPConnection::State {
  State(boost::asio::ip::tcp::socket* s, log4cxx::LoggerPtr logger)
      : logger(std::move(logger)), socket(s), executor(s->get_executor()) {}

  // Here rather than in the connection: writers log after it may be gone.
  log4cxx::LoggerPtr logger;

  std::unique_ptr<boost::asio::ip::tcp::socket> socket;
  // Where error reports of writers are delivered.
  boost::asio::any_io_executor executor;
  // The owner's connection object, handed to callbacks while not detached.
  TCPConnection* connection = nullptr;
  std::atomic<bool> detached{false};
  // Set by the owner's close(): the failures that close provokes (the
  // aborted read, writes after it) are the owner's own doing, not the
  // network's, and are not reported.
  std::atomic<bool> closedByOwner{false};

  // Guards the socket object itself: starting a read, shutdown and close
  // (asio's socket is not safe for concurrent use). Never held across a
  // blocking call.
  std::mutex socketLock;

  // Held for the whole of every write, and by close so that a writer never
  // sees its descriptor closed and reused under it.
  core::lang::Lock senderLock;
  bool errorState = false;   // a write failed; under senderLock
  std::string errorMessage;  // that write's failure; under senderLock

  core::lang::SpinLock outstandingRequestsLock;
  // Reads and writes in progress, the first failure not yet reported, and
  // whether the one report was made; all under outstandingRequestsLock.
  int32_t outstandingRequests = 0;
  bool failureSeen = false;
  std::string failure;
  EventHandler* failureHandler = nullptr;
  bool reported = false;

  void begin() {
    outstandingRequestsLock.lock();
    outstandingRequests++;
    outstandingRequestsLock.unlock();
  }

  // Ends one operation, remembering `error` when it failed. Returns true
  // when this operation is the one that must report; the text and handler
  // to report with are stored in *text and *handler.
  bool finish(const std::string* error, EventHandler* handler, std::string* text,
              EventHandler** reportHandler) {
    bool report = false;
    outstandingRequestsLock.lock();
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
    outstandingRequestsLock.unlock();
    return report;
  }

  // Delivers the report on the calling thread; used only on the event loop.
  void deliverReport(std::string text, EventHandler* handler) {
    if (!detached.load() && !closedByOwner.load()) {
      handler->onReadWriteError(&text[0], connection);
    }
  }

  // Delivers the report on the event loop (from a writer's thread).
  static void postReport(std::shared_ptr<State> state, std::string text, EventHandler* handler) {
    boost::asio::post(state->executor, [state, text, handler]() mutable {
      state->deliverReport(std::move(text), handler);
    });
  }

  // Wakes a writer blocked on a slow or dead peer and a pending read.
  void shutdownStream() {
    std::lock_guard<std::mutex> guard(socketLock);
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
};

void continueRead(std::shared_ptr<ReadOperation> op);

void failRead(const std::shared_ptr<ReadOperation>& op, const std::string& reason) {
  if (!op->callerKeepsBuffer) delete[] op->buf;
  op->buf = nullptr;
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
  uint32_t raw = static_cast<uint32_t>(op->header[0]) | (static_cast<uint32_t>(op->header[1]) << 8) |
                 (static_cast<uint32_t>(op->header[2]) << 16) |
                 (static_cast<uint32_t>(op->header[3]) << 24);
  int32_t length;
  std::memcpy(&length, &raw, sizeof(length));
  if (length < 0) {
    *reason = "Invalid frame length " + std::to_string(length);
    return false;
  }
  op->inBody = true;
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

void onReadSome(const std::shared_ptr<ReadOperation>& op, const boost::system::error_code& error,
                std::size_t bytes) {
  if (error) {
    failRead(op, error.message());
    return;
  }
  op->received += static_cast<int32_t>(bytes);
  if (op->kind == ReadKind::kPacket && !op->inBody) {
    if (op->received < 4) {
      continueRead(op);
      return;
    }
    std::string reason;
    if (!startBody(op.get(), &reason)) {
      failRead(op, reason);
      return;
    }
    if (op->length == 0) {
      completeRead(op, 0);
      return;
    }
    continueRead(op);
    return;
  }
  if (op->kind == ReadKind::kRawSome || op->received == op->length) {
    completeRead(op, op->received);
    return;
  }
  if (op->kind == ReadKind::kPacket && op->received == op->capacity && !growBody(op.get())) {
    failRead(op, "Cannot allocate frame of length " + std::to_string(op->length));
    return;
  }
  continueRead(op);
}

void continueRead(std::shared_ptr<ReadOperation> op) {
  boost::asio::mutable_buffer target;
  if (op->kind == ReadKind::kPacket && !op->inBody) {
    target = boost::asio::buffer(op->header + op->received, 4 - op->received);
  } else if (op->kind == ReadKind::kPacket) {
    target = boost::asio::buffer(op->buf + op->received, op->capacity - op->received);
  } else {
    target = boost::asio::buffer(op->buf + op->received, op->length - op->received);
  }
  State* state = op->state.get();
  try {
    std::lock_guard<std::mutex> guard(state->socketLock);
    state->socket->async_read_some(target,
                                   [op](const boost::system::error_code& error, std::size_t bytes) {
                                     onReadSome(op, error, bytes);
                                   });
  } catch (std::exception& e) {
    // Could not start the read: fail it on the loop, never in the caller.
    std::string reason = e.what();
    boost::asio::post(state->executor, [op, reason]() { failRead(op, reason); });
  }
}

void startRead(const std::shared_ptr<State>& state, ReadKind kind, void* buf, int size,
               EventHandler* handler, bool callerKeepsBuffer = false) {
  auto op = std::make_shared<ReadOperation>();
  op->callerKeepsBuffer = callerKeepsBuffer;
  op->state = state;
  op->handler = handler;
  op->kind = kind;
  op->buf = static_cast<char*>(buf);
  op->length = size;
  state->begin();
  if (kind != ReadKind::kPacket && (size < 0 || (kind == ReadKind::kRawSome && size == 0))) {
    std::string reason = "Invalid read size " + std::to_string(size);
    boost::asio::post(state->executor, [op, reason]() { failRead(op, reason); });
    return;
  }
  continueRead(op);
}

std::string errnoText(int error) {
  return boost::system::error_code(error, boost::system::system_category()).message();
}

// Writes every byte of the iovecs to `fd`, waiting when the descriptor is
// in non-blocking mode (the event loop switches it for the reads).
// Returns 0 or the errno of the failure.
int writeFully(int fd, struct iovec* iov, int count) {
  if (fd < 0) {
    return EBADF;
  }
  while (count > 0) {
    struct msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_iov = iov;
    message.msg_iovlen = std::min(count, IOV_MAX);
    ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd wait = {fd, POLLOUT, 0};
        if (::poll(&wait, 1, -1) < 0 && errno != EINTR) {
          return errno;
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

}  // namespace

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
  state->senderLock.lock();
  {
    std::lock_guard<std::mutex> guard(state->socketLock);
    boost::system::error_code ignored;
    state->socket->close(ignored);
  }
  state->senderLock.unlock();
}

void TCPConnection::sendPacket(std::list<corvalinthus::utils::BufferGC*>* buffersGC, int totalSize,
                               EventHandler* eventHandler) {
  unsigned char header[4] = {static_cast<unsigned char>(totalSize & 0xff),
                             static_cast<unsigned char>((totalSize >> 8) & 0xff),
                             static_cast<unsigned char>((totalSize >> 16) & 0xff),
                             static_cast<unsigned char>((totalSize >> 24) & 0xff)};
  // Frames usually have a few views: their iovecs stay on the stack, so a
  // send allocates nothing.
  struct iovec onStack[kStackIovecs];
  std::vector<struct iovec> onHeap;
  struct iovec* iov = onStack;
  if (buffersGC->size() + 1 > kStackIovecs) {
    onHeap.resize(buffersGC->size() + 1);
    iov = onHeap.data();
  }
  int count = 0;
  iov[count++] = {header, sizeof(header)};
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

void TCPConnection::write(struct iovec* iov, int count, EventHandler* eventHandler) {
  // Our own reference: the connection may be deleted while we write.
  std::shared_ptr<State> shared = state;
  State* s = shared.get();
  s->begin();
  s->senderLock.lock();
  std::string text;
  EventHandler* reportHandler = nullptr;
  if (s->errorState) {
    std::string message = s->errorMessage;
    s->senderLock.unlock();
    if (s->finish(nullptr, eventHandler, &text, &reportHandler)) {
      State::postReport(shared, std::move(text), reportHandler);
    }
    CORV_LOG_DEBUG(s->logger, "Dropping packet due to error: " << message);
    return;
  }
  int fd;
  {
    std::lock_guard<std::mutex> guard(s->socketLock);
    fd = s->socket->is_open() ? s->socket->native_handle() : -1;
  }
  int error = writeFully(fd, iov, count);
  if (error == 0) {
    s->senderLock.unlock();
    if (s->finish(nullptr, eventHandler, &text, &reportHandler)) {
      State::postReport(shared, std::move(text), reportHandler);
    }
    return;
  }
  std::string reason = errnoText(error);
  s->errorState = true;
  s->errorMessage = reason;
  s->senderLock.unlock();
  if (s->finish(&reason, eventHandler, &text, &reportHandler)) {
    State::postReport(shared, std::move(text), reportHandler);
  }
  throw new TCPConnectionIOException(reason, this);
}

void TCPConnection::readPacket(EventHandler* eventHandler) {
  startRead(state, ReadKind::kPacket, nullptr, 0, eventHandler);
}

void TCPConnection::readRaw(void* buf, int size, EventHandler* eventHandler, bool callerKeepsBuffer) {
  startRead(state, ReadKind::kRaw, buf, size, eventHandler, callerKeepsBuffer);
}

void TCPConnection::readRawSome(void* buf, int size, EventHandler* eventHandler) {
  startRead(state, ReadKind::kRawSome, buf, size, eventHandler);
}

void TCPConnection::close() {
  state->closedByOwner.store(true);
  state->shutdownStream();
  state->senderLock.lock();
  boost::system::error_code error;
  {
    std::lock_guard<std::mutex> guard(state->socketLock);
    state->socket->close(error);
  }
  state->senderLock.unlock();
  if (error) {
    throw boost::system::system_error(error);
  }
}

}  // namespace net
}  // namespace core
