// A bucket's state that does not fit in one frame of the peer's limit: the
// sender cuts its records into parts, sent in order on one connection, and
// the receiver puts them together again before the bucket is applied. Each
// part is a state packet whose header names where its bytes start in the
// bucket (partOffset) and the bucket's size (bucketSize); its payload is
// kPrefixSize zero bytes, which end the header's parse as a record's own
// header does, then the part's bytes. A bucket that fits is sent whole,
// without either field, as before.
//
// The receiver keeps at most one unfinished bucket per connection and slice
// uid. Its buffer grows with the bytes that arrived, never ahead of them to
// the size a header announces, so a peer pins only what it has sent. A part
// that does not continue the unfinished bucket where it stopped (another
// bucket, token or size, a gap) drops that bucket; the end of the
// connection drops its unfinished buckets (forget).
//
// Ownership: the node owns one; the unfinished buckets are its own. Threads:
// cut on the sending thread; add and forget on I/O threads, at the same time
// (the unfinished buckets are under a spin lock of their own, taken alone
// and never while a part is copied in).
#ifndef CORVALINTHUS_STATEPACKETPARTS_H_
#define CORVALINTHUS_STATEPACKETPARTS_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ControlMessage.pb.h"
#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"

namespace core {
namespace net {
class TCPConnection;
}  // namespace net
}  // namespace core

namespace corvalinthus {

namespace utils {
class BufferGC;
}  // namespace utils

class StatePacketParts {
 public:
  // Zero bytes in front of each part's bytes.
  static const int kPrefixSize = 4;
  // Room a part's frame keeps for the packet header (a handful of varints).
  static const int kHeaderReserve = 128;

  // The bytes of a part's payload (prefix included) in frames of at most
  // frameLimit bytes.
  static int partPayloadLimit(int32_t frameLimit) { return frameLimit - kHeaderReserve; }

  // Cuts the records (views in order, totalSize bytes in all) into parts
  // of at most payloadLimit payload bytes and calls send for each, in
  // order, with the part's offset in the bucket, its payload's views
  // (prefix first; valid during the call only) and the payload's size. A
  // raising send ends the cut.
  static void cut(const std::list<utils::BufferGC*>& records, int totalSize, int payloadLimit,
                  const std::function<void(int offset, std::list<utils::BufferGC*>* views, int size)>& send);

  // What add made of a part.
  enum Outcome {
    INCOMPLETE,  // kept; more parts are due
    COMPLETE,    // *bucket holds the whole bucket (array new, bucketSize bytes)
    DROPPED,     // *why says why; nothing of the part is kept
  };

  StatePacketParts() = default;

  // A part (header and its payload, prefix included) read on the
  // connection. When it drops an unfinished bucket that it does not
  // continue, *dropped says which and why (else it is left empty).
  Outcome add(core::net::TCPConnection* connection, const StatePacketMessage& header, const char* payload,
              int payloadSize, std::unique_ptr<char[]>* bucket, std::string* why, std::string* dropped)
      EXCLUDES(lock);
  // Drops the connection's unfinished buckets (the connection ended).
  void forget(core::net::TCPConnection* connection) EXCLUDES(lock);

 private:
  StatePacketParts(const StatePacketParts&) = delete;
  StatePacketParts& operator=(const StatePacketParts&) = delete;

  struct Unfinished {
    int bucketIndex = 0;
    int transactionToken = 0;
    int32_t bucketSize = 0;
    int32_t received = 0;
    int32_t capacity = 0;
    std::unique_ptr<char[]> bytes;
  };
  typedef std::pair<core::net::TCPConnection*, int> Key;  // connection, slice uid

  core::lang::SpinLock lock;
  // Taken out while a part is copied in: the I/O thread of a connection is
  // the only one adding to its buckets.
  std::map<Key, Unfinished> unfinished GUARDED_BY(lock);
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_STATEPACKETPARTS_H_
