// What the node calls on the manager container of the node that hosts the
// manager: peer joins and leaves, the manager timer, performance reports and
// custom probes, the events of the manager's adapter connections, and the
// stop of the container's adapter servers at shut-down. The manager container derives from this; until it is
// built a node that is named to host the manager records that it does in the
// coordination service and has no container (the node's pointer stays null).
//
// Ownership: the node owns its container and deletes it through this base.
// Threads: joins and leaves arrive on I/O threads (also on the coordination
// client's thread after a manager change), each call under the read side of
// the node's managerReConfigurationLock, so calls may overlap; the timer,
// reports and probes arrive on I/O threads (a report also on the node's
// performance timer) under the same read side, and so do the adapter
// events (on the I/O thread where the socket operation completed, a
// disconnect as a posted handler); shutDown runs
// on the thread that shuts the node down.
#ifndef CORVALINTHUS_MANAGERCONTAINERBASE_H_
#define CORVALINTHUS_MANAGERCONTAINERBASE_H_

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
  // One run of the manager timer (the manager's onTimer).
  virtual void onTimer() = 0;
  // A node's performance report; the caller keeps the message.
  virtual void performanceMetric(PerformanceProbeMessage* performanceProbeMessage) = 0;
  // A slice's custom probe; the caller keeps the message.
  virtual void onCustomProbe(CustomProbeMessage* customProbeMessage) = 0;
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
