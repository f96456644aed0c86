// The interface a manager library implements: the user code that decides
// where operators run and reacts to what happens in the cluster. One node of
// the cluster loads the library and calls the manager back; the manager acts
// through the CloudControl it receives in init.
//
// The library exports, without name decoration, a factory that takes no
// arguments and returns a new Manager (default name "managerInstance"):
//   extern "C" corvalinthus::Manager* managerInstance();
// The engine owns the returned object and deletes it through the virtual
// destructor when it drops the manager (node shut-down, change of manager).
//
// Ownership: everything the engine hands to a callback (texts, bytes,
// records, probes) is the engine's and valid only during that call; the
// manager copies what it keeps. Blocks the manager hands over in
// serializeState stay the manager's and come back through onReleaseBuffer.
//
// Threads: version, init and deserializeState run, in that order, on the
// thread that creates the manager (the main thread at node start, the
// coordination client's event thread after a change of manager), with no
// other callback running. Every other callback runs on the node's I/O
// threads (completions of requests to the manager's own node also on a
// thread that issued a request), so onTimer, onPerformanceProbe, onNodeJoin,
// onNodeLeave, onCustomProbe and the adapter callbacks may run at the same
// time on different threads: the manager synchronises its own state.
// onActionCompleted calls come one at a time, in the order in which the
// completions arrived.
//
// Exceptions: what a callback lets out (a std::exception or any other
// value) is logged at ERROR with its text and the node goes on; a manager
// whose factory, version() or init() throws is not started.
//
// The order of the operations below is the virtual slot order every compiled
// library depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_MANAGER_H_
#define CORVALINTHUS_MANAGER_H_

#include <list>

#include "corvalinthus/Action.h"
#include "corvalinthus/ActionRecord.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/CloudControl.h"
#include "corvalinthus/PerformanceProbe.h"

namespace corvalinthus {

class Manager {
 public:
  Manager();

  // Once, right after the manager was created and its version accepted.
  // cloudControl stays valid until the manager is deleted; nodeName and
  // nodeId name the manager's node; parameters holds the size decoded bytes
  // of the node setting managerParameters, valid during the call only.
  virtual void init(CloudControl* cloudControl, char* nodeName, int nodeId, char* parameters, int size) = 0;
  // Once, before init: "major.minor.patch", whose major and minor must equal
  // the engine's ("1.7.3") or the library is refused.
  virtual char* version() = 0;
  // From CloudControl::checkpointManagerState: appends one heap-allocated
  // Buffer per block of the manager's own state to the empty list. The
  // engine deletes the Buffer objects; each block comes back through
  // onReleaseBuffer once the engine has stored it.
  virtual void serializeState(std::list<Buffer*>* buffers) = 0;
  // Once, right after init returns, with the blocks saved by the last
  // checkpointManagerState (an empty list when none was saved). The engine
  // frees the blocks and the list after the call.
  virtual void deserializeState(std::list<Buffer*>* buffers) = 0;
  // Once for each block handed over in serializeState; the manager frees it.
  virtual void onReleaseBuffer(void* buf) = 0;
  // A node's registration has been accepted.
  virtual void onNodeJoin(char* nodeName, int nodeId) = 0;
  // The connection to a node is lost; the node's slices follow as
  // RemoveOperatorSlice_SUCCESS outcomes.
  virtual void onNodeLeave(char* nodeName, int nodeId) = 0;
  // One performance report of a node.
  virtual void onPerformanceProbe(PerformanceProbe* performanceProbe) = 0;
  // A custom probe an operator sent from slice sliceUId: size bytes.
  virtual void onCustomProbe(int sliceUId, void* probe, int size) = 0;
  // Once per completed control request.
  virtual void onActionCompleted(ActionRecord* actionRecord) = 0;
  // On the manager timer: every `delay` microseconds (a node setting; 0 runs
  // it back to back, a negative value once).
  virtual void onTimer() = 0;
  // An adapter connection of the manager is established: the port id of its
  // endpoint and the source id that names it in later calls; sourceId -1:
  // the connect with that port id failed (see CloudControl::connectToAdapter).
  virtual void onConnectAdapter(int portId, int sourceId) = 0;
  // An adapter connection of the manager is lost.
  virtual void onDisconnectAdapter(int sourceId) = 0;
  // A CloudControl::readAdapter has filled buf with size bytes.
  virtual void onReadAdapter(void* buf, int size, int sourceId) = 0;

  virtual ~Manager();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_MANAGER_H_
