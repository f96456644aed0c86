/*
 * Checks a control message's envelope by comparing, for each sub-message field from the first to
 * the last, its presence with whether it is the field the type calls for. subMessageField maps a
 * type to that field number, and a table of presence accessors indexed by field number gives each
 * field's presence.
 */
#include "corvalinthus/ControlMessageCheck.h"

namespace corvalinthus {

namespace {

const int kFirstSubMessageField = ControlMessage::kDeployOperatorMessageFieldNumber;
const int kLastSubMessageField = ControlMessage::kLayerSliceControlMessageFieldNumber;

// Presence of each sub-message field, indexed by field number - 2.
typedef bool (ControlMessage::*HasField)() const;
// Entries must follow the field numbers in order; the static_assert below checks only their count.
const HasField kHasSubMessage[] = {
    &ControlMessage::has_deployoperatormessage,     &ControlMessage::has_removeoperatormessage,
    &ControlMessage::has_launchoperatormessage,     &ControlMessage::has_teardownoperatormessage,
    &ControlMessage::has_wireoperatormessage,       &ControlMessage::has_syncoperatormessage,
    &ControlMessage::has_datapacketmessage,         &ControlMessage::has_statepacketmessage,
    &ControlMessage::has_registernodemessage,       &ControlMessage::has_actioncompletedmessage,
    &ControlMessage::has_updateparametermessage,    &ControlMessage::has_checkpointoperatormessage,
    &ControlMessage::has_recoveroperatormessage,    &ControlMessage::has_performanceprobemessage,
    &ControlMessage::has_customprobemessage,        &ControlMessage::has_layerslicecontrolmessage,
};
static_assert(sizeof(kHasSubMessage) / sizeof(kHasSubMessage[0]) ==
                  kLastSubMessageField - kFirstSubMessageField + 1,
              "one presence accessor per sub-message field");

}  // namespace

int ControlMessageCheck::subMessageField(int type) {
  // Types in this range carry field type + 1, e.g. type 1 the field 2 and type 15 the field 16.
  if (type >= ControlMessage::DeployOperatorMessage && type <= ControlMessage::CustomProbeMessage) {
    return type + 1;
  }
  if (type == ControlMessage::LayerSliceControlMessage) {
    return ControlMessage::kLayerSliceControlMessageFieldNumber;
  }
  // Zero matches no field, so for these types the loop requires every sub-message to be absent.
  return 0;
}

bool ControlMessageCheck::isWellFormed(const ControlMessage& message) {
  // has_type is tested first because proto2 returns the enum's default when the field is absent.
  if (!message.has_type() || !ControlMessage::Type_IsValid(message.type())) {
    return false;
  }
  const int expected = subMessageField(message.type());
  for (int field = kFirstSubMessageField; field <= kLastSubMessageField; ++field) {
    // Rejects both a missing expected field and any extra sub-message.
    if ((message.*kHasSubMessage[field - kFirstSubMessageField])() != (field == expected)) {
      return false;
    }
  }
  return true;
}

}  // namespace corvalinthus
