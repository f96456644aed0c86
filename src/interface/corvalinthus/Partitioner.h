// The interface a partitioner library implements (the engine's built-in
// key-range partitioner implements it too): it maps the key of every event
// routed to an operator onto that operator's slices.
//
// Lifetime: the engine obtains one object per routing table of the operator
// through the library's factory function (exported without name decoration,
// no arguments, returning a new Partitioner; "partitionerInstance" unless
// the operator's parameters name another), then calls version(), init() once
// and any number of getPartition() calls. It deletes the object through the
// virtual destructor before it unloads the library.
//
// Threads: getPartition is called concurrently from every thread that routes
// events to the operator; an implementation that changes shared state
// protects it itself. version and init come from one thread, before any
// getPartition.
//
// Exceptions: whatever the factory, version() or init() throws (a
// std::exception or any other value) fails the request that set the table
// up, with the exception's text: the deploy of the operator's slice or the
// wiring to it. Nothing of the table is kept.
//
// The operations below are in virtual slot order, which every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_PARTITIONER_H_
#define CORVALINTHUS_PARTITIONER_H_

namespace corvalinthus {

class Partitioner {
 public:
  Partitioner();

  // Slot 0. Three numbers joined by "." (major.minor.patch); major and minor
  // must equal the engine's or loading fails. The text stays the
  // partitioner's.
  virtual char* version() = 0;
  // Slot 1. The operator's slice count and the decoded bytes of its
  // partitioner parameters with their count. The engine releases `param`
  // as soon as init returns: keep a copy of what is needed.
  virtual void init(int slicesCount, char* param, int size) = 0;
  // Slot 2. The slice for an event with this key, payload and payload size:
  // 0 .. slicesCount - 1 for one slice, -1 for every slice, -2 for none.
  // Any other value is logged as a warning and the event goes nowhere.
  virtual int getPartition(int key, void* event, int size) = 0;

  virtual ~Partitioner();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_PARTITIONER_H_
