// The built-in partitioner ("CorvalinthusKeyRangePartioner"): divides the
// key space [0, routingKeyRangeSize) into one contiguous range per slice and
// finds a key's slice in a balanced tree of the ranges. Key -1 means every
// slice; a key outside the ranges (negative, or above the last range's
// upper bound) goes to the last slice. The first key outside [0,
// routingKeyRangeSize) logs one WARN naming the setting, since a key space
// larger than the range silently sends most keys to one slice.
//
// Ownership: owns its tree; the map points into the tree's cells. Threads:
// init once on one thread, then getPartition from many threads at once (it
// reads only the immutable tree and allocates nothing).
#ifndef CORVALINTHUS_PARTITIONER_KEYRANGEPARTITIONER_H_
#define CORVALINTHUS_PARTITIONER_KEYRANGEPARTITIONER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <log4cxx/logger.h>

#include "corvalinthus/Partitioner.h"
#include "corvalinthus/partitioner/TreeNode.h"

namespace corvalinthus {
namespace partitioner {

class KeyRangePartitioner : public corvalinthus::Partitioner {
 public:
  // operatorName: the operator whose keys it routes, for the warning.
  explicit KeyRangePartitioner(int routingKeyRangeSize, const std::string& operatorName = std::string());
  ~KeyRangePartitioner() override;

  char* version() override;
  // Builds the ranges and the tree; param is not used. Throws
  // core::lang::RuntimeException* when slicesCount is below 1 or above the
  // key range size.
  void init(int slicesCount, char* param, int size) override;
  // -1 for key -1, else the slice index of the key's range; -2 (no slice)
  // before init.
  int getPartition(int key, void* event, int size) override;

 private:
  KeyRangePartitioner(const KeyRangePartitioner&) = delete;
  KeyRangePartitioner& operator=(const KeyRangePartitioner&) = delete;

  log4cxx::LoggerPtr logger;
  int32_t routingKeyRangeSize;     // size R of the key space
  std::map<int, int*>* idToItemMap;  // range id -> its leaf's cell (cells owned by the tree)
  TreeNode<int>* tree = nullptr;   // null until init
  int32_t slices = 0;              // set by init
  const std::string operatorName;
  std::atomic<bool> warned{false};  // the out-of-range warning was logged

  void warnOutOfRange(int key);
};

}  // namespace partitioner
}  // namespace corvalinthus

#endif  // CORVALINTHUS_PARTITIONER_KEYRANGEPARTITIONER_H_
