// The node's side of sending one data packet, as the outgoing batches see
// it: the node implements it (its dataPacketRPC builds the frame header and
// writes header and views in one gather write to the destination node's
// connection, or hands the list itself to a local operator container; its
// deliverLocalEvents hands a local batch's event handles to the local
// operator container). The batches depend on this interface only, so they
// can be built and tested without a node.
//
// Ownership: buffersGC stays the caller's; the implementation may change the
// list while the call runs but returns it as it was passed, and takes no
// reference on its views. Threads: called on the sending (processing) thread,
// by several batches at once; the implementation serialises writes per
// connection, and may return before a packet has left (the node stages
// small packets on the connection). A broken connection may be reported by
// throwing core::net::TCPConnectionIOException* once, after the
// implementation's own clean-up; the caller deletes the exception.
#ifndef CORVALINTHUS_DATAPACKETSENDER_H_
#define CORVALINTHUS_DATAPACKETSENDER_H_

#include <list>

#include "corvalinthus/layers/Event.h"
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

  // Hands `count` event handles, in order, to slice sliceId (-1: by key) of
  // operator operatorId on node nodeId, which is this node: the events as
  // they are, without a packet. The caller keeps its references (the
  // receiving slices take their own). totalSize is what the events would
  // weigh in a packet. The node hands them to the operator's layer; this
  // default, for senders that know only packets, hands over a list of the
  // events' header and payload views through dataPacketRPC.
  virtual void deliverLocalEvents(int nodeId, int operatorId, int sliceId, corvalinthus::utils::BufferGC* const* handles,
                                  int count, int totalSize) {
    std::list<corvalinthus::utils::BufferGC*> views = corvalinthus::layers::Event::viewsOf(handles, count);
    dataPacketRPC(nodeId, operatorId, sliceId, &views, totalSize);
  }
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_DATAPACKETSENDER_H_
