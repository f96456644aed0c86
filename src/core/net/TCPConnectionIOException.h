// A failed write on a TCPConnection. Raised once per broken connection by the
// write that found it broken; carries the connection so that the catcher can
// tell which peer failed. The connection is not owned.
#ifndef CORE_NET_TCPCONNECTIONIOEXCEPTION_H_
#define CORE_NET_TCPCONNECTIONIOEXCEPTION_H_

#include <string>

#include "core/io/IOException.h"

namespace core {
namespace net {

class TCPConnection;

class TCPConnectionIOException : public core::io::IOException {
 public:
  TCPConnectionIOException(std::string reason, TCPConnection* connection)
      : core::io::IOException(std::move(reason)), connection(connection) {}

  TCPConnection* getConnection() { return connection; }

 private:
  TCPConnection* connection;
};

}  // namespace net
}  // namespace core

#endif  // CORE_NET_TCPCONNECTIONIOEXCEPTION_H_
