// What a slice container can do beyond the slice-container interface, as
// only some layer types can: a table of operations, one per layer type, that
// the layer asks a slice for by what it does, never by the slice's class.
// Each layer type's container installs its type's table in its constructor
// (base::OperatorSliceContainer::setOperations); the most derived type's
// table wins. A type builds its table from the one of the type it derives
// from, so it keeps what that type can do, and an entry that adds to the
// base type's operation calls the base type's entry from its own; most
// entries are one of the type's member functions (member<&Type::function>).
// A null entry: the type has no such operation. Not virtual slots: the slot
// order of the slice containers stays that of the interface and the layer
// types.
//
// Ownership: the tables are static, one per layer type, and outlive every
// container. Threads: read-only; each entry runs on its caller's thread with
// the locks its description names, and takes the slice's own.
#ifndef CORVALINTHUS_LAYERS_SLICEOPERATIONS_H_
#define CORVALINTHUS_LAYERS_SLICEOPERATIONS_H_

#include <string>

class LayerSliceControlMessage;

namespace corvalinthus {
namespace utils {
class BufferGC;
}  // namespace utils
}  // namespace corvalinthus

namespace corvalinthus {
namespace layers {

namespace base {
class OperatorSliceContainer;
}  // namespace base

namespace internal {

// SliceOperations::member: a member function of the slice's type called
// through a plain function pointer of the table.
template <typename Function>
struct MemberEntry;
template <typename Type, typename Result, typename... Arguments>
struct MemberEntry<Result (Type::*)(Arguments...)> {
  template <Result (Type::*Function)(Arguments...)>
  static Result call(base::OperatorSliceContainer* slice, Arguments... arguments) {
    return (static_cast<Type*>(slice)->*Function)(arguments...);
  }
};

}  // namespace internal

struct SliceOperations {
  typedef base::OperatorSliceContainer Slice;

  // Drops, unprocessed, every event the slice holds queued, wherever the
  // type keeps them: the number dropped. A recovery calls it (on an I/O
  // thread, while the slice may be processing) before it restores the state.
  int (*discardQueue)(Slice* slice) = nullptr;
  // Queues `count` delivered events at once, in their order, as that many
  // single deliveries would (one queue lock and one count for all); the
  // handles stay the caller's. On the delivering thread.
  void (*queueRun)(Slice* slice, utils::BufferGC* const* handles, int count) = nullptr;
  // A replica synchronisation's handler waits for the slice's next
  // checkpoint point; the slice reaches one soon (on an I/O thread).
  void (*requestCheckpointPoint)(Slice* slice) = nullptr;
  // The slice's queue timestamps, serialized as a queue-timestamp reply
  // carries them, into `blob`: false when the slice keeps none. On the I/O
  // thread that answers the request.
  bool (*serializeQueueTimestamps)(Slice* slice, std::string* blob) = nullptr;
  // A layer control message of type 1 (Notify or Commit among stage
  // slices) for the slice; the message stays the caller's. On I/O threads,
  // the sending thread or the layer's retry thread, under the read side of
  // the node's slice lock.
  void (*sliceControlMessage)(Slice* slice, LayerSliceControlMessage* message) = nullptr;
  // The "flushQueue" slice parameter: processes everything queued, also
  // what the type would hold back. On the parameter update's thread.
  void (*flushQueue)(Slice* slice) = nullptr;
  // The custom payload of the slice's performance probe, into `payload`
  // (left empty without this entry). On the performance report's thread.
  void (*probePayload)(Slice* slice, std::string* payload) = nullptr;

  // The entry that calls a member function of the slice's own type with
  // the entry's arguments: member<&Type::function>.
  template <auto Function>
  static constexpr auto member = internal::MemberEntry<decltype(Function)>::template call<Function>;

  // The table of a type that keeps events of its own besides those of the
  // type it derives from: the base type's table (`BaseTable`) with a
  // discard that drops the base type's events, then calls `Extra`, a member
  // function of the type that drops and counts its own. A base type
  // without a discard leaves the type without one.
  template <const SliceOperations& (*BaseTable)(), auto Extra>
  static SliceOperations addingDiscard() {
    SliceOperations operations = BaseTable();
    if (operations.discardQueue != nullptr) {
      operations.discardQueue = [](Slice* slice) { return BaseTable().discardQueue(slice) + member<Extra>(slice); };
    }
    return operations;
  }
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_SLICEOPERATIONS_H_
