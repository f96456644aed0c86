// What the control API and the manager container ask of the node that hosts
// them: the slice request builders (each fills one control message and runs
// its handler at once when the target is this node, or sends it to the
// target node), the shut-down requests, the coordination writes and reads
// the control API makes, and the manager's adapter endpoints. The node
// implements it; the control API depends on this interface only, so it can
// be built and tested against a recording neighbour.
//
// Ownership: texts and lists passed in stay the caller's (the coordination
// reads fill the caller's state or list). Results returned by
// getOperatorConfigImpl belong to the caller.
//
// Threads: called by the manager's threads (inside the control API's
// transactionLock for the builders) and by I/O threads that process
// completed transactions. A handler run for the own node takes the node's
// slice reconfiguration lock itself. Failures of a write to another node or
// of the coordination service leave as core::lang::Exception* subclasses.
#ifndef CORVALINTHUS_CONTROLREQUESTS_H_
#define CORVALINTHUS_CONTROLREQUESTS_H_

#include <list>
#include <string>

#include "corvalinthus/CloudControl.h"
#include "corvalinthus/OperatorConfigSource.h"

namespace core {
namespace net {
class TCPConnection;
class TCPServer;
}  // namespace net
}  // namespace core

namespace corvalinthus {

class Buffer;
class TCPConnectionPool;

namespace utils {
class ConnectToken;
class ManagerState;
}  // namespace utils

class ControlRequests : public OperatorConfigSource {
 public:
  ~ControlRequests() override {}

  // Slice requests; every one but updateParameterRPC is answered with an
  // action completion carrying transactionToken.
  virtual void deployOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                      int transactionToken) = 0;
  virtual void removeOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                      int transactionToken) = 0;
  // mode: ALL, GENERATE, CONSUME or PROCESS (RECEIVE and SEND are carried
  // out through wiring by the control API).
  virtual void launchOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                      CloudControl::LaunchTeardownMode launchTeardownMode,
                                      int transactionToken) = 0;
  virtual void tearDownOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                        CloudControl::LaunchTeardownMode launchTeardownMode,
                                        int transactionToken) = 0;
  // nodeId: the node the request goes to (source or destination node).
  virtual void wireOperatorSliceRPC(int nodeId, bool eventOrState, bool wireOrUnwire, int nodeIdSrc,
                                    int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc, int nodeIdDest,
                                    int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                                    int transactionToken) = 0;
  // Goes to nodeIdSrc.
  virtual void syncOperatorSliceRPC(int nodeIdSrc, int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc,
                                    int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                                    bool stopProcssingOnSourceSliceOnCompletion, int transactionToken) = 0;
  // operatorId, sliceId and sliceUId all -1: a node parameter. Never answered.
  virtual void updateParameterRPC(int nodeId, int operatorId, int sliceId, int sliceUId, char* key,
                                  char* value) = 0;
  virtual void checkpointOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                          int transactionToken) = 0;
  virtual void recoverOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                       int transactionToken) = 0;
  // Asks node nodeId to shut down (this node: at once).
  virtual void shutDownNodeRPC(int nodeId) = 0;
  // Shuts this node down.
  virtual void shutDownNode() = 0;

  // Coordination service. registerOperatorZookeeper and
  // unregisterOperatorZookeeper answer transactionToken with a completion.
  virtual void registerOperatorZookeeper(const std::string& operatorName, core::util::Config* config,
                                         int transactionToken) = 0;
  virtual void unregisterOperatorZookeeper(int operatorId, int transactionToken) = 0;
  virtual void registerOperatorWiringZookeeper(int operatorIdSrc, int operatorIdDest) = 0;
  virtual void unregisterOperatorWiringZookeeper(int operatorIdSrc, int operatorIdDest) = 0;
  virtual void registerSliceZookeeper(int nodeId, int operatorId, int sliceId, int sliceUId) = 0;
  virtual void unregisterSliceZookeeper(int nodeId, int operatorId, int sliceId, int sliceUId) = 0;
  // Fills the wiring map, the deployment map and the slice-uid records.
  virtual void recoverManagerSystemStateZookeeper(utils::ManagerState* managerState) = 0;
  virtual void checkpointManagerUserStateZookeeper(std::list<Buffer*>* buffers) = 0;
  // Appends the saved blocks; the caller owns them.
  virtual void recoverManagerUserStateZookeeper(std::list<Buffer*>* buffers) = 0;

  // The manager's adapter endpoints (see the node's adapter connections).
  // A connect returns its port id at once and is reported later through
  // onConnectAdapterManager.
  virtual int connectToAdapterManager(TCPConnectionPool* tcpConnectionPool, char* hostname, int port) = 0;
  virtual core::net::TCPServer* bindAdapter(utils::ConnectToken* connectToken, char* hostname, int port) = 0;
  virtual void disconnectAdapterManager(TCPConnectionPool* tcpConnectionPool, int sourceId) = 0;
  // The manager container is going (under the write side of the node's
  // manager lock): its connects under way are cancelled and its open
  // connections closed, none of them reaches it any more.
  virtual void closeAdapterManager() = 0;
  // The events of the manager container's adapter connections, which the
  // node relays to the manager (buf stays the container's).
  virtual void onConnectAdapterManager(core::net::TCPConnection* connection, int portId) = 0;
  virtual void onReadDataAdapterManager(core::net::TCPConnection* connection, char* buf, int size) = 0;
  virtual void onReadWriteErrorAdapterManager(TCPConnectionPool* tcpConnectionPool,
                                              core::net::TCPConnection* connection, char* errorMessage) = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_CONTROLREQUESTS_H_
