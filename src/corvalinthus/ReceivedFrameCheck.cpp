#include "corvalinthus/ReceivedFrameCheck.h"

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
