// The node's side of sending one data packet, as the outgoing batches see
// it: the node implements it (its dataPacketRPC builds the frame header and
// writes header and views in one gather write to the destination node's
// connection, or hands the list itself to a local operator container). The
// batches depend on this interface only, so they can be built and tested
// without a node.
//
// Ownership: buffersGC stays the caller's; the implementation may change the
// list while the call runs but returns it as it was passed, and takes no
// reference on its views. Threads: called on the sending (processing) thread,
// by several batches at once; the implementation serialises writes per
// connection. A broken connection is reported by throwing
// core::net::TCPConnectionIOException* once, after the implementation's own
// clean-up; the caller deletes the exception.
#ifndef CORVALINTHUS_DATAPACKETSENDER_H_
#define CORVALINTHUS_DATAPACKETSENDER_H_

#include <list>

#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {

class DataPacketSender {
 public:
  virtual ~DataPacketSender() {}

  // Sends the views in buffersGC (headers and payloads of events, in order;
  // totalSize is the sum of their sizes) as one data packet to slice sliceId
  // of operator operatorId on node nodeId (sliceId -1: the receiving layer
  // routes each event by its key).
  virtual void dataPacketRPC(int nodeId, int operatorId, int sliceId, std::list<corvalinthus::utils::BufferGC*>* buffersGC,
                             int totalSize) = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_DATAPACKETSENDER_H_
