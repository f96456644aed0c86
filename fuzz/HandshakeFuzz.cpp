// Plays arbitrary bytes as what a new peer sends first: the 22-byte
// welcome, then frames, through the engine's connection reader and the
// node's ReceivedFrameCheck for a connection that has not registered. A
// connection whose first bytes are not the welcome, or whose first frame is
// anything but a well-formed registration, is closed; a registration goes
// on to the coordination-service check only with the same major and minor
// version. Traps when a frame is let through without being a complete
// registration; ASan and LeakSanitizer watch every buffer the reader hands
// out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "StreamHarness.h"

namespace {

using corvalinthus::ReceivedFrameCheck;

class Handshake : public core::net::EventHandler {
 public:
  explicit Handshake(fuzzstream::Stream* stream) : stream(stream) {}

  void onReadDataAdapter(char* buf, int size, core::net::TCPConnection* connection) override {
    bool welcome = ReceivedFrameCheck::isWelcome(buf, size);
    delete[] buf;
    if (!welcome) {
      stream->stop();
      return;
    }
    welcomed = true;
    connection->readPacket(this);
  }

  void onReadDataPacket(char* buf, int size, core::net::TCPConnection*) override {
    if (!welcomed) __builtin_trap();
    ControlMessage message;
    ReceivedFrameCheck::Verdict verdict = ReceivedFrameCheck::checkFrame(buf, size, false, &message);
    delete[] buf;
    if (verdict == ReceivedFrameCheck::DROP_MALFORMED) __builtin_trap();  // only for registered connections
    if (verdict == ReceivedFrameCheck::DISPATCH) {
      // Only a complete registration reaches the node's version check.
      if (message.type() != ControlMessage_Type_RegisterNodeMessage || !message.has_registernodemessage() ||
          !message.registernodemessage().IsInitialized()) {
        __builtin_trap();
      }
      const RegisterNodeMessage& registration = message.registernodemessage();
      ReceivedFrameCheck::VersionMatch version = ReceivedFrameCheck::compareVersion(registration);
      if (version == ReceivedFrameCheck::SAME_VERSION || version == ReceivedFrameCheck::OTHER_PATCH) {
        // What the coordination-service check is handed.
        std::string name = registration.nodename();
        if (name.size() != registration.nodename().size()) __builtin_trap();
      }
    }
    // Registered or refused, this stream ends here: the rest of a
    // registration goes to the coordination service, and anything else
    // closes the connection.
    stream->stop();
  }

  void onReadWriteError(char*, core::net::TCPConnection*) override {}

 private:
  fuzzstream::Stream* stream;
  bool welcomed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzstream::Stream* stream = new fuzzstream::Stream();
  Handshake handshake(stream);
  stream->play(data, size, &handshake, [&handshake](core::net::TCPConnection* connection) {
    connection->readRaw(new char[ReceivedFrameCheck::kWelcomeSize], ReceivedFrameCheck::kWelcomeSize, &handshake);
  });
  return 0;
}
