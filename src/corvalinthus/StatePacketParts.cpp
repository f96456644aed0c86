/*
 * Cuts a bucket's records into prefixed parts on the sending side, and reassembles parts on the
 * receiving side. cut walks the records into views of at most payloadLimit bytes each, prefix
 * included, and hands each part to send. add checks a part's header, continues or starts the
 * unfinished bucket kept for its connection and slice uid, and hands the bucket back once every
 * byte has arrived. forget drops a connection's entries. The spin lock covers only look-ups and
 * inserts in the map, never the copying.
 */
#include "corvalinthus/StatePacketParts.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/lang/Guard.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {

using SpinGuard = core::lang::Guard<core::lang::SpinLock>;

void StatePacketParts::cut(const std::list<utils::BufferGC*>& records, int totalSize, int payloadLimit,
                           const std::function<void(int offset, std::list<utils::BufferGC*>* views, int size)>& send) {
  // One static block of zero bytes serves as the prefix of every part.
  static char zeros[kPrefixSize] = {};
  // Room for record bytes per part: payloadLimit 1000 gives 996; a payloadLimit of kPrefixSize or
  // less gives none, so nothing is sent.
  const int chunkLimit = payloadLimit - kPrefixSize;
  auto record = records.begin();
  int within = 0;  // bytes of *record sent already
  int offset = 0;
  while (offset < totalSize) {
    // Plain views over the records' bytes: never counted, deleted here.
    std::vector<std::unique_ptr<utils::BufferGC>> owned;
    std::list<utils::BufferGC*> views;
    owned.emplace_back(new utils::BufferGC(zeros, kPrefixSize, nullptr));
    views.push_back(owned.back().get());
    int size = 0;
    // Fills a part across record boundaries, and `within` carries the position inside a record
    // over to the next part. With records of 600 and 600 bytes and a chunkLimit of 996, part one
    // takes 600+396, and part two takes the last 204 at offset 996.
    while (size < chunkLimit && record != records.end()) {
      int left = (*record)->getSize() - within;
      // Empty or fully sent records are stepped over.
      if (left <= 0) {
        ++record;
        within = 0;
        continue;
      }
      int take = std::min(left, chunkLimit - size);
      owned.emplace_back(new utils::BufferGC(static_cast<char*>((*record)->getData()) + within, take, nullptr));
      views.push_back(owned.back().get());
      size += take;
      within += take;
    }
    // Reached when the records run out before totalSize, or when chunkLimit is not positive.
    if (size == 0) return;  // the views hold less than totalSize
    // The size passed includes the prefix, while offset counts record bytes only.
    send(offset, &views, kPrefixSize + size);
    offset += size;
  }
}

StatePacketParts::Outcome StatePacketParts::add(core::net::TCPConnection* connection, const StatePacketMessage& header,
                                                const char* payload, int payloadSize,
                                                std::unique_ptr<char[]>* bucket, std::string* why,
                                                std::string* dropped) {
  // Left empty unless an unfinished bucket is dropped below.
  dropped->clear();
  if (!header.has_partoffset() || !header.has_bucketsize()) {
    *why = "it names only one of its offset and its bucket's size";
    return DROPPED;
  }
  const int32_t offset = header.partoffset();
  const int32_t bucketSize = header.bucketsize();
  const int32_t size = payloadSize - kPrefixSize;
  // offset > bucketSize - size keeps offset+size from overflowing. Example: bucketSize 1000, size
  // 300, offset 800 fails because 800 > 700. size is negative when the payload is shorter than the
  // prefix.
  if (bucketSize <= 0 || offset < 0 || size < 0 || offset > bucketSize - size) {
    *why = "its " + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
           " do not lie inside a bucket of " + std::to_string(bucketSize) + " bytes";
    return DROPPED;
  }

  const Key key(connection, header.sliceuiddest());
  Unfinished part;
  bool found = false;
  {
    // The entry is taken out, so the copy below runs without the lock.
    SpinGuard guard(lock);
    auto entry = unfinished.find(key);
    if (entry != unfinished.end()) {
      part = std::move(entry->second);
      unfinished.erase(entry);
      found = true;
    }
  }
  // Continuing needs the same index, token and size, and an offset equal to the bytes received.
  // Otherwise the old bucket is dropped, and this part may still start a new one.
  if (found && (part.bucketIndex != header.bucketindex() || part.transactionToken != header.transactiontoken() ||
                part.bucketSize != bucketSize || part.received != offset)) {
    *dropped = "bucket " + std::to_string(part.bucketIndex) + " (" + std::to_string(part.received) + " of " +
               std::to_string(part.bucketSize) + " bytes) - the next part does not continue it";
    part = Unfinished();
    found = false;
  }
  if (!found) {
    // A fresh bucket must start at offset 0.
    if (offset != 0) {
      *why = "it neither starts a bucket nor continues one (offset " + std::to_string(offset) + ")";
      return DROPPED;
    }
    part.bucketIndex = header.bucketindex();
    part.transactionToken = header.transactiontoken();
    part.bucketSize = bucketSize;
  }

  // Grown as the bytes arrive, at most to the bucket's size.
  const int64_t needed = static_cast<int64_t>(part.received) + size;
  // Capacity is the larger of need and double, capped at bucketSize. Example with bucketSize 5000
  // and parts of 996: 996, then 1992, then 3984, then 5000. int64_t keeps the doubling from
  // overflowing.
  if (needed > part.capacity) {
    int64_t capacity =
        std::min<int64_t>(bucketSize, std::max<int64_t>(needed, 2 * static_cast<int64_t>(part.capacity)));
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (part.received > 0) std::memcpy(grown.get(), part.bytes.get(), part.received);
    part.bytes = std::move(grown);
    part.capacity = static_cast<int32_t>(capacity);
  }
  if (size > 0) std::memcpy(part.bytes.get() + part.received, payload + kPrefixSize, size);
  part.received += size;
  // A finished bucket is not put back in the map.
  if (part.received == part.bucketSize) {
    *bucket = std::move(part.bytes);
    return COMPLETE;
  }
  SpinGuard guard(lock);
  unfinished[key] = std::move(part);
  return INCOMPLETE;
}

void StatePacketParts::forget(core::net::TCPConnection* connection) {
  SpinGuard guard(lock);
  // Keys sort by connection and then by slice uid, so starting from the smallest uid reaches every
  // entry of this connection in one consecutive run.
  auto entry = unfinished.lower_bound(Key(connection, INT32_MIN));
  while (entry != unfinished.end() && entry->first.first == connection) entry = unfinished.erase(entry);
}

}  // namespace corvalinthus
