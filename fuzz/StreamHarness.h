// What the stream fuzz targets share: a fuzz input played as the byte
// stream a peer sends, read by the engine's own TCPConnection, and the
// checks the node applies to what that connection hands it before any
// handler runs.
//
// Stream: each input gets a fresh connected socket pair. One end is the
// engine's TCPConnection (the reader under test: length prefixes, bodies
// that grow with the bytes that arrive, negative lengths); the other end
// writes the input and then closes its sending side, so the reader sees
// the end of the stream after the last byte. Both ends run on one event
// loop on the fuzzing thread; nothing is left behind between inputs.
//
// The targets judge what the connection hands them with the node's own
// ReceivedFrameCheck, the checks its read handlers apply.
#ifndef CORVALINTHUS_FUZZ_STREAMHARNESS_H_
#define CORVALINTHUS_FUZZ_STREAMHARNESS_H_

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <google/protobuf/stubs/logging.h>

#include "ControlMessage.pb.h"
#include "core/net/EventHandler.h"
#include "core/net/TCPConnection.h"
#include "corvalinthus/ReceivedFrameCheck.h"

namespace fuzzstream {

// Plays inputs as streams into a TCPConnection. The reader callbacks are a
// target's EventHandler; it ends a stream early with stop() (as the node
// closes a connection), otherwise the stream ends at the input's end.
class Stream {
 public:
  Stream() {
    // Failed required-field checks are logged by the library; they are the
    // normal outcome here.
    google::protobuf::SetLogHandler(nullptr);
  }

  // Plays data[0, size) to a new connection; begin issues the first read.
  void play(const uint8_t* data, size_t size, core::net::EventHandler* handler,
            const std::function<void(core::net::TCPConnection*)>& begin) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
    auto* readerSocket = new boost::asio::ip::tcp::socket(io);
    readerSocket->assign(boost::asio::ip::tcp::v4(), fds[0]);
    boost::asio::ip::tcp::socket writer(io);
    writer.assign(boost::asio::ip::tcp::v4(), fds[1]);

    connection = new core::net::TCPConnection(readerSocket, 0);
    boost::asio::async_write(writer, boost::asio::buffer(data, size),
                             [&writer](const boost::system::error_code&, std::size_t) {
                               boost::system::error_code ignored;
                               writer.shutdown(boost::asio::socket_base::shutdown_send, ignored);
                             });
    begin(connection);
    io.run();
    io.restart();
    delete connection;
    connection = nullptr;
    boost::system::error_code ignored;
    writer.close(ignored);
  }

  // Ends the stream as a node's close does: the connection goes (from the
  // loop, after the current callback), which also ends a pending write.
  void stop() {
    boost::asio::post(io, [this] {
      delete connection;
      connection = nullptr;
    });
  }

 private:
  boost::asio::io_service io;
  core::net::TCPConnection* connection = nullptr;
};

}  // namespace fuzzstream

#endif  // CORVALINTHUS_FUZZ_STREAMHARNESS_H_
