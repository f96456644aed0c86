// Feeds arbitrary frame bodies to the control-message parser the ways the
// node reads them (whole body with the required-field check, stream parse
// that stops at a data packet's records, lenient parse) and runs the envelope
// check on each result. Traps when the check accepts an envelope whose type
// or sub-message does not hold, or when an accepted envelope does not survive
// a round trip.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ControlMessage.pb.h"
#include "corvalinthus/ControlMessageCheck.h"

using corvalinthus::ControlMessageCheck;

namespace {

void expectConsistent(const ControlMessage& m) {
  if (!ControlMessageCheck::isWellFormed(m)) return;
  if (!m.has_type() || !ControlMessage::Type_IsValid(m.type())) __builtin_trap();
  const int field = ControlMessageCheck::subMessageField(m.type());
  const google::protobuf::Reflection* r = m.GetReflection();
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  for (int n = ControlMessage::kDeployOperatorMessageFieldNumber;
       n <= ControlMessage::kLayerSliceControlMessageFieldNumber; ++n) {
    if (r->HasField(m, d->FindFieldByNumber(n)) != (n == field)) __builtin_trap();
  }
  if (m.IsInitialized()) {
    const std::string once = m.SerializeAsString();
    ControlMessage again;
    if (!again.ParseFromString(once) || !ControlMessageCheck::isWellFormed(again) ||
        again.SerializeAsString() != once) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed required-field checks are logged by the library; they are the
  // normal outcome here.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const int length = static_cast<int>(size);

  ControlMessage whole;
  if (whole.ParseFromArray(data, length)) expectConsistent(whole);

  ControlMessage stream;
  google::protobuf::io::CodedInputStream in(data, length);
  if (stream.ParseFromCodedStream(&in)) expectConsistent(stream);

  ControlMessage lenient;
  if (lenient.ParsePartialFromArray(data, length)) expectConsistent(lenient);
  return 0;
}
