// The engine's own outcome kinds of the manager's requests, one pair per
// request kind and stage: the _SUCCESS value (odd) and the _FAILED value
// after it (even); 0 is InternalNOOP. A transaction carries one of them and
// turns it into the public corvalinthus::Action when it completes. The
// launch and tear-down pairs follow the engine's own mode order (all,
// generate, consume, process, receive, send), which is not the public
// LaunchTeardownMode order; the functions below are the only bridge.
//
// Threads: plain values and pure functions, usable on any thread.
#ifndef CORVALINTHUS_UTILS_ACTIONINTERNAL_H_
#define CORVALINTHUS_UTILS_ACTIONINTERNAL_H_

#include <cstdint>

#include "corvalinthus/Action.h"

namespace corvalinthus {
namespace utils {

enum ActionInternal : int32_t {
  InternalNOOP = 0,
  InternalCreateOperator_SUCCESS = 1,
  InternalCreateOperator_FAILED = 2,
  InternalRemoveOperator_SUCCESS = 3,
  InternalRemoveOperator_FAILED = 4,
  InternalWireOperator_SUCCESS = 5,
  InternalWireOperator_FAILED = 6,
  InternalUnwireOperator_SUCCESS = 7,
  InternalUnwireOperator_FAILED = 8,
  // First stage of a deployment: success starts the second stage instead of
  // reporting; failure reports DeployOperatorSlice_FAILED.
  InternalDeployOperatorSliceStep1_SUCCESS = 9,
  InternalDeployOperatorSliceStep1_FAILED = 10,
  InternalDeployOperatorSliceStep2_SUCCESS = 11,
  InternalDeployOperatorSliceStep2_FAILED = 12,
  // First stage of a removal: success starts the second stage instead of
  // reporting; failure reports RemoveOperatorSlice_FAILED.
  InternalRemoveOperatorSliceStep1_SUCCESS = 13,
  InternalRemoveOperatorSliceStep1_FAILED = 14,
  InternalRemoveOperatorSliceStep2_SUCCESS = 15,
  InternalRemoveOperatorSliceStep2_FAILED = 16,
  InternalLaunchOperatorSliceAll_SUCCESS = 17,
  InternalLaunchOperatorSliceAll_FAILED = 18,
  InternalLaunchOperatorSliceGenerate_SUCCESS = 19,
  InternalLaunchOperatorSliceGenerate_FAILED = 20,
  InternalLaunchOperatorSliceConsume_SUCCESS = 21,
  InternalLaunchOperatorSliceConsume_FAILED = 22,
  InternalLaunchOperatorSliceProcess_SUCCESS = 23,
  InternalLaunchOperatorSliceProcess_FAILED = 24,
  InternalLaunchOperatorSliceReceive_SUCCESS = 25,
  InternalLaunchOperatorSliceReceive_FAILED = 26,
  InternalLaunchOperatorSliceSend_SUCCESS = 27,
  InternalLaunchOperatorSliceSend_FAILED = 28,
  InternalTeardownOperatorSliceAll_SUCCESS = 29,
  InternalTeardownOperatorSliceAll_FAILED = 30,
  InternalTeardownOperatorSliceGenerate_SUCCESS = 31,
  InternalTeardownOperatorSliceGenerate_FAILED = 32,
  InternalTeardownOperatorSliceConsume_SUCCESS = 33,
  InternalTeardownOperatorSliceConsume_FAILED = 34,
  InternalTeardownOperatorSliceProcess_SUCCESS = 35,
  InternalTeardownOperatorSliceProcess_FAILED = 36,
  InternalTeardownOperatorSliceReceive_SUCCESS = 37,
  InternalTeardownOperatorSliceReceive_FAILED = 38,
  InternalTeardownOperatorSliceSend_SUCCESS = 39,
  InternalTeardownOperatorSliceSend_FAILED = 40,
  InternalCheckpointOperatorSlice_SUCCESS = 41,
  InternalCheckpointOperatorSlice_FAILED = 42,
  InternalRecoverOperatorSlice_SUCCESS = 43,
  InternalRecoverOperatorSlice_FAILED = 44,
  InternalSyncOperatorSlice_SUCCESS = 45,
  InternalSyncOperatorSlice_FAILED = 46,
};

// The largest value of the enumeration; values above it (or below 0) are not
// internal actions.
constexpr int32_t kActionInternalLast = InternalSyncOperatorSlice_FAILED;

// True for the _SUCCESS value of a pair (odd, within range).
bool isSuccessActionInternal(int32_t actionInternal);

// The public outcome that a completed transaction of this internal action
// reports: NOOP for InternalNOOP, for the successful first stages (9 and 13,
// which start a second stage instead) and for values outside the enumeration.
corvalinthus::Action toAction(int32_t actionInternal);

// The _SUCCESS value of the launch and tear-down pairs for a public
// LaunchTeardownMode value (ALL 0 .. SEND 5); any other value chooses the
// ALL pair.
ActionInternal launchActionInternal(int launchTeardownMode);
ActionInternal tearDownActionInternal(int launchTeardownMode);

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_ACTIONINTERNAL_H_
