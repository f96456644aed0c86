// The interface an operator library implements. The engine creates one object
// per deployed slice through the library's factory function, owns it and
// deletes it through the virtual destructor once the slice is removed and
// every block the operator handed over has come back through onReleaseBuffer.
//
// Threads: process/stateAccess/generate come from the processing pool,
// adapter callbacks from the I/O pool, state operations from the threads that
// run checkpoints, recovery and replica synchronisation; onReleaseBuffer from
// whichever thread drops the last reference to the block. The engine
// serialises calls only as the slice container's queue and bucket locks do.
//
// The order of the operations below is the virtual slot order every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_OPERATOR_H_
#define CORVALINTHUS_OPERATOR_H_

#include <cstdint>
#include <list>

#include "corvalinthus/Buffer.h"
#include "corvalinthus/BufferReleaseType.h"

namespace corvalinthus {

class Collector;
class StateAccess;

class Operator {
 public:
  Operator();

  // sliceId, sliceUId, number of state buckets, the decoded operator
  // parameters and their size (released by the engine when init returns).
  virtual void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) = 0;
  // "major.minor.patch".
  virtual char* version() = 0;
  // Initial state of one bucket (may be null).
  virtual void* stateInit() = 0;
  virtual int getStateSize(void* state) = 0;
  virtual void freeState(void* state) = 0;
  // Each block handed to the engine (an emitEvent payload, a serialized
  // state buffer) comes back here exactly once.
  virtual void onReleaseBuffer(void* buf, BufferReleaseType type) = 0;
  // Appends heap-allocated Buffers; the engine deletes the Buffer objects.
  virtual void serializeState(void* state, std::list<Buffer*>* buffers) = 0;
  // The buffers serializeState produced, valid during the call only.
  virtual void* deserializeState(std::list<Buffer*>* buffers) = 0;
  virtual void onConnectAdapter(int portId, int sourceId, Collector* collector) = 0;
  virtual void onDisconnectAdapter(int sourceId, Collector* collector) = 0;
  virtual void onReadAdapter(void* buf, int size, int sourceId, Collector* collector) = 0;
  virtual void onReplayAdapter(int64_t timestamp, Collector* collector) = 0;
  virtual void onPruneAdapter(int64_t timestamp, Collector* collector) = 0;
  // True while there is more to generate.
  virtual bool generate(Collector* collector) = 0;
  virtual void stateAccess(int key, void* payload, int size, StateAccess* stateAccess) = 0;
  virtual void process(int key, void* payload, int size, void* state, Collector* collector) = 0;

  virtual ~Operator();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATOR_H_
