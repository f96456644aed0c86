// Receiver of everything a TCPConnection reads and of its one error report.
// Implemented by the connection's owner (the node, an adapter container).
// All three slots run on a thread of the connection's event loop, never
// inside the caller of sendPacket/sendRaw or readPacket/readRaw.
#ifndef CORE_NET_EVENTHANDLER_H_
#define CORE_NET_EVENTHANDLER_H_

namespace core {
namespace net {

class TCPConnection;

class EventHandler {
 public:
  // One whole frame body of `size` bytes; the handler owns `buf` (array
  // delete). A frame of length 0 arrives as a valid array with size 0.
  virtual void onReadDataPacket(char* buf, int size, TCPConnection* connection) = 0;
  // A raw block read into the caller's buffer; the handler owns `buf` again.
  virtual void onReadDataAdapter(char* buf, int size, TCPConnection* connection) = 0;
  // The connection broke. Called at most once per connection. The text is
  // the transport's and is valid only during the call.
  virtual void onReadWriteError(char* errorMessage, TCPConnection* connection) = 0;
  virtual ~EventHandler() {}
};

}  // namespace net
}  // namespace core

#endif  // CORE_NET_EVENTHANDLER_H_
