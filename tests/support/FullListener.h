// A listener on 127.0.0.1 whose accept queue is full: it listens with a
// backlog of 0 and one connection of its own waits in the queue, so the
// kernel drops the SYNs of every further connect, which then waits (the
// client retransmits) until drain() empties the queue or its own time-out
// passes. It stands for an external program that is up but not accepting.
//
// Ownership: owns its sockets (closed by the destructor, and those that
// accept() returns by the caller). Threads: one thread at a time.
#ifndef CORVALINTHUS_TESTS_SUPPORT_FULLLISTENER_H_
#define CORVALINTHUS_TESTS_SUPPORT_FULLLISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace corvtest {

class FullListener {
 public:
  FullListener() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 0) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
    // Queue connections until one is not accepted by the kernel any more:
    // from then on the queue is full.
    for (int i = 0; i < 8; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback(listenPort);
      bool connected = ::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      if (!connected && errno == EINPROGRESS) {
        pollfd wait = {filler, POLLOUT, 0};
        connected = ::poll(&wait, 1, 500) == 1 && (wait.revents & POLLOUT) != 0;
      }
      fillers.push_back(filler);
      if (!connected) break;
    }
  }

  ~FullListener() {
    for (int filler : fillers) ::close(filler);
    if (listener >= 0) ::close(listener);
  }

  int port() const { return listenPort; }

  // Accepts and closes what waits in the queue and closes the fillers, so
  // that a waiting connect gets through at its next SYN.
  void drain() {
    pollfd wait = {listener, POLLIN, 0};
    while (::poll(&wait, 1, 0) == 1) {
      int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) break;
      ::close(accepted);
    }
    for (int filler : fillers) ::close(filler);
    fillers.clear();
  }

  // The next connection, or -1 when none comes within the timeout.
  int accept(std::chrono::milliseconds timeout) {
    pollfd wait = {listener, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  static sockaddr_in loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  int listener = -1;
  int listenPort = 0;
  std::vector<int> fillers;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_FULLLISTENER_H_
