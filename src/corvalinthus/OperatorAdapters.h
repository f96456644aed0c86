// The operator side of the node's adapter work, as a slice's layer sees it:
// connecting and binding for a slice's pool, closing a connection on the
// operator's request, the relays of the pool's connection callbacks, and
// closing every connection of a slice before its container goes. The node's
// AdapterConnections implements it; layer tests put a real one over their
// own event loop.
//
// Ownership: none; pools, tokens and connections stay their owners'.
// Threads: connects and binds on the operator's thread, relays on I/O
// threads, closeSlice on the thread that removes the slice or shuts the
// node down (see AdapterConnections).
#ifndef CORVALINTHUS_OPERATORADAPTERS_H_
#define CORVALINTHUS_OPERATORADAPTERS_H_

namespace core {
namespace net {
class TCPConnection;
class TCPServer;
}  // namespace net
}  // namespace core

namespace corvalinthus {

class TCPConnectionPool;

namespace utils {
class ConnectToken;
}  // namespace utils

class OperatorAdapters {
 public:
  virtual ~OperatorAdapters() {}

  // The port id of the new connection, or -1 when the connect failed.
  virtual int connectToAdapter(TCPConnectionPool* pool, char* hostname, int port) = 0;
  // A started listener accepting into the token's pool, or null.
  virtual core::net::TCPServer* bindAdapter(utils::ConnectToken* token, char* hostname, int port) = 0;
  virtual void disconnectAdapterOperator(TCPConnectionPool* pool, int sliceUId, int sourceId) = 0;
  virtual void onConnectAdapterOperator(core::net::TCPConnection* connection, int portId, int sliceUId) = 0;
  virtual void onReadDataAdapterOperator(core::net::TCPConnection* connection, int sliceUId, char* buf,
                                         int size) = 0;
  virtual void onReadWriteErrorAdapterOperator(TCPConnectionPool* pool, core::net::TCPConnection* connection,
                                               int sliceUId, char* errorMessage) = 0;
  // Closes the slice's open connections without telling anyone; their
  // pending reads end without a report.
  virtual void closeSlice(int sliceUId) = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATORADAPTERS_H_
