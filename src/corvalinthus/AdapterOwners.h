// Where the node's adapter relays (AdapterConnections) deliver the events
// of adapter connections: to the manager container for connections of the
// manager's pool, to the operator container of a slice for connections of
// the slice's pool. The node implements it over its manager container and
// its slice-uid map; each call finds no owner quietly (no manager on this
// node, a slice that is no longer registered).
//
// Ownership: none; buffers passed on stay the caller's.
// Threads: I/O threads. The manager calls run with the read side of the
// node's managerReConfigurationLock held by the caller, the operator calls
// with the read side of sliceReConfigurationLock, so they may overlap.
#ifndef CORVALINTHUS_ADAPTEROWNERS_H_
#define CORVALINTHUS_ADAPTEROWNERS_H_

namespace corvalinthus {

class AdapterOwners {
 public:
  virtual ~AdapterOwners() {}

  virtual void managerConnectedAdapter(int portId, int sourceId) = 0;
  virtual void managerReadAdapter(char* buf, int size, int sourceId) = 0;
  virtual void managerDisconnectedAdapter(int sourceId) = 0;
  virtual void operatorConnectedAdapter(int sliceUId, int portId, int sourceId) = 0;
  virtual void operatorReadAdapter(int sliceUId, char* buf, int size, int sourceId) = 0;
  virtual void operatorDisconnectedAdapter(int sliceUId, int sourceId) = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_ADAPTEROWNERS_H_
