#include "corvalinthus/ReceivedFrameCheck.h"

#include <cstdint>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>

#include "corvalinthus/ControlMessageCheck.h"

namespace corvalinthus {

const char ReceivedFrameCheck::kWelcome[] = "Corvalinthus-Welcome\n";
static_assert(sizeof(ReceivedFrameCheck::kWelcome) == ReceivedFrameCheck::kWelcomeSize,
              "the welcome travels with its NUL");

bool ReceivedFrameCheck::isWelcome(const char* buf, int size) {
  return size == kWelcomeSize && memcmp(buf, kWelcome, kWelcomeSize) == 0;
}

bool ReceivedFrameCheck::isPacket(const ControlMessage& message) {
  return message.type() == ControlMessage_Type_DataPacketMessage ||
         message.type() == ControlMessage_Type_StatePacketMessage;
}

ReceivedFrameCheck::Verdict ReceivedFrameCheck::checkFrame(const char* body, int size, bool registered,
                                                           ControlMessage* message) {
  bool wellFormed = false;
  if (size > 0) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body), size);
    // The parse succeeds when it reaches the end of the body or a zero byte
    // where a field tag belongs. Only a packet may stop early: its records
    // follow the header and open with zero bytes. A header cut short fails
    // here, although the fields it did hold (the last one read past the end
    // as zeros) would pass the required-field check.
    if (message->MergePartialFromCodedStream(&in)) {
      wellFormed = message->IsInitialized() && ControlMessageCheck::isWellFormed(*message) &&
                   (in.ConsumedEntireMessage() || isPacket(*message));
    }
  }
  if (registered) return wellFormed ? DISPATCH : DROP_MALFORMED;
  if (!wellFormed) return CLOSE_MALFORMED;
  return message->type() == ControlMessage_Type_RegisterNodeMessage ? DISPATCH : CLOSE_UNREGISTERED;
}

namespace {

// Reads a varint of an int32 field at `at` (below `end`) in its shortest
// encoding: up to five bytes for a value from 0 to INT32_MAX, ten for a
// negative one (sign-extended to 64 bits). False for any other encoding.
bool readInt32(const unsigned char** at, const unsigned char* end, int32_t* value) {
  uint64_t result = 0;
  const unsigned char* p = *at;
  int length = 0;
  for (;;) {
    if (p == end || length == 10) return false;
    const unsigned char byte = *p++;
    result |= static_cast<uint64_t>(byte & 0x7f) << (7 * length);
    length++;
    if ((byte & 0x80) == 0) {
      // A last byte of zero is a longer encoding than needed.
      if (byte == 0 && length > 1) return false;
      break;
    }
  }
  const int64_t signedResult = static_cast<int64_t>(result);
  if (length <= 5) {
    if (signedResult > INT32_MAX) return false;
  } else if (length != 10 || signedResult >= 0 || signedResult < INT32_MIN) {
    return false;
  }
  *value = static_cast<int32_t>(signedResult);
  *at = p;
  return true;
}

}  // namespace

bool ReceivedFrameCheck::readDataPacketHeader(const char* body, int size, DataPacketFields* fields) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(body);
  const unsigned char* const end = at + (size > 0 ? size : 0);
  // Field 1 (type) as a varint: DataPacketMessage; field 8 (the packet)
  // length-delimited, with a one-byte length (three fields take at most 33).
  const unsigned char kTypeTag = (ControlMessage::kTypeFieldNumber << 3) | 0;
  const unsigned char kPacketTag = (ControlMessage::kDataPacketMessageFieldNumber << 3) | 2;
  if (end - at < 4 || at[0] != kTypeTag || at[1] != ControlMessage_Type_DataPacketMessage || at[2] != kPacketTag ||
      at[3] >= 0x80) {
    return false;
  }
  const unsigned char* const packetEnd = at + 4 + at[3];
  if (packetEnd > end) return false;
  at += 4;
  int32_t* const values[] = {&fields->operatorId, &fields->sliceId, &fields->payloadSize};
  for (int field = 1; field <= 3; ++field) {
    if (at == packetEnd || *at != static_cast<unsigned char>(field << 3)) return false;
    ++at;
    if (!readInt32(&at, packetEnd, values[field - 1])) return false;
  }
  if (at != packetEnd) return false;
  // The records that follow open with a zero byte, where the message parse
  // stops; any other byte would be read as a further field.
  if (at != end && *at != 0) return false;
  const int32_t headerSize = static_cast<int32_t>(at - reinterpret_cast<const unsigned char*>(body));
  return fields->payloadSize >= 0 && fields->payloadSize <= size - headerSize;
}

ReceivedFrameCheck::VersionMatch ReceivedFrameCheck::compareVersion(const RegisterNodeMessage& registration) {
  if (registration.versionmajor() != kVersionMajor) return OTHER_MAJOR;
  if (registration.versionminor() != kVersionMinor) return OTHER_MINOR;
  if (registration.versionpatch() != kVersionPatch) return OTHER_PATCH;
  return SAME_VERSION;
}

int32_t ReceivedFrameCheck::payloadSize(const ControlMessage& packet) {
  return packet.type() == ControlMessage_Type_DataPacketMessage ? packet.datapacketmessage().payloadsize()
                                                                : packet.statepacketmessage().payloadsize();
}

bool ReceivedFrameCheck::payloadFits(const ControlMessage& packet, int size) {
  int32_t declared = payloadSize(packet);
  long headerSize = static_cast<long>(packet.ByteSizeLong());
  return declared >= 0 && declared <= size - headerSize;
}

}  // namespace corvalinthus
