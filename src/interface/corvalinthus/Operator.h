// The interface an operator library implements. Including this header gives
// a plug-in author every published type an operator meets.
//
// Version: version() returns "major.minor.patch", three non-empty parts
// between dots. Major and minor are compared as texts with the engine's
// "1.7.3" and must equal "1" and "7" ("01" does not), or loading fails; a
// different patch is accepted and logged. The same rule holds for every
// plug-in: partitioners, storage libraries and managers too.
//
// Lifetime: the engine obtains one object per deployed slice through the
// library's factory function (exported without name decoration, no
// arguments, returning a new Operator; "operatorInstance" unless the
// operator's parameters name another). It calls version(), then init()
// once, then stateInit() once per state bucket in bucket order; afterwards
// any number of stateAccess + process pairs, generate calls, adapter
// callbacks, state operations and onReleaseBuffer calls; finally freeState
// for every bucket and deletion through the virtual destructor. Blocks the
// operator handed to the engine may still come back through
// onReleaseBuffer after freeState (events in flight or held downstream);
// the object is deleted only after the last of them has come back, on
// whichever thread released it, and the library stays loaded until then.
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
// slice container's queue and bucket locks do. process for a bucket runs
// under that bucket's lock only with the lock types that take one
// ("spinlock", the default, and "mutexlock" exclusively; "rwlock"
// exclusively for WRITELOCK events and shared for READLOCK ones). With
// "lockType" "nolock" (or any other name), and with READLOCK under
// "rwlock", process can run on several threads at once on the same
// bucket's state; events with bucket -1 take no lock at all, so with
// several processing tasks ("processingTasksProcessor") they are processed
// on several threads at once. Calls for other buckets may always run at the
// same time.
//
// Exceptions: the engine throws at an operator from Collector::emitEvent
// (see Collector.h). What an operator lets out of its own calls:
// - from the factory, version(), init() or stateInit() while a slice is
//   deployed (any std::exception or other value): the deploy fails with the
//   exception's text, the object is deleted and nothing of the slice is
//   kept; the same slice can be deployed again.
// - from process, generate, stateAccess, an adapter callback or a state
//   operation: the node logs one ERROR line naming the operator, the slice
//   uid and the text, and ends with exit status 1. Nothing the call held is
//   trusted any more; the manager sees the node leave and recovery takes
//   over.
// onReleaseBuffer, freeState and the destructor must not throw.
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
  // Slot 1. "major.minor.patch"; major and minor must equal the engine's
  // ("1.7.3") as texts or loading fails. The text stays the operator's.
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
  // endpoint (as connectToAdapter/bindAdapter returned it) and its source id;
  // sourceId -1: the connect with that port id failed (see
  // Collector::connectToAdapter). On an I/O thread, holding none of the
  // slice's bucket locks, so a connect started in generate() may be
  // reported while that generate call still runs.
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
  // under that bucket's lock when the slice's lock type takes one (see
  // Threads above); the outputs of the event leave through `collector`.
  virtual void process(int key, void* payload, int size, void* state, Collector* collector) = 0;

  virtual ~Operator();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATOR_H_
