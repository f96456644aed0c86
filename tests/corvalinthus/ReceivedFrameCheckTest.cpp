// The checks between a peer connection's bytes and dispatch: the welcome,
// the verdict on a frame body for a registered and an unregistered
// connection, the payloadSize bound of packets at its edges, and the
// version rule of a registration. The node tests cover the log lines and
// the connection's fate; these cover the edges that a node test cannot aim
// at byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ControlMessage.pb.h"
#include "corvalinthus/ReceivedFrameCheck.h"

namespace {

using corvalinthus::ReceivedFrameCheck;

// Two event records: each opens with zero bytes, where a parse of the
// header ends.
const std::string kRecords = std::string("\0\0\0\x04", 4) + "abcd" + std::string("\0\0\0\x02", 4) + "xy";

ControlMessage dataHeader(int32_t payloadSize) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_DataPacketMessage);
  DataPacketMessage* packet = message.mutable_datapacketmessage();
  packet->set_operatoriddest(3);
  packet->set_sliceiddest(-1);
  packet->set_payloadsize(payloadSize);
  return message;
}

ControlMessage stateHeader(int32_t payloadSize) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_StatePacketMessage);
  StatePacketMessage* packet = message.mutable_statepacketmessage();
  packet->set_operatoriddest(3);
  packet->set_sliceiddest(0);
  packet->set_sliceuiddest(12);
  packet->set_bucketindex(1);
  packet->set_payloadsize(payloadSize);
  packet->set_transactiontoken(-1);
  return message;
}

ControlMessage registration(int major, int minor, int patch) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_RegisterNodeMessage);
  RegisterNodeMessage* r = message.mutable_registernodemessage();
  r->set_nodename("peer");
  r->set_nodeid(4);
  r->set_versionmajor(major);
  r->set_versionminor(minor);
  r->set_versionpatch(patch);
  return message;
}

ControlMessage bare(ControlMessage_Type type) {
  ControlMessage message;
  message.set_type(type);
  return message;
}

std::string bytes(const ControlMessage& message) { return message.SerializePartialAsString(); }

ReceivedFrameCheck::Verdict check(const std::string& body, bool registered, ControlMessage* parsed) {
  return ReceivedFrameCheck::checkFrame(body.data(), static_cast<int>(body.size()), registered, parsed);
}

TEST(ReceivedFrameCheckTest, WelcomeIsExactlyTheTwentyTwoBytes) {
  const std::string welcome(ReceivedFrameCheck::kWelcome, ReceivedFrameCheck::kWelcomeSize);
  ASSERT_EQ(welcome, std::string("Corvalinthus-Welcome\n") + '\0');
  std::string otherLast = welcome;
  otherLast[21] = 'X';
  std::string otherFirst = welcome;
  otherFirst[0] = 'c';
  struct Case {
    const char* name;
    std::string bytes;
    bool welcome;
  };
  const std::vector<Case> cases = {
      {"Welcome", welcome, true},
      {"WithoutNul", welcome.substr(0, 21), false},
      {"OtherLastByte", otherLast, false},
      {"OtherFirstByte", otherFirst, false},
      {"Empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReceivedFrameCheck::isWelcome(c.bytes.data(), static_cast<int>(c.bytes.size())), c.welcome) << c.name;
  }
  // A size other than 22 never matches, whatever the bytes behind it.
  std::string longer = welcome + "!";
  EXPECT_FALSE(ReceivedFrameCheck::isWelcome(longer.data(), 23));
}

TEST(ReceivedFrameCheckTest, VerdictOnFrameBodies) {
  using V = ReceivedFrameCheck::Verdict;
  const std::string data = bytes(dataHeader(static_cast<int32_t>(kRecords.size()))) + kRecords;
  const std::string state = bytes(stateHeader(static_cast<int32_t>(kRecords.size()))) + kRecords;
  ControlMessage checkpoint;
  checkpoint.set_type(ControlMessage_Type_CheckpointOperatorMessage);
  CheckpointOperatorMessage* c = checkpoint.mutable_checkpointoperatormessage();
  c->set_operatorid(1);
  c->set_sliceid(0);
  c->set_sliceuid(3);
  c->set_transactiontoken(9);
  ControlMessage withoutPayloadSize = dataHeader(0);
  withoutPayloadSize.mutable_datapacketmessage()->clear_payloadsize();
  ControlMessage registrationWithoutVersion = registration(1, 7, 3);
  registrationWithoutVersion.mutable_registernodemessage()->clear_versionpatch();
  ControlMessage dataWithoutType = dataHeader(static_cast<int32_t>(kRecords.size()));
  dataWithoutType.clear_type();
  const std::string dataHeaderOnly = bytes(dataHeader(static_cast<int32_t>(kRecords.size())));
  const std::string stateHeaderOnly = bytes(stateHeader(0));
  struct Case {
    const char* name;
    std::string body;
    V registered;    // verdict on a registered connection
    V unregistered;  // and on one that has not registered
  };
  const std::vector<Case> cases = {
      {"Registration", bytes(registration(1, 7, 3)), V::DISPATCH, V::DISPATCH},
      // The version is registerNode's concern, not the envelope's.
      {"RegistrationOfAnotherMajor", bytes(registration(2, 7, 3)), V::DISPATCH, V::DISPATCH},
      {"RegistrationWithoutVersion", bytes(registrationWithoutVersion), V::DROP_MALFORMED, V::CLOSE_MALFORMED},
      {"Checkpoint", bytes(checkpoint), V::DISPATCH, V::CLOSE_UNREGISTERED},
      {"CloseConnection", bytes(bare(ControlMessage_Type_CloseConnectionMessage)), V::DISPATCH,
       V::CLOSE_UNREGISTERED},
      {"ShutDown", bytes(bare(ControlMessage_Type_ShutDownNodeMessage)), V::DISPATCH, V::CLOSE_UNREGISTERED},
      {"DataPacketWithRecords", data, V::DISPATCH, V::CLOSE_UNREGISTERED},
      {"StatePacketWithRecords", state, V::DISPATCH, V::CLOSE_UNREGISTERED},
      {"DataPacketWithoutRecords", bytes(dataHeader(0)), V::DISPATCH, V::CLOSE_UNREGISTERED},
      // Cut inside the last header field: the parse fails before any record.
      {"DataPacketHeaderTruncated", dataHeaderOnly.substr(0, dataHeaderOnly.size() - 1), V::DROP_MALFORMED,
       V::CLOSE_MALFORMED},
      // Cut inside the transaction token, the last field: what is left
      // holds every field, and the token would read as one never sent.
      {"StatePacketHeaderTruncated", stateHeaderOnly.substr(0, stateHeaderOnly.size() - 8), V::DROP_MALFORMED,
       V::CLOSE_MALFORMED},
      {"StatePacketHeaderTruncatedBeforeRecords", stateHeaderOnly.substr(0, stateHeaderOnly.size() - 8) + kRecords,
       V::DROP_MALFORMED, V::CLOSE_MALFORMED},
      {"DataPacketHeaderTypeOnly", dataHeaderOnly.substr(0, 2) + kRecords, V::DROP_MALFORMED, V::CLOSE_MALFORMED},
      {"DataPacketWithoutPayloadSize", bytes(withoutPayloadSize) + kRecords, V::DROP_MALFORMED,
       V::CLOSE_MALFORMED},
      // Only packets may carry bytes after their message.
      {"CheckpointWithTrailingRecords", bytes(checkpoint) + kRecords, V::DROP_MALFORMED, V::CLOSE_MALFORMED},
      {"Empty", "", V::DROP_MALFORMED, V::CLOSE_MALFORMED},
      {"DeployWithoutRequest", bytes(bare(ControlMessage_Type_DeployOperatorMessage)), V::DROP_MALFORMED,
       V::CLOSE_MALFORMED},
      {"UnknownType", std::string("\x08\x2a", 2), V::DROP_MALFORMED, V::CLOSE_MALFORMED},
      {"PacketWithoutType", bytes(dataWithoutType) + kRecords, V::DROP_MALFORMED, V::CLOSE_MALFORMED},
      // A state header announced as a data packet.
      {"MismatchedSubMessage", "\x08\x07" + bytes(stateHeader(0)).substr(2), V::DROP_MALFORMED,
       V::CLOSE_MALFORMED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlMessage a;
    EXPECT_EQ(check(c.body, true, &a), c.registered);
    ControlMessage b;
    EXPECT_EQ(check(c.body, false, &b), c.unregistered);
  }
}

// Sizes in bytes of a packet frame around the bound: the payload is the
// body's last payloadSize bytes and may take everything after the header,
// not one byte more.
TEST(ReceivedFrameCheckTest, PayloadSizeBoundAtItsEdges) {
  const int32_t records = static_cast<int32_t>(kRecords.size());
  struct Case {
    const char* name;
    bool state;
    int32_t declared;  // payloadSize in the header
    int32_t present;   // record bytes after the header
    bool fits;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const std::vector<Case> cases = {
      {"DataAllRecords", false, records, records, true},
      {"DataLessThanPresent", false, records - 1, records, true},
      {"DataOneIntoTheHeader", false, records + 1, records, false},
      {"DataZero", false, 0, 0, true},
      {"DataZeroWithRecords", false, 0, records, true},
      {"DataOneWithoutBytes", false, 1, 0, false},
      {"DataMinusOne", false, -1, records, false},
      {"DataLowest", false, std::numeric_limits<int32_t>::min(), records, false},
      {"DataHighest", false, kMax, records, false},
      {"StateAllRecords", true, records, records, true},
      {"StateOneIntoTheHeader", true, records + 1, records, false},
      {"StateMinusOne", true, -1, records, false},
      {"StateHighest", true, kMax, records, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlMessage header = c.state ? stateHeader(c.declared) : dataHeader(c.declared);
    const std::string body = bytes(header) + kRecords.substr(0, static_cast<size_t>(c.present));
    ControlMessage parsed;
    ASSERT_EQ(check(body, true, &parsed), ReceivedFrameCheck::DISPATCH);
    ASSERT_TRUE(ReceivedFrameCheck::isPacket(parsed));
    EXPECT_EQ(ReceivedFrameCheck::payloadSize(parsed), c.declared);
    EXPECT_EQ(ReceivedFrameCheck::payloadFits(parsed, static_cast<int>(body.size())), c.fits);
    if (c.fits) {
      // What the packet handler takes as the payload: the last bytes, all
      // of them records.
      EXPECT_EQ(body.substr(body.size() - static_cast<size_t>(c.declared)),
                kRecords.substr(static_cast<size_t>(c.present - c.declared), static_cast<size_t>(c.declared)));
    }
  }
}

TEST(ReceivedFrameCheckTest, VersionRule) {
  using M = ReceivedFrameCheck::VersionMatch;
  struct Case {
    int major, minor, patch;
    M match;
  };
  const std::vector<Case> cases = {
      {1, 7, 3, M::SAME_VERSION}, {1, 7, 4, M::OTHER_PATCH}, {1, 7, 0, M::OTHER_PATCH},
      {1, 8, 3, M::OTHER_MINOR},  {1, 6, 3, M::OTHER_MINOR}, {1, 8, 9, M::OTHER_MINOR},
      {2, 7, 3, M::OTHER_MAJOR},  {0, 7, 3, M::OTHER_MAJOR}, {2, 8, 4, M::OTHER_MAJOR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReceivedFrameCheck::compareVersion(registration(c.major, c.minor, c.patch).registernodemessage()),
              c.match)
        << c.major << "." << c.minor << "." << c.patch;
  }
}

}  // namespace

// The data packet header read without a message: every body it accepts is
// one the full check dispatches as a data packet whose payload fits, with
// the same fields; the headers nodes write are accepted; every other body
// is left to the full check.
TEST(ReceivedFrameCheckTest, DataPacketHeaderReadAgreesWithTheFullCheck) {
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  auto header = [](int32_t operatorId, int32_t sliceId, int32_t payloadSize) {
    ControlMessage message = dataHeader(payloadSize);
    message.mutable_datapacketmessage()->set_operatoriddest(operatorId);
    message.mutable_datapacketmessage()->set_sliceiddest(sliceId);
    return bytes(message);
  };
  const int32_t records = static_cast<int32_t>(kRecords.size());
  const std::string canonical = header(3, -1, records);
  struct Case {
    const char* name;
    std::string body;
    bool accepted;  // by the header read
  };
  std::string longType = canonical;
  longType.replace(1, 1, std::string("\x87\x00", 2));  // the type 7 in two bytes
  std::string longPayload = canonical;
  // payloadSize (the header's last byte) in two bytes, the length grown.
  longPayload.replace(longPayload.size() - 1, 1, std::string(1, static_cast<char>(0x80 | records)) + '\0');
  longPayload[3] = static_cast<char>(longPayload[3] + 1);
  ControlMessage withState = dataHeader(records);
  withState.mutable_statepacketmessage()->set_operatoriddest(1);
  withState.mutable_statepacketmessage()->set_sliceiddest(1);
  withState.mutable_statepacketmessage()->set_sliceuiddest(1);
  withState.mutable_statepacketmessage()->set_bucketindex(1);
  withState.mutable_statepacketmessage()->set_payloadsize(0);
  ControlMessage missingSlice = dataHeader(records);
  missingSlice.mutable_datapacketmessage()->clear_sliceiddest();
  const std::vector<Case> cases = {
      {"AsNodesWriteIt", canonical + kRecords, true},
      {"KeyedAndAddressed", header(0, 0, records) + kRecords, true},
      {"LargestIds", header(kMax, kMax, records) + kRecords, true},
      {"LowestIds", header(kMin, kMin, records) + kRecords, true},
      {"EmptyPayload", header(3, 2, 0), true},
      {"EmptyPayloadWithRecords", header(3, 2, 0) + kRecords, true},
      {"PayloadShorterThanRecords", header(3, 2, records - 2) + kRecords, true},
      {"PayloadIntoTheHeader", header(3, 2, records + 1) + kRecords, false},
      {"NegativePayload", header(3, 2, -1) + kRecords, false},
      {"LongestPayload", header(3, 2, kMax) + kRecords, false},
      {"TypeInTwoBytes", longType + kRecords, false},
      {"PayloadSizeInTwoBytes", longPayload + kRecords, false},
      {"FollowedByAField", canonical + std::string("\x08\x07", 2) + kRecords, false},
      {"AlsoAStatePacket", bytes(withState) + kRecords, false},
      {"MissingSlice", bytes(missingSlice) + kRecords, false},
      {"CutInTheHeader", canonical.substr(0, canonical.size() - 1), false},
      {"StatePacket", bytes(stateHeader(records)) + kRecords, false},
      {"Registration", bytes(registration(1, 7, 3)), false},
      {"Empty", std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedFrameCheck::DataPacketFields fields;
    const int size = static_cast<int>(c.body.size());
    const bool accepted = ReceivedFrameCheck::readDataPacketHeader(c.body.data(), size, &fields);
    EXPECT_EQ(accepted, c.accepted);
    ControlMessage parsed;
    const bool dispatched = check(c.body, true, &parsed) == ReceivedFrameCheck::DISPATCH &&
                            parsed.type() == ControlMessage_Type_DataPacketMessage &&
                            ReceivedFrameCheck::payloadFits(parsed, size);
    if (!accepted) continue;
    ASSERT_TRUE(dispatched);
    EXPECT_EQ(fields.operatorId, parsed.datapacketmessage().operatoriddest());
    EXPECT_EQ(fields.sliceId, parsed.datapacketmessage().sliceiddest());
    EXPECT_EQ(fields.payloadSize, parsed.datapacketmessage().payloadsize());
  }
}
