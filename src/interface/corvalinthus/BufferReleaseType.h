// Tells Operator::onReleaseBuffer where a block the operator handed to the
// engine came from. The values are part of the plug-in binary interface.
#ifndef CORVALINTHUS_BUFFERRELEASETYPE_H_
#define CORVALINTHUS_BUFFERRELEASETYPE_H_

namespace corvalinthus {

enum BufferReleaseType {
  EventBuffer = 0,  // a payload passed to Collector::emitEvent
  StateBuffer = 1,  // the data of a Buffer produced by serializeState
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_BUFFERRELEASETYPE_H_
