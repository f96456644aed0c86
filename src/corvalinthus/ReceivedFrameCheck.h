// What a node checks in the bytes a peer connection delivers before any
// handler sees them: the unframed welcome, then each frame body. A body is
// dispatched only when it parses whole (a data or state packet: its whole
// header, up to the zero byte that opens its records) with every required
// field and passes the envelope check of ControlMessageCheck, and, while the
// connection has not registered, only when it is a registration; a packet's
// payloadSize must fit between its header and the end of the body; a
// registration is compared with the protocol version this node speaks.
// The node decides what follows (log lines, closing, reading on); the
// fuzz targets drive these same checks.
//
// Stateless; called from the I/O threads that complete reads (and from any
// other thread) without locks. Nothing here owns or keeps the buffers or
// messages it is handed.
#ifndef CORVALINTHUS_RECEIVEDFRAMECHECK_H_
#define CORVALINTHUS_RECEIVEDFRAMECHECK_H_

#include <cstdint>

#include "ControlMessage.pb.h"

namespace corvalinthus {

class ReceivedFrameCheck {
 public:
  // "Corvalinthus-Welcome\n" and its NUL, sent and expected unframed.
  static const char kWelcome[];
  static const int kWelcomeSize = 22;

  // The protocol version this node speaks; a peer must share major and
  // minor.
  static const int kVersionMajor = 1;
  static const int kVersionMinor = 7;
  static const int kVersionPatch = 3;

  // What becomes of a received frame body.
  enum Verdict {
    DISPATCH,            // hand it to the handler of its type
    DROP_MALFORMED,      // registered connection: drop it and read on
    CLOSE_MALFORMED,     // unregistered connection, body not well formed
    CLOSE_UNREGISTERED,  // unregistered connection, well formed but no registration
  };

  // How a peer's registration compares with kVersion*.
  enum VersionMatch {
    SAME_VERSION,
    OTHER_PATCH,  // accepted, with a note
    OTHER_MINOR,  // refused
    OTHER_MAJOR,  // refused
  };

  // True for exactly the 22 welcome bytes.
  static bool isWelcome(const char* buf, int size);

  // Parses body[0, size) into *message (empty beforehand) and judges it
  // for a connection that has or has not registered. *message holds what
  // was parsed whatever the verdict.
  static Verdict checkFrame(const char* body, int size, bool registered, ControlMessage* message);

  static VersionMatch compareVersion(const RegisterNodeMessage& registration);

  // The fields of a data packet's header.
  struct DataPacketFields {
    int32_t operatorId = 0;
    int32_t sliceId = 0;
    int32_t payloadSize = 0;
  };
  // Reads a data packet's header without building a message, for the form
  // a node writes: the type, then the packet's three fields in field order,
  // each once, every number in its shortest encoding, followed by the end
  // of the body or a zero byte, with a payloadSize that fits (payloadFits).
  // True then, with the fields in *fields: exactly what checkFrame and
  // payloadFits would have found (checkFrame's verdict for a registered
  // connection is DISPATCH). False for every other body, which goes
  // through checkFrame.
  static bool readDataPacketHeader(const char* body, int size, DataPacketFields* fields);

  // Type 7 or 8: a header followed by payloadSize record bytes.
  static bool isPacket(const ControlMessage& message);

  // The payloadSize a dispatched packet declares.
  static int32_t payloadSize(const ControlMessage& packet);

  // True when the declared payload lies inside the body of `size` bytes
  // without reaching into the header: 0 <= payloadSize <= size - header
  // size. The payload is then the body's last payloadSize bytes.
  static bool payloadFits(const ControlMessage& packet, int size);

 private:
  ReceivedFrameCheck() = delete;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_RECEIVEDFRAMECHECK_H_
