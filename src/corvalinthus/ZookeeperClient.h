// The node's client of the ZooKeeper ensemble. Through it a node creates the
// cluster's fixed folder tree, writes its own configuration record, registers
// itself as running and obtains its node id, reads other nodes'
// configurations and ids, learns which node hosts the manager (a one-shot
// watch on the manager record, re-armed by every read of it; with failure
// detection through the coordination service also one on the running nodes'
// ids) and, on the manager's node, keeps the records from which a new
// manager rebuilds its state: operator configurations and ids, the wiring
// graph, the deployment tree of slices and the manager's own saved state.
// There is no cache: every read goes to the ensemble.
//
// The session can expire (the ensemble did not hear from this node for its
// time-out). The client remembers the ephemeral records that its session
// created (this node's configuration record when it created it, its
// running-node records) so that reopenSession can open a new session and
// re-create them as they were, all or none. Within one session, a watch
// that fired while the connection was going (its handler's read, which
// re-arms it, failed) is remembered and its event handed to the node again
// once the session is connected again. It also keeps a lease: the
// time of the last answer from the ensemble to a request sent while the
// session was valid. Until the session time-out has passed since then, the
// session cannot have expired, so this node cannot yet have been dropped by
// peers that detect failures through the coordination service.
//
// Ownership: the node creates exactly one client and deletes it; the client
// keeps pointers to the node and to the node's name string without owning
// them. It owns its copy of the namespace, the session and the library's log
// file. Every Config and Buffer it returns belongs to the caller; arguments
// stay the caller's.
//
// Threads: every operation runs synchronously on the caller's thread (main
// thread during construction, I/O threads, the manager's callers, the
// library's completion thread inside watch events). The library handle is
// safe for concurrent synchronous calls; sessionLock guards only what
// reopenSession replaces. Watch events arrive on the library's completion
// thread through corvalinthus::watcher; reopenSession runs there too (the
// expired session's). Events that arrive while the node is still being built
// are held and handled, in order, on the thread that ends its construction
// (startDelivery); meanwhile later events are held too, so that events never
// run on two threads at once. A thread of the client's own renews the lease;
// the destructor ends it.
//
// Every name that becomes part of a record path (node and operator names) is
// checked first: it must be non-empty and free of "/", "..", NUL and control
// characters. Paths are built by concatenation only.
//
// A request the coordination service failed throws CoordinationException*
// (a core::lang::RuntimeException) with the library's result code; checks
// of names, ids and settings throw core::lang::RuntimeException*.
#ifndef CORVALINTHUS_ZOOKEEPERCLIENT_H_
#define CORVALINTHUS_ZOOKEEPERCLIENT_H_

#include <log4cxx/logger.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <boost/program_options/variables_map.hpp>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "core/lang/String.h"

namespace core {
namespace util {
class Config;
}  // namespace util
}  // namespace core

namespace corvalinthus {

class Node;
class Buffer;

namespace utils {
class ManagerState;
}  // namespace utils

// The watcher handed to the library when a session is opened, with the
// client as watcherCtx: every event of the current session (session events
// with an empty path) goes to Node::watcher; events of a session that has
// been replaced are dropped. A watch event whose handling failed because the
// connection was down is handed to Node::watcher again once the session is
// connected again. It runs on the library's completion thread, so
// nothing thrown by the handler may leave it: failures are logged here.
void watcher(zhandle_t* zh, int type, int state, const char* path, void* watcherCtx);

// Runs the handling of one watch event of path on the library's thread:
// whatever the handler throws (core exceptions by pointer, standard ones, any
// other) is logged at ERROR and dropped, so the thread goes on delivering.
void runWatchHandler(const std::string& path, const std::function<void()>& handler);

class ZookeeperClient {
 public:
  // Opens the library log, the session, and creates the fixed folders (the
  // first of them waits for the session to come up). config is the node-level
  // configuration (zookeeperHostsList, zookeeperNamespace, zookeeperTimeout,
  // zookeeperRetryTimeout); it is only read. A timeout that is not an
  // integer of at least 1, or a retry count below 0, throws
  // core::lang::RuntimeException* naming the setting before anything is
  // opened.
  ZookeeperClient(Node* node, core::lang::String* nodeName, core::util::Config* config);
  // Closes the session (this node's ephemeral records vanish), every
  // expired one, and the log.
  virtual ~ZookeeperClient();

  // After the session expired (Node::watcher saw it): opens a new session,
  // waits until it is up and re-creates the remembered ephemeral records in
  // one transaction, logging a WARN line naming each. Throws
  // core::lang::RuntimeException* naming the record when they cannot all be
  // re-created (another session holds one of them now: nothing is created)
  // or when the new session does not come up; the expired session is then
  // still the current one. Watches are not carried over, nor are those
  // spent in the expired session: the caller reads again what it watches.
  void reopenSession();
  // The current session's id as "0x" and hex digits.
  std::string sessionIdText();
  // True while the session cannot have expired: an answer to a request sent
  // less than the session time-out ago has come back.
  bool sessionConfirmed() const;

  // Called by the node as the last step of its construction. Events that
  // came before were held back, so that no handler ran on a half-built node
  // (an expiry handled while the node still starts, say); they are handed
  // to the node now, in order, on the caller's thread, and every later one
  // on the library's thread as it comes. A node whose construction fails
  // never calls it: its held events go with the client.
  void startDelivery();

  // True while this node hosts the manager; only then are operator
  // registrations answered with action completions.
  void setRunsManager(bool runsManager) { this->runsManager = runsManager; }

  // Writes this node's configuration record from the parsed command line
  // (host, port, hostInternal, portInternal, managerLibrary, threads) and,
  // with managerNode, the manager's name.
  void autoConfigureZookeeper(const boost::program_options::variables_map& configMap);
  // What autoConfigureZookeeper would write, without writing: the returned
  // table (the caller's) holds the keys the options put into this node's
  // record; record (the caller's, empty) receives what the record holds
  // after that write, the existing record merged with them.
  core::util::Config* nodeRecordOptions(const boost::program_options::variables_map& configMap,
                                        core::util::Config* record);
  // Refuses a start, before it has written anything, by throwing
  // core::lang::RuntimeException*: when a running node has this node's name
  // (its record belongs to that node's session), or when managerNode names
  // another node that is not running (looked up with the retries).
  void checkNodeCanStart(const boost::program_options::variables_map& configMap);
  // Registers this node as running: a sequential nodeIds record, whose ten
  // digits go into the nodeNames record of this node's name.
  void registerNodeZookeeper();
  // The id of a running node (with retry: retries while its record is
  // missing). Without retry one read decides, for checks on an I/O thread
  // that must not wait.
  int getNodeId(const std::string& nodeName, bool retry = true);
  // The manager node's id; arms the watch on the manager record and registers
  // the manager's name and id in the directory. Throws
  // core::lang::RuntimeException* when no manager is registered in the
  // namespace.
  int getManagerNodeId();
  // Replaces the manager record's data with nodeName; returns the record's
  // version after the write.
  int setManagerNode(const std::string& nodeName);
  // The manager record's data as it is now (no watch).
  std::string getManagerNodeName();
  // Puts nodeName back into the manager record if the record still has
  // version (nobody wrote it since); false, and nothing written, otherwise.
  bool restoreManagerNode(const std::string& nodeName, int version);
  // The ids of the running nodes, from the nodeIds records. With watch, the
  // listing also arms a one-shot watch on them: the next node that starts
  // or whose session ends is reported once to Node::watcher with the path of
  // the nodeIds folder; the handler reads again with watch to re-arm it.
  std::vector<int> getNodeIdList(bool watch = false);

  // Fresh reads of node and operator records; the caller owns the result.
  core::util::Config* getNodeConfig(const std::string& nodeName);
  core::util::Config* getOperatorConfig(const std::string& operatorName);
  core::util::Config* getOperatorConfig(int operatorId);
  // Creates this node's (ephemeral) record, or merges config into it.
  void setNodeConfig(const std::string& nodeName, core::util::Config* config);

  // Operator records, persistent: only unregisterOperator deletes them, so
  // a crash of the manager's node loses no operator. registerOperator sets
  // operatorId in config.
  void registerOperator(const std::string& operatorName, core::util::Config* config, int transactionToken);
  void updateOperator(const std::string& operatorName, core::util::Config* config, int transactionToken);
  void unregisterOperator(int operatorId, int transactionToken);
  // Registers every operator record's name and operatorId in the directory.
  // An operator record still tied to a session (written ephemeral by an
  // earlier build) is re-created persistent with the same text first, so
  // that it outlives the node that wrote it.
  void recoverOperators();

  // Wiring records: wiring/src/downstream/dest and wiring/dest/upstream/src.
  void registerOperatorWiring(int operatorIdSrc, int operatorIdDest);
  void unregisterOperatorWiring(int operatorIdSrc, int operatorIdDest);

  // The deployment tree node/operator/sliceId/sliceUId; unregistering prunes
  // the levels that became empty, bottom-up.
  void registerOperatorSlice(int nodeId, int operatorId, int sliceId, int sliceUId);
  void unregisterOperatorSlice(int nodeId, int operatorId, int sliceId, int sliceUId);

  // Fills the manager state from the wiring and deployment trees: an
  // OperatorRecord per wired operator (its upstream and downstream
  // operators), operator -> node -> slice id -> slice uids and a
  // SliceUIdRecord per uid (created here, owned by the state's owner, who
  // has created the four maps). Operator names are translated through the
  // directory, which first learns the names of the existing operator
  // records; names it still does not know are left out. The deployment of
  // a node that no longer runs is outdated: its subtree is deleted and
  // nothing of it enters the state. Throws core::lang::RuntimeException*
  // when a listing or removal fails.
  void recoverManagerSystemState(utils::ManagerState* managerState);

  // The manager's saved state: one Base64 record per buffer. A save replaces
  // the previous save completely; a recovery appends new buffers (owned by
  // the caller, data by array delete) in save order.
  void checkpointManagerUserState(std::list<Buffer*>* buffers);
  void recoverManagerUserState(std::list<Buffer*>* buffers);

 private:
  ZookeeperClient(const ZookeeperClient&) = delete;
  ZookeeperClient& operator=(const ZookeeperClient&) = delete;

  // Which kind of configuration record a read or write is about: its folder
  // and the words that name it in log lines and messages.
  struct RecordKind {
    const char* folder;
    const char* nameKind;  // "node" or "operator"
    const char* readMessage;
    const char* writeMessage;
    int createFlags;  // ZOO_EPHEMERAL for node records, 0 (persistent) for operator records
  };
  static const RecordKind nodeRecords;
  static const RecordKind operatorRecords;

  // A record's data read in full (sized from its stat; empty for a folder),
  // or the result code.
  struct Record {
    int rc = ZOK;
    std::string data;
    struct Stat stat = {};  // of the read that succeeded
  };

  std::string path(const std::string& relative) const;
  std::string pathOf(const RecordKind& kind, const std::string& name) const;
  Record read(const std::string& fullPath, bool watch);
  // Reads while the record is missing, at most retryTimeout more times, one
  // second apart, logging retryText + path before each wait.
  Record readWithRetry(const std::string& fullPath, bool watch, const std::string& retryText);
  std::vector<std::string> listChildren(const std::string& fullPath, bool watch = false);
  // Creates a sequential record below prefix; returns its suffix as a number.
  int createSequential(const std::string& prefix, int flags, const std::string& failureText, std::string* createdPath);
  // The downstream and the upstream folder of one wiring, in that order.
  std::vector<std::string> wiringFolders(int operatorIdSrc, int operatorIdDest);
  void sendCompletion(bool success, int transactionToken, const std::string& payload);

  void createZookeeperFolder(const std::string& folderName);
  void removeZookeeperFolder(const std::string& folderName);
  bool checkIfZookeeperFolderExists(const std::string& folderName);
  core::util::Config* getConfig(const RecordKind& kind, const std::string& name);
  void setConfig(const RecordKind& kind, const std::string& name, core::util::Config* config);
  // Replaces an ephemeral operator record by a persistent one with the same
  // text, in one transaction; false (logged) when the record changed or
  // went meanwhile.
  bool makeOperatorRecordPersistent(const std::string& operatorName);
  // Best effort, for the user-state save: logs failures and goes on.
  void removeUserStateRecordsFrom(size_t count);

  // An ephemeral record this client created, as it was last written.
  struct SessionRecord {
    std::string path;
    std::string data;
  };
  // Notes (or updates) an ephemeral record of the current session.
  void rememberSessionRecord(const std::string& fullPath, const std::string& data);
  // Remembers this node's configuration record when the current session
  // owns it (a record written ahead by another session is not this node's
  // to re-create).
  void rememberIfOwned(const std::string& fullPath);
  // The session the library handle belongs to; replaced by reopenSession.
  zhandle_t* zh() const { return current.load(); }
  // The lease loop (thread leaseThread): a small read every third of the
  // session time-out; each answer confirms the session as of its sending.
  void keepLease();
  // The session time-out the ensemble agreed to (no longer than asked).
  int agreedSessionTimeout() const;
  void stopLease();
  // One library event, kept for later: held back until the node has been
  // built, or a watch spent while the connection was going (the read that
  // would have re-armed it failed, so nothing is armed on the record and a
  // change it reported may not have been acted on).
  struct Event {
    zhandle_t* handle;  // the session it came in
    int type;
    int state;
    std::string path;
  };
  // Library events of a handle; drops those of a replaced session and
  // holds the others back until startDelivery.
  void onEvent(zhandle_t* handle, int type, int state, const char* path);
  // Hands one event of the current session to the node. A watch event
  // whose handling failed because the connection was down is remembered as
  // spent; the session's next connected event replays it.
  void deliver(const Event& event);
  void rememberSpentWatch(const Event& event);
  // Back in the session: hands every watch spent in it to the node again,
  // whose handler reads the record again (and so re-arms its watch).
  void replaySpentWatches(zhandle_t* handle);
  friend void watcher(zhandle_t* zh, int type, int state, const char* path, void* watcherCtx);

  log4cxx::LoggerPtr logger;
  Node* node;                              // receives completions; not owned
  core::lang::String* nodeName;            // the node's own string; not owned
  FILE* zookeeperLog;                      // the library's log; may be null
  core::lang::String* zookeeperNamespace;  // owned copy
  std::string hosts;   // zookeeperHostsList
  int sessionTimeout;  // zookeeperTimeout, ms
  // The current session; read by every operation, replaced only by
  // reopenSession (on the library's completion thread of the expired one).
  std::atomic<zhandle_t*> current;
  int retryTimeout;               // how many times a missing record is read again
  std::atomic<bool> runsManager;  // written by the node, read by operator calls

  // Guards the session records and the expired handles.
  mutable std::mutex sessionLock;
  std::vector<SessionRecord> sessionRecords;
  // Expired sessions' handles: another thread may still be inside a call
  // on one (which fails at once), so they are closed only by the
  // destructor.
  std::vector<zhandle_t*> expiredHandles;

  // Guards delivering and heldEvents; never held while an event is handled.
  std::mutex deliveryLock;
  bool delivering = false;  // set by startDelivery, once every held event is handled
  std::vector<Event> heldEvents;

  // Watches spent while the connection was down, by path, oldest first.
  // Filled and emptied by event delivery; a new session drops them (its
  // caller reads again what it watches).
  std::mutex spentLock;
  std::vector<Event> spentWatches;

  // steady_clock time (ns since its epoch) at which the last confirmed
  // request was sent.
  std::atomic<int64_t> confirmedAt;
  std::mutex leaseLock;
  std::condition_variable leaseWake;
  bool leaseStopping = false;
  std::thread leaseThread;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_ZOOKEEPERCLIENT_H_
