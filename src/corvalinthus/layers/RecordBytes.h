// Fixed-width little-endian fields inside record headers. Headers sit at any
// offset inside a packet or a file, so fields are read and written with
// memcpy, never through a cast pointer. Stateless; any thread.
#ifndef CORVALINTHUS_LAYERS_RECORDBYTES_H_
#define CORVALINTHUS_LAYERS_RECORDBYTES_H_

#include <endian.h>

#include <cstdint>
#include <cstring>

namespace corvalinthus {
namespace layers {
namespace recordbytes {

inline int32_t readInt32(const unsigned char* at) {
  uint32_t v;
  memcpy(&v, at, sizeof v);
  return static_cast<int32_t>(le32toh(v));
}

inline int64_t readInt64(const unsigned char* at) {
  uint64_t v;
  memcpy(&v, at, sizeof v);
  return static_cast<int64_t>(le64toh(v));
}

inline void writeInt32(unsigned char* at, int32_t value) {
  uint32_t v = htole32(static_cast<uint32_t>(value));
  memcpy(at, &v, sizeof v);
}

inline void writeInt64(unsigned char* at, int64_t value) {
  uint64_t v = htole64(static_cast<uint64_t>(value));
  memcpy(at, &v, sizeof v);
}

}  // namespace recordbytes
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_RECORDBYTES_H_
