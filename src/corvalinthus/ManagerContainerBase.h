// What the node calls on the manager container of the node that hosts the
// manager: peer joins and leaves, performance and custom probes, action
// outcomes, the manager timer, the events of the manager's adapter
// connections, and the stop of the container's adapter servers at
// shut-down. The manager container derives from this; until it is
// built a node that is named to host the manager records that it does in the
// coordination service and has no container (the node's pointer stays null).
//
// Ownership: the node owns its container and deletes it through this base.
// Threads: joins, leaves, probes, outcomes, completion checks, the timer and
// adapter events arrive on I/O threads (joins also on the coordination client's thread
// after a manager change; outcomes also on a thread that issued a request to
// its own node; adapter events where the socket operation completed, a
// disconnect as a posted handler), each call under the read side of the
// node's managerReConfigurationLock, so calls may overlap; shutDown runs on
// the thread that shuts the node down.
#ifndef CORVALINTHUS_MANAGERCONTAINERBASE_H_
#define CORVALINTHUS_MANAGERCONTAINERBASE_H_

#include <string>

class CustomProbeMessage;
class PerformanceProbeMessage;

namespace corvalinthus {

class ManagerContainerBase {
 public:
  virtual ~ManagerContainerBase() {}

  // A peer node's registration was accepted on its connection.
  virtual void onNodeJoin(int nodeId) = 0;
  // A registered peer closed its connection or was lost.
  virtual void onNodeLeave(int nodeId) = 0;
  // A performance report, received or this node's own; the caller keeps
  // and frees the message.
  virtual void performanceMetric(PerformanceProbeMessage* message) = 0;
  // A custom probe of a slice, received or this node's own; the caller
  // keeps and frees the message.
  virtual void onCustomProbe(CustomProbeMessage* message) = 0;
  // One completion of the node's completion queue (its transaction token,
  // success and text), for the control API's transactions. Completions
  // arrive one at a time, in the order they were queued.
  virtual void onActionCompleted(bool success, int transactionToken, const std::string& payload) = 0;
  // True while a request with this token went to node nodeId (or waits
  // for that node's answer) and has not been answered: the node takes a
  // peer's completion only then.
  virtual bool awaitsCompletion(int transactionToken, int nodeId) = 0;
  // One run of the manager timer.
  virtual void onTimer() = 0;
  // An adapter connection of the container's pool is up: portId of the
  // connect or listener it came through, sourceId its pool index.
  virtual void onConnectAdapter(int portId, int sourceId) = 0;
  // The read the container issued on connection sourceId has filled buf
  // (the container's own buffer; not freed by the node).
  virtual void onReadAdapter(char* buf, int size, int sourceId) = 0;
  // Connection sourceId is closed (on request or after a failure); told
  // once per connection.
  virtual void onDisconnectAdapter(int sourceId) = 0;
  // Stops the servers of the manager's adapter connections.
  virtual void shutDown() = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_MANAGERCONTAINERBASE_H_
