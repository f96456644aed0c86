/*
 * Splits the key space [0, routingKeyRangeSize) into slicesCount contiguous ranges of equal float
 * width and answers lookups from a TreeNode tree built over them. init computes each range's
 * bounds with clampedFloor and hands the temporary KeyRange objects to the tree. It then frees
 * them and writes each range id through idToItemMap into its leaf cell. getPartition then only
 * reads the tree. An atomic flag lets the out-of-range warning be logged by a single thread, once.
 */
#include "corvalinthus/partitioner/KeyRangePartitioner.h"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "core/lang/RuntimeException.h"
#include "core/util/Logging.h"
#include "corvalinthus/partitioner/KeyRange.h"

namespace corvalinthus {
namespace partitioner {

namespace {

// Returned by version() as a non-const char*.
char kVersion[] = "1.7.3";

// floor(x) + offset as an int32: a product near the top of the key range can
// exceed the int range once the float width rounded up; clamping leaves the
// routing unchanged (keys above the last bound go to the last slice anyway).
int32_t clampedFloor(double x, int64_t offset) {
  // The offset is added in double, so upper = floor - 1 cannot overflow before the clamp.
  double value = std::floor(x) + static_cast<double>(offset);
  if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

// The map is allocated here, while the tree stays null until init.
KeyRangePartitioner::KeyRangePartitioner(int routingKeyRangeSize, const std::string& operatorName)
    : logger(core::util::getLogger("corvalinthus.partitioner.KeyRangePartitioner")),
      routingKeyRangeSize(routingKeyRangeSize),
      idToItemMap(new std::map<int, int*>()),
      operatorName(operatorName) {}

// The tree is null if init never ran or failed before building it.
KeyRangePartitioner::~KeyRangePartitioner() {
  delete idToItemMap;
  delete tree;
}

char* KeyRangePartitioner::version() { return kVersion; }

// param and size are ignored. A second call rebuilds the tree.
void KeyRangePartitioner::init(int slicesCount, char* param, int size) {
  // This is stored before the check, so the warning can name the last slice.
  slices = slicesCount;
  if (slicesCount < 1) {
    throw new core::lang::RuntimeException("slicesCount must be at least 1 - instead we got: " +
                                           std::to_string(slicesCount) + "!");
  }
  // The width is a single-precision value: the ranges depend on its rounding.
  float width = static_cast<float>(routingKeyRangeSize) / static_cast<float>(slicesCount);
  // With R >= slicesCount the width is at least 1, so floor((i+1)w) exceeds floor(iw) and every
  // range has lower <= upper.
  if (routingKeyRangeSize < slicesCount) {
    throw new core::lang::RuntimeException("routingKeyRange cannot be less than slicesCount!");
  }
  std::vector<KeyRange*> keyRanges;
  keyRanges.reserve(slicesCount);
  for (int i = 0; i < slicesCount; ++i) {
    // Example, R=1000, slicesCount=3, w=333.33334f: the ranges are 0-332, 333-665 and 666-999,
    // since 3w is slightly above 1000, floors to 1000 and minus 1 gives 999.
    int32_t lower = clampedFloor(static_cast<double>(i) * width, 0);
    int32_t upper = clampedFloor(static_cast<double>(i + 1) * width, -1);
    CORV_LOG_DEBUG(logger, "KeyRange: " << lower << "-" << upper);
    keyRanges.push_back(new KeyRange(i, 0, lower, upper, false));
  }
  // Re-init drops the old tree, and the map is cleared because its pointers went into the old
  // tree's cells.
  delete tree;
  tree = nullptr;
  idToItemMap->clear();
  // The map is handed to the tree constructor, and its entries are written through afterwards.
  tree = new TreeNode<int>(0, slicesCount - 1, &keyRanges, idToItemMap);
  // The ranges are needed only while the tree is built.
  for (KeyRange* keyRange : keyRanges) delete keyRange;
  // Each leaf cell receives its range id, which is the value getPartition returns.
  for (auto& entry : *idToItemMap) *entry.second = entry.first;
}

// -1 returns -1 for every slice, and before init the result is -2.
int KeyRangePartitioner::getPartition(int key, void* event, int size) {
  if (key == -1) return -1;
  if (tree == nullptr) return -2;
  // The relaxed load is a cheap pre-check, so exchange is only reached until the warning has been
  // logged. The key is still routed by the tree.
  if ((key < 0 || key >= routingKeyRangeSize) && !warned.load(std::memory_order_relaxed)) warnOutOfRange(key);
  return *tree->getLeaf(key);
}

void KeyRangePartitioner::warnOutOfRange(int key) {
  // exchange lets just one thread log, even when several pass the pre-check together.
  if (warned.exchange(true)) return;
  CORV_LOG_WARN(logger, "Key " << key << " is outside the routing key range [0, " << routingKeyRangeSize
                               << ") of operator " << (operatorName.empty() ? std::string("?") : operatorName)
                               << ": it and every other key outside goes to slice " << slices - 1
                               << " - set routingKeyRangeSize to cover the keys (warned once)");
}

}  // namespace partitioner
}  // namespace corvalinthus
