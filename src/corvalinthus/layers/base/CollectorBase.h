// What the two reference collectors (Collector, CollectorGenerator) share: the fixed array of up
// to 100 pending output events that allocEvent fills and commit sends in
// allocation order, the immediate send of emitEvent, and the slice's adapter
// operations. A subclass says how an output's header is filled and where an
// output goes (the slice's sendEvent, or back into the own operator).
//
// Ownership: made by the slice container for one operator call and
// discarded after it; the layer, the slice and the operator share are the
// container's. Each pending event holds the collector's one reference; the
// destructor releases events still pending unsent (a subclass that must
// send them commits in its own destructor).
//
// Threads: used only by the thread that runs the call it was made for.
#ifndef CORVALINTHUS_LAYERS_BASE_COLLECTORBASE_H_
#define CORVALINTHUS_LAYERS_BASE_COLLECTORBASE_H_

#include <cstdint>
#include <memory>

#include "corvalinthus/Collector.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {

class Operator;
class OperatorSliceContainer;

namespace layers {

class Event;
class Layer;

namespace base {

class CollectorBase : public corvalinthus::Collector {
 public:
  // Most output events pending at a time; the next allocEvent commits.
  static const int kMaxPendingEvents = 100;

  // `op` is the slice's share of its operator, which outlives the
  // collector; buffers the operator emits are adopted under it.
  CollectorBase(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
                const std::shared_ptr<Operator>& op);
  ~CollectorBase() override;

  // A new pending output with an engine-owned payload of `size` bytes
  // (a negative size throws core::lang::RuntimeException*); commits first
  // when 100 are already pending.
  void* allocEvent(int key, int64_t timestamp, int size) override;
  void flush() override;
  int connectToAdapter(char* hostname, int port) override;
  int bindAdapter(char* hostname, int port) override;
  void disconnectAdapter(int sourceId) override;
  void writeAdapter(void* buf, int size, int sourceId) override;
  void readAdapter(void* buf, int size, int sourceId) override;

  int getPendingCount() const { return pos; }

 protected:
  // Writes the header of a new output event of this collector.
  virtual void fillHeader(Event* event, int key, int64_t timestamp, int size) = 0;
  // Hands one output to its destination; the collector keeps its reference.
  virtual void deliver(utils::BufferGC* handle) = 0;

  // Hands every pending event over in allocation order and releases it.
  void sendPending();
  // The same with another hand-over: handOver(index, handle) for each
  // pending event, index its place in allocation order. Each entry is
  // cleared before it leaves, so when a destination throws the destructor
  // releases only the events not yet handed over.
  template <class HandOver>
  void sendPendingThrough(HandOver handOver) {
    int count = pos;
    for (int i = 0; i < count; ++i) {
      utils::BufferGC* handle = events[i];
      events[i] = nullptr;
      handOver(i, handle);
      utils::BufferGC::unref(handle);
    }
    pos = 0;
  }
  // Fills the header of the event of `handle` (a fresh handle from the
  // event makers, no reference yet) and hands it over at once.
  void sendNow(utils::BufferGC* handle, int key, int64_t timestamp, int size);
  // The handle of an output that adopts the operator's own block.
  utils::BufferGC* adoptOperatorBuffer(void* buf, int size);

  Layer* layer;                                           // the slice's layer; not owned
  corvalinthus::OperatorSliceContainer* operatorSliceContainer;  // the slice; not owned
  const std::shared_ptr<Operator>& op;                    // the slice's operator share
  int pos;                                                // number of pending events
  utils::BufferGC* events[kMaxPendingEvents];             // pending, one reference each

 private:
  CollectorBase(const CollectorBase&) = delete;
  CollectorBase& operator=(const CollectorBase&) = delete;
};

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_BASE_COLLECTORBASE_H_
