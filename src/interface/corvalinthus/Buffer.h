// A plain view of bytes: a data pointer and a byte count. The view never owns
// its data; deleting a Buffer leaves the bytes untouched. Plug-ins hand their
// serialized state to the engine as heap-allocated Buffers (the engine deletes
// the Buffer objects, the bytes stay the plug-in's until they come back
// through Operator::onReleaseBuffer). Not synchronised: whoever holds a
// Buffer decides who may read it.
//
// The constructor and destructor live in the engine, so every plug-in binds
// the same typeinfo and code.
#ifndef CORVALINTHUS_BUFFER_H_
#define CORVALINTHUS_BUFFER_H_

#include <cstdint>

namespace corvalinthus {

class Buffer {
 public:
  Buffer(void* buf, int size);
  virtual ~Buffer();

  void* getData() { return buf; }
  int getSize() { return size; }

 protected:
  void* buf;     // not owned
  int32_t size;  // bytes viewed at buf
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_BUFFER_H_
