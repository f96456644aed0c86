// Wire numbering of the control-message schema (golden bytes written out by
// hand from the protocol-buffers wire format) and the envelope check that
// stands between a received frame body and dispatch.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "ControlMessage.pb.h"
#include "corvalinthus/ControlMessageCheck.h"

namespace {

using corvalinthus::ControlMessageCheck;

// Each byte becomes two lowercase hex digits and a space, and the last space is dropped, so bytes
// 8 and 16 give "08 10". The buffer holds four chars because "%02x " needs three plus the
// terminator.
std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  // The bytes are read as unsigned char so that a byte above 0x7f prints as two digits, such as
  // "ff". As a signed char it would be widened to a negative int and print far more digits than
  // the buffer holds.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof(b), "%02x ", c);
    out += b;
  }
  // The check matters because pop_back on an empty string is undefined, and the EmptyBody case
  // reaches this with no bytes.
  if (!out.empty()) out.pop_back();
  return out;
}

// This is the inverse of hex. It skips spaces and reads each two-character pair as one base-16
// byte, so "08 10" gives the bytes 8 and 16, and an empty text gives an empty body.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The name becomes the test-name suffix and is what PrintTo shows. build fills an empty envelope,
// and wire is the expected serialization in the spaced form hex produces.
struct GoldenCase {
  const char* name;
  std::function<void(ControlMessage&)> build;
  const char* wire;
};

// This sets every field of the wiring sub-message in field-number order. It is shared by the
// golden table and by the defaults test, which later clears the two flags.
void buildWire(ControlMessage& m) {
  m.set_type(ControlMessage::WireOperatorMessage);
  WireOperatorMessage* w = m.mutable_wireoperatormessage();
  // wireorunwire is set to false, against its schema default of true (see the defaults test).
  // eventorstate is set to true, equal to its default, but since it has been set it is still
  // written.
  w->set_wireorunwire(false);
  w->set_eventorstate(true);
  w->set_nodenamesrc("a");
  w->set_nodeidsrc(1);
  w->set_operatornamesrc("b");
  w->set_operatoridsrc(2);
  w->set_sliceidsrc(0);
  w->set_sliceuidsrc(3);
  w->set_nodenamedest("c");
  w->set_nodeiddest(4);
  w->set_operatornamedest("d");
  w->set_operatoriddest(5);
  w->set_sliceiddest(1);
  w->set_sliceuiddest(6);
  w->set_transactiontoken(7);
}

// The expected bytes assume proto2 writes set fields in field-number order. They change if any
// value here changes, so a case's build and its wire string must be edited together.
const GoldenCase kGolden[] = {
    {"CloseConnectionIsTypeOnly",
     [](ControlMessage& m) { m.set_type(ControlMessage::CloseConnectionMessage); }, "08 10"},
    {"ShutDownNodeIsTypeOnly",
     [](ControlMessage& m) { m.set_type(ControlMessage::ShutDownNodeMessage); }, "08 11"},
    {"Deploy",
     [](ControlMessage& m) {
       m.set_type(ControlMessage::DeployOperatorMessage);
       DeployOperatorMessage* d = m.mutable_deployoperatormessage();
       d->set_operatorname("op");
       d->set_operatorid(3);
       d->set_sliceid(0);
       d->set_sliceuid(7);
       // A token of 300 needs more than seven bits, so its varint takes two bytes rather than one.
       d->set_transactiontoken(300);
     },
     "08 01 12 0d 0a 02 6f 70 10 03 18 00 20 07 28 ac 02"},
    // int32 is plain varint: -1 takes ten bytes, not zig-zag.
    {"RemoveWithNegativeSliceId",
     [](ControlMessage& m) {
       m.set_type(ControlMessage::RemoveOperatorMessage);
       RemoveOperatorMessage* r = m.mutable_removeoperatormessage();
       r->set_operatorid(5);
       // A negative int32 is sign-extended to 64 bits before varint encoding, which is why -1
       // costs the maximum of ten bytes.
       r->set_sliceid(-1);
       r->set_sliceuid(9);
       r->set_transactiontoken(1);
     },
     "08 02 1a 11 08 05 10 ff ff ff ff ff ff ff ff ff 01 18 09 20 01"},
    {"LaunchProcessMode",
     [](ControlMessage& m) {
       m.set_type(ControlMessage::LaunchOperatorMessage);
       LaunchOperatorMessage* l = m.mutable_launchoperatormessage();
       l->set_operatorid(1);
       l->set_sliceid(0);
       l->set_sliceuid(2);
       // Process is set explicitly so that the encoded mode differs from the All default.
       l->set_mode(LaunchOperatorMessage::Process);
       l->set_transactiontoken(3);
     },
     "08 03 22 0a 08 01 10 00 18 02 20 04 28 03"},
    // All fifteen fields in order; a flag equal to its default is still sent.
    {"WireWithEveryField", buildWire,
     "08 05 32 22 08 00 10 01 1a 01 61 20 01 2a 01 62 30 02 38 00 40 03 4a 01 63 50 04 5a 01 64 "
     "60 05 68 01 70 06 78 07"},
    {"ActionCompletedFailed",
     [](ControlMessage& m) {
       m.set_type(ControlMessage::ActionCompletedMessage);
       ActionCompletedMessage* a = m.mutable_actioncompletedmessage();
       // FAILED is used because it differs from the SUCCESS default, so the result field carries a
       // value a reader could not infer.
       a->set_result(ActionCompletedMessage::FAILED);
       a->set_transactiontoken(9);
       a->set_payload("x");
     },
     "08 0a 5a 07 08 02 10 09 1a 01 78"},
    // Floats are fixed32 little-endian; repeated int64 is unpacked.
    {"PerformanceProbe",
     [](ControlMessage& m) {
       m.set_type(ControlMessage::PerfMetricMessage);
       PerformanceProbeMessage* p = m.mutable_performanceprobemessage();
       // 1000000 needs twenty bits, so at seven bits per varint byte it takes three bytes.
       p->set_timestamp(1000000);
       p->set_nodeid(2);
       CPUProbeMessage* c = p->add_cpuprobemessage();
       c->set_core(0);
       c->set_user(1.0f);
       // Zero floats are still written as four zero bytes, because they were set.
       c->set_nice(0.0f);
       c->set_sys(0.5f);
       c->set_idle(0.25f);
       c->set_iowait(1);
       c->set_irq(0);
       c->set_softirq(0);
       NetworkProbeMessage* n = p->add_networkprobemessage();
       n->set_nicname("lo");
       // The two values are written as two separate tagged entries, since the repeated field is
       // not packed.
       n->add_value(1);
       n->add_value(2);
     },
     "08 0e 7a 2e 08 c0 84 3d 10 02 1a 1c 08 00 15 00 00 80 3f 1d 00 00 00 00 25 00 00 00 3f "
     "2d 00 00 80 3e 30 01 38 00 40 00 22 08 0a 02 6c 6f 10 01 10 02"},
    // Type 18 travels in field 17, whose tag takes two bytes.
    {"LayerSliceQueueTimestampReply",
     [](ControlMessage& m) {
       m.set_type(ControlMessage::LayerSliceControlMessage);
       LayerSliceControlMessage* l = m.mutable_layerslicecontrolmessage();
       l->set_nodeid(1);
       l->set_operatorid(2);
       l->set_sliceid(0);
       l->set_sliceuid(4);
       // Two type fields are nested here: the layer-slice type picks its own sub-message, and the
       // queue-timestamp type marks this as a reply.
       l->set_type(LayerSliceControlMessage::QueueTimestampControlMessage);
       QueueTimestampControlMessage* q = l->mutable_queuetimestampcontrolmessage();
       q->set_type(QueueTimestampControlMessage::ReplyMessage);
       q->set_sendernodeid(1);
       q->set_senderoperatorid(2);
       q->set_sendersliceid(0);
       q->set_sendersliceuid(4);
       q->set_transactionid(5);
       q->set_timestamp("ab");
     },
     "08 12 8a 01 1c 08 01 10 02 18 00 20 04 28 03 42 10 08 02 10 01 18 02 20 00 28 04 30 05 "
     "3a 02 61 62"},
};

// gtest prints a parameter when a case fails or is listed. Printing the name avoids a dump of the
// struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class ControlMessageGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ControlMessageGolden, SerializesToHandDerivedBytesAndParsesBack) {
  ControlMessage built;
  GetParam().build(built);
  // A case that leaves a required field unset fails here, with the missing fields named, instead
  // of as a byte mismatch below.
  ASSERT_TRUE(built.IsInitialized()) << built.InitializationErrorString();
  EXPECT_EQ(hex(built.SerializeAsString()), GetParam().wire);

  ControlMessage parsed;
  // The strict parse also enforces required fields, so the golden bytes must hold a complete
  // message.
  ASSERT_TRUE(parsed.ParseFromString(unhex(GetParam().wire)));
  EXPECT_TRUE(ControlMessageCheck::isWellFormed(parsed));
  // Comparing reserialized bytes, not message objects, shows that the parse kept every field,
  // including the ones set to their default value.
  EXPECT_EQ(parsed.SerializeAsString(), built.SerializeAsString());
}

// The generated test names come from each case's name, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wire, ControlMessageGolden, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           return std::string(info.param.name);
                         });

// This message is serialized on its own, outside the envelope, so its bytes open directly with the
// repeated triple's tag.
TEST(DeterministicMetricMessage, SerializesToHandDerivedBytes) {
  DeterministicMetricMessage m;
  DeterministicMetricMessage::QueueStateTriple* t = m.add_qsvector();
  t->set_operatorid(1);
  t->set_sliceid(0);
  t->set_sliceuid(2);
  t->set_bucketid(3);
  t->set_size(4);
  EXPECT_EQ(hex(m.SerializeAsString()), "0a 0a 08 01 10 00 18 02 20 03 28 04");
}

// Bodies that must never be dispatched. Each is read the lenient way (no
// required-field check) so that only the envelope check stands in the way.
struct InvalidCase {
  const char* name;
  const char* wire;
};

// Each body breaks the envelope in one way: no type or type zero, an unknown type, a missing
// sub-message, a wrong or extra one, a sub-message on a type-only message, or field 17 used by the
// wrong type.
const InvalidCase kInvalid[] = {
    {"EmptyBody", ""},
    {"TypeZero", "08 00"},
    {"UnknownType", "08 13"},
    {"UnknownTypeWithDeployBody", "08 13 12 00"},
    {"DeployWithoutSubMessage", "08 01"},
    {"DeployBodyWithoutType", "12 00"},
    {"DeployWithRemoveBody", "08 01 1a 00"},
    {"DeployWithExtraRemoveBody", "08 01 12 00 1a 00"},
    {"CloseConnectionWithDeployBody", "08 10 12 00"},
    {"ShutDownWithLayerSliceBody", "08 11 8a 01 00"},
    {"LayerSliceWithoutField17", "08 12"},
    {"CustomProbeInField17", "08 0f 8a 01 00"},
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class ControlMessageInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(ControlMessageInvalid, IsRecognisedAndNeverTakenAsDeploy) {
  const std::string body = unhex(GetParam().wire);
  ControlMessage m;
  // The parse is asserted first so that a failure below can only come from the envelope check.
  ASSERT_TRUE(m.ParsePartialFromString(body));
  EXPECT_FALSE(ControlMessageCheck::isWellFormed(m));
}

INSTANTIATE_TEST_SUITE_P(Envelope, ControlMessageInvalid, ::testing::ValuesIn(kInvalid),
                         [](const ::testing::TestParamInfo<InvalidCase>& info) {
                           return std::string(info.param.name);
                         });

// The trap the check exists for: an empty body or an unknown value reads as
// a deploy through type(), and the strict parse rejects it for lack of type.
TEST(ControlMessageEnvelope, AbsentOrUnknownTypeReadsAsDeployButIsNotOne) {
  // The first body is empty. The second carries a type value that the schema lacks, which proto2
  // keeps as an unknown field rather than as the type.
  for (const char* wire : {"", "08 13"}) {
    ControlMessage m;
    ASSERT_TRUE(m.ParsePartialFromString(unhex(wire)));
    EXPECT_FALSE(m.has_type()) << wire;
    // With type unset, the getter returns the schema default, Deploy. Dispatching on type() alone
    // would therefore treat these bodies as deploys.
    EXPECT_EQ(m.type(), ControlMessage::DeployOperatorMessage) << wire;
    EXPECT_FALSE(ControlMessageCheck::isWellFormed(m)) << wire;
    // The strict parse fails on both because type is required and absent.
    EXPECT_FALSE(ControlMessage().ParseFromString(unhex(wire))) << wire;
  }
}

// Every type against every sub-message field: well formed exactly when the
// one field the type calls for is set and no other.
TEST(ControlMessageEnvelope, EachTypeAcceptsOnlyItsOwnSubMessage) {
  // Reflection lets the loop set a sub-message field by its number, without a per-field accessor.
  const google::protobuf::Descriptor* d = ControlMessage::descriptor();
  const google::protobuf::Reflection* r = ControlMessage::GetReflection();
  const google::protobuf::EnumDescriptor* types = ControlMessage::Type_descriptor();
  // The expected mapping on the line below is written for exactly eighteen values. A change to the
  // enum stops the test here.
  ASSERT_EQ(types->value_count(), 18);
  for (int i = 0; i < types->value_count(); ++i) {
    const int type = types->value(i)->number();
    const int own = ControlMessageCheck::subMessageField(type);
    SCOPED_TRACE(types->value(i)->name());
    // For example, type 1 maps to field 2 and type 15 to field 16. Types 16 and 17 map to 0, since
    // they take no sub-message, and type 18 maps to field 17.
    EXPECT_EQ(own, type <= 15 ? type + 1 : (type == 18 ? 17 : 0));

    ControlMessage bare;
    bare.set_type(static_cast<ControlMessage::Type>(type));
    // A message that carries only a type is well formed just for the types that take no
    // sub-message.
    EXPECT_EQ(ControlMessageCheck::isWellFormed(bare), own == 0);

    // Fields 2 through 17 are the sub-message fields; field 1 is the type.
    for (int field = 2; field <= 17; ++field) {
      ControlMessage m = bare;
      // MutableMessage creates an empty sub-message and marks it present. An empty one must count
      // as set.
      r->MutableMessage(&m, d->FindFieldByNumber(field));
      EXPECT_EQ(ControlMessageCheck::isWellFormed(m), field == own) << "field " << field;
      // The message keeps the probed field and adds the type's own field, so the check must also
      // reject an extra sub-message sitting beside the right one.
      if (own != 0 && field != own) {
        r->MutableMessage(&m, d->FindFieldByNumber(own));
        EXPECT_FALSE(ControlMessageCheck::isWellFormed(m)) << "own plus field " << field;
      }
    }
  }
  // Values outside the enum, whether zero, past the end or negative, have no sub-message field.
  EXPECT_EQ(ControlMessageCheck::subMessageField(0), 0);
  EXPECT_EQ(ControlMessageCheck::subMessageField(19), 0);
  EXPECT_EQ(ControlMessageCheck::subMessageField(-1), 0);
}

// A data packet's records follow the envelope in the same frame and open
// with four zero bytes: a stream parse stops at the zero tag with the
// envelope intact, while a whole-buffer parse refuses the body.
TEST(ControlMessageEnvelope, DataPacketParseEndsAtTheRecords) {
  ControlMessage header;
  header.set_type(ControlMessage::DataPacketMessage);
  DataPacketMessage* p = header.mutable_datapacketmessage();
  p->set_operatoriddest(1);
  p->set_sliceiddest(0);
  p->set_payloadsize(6);
  // The length 6 is given explicitly because the literal holds NUL bytes. The const char*
  // constructor would stop at the first one.
  const std::string body = header.SerializeAsString() + std::string("\0\0\0\0\x01\x02", 6);

  ControlMessage m;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  // A stream parse treats the zero tag at the start of the records as the end of the message, so
  // it succeeds with the envelope complete.
  ASSERT_TRUE(m.ParseFromCodedStream(&in));
  EXPECT_TRUE(ControlMessageCheck::isWellFormed(m));
  EXPECT_EQ(m.datapacketmessage().payloadsize(), 6);
  // Parsing the whole buffer does not stop at the records, and the body is refused.
  EXPECT_FALSE(ControlMessage().ParseFromString(body));
}

// Defaults a reader sees when a writer left a field out.
TEST(ControlMessageDefaults, UnsetFieldsReadTheirSchemaDefaults) {
  // A reader that finds no wiring flags sees both as true.
  EXPECT_TRUE(WireOperatorMessage().wireorunwire());
  EXPECT_TRUE(WireOperatorMessage().eventorstate());
  EXPECT_EQ(ControlMessage().type(), ControlMessage::DeployOperatorMessage);
  EXPECT_EQ(LaunchOperatorMessage().mode(), LaunchOperatorMessage::All);
  EXPECT_EQ(TearDownOperatorMessage().mode(), TearDownOperatorMessage::All);
  EXPECT_EQ(ActionCompletedMessage().result(), ActionCompletedMessage::SUCCESS);
  EXPECT_EQ(LayerSliceControlMessage().type(), LayerSliceControlMessage::VSControlMessage);
  EXPECT_EQ(CheckpointReplayAckMessage().request(), CheckpointReplayAckMessage::CheckpointAck);
  // has_timestamp checks presence, not content, so a fresh message reports the field as absent.
  EXPECT_FALSE(QueueTimestampControlMessage().has_timestamp());
}

// A wiring body without fields 1 and 2 reads both flags as true but fails
// the required-field check, so the strict parse rejects it.
TEST(ControlMessageDefaults, WireWithoutFlagsReadsTrueButIsIncomplete) {
  ControlMessage envelope;
  buildWire(envelope);
  WireOperatorMessage* w = envelope.mutable_wireoperatormessage();
  w->clear_wireorunwire();
  w->clear_eventorstate();
  // The partial serializer is used because the two required flags are now missing. Only the
  // sub-message is written, without the envelope.
  const std::string body = w->SerializePartialAsString();
  ASSERT_EQ(hex(body.substr(0, 1)), "1a");  // starts at field 3

  WireOperatorMessage partial;
  ASSERT_TRUE(partial.ParsePartialFromString(body));
  EXPECT_FALSE(partial.has_wireorunwire());
  // Even though the field is absent, the getter returns its schema default of true.
  EXPECT_TRUE(partial.wireorunwire());
  EXPECT_TRUE(partial.eventorstate());
  // The body fails the required-field check because both flags are absent.
  EXPECT_FALSE(partial.IsInitialized());
  EXPECT_FALSE(WireOperatorMessage().ParseFromString(body));
}

}  // namespace
