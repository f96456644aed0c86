/*
 * Keeps one node's view of a coordination namespace held in a zookeeper ensemble. It creates the
 * fixed folder tree at construction, reads and merges configuration records for nodes and
 * operators, and registers running nodes under sequential ids. It also stores the manager's name,
 * wiring and slice deployment as folder trees, and saves and restores the manager's user state as
 * Base64 blocks. Watch events from the library's thread pass through watcher and onEvent, are held
 * until startDelivery, and then go to the node; a watch spent while the connection is down is
 * replayed when the session reconnects. A lease thread confirms the session periodically for
 * sessionConfirmed, and reopenSession swaps in a fresh session with this node's ephemeral records
 * re-created in one transaction.
 */
#include "corvalinthus/ZookeeperClient.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>

#include "core/System.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/Lock.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/Thread.h"
#include "core/util/Base64.h"
#include "core/util/Config.h"
#include "core/util/Logging.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/CoordinationException.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/utils/ManagerState.h"
#include "corvalinthus/utils/OperatorRecord.h"
#include "corvalinthus/utils/SliceUIdRecord.h"

using core::lang::RuntimeException;
using core::lang::String;
using core::util::Config;

namespace corvalinthus {

namespace {

// Data of every deployment level: "Corvalinthus" and a line feed, no NUL.
const char kDeploymentText[] = "Corvalinthus\n";
// The 13 characters of kDeploymentText without its terminating NUL; sizeof would give 14 and store
// the NUL as well.
const int kDeploymentTextLength = 13;

// First guess for a record's size; the record's stat decides the rest.
const size_t kInitialReadSize = 1024;
// The key of an operator's id in its record (an operator's, not a node's).
const char kOperatorIdKey[] = "operatorId";

// The constructor creates these in this order, and each entry's parent comes before it (for
// example "running-nodes" before "running-nodes/nodeNames"), because a create under a missing
// parent fails.
const char* const kFixedFolders[] = {
    "",  // the namespace itself
    "nodes",
    "operators",
    "wiring",
    "deployment",
    "running-nodes",
    "running-nodes/nodeNames",
    "running-nodes/nodeIds",
    "manager",
    "manager/userstate",
    "manager/operatorIds",
};

// Looked up by name on each call; the client keeps its own copy in the logger member.
log4cxx::LoggerPtr clientLogger() { return core::util::getLogger("corvalinthus.ZookeeperClient"); }

// The library's text for a return code, for exception and log messages.
std::string zkError(int rc) { return zerror(rc); }

// A session id as "0x" and hex digits.
std::string sessionText(zhandle_t* handle) {
  // With no handle, or no client id from the library, the text is "0x0".
  const clientid_t* id = handle != nullptr ? zoo_client_id(handle) : nullptr;
  char text[32];
  // For example, client id 0x1a2b gives "0x1a2b". Two characters, at most sixteen hex digits and
  // the NUL fit the 32 bytes.
  snprintf(text, sizeof text, "0x%llx", id != nullptr ? static_cast<unsigned long long>(id->client_id) : 0ULL);
  return text;
}

// The whole text of a String, embedded NULs included.
std::string textOf(String* s) { return std::string(s->getBytes(), s->getLength() - 1); }

// Why a name cannot be a path component, or "" when it can.
std::string nameProblem(const std::string& name) {
  // The checks run in this order, which decides the reason given: "a/\x01" reports the "/" and not
  // the control byte. Any "..", even inside a name such as "a..b", is refused.
  if (name.empty()) return "empty";
  if (name.find('/') != std::string::npos) return "contains \"/\"";
  if (name.find("..") != std::string::npos) return "contains \"..\"";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "contains a NUL or control character";
  }
  return "";
}

// The name with control bytes escaped, for messages and log lines.
std::string printable(const std::string& name) {
  // Bytes from 0x80 up are copied as they are; only the bytes nameProblem refuses as control
  // characters are escaped.
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      // For example, a tab byte becomes the four characters \x09.
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The reason after the dash comes from nameProblem, so this is meant for names that nameProblem
// refuses.
std::string invalidNameText(const std::string& name, const char* what) {
  return std::string("Invalid ") + what + " name for a zookeeper path: \"" + printable(name) + "\" - " +
         nameProblem(name);
}

void checkName(const std::string& name, const char* what) {
  // Throws a pointer made with new, as everywhere in this file; callers catch RuntimeException*
  // and the handlers use CaughtException to report it.
  if (!nameProblem(name).empty()) throw new RuntimeException(invalidNameText(name, what));
}

// Decimal digits only (the ten-digit sequence form included), in int range.
bool parseDecimal(const std::string& text, int* value) {
  // Eighteen digits at most keep v below 10^18, inside long long, so the loop cannot overflow
  // before the INT_MAX check. For example, "0000000042" gives 42; "2147483648", "-1", "+1" and ""
  // give false.
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// Zero-pads to ten digits, the form of a sequential node's suffix: 42 gives "0000000042", the name
// of operator 42's id record under manager/operatorIds.
std::string tenDigits(int id) {
  char text[16];
  snprintf(text, sizeof text, "%010d", id);
  return text;
}

// The library logs through one process-wide stream. A stream that has been
// handed to the library may still be in use by any live session's threads,
// so the files are closed only when the last client has closed its session
// (with one client per process, that is its own destruction).
class LibraryLog {
 public:
  // Every call counts a client, even when fopen fails, so each open must be matched by exactly one
  // close. Each new stream becomes the library's stream, but the earlier ones stay open in files()
  // until the last close.
  static FILE* open(const std::string& fileName) {
    core::lang::Guard<core::lang::Lock> guard(lock());
    FILE* file = fopen(fileName.c_str(), "a");
    if (file != nullptr) {
      zoo_set_log_stream(file);
      files().push_back(file);
    }
    zoo_set_debug_level(ZOO_LOG_LEVEL_DEBUG);
    ++clients();
    return file;
  }

  static void close() {
    core::lang::Guard<core::lang::Lock> guard(lock());
    // Only the last client closes anything. The library's stream is reset before the fclose calls,
    // so it no longer points at a file being closed.
    if (--clients() > 0) return;
    zoo_set_log_stream(nullptr);
    for (FILE* file : files()) fclose(file);
    files().clear();
  }

 private:
  // Never destroyed, so that it outlives every client, static ones
  // included.
  static core::lang::Lock& lock() {
    static core::lang::Lock* m = new core::lang::Lock();
    return *m;
  }
  static int& clients() {
    static int n = 0;
    return n;
  }
  static std::vector<FILE*>& files() {
    static std::vector<FILE*> f;
    return f;
  }
};

}  // namespace

// Catches any exception from a watch handler so none leaves the library's thread; the failure is
// logged with the path of the event.
void runWatchHandler(const std::string& path, const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    CORV_LOG_ERROR(clientLogger(), "Error while handling zookeeper event for path: "
                                       << path << " - " << core::lang::CaughtException::report());
  }
}

// The C callback given to zookeeper_init; the context is the client passed there as this.
void watcher(zhandle_t* zh, int type, int state, const char* path, void* watcherCtx) {
  ZookeeperClient* client = static_cast<ZookeeperClient*>(watcherCtx);
  if (client != nullptr) client->onEvent(zh, type, state, path);
}

void ZookeeperClient::onEvent(zhandle_t* handle, int type, int state, const char* path) {
  // The first events of a session may arrive before zookeeper_init has
  // returned its handle; only a replaced session's are stale.
  zhandle_t* now = zh();
  // With no node nothing can handle an event. A null current handle means zookeeper_init has not
  // returned yet, so the event is taken; only a handle that differs from a known current one is
  // dropped.
  if (node == nullptr || (now != nullptr && handle != now)) return;
  // The path is copied so that the event can be held after the callback has returned.
  Event event{handle, type, state, path != nullptr ? path : ""};
  {
    // Until startDelivery has run, events are queued under deliveryLock; delivery itself runs
    // outside the lock.
    std::lock_guard<std::mutex> lock(deliveryLock);
    if (!delivering) {
      heldEvents.push_back(event);
      return;
    }
  }
  deliver(event);
}

// Drains the queue in rounds: events that arrive while a round is being handled are queued and
// picked up in the next round. delivering is set only after a check under the lock finds the queue
// empty, so no held event is overtaken by a direct delivery.
void ZookeeperClient::startDelivery() {
  for (;;) {
    std::vector<Event> held;
    {
      std::lock_guard<std::mutex> lock(deliveryLock);
      if (heldEvents.empty()) {
        delivering = true;
        return;
      }
      held.swap(heldEvents);
    }
    for (const Event& event : held) {
      // An expiry handled just now replaced the session the rest came in.
      if (event.handle != zh()) continue;
      CORV_LOG_INFO(logger, "Handling zookeeper event (type " << event.type << ", state " << event.state
                                                              << ") for path: \"" << event.path
                                                              << "\" held during start-up");
      deliver(event);
    }
  }
}

void ZookeeperClient::deliver(const Event& event) {
  // The node's watcher takes a writable char*, so it gets this copy and not the event's own text.
  std::string eventPath = event.path;  // the handler's, writable
  runWatchHandler(eventPath, [&] {
    try {
      node->watcher(event.type, event.state, &eventPath[0]);
    } catch (...) {
      // A record's watch that fires as the connection goes can read
      // nothing, and the read that failed is the one that would have armed
      // it again. The state is read after the failure: a read that failed
      // for the connection may find the session back already; its connected
      // event then follows this one and replays the spent watch.
      int now = zoo_state(event.handle);
      const CoordinationException* coordination = CoordinationException::caught();
      const bool connectionFailure = coordination != nullptr && coordination->isConnectionFailure();
      // A session event (empty path), or a failure unrelated to the connection while connected, is
      // rethrown and logged as an error by runWatchHandler.
      if (eventPath.empty() || (now == ZOO_CONNECTED_STATE && !connectionFailure)) throw;
      const std::string failure = core::lang::CaughtException::message();
      // After an expiry the watch is not remembered: handling the expiry reads again, in the new
      // session, what the node watches.
      if (now == ZOO_EXPIRED_SESSION_STATE) {
        // The expiry's handling reads again what the node watches.
        CORV_LOG_INFO(logger, "Not handling zookeeper event for path: " << eventPath << " - the session has expired: "
                                                                        << failure);
      } else {
        CORV_LOG_WARN(logger, "Not handling zookeeper event for path: "
                                  << eventPath << " - the connection was lost: " << failure);
        // Any other state, for example connecting, keeps the event so that the next connected
        // event can replay it.
        rememberSpentWatch(event);
      }
    }
  });
  // Runs after the node has handled the connected event itself, so the replayed watches come after
  // it.
  if (event.path.empty() && event.type == ZOO_SESSION_EVENT && event.state == ZOO_CONNECTED_STATE) {
    replaySpentWatches(event.handle);
  }
}

// At most one entry per handle and path; the first spent event is the one kept.
void ZookeeperClient::rememberSpentWatch(const Event& event) {
  std::lock_guard<std::mutex> lock(spentLock);
  for (const Event& spent : spentWatches) {
    if (spent.handle == event.handle && spent.path == event.path) return;
  }
  spentWatches.push_back(event);
}

// The whole list is taken out under spentLock; entries of other handles are dropped, not put back.
void ZookeeperClient::replaySpentWatches(zhandle_t* handle) {
  std::vector<Event> replayed;
  {
    std::lock_guard<std::mutex> lock(spentLock);
    replayed.swap(spentWatches);
  }
  for (const Event& spent : replayed) {
    // Spent in a session that has been replaced since: the new session's
    // reads armed the watches again.
    if (spent.handle != handle) continue;
    CORV_LOG_INFO(logger, "Handling zookeeper event for path: " << spent.path
                                                                << " again - the connection is back in session "
                                                                << sessionText(handle));
    // A replay that fails for the connection again is remembered again.
    deliver(Event{handle, spent.type, ZOO_CONNECTED_STATE, spent.path});
  }
}

// A node's record lives with its session; an operator's until it is
// unregistered, whichever node hosts the manager meanwhile.
const ZookeeperClient::RecordKind ZookeeperClient::nodeRecords = {"nodes", "node", "configuration for node",
                                                                  "node (configuration)", ZOO_EPHEMERAL};
// Operator records are created with no flags, so they are persistent; node records are ephemeral.
const ZookeeperClient::RecordKind ZookeeperClient::operatorRecords = {
    "operators", "operator", "configuration for operator", "operator (configuration)", 0};

// Each failure after zookeeper_init closes what was opened before rethrowing, so a throwing
// constructor leaves no session, namespace string or log client behind.
ZookeeperClient::ZookeeperClient(Node* node, String* nodeName, Config* config)
    : logger(clientLogger()),
      node(node),
      nodeName(nodeName),
      zookeeperLog(nullptr),
      zookeeperNamespace(nullptr),
      sessionTimeout(10000),
      current(nullptr),
      retryTimeout(3),
      runsManager(false),
      confirmedAt(0) {
  // The name becomes record paths and the default log file name. Settings
  // are read before anything is opened, so a bad one leaves nothing behind.
  checkName(textOf(nodeName), "node");
  String* hostsValue = config->getValue("zookeeperHostsList");
  // Without a zookeeperHostsList setting, the client connects to localhost:2181.
  hosts = hostsValue != nullptr ? hostsValue->getBytes() : "localhost:2181";
  int timeout = config->getSettingAsInt("zookeeperTimeout", 10000, 1, INT_MAX);
  sessionTimeout = timeout;
  // Kept local until the session is up; retryTimeout keeps its initial 3 until then, and it is set
  // before the folder creation that retries with it.
  int retries = config->getSettingAsInt("zookeeperRetryTimeout", 3, 0, INT_MAX);

  // LOGFILEZOOKEEPER overrides the per-node default name, for example zookeeper-n1.log for node
  // n1.
  const char* logFile = getenv("LOGFILEZOOKEEPER");
  zookeeperLog = LibraryLog::open(logFile != nullptr ? std::string(logFile) : "zookeeper-" + textOf(nodeName) + ".log");
  // Makes the library try the hosts in the order listed instead of in a random order.
  zoo_deterministic_conn_order(1);

  String* ns = config->getValue("zookeeperNamespace");
  zookeeperNamespace = new String(ns != nullptr ? ns->getBytes() : "/corvalinthus");

  // this is the watcher context, and events may reach onEvent before this assignment has stored
  // the handle.
  current = zookeeper_init(hosts.c_str(), corvalinthus::watcher, timeout, nullptr, this, 0);
  if (zh() == nullptr) {
    delete zookeeperNamespace;
    LibraryLog::close();
    throw new RuntimeException("Error while initializing connection w/ zookeeper hosts: " + hosts);
  }
  CORV_LOG_INFO(logger, "Initialized connection w/ zookeeper hosts: " << hosts);
  retryTimeout = retries;

  try {
    // Runs each fixed folder through createZookeeperFolder in order; a connection that stays lost
    // throws and ends the construction.
    for (const char* folder : kFixedFolders) createZookeeperFolder(folder);
  } catch (...) {
    zookeeper_close(zh());
    delete zookeeperNamespace;
    LibraryLog::close();
    throw;
  }
  // Started last, once nothing in the constructor can throw anymore, so the thread is never left
  // running for an object that failed to construct.
  leaseThread = std::thread([this] { keepLease(); });
}

ZookeeperClient::~ZookeeperClient() {
  // The lease thread is stopped first, so it no longer calls zh() on a handle being closed.
  stopLease();
  // The sessions go first: a watch event still being handled on the
  // library's thread may use the namespace until the close has joined it.
  // That may be a reopenSession, which replaces the session meanwhile.
  zhandle_t* closed = zh();
  zookeeper_close(closed);
  // A reopenSession that finished during the first close has stored a fresh handle, which is
  // closed too.
  if (zh() != closed) zookeeper_close(zh());
  // Expired handles are kept open until here; the one that may equal the handle closed above is
  // skipped so it is not closed twice.
  for (zhandle_t* expired : expiredHandles) {
    if (expired != closed) zookeeper_close(expired);
  }
  delete zookeeperNamespace;
  LibraryLog::close();
}

// Session expiry ------------------------------------------------------------

namespace {

// Nanoseconds of the monotonic clock, so a change of wall-clock time cannot stretch or shrink a
// lease.
int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ZookeeperClient::sessionIdText() { return sessionText(zh()); }

void ZookeeperClient::keepLease() {
  std::unique_lock<std::mutex> lock(leaseLock);
  while (!leaseStopping) {
    // A third of the agreed time-out, at least 1 ms: an agreed 10000 ms gives an exists call every
    // 3333 ms.
    const auto period = std::chrono::milliseconds(std::max(agreedSessionTimeout() / 3, 1));
    // The lock is released around the network call, so stopLease is never kept waiting for the
    // ensemble.
    lock.unlock();
    int64_t sent = steadyNow();
    struct Stat stat;
    // An expired session answers ZINVALIDSTATE at once and confirms
    // nothing; so does a connection that is down.
    if (zoo_exists(zh(), path("").c_str(), 0, &stat) == ZOK) {
      // Raises confirmedAt to the send time only if it is later; the compare-exchange loop never
      // moves it back when calls overlap.
      int64_t previous = confirmedAt.load();
      while (previous < sent && !confirmedAt.compare_exchange_weak(previous, sent)) {
      }
    }
    lock.lock();
    // The predicate makes the wait end at once when stopLease has set leaseStopping, even if the
    // notification came before the wait began.
    leaseWake.wait_for(lock, period, [this] { return leaseStopping; });
  }
}

// The flag is set under leaseLock, so the lease thread cannot check it and then miss the
// notification.
void ZookeeperClient::stopLease() {
  {
    std::lock_guard<std::mutex> lock(leaseLock);
    leaseStopping = true;
  }
  leaseWake.notify_all();
  if (leaseThread.joinable()) leaseThread.join();
}

bool ZookeeperClient::sessionConfirmed() const {
  // The ensemble ends a session only once it has heard nothing from it for
  // the session time-out; it heard the confirmed request no earlier than
  // it was sent.
  int64_t confirmed = confirmedAt.load();
  // Zero means no exists call has succeeded yet. With an agreed 10000 ms, a confirmation sent 4 s
  // ago gives true; one sent 11 s ago gives false.
  return confirmed != 0 && steadyNow() - confirmed < static_cast<int64_t>(agreedSessionTimeout()) * 1000000;
}

int ZookeeperClient::agreedSessionTimeout() const {
  // The ensemble may shorten the asked time-out (to its own bounds); the
  // library knows the agreed one once the session is established.
  zhandle_t* handle = zh();
  // A value of 0 or less is taken as not yet known, and the asked time-out is used.
  int agreed = handle != nullptr ? zoo_recv_timeout(handle) : 0;
  // The shorter value wins: asked 10000 and agreed 6000 gives 6000.
  return agreed > 0 ? std::min(agreed, sessionTimeout) : sessionTimeout;
}

// Keeps at most one entry per path, the latest data winning. It uses sessionLock, the lock that
// reopenSession holds while it re-creates these records.
void ZookeeperClient::rememberSessionRecord(const std::string& fullPath, const std::string& data) {
  std::lock_guard<std::mutex> lock(sessionLock);
  for (SessionRecord& record : sessionRecords) {
    if (record.path == fullPath) {
      record.data = data;
      return;
    }
  }
  sessionRecords.push_back(SessionRecord{fullPath, data});
}

void ZookeeperClient::rememberIfOwned(const std::string& fullPath) {
  // Reading back stores the data as it is now, for example after setConfig has merged into an
  // existing record.
  Record record = read(fullPath, false);
  const clientid_t* id = zoo_client_id(zh());
  // Only an ephemeral record of the current session is remembered; a record of another session or
  // a persistent one is left out.
  if (record.rc == ZOK && id != nullptr && record.stat.ephemeralOwner == id->client_id) {
    rememberSessionRecord(fullPath, record.data);
  }
}

// Holds sessionLock throughout, so no record is remembered halfway through the re-creation.
void ZookeeperClient::reopenSession() {
  std::lock_guard<std::mutex> lock(sessionLock);
  zhandle_t* expired = zh();
  const std::string expiredText = sessionText(expired);
  zhandle_t* fresh = zookeeper_init(hosts.c_str(), corvalinthus::watcher, sessionTimeout, nullptr, this, 0);
  if (fresh == nullptr) {
    throw new RuntimeException("Error while initializing connection w/ zookeeper hosts: " + hosts);
  }
  // Up as soon as the ensemble answers; as long as a start may wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sessionTimeout) +
                  std::chrono::seconds(std::max(retryTimeout, 1));
  while (zoo_state(fresh) != ZOO_CONNECTED_STATE && std::chrono::steady_clock::now() < deadline) {
    core::lang::Thread::sleep(50);
  }
  if (zoo_state(fresh) != ZOO_CONNECTED_STATE) {
    // The fresh handle is closed on every failure, and current still holds the expired one.
    zookeeper_close(fresh);
    throw new RuntimeException("Error while connecting to zookeeper hosts: " + hosts +
                               " - no new session came up in time");
  }
  // All or none: a record that exists now belongs to another session (a
  // node started meanwhile under this name), and this node cannot go on as
  // the node those records describe.
  std::vector<zoo_op_t> ops(sessionRecords.size());
  std::vector<zoo_op_result_t> results(sessionRecords.size());
  for (size_t i = 0; i < sessionRecords.size(); ++i) {
    const SessionRecord& record = sessionRecords[i];
    zoo_create_op_init(&ops[i], record.path.c_str(), record.data.data(), static_cast<int>(record.data.size()),
                       &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
  }
  // With no remembered records there is nothing to send, and the new session is taken as it is.
  int rc = ops.empty() ? ZOK : zoo_multi(fresh, static_cast<int>(ops.size()), ops.data(), results.data());
  if (rc != ZOK) {
    std::string failed;
    for (size_t i = 0; i < results.size() && failed.empty(); ++i) {
      // Names the first record whose result is neither ZOK nor ZRUNTIMEINCONSISTENCY; if there is
      // none, the message speaks of this node's records in general.
      if (results[i].err != ZOK && results[i].err != ZRUNTIMEINCONSISTENCY) failed = sessionRecords[i].path;
    }
    zookeeper_close(fresh);
    throw new CoordinationException("Cannot re-create " +
                                        (failed.empty() ? std::string("this node's records") : failed) +
                                        " in a new coordination session - " + zkError(rc),
                                    rc);
  }
  // The expired handle is not closed here; the destructor closes it.
  expiredHandles.push_back(expired);
  current.store(fresh);
  {
    // The caller reads again what it watches, in the new session.
    std::lock_guard<std::mutex> spent(spentLock);
    // Watches spent in the old session belong to a handle that is replaced now and would be
    // dropped at replay anyway.
    spentWatches.clear();
  }
  const std::string freshText = sessionText(fresh);
  for (const SessionRecord& record : sessionRecords) {
    CORV_LOG_WARN(logger, "Re-created " << record.path << " in coordination session " << freshText << " after session "
                                        << expiredText << " expired");
  }
}

// For example, namespace "/corvalinthus" and "nodes" give "/corvalinthus/nodes"; an empty relative
// path gives the namespace itself.
std::string ZookeeperClient::path(const std::string& relative) const {
  std::string ns = zookeeperNamespace->getBytes();
  return relative.empty() ? ns : ns + "/" + relative;
}

// For example, node records and "n1" give the namespace, "/nodes/n1".
std::string ZookeeperClient::pathOf(const RecordKind& kind, const std::string& name) const {
  return path(std::string(kind.folder) + "/" + name);
}

// Returns the library's code instead of throwing, so callers decide what ZNONODE means. Each call
// arms the watch again when watch is true.
ZookeeperClient::Record ZookeeperClient::read(const std::string& fullPath, bool watch) {
  Record record;
  std::vector<char> buffer(kInitialReadSize);
  for (;;) {
    int length = static_cast<int>(buffer.size());
    record.rc = zoo_get(zh(), fullPath.c_str(), watch ? 1 : 0, buffer.data(), &length, &record.stat);
    if (record.rc != ZOK) return record;
    // The record may have grown between two reads; read until it fits.
    if (record.stat.dataLength > static_cast<int>(buffer.size())) {
      buffer.resize(record.stat.dataLength);
      continue;
    }
    // A record with no data reports a length below zero and gives an empty string.
    record.data.assign(buffer.data(), length > 0 ? length : 0);
    return record;
  }
}

// Only ZNONODE is retried, once a second: a retryTimeout of 3 gives up to four reads over about 3
// s. Any other code is returned at once.
ZookeeperClient::Record ZookeeperClient::readWithRetry(const std::string& fullPath, bool watch,
                                                       const std::string& retryText) {
  Record record = read(fullPath, watch);
  for (int repetitions = 0; record.rc == ZNONODE && repetitions < retryTimeout; ++repetitions) {
    CORV_LOG_INFO(logger, retryText << fullPath << " - retrying in 1 second...");
    core::lang::Thread::sleep(1000);
    record = read(fullPath, watch);
  }
  return record;
}

std::vector<std::string> ZookeeperClient::listChildren(const std::string& fullPath, bool watch) {
  struct String_vector children;
  int rc = zoo_get_children(zh(), fullPath.c_str(), watch ? 1 : 0, &children);
  if (rc != ZOK) throw new CoordinationException("Error while reading listing zookeeper path: " + zkError(rc), rc);
  // The names are copied before the library's vector is freed.
  std::vector<std::string> names(children.data, children.data + children.count);
  deallocate_String_vector(&children);
  return names;
}

// For example, prefix ".../running-nodes/nodeIds/" and a created ".../nodeIds/0000000007" return
// 7. A created path that does not start with the prefix, or whose suffix is not decimal, throws.
int ZookeeperClient::createSequential(const std::string& prefix, int flags, const std::string& failureText,
                                      std::string* createdPath) {
  // Room for the suffix ("%010d", or eleven characters once the counter
  // has wrapped) and the NUL.
  std::vector<char> created(prefix.size() + 16);
  int rc = zoo_create(zh(), prefix.c_str(), "", 0, &ZOO_OPEN_ACL_UNSAFE, flags | ZOO_SEQUENCE, created.data(),
                      static_cast<int>(created.size()));
  if (rc != ZOK) throw new CoordinationException(failureText + prefix + " - " + zkError(rc), rc);
  *createdPath = created.data();
  int id = 0;
  if (createdPath->compare(0, prefix.size(), prefix) != 0 || !parseDecimal(createdPath->substr(prefix.size()), &id)) {
    throw new RuntimeException(failureText + *createdPath + " - unexpected sequence number");
  }
  return id;
}

void ZookeeperClient::sendCompletion(bool success, int transactionToken, const std::string& payload) {
  if (node == nullptr) return;
  // The RPC takes a char*, so the payload is copied with a terminating NUL.
  std::vector<char> text(payload.begin(), payload.end());
  text.push_back('\0');
  node->actionCompletedRPC(success ? ActionCompletedMessage_Result_SUCCESS : ActionCompletedMessage_Result_FAILED,
                           transactionToken, text.data());
}

// Folders -------------------------------------------------------------------

void ZookeeperClient::createZookeeperFolder(const std::string& folderName) {
  std::string fullPath = path(folderName);
  struct Stat stat;
  int rc = zoo_exists(zh(), fullPath.c_str(), 0, &stat);
  // Only a lost connection is retried, once a second up to retryTimeout times; any other code is
  // handled below.
  for (int repetitions = 0; rc == ZCONNECTIONLOSS && repetitions < retryTimeout; ++repetitions) {
    CORV_LOG_INFO(logger, "Could not connect to zookeeper and retrieve/create path: " << fullPath
                                                                                      << " - retrying in 1 second...");
    core::lang::Thread::sleep(1000);
    rc = zoo_exists(zh(), fullPath.c_str(), 0, &stat);
  }
  if (rc == ZCONNECTIONLOSS) {
    throw new CoordinationException(
        "Error while connecting to zookeeper and retrieving/creating path: " + fullPath + " - " + zkError(rc), rc);
  }
  if (rc == ZOK) return;
  if (rc != ZNONODE) {
    throw new CoordinationException("Error while creating zookeeper-folder/node: " + fullPath + " - " + zkError(rc),
                                    rc);
  }
  std::vector<char> created(fullPath.size() + 1);
  // Null data with length -1 creates the folder with no data.
  rc = zoo_create(zh(), fullPath.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, created.data(),
                  static_cast<int>(created.size()));
  if (rc == ZOK) {
    CORV_LOG_INFO(logger, "Created zookeeper path: " << created.data());
  } else if (rc != ZNODEEXISTS) {
    CORV_LOG_ERROR(logger, "Error while creating zookeeper path: " << zkError(rc));
  }
}

void ZookeeperClient::removeZookeeperFolder(const std::string& folderName) {
  std::string fullPath = path(folderName);
  // Version -1 deletes whatever the version; a folder that still has children fails and throws.
  int rc = zoo_delete(zh(), fullPath.c_str(), -1);
  if (rc != ZOK) throw new CoordinationException("Error while removing zookeeper-folder/node: " + zkError(rc), rc);
  CORV_LOG_INFO(logger, "Removed zookeeper path: " << fullPath);
}

bool ZookeeperClient::checkIfZookeeperFolderExists(const std::string& folderName) {
  struct Stat stat;
  // ZOK is true and ZNONODE false; any other code throws instead of guessing.
  int rc = zoo_exists(zh(), path(folderName).c_str(), 0, &stat);
  if (rc == ZOK) return true;
  if (rc == ZNONODE) return false;
  throw new CoordinationException("Error while checking zookeeper-folder/node exists: " + zkError(rc), rc);
}

// Configuration records -----------------------------------------------------

Config* ZookeeperClient::getConfig(const RecordKind& kind, const std::string& name) {
  checkName(name, kind.nameKind);
  std::string fullPath = pathOf(kind, name);
  // A record not yet written is waited for up to retryTimeout seconds before the read counts as
  // failed.
  Record record = readWithRetry(fullPath, false, std::string("Could not retrieve ") + kind.readMessage + ": ");
  if (record.rc != ZOK) {
    throw new CoordinationException(
        std::string("Error while retrieving ") + kind.readMessage + ": " + fullPath + " - " + zkError(record.rc),
        record.rc);
  }
  std::vector<char> text(record.data.begin(), record.data.end());
  text.push_back('\0');
  // The text gets a terminating NUL for Config; the caller owns the returned Config.
  return new Config(text.data(), nullptr);
}

void ZookeeperClient::setConfig(const RecordKind& kind, const std::string& name, Config* config) {
  checkName(name, kind.nameKind);
  std::string fullPath = pathOf(kind, name);
  // The list comes back allocated with new[], and the two delete[] calls below free it.
  char* text = config->getKeyValuePairsList();
  int rc = zoo_create(zh(), fullPath.c_str(), text, static_cast<int>(strlen(text)), &ZOO_OPEN_ACL_UNSAFE,
                      kind.createFlags, nullptr, 0);
  delete[] text;
  bool updated = false;
  // An existing record is read, the given settings are merged into it, and the result is written
  // back with version -1, so the last writer wins.
  if (rc == ZNODEEXISTS) {
    std::unique_ptr<Config> existing(getConfig(kind, name));
    existing->merge(config);
    char* merged = existing->getKeyValuePairsList();
    rc = zoo_set(zh(), fullPath.c_str(), merged, static_cast<int>(strlen(merged)), -1);
    delete[] merged;
    updated = true;
  }
  if (rc != ZOK) {
    throw new CoordinationException(
        std::string("Error while registering ") + kind.writeMessage + " w/ zookeeper: " + zkError(rc), rc);
  }
  CORV_LOG_INFO(logger, (updated ? "Updated " : "Registered ") << kind.writeMessage << " w/ zookeeper: " << fullPath);
  // Only this node's own record is its to re-create after an expiry.
  if ((kind.createFlags & ZOO_EPHEMERAL) != 0 && name == textOf(nodeName)) rememberIfOwned(fullPath);
}

Config* ZookeeperClient::getNodeConfig(const std::string& nodeName) { return getConfig(nodeRecords, nodeName); }

Config* ZookeeperClient::getOperatorConfig(const std::string& operatorName) {
  return getConfig(operatorRecords, operatorName);
}

Config* ZookeeperClient::getOperatorConfig(int operatorId) {
  // The operator name comes from the Directory's entry for the id.
  return getConfig(operatorRecords, Directory::getInstance()->getOperatorName(operatorId));
}

void ZookeeperClient::setNodeConfig(const std::string& nodeName, Config* config) {
  setConfig(nodeRecords, nodeName, config);
}

// Returns only the settings this node adds, owned by the caller. record receives the merged view:
// the existing stored record, then these settings.
Config* ZookeeperClient::nodeRecordOptions(const boost::program_options::variables_map& configMap, Config* record) {
  auto given = [&configMap](const char* key) { return configMap.count(key) > 0 && !configMap[key].defaulted(); };
  auto option = [&configMap](const char* key) { return new String(configMap[key].as<std::string>()); };
  std::string name = textOf(nodeName);

  std::unique_ptr<Config> config(new Config());
  // For example, a stored port 21000 and no --port given leave port out of the returned settings,
  // so the stored value stays.
  if (checkIfZookeeperFolderExists(std::string("nodes/") + name)) {
    std::unique_ptr<Config> existing(getConfig(nodeRecords, name));
    record->merge(existing.get());
  }
  // A record written ahead of the node (settings only) may name no
  // address; the node then announces its own, or peers could not reach it.
  if (given("host")) {
    config->setValue("host", option("host"));
  } else if (!record->exists("host")) {
    config->setValue("host", new String(core::System::getIP()));
  }
  if (given("port")) {
    config->setValue("port", option("port"));
  } else if (!record->exists("port")) {
    config->setValue("port", new String("20000"));
  }
  if (given("managerLibrary")) config->setValue("managerLibrary", option("managerLibrary"));
  if (given("hostInternal")) config->setValue("hostInternal", option("hostInternal"));
  if (given("portInternal")) config->setValue("portInternal", option("portInternal"));
  if (given("threads")) config->setValue("threads", option("threads"));
  record->merge(config.get());
  return config.release();
}

// A live nodeNames record under this name refuses the start before anything is written.
void ZookeeperClient::checkNodeCanStart(const boost::program_options::variables_map& configMap) {
  std::string name = textOf(nodeName);
  if (checkIfZookeeperFolderExists("running-nodes/nodeNames/" + name)) {
    throw new RuntimeException("Node " + name + " is already running in namespace " +
                               std::string(zookeeperNamespace->getBytes()) + " - its records are left as they are");
  }
  if (configMap.count("managerNode") == 0 || configMap["managerNode"].defaulted()) return;
  std::string manager = configMap["managerNode"].as<std::string>();
  checkName(manager, "node");
  // A node that names itself as manager needs no other node to be running.
  if (manager == name) return;
  try {
    // A failure thrown as RuntimeException* is rethrown with the manager's name in its message.
    getNodeId(manager);
  } catch (RuntimeException*) {
    throw new RuntimeException("The node named by managerNode is not running: " + manager + " - " +
                               core::lang::CaughtException::message());
  }
}

void ZookeeperClient::autoConfigureZookeeper(const boost::program_options::variables_map& configMap) {
  // A scratch Config receives the merged view; only the returned options are written, and
  // setNodeConfig merges them into any stored record.
  Config record;
  std::unique_ptr<Config> config(nodeRecordOptions(configMap, &record));
  setNodeConfig(textOf(nodeName), config.get());
  if (configMap.count("managerNode") > 0 && !configMap["managerNode"].defaulted()) {
    setManagerNode(configMap["managerNode"].as<std::string>());
  }
}

// Running nodes and the manager ---------------------------------------------

void ZookeeperClient::registerNodeZookeeper() {
  // Two ephemeral records are made: nodeIds/<sequence> with no data, then nodeNames/<name> holding
  // the sequence digits. The id comes first so the name record can carry it. Both are remembered
  // for re-creation.
  std::string name = textOf(nodeName);
  std::string idsPrefix = path("running-nodes/nodeIds/");
  std::string createdId;
  createSequential(idsPrefix, ZOO_EPHEMERAL, "Error while registering node w/ zookeeper: ", &createdId);
  CORV_LOG_INFO(logger, "Registered node (nodeId) w/ zookeeper: " << createdId);
  rememberSessionRecord(createdId, "");

  // For example, ".../nodeIds/0000000007" gives "0000000007", which getNodeId parses back to 7.
  std::string digits = createdId.substr(idsPrefix.size());
  std::string namePath = path("running-nodes/nodeNames/" + name);
  std::vector<char> created(namePath.size() + 1);
  int rc = zoo_create(zh(), namePath.c_str(), digits.data(), static_cast<int>(digits.size()), &ZOO_OPEN_ACL_UNSAFE,
                      ZOO_EPHEMERAL, created.data(), static_cast<int>(created.size()));
  if (rc != ZOK) {
    throw new CoordinationException("Error while registering node w/ zookeeper: " + namePath + " - " + zkError(rc), rc);
  }
  CORV_LOG_INFO(logger, "Registered node (nodeName)  w/ zookeeper: " << created.data());
  rememberSessionRecord(namePath, digits);
}

int ZookeeperClient::getNodeId(const std::string& nodeName, bool retry) {
  checkName(nodeName, "node");
  std::string fullPath = path("running-nodes/nodeNames/" + nodeName);
  Record record =
      retry ? readWithRetry(fullPath, false, "Could not retrieve nodeId for nodeName: ") : read(fullPath, false);
  if (record.rc != ZOK) {
    throw new CoordinationException(
        "Error while retrieving nodeId for nodeName: " + fullPath + " - " + zkError(record.rc), record.rc);
  }
  int id = 0;
  // The data of the name record must be plain decimal digits within int range.
  if (!parseDecimal(record.data, &id)) {
    throw new RuntimeException("Error while retrieving nodeId for nodeName: " + fullPath + " - not a node id: \"" +
                               printable(record.data) + "\"");
  }
  CORV_LOG_INFO(logger, "Retrieved nodeId: " << id << " for nodeName: " << nodeName);
  return id;
}

int ZookeeperClient::getManagerNodeId() {
  std::string fullPath = path("manager");
  // Every read, the repetitions included, arms the one-shot watch.
  Record record = readWithRetry(fullPath, true, "Could not retrieve current manager's nodeName: ");
  if (record.rc != ZOK) {
    throw new CoordinationException(
        "Error while retrieving current manager's nodeId: " + fullPath + " - " + zkError(record.rc), record.rc);
  }
  std::string name = record.data;
  // The fixed manager folder is created with no data, so empty data means no manager has been set
  // yet.
  if (name.empty()) {
    throw new RuntimeException("No manager is registered in namespace " + std::string(zookeeperNamespace->getBytes()) +
                               " - start the manager's node first (--managerNode naming it)");
  }
  CORV_LOG_INFO(logger, "Received manager's nodeName: " << name);
  int id = getNodeId(name);
  // The manager's name and id are taught to the Directory before the id is returned.
  Directory::getInstance()->registerNode(&name[0], id);
  return id;
}

// Version -1 sets the record unconditionally. The returned new version lets restoreManagerNode
// undo this change only if nothing else changed the record since.
int ZookeeperClient::setManagerNode(const std::string& nodeName) {
  checkName(nodeName, "node");
  std::string fullPath = path("manager");
  struct Stat stat = {};
  int rc = zoo_set2(zh(), fullPath.c_str(), nodeName.data(), static_cast<int>(nodeName.size()), -1, &stat);
  if (rc != ZOK) throw new CoordinationException("Error while setting manager node w/ zookeeper: " + zkError(rc), rc);
  CORV_LOG_INFO(logger, "Set manager node to: " << nodeName << " w/ zookeeper: " << fullPath);
  return stat.version;
}

std::string ZookeeperClient::getManagerNodeName() {
  std::string fullPath = path("manager");
  // No watch and no retry; an empty string means no manager is set.
  Record record = read(fullPath, false);
  if (record.rc != ZOK) {
    throw new CoordinationException(
        "Error while retrieving current manager's nodeName: " + fullPath + " - " + zkError(record.rc), record.rc);
  }
  return record.data;
}

bool ZookeeperClient::restoreManagerNode(const std::string& nodeName, int version) {
  std::string fullPath = path("manager");
  // Conditional on the version: if setManagerNode returned 5 and another client has written since,
  // making it 6, the set fails and false comes back.
  int rc = zoo_set(zh(), fullPath.c_str(), nodeName.data(), static_cast<int>(nodeName.size()), version);
  if (rc != ZOK) return false;
  CORV_LOG_INFO(logger, "Set manager node back to: " << nodeName << " w/ zookeeper: " << fullPath);
  return true;
}

std::vector<int> ZookeeperClient::getNodeIdList(bool watch) {
  std::vector<int> ids;
  for (const std::string& child : listChildren(path("running-nodes/nodeIds"), watch)) {
    int id = 0;
    // Child names that are not decimal are skipped; "0000000007" gives 7.
    if (parseDecimal(child, &id)) ids.push_back(id);
  }
  return ids;
}

// Operators -----------------------------------------------------------------

void ZookeeperClient::registerOperator(const std::string& operatorName, Config* config, int transactionToken) {
  // A refused name is reported to the caller's transaction, when this node runs the manager,
  // before it is thrown.
  if (!nameProblem(operatorName).empty()) {
    std::string text = invalidNameText(operatorName, "operator");
    if (runsManager) sendCompletion(false, transactionToken, text);
    throw new RuntimeException(text);
  }
  // An existing operator is reported as a failure but not thrown.
  if (checkIfZookeeperFolderExists("operators/" + operatorName)) {
    if (runsManager) sendCompletion(false, transactionToken, "Operator " + operatorName + " already exists!");
    return;
  }

  std::string created;
  // A persistent sequential node under manager/operatorIds gives the operator its id;
  // unregisterOperator deletes it again by the same ten-digit name.
  int operatorId =
      createSequential(path("manager/operatorIds/"), 0, "Error while registering operator w/ zookeeper: ", &created);
  CORV_LOG_INFO(logger, "Registered operator (operatorId) w/ zookeeper: " << created);

  // The id is stored in the record itself, where recoverOperators reads it back.
  config->setValue(kOperatorIdKey, new String(std::to_string(operatorId)));
  try {
    setConfig(operatorRecords, operatorName, config);
  } catch (core::lang::Exception* e) {  // also a configuration text refused by Config
    if (runsManager) sendCompletion(false, transactionToken, e->getMessage());
    // The failure is reported to the transaction and then rethrown unchanged.
    throw;
  }

  std::string name = operatorName;
  Directory::getInstance()->registerOperator(&name[0], operatorId);
  // Folder creation is in parent-first order, as createZookeeperFolder needs.
  createZookeeperFolder("wiring/" + name);
  createZookeeperFolder("wiring/" + name + "/downstream");
  createZookeeperFolder("wiring/" + name + "/upstream");

  if (runsManager) {
    sendCompletion(true, transactionToken, "Registered operator w/ zookeeper: " + path("operators/" + name));
  }
}

void ZookeeperClient::updateOperator(const std::string& operatorName, Config* config, int transactionToken) {
  // Merges into an existing record through setConfig; no completion is sent here.
  setConfig(operatorRecords, operatorName, config);
}

void ZookeeperClient::unregisterOperator(int operatorId, int transactionToken) {
  std::string name = Directory::getInstance()->getOperatorName(operatorId);
  std::string fullPath = path("operators/" + name);
  std::string error;
  int rc = ZOK;
  // A name that cannot be a path component is never deleted; it fails with a RuntimeException, and
  // a failed delete fails with a CoordinationException.
  if (!nameProblem(name).empty()) {
    error = invalidNameText(name, "operator");
  } else {
    rc = zoo_delete(zh(), fullPath.c_str(), -1);
    if (rc != ZOK) error = zkError(rc);
  }
  if (!error.empty()) {
    std::string text = "Error while unregistering operator w/ zookeeper: " + error;
    if (runsManager) sendCompletion(false, transactionToken, text);
    if (rc != ZOK) throw new CoordinationException(text, rc);
    throw new RuntimeException(text);
  }
  CORV_LOG_INFO(logger, "Unregistered operator w/ zookeeper: " << fullPath);

  // For example, operator 7 gives "manager/operatorIds/0000000007".
  std::string idRecord = "manager/operatorIds/" + tenDigits(operatorId);
  // Both direction folders go before their parent, since a folder with children cannot be deleted;
  // remaining wires under them make the removal throw.
  removeZookeeperFolder("wiring/" + name + "/downstream");
  removeZookeeperFolder("wiring/" + name + "/upstream");
  removeZookeeperFolder("wiring/" + name);
  removeZookeeperFolder(idRecord);
  if (runsManager) sendCompletion(true, transactionToken, "Unregistered operator w/ zookeeper: " + idRecord);
}

void ZookeeperClient::recoverOperators() {
  for (const std::string& name : listChildren(path("operators"))) {
    // One record that cannot be read (a bad name, text or id) costs only
    // that operator: the others are rebuilt.
    int operatorId = 0;
    try {
      // A record that went away meanwhile is skipped silently.
      if (!makeOperatorRecordPersistent(name)) continue;
      std::unique_ptr<Config> config(getConfig(operatorRecords, name));
      // A record without the key gives the default 0.
      operatorId = config->getSettingAsInt(kOperatorIdKey, 0, 0, INT_MAX);
    } catch (core::lang::Exception*) {
      CORV_LOG_ERROR(logger, "Skipping operator record that cannot be read: "
                                 << pathOf(operatorRecords, name) << " - "
                                 << core::lang::CaughtException::message());
      continue;
    }
    std::string registered = name;
    // Registered only after both the conversion and the read have succeeded.
    Directory::getInstance()->registerOperator(&registered[0], operatorId);
  }
}

bool ZookeeperClient::makeOperatorRecordPersistent(const std::string& operatorName) {
  checkName(operatorName, "operator");
  std::string fullPath = pathOf(operatorRecords, operatorName);
  Record record = read(fullPath, false);
  if (record.rc == ZNONODE) {
    CORV_LOG_INFO(logger, "Operator record went while it was being recovered: " << fullPath);
    return false;
  }
  if (record.rc != ZOK) {
    throw new CoordinationException(std::string("Error while retrieving ") + operatorRecords.readMessage + ": " +
                                        fullPath + " - " + zkError(record.rc),
                                    record.rc);
  }
  // A zero owner means the record is already persistent.
  if (record.stat.ephemeralOwner == 0) return true;
  // Delete and create in one transaction: the record is never missing,
  // and a concurrent change (another version) leaves it untouched.
  zoo_op_t ops[2];
  zoo_op_result_t results[2];
  zoo_delete_op_init(&ops[0], fullPath.c_str(), record.stat.version);
  zoo_create_op_init(&ops[1], fullPath.c_str(), record.data.data(), static_cast<int>(record.data.size()),
                     &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  int rc = zoo_multi(zh(), 2, ops, results);
  if (rc != ZOK) {
    CORV_LOG_ERROR(logger, "Error while making operator record persistent: " << fullPath << " - " << zkError(rc));
    // Only a missing record gives false. Another error, for example a changed version, leaves the
    // record in place, so true lets the caller read it.
    return rc != ZNONODE;
  }
  CORV_LOG_INFO(logger, "Made operator record persistent: " << fullPath);
  return true;
}

// Wiring and deployment -----------------------------------------------------

std::vector<std::string> ZookeeperClient::wiringFolders(int operatorIdSrc, int operatorIdDest) {
  // For example, src "a" and dest "b" give "wiring/a/downstream/b" and "wiring/b/upstream/a".
  std::string src = Directory::getInstance()->getOperatorName(operatorIdSrc);
  std::string dest = Directory::getInstance()->getOperatorName(operatorIdDest);
  checkName(src, "operator");
  checkName(dest, "operator");
  return {"wiring/" + src + "/downstream/" + dest, "wiring/" + dest + "/upstream/" + src};
}

void ZookeeperClient::registerOperatorWiring(int operatorIdSrc, int operatorIdDest) {
  // Both ends are created, so either operator's folders show the wire.
  for (const std::string& folder : wiringFolders(operatorIdSrc, operatorIdDest)) createZookeeperFolder(folder);
}

void ZookeeperClient::unregisterOperatorWiring(int operatorIdSrc, int operatorIdDest) {
  // The downstream entry is removed first; if the upstream removal then throws, the downstream one
  // is already gone.
  for (const std::string& folder : wiringFolders(operatorIdSrc, operatorIdDest)) removeZookeeperFolder(folder);
}

void ZookeeperClient::registerOperatorSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  std::string nodeName = Directory::getInstance()->getNodeName(nodeId);
  std::string operatorName = Directory::getInstance()->getOperatorName(operatorId);
  checkName(nodeName, "node");
  checkName(operatorName, "operator");
  std::string level = path("deployment/" + nodeName);
  // Levels are built one by one: node "n1", operator "map", slice 2 and slice uid 17 give
  // deployment/n1, then /map, /2 and /17.
  const std::string below[] = {"", "/" + operatorName, "/" + std::to_string(sliceId), "/" + std::to_string(sliceUId)};
  for (const std::string& part : below) {
    level += part;
    // The read serves as an existence check for the level.
    int rc = read(level, false).rc;
    if (rc == ZNONODE) {
      rc = zoo_create(zh(), level.c_str(), kDeploymentText, kDeploymentTextLength, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      if (rc == ZNODEEXISTS) rc = ZOK;  // created meanwhile by another caller
    }
    // Only a level that could be read (or was just created) is passed: any
    // other outcome (no read permission, a lost connection) is a failure.
    if (rc != ZOK) throw new CoordinationException("Error while registering slice w/ zookeeper: " + zkError(rc), rc);
  }
  CORV_LOG_INFO(logger, "Registered slice w/ zookeeper: " << level);
}

void ZookeeperClient::unregisterOperatorSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  std::string nodeName = Directory::getInstance()->getNodeName(nodeId);
  std::string operatorName = Directory::getInstance()->getOperatorName(operatorId);
  checkName(nodeName, "node");
  checkName(operatorName, "operator");
  std::string levels[4];
  levels[0] = "deployment/" + nodeName;
  levels[1] = levels[0] + "/" + operatorName;
  levels[2] = levels[1] + "/" + std::to_string(sliceId);
  levels[3] = levels[2] + "/" + std::to_string(sliceUId);
  // The slice uid leaf goes first, then each parent while it has no children left; the first
  // parent that still has children stops the walk.
  removeZookeeperFolder(levels[3]);
  for (int i = 2; i >= 0; --i) {
    if (!listChildren(path(levels[i])).empty()) break;
    removeZookeeperFolder(levels[i]);
  }
}

// Manager system state ------------------------------------------------------

void ZookeeperClient::recoverManagerSystemState(utils::ManagerState* managerState) {
  // Every map of the state must exist before anything is recovered.
  if (managerState == nullptr || managerState->operatorWireMap == nullptr ||
      managerState->operatorIdNodeIdSliceIdSliceUIdSetMap == nullptr || managerState->sliceUIdRecordMap == nullptr) {
    throw new RuntimeException("Error while recovering the manager's system state: the state has no maps");
  }
  Directory* directory = Directory::getInstance();
  // Operator ids come from the directory; the operator records that still
  // exist teach it their names.
  recoverOperators();
  auto operatorIdOf = [directory](const std::string& name) {
    std::string text = name;
    // A name the Directory does not know gives -1, and the callers below skip it.
    return directory->getOperatorId(&text[0]);
  };

  // Wiring.
  std::map<int, utils::OperatorRecord*>& wireMap = *managerState->operatorWireMap;
  for (const std::string& name : listChildren(path("wiring"))) {
    int operatorId = operatorIdOf(name);
    if (operatorId == -1) {
      CORV_LOG_INFO(logger, "Skipping wiring of unknown operator: " << path("wiring/" + name));
      continue;
    }
    std::set<int> upstream;
    std::set<int> downstream;
    const std::pair<const char*, std::set<int>*> directions[] = {{"/upstream", &upstream},
                                                                 {"/downstream", &downstream}};
    for (const auto& direction : directions) {
      for (const std::string& other : listChildren(path("wiring/" + name + direction.first))) {
        int otherId = operatorIdOf(other);
        if (otherId != -1) direction.second->insert(otherId);
      }
    }
    // Every operator has its wiring folders; only one that is an end of a
    // wiring gets a record, or it could never be removed again.
    if (upstream.empty() && downstream.empty()) continue;
    // The reference into the map creates an empty entry on first use, which is then filled.
    utils::OperatorRecord*& record = wireMap[operatorId];
    if (record == nullptr) record = new utils::OperatorRecord();
    record->getUpstreamOperatorSet()->insert(upstream.begin(), upstream.end());
    record->getDownstreamOperatorSet()->insert(downstream.begin(), downstream.end());
  }

  // Deployment.
  auto& deployment = *managerState->operatorIdNodeIdSliceIdSliceUIdSetMap;
  std::map<int, utils::SliceUIdRecord*>& uidRecords = *managerState->sliceUIdRecordMap;
  for (const std::string& node : listChildren(path("deployment"))) {
    std::string nodeLevel = "deployment/" + node;
    // A deployment node with no running nodeNames record is stale; its tree is deleted bottom-up
    // through the four levels written by registerOperatorSlice.
    if (!checkIfZookeeperFolderExists("running-nodes/nodeNames/" + node)) {
      CORV_LOG_INFO(logger, "Detected outdated deployment - recursively deleting zookeeper path: " << path(nodeLevel));
      for (const std::string& op : listChildren(path(nodeLevel))) {
        std::string operatorLevel = nodeLevel + "/" + op;
        for (const std::string& sliceId : listChildren(path(operatorLevel))) {
          std::string sliceLevel = operatorLevel + "/" + sliceId;
          for (const std::string& sliceUId : listChildren(path(sliceLevel))) {
            removeZookeeperFolder(sliceLevel + "/" + sliceUId);
          }
          removeZookeeperFolder(sliceLevel);
        }
        removeZookeeperFolder(operatorLevel);
      }
      removeZookeeperFolder(nodeLevel);
      continue;
    }
    int nodeId = getNodeId(node);
    std::string nodeText = node;
    // The node's name and id are taught to the Directory before its slices are read.
    directory->registerNode(&nodeText[0], nodeId);
    for (const std::string& op : listChildren(path(nodeLevel))) {
      int operatorId = operatorIdOf(op);
      if (operatorId == -1) {
        CORV_LOG_INFO(logger, "Skipping deployment of unknown operator: " << path(nodeLevel + "/" + op));
        continue;
      }
      std::string operatorLevel = nodeLevel + "/" + op;
      // The nested maps are allocated on first use at each level: operator, then node, then slice
      // id.
      utils::ManagerState::NodeIdSliceIdSliceUIdSetMap*& nodes = deployment[operatorId];
      if (nodes == nullptr) nodes = new utils::ManagerState::NodeIdSliceIdSliceUIdSetMap();
      utils::ManagerState::SliceIdSliceUIdSetMap*& sliceIds = (*nodes)[nodeId];
      if (sliceIds == nullptr) sliceIds = new utils::ManagerState::SliceIdSliceUIdSetMap();
      for (const std::string& sliceIdText : listChildren(path(operatorLevel))) {
        int sliceId = 0;
        if (!parseDecimal(sliceIdText, &sliceId)) continue;  // not written by a deployment
        utils::ManagerState::SliceUIdSet*& uids = (*sliceIds)[sliceId];
        if (uids == nullptr) uids = new utils::ManagerState::SliceUIdSet();
        for (const std::string& sliceUIdText : listChildren(path(operatorLevel + "/" + sliceIdText))) {
          int sliceUId = 0;
          if (!parseDecimal(sliceUIdText, &sliceUId)) continue;
          uids->insert(sliceUId);
          utils::SliceUIdRecord*& record = uidRecords[sliceUId];
          // A slice uid met again replaces the earlier record, and the old one is deleted.
          delete record;
          record = new utils::SliceUIdRecord(nodeId, operatorId, sliceId);
        }
      }
    }
  }
}

// Manager user state --------------------------------------------------------

void ZookeeperClient::checkpointManagerUserState(std::list<Buffer*>* buffers) {
  // The folder may have been removed, so it is made sure of before writing.
  createZookeeperFolder("manager/userstate");
  size_t index = 0;
  for (Buffer* buffer : *buffers) {
    Buffer* encoded = core::util::Base64::encode(buffer);
    // Indexes are plain decimal, "0", "1" and so on; recoverManagerUserState orders them as
    // numbers.
    std::string fullPath = path("manager/userstate/" + std::to_string(index));
    const char* text = static_cast<const char*>(encoded->getData());
    int rc = zoo_create(zh(), fullPath.c_str(), text, encoded->getSize(), &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    // An existing block is overwritten whatever its version.
    if (rc == ZNODEEXISTS) rc = zoo_set(zh(), fullPath.c_str(), text, encoded->getSize(), -1);
    if (rc != ZOK) CORV_LOG_ERROR(logger, "Error while creating zookeeper path: " << zkError(rc));
    // The encoded buffer and its data are owned here and freed after each write.
    delete[] static_cast<char*>(encoded->getData());
    delete encoded;
    ++index;
  }
  // Records of an earlier, longer save would otherwise come back on
  // recovery after the blocks saved now.
  removeUserStateRecordsFrom(index);
}

// Deletes the blocks with index count and above: after an earlier save of 5 blocks, a save of 3
// deletes 3 and 4. A failed listing is logged and nothing is deleted.
void ZookeeperClient::removeUserStateRecordsFrom(size_t count) {
  std::vector<std::string> children;
  try {
    children = listChildren(path("manager/userstate"));
  } catch (RuntimeException*) {
    CORV_LOG_ERROR(logger, core::lang::CaughtException::message());
    return;
  }
  for (const std::string& child : children) {
    int index = 0;
    if (!parseDecimal(child, &index) || static_cast<size_t>(index) < count) continue;
    std::string fullPath = path("manager/userstate/" + child);
    int rc = zoo_delete(zh(), fullPath.c_str(), -1);
    if (rc == ZOK) {
      CORV_LOG_INFO(logger, "Removed zookeeper path: " << fullPath);
    } else if (rc != ZNONODE) {
      CORV_LOG_ERROR(logger, "Error while removing zookeeper-folder/node: " << zkError(rc));
    }
  }
}

void ZookeeperClient::recoverManagerUserState(std::list<Buffer*>* buffers) {
  // Keyed by the number, so "10" comes after "9", not after "1" as the names would sort.
  std::map<int, Buffer*> decoded;
  auto release = [&decoded]() {
    for (auto& entry : decoded) {
      delete[] static_cast<char*>(entry.second->getData());
      delete entry.second;
    }
  };
  for (const std::string& child : listChildren(path("manager/userstate"))) {
    int index = 0;
    if (!parseDecimal(child, &index)) continue;  // not written by a save
    std::string fullPath = path("manager/userstate/" + child);
    Record record = read(fullPath, false);
    if (record.rc != ZOK) {
      // On a failed read the buffers decoded so far are freed, and the caller's list is left
      // untouched.
      release();
      throw new CoordinationException(
          "Error while retrieving manager user state: " + fullPath + " - " + zkError(record.rc), record.rc);
    }
    Buffer text(&record.data[0], static_cast<int>(record.data.size()));
    decoded[index] = core::util::Base64::decode(&text);
  }
  // Ownership of the decoded buffers passes to the caller's list, in index order.
  for (auto& entry : decoded) buffers->push_back(entry.second);
}

}  // namespace corvalinthus
