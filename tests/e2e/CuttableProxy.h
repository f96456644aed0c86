// A loopback TCP relay in front of a server (the coordination server, say)
// that a test can cut: cut() closes every relayed connection at once and
// closes each new one as soon as it is accepted, as a link that went down
// would; restore() relays new connections again. Unlike a frozen server,
// the clients behind it see the loss at once, and the server itself keeps
// running (it ends the sessions it no longer hears from).
//
// The relay runs on a thread of its own, which the destructor ends; cut and
// restore may be called from any thread. Only loopback addresses are used.
#ifndef CORVALINTHUS_TESTS_E2E_CUTTABLEPROXY_H_
#define CORVALINTHUS_TESTS_E2E_CUTTABLEPROXY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvtest {

class CuttableProxy {
 public:
  // upstream: "127.0.0.1:port".
  explicit CuttableProxy(const std::string& upstream) {
    size_t colon = upstream.rfind(':');
    upstreamPort_ = std::stoi(upstream.substr(colon + 1));
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    relay_ = std::thread([this] { run(); });
  }
  ~CuttableProxy() {
    stopping_ = true;
    if (relay_.joinable()) relay_.join();
    for (const Pair& pair : pairs_) closePair(pair);
    if (listener_ >= 0) close(listener_);
  }
  CuttableProxy(const CuttableProxy&) = delete;
  CuttableProxy& operator=(const CuttableProxy&) = delete;

  // "127.0.0.1:port" to connect to; empty when the relay could not listen.
  std::string address() const { return port_ == 0 ? std::string() : "127.0.0.1:" + std::to_string(port_); }
  void cut() { cut_ = true; }
  void restore() { cut_ = false; }

 private:
  struct Pair {
    int client;
    int server;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  static void closePair(const Pair& pair) {
    close(pair.client);
    close(pair.server);
  }
  // Copies what is there from one side to the other; false when either
  // side has gone.
  static bool pump(int from, int to) {
    char buffer[65536];
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = send(to, buffer + sent, n - sent, MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  // The relay thread: accepts, relays, and drops everything while cut.
  void run() {
    while (!stopping_) {
      if (cut_) {
        for (const Pair& pair : pairs_) closePair(pair);
        pairs_.clear();
      }
      std::vector<pollfd> fds;
      fds.push_back(pollfd{listener_, POLLIN, 0});
      for (const Pair& pair : pairs_) {
        fds.push_back(pollfd{pair.client, POLLIN, 0});
        fds.push_back(pollfd{pair.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& pair = pairs_[i];
        bool alive = true;
        if (fds[1 + 2 * i].revents != 0) alive = pump(pair.client, pair.server);
        if (alive && fds[2 + 2 * i].revents != 0) alive = pump(pair.server, pair.client);
        if (alive) {
          kept.push_back(pair);
        } else {
          closePair(pair);
        }
      }
      pairs_.swap(kept);
      if ((fds[0].revents & POLLIN) != 0) accept1();
    }
  }

  void accept1() {
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    if (cut_) {
      close(client);
      return;
    }
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(upstreamPort_);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(server);
      close(client);
      return;
    }
    pairs_.push_back(Pair{client, server});
  }

  int upstreamPort_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::vector<Pair> pairs_;  // the relay thread's, and the destructor's once it has ended
  std::thread relay_;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_E2E_CUTTABLEPROXY_H_
