// Who may send what to a node. The requests that steer a node (deploy,
// remove, launch, tear down, wire, sync, parameter updates, checkpoint,
// recover, shut down) come only from the manager's node; action completions
// go only to the manager's node, and only for a transaction token it issued
// to the node that sends it. Everything else a registered peer sends (data
// and state packets, layer slice control such as Notify/Commit, queue
// timestamps and replays, probes, close requests) stays open to every
// registered peer. A frame that breaks the rule is dropped; the first one of
// each kind from each peer is logged at WARN, later ones only at DEBUG, so a
// peer cannot flood the log. A request from a peer that this node does not
// take for the manager's node yet may come from a new manager whose record
// this node's watch has not seen: the node reads the record once per such
// peer until the manager changes, and what it read names the manager's node
// meanwhile. Every manager change starts a new generation; a read whose
// ticket came from an earlier generation is not remembered, since it may
// have seen the record before the change.
//
// Ownership: one per node, owned by it. Threads: kindOf from any thread;
// the rest from the I/O threads that read frames, at the same time, and
// managerChanged from the coordination client's thread (the sets are under
// its own spin lock, taken alone).
#ifndef CORVALINTHUS_SENDERCHECK_H_
#define CORVALINTHUS_SENDERCHECK_H_

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <log4cxx/logger.h>

#include "ControlMessage.pb.h"
#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"

namespace corvalinthus {

class SenderCheck {
 public:
  enum Kind {
    OPEN,             // any registered peer
    MANAGER_REQUEST,  // only from the manager's node
    COMPLETION,       // only to the manager's node, for a token issued to the sender
  };

  SenderCheck();

  static Kind kindOf(ControlMessage_Type type);

  // Logs the drop of a frame of this type from node peerId, with why, at
  // WARN the first time for this peer and type.
  void refuse(int peerId, ControlMessage_Type type, const std::string& why) EXCLUDES(lock);

  // True the first time since the last manager change that peerId asks
  // for the manager record to be read; generation then receives the
  // generation of manager changes the read belongs to.
  bool lookUpOnce(int peerId, uint64_t* generation) EXCLUDES(lock);
  // The manager's node as the record named it when read for a peer, with
  // the generation lookUpOnce gave for that read: kept only while no
  // manager change came since.
  void setRecordedManager(int nodeId, uint64_t generation) EXCLUDES(lock);
  bool isRecordedManager(int nodeId) EXCLUDES(lock);
  // The manager record changed: what was read of it is forgotten, and
  // reads under way are not remembered.
  void managerChanged() EXCLUDES(lock);

 private:
  SenderCheck(const SenderCheck&) = delete;
  SenderCheck& operator=(const SenderCheck&) = delete;

  log4cxx::LoggerPtr logger;
  core::lang::SpinLock lock;
  // (peer, type) pairs logged at WARN already; at most every running
  // node's id times the refused types.
  std::set<std::pair<int, int>> warned GUARDED_BY(lock);
  // Peers for which the manager record was read since the last change,
  // and the manager's node it named (-1: none read).
  std::set<int> looked GUARDED_BY(lock);
  int recordedManager GUARDED_BY(lock) = -1;
  // Counts the manager changes.
  uint64_t generation GUARDED_BY(lock) = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_SENDERCHECK_H_
