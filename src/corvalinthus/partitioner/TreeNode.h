// A balanced binary tree over contiguous key ranges: each leaf stands for
// one range and owns a result cell of type T; each inner node covers the
// ranges of its children. getLeaf finds the cell of the range holding a key
// in about log2(ranges) steps; a key outside every range ends in the
// rightmost leaf.
//
// Ownership: a node owns its children and, in a leaf, its cell. The map
// given at construction only points to the cells (one per range id).
// Threads: built by one thread, then read-only: getLeaf may run on many
// threads at once.
#ifndef CORVALINTHUS_PARTITIONER_TREENODE_H_
#define CORVALINTHUS_PARTITIONER_TREENODE_H_

#include <cstdint>
#include <map>
#include <vector>

#include <log4cxx/logger.h>

#include "core/util/Logging.h"
#include "corvalinthus/partitioner/KeyRange.h"

namespace corvalinthus {
namespace partitioner {

template <class T>
class TreeNode {
 public:
  // The subtree over keyRanges[lowerIndex .. upperIndex] (lowerIndex <=
  // upperIndex); each new leaf's cell is entered in idToItemMap under its
  // range's id unless that id has one already.
  TreeNode(int lowerIndex, int upperIndex, std::vector<KeyRange*>* keyRanges, std::map<int, T*>* idToItemMap)
      : logger(core::util::getLogger("corvalinthus.utils.TreeNode")),
        lowerBound((*keyRanges)[lowerIndex]->getLower()),
        upperBound((*keyRanges)[upperIndex]->getUpper()) {
    if (lowerIndex == upperIndex) {
      CORV_LOG_INFO(logger, "Leaf created w/ keyRange: " << lowerBound << "-" << upperBound);
      leaf = new T();
      idToItemMap->emplace((*keyRanges)[lowerIndex]->getId(), leaf);
      return;
    }
    CORV_LOG_INFO(logger, "Node created w/ keyRange: " << lowerBound << "-" << upperBound);
    // With an odd count the right half takes the extra range.
    int pivot = (upperIndex - lowerIndex + 1) / 2;
    leftChild = new TreeNode(lowerIndex, lowerIndex + pivot - 1, keyRanges, idToItemMap);
    rightChild = new TreeNode(lowerIndex + pivot, upperIndex, keyRanges, idToItemMap);
  }

  ~TreeNode() {
    delete leftChild;
    delete rightChild;
    delete leaf;
  }

  T* getLeaf(int key) {
    TreeNode* node = this;
    while (node->leaf == nullptr) {
      TreeNode* left = node->leftChild;
      node = (left->lowerBound <= key && key <= left->upperBound) ? left : node->rightChild;
    }
    return node->leaf;
  }

  int getLowerBound() { return lowerBound; }
  int getUpperBound() { return upperBound; }

 private:
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;

  log4cxx::LoggerPtr logger;
  int32_t lowerBound;  // lower bound of the first range covered
  int32_t upperBound;  // upper bound of the last range covered
  TreeNode* leftChild = nullptr;
  TreeNode* rightChild = nullptr;
  T* leaf = nullptr;  // the result cell, in a leaf only
};

}  // namespace partitioner
}  // namespace corvalinthus

#endif  // CORVALINTHUS_PARTITIONER_TREENODE_H_
