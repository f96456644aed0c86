// Encoder and decoder of the serialized state-timestamp blob: a binary
// serialization archive holding one pointer to a nested ordered map of
// timestamps, followed by one NUL byte.
//
// The archive is the one that checkpoint files and peers exchange: the
// standard archive header, then the library's own encoding of a pointer to a
// map whose values are pointers to the next level's map, the innermost level
// mapping bucket ids to int64 timestamps. The encoder always writes library
// version 14 with 4-byte size fields (the 32-bit form). The decoder reads that
// form and the 8-byte variant that 64-bit writers produce; every count is
// bounded by the bytes left, nothing is allocated ahead of the input, maps are
// filled one entry at a time, and anything the encoder could not have written
// (aliases, null maps, duplicate keys, trailing bytes) rejects the whole blob.
//
// Stateless: all operations are static and safe to call from any thread.
#ifndef CORVALINTHUS_LAYERS_STATETIMESTAMPCODEC_H_
#define CORVALINTHUS_LAYERS_STATETIMESTAMPCODEC_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace corvalinthus {
namespace layers {

// Levels nested maps keyed by int32 ids; the innermost maps an id to an int64.
template <int Levels>
struct TimestampTree {
  using type = std::map<int32_t, typename TimestampTree<Levels - 1>::type>;
};
template <>
struct TimestampTree<1> {
  using type = std::map<int32_t, int64_t>;
};

class StateTimestampCodec {
 public:
  // Operator id -> slice id -> bucket id -> timestamp.
  using SimpleTree = TimestampTree<3>::type;
  // Operator id -> slice id -> slice uid -> bucket id -> timestamp.
  using VectorTree = TimestampTree<4>::type;

  // Library version and size-field width that encode() writes.
  static const int kLibraryVersion = 14;
  static const int kSizeWidth = 4;

  // The blob (archive followed by one NUL byte) of the given tree.
  static std::string encode(const SimpleTree& tree);
  static std::string encode(const VectorTree& tree);

  // Reads a blob of `size` bytes into *tree. On success *tree holds exactly
  // the blob's content and true is returned; on any malformation false is
  // returned, *tree is left as it was and *error (when not null) says why.
  static bool decode(const void* data, size_t size, SimpleTree* tree, std::string* error);
  static bool decode(const void* data, size_t size, VectorTree* tree, std::string* error);
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_STATETIMESTAMPCODEC_H_
