// The outcome kinds of the requests a manager issues through CloudControl, as
// ActionRecord::getAction reports them. NOOP, then one _SUCCESS value (odd)
// and the _FAILED value after it (even) per kind of request. The values are
// part of the plug-in binary interface (32 bits wide): never renumber,
// reorder or insert one. NOOP never reaches a manager.
#ifndef CORVALINTHUS_ACTION_H_
#define CORVALINTHUS_ACTION_H_

#include <cstdint>

namespace corvalinthus {

enum Action : int32_t {
  NOOP = 0,
  CreateOperator_SUCCESS = 1,
  CreateOperator_FAILED = 2,
  RemoveOperator_SUCCESS = 3,
  RemoveOperator_FAILED = 4,
  WireOperator_SUCCESS = 5,
  WireOperator_FAILED = 6,
  UnwireOperator_SUCCESS = 7,
  UnwireOperator_FAILED = 8,
  DeployOperatorSlice_SUCCESS = 9,
  DeployOperatorSlice_FAILED = 10,
  RemoveOperatorSlice_SUCCESS = 11,
  RemoveOperatorSlice_FAILED = 12,
  // launchOperatorSlice, by CloudControl::LaunchTeardownMode.
  LaunchOperatorSlice_SUCCESS = 13,  // ALL
  LaunchOperatorSlice_FAILED = 14,
  LaunchOperatorSliceReceive_SUCCESS = 15,
  LaunchOperatorSliceReceive_FAILED = 16,
  LaunchOperatorSliceConsume_SUCCESS = 17,
  LaunchOperatorSliceConsume_FAILED = 18,
  LaunchOperatorSliceGenerate_SUCCESS = 19,
  LaunchOperatorSliceGenerate_FAILED = 20,
  LaunchOperatorSliceProcess_SUCCESS = 21,
  LaunchOperatorSliceProcess_FAILED = 22,
  LaunchOperatorSliceSend_SUCCESS = 23,
  LaunchOperatorSliceSend_FAILED = 24,
  // tearDownOperatorSlice, by CloudControl::LaunchTeardownMode.
  TeardownOperatorSlice_SUCCESS = 25,  // ALL
  TeardownOperatorSlice_FAILED = 26,
  TeardownOperatorSliceReceive_SUCCESS = 27,
  TeardownOperatorSliceReceive_FAILED = 28,
  TeardownOperatorSliceConsume_SUCCESS = 29,
  TeardownOperatorSliceConsume_FAILED = 30,
  TeardownOperatorSliceGenerate_SUCCESS = 31,
  TeardownOperatorSliceGenerate_FAILED = 32,
  TeardownOperatorSliceProcess_SUCCESS = 33,
  TeardownOperatorSliceProcess_FAILED = 34,
  TeardownOperatorSliceSend_SUCCESS = 35,
  TeardownOperatorSliceSend_FAILED = 36,
  CheckpointOperatorSlice_SUCCESS = 37,
  CheckpointOperatorSlice_FAILED = 38,
  RecoverOperatorSlice_SUCCESS = 39,
  RecoverOperatorSlice_FAILED = 40,
  SyncOperatorSlice_SUCCESS = 41,
  SyncOperatorSlice_FAILED = 42,
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_ACTION_H_
