#include "corvalinthus/utils/ConnectToken.h"

#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/utils/ConnectTokenManager.h"

namespace corvalinthus {
namespace utils {

ConnectToken::ConnectToken(TCPConnectionPool* tcpConnectionPool, bool oneTimeUse)
    : tcpConnectionPool(tcpConnectionPool),
      portId(ConnectTokenManager::getInstance()->getNewToken()),
      oneTimeUse(oneTimeUse) {}

void ConnectToken::onConnect(boost::asio::ip::tcp::socket* socket) {
  // A one-time token is gone when this returns.
  tcpConnectionPool->onConnect(socket, this);
}

}  // namespace utils
}  // namespace corvalinthus
