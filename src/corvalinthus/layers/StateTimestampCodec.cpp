#include "corvalinthus/layers/StateTimestampCodec.h"

#include <cstring>
#include <utility>

namespace corvalinthus {
namespace layers {

namespace {

// The archive's standard header: signature text, library version, native
// sizes of int, long, float and double, and an int 1 for the byte order.
const char kSignature[] = "serialization::archive";
const size_t kSignatureLength = sizeof(kSignature) - 1;
// Library versions whose binary layout of class ids, versions, object ids and
// collection counts is the one read here (older ones use other widths; 18 is
// the newest writer this decoder has been checked against).
const int kMinLibraryVersion = 8;
const int kMaxLibraryVersion = 18;
// Class id that marks a null pointer.
const int16_t kNullPointerClassId = -1;
// The deepest tree the two forms use (operator, slice, slice uid, bucket).
const int kMaxLevels = 4;

// What the archive has said so far about the types of one nesting level: the
// class ids it assigned (in order of first appearance) to the level's map and
// to its (key, value) item, and whether objects of those types carry object
// ids. A type's class information is written only where it first appears.
struct LevelTypes {
  int mapClassId = -1;
  bool mapTracked = false;
  int itemClassId = -1;
  bool itemTracked = false;
};

class ArchiveWriter {
 public:
  ArchiveWriter() {
    putU32(kSignatureLength);
    out_.append(kSignature, kSignatureLength);
    putU16(StateTimestampCodec::kLibraryVersion);
    putU8(4);  // int
    putU8(4);  // long, as a 32-bit writer has it
    putU8(4);  // float
    putU8(8);  // double
    putU32(1);
  }

  // A pointer to `map`, which the archive has not seen before, and its items.
  template <int L>
  void putMapPointer(const typename TimestampTree<L>::type& map, int level) {
    LevelTypes& types = types_[level];
    if (types.mapClassId < 0) {
      types.mapClassId = nextClassId_++;
      putU16(types.mapClassId);
      putU8(1);   // maps are written through pointers, so they are tracked
      putU32(0);  // class version
    } else {
      putU16(types.mapClassId);
    }
    putU32(nextObjectId_++);
    putU32(static_cast<uint32_t>(map.size()));
    putU32(0);  // item version
    for (const auto& item : map) {
      if (types.itemClassId < 0) {
        types.itemClassId = nextClassId_++;
        putU8(0);   // items are never written through pointers: untracked
        putU32(0);  // class version
      }
      putU32(static_cast<uint32_t>(item.first));
      if constexpr (L == 1) {
        putU64(static_cast<uint64_t>(item.second));
      } else {
        putMapPointer<L - 1>(item.second, level + 1);
      }
    }
  }

  std::string finish() {
    out_.push_back('\0');
    return std::move(out_);
  }

 private:
  void putU8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void putU16(uint16_t v) {
    putU8(v & 0xff);
    putU8(v >> 8);
  }
  void putU32(uint32_t v) {
    for (int i = 0; i < 4; ++i) putU8((v >> (8 * i)) & 0xff);
  }
  void putU64(uint64_t v) {
    for (int i = 0; i < 8; ++i) putU8((v >> (8 * i)) & 0xff);
  }

  std::string out_;
  LevelTypes types_[kMaxLevels];
  int nextClassId_ = 0;
  uint32_t nextObjectId_ = 0;
};

class ArchiveReader {
 public:
  ArchiveReader(const void* data, size_t size)
      : pos_(static_cast<const uint8_t*>(data)), end_(pos_ + size) {}

  const std::string& error() const { return error_; }

  bool readHeader() {
    // The width of size fields shows in the signature's length: 22 followed
    // by the text (4 bytes) or by four more zero bytes (8 bytes).
    if (remaining() < 8) return fail("blob too short for an archive header");
    if (le(pos_, 4) == kSignatureLength && std::memcmp(pos_ + 4, kSignature, 4) == 0) {
      sizeWidth_ = 4;
    } else if (le(pos_, 8) == kSignatureLength) {
      sizeWidth_ = 8;
    } else {
      return fail("archive signature length is wrong");
    }
    pos_ += sizeWidth_;
    const uint8_t* text;
    if (!take(kSignatureLength, &text)) return false;
    if (std::memcmp(text, kSignature, kSignatureLength) != 0) return fail("archive signature is wrong");
    uint64_t version;
    if (!readLe(2, &version)) return false;
    if (version < kMinLibraryVersion || version > kMaxLibraryVersion) {
      return fail("unsupported archive library version");
    }
    const uint8_t* sizes;
    if (!take(4, &sizes)) return false;
    if (sizes[0] != 4 || (sizes[1] != 4 && sizes[1] != 8) || sizes[2] != 4 || sizes[3] != 8) {
      return fail("archive written with unsupported type sizes");
    }
    uint64_t one;
    if (!readLe(4, &one)) return false;
    if (one != 1) return fail("archive byte order is not little-endian");
    return true;
  }

  // A pointer to a map of the given depth, read into *map (empty on entry).
  template <int L>
  bool readMapPointer(typename TimestampTree<L>::type* map, int level) {
    LevelTypes& types = types_[level];
    uint64_t raw;
    if (!readLe(2, &raw)) return false;
    int classId = static_cast<int16_t>(raw);
    if (classId == kNullPointerClassId) return fail("null map pointer");
    if (types.mapClassId < 0) {
      if (classId != nextClassId_) return fail("unexpected class id");
      types.mapClassId = nextClassId_++;
      if (!readClassInfo(&types.mapTracked)) return false;
    } else if (classId != types.mapClassId) {
      return fail("unexpected class id");
    }
    if (types.mapTracked && !readNewObjectId()) return false;
    uint64_t count;
    if (!readLe(sizeWidth_, &count)) return false;
    if (!readLe(4, &raw)) return false;  // item version, not used
    // The smallest item: its key and a timestamp, or its key and a class id.
    const size_t smallestItem = L == 1 ? 4 + 8 : 4 + 2;
    if (count > remaining() / smallestItem) return fail("map count exceeds the bytes present");
    for (uint64_t i = 0; i < count; ++i) {
      if (types.itemClassId < 0) {
        types.itemClassId = nextClassId_++;
        if (!readClassInfo(&types.itemTracked)) return false;
      }
      if (types.itemTracked && !readNewObjectId()) return false;
      uint64_t key;
      if (!readLe(4, &key)) return false;
      auto inserted = map->emplace(static_cast<int32_t>(static_cast<uint32_t>(key)),
                                   typename TimestampTree<L>::type::mapped_type());
      if (!inserted.second) return fail("duplicate map key");
      if constexpr (L == 1) {
        uint64_t value;
        if (!readLe(8, &value)) return false;
        inserted.first->second = static_cast<int64_t>(value);
      } else {
        if (!readMapPointer<L - 1>(&inserted.first->second, level + 1)) return false;
      }
    }
    return true;
  }

  // The archive must be followed by exactly one NUL byte.
  bool readTrailer() {
    if (remaining() != 1 || *pos_ != 0) return fail("archive is not followed by exactly one NUL byte");
    ++pos_;
    return true;
  }

 private:
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

  bool fail(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }

  bool take(size_t n, const uint8_t** bytes) {
    if (remaining() < n) return fail("blob is truncated");
    *bytes = pos_;
    pos_ += n;
    return true;
  }

  static uint64_t le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  }

  bool readLe(size_t n, uint64_t* value) {
    const uint8_t* bytes;
    if (!take(n, &bytes)) return false;
    *value = le(bytes, n);
    return true;
  }

  // Tracking flag and class version, written where a type first appears.
  bool readClassInfo(bool* tracked) {
    uint64_t flag, version;
    if (!readLe(1, &flag) || !readLe(4, &version)) return false;
    if (flag > 1) return fail("bad tracking flag");
    *tracked = flag == 1;
    return true;
  }

  // Every map and item is a new object: a reference back to an earlier one
  // (an alias) is never written for a tree and is rejected.
  bool readNewObjectId() {
    uint64_t id;
    if (!readLe(4, &id)) return false;
    if (id != nextObjectId_) return fail("object reference or out-of-order object id");
    ++nextObjectId_;
    return true;
  }

  const uint8_t* pos_;
  const uint8_t* end_;
  size_t sizeWidth_ = 0;
  LevelTypes types_[kMaxLevels];
  int nextClassId_ = 0;
  uint64_t nextObjectId_ = 0;
  std::string error_;
};

template <int Levels>
std::string encodeTree(const typename TimestampTree<Levels>::type& tree) {
  ArchiveWriter writer;
  writer.putMapPointer<Levels>(tree, 0);
  return writer.finish();
}

template <int Levels>
bool decodeTree(const void* data, size_t size, typename TimestampTree<Levels>::type* tree,
                std::string* error) {
  if (data == nullptr) {
    if (error != nullptr) *error = "no blob";
    return false;
  }
  typename TimestampTree<Levels>::type decoded;
  ArchiveReader reader(data, size);
  if (!reader.readHeader() || !reader.readMapPointer<Levels>(&decoded, 0) || !reader.readTrailer()) {
    if (error != nullptr) *error = reader.error();
    return false;
  }
  tree->swap(decoded);
  return true;
}

}  // namespace

std::string StateTimestampCodec::encode(const SimpleTree& tree) { return encodeTree<3>(tree); }

std::string StateTimestampCodec::encode(const VectorTree& tree) { return encodeTree<4>(tree); }

bool StateTimestampCodec::decode(const void* data, size_t size, SimpleTree* tree, std::string* error) {
  return decodeTree<3>(data, size, tree, error);
}

bool StateTimestampCodec::decode(const void* data, size_t size, VectorTree* tree, std::string* error) {
  return decodeTree<4>(data, size, tree, error);
}

}  // namespace layers
}  // namespace corvalinthus
