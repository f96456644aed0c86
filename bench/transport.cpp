// Loopback throughput of the framed TCP transport against the physical
// limit: the same frames (4-byte little-endian length + body) sent once
// through a TCPConnection pair set up by TCPServer/TCPClient and once
// through a bare socket pair, in the same run, for 64 B, 1 KiB and 64 KiB
// bodies.
//
// Both senders write one frame per call (header and body in one gather
// write) from one thread; the last case sends on the engine's connection
// from four threads at once (their frames leave coalesced, several per
// system call) against the raw path's one thread. The engine's receiver is a TCPConnection whose
// packet reads complete on a one-thread event loop and re-arm themselves;
// the raw receiver is a thread that reads large chunks into one buffer and
// only parses the frame boundaries. The two threads run on two fixed CPUs,
// the same for both paths. Every case runs a few rounds, each
// bounded by a frame count and a time limit, and keeps the best rate
// (other work on a shared machine only ever slows a round down).
//
// Beside the rates it gives the CPU time that the sending and the receiving
// thread used per frame, which other work on a shared machine disturbs far
// less than the rates.
//
// The raw path is the floor of work per frame, not always the fastest: a
// receiver that empties the socket in one read is asleep more often when
// the next frame comes, and waking it is charged to the sender (costly on a
// virtual machine), so the engine's two reads per frame can come out ahead.
//
// Prints a table (frames/s, MB/s, engine/raw ratio per size) and writes the
// same figures as CSV to the path given as the first argument, or to
// transport.csv next to this program.
//
// Usage: bench_transport [csv-path] [seconds-per-round]
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include "BenchSupport.h"
#include "core/io/IOException.h"
#include "core/lang/String.h"
#include "core/net/EventHandler.h"
#include "core/net/StartConnectionListenerAdapterBoost.h"
#include "core/net/TCPClient.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/net/TCPServer.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"

namespace {

typedef std::chrono::steady_clock Clock;

struct Case {
  const char* name;
  int bodySize;
  long maxFrames;  // per round
  int senders;     // threads sending on the engine's one connection
};

const Case kCases[] = {
    {"64 B", 64, 4000000, 1},
    {"1 KiB", 1024, 2000000, 1},
    {"64 KiB", 64 * 1024, 60000, 1},
    // Frames that several threads send at once leave coalesced: set beside
    // the raw path's one sender and one system call per frame.
    {"64 B x4", 64, 4000000, 4},
};
const int kRounds = 9;

// Where the sending and the receiving thread run, the same two CPUs for
// both paths: on loopback the rate depends much on whether the two share a
// CPU, so leaving it to the scheduler compares different placements.
int senderCpu = -1;
int receiverCpu = -1;

void pinThisThread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Every CPU the process may use, for the senders beside the pinned one.
cpu_set_t allowedCpus;

// The last two CPUs this process may use, when it has two.
void chooseCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
  allowedCpus = set;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) return;
  senderCpu = cpus[cpus.size() - 2];
  receiverCpu = cpus[cpus.size() - 1];
}

struct Result {
  long frames = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // of the sending and the receiving thread together
  double framesPerSecond() const { return seconds > 0 ? frames / seconds : 0; }
  double cpuMicrosPerFrame() const { return frames > 0 ? cpuSeconds * 1e6 / frames : 0; }
};

// CPU time the calling thread has used, in seconds.
double threadCpuSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// What a receiver has counted, and a wait for the sender's total.
class Progress {
 public:
  void add(long frames, long bytes) {
    long total = frames_.fetch_add(frames, std::memory_order_relaxed) + frames;
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (total >= target_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> guard(m_);
      cv_.notify_all();
    }
  }
  void fail(const std::string& why) {
    std::lock_guard<std::mutex> guard(m_);
    failure_ = why;
    cv_.notify_all();
  }
  // Waits until `frames` frames arrived; false after a failure or 30 s.
  bool waitFor(long frames) {
    target_.store(frames, std::memory_order_release);
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return !failure_.empty() || frames_.load() >= frames;
    }) && failure_.empty();
  }
  long bytes() const { return bytes_.load(); }
  std::string failure() {
    std::lock_guard<std::mutex> guard(m_);
    return failure_;
  }

 private:
  std::atomic<long> frames_{0};
  std::atomic<long> bytes_{0};
  std::atomic<long> target_{LONG_MAX};
  std::mutex m_;
  std::condition_variable cv_;
  std::string failure_;
};

// Sends frames with `sendOne` from `senders` threads (this one and more,
// free to run on any CPU) until `maxFrames` in all or `seconds` elapsed, then
// waits for the receiver; the time runs from the first send to the last
// frame received, the CPU time is every sender's.
template <class Send>
Result drive(Progress& progress, long maxFrames, double seconds, Send sendOne, int senders = 1) {
  Result result;
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::atomic<long> sentTotal{0};
  std::mutex cpuLock;
  double cpuSeconds = 0;
  auto sendSome = [&](long share) {
    double cpuStart = threadCpuSeconds();
    long sent = 0;
    try {
      while (sent < share) {
        sendOne();
        sent++;
        if ((sent & 63) == 0 && Clock::now() >= deadline) break;
      }
    } catch (...) {
      progress.fail("a send failed");
    }
    sentTotal += sent;
    std::lock_guard<std::mutex> guard(cpuLock);
    cpuSeconds += threadCpuSeconds() - cpuStart;
  };
  std::vector<std::thread> more;
  for (int i = 1; i < senders; i++) {
    more.emplace_back([&] {
      pthread_setaffinity_np(pthread_self(), sizeof(allowedCpus), &allowedCpus);
      sendSome(maxFrames / senders);
    });
  }
  sendSome(maxFrames / senders);
  for (std::thread& t : more) t.join();
  if (!progress.waitFor(sentTotal.load())) {
    throw std::runtime_error("receiver did not get every frame: " + progress.failure());
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.frames = sentTotal.load();
  result.cpuSeconds = cpuSeconds;
  return result;
}

// ---------------------------------------------------------------- engine

class CountingHandler : public core::net::EventHandler {
 public:
  explicit CountingHandler(Progress& progress) : progress(progress) {}
  void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override {
    delete[] buf;
    progress.add(1, size);
    connection->readPacket(this);
  }
  void onReadDataAdapter(char* buf, int, core::net::TCPConnection*) override { delete[] buf; }
  void onReadWriteError(char* errorMessage, core::net::TCPConnection*) override {
    // The sender's close at the end of a round ends the receiver's reads.
    if (!closing.load()) progress.fail(errorMessage);
  }
  std::atomic<bool> closing{false};

 private:
  Progress& progress;
};

// Hands one accepted or connected socket over to the waiting round.
class SocketSlot : public core::net::StartConnectionListenerAdapterBoost {
 public:
  void onConnect(boost::asio::ip::tcp::socket* s) override {
    std::lock_guard<std::mutex> guard(m);
    socket = s;
    cv.notify_all();
  }
  boost::asio::ip::tcp::socket* take() {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return socket != nullptr; })) {
      throw std::runtime_error("no connection accepted");
    }
    boost::asio::ip::tcp::socket* s = socket;
    socket = nullptr;
    return s;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  boost::asio::ip::tcp::socket* socket = nullptr;
};

// A socket listening on 127.0.0.1 on a port the kernel chose; *address
// receives where it listens.
int loopbackListener(sockaddr_in* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(*address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof(*address)) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return fd;
}

int freeLoopbackPort() {
  sockaddr_in address;
  ::close(loopbackListener(&address));
  return ntohs(address.sin_port);
}

Result runEngine(const Case& c, double seconds) {
  boost::asio::io_service ios;
  auto work = boost::asio::make_work_guard(ios);
  double receiverCpuSeconds = 0;
  std::thread loop([&ios, &receiverCpuSeconds]() {
    pinThisThread(receiverCpu);
    double start = threadCpuSeconds();
    ios.run();
    receiverCpuSeconds = threadCpuSeconds() - start;
  });

  Progress progress;
  CountingHandler handler(progress);
  SocketSlot accepted, connected;
  corvalinthus::utils::TCPServerResourceReleaser releaser;
  core::lang::String host("127.0.0.1");
  int port = freeLoopbackPort();
  auto* server = new core::net::TCPServer(ios, &host, port, true, &accepted, &releaser);
  server->startBoostAsync();
  core::net::TCPClient client(ios, true);
  client.connectTo(&host, port, &connected);
  auto* sender = new core::net::TCPConnection(connected.take(), 0);
  auto* receiver = new core::net::TCPConnection(accepted.take(), 1);
  server->shutDown();
  receiver->readPacket(&handler);

  std::vector<char> body(c.bodySize, 'x');
  corvalinthus::utils::BufferGC buffer(body.data(), c.bodySize, nullptr);
  std::list<corvalinthus::utils::BufferGC*> buffers{&buffer};
  Result result;
  try {
    result = drive(progress, c.maxFrames, seconds,
                   [&]() { sender->sendPacket(&buffers, c.bodySize, &handler); }, c.senders);
  } catch (core::net::TCPConnectionIOException* e) {
    delete e;
    throw std::runtime_error("engine send failed");
  }

  handler.closing.store(true);
  delete sender;  // the receiver's pending read ends with the peer's close
  work.reset();
  loop.join();    // every completion has run: nothing refers to the receiver
  delete receiver;
  result.cpuSeconds += receiverCpuSeconds;
  return result;
}

// ---------------------------------------------------------------- raw

// Writes header and body with one writev, and the rest with more if the
// socket took only part of the frame.
void writeFrame(int fd, unsigned char* header, char* body, size_t size) {
  size_t done = 0;
  while (done < 4 + size) {
    struct iovec iov[2];
    int count = 0;
    if (done < 4) iov[count++] = {header + done, 4 - done};
    size_t bodyDone = done < 4 ? 0 : done - 4;
    iov[count++] = {body + bodyDone, size - bodyDone};
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("raw send failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

// Reads into one large buffer and walks the frame boundaries until the
// peer closes.
void rawReceive(int fd, Progress& progress) {
  std::vector<unsigned char> chunk(64 * 1024);
  unsigned char header[4];
  int headerHave = 0;
  int64_t bodyLeft = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      progress.fail(std::strerror(errno));
      return;
    }
    long frames = 0, bytes = 0;
    size_t at = 0, end = static_cast<size_t>(n);
    while (at < end) {
      if (bodyLeft > 0) {
        size_t take = std::min<size_t>(end - at, static_cast<size_t>(bodyLeft));
        at += take;
        bodyLeft -= static_cast<int64_t>(take);
        bytes += static_cast<long>(take);
        if (bodyLeft == 0) frames++;
        continue;
      }
      header[headerHave++] = chunk[at++];
      if (headerHave == 4) {
        headerHave = 0;
        bodyLeft = static_cast<int64_t>(header[0]) | (static_cast<int64_t>(header[1]) << 8) |
                   (static_cast<int64_t>(header[2]) << 16) |
                   (static_cast<int64_t>(header[3]) << 24);
        if (bodyLeft == 0) frames++;
      }
    }
    if (frames > 0 || bytes > 0) progress.add(frames, bytes);
  }
}

Result runRaw(const Case& c, double seconds) {
  sockaddr_in address;
  int listener = loopbackListener(&address);
  int out = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("raw connect failed");
  }
  int in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  Progress progress;
  double receiverCpuSeconds = 0;
  std::thread receiver([&]() {
    pinThisThread(receiverCpu);
    double start = threadCpuSeconds();
    rawReceive(in, progress);
    receiverCpuSeconds = threadCpuSeconds() - start;
  });
  std::vector<char> body(c.bodySize, 'x');
  uint32_t size = static_cast<uint32_t>(c.bodySize);
  unsigned char header[4] = {static_cast<unsigned char>(size & 0xff),
                             static_cast<unsigned char>((size >> 8) & 0xff),
                             static_cast<unsigned char>((size >> 16) & 0xff),
                             static_cast<unsigned char>((size >> 24) & 0xff)};
  Result result = drive(progress, c.maxFrames, seconds, [&]() {
    writeFrame(out, header, body.data(), body.size());
  });
  ::close(out);
  receiver.join();
  ::close(in);
  result.cpuSeconds += receiverCpuSeconds;
  return result;
}

// The best and the least of a figure over the rounds: other work on the
// machine only ever makes a round slower and costlier.
double best(const std::vector<Result>& rounds, double (Result::*figure)() const) {
  double value = 0;
  for (const Result& r : rounds) value = std::max(value, (r.*figure)());
  return value;
}
double least(const std::vector<Result>& rounds, double (Result::*figure)() const) {
  double value = (rounds.front().*figure)();
  for (const Result& r : rounds) value = std::min(value, (r.*figure)());
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string csvPath = argc > 1 ? argv[1] : benchsupport::defaultCsvPath(argv[0], "transport.csv");
  double seconds = argc > 2 ? std::atof(argv[2]) : 0.2;
  if (seconds <= 0) seconds = 0.2;
  benchsupport::quietLogs();
  chooseCpus();
  pinThisThread(senderCpu);

  struct Row {
    const Case* c;
    double engineFps, rawFps;     // best round
    double engineCpu, rawCpu;     // least CPU microseconds per frame of any round
  };
  std::vector<Row> rows;
  try {
    for (const Case& c : kCases) {
      std::vector<Result> engine, raw;
      for (int round = 0; round < kRounds; round++) {
        // Alternate the order so that neither path always runs on a warmer machine.
        if (round % 2 == 0) {
          engine.push_back(runEngine(c, seconds));
          raw.push_back(runRaw(c, seconds));
        } else {
          raw.push_back(runRaw(c, seconds));
          engine.push_back(runEngine(c, seconds));
        }
      }
      rows.push_back({&c, best(engine, &Result::framesPerSecond), best(raw, &Result::framesPerSecond),
                      least(engine, &Result::cpuMicrosPerFrame),
                      least(raw, &Result::cpuMicrosPerFrame)});
    }
  } catch (std::exception& e) {
    std::fprintf(stderr, "bench_transport: %s\n", e.what());
    return 1;
  } catch (core::io::IOException* e) {
    std::fprintf(stderr, "bench_transport: %s\n", e->getMessage().c_str());
    delete e;
    return 1;
  }

  std::FILE* csv = std::fopen(csvPath.c_str(), "w");
  if (csv == nullptr) {
    std::fprintf(stderr, "bench_transport: cannot write %s\n", csvPath.c_str());
    return 1;
  }
  std::fprintf(csv,
               "frame_bytes,engine_frames_per_s,engine_mb_per_s,raw_frames_per_s,raw_mb_per_s,ratio,"
               "engine_cpu_us_per_frame,raw_cpu_us_per_frame,cpu_ratio\n");
  std::printf("TCP transport over loopback, best of %d rounds of up to %.2f s each", kRounds, seconds);
  if (senderCpu >= 0) std::printf(", sender on CPU %d, receiver on CPU %d", senderCpu, receiverCpu);
  std::printf("\n");
  std::printf("ratio = engine/raw frames/s; CPU = us of sender and receiver thread per frame, "
              "cpu ratio = raw/engine\n");
  std::printf("%-8s %16s %12s %16s %12s %7s %11s %11s %9s\n", "frame", "engine frames/s",
              "engine MB/s", "raw frames/s", "raw MB/s", "ratio", "engine CPU", "raw CPU",
              "cpu ratio");
  for (const Row& r : rows) {
    // MB/s counts the frame's body and header, 10^6 bytes per MB.
    double frameBytes = r.c->bodySize + 4.0;
    double engineMB = r.engineFps * frameBytes / 1e6, rawMB = r.rawFps * frameBytes / 1e6;
    double ratio = r.rawFps > 0 ? r.engineFps / r.rawFps : 0;
    double cpuRatio = r.engineCpu > 0 ? r.rawCpu / r.engineCpu : 0;
    std::printf("%-8s %16.0f %12.1f %16.0f %12.1f %7.2f %11.2f %11.2f %9.2f\n", r.c->name,
                r.engineFps, engineMB, r.rawFps, rawMB, ratio, r.engineCpu, r.rawCpu, cpuRatio);
    std::fprintf(csv, "%d,%.0f,%.1f,%.0f,%.1f,%.3f,%.3f,%.3f,%.3f\n", r.c->bodySize, r.engineFps,
                 engineMB, r.rawFps, rawMB, ratio, r.engineCpu, r.rawCpu, cpuRatio);
  }
  std::fclose(csv);
  std::printf("CSV: %s\n", csvPath.c_str());
  return 0;
}
