// The output side of an operator: handed to Operator::process, generate and
// the adapter callbacks, it creates the operator's output events and reaches
// the slice's adapter connections and the manager. Each layer type has its
// own collectors, which fill the event headers (origin, timestamps) and
// decide when committed events leave.
//
// Ownership: the engine's object, valid only during the call that receives
// it; an operator never keeps or deletes it. Memory: a payload returned by
// allocEvent belongs to the engine; a block passed to emitEvent stays the
// operator's and comes back through Operator::onReleaseBuffer (EventBuffer)
// exactly once, when no destination holds it any more. The one exception
// is the payload of the event being processed: passing process()'s own
// `payload` (with its size or fewer bytes) to emitEvent forwards the input
// without a copy, and that block, being the engine's, never comes back
// through onReleaseBuffer. Threads: used only by the thread that runs the
// call that received it.
//
// Errors: emitEvent given the input payload with a size below 0 or above
// the input's throws. The engine throws a pointer to its own exception
// object, not a std::exception; catch (...) catches it. Let through, it is
// the operator's exception (see Operator.h: the node ends).
//
// The operations below are in virtual slot order, which every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_COLLECTOR_H_
#define CORVALINTHUS_COLLECTOR_H_

#include <cstdint>

namespace corvalinthus {

class Collector {
 public:
  Collector();

  // Slot 0. A new output event with an engine-owned payload of `size`
  // bytes; returns the payload for the operator to fill before commit.
  virtual void* allocEvent(int key, int64_t timestamp, int size) = 0;
  // Slot 1. A new output event whose payload is the operator's own `size`
  // bytes at `buf` (not copied; do not change them afterwards), or a
  // zero-copy forward of the input payload (see Memory above).
  virtual void emitEvent(int key, int64_t timestamp, void* buf, int size) = 0;
  // Slot 2. Hands the events created so far to the layer.
  virtual void commit() = 0;
  // Slot 3. Hands over whatever is pending.
  virtual void flush() = 0;
  // Slot 4. Starts an outgoing adapter connection for the slice and returns
  // its port id at once, without waiting for the peer: -1 only when no
  // connect can start (no host name, the slice is going). The outcome comes
  // later as Operator::onConnectAdapter(portId, sourceId) on an I/O thread,
  // inside the engine's connect completion, never inside this call and
  // possibly before it has returned to the caller: sourceId names the new
  // connection, or is -1 when the connect failed (the node logs a WARN with
  // the reason; nothing is open, connect again later, e.g. from the next
  // generate call). A plug-in written when this call connected before it
  // returned keeps working if it uses the connection from onConnectAdapter
  // on (a read or write issued before that names no connection and is
  // dropped with a log line), and treats sourceId -1 there as a failure.
  virtual int connectToAdapter(char* hostname, int port) = 0;
  // Slot 5. Listens for adapter connections for the slice; returns the port
  // id of the endpoint (0 when it could not be bound). Each accepted
  // connection comes as Operator::onConnectAdapter on an I/O thread.
  virtual int bindAdapter(char* hostname, int port) = 0;
  // Slot 6. Closes one adapter connection.
  virtual void disconnectAdapter(int sourceId) = 0;
  // Slot 7. Writes `size` raw bytes to an adapter connection before it
  // returns; buf stays the operator's and may be reused at once. A source id
  // without a live connection drops the bytes.
  virtual void writeAdapter(void* buf, int size, int sourceId) = 0;
  // Slot 8. Asks for exactly `size` bytes into `buf`, which must stay valid
  // until Operator::onReadAdapter reports them (the stream carries no
  // framing: a record of varying length is read as a fixed-size header that
  // gives its length, then its body). One read per connection at a time.
  virtual void readAdapter(void* buf, int size, int sourceId) = 0;
  // Slot 9. Sends `size` bytes to the manager's custom-probe callback.
  virtual void sendCustomProbe(void* buf, int size) = 0;

  virtual ~Collector();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_COLLECTOR_H_
