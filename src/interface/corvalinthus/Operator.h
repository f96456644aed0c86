// The interface an operator library implements. Including this header gives
// a plug-in author every published type an operator meets.
//
// Lifetime: the engine obtains one object per deployed slice through the
// library's factory function (exported without name decoration, no
// arguments, returning a new Operator; "operatorInstance" unless the
// operator's parameters name another). It calls version(), then init()
// once, then stateInit() once per state bucket in bucket order; afterwards
// any number of stateAccess + process pairs, generate calls, adapter
// callbacks, state operations and onReleaseBuffer calls; finally freeState
// for every bucket and deletion through the virtual destructor. The object
// is deleted only after every block it handed to the engine has come back
// through onReleaseBuffer, and the library stays loaded until then.
//
// Memory: bytes passed into init are the engine's and released as soon as
// init returns. A block the operator hands over (an emitEvent payload, the
// data of a Buffer from serializeState) stays the operator's and comes back
// exactly once through onReleaseBuffer, on whichever thread drops the last
// reference to it. The Buffer objects themselves are deleted by the engine.
//
// Threads: process, stateAccess and generate come from the processing pool,
// adapter callbacks from the I/O pool, state operations from the threads
// that run checkpoints, recovery and replica synchronisation, and
// onReleaseBuffer from any thread. The engine serialises calls only as the
// slice container's queue and bucket locks do: process for one bucket runs
// under that bucket's lock, and calls for other buckets may run at the same
// time.
//
// The operations below are in virtual slot order, which every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_OPERATOR_H_
#define CORVALINTHUS_OPERATOR_H_

#include <cstdint>
#include <list>

#include "corvalinthus/AccessType.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/BufferReleaseType.h"
#include "corvalinthus/Collector.h"
#include "corvalinthus/StateAccess.h"

namespace corvalinthus {

class Operator {
 public:
  Operator();

  // Slot 0. The slice id (0 .. slices - 1), the slice uid, the number of
  // state buckets of the slice, and the decoded operator parameters with
  // their count (released when init returns: keep a copy).
  virtual void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) = 0;
  // Slot 1. "major.minor.patch"; major and minor must equal the engine's or
  // loading fails. The text stays the operator's.
  virtual char* version() = 0;
  // Slot 2. The initial state of one bucket (may be null). Called once per
  // bucket when the slice is created, and again for a bucket whose restored
  // or synchronised state holds no operator buffers.
  virtual void* stateInit() = 0;
  // Slot 3. Size in bytes of one bucket's state; called with the bucket's
  // lock held.
  virtual int getStateSize(void* state) = 0;
  // Slot 4. Releases one bucket's state: for every bucket when the slice is
  // removed, for one bucket before recovery or synchronisation replaces it.
  virtual void freeState(void* state) = 0;
  // Slot 5. A block handed to the engine comes back: EventBuffer for an
  // emitEvent payload, StateBuffer for the data of a serialized state Buffer.
  virtual void onReleaseBuffer(void* buf, BufferReleaseType type) = 0;
  // Slot 6. Appends the bucket's state as heap-allocated Buffers, in order,
  // while no event of the bucket is being processed.
  virtual void serializeState(void* state, std::list<Buffer*>* buffers) = 0;
  // Slot 7. The buffers serializeState produced for one bucket, in the same
  // order and valid during the call only; returns the bucket's new state.
  // Called with the bucket's lock held (writer side).
  virtual void* deserializeState(std::list<Buffer*>* buffers) = 0;
  // Slot 8. An adapter connection of the slice is up: the port id of its
  // endpoint (as connectToAdapter/bindAdapter returned it) and its source id.
  virtual void onConnectAdapter(int portId, int sourceId, Collector* collector) = 0;
  // Slot 9. That connection was lost or closed.
  virtual void onDisconnectAdapter(int sourceId, Collector* collector) = 0;
  // Slot 10. The bytes asked for by Collector::readAdapter have arrived.
  virtual void onReadAdapter(void* buf, int size, int sourceId, Collector* collector) = 0;
  // Slot 11. After the slice was restored from a checkpoint: produce the
  // external input after `timestamp` again.
  virtual void onReplayAdapter(int64_t timestamp, Collector* collector) = 0;
  // Slot 12. After a checkpoint: external input up to `timestamp` will not
  // be asked for again.
  virtual void onPruneAdapter(int64_t timestamp, Collector* collector) = 0;
  // Slot 13. Emits events through the collector; true while there is more
  // to generate.
  virtual bool generate(Collector* collector) = 0;
  // Slot 14. Before each event: set the bucket index (-1 = no state) and the
  // access type on `stateAccess`, which starts at -1 and WRITELOCK.
  virtual void stateAccess(int key, void* payload, int size, StateAccess* stateAccess) = 0;
  // Slot 15. One event with the chosen bucket's state (null for bucket -1),
  // under that bucket's lock; the outputs of the event leave through
  // `collector`.
  virtual void process(int key, void* payload, int size, void* state, Collector* collector) = 0;

  virtual ~Operator();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATOR_H_
