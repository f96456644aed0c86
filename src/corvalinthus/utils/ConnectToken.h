// Stands for one listening endpoint or one outgoing connect. The server or
// client hands it the new socket, and it passes the socket on to its pool
// together with itself, so the owner learns through which endpoint (port
// id) the connection came.
//
// A listening token (oneTimeUse false) serves its server for the server's
// whole life and belongs to its creator. A one-time token serves one
// TCPClient::connectTo and is deleted by the pool once the owner's onConnect
// has returned; read its port id before starting the connect.
#ifndef CORVALINTHUS_UTILS_CONNECTTOKEN_H_
#define CORVALINTHUS_UTILS_CONNECTTOKEN_H_

#include "core/net/StartConnectionListenerAdapterBoost.h"

namespace corvalinthus {

class TCPConnectionPool;

namespace utils {

class ConnectToken : public core::net::StartConnectionListenerAdapterBoost {
 public:
  // Draws a process-unique port id from ConnectTokenManager.
  ConnectToken(TCPConnectionPool* tcpConnectionPool, bool oneTimeUse);

  void onConnect(boost::asio::ip::tcp::socket* socket) override;

  int getPortId() { return portId; }
  bool isOneTimeUse() { return oneTimeUse; }

 private:
  TCPConnectionPool* tcpConnectionPool;  // not owned
  int portId;
  bool oneTimeUse;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_CONNECTTOKEN_H_
