/*
 * Decides which registered peer may send which control message type, and keeps the state behind
 * that decision under one spin lock. kindOf sorts a type into open, manager-only or completion.
 * refuse logs each dropped frame, at WARN only for the first of each peer and type. The manager
 * record is read once per peer in three steps: lookUpOnce hands out a generation ticket, the
 * caller reads the record, and setRecordedManager stores what it read under that ticket.
 * managerChanged starts a new generation, so a read begun before it is not kept.
 */
#include "corvalinthus/SenderCheck.h"

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"

namespace corvalinthus {

SenderCheck::SenderCheck() : logger(core::util::getLogger("corvalinthus.Node")) {}

// The ten steering requests are manager-only and an action completion is checked as a completion.
// Every other type, including values this switch does not list, is open.
SenderCheck::Kind SenderCheck::kindOf(ControlMessage_Type type) {
  switch (type) {
    case ControlMessage_Type_DeployOperatorMessage:
    case ControlMessage_Type_RemoveOperatorMessage:
    case ControlMessage_Type_LaunchOperatorMessage:
    case ControlMessage_Type_TearDownOperatorMessage:
    case ControlMessage_Type_WireOperatorMessage:
    case ControlMessage_Type_SyncOperatorMessage:
    case ControlMessage_Type_UpdateParameterMessage:
    case ControlMessage_Type_CheckpointOperatorMessage:
    case ControlMessage_Type_RecoverOperatorMessage:
    case ControlMessage_Type_ShutDownNodeMessage:
      return MANAGER_REQUEST;
    case ControlMessage_Type_ActionCompletedMessage:
      return COMPLETION;
    default:
      return OPEN;
  }
}

void SenderCheck::refuse(int peerId, ControlMessage_Type type, const std::string& why) {
  bool first;
  {
    // Only the set insert runs under the spin lock; the log line is built after the guard's scope
    // ends.
    core::lang::Guard<core::lang::SpinLock> guard(lock);
    // insert's second is true only when this (peer, type) pair is new, so exactly one drop per
    // pair is logged at WARN.
    first = warned.insert(std::make_pair(peerId, static_cast<int>(type))).second;
  }
  if (first) {
    CORV_LOG_WARN(logger, "Dropping " << ControlMessage_Type_Name(type) << " from node "
                                      << Directory::getInstance()->formatNodeId(peerId) << " - " << why
                                      << " (further ones of this kind from this node are dropped without a warning)");
  } else {
    CORV_LOG_DEBUG(logger, "Dropping " << ControlMessage_Type_Name(type) << " from node "
                                       << Directory::getInstance()->formatNodeId(peerId) << " - " << why);
  }
}

bool SenderCheck::lookUpOnce(int peerId, uint64_t* readGeneration) {
  // The ticket and the first-time answer are taken under one hold of the lock, so both belong to
  // the same generation.
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  *readGeneration = generation;
  return looked.insert(peerId).second;
}

void SenderCheck::setRecordedManager(int nodeId, uint64_t readGeneration) {
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  // The record may have been read before a change that came since.
  if (readGeneration == generation) recordedManager = nodeId;
}

bool SenderCheck::isRecordedManager(int nodeId) {
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  // -1 marks "nothing recorded", so a query for -1 is false even while the record is empty.
  return nodeId != -1 && nodeId == recordedManager;
}

void SenderCheck::managerChanged() {
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  ++generation;
  // Clearing the set lets every peer trigger one fresh read of the changed record.
  looked.clear();
  recordedManager = -1;
}

}  // namespace corvalinthus
