/*
 * Translates between internal actions and public values through constant tables indexed directly
 * by value. Any out-of-range input falls back to a default: NOOP, or the ALL pair. Because
 * indexing is direct, kPublicAction must follow the enumeration's order entry for entry. The mode
 * tables must follow the public LaunchTeardownMode order, not the engine's own order.
 */
#include "corvalinthus/utils/ActionInternal.h"

namespace corvalinthus {
namespace utils {

namespace {

// Indexed by internal action value 0 .. kActionInternalLast.
const corvalinthus::Action kPublicAction[kActionInternalLast + 1] = {
    corvalinthus::NOOP,
    // create, remove, wire, unwire operator
    corvalinthus::CreateOperator_SUCCESS, corvalinthus::CreateOperator_FAILED,
    corvalinthus::RemoveOperator_SUCCESS, corvalinthus::RemoveOperator_FAILED,
    corvalinthus::WireOperator_SUCCESS, corvalinthus::WireOperator_FAILED,
    corvalinthus::UnwireOperator_SUCCESS, corvalinthus::UnwireOperator_FAILED,
    // deploy slice, first and second stage
    corvalinthus::NOOP, corvalinthus::DeployOperatorSlice_FAILED,
    corvalinthus::DeployOperatorSlice_SUCCESS, corvalinthus::DeployOperatorSlice_FAILED,
    // remove slice, first and second stage
    corvalinthus::NOOP, corvalinthus::RemoveOperatorSlice_FAILED,
    corvalinthus::RemoveOperatorSlice_SUCCESS, corvalinthus::RemoveOperatorSlice_FAILED,
    // launch: all, generate, consume, process, receive, send
    corvalinthus::LaunchOperatorSlice_SUCCESS, corvalinthus::LaunchOperatorSlice_FAILED,
    corvalinthus::LaunchOperatorSliceGenerate_SUCCESS, corvalinthus::LaunchOperatorSliceGenerate_FAILED,
    corvalinthus::LaunchOperatorSliceConsume_SUCCESS, corvalinthus::LaunchOperatorSliceConsume_FAILED,
    corvalinthus::LaunchOperatorSliceProcess_SUCCESS, corvalinthus::LaunchOperatorSliceProcess_FAILED,
    corvalinthus::LaunchOperatorSliceReceive_SUCCESS, corvalinthus::LaunchOperatorSliceReceive_FAILED,
    corvalinthus::LaunchOperatorSliceSend_SUCCESS, corvalinthus::LaunchOperatorSliceSend_FAILED,
    // tear down: all, generate, consume, process, receive, send
    corvalinthus::TeardownOperatorSlice_SUCCESS, corvalinthus::TeardownOperatorSlice_FAILED,
    corvalinthus::TeardownOperatorSliceGenerate_SUCCESS, corvalinthus::TeardownOperatorSliceGenerate_FAILED,
    corvalinthus::TeardownOperatorSliceConsume_SUCCESS, corvalinthus::TeardownOperatorSliceConsume_FAILED,
    corvalinthus::TeardownOperatorSliceProcess_SUCCESS, corvalinthus::TeardownOperatorSliceProcess_FAILED,
    corvalinthus::TeardownOperatorSliceReceive_SUCCESS, corvalinthus::TeardownOperatorSliceReceive_FAILED,
    corvalinthus::TeardownOperatorSliceSend_SUCCESS, corvalinthus::TeardownOperatorSliceSend_FAILED,
    // checkpoint, recover, sync slice
    corvalinthus::CheckpointOperatorSlice_SUCCESS, corvalinthus::CheckpointOperatorSlice_FAILED,
    corvalinthus::RecoverOperatorSlice_SUCCESS, corvalinthus::RecoverOperatorSlice_FAILED,
    corvalinthus::SyncOperatorSlice_SUCCESS, corvalinthus::SyncOperatorSlice_FAILED,
};

// Indexed by the public LaunchTeardownMode: ALL, RECEIVE, CONSUME,
// GENERATE, PROCESS, SEND.
const ActionInternal kLaunchByMode[] = {
    InternalLaunchOperatorSliceAll_SUCCESS,      InternalLaunchOperatorSliceReceive_SUCCESS,
    InternalLaunchOperatorSliceConsume_SUCCESS,  InternalLaunchOperatorSliceGenerate_SUCCESS,
    InternalLaunchOperatorSliceProcess_SUCCESS,  InternalLaunchOperatorSliceSend_SUCCESS,
};
// Uses the same public mode order as kLaunchByMode, so public RECEIVE (1) picks
// InternalTeardownOperatorSliceReceive_SUCCESS (37), not the engine's fifth pair.
const ActionInternal kTearDownByMode[] = {
    InternalTeardownOperatorSliceAll_SUCCESS,     InternalTeardownOperatorSliceReceive_SUCCESS,
    InternalTeardownOperatorSliceConsume_SUCCESS, InternalTeardownOperatorSliceGenerate_SUCCESS,
    InternalTeardownOperatorSliceProcess_SUCCESS, InternalTeardownOperatorSliceSend_SUCCESS,
};
// Both mode tables have six entries, and this one count bounds the mode checks in both functions,
// so the two tables must stay the same length.
constexpr int kModes = sizeof(kLaunchByMode) / sizeof(kLaunchByMode[0]);

}  // namespace

bool isSuccessActionInternal(int32_t actionInternal) {
  // Success values are the odd ones from 1 to kActionInternalLast: 45 (SyncOperatorSlice_SUCCESS)
  // gives true, while 46 and InternalNOOP (0) give false.
  return actionInternal > 0 && actionInternal <= kActionInternalLast && actionInternal % 2 == 1;
}

corvalinthus::Action toAction(int32_t actionInternal) {
  // The check comes before indexing because kPublicAction has kActionInternalLast + 1 entries, so
  // 47 or a negative value would read outside it.
  if (actionInternal < 0 || actionInternal > kActionInternalLast) {
    return corvalinthus::NOOP;
  }
  // For example, 9 (first deploy stage succeeded) gives NOOP, 10 gives DeployOperatorSlice_FAILED,
  // 11 gives DeployOperatorSlice_SUCCESS and 12 gives DeployOperatorSlice_FAILED.
  return kPublicAction[actionInternal];
}

ActionInternal launchActionInternal(int launchTeardownMode) {
  // A mode outside 0 .. 5 chooses the ALL pair rather than indexing past the table.
  if (launchTeardownMode < 0 || launchTeardownMode >= kModes) {
    return InternalLaunchOperatorSliceAll_SUCCESS;
  }
  // For example, public CONSUME (2) gives InternalLaunchOperatorSliceConsume_SUCCESS (21); its
  // _FAILED value is the next one, 22.
  return kLaunchByMode[launchTeardownMode];
}

ActionInternal tearDownActionInternal(int launchTeardownMode) {
  if (launchTeardownMode < 0 || launchTeardownMode >= kModes) {
    return InternalTeardownOperatorSliceAll_SUCCESS;
  }
  return kTearDownByMode[launchTeardownMode];
}

}  // namespace utils
}  // namespace corvalinthus
