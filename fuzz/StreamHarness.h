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
// Checks: the node's welcome comparison, its envelope acceptance of a frame
// body (whole parse, or for data and state packets the header parse that
// stops at the records), the rule that an unregistered connection carries
// only its registration, the version check of a registration and the
// payloadSize bounds of a packet. They sit inside the node's read handlers,
// which need a running node; they are restated here line for line and must
// follow any change there.
#ifndef CORVALINTHUS_FUZZ_STREAMHARNESS_H_
#define CORVALINTHUS_FUZZ_STREAMHARNESS_H_

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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
#include "corvalinthus/ControlMessageCheck.h"
#include "corvalinthus/Node.h"

namespace fuzzstream {

// The welcome a node sends and expects first, with its NUL.
const char kWelcome[] = "Corvalinthus-Welcome\n";
const int kWelcomeSize = 22;
static_assert(sizeof(kWelcome) == kWelcomeSize, "the welcome travels with its NUL");

inline bool isWelcome(const char* buf, int size) {
  return size == kWelcomeSize && memcmp(buf, kWelcome, kWelcomeSize) == 0;
}

inline bool isPacket(const ControlMessage& message) {
  return message.type() == ControlMessage_Type_DataPacketMessage ||
         message.type() == ControlMessage_Type_StatePacketMessage;
}

// The envelope acceptance of a received body. True when the body may be
// dispatched on its type; *message holds what was parsed either way.
inline bool acceptsBody(const char* buf, int size, ControlMessage* message) {
  if (size <= 0) return false;
  if (message->ParseFromArray(buf, size)) return corvalinthus::ControlMessageCheck::isWellFormed(*message);
  if (!message->has_type() || !isPacket(*message)) return false;
  // A packet's parse stops at its payload, which follows the header.
  return corvalinthus::ControlMessageCheck::isWellFormed(*message) &&
         (message->type() == ControlMessage_Type_DataPacketMessage ? message->datapacketmessage().IsInitialized()
                                                                   : message->statepacketmessage().IsInitialized());
}

// A registration the node goes on to check against the coordination
// service: same major and minor version (the patch may differ).
inline bool acceptsVersion(const RegisterNodeMessage& registration) {
  return registration.versionmajor() == corvalinthus::Node::kVersionMajor &&
         registration.versionminor() == corvalinthus::Node::kVersionMinor;
}

// The payloadSize bound of an accepted packet: the payload is the body's
// last payloadSize bytes and may not reach into the header. Returns the
// payload's size, or -1 when the packet is dropped.
inline int32_t packetPayloadSize(const ControlMessage& message, int size) {
  bool data = message.type() == ControlMessage_Type_DataPacketMessage;
  int32_t payloadSize = data ? message.datapacketmessage().payloadsize() : message.statepacketmessage().payloadsize();
  long headerSize = static_cast<long>(message.ByteSizeLong());
  if (payloadSize < 0 || payloadSize > size - headerSize) return -1;
  return payloadSize;
}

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
