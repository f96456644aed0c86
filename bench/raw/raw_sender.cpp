// The sending half of the raw loopback baseline: connects to raw_receiver
// and, for a fixed time, writes records of the engine's event layout in the
// engine's framing, as fast as one thread can. Mode "record" writes one
// frame per record (length, header and payload in one gather write, as the
// engine does with a batch threshold of one byte); mode "batch" gathers
// records into one buffer until the next would pass --frameBytes (default
// 64 KiB) and writes that buffer as one frame (a record larger than that
// goes alone). Every header carries its key, timestamp and payloadSize.
//
// At the end it closes its sending side, waits until the receiver has read
// everything and closed, and prints one line:
//   raw_sender records=N seconds=S cpuSeconds=C
// (records written, time spent writing, user + system time of the process).
//
// Usage: raw_sender --port P [--host 127.0.0.1] [--payload 100]
//                   [--mode record|batch] [--frameBytes 65536] [--seconds 3]
//                   [--noDelay 0|1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

const char kUsage[] =
    "raw_sender --port P [--host 127.0.0.1] [--payload 100] [--mode record|batch] [--frameBytes 65536] "
    "[--seconds 3] [--noDelay 0|1]";

// Writes every byte of the iovecs; false on a failed write.
bool writeAll(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = iov;
    message.msg_iovlen = count;
    ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

void putLength(unsigned char* at, int32_t length) { corvalinthus::layers::recordbytes::writeInt32(at, length); }

// One record's header at `at`: the fields a source sets on every event.
void fillHeader(unsigned char* at, int64_t number, int32_t payloadSize) {
  memset(at, 0, rawstream::kHeaderSize);
  rawstream::EventMetadata* header = rawstream::EventMetadata::at(at);
  header->setKey(static_cast<int32_t>(number % 100));
  header->setTimestamp(number + 1);
  header->setPayloadSize(payloadSize);
}

}  // namespace

int main(int argc, char** argv) {
  rawstream::Options options(argc, argv, kUsage);
  const std::string host = options.text("host", "127.0.0.1");
  const int port = static_cast<int>(options.number("port", 0, 1, 65535));
  const int payloadSize = static_cast<int>(options.number("payload", 100, 0, 1 << 20));
  const std::string mode = options.text("mode", "record");
  const int frameBytes = static_cast<int>(options.number("frameBytes", 65536, 1, 1 << 26));
  const double seconds = options.decimal("seconds", 3);
  const bool noDelay = options.number("noDelay", 0, 0, 1) != 0;
  if (port == 0 || (mode != "record" && mode != "batch")) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    perror("raw_sender: connect");
    return 1;
  }
  int flag = noDelay ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag);

  const int recordSize = rawstream::kHeaderSize + payloadSize;
  std::vector<unsigned char> payload(static_cast<size_t>(payloadSize));
  for (int i = 0; i < payloadSize; ++i) payload[i] = static_cast<unsigned char>(i % 251);
  // Batch mode: the frame's length, then its records.
  std::vector<unsigned char> frame(rawstream::kFrameLengthSize + std::max(frameBytes, recordSize));

  const int64_t started = rawstream::nowNanos();
  const int64_t deadline = started + static_cast<int64_t>(seconds * 1e9);
  int64_t records = 0;
  bool ok = true;
  int64_t now = started;
  while (ok && now < deadline) {
    // The clock is read once per round of records.
    for (int round = 0; round < 256 && ok; ++round) {
      if (mode == "record") {
        unsigned char length[rawstream::kFrameLengthSize];
        unsigned char header[rawstream::kHeaderSize];
        putLength(length, recordSize);
        fillHeader(header, records, payloadSize);
        struct iovec iov[3] = {{length, sizeof length}, {header, sizeof header}, {payload.data(), payload.size()}};
        ok = writeAll(fd, iov, payloadSize > 0 ? 3 : 2);
        ++records;
      } else {
        size_t used = rawstream::kFrameLengthSize;
        do {
          fillHeader(&frame[used], records, payloadSize);
          if (payloadSize > 0) memcpy(&frame[used + rawstream::kHeaderSize], payload.data(), payload.size());
          used += recordSize;
          ++records;
        } while (used + recordSize <= frame.size());
        putLength(frame.data(), static_cast<int32_t>(used - rawstream::kFrameLengthSize));
        struct iovec iov = {frame.data(), used};
        ok = writeAll(fd, &iov, 1);
      }
    }
    now = rawstream::nowNanos();
  }
  const double elapsed = (rawstream::nowNanos() - started) / 1e9;
  if (!ok) {
    perror("raw_sender: write");
    return 1;
  }
  // The receiver closes once it has read the last byte.
  shutdown(fd, SHUT_WR);
  char drain[256];
  while (read(fd, drain, sizeof drain) > 0) {
  }
  close(fd);
  printf("raw_sender records=%lld seconds=%.6f cpuSeconds=%.6f\n", static_cast<long long>(records), elapsed,
         rawstream::cpuSeconds());
  return 0;
}
