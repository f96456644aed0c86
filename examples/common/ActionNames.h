// The names of the outcome kinds (corvalinthus::Action) and of the launch
// and tear-down modes (CloudControl::LaunchTeardownMode), as the sample
// managers print and read them: the enumerators' own names.
//
// Header only; constant tables, any thread.
#ifndef CORVALINTHUS_EXAMPLES_ACTIONNAMES_H_
#define CORVALINTHUS_EXAMPLES_ACTIONNAMES_H_

#include <string>

#include "corvalinthus/Action.h"
#include "corvalinthus/CloudControl.h"

namespace sample {

// Indexed by the Action value.
const char* const kActionNames[] = {
    "NOOP",
    "CreateOperator_SUCCESS",
    "CreateOperator_FAILED",
    "RemoveOperator_SUCCESS",
    "RemoveOperator_FAILED",
    "WireOperator_SUCCESS",
    "WireOperator_FAILED",
    "UnwireOperator_SUCCESS",
    "UnwireOperator_FAILED",
    "DeployOperatorSlice_SUCCESS",
    "DeployOperatorSlice_FAILED",
    "RemoveOperatorSlice_SUCCESS",
    "RemoveOperatorSlice_FAILED",
    "LaunchOperatorSlice_SUCCESS",
    "LaunchOperatorSlice_FAILED",
    "LaunchOperatorSliceReceive_SUCCESS",
    "LaunchOperatorSliceReceive_FAILED",
    "LaunchOperatorSliceConsume_SUCCESS",
    "LaunchOperatorSliceConsume_FAILED",
    "LaunchOperatorSliceGenerate_SUCCESS",
    "LaunchOperatorSliceGenerate_FAILED",
    "LaunchOperatorSliceProcess_SUCCESS",
    "LaunchOperatorSliceProcess_FAILED",
    "LaunchOperatorSliceSend_SUCCESS",
    "LaunchOperatorSliceSend_FAILED",
    "TeardownOperatorSlice_SUCCESS",
    "TeardownOperatorSlice_FAILED",
    "TeardownOperatorSliceReceive_SUCCESS",
    "TeardownOperatorSliceReceive_FAILED",
    "TeardownOperatorSliceConsume_SUCCESS",
    "TeardownOperatorSliceConsume_FAILED",
    "TeardownOperatorSliceGenerate_SUCCESS",
    "TeardownOperatorSliceGenerate_FAILED",
    "TeardownOperatorSliceProcess_SUCCESS",
    "TeardownOperatorSliceProcess_FAILED",
    "TeardownOperatorSliceSend_SUCCESS",
    "TeardownOperatorSliceSend_FAILED",
    "CheckpointOperatorSlice_SUCCESS",
    "CheckpointOperatorSlice_FAILED",
    "RecoverOperatorSlice_SUCCESS",
    "RecoverOperatorSlice_FAILED",
    "SyncOperatorSlice_SUCCESS",
    "SyncOperatorSlice_FAILED",
};
const int kActionCount = sizeof kActionNames / sizeof kActionNames[0];

// Indexed by the LaunchTeardownMode value.
const char* const kModeNames[] = {"ALL", "RECEIVE", "CONSUME", "GENERATE", "PROCESS", "SEND"};
const int kModeCount = sizeof kModeNames / sizeof kModeNames[0];

// The enumerator's name; a value outside the enumeration as its number.
inline std::string actionName(corvalinthus::Action action) {
  int value = static_cast<int>(action);
  return value >= 0 && value < kActionCount ? kActionNames[value] : "Action(" + std::to_string(value) + ")";
}

// The Action of that name, or -1.
inline int actionValue(const std::string& name) {
  for (int i = 0; i < kActionCount; ++i) {
    if (name == kActionNames[i]) return i;
  }
  return -1;
}

// The mode of that name, or -1.
inline int modeValue(const std::string& name) {
  for (int i = 0; i < kModeCount; ++i) {
    if (name == kModeNames[i]) return i;
  }
  return -1;
}

// Whether the outcome reports a failure (the even values after NOOP).
inline bool isFailure(corvalinthus::Action action) {
  return static_cast<int>(action) > 0 && static_cast<int>(action) % 2 == 0;
}

}  // namespace sample

#endif  // CORVALINTHUS_EXAMPLES_ACTIONNAMES_H_
