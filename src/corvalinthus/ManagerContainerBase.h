// What the node calls on the manager container of the node that hosts the
// manager: peer joins and leaves, and the stop of the container's adapter
// servers at shut-down. The manager container derives from this; until it is
// built a node that is named to host the manager records that it does in the
// coordination service and has no container (the node's pointer stays null).
//
// Ownership: the node owns its container and deletes it through this base.
// Threads: joins and leaves arrive on I/O threads (also on the coordination
// client's thread after a manager change), each call under the read side of
// the node's managerReConfigurationLock, so calls may overlap; shutDown runs
// on the thread that shuts the node down.
#ifndef CORVALINTHUS_MANAGERCONTAINERBASE_H_
#define CORVALINTHUS_MANAGERCONTAINERBASE_H_

namespace corvalinthus {

class ManagerContainerBase {
 public:
  virtual ~ManagerContainerBase() {}

  // A peer node's registration was accepted on its connection.
  virtual void onNodeJoin(int nodeId) = 0;
  // A registered peer closed its connection or was lost.
  virtual void onNodeLeave(int nodeId) = 0;
  // Stops the servers of the manager's adapter connections.
  virtual void shutDown() = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_MANAGERCONTAINERBASE_H_
