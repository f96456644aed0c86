/*
 * Keeps one int64 per registered upstream operator, slice id and bucket id in dense tables, plus a
 * properties entry per operator with the counts its table was built with. Slice uids are accepted
 * and ignored. Every single-channel read and write goes through entry(), which bounds-checks, so
 * an unknown channel reads as the initial value and drops writes. serializeToBlob() spreads the
 * tables into StateTimestampCodec's three-level tree. deserializeFromBlob() rebuilds tables and
 * properties from such a tree and swaps both in only after every operator passed its checks.
 */
#include "corvalinthus/Directory.h"
#include "corvalinthus/layers/StateTimestampSimple.h"

#include <string>
#include <utility>

#include "core/util/Logging.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/layers/StateTimestampCodec.h"

namespace corvalinthus {
namespace layers {

namespace {

log4cxx::LoggerPtr logger() {
  static log4cxx::LoggerPtr instance = core::util::getLogger("corvalinthus.layers.StateTimestampSimple");
  return instance;
}

// Whether a map's keys are exactly 0 to size - 1 (keys are unique and sorted).
template <typename Map>
bool denseFromZero(const Map& map) {
  // std::map keys are unique and ascending, so a first key of 0 and a last key of size - 1 leave
  // no room for a gap. {0,1,2} passes; {0,2} fails because 2 != 1. A negative last key casts to a
  // huge size_t and fails too.
  return map.empty() ||
         (map.begin()->first == 0 && static_cast<size_t>(map.rbegin()->first) == map.size() - 1);
}

}  // namespace

StateTimestampSimple::StateTimestampSimple() : channelInitialTimestamp(-1) {}

StateTimestampSimple::StateTimestampSimple(int64_t channelInitialTimestamp)
    : channelInitialTimestamp(channelInitialTimestamp) {}

StateTimestampSimple::~StateTimestampSimple() {}

void StateTimestampSimple::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  // A second registration of the same operator keeps its table and values, whatever counts it
  // names.
  if (operatorIdpropertiesMap.count(operatorId) != 0) return;
  if (slicesCount < 0 || bucketCount < 0) {
    CORV_LOG_WARN(logger(), "Ignoring registration of upstream operator " << Directory::operatorText(operatorId)
                                                                          << " with " << slicesCount
                                                                          << " slices and " << bucketCount
                                                                          << " buckets.");
    return;
  }
  // Builds slicesCount rows of bucketCount entries at the initial value; counts of 0 give an empty
  // table that takes no writes.
  upstreamOperatorIdSliceIdBucketIdTimestampMap[operatorId].assign(
      slicesCount, std::vector<int64_t>(bucketCount, channelInitialTimestamp));
  operatorIdpropertiesMap[operatorId] = OperatorProperties{slicesCount, bucketCount};
}

void StateTimestampSimple::unregisterUpstreamOperator(int operatorId) {
  upstreamOperatorIdSliceIdBucketIdTimestampMap.erase(operatorId);
  operatorIdpropertiesMap.erase(operatorId);
}

int64_t* StateTimestampSimple::entry(int operatorId, int sliceId, int bucketId) {
  auto it = upstreamOperatorIdSliceIdBucketIdTimestampMap.find(operatorId);
  if (it == upstreamOperatorIdSliceIdBucketIdTimestampMap.end()) return nullptr;
  std::vector<std::vector<int64_t>>& rows = it->second;
  if (sliceId < 0 || static_cast<size_t>(sliceId) >= rows.size()) return nullptr;
  std::vector<int64_t>& row = rows[sliceId];
  if (bucketId < 0 || static_cast<size_t>(bucketId) >= row.size()) return nullptr;
  return &row[bucketId];
}

int64_t StateTimestampSimple::getMaxTimestamp() {
  // Starts from 0, so with no operators, or with only entries below 0 such as the default initial
  // -1, the result is 0.
  int64_t max = 0;
  for (const auto& op : upstreamOperatorIdSliceIdBucketIdTimestampMap) {
    for (const auto& row : op.second) {
      for (int64_t value : row) {
        if (value > max) max = value;
      }
    }
  }
  return max;
}

int64_t StateTimestampSimple::getTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId) {
  // The slice uid is ignored: every replica of a slice reads the same entry.
  int64_t* value = entry(operatorId, sliceId, bucketId);
  return value != nullptr ? *value : channelInitialTimestamp;
}

int64_t StateTimestampSimple::getTimestampMax(int operatorId, int sliceId, int bucketId) {
  return getTimestamp(operatorId, sliceId, 0, bucketId);
}

void StateTimestampSimple::setTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId,
                                        int64_t timestamp) {
  int64_t* value = entry(operatorId, sliceId, bucketId);
  if (value != nullptr) *value = timestamp;
}

void StateTimestampSimple::setTimestampMax(int operatorId, int sliceId, int bucketId, int64_t timestamp) {
  setTimestamp(operatorId, sliceId, 0, bucketId, timestamp);
}

void StateTimestampSimple::setTimestampOnlyIfNotSetYet(int operatorId, int sliceId, int sliceUId,
                                                       int bucketId, int64_t timestamp) {
  int64_t* value = entry(operatorId, sliceId, bucketId);
  // An entry explicitly set to the initial value counts as unset and is overwritten.
  if (value != nullptr && *value == channelInitialTimestamp) *value = timestamp;
}

void StateTimestampSimple::setTimestamp(int64_t timestamp) {
  for (auto& op : upstreamOperatorIdSliceIdBucketIdTimestampMap) {
    for (auto& row : op.second) row.assign(row.size(), timestamp);
  }
}

bool StateTimestampSimple::isLower(int operatorId, int sliceId, int sliceUId, int bucketId,
                                   int64_t timestamp) {
  // True when the channel's value is at least timestamp; unknown channels compare with the initial
  // value.
  return getTimestamp(operatorId, sliceId, sliceUId, bucketId) >= timestamp;
}

// Frees buf as a char array, so a buffer handed here must come from new char[].
void StateTimestampSimple::onReleaseBuffer(void* buf) { delete[] static_cast<char*>(buf); }

int StateTimestampSimple::compareTo(StateTimestamp* stateTimestamp) {
  bool equal = true;
  bool lower = true;
  // Looks only at this object's registered channels and skips entries still at its own initial
  // value. Returns 0 when every compared entry equals the other's, which includes the case where
  // none was compared. Returns -1 when each compared entry is below the other's, else 1. Own {5,7}
  // against {6,8} gives -1; own {5,9} against {6,8} gives 1.
  for (const auto& op : operatorIdpropertiesMap) {
    const int operatorId = op.first;
    for (int sliceId = 0; sliceId < op.second.slicesCount; ++sliceId) {
      for (int bucketId = 0; bucketId < op.second.bucketCount; ++bucketId) {
        // Properties and tables are created, erased and swapped together, so a channel within the
        // recorded counts has an entry.
        const int64_t own = *entry(operatorId, sliceId, bucketId);
        // A channel the other does not hold reads as that one's initial value.
        const int64_t other = stateTimestamp->getTimestamp(operatorId, sliceId, 0, bucketId);
        CORV_LOG_DEBUG(logger(), "Comparing timestamps " << Directory::operatorText(operatorId) << "/" << sliceId << "["
                                                         << bucketId << "]: " << own << ":" << other
                                                         << (lower ? "*" : ""));
        if (own == channelInitialTimestamp) {
          CORV_LOG_DEBUG(logger(), " Igoring comparison of timestamps "
                                       << Directory::operatorText(operatorId) << "/" << sliceId << "[" << bucketId
                                       << "]: " << own << ":" << other << " due to non-modification.");
          continue;
        }
        if (own != other) equal = false;
        if (own >= other) lower = false;
      }
    }
  }
  if (equal) return 0;
  return lower ? -1 : 1;
}

std::string StateTimestampSimple::serializeToBlob() {
  StateTimestampCodec::SimpleTree tree;
  for (const auto& op : upstreamOperatorIdSliceIdBucketIdTimestampMap) {
    // An operator with no slices, or a slice with no buckets, still appears as an empty map, so
    // its registration survives the round trip.
    auto& slices = tree[op.first];
    for (size_t sliceId = 0; sliceId < op.second.size(); ++sliceId) {
      auto& buckets = slices[static_cast<int32_t>(sliceId)];
      const std::vector<int64_t>& row = op.second[sliceId];
      for (size_t bucketId = 0; bucketId < row.size(); ++bucketId) {
        // Bucket ids ascend, so each entry goes in at the end of the map.
        buckets.emplace_hint(buckets.end(), static_cast<int32_t>(bucketId), row[bucketId]);
      }
    }
  }
  return StateTimestampCodec::encode(tree);
}

Buffer* StateTimestampSimple::serialize() { return newBlobBuffer(serializeToBlob()); }

void StateTimestampSimple::deserialize(Buffer* buffer) {
  const void* data;
  size_t size;
  // The result is dropped: a failing blob is logged by deserializeFromBlob() and leaves the
  // content as it was.
  bufferBytes(buffer, &data, &size);
  deserializeFromBlob(data, size);
}

bool StateTimestampSimple::deserializeFromBlob(const void* data, size_t size) {
  StateTimestampCodec::SimpleTree tree;
  std::string error;
  if (!StateTimestampCodec::decode(data, size, &tree, &error)) {
    CORV_LOG_ERROR(logger(), "Ignoring malformed state timestamp of " << size << " bytes: " << error);
    return false;
  }
  // Built aside and swapped in at the end, so an operator that fails the checks below leaves
  // everything untouched.
  std::map<int32_t, std::vector<std::vector<int64_t>>> tables;
  std::map<int32_t, OperatorProperties> properties;
  for (const auto& op : tree) {
    const auto& slices = op.second;
    // The first slice sets the bucket count every other slice must match; an operator without
    // slices gets counts 0 and 0.
    const size_t bucketCount = slices.empty() ? 0 : slices.begin()->second.size();
    bool dense = denseFromZero(slices);
    for (auto it = slices.begin(); dense && it != slices.end(); ++it) {
      dense = it->second.size() == bucketCount && denseFromZero(it->second);
    }
    if (!dense) {
      CORV_LOG_ERROR(logger(), "Ignoring state timestamp whose slice and bucket ids of upstream operator "
                                   << Directory::operatorText(op.first) << " are not 0 to n-1 in every slice.");
      return false;
    }
    auto& rows = tables[op.first];
    rows.reserve(slices.size());
    for (const auto& slice : slices) {
      std::vector<int64_t> row;
      row.reserve(bucketCount);
      // Map order is ascending and the ids were just checked to be 0 to n-1, so push order equals
      // bucket id.
      for (const auto& bucket : slice.second) row.push_back(bucket.second);
      rows.push_back(std::move(row));
    }
    properties[op.first] = OperatorProperties{static_cast<int32_t>(slices.size()), static_cast<int32_t>(bucketCount)};
  }
  upstreamOperatorIdSliceIdBucketIdTimestampMap.swap(tables);
  operatorIdpropertiesMap.swap(properties);
  return true;
}

}  // namespace layers
}  // namespace corvalinthus
