// Plays arbitrary bytes as the frames a registered peer sends, through the
// engine's connection reader and the node's ReceivedFrameCheck as its
// dispatcher applies it before a handler runs: the verdict on the body (the
// envelope, the header parse of data and state packets, and that the quick
// read of data packet headers agrees with it), then for packets
// the payloadSize bound, and the record walk the receiving layer runs over
// the payload (event records for data packets, state records for state
// packets). A close or shut-down request ends the stream as it ends the
// connection. Traps when a handler would be handed a message without its
// sub-message or a payload outside its frame; ASan and LeakSanitizer watch
// every frame buffer from the reader to its release.
#include <cstddef>
#include <cstdint>

#include "StreamHarness.h"
#include "corvalinthus/layers/RecordWalk.h"

namespace {

using corvalinthus::ReceivedFrameCheck;
using corvalinthus::layers::EventRecordWalk;
using corvalinthus::layers::StateRecordWalk;

template <class Walk>
int64_t walkRecords(unsigned char* payload, int32_t size) {
  Walk walk(payload, size);
  int64_t sum = 0;
  while (walk.next()) {
    const unsigned char* record = static_cast<unsigned char*>(walk.record());
    if (record < payload || record + walk.payloadSize() > payload + size) __builtin_trap();
    // The first and last payload byte, as a layer copying it out would.
    if (walk.payloadSize() > 0) {
      const unsigned char* bytes = static_cast<unsigned char*>(walk.payload());
      sum += bytes[0] + bytes[walk.payloadSize() - 1];
    }
  }
  return sum;
}

class Dispatcher : public core::net::EventHandler {
 public:
  explicit Dispatcher(fuzzstream::Stream* stream) : stream(stream) {}

  void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override {
    ControlMessage message;
    // The node reads data packet headers it accepts without a message: they
    // must be bodies the full check dispatches, with the same fields.
    ReceivedFrameCheck::DataPacketFields fields;
    const bool quick = ReceivedFrameCheck::readDataPacketHeader(buf, size, &fields);
    ReceivedFrameCheck::Verdict verdict = ReceivedFrameCheck::checkFrame(buf, size, true, &message);
    if (quick && (verdict != ReceivedFrameCheck::DISPATCH || message.type() != ControlMessage_Type_DataPacketMessage ||
                  !ReceivedFrameCheck::payloadFits(message, size) ||
                  fields.operatorId != message.datapacketmessage().operatoriddest() ||
                  fields.sliceId != message.datapacketmessage().sliceiddest() ||
                  fields.payloadSize != message.datapacketmessage().payloadsize())) {
      __builtin_trap();
    }
    if (verdict != ReceivedFrameCheck::DISPATCH) {
      // A registered connection is never closed for a frame.
      if (verdict != ReceivedFrameCheck::DROP_MALFORMED) __builtin_trap();
      // Dropped; the connection reads on.
      delete[] buf;
      connection->readPacket(this);
      return;
    }
    if (ReceivedFrameCheck::isPacket(message)) {
      if (ReceivedFrameCheck::payloadFits(message, size)) {
        int32_t payloadSize = ReceivedFrameCheck::payloadSize(message);
        if (payloadSize < 0 || payloadSize > size) __builtin_trap();
        unsigned char* payload = reinterpret_cast<unsigned char*>(buf) + size - payloadSize;
        if (message.type() == ControlMessage_Type_DataPacketMessage) {
          if (!message.has_datapacketmessage()) __builtin_trap();
          checksum += walkRecords<EventRecordWalk>(payload, payloadSize);
        } else {
          if (!message.has_statepacketmessage()) __builtin_trap();
          checksum += walkRecords<StateRecordWalk>(payload, payloadSize);
        }
      }
      delete[] buf;
      connection->readPacket(this);
      return;
    }
    delete[] buf;
    switch (message.type()) {
      case ControlMessage_Type_CloseConnectionMessage:
      case ControlMessage_Type_ShutDownNodeMessage:
        stream->stop();
        return;
      case ControlMessage_Type_RegisterNodeMessage:
        if (!message.has_registernodemessage()) __builtin_trap();
        break;
      case ControlMessage_Type_ActionCompletedMessage:
        if (!message.has_actioncompletedmessage()) __builtin_trap();
        break;
      case ControlMessage_Type_PerfMetricMessage:
        if (!message.has_performanceprobemessage()) __builtin_trap();
        break;
      case ControlMessage_Type_CustomProbeMessage:
        if (!message.has_customprobemessage()) __builtin_trap();
        break;
      default:
        break;
    }
    connection->readPacket(this);
  }

  void onReadDataAdapter(char* buf, int, core::net::TCPConnection*) override {
    // This stream issues no raw reads.
    delete[] buf;
    __builtin_trap();
  }

  void onReadWriteError(char*, core::net::TCPConnection*) override {}

  int64_t checksum = 0;

 private:
  fuzzstream::Stream* stream;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzstream::Stream* stream = new fuzzstream::Stream();
  Dispatcher dispatcher(stream);
  stream->play(data, size, &dispatcher,
               [&dispatcher](core::net::TCPConnection* connection) { connection->readPacket(&dispatcher); });
  if (dispatcher.checksum == 42) asm volatile("");  // keep the reads
  return 0;
}
