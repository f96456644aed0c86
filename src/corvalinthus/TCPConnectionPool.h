// The connections of one owner (the node, an adapter container) in arrival
// order. Every socket that reaches the pool through one of its connect
// tokens is wrapped as a TCPConnection whose index is its slot here, and is
// handed to the owner with the token's port id and the pool's id. Slots are
// never reused: a connection the owner drops leaves a null slot.
//
// The pool does not own the connections, nor the owner. onConnect runs on
// I/O threads (accepts) and on connecting threads; the owner reads the pool
// from any thread. Appends and look-ups are serialised by a private lock,
// which is never held while the owner is called.
#ifndef CORVALINTHUS_TCPCONNECTIONPOOL_H_
#define CORVALINTHUS_TCPCONNECTIONPOOL_H_

#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/lang/SpinLock.h"
#include "core/net/StartConnectionListenerAdapter.h"
#include "core/net/TCPConnection.h"

namespace corvalinthus {

namespace utils {
class ConnectToken;
}  // namespace utils

class TCPConnectionPool {
 public:
  TCPConnectionPool(core::net::StartConnectionListenerAdapter* adapter, int id);
  virtual ~TCPConnectionPool() {}

  // Wraps the socket in the next slot, tells the owner, and deletes the
  // token afterwards when it is one-time.
  void onConnect(boost::asio::ip::tcp::socket* socket, utils::ConnectToken* connectToken);
  // The connection at `index` (null when cleared); std::out_of_range when
  // no such slot exists.
  core::net::TCPConnection* getConnection(int index);
  // Replaces an existing slot (null when the owner drops the connection).
  void setConnection(int index, core::net::TCPConnection* tcpConnection);
  bool hasConnection(core::net::TCPConnection* tcpConnection);
  // The id the owner gave (a slice's pool: the slice uid).
  int getId() const { return id; }

 private:
  TCPConnectionPool(const TCPConnectionPool&) = delete;
  TCPConnectionPool& operator=(const TCPConnectionPool&) = delete;

  core::net::StartConnectionListenerAdapter* adapter;  // the owner, not owned
  int id;                                               // the owner's, passed back
  std::vector<core::net::TCPConnection*> tcpConnections GUARDED_BY(lock);  // slot i has index i
  core::lang::SpinLock lock;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_TCPCONNECTIONPOOL_H_
