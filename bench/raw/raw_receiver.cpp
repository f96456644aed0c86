// The receiving half of the raw loopback baseline: accepts one connection
// from raw_sender, reads it 1 MiB at a time until the sender closes, cuts the
// bytes into frames by their 4-byte length and each frame body into records
// by their headers' payloadSize, and counts them. A record or frame that
// does not add up ends the run with an error.
//
// It listens on --port (0: a free port) and prints "port=N" on a line of its
// own as soon as it listens; at the end one line:
//   raw_receiver records=N bytes=B frames=F seconds=S cpuSeconds=C
// (records and record bytes received, frames, time from the first byte to
// the end of the stream, user + system time of the process).
//
// Usage: raw_receiver [--port 0] [--host 127.0.0.1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "RawStream.h"

namespace {

const char kUsage[] = "raw_receiver [--port 0] [--host 127.0.0.1]";
const size_t kReadSize = 1 << 20;

// Cuts the stream into frames and records across reads. Only the frame
// length and the current record's header are ever carried from one read
// to the next.
class Counter {
 public:
  // False when the bytes do not form frames of whole records.
  bool add(const unsigned char* data, size_t size) {
    while (size > 0) {
      if (frameLeft == 0) {
        size_t take = std::min(size, rawstream::kFrameLengthSize - partialUsed);
        memcpy(partial + partialUsed, data, take);
        partialUsed += take;
        data += take;
        size -= take;
        if (partialUsed < rawstream::kFrameLengthSize) return true;
        int32_t length = corvalinthus::layers::recordbytes::readInt32(partial);
        partialUsed = 0;
        if (length < 0) return false;
        frameLeft = length;
        ++frames;
        continue;
      }
      if (payloadLeft > 0) {
        size_t take = static_cast<size_t>(std::min<int64_t>(payloadLeft, size));
        payloadLeft -= take;
        frameLeft -= take;
        data += take;
        size -= take;
        continue;
      }
      // A record header, possibly split across reads.
      size_t take = std::min(size, static_cast<size_t>(rawstream::kHeaderSize) - partialUsed);
      if (static_cast<int64_t>(partialUsed + take) > frameLeft) return false;
      memcpy(partial + partialUsed, data, take);
      partialUsed += take;
      data += take;
      size -= take;
      if (partialUsed < static_cast<size_t>(rawstream::kHeaderSize)) continue;
      partialUsed = 0;
      int32_t payloadSize = rawstream::EventMetadata::at(partial)->getPayloadSize();
      frameLeft -= rawstream::kHeaderSize;
      if (payloadSize < 0 || payloadSize > frameLeft) return false;
      payloadLeft = payloadSize;
      ++records;
      bytes += rawstream::kHeaderSize + payloadSize;
    }
    return true;
  }

  // True when the stream ended between frames.
  bool complete() const { return frameLeft == 0 && payloadLeft == 0 && partialUsed == 0; }

  int64_t records = 0;
  int64_t bytes = 0;
  int64_t frames = 0;

 private:
  unsigned char partial[rawstream::kHeaderSize];
  size_t partialUsed = 0;  // bytes of a frame length or record header so far
  int64_t frameLeft = 0;   // body bytes of the current frame not yet seen
  int64_t payloadLeft = 0; // payload bytes of the current record not yet seen
};

}  // namespace

int main(int argc, char** argv) {
  rawstream::Options options(argc, argv, kUsage);
  const std::string host = options.text("host", "127.0.0.1");
  const int port = static_cast<int>(options.number("port", 0, 0, 65535));

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int reuse = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (listener < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    perror("raw_receiver: listen");
    return 1;
  }
  printf("port=%d\n", ntohs(address.sin_port));
  fflush(stdout);

  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) {
    perror("raw_receiver: accept");
    return 1;
  }
  std::vector<unsigned char> buffer(kReadSize);
  Counter counter;
  int64_t first = 0;
  int64_t last = 0;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("raw_receiver: read");
      return 1;
    }
    if (n == 0) break;
    last = rawstream::nowNanos();
    if (first == 0) first = last;
    if (!counter.add(buffer.data(), static_cast<size_t>(n))) {
      fprintf(stderr, "raw_receiver: the stream does not form frames of whole records\n");
      return 1;
    }
  }
  close(fd);
  if (!counter.complete()) {
    fprintf(stderr, "raw_receiver: the stream ended inside a frame\n");
    return 1;
  }
  printf("raw_receiver records=%lld bytes=%lld frames=%lld seconds=%.6f cpuSeconds=%.6f\n",
         static_cast<long long>(counter.records), static_cast<long long>(counter.bytes),
         static_cast<long long>(counter.frames), (last - first) / 1e9, rawstream::cpuSeconds());
  return 0;
}
