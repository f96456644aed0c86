// Receiver of wrapped connections: the connection pool hands every new
// TCPConnection to its owner through this, together with the port id of the
// endpoint it came through and the pool's id. Runs on the thread that
// completed the accept (an I/O thread) or the connect (the connecting thread).
#ifndef CORE_NET_STARTCONNECTIONLISTENERADAPTER_H_
#define CORE_NET_STARTCONNECTIONLISTENERADAPTER_H_

namespace core {
namespace net {

class TCPConnection;

class StartConnectionListenerAdapter {
 public:
  virtual void onConnect(TCPConnection* connection, int portId, int id) = 0;
  virtual ~StartConnectionListenerAdapter() {}
};

}  // namespace net
}  // namespace core

#endif  // CORE_NET_STARTCONNECTIONLISTENERADAPTER_H_
