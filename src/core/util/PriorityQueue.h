// A bounded binary min-heap of element pointers. The deterministic merge
// layers keep their upstream channels (and output finalizers) in it to pick
// the one with the smallest next event; once full it keeps the maxSize
// largest elements seen.
//
// Order: T provides int compareTo(T* other) (negative, zero, positive).
// Elements move only on a strict comparison, so among equal elements the one
// already higher in the heap stays there and the left child wins a tie
// between children; the merge's determinism depends on this.
//
// Ownership: the queue owns its array, not the elements. Allocates only in
// the constructor. Threads: none locked; used under its owner's lock.
#ifndef CORE_UTIL_PRIORITYQUEUE_H_
#define CORE_UTIL_PRIORITYQUEUE_H_

#include <cstdint>

namespace core {
namespace util {

template <class T>
class PriorityQueue {
 public:
  // A capacity of 0 (or less) rejects every element.
  explicit PriorityQueue(int maxSize)
      : size(0), maxSize(maxSize), heap(new T*[maxSize > 0 ? maxSize + 1 : 2]()) {}
  virtual ~PriorityQueue() { delete[] heap; }

  // True when the element is now held.
  bool insert(T* element) { return insertWithOverflow(element) != element; }

  // Null when the element was added, the evicted former top when it replaced
  // the top, the element itself when it was rejected (smaller than the top of
  // a full queue).
  T* insertWithOverflow(T* element) {
    if (size < maxSize) {
      put(element);
      return nullptr;
    }
    if (size > 0 && !lessThan(element, heap[1])) {
      T* evicted = heap[1];
      heap[1] = element;
      siftDown(1);
      return evicted;
    }
    return element;
  }

  // The smallest element; null when empty.
  T* top() { return heap[1]; }

  T* pop() {
    if (size < 1) return nullptr;
    T* result = heap[1];
    heap[1] = heap[size];
    heap[size] = nullptr;
    --size;
    siftDown(1);
    return result;
  }

  // Call after changing the top element's key (cheaper than pop + insert).
  void adjustTop() { siftDown(1); }

  int getSize() { return size; }
  bool empty() { return size == 0; }

  void clear() {
    for (int i = 0; i <= size; ++i) heap[i] = nullptr;
    size = 0;
  }

 private:
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  static bool lessThan(T* a, T* b) { return a->compareTo(b) < 0; }

  void put(T* element) {
    int i = ++size;
    for (int j = i / 2; j > 0 && lessThan(element, heap[j]); j = i / 2) {
      heap[i] = heap[j];
      i = j;
    }
    heap[i] = element;
  }

  // The smaller child of i, the left one on a tie.
  int smallerChild(int i) {
    int j = 2 * i;
    if (j + 1 <= size && lessThan(heap[j + 1], heap[j])) ++j;
    return j;
  }

  void siftDown(int i) {
    T* node = heap[i];
    for (int j = smallerChild(i); j <= size && lessThan(heap[j], node); j = smallerChild(i)) {
      heap[i] = heap[j];
      i = j;
    }
    heap[i] = node;
  }

  int32_t size;     // elements held, at heap[1..size]
  int32_t maxSize;  // capacity
  T** heap;         // 1-based; heap[0] unused
};

}  // namespace util
}  // namespace core

#endif  // CORE_UTIL_PRIORITYQUEUE_H_
