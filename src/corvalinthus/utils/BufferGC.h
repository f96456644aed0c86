// A reference-counted view onto a block of event memory. Frames are written
// straight from lists of these views by one gather write.
//
// This header holds only what the transport needs (the viewed range); the
// full view with its memory record and reference counting replaces it.
#ifndef CORVALINTHUS_UTILS_BUFFERGC_H_
#define CORVALINTHUS_UTILS_BUFFERGC_H_

namespace corvalinthus {
namespace utils {

class MemoryRecord;

class BufferGC {
 public:
  BufferGC(void* buf, int size, MemoryRecord* memoryRecord)
      : buf(buf), size(size), memoryRecord(memoryRecord) {}
  virtual ~BufferGC() {}

  void* getData() { return buf; }
  int getSize() { return size; }

 private:
  void* buf;                   // the viewed range, not owned
  int size;
  MemoryRecord* memoryRecord;  // shared by all views of the block, not owned
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERGC_H_
