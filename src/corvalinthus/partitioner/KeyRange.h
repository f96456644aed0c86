// One contiguous, inclusive range of routing keys and the slice it belongs
// to. The key-range partitioner makes one per slice while it builds its
// tree and deletes them afterwards. Immutable but for the primary flag;
// one thread.
#ifndef CORVALINTHUS_PARTITIONER_KEYRANGE_H_
#define CORVALINTHUS_PARTITIONER_KEYRANGE_H_

namespace corvalinthus {
namespace partitioner {

class KeyRange {
 public:
  KeyRange(int id, int uid, int lower, int upper, bool primary)
      : id(id), uid(uid), lower(lower), upper(upper), primary(primary) {}
  virtual ~KeyRange() {}

  int getId() { return id; }
  int getUid() { return uid; }
  int getLower() { return lower; }
  int getUpper() { return upper; }
  void setAsPrimary() { primary = true; }
  void setAsSecondary() { primary = false; }
  bool isPrimary() { return primary; }
  bool isInRange(int key) { return lower <= key && key <= upper; }
  bool hasSameRange(KeyRange* other) { return lower == other->lower && upper == other->upper; }

 private:
  int id;    // slice index
  int uid;   // slice uid; 0 in the built-in partitioner
  int lower;
  int upper;
  bool primary;
};

}  // namespace partitioner
}  // namespace corvalinthus

#endif  // CORVALINTHUS_PARTITIONER_KEYRANGE_H_
