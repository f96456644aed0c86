/*
 * Buffer stores a data pointer and a size; its destructor frees nothing.
 */
#include "corvalinthus/Buffer.h"

namespace corvalinthus {

Buffer::Buffer(void* buf, int size) : buf(buf), size(size) {}

Buffer::~Buffer() {}

}  // namespace corvalinthus
