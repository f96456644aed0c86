#include "corvalinthus/Node.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>

#include "ControlMessage.pb.h"
#include "core/System.h"
#include "core/io/IOException.h"
#include "core/lang/Thread.h"
#include "core/lang/Throwable.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/util/Logging.h"
#include "corvalinthus/AdapterConnections.h"
#include "corvalinthus/ClusterSecret.h"
#include "corvalinthus/ContainerRegistry.h"
#include "corvalinthus/Directory.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/ScopeGuard.h"
#include "core/lang/RuntimeException.h"
#include "core/util/StopWatch.h"
#include "corvalinthus/ManagerContainer.h"
#include "corvalinthus/ManagerContainerBase.h"
#include "corvalinthus/NodeScheduler.h"
#include "corvalinthus/PeerConnections.h"
#include "corvalinthus/SliceRequests.h"
#include "corvalinthus/OperatorContainer.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/LayerLogging.h"
#include "corvalinthus/utils/ActionCompletedRecord.h"
#include "corvalinthus/utils/BufferBatch.h"
#include "corvalinthus/utils/CPUProbeReader.h"
#include "corvalinthus/utils/NetworkProbeReader.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/ThreadPool.h"
#include "corvalinthus/ZookeeperClient.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/ConnectToken.h"
#include "corvalinthus/utils/RearmingTimer.h"
#include "corvalinthus/utils/TCPServerResourceReleaser.h"

using core::net::TCPConnection;

namespace corvalinthus {

namespace {

// Read when no configFile option is given and a file of this name exists in the working directory.
const char kDefaultConfigFile[] = "node.properties";
// The wait between resends of a control message to a peer that has not registered yet;
// resendControlMessage stops after controlMessageSendingTimout attempts.
const long kResendIntervalMicros = 1000000;
// Period of the heartbeat log line, which repeats while shutDownEnabled holds.
const int kHeartBeatIntervalMicros = 1000000;
const int kDefaultSendingBatchTimeout = layers::LayerBase::kDefaultSendingBatchTimeout;
// The flush timer's period: this many timeouts, at least kMinBatchFlushMicros.
const int kBatchFlushTimeouts = 20;
const int kMinBatchFlushMicros = 10000;
// The smallest "sliceQueueBound": a bound below a few packets would hold
// producers back after every packet.
const int64_t kMinSliceQueueBound = 65536;

// The frame size accepted on a connection before its registration; readSettings keeps maxFrameSize
// at least this large.
const int32_t kUnregisteredFrameLimit = PeerConnections::kUnregisteredFrameLimit;
// Upper bounds of the thread counts and of the number of ready lists.
const int kMaxThreads = ThreadPool::kMaxThreads;
// Upper bound of the priorities setting, which is the number of ready lists the scheduler is built
// with.
const int kMaxPriorities = 1024;
const int kMaxPort = 65535;
// The delays of the connects to the manager's node after one did not
// register (µs).
const int64_t kFirstManagerRetryDelay = 1000000;
// Doubling from kFirstManagerRetryDelay, the waits run 1, 2, 4, 8, 16 and 32 s, then stay at 32 s.
const int64_t kMaxManagerRetryDelay = 32000000;

// The numbers of the command line, checked before anything is registered:
// they go into the node's record and would otherwise stop the node only
// after it has announced itself.
void checkOptions(const boost::program_options::variables_map& options) {
  struct Option {
    const char* name;
    int min;
    int max;
  };
  // port and portInternal must lie in 1..65535 and threads in 1..kMaxThreads; options that were
  // not given are skipped.
  const Option numbers[] = {{"port", 1, kMaxPort}, {"portInternal", 1, kMaxPort}, {"threads", 1, kMaxThreads}};
  for (const Option& option : numbers) {
    if (options.count(option.name) == 0) continue;
    // Called for its check alone; the parsed number is not kept, because readSettings parses the
    // record again.
    core::util::Config::parseIntSetting(option.name, options[option.name].as<std::string>(), option.min,
                                        option.max);
  }
}

// Replaces key with the command-line value when the option was given, else
// fills in the default when the file did not set it.
void applySetting(core::util::Config* config, const boost::program_options::variables_map& options,
                  const char* key, const char* defaultValue) {
  // A command-line value wins over the file. With --zookeeperHostsList given, the file's value is
  // replaced; without it, only a missing key gets the default.
  if (options.count(key) != 0) {
    config->setValue(key, new core::lang::String(options[key].as<std::string>()));
  } else if (!config->exists(key)) {
    config->setValue(key, new core::lang::String(defaultValue));
  }
}

// Needs the Directory instance; it is used for log and refusal text.
std::string format(int nodeId) { return Directory::getInstance()->formatNodeId(nodeId); }

typedef core::lang::Guard<core::lang::SpinLock> SpinGuard;
const int64_t kStop = utils::RearmingTimer::kStop;

}  // namespace

// Picks the configuration source in order: the configFile option, then node.properties if it
// exists, else an empty configuration. The two coordination keys then get their command-line value
// or default. The caller owns the result, and the unique_ptr frees it if a step throws.
core::util::Config* Node::readNodeConfig(const boost::program_options::variables_map& options) {
  std::unique_ptr<core::util::Config> config;
  if (options.count("configFile") != 0) {
    core::lang::String file(options["configFile"].as<std::string>());
    config.reset(new core::util::Config(&file, nullptr));
  } else if (access(kDefaultConfigFile, F_OK) == 0) {
    core::lang::String file(kDefaultConfigFile);
    config.reset(new core::util::Config(&file, nullptr));
  } else {
    config.reset(new core::util::Config());
  }
  applySetting(config.get(), options, "zookeeperHostsList", "localhost:2181");
  applySetting(config.get(), options, "zookeeperNamespace", "/corvalinthus");
  return config.release();
}

// Construction --------------------------------------------------------------

Node::Node(const boost::program_options::variables_map& options)
    : logger(core::util::getLogger("corvalinthus.Node")),
      loggerHeartbeat(core::util::getLogger("corvalinthus.HealthMonitor")),
      config(nullptr),
      threads(1),
      threadsIO(1),
      separateIOProcessing(false),
      threadsProcessing(1),
      bindPort(10000),
      sendingBatchTimeout(kDefaultSendingBatchTimeout),
      threadPoolIO(nullptr),
      threadPoolProcessing(nullptr),
      tcpConnectionPool(nullptr),
      tcpServerResourceReleaser(nullptr),
      connectToken(nullptr),
      server(nullptr),
      client(nullptr),
      adapterConnections(nullptr),
      managerReConfigurationLock(true),
      managerContainer(nullptr),
      nodeName(nullptr),
      nodeId(-1),
      nodeIdManager(-1),
      zookeeperClient(nullptr),
      delay(1000000),
      performanceMetricsInterval(500000),
      shutDownEnabled(true),
      shutDownStarted(false),
      abortOnCrashMaster(false),
      abortOnCrashWorker(false),
      abortOnCrashExternal(false),
      performHeartBeat(true),
      peerConnections(nullptr),
      sliceRequests(nullptr),
      scheduler(nullptr),
      cpuProbeReader(nullptr),
      networkProbeReader(nullptr),
      performanceMetricsStarted(false),
      managerRetryDelay(kFirstManagerRetryDelay),
      priorities(2),
      connectionReadMode(true),
      controlMessageSendingTimout(3),
      useZookeeperForFailureDetection(false),
      fenced(false) {
  // A failed construction frees what it had built.
  auto undo = core::lang::makeScopeGuard([this] { release(); });
  // Runs before any file or coordination access, so a bad port or thread count stops the start
  // with nothing changed.
  checkOptions(options);
  config = readNodeConfig(options);
  // Before anything is registered: a node that cannot read its secret
  // must not appear among the running nodes.
  core::lang::String* secretFile = config->getValue("clusterSecretFile");
  // A missing or empty clusterSecretFile leaves peerSettings.secret as it was built.
  if (secretFile != nullptr && secretFile->getBytes()[0] != '\0') {
    clusterSecret.reset(ClusterSecret::load("clusterSecretFile", secretFile->getBytes()));
    // peerSettings keeps a plain pointer; clusterSecret owns the secret for the node's lifetime.
    peerSettings.secret = clusterSecret.get();
  }
  // The node name defaults to localhost when no nodeName option is given.
  nodeName = new core::lang::String(options.count("nodeName") != 0 ? options["nodeName"].as<std::string>()
                                                                   : std::string("localhost"));

  zookeeperClient = new ZookeeperClient(this, nodeName, config);
  // Nothing is written into the coordination service before every check
  // has passed: a refused start leaves the cluster's records as they were.
  // The settings are read from the record as this start would leave it.
  zookeeperClient->checkNodeCanStart(options);
  std::unique_ptr<core::util::Config> record(new core::util::Config());
  // nodeRecordOptions fills record with the settings this start would store, and returns the
  // options that setNodeConfig writes later.
  std::unique_ptr<core::util::Config> recordOptions(zookeeperClient->nodeRecordOptions(options, record.get()));
  // Every setting below is read from that record, so the node runs with what it publishes.
  readSettings(record.get());

  threadPoolIO = new ThreadPool(threadsIO);
  // With separateIOProcessing, slice work gets its own pool; otherwise both pointers name one
  // pool, and release() deletes it once.
  if (separateIOProcessing) {
    threadPoolProcessing = new ThreadPool(threadsProcessing);
    // Nothing else may be queued on the processing pool at start (no
    // heartbeat, no slice yet): it must not run dry and end.
    processingPoolKeeper.reset(new ProcessingPoolKeeper(threadPoolProcessing->getIoService()->get_executor()));
  } else {
    threadPoolProcessing = threadPoolIO;
  }
  // The heartbeat ticks on the processing pool; the other timers run on the I/O pool.
  heartbeat.reset(new utils::RearmingTimer(*threadPoolProcessing->getIoService()));
  batchFlush.reset(new utils::RearmingTimer(*threadPoolIO->getIoService()));
  managerTimer.reset(new utils::RearmingTimer(*threadPoolIO->getIoService()));
  performanceReport.reset(new utils::RearmingTimer(*threadPoolIO->getIoService()));
  managerRetry.reset(new utils::RearmingTimer(*threadPoolIO->getIoService()));
  // The scheduler shares the registry's lock and the shut-down flag. Through the lambda it asks
  // whether a slice uid still has a container, without taking that lock itself.
  scheduler =
      new NodeScheduler(threadPoolProcessing->getIoService(), threads, priorities, registry.lock(), &shutDownEnabled,
                        [this](int sliceUId) { return registry.containerOfSliceUIdHeld(sliceUId) != nullptr; });
  cpuProbeReader = new utils::CPUProbeReader();
  networkProbeReader = new utils::NetworkProbeReader();

  tcpConnectionPool = new TCPConnectionPool(this, 0);
  // tcpNoDelay defaults to false and is written into the record before it is read.
  if (!record->exists("tcpNoDelay")) record->setValue("tcpNoDelay", new core::lang::String("false"));
  bool tcpNoDelay = record->getValueAsBool("tcpNoDelay", false);
  tcpServerResourceReleaser = new utils::TCPServerResourceReleaser();
  // One token serves the node's server and is also handed to the peer connections below, both tied
  // to pool 0.
  connectToken = new utils::ConnectToken(tcpConnectionPool, false);

  // The server binds to hostInternal and portInternal when they are set
  // (a node behind port forwarding); host and port in the record stay
  // what peers are told to connect to.
  core::lang::String bindHost(record->exists("hostInternal") ? record->getValue("hostInternal")->getBytes()
                                                             : "0.0.0.0");
  server = new core::net::TCPServer(*threadPoolIO->getIoService(), &bindHost, bindPort, tcpNoDelay, connectToken,
                                    tcpServerResourceReleaser);
  client = new core::net::TCPClient(*threadPoolIO->getIoService(), tcpNoDelay);
  // The adapter helper gets the manager lock and the slice lock so that its callbacks can reach
  // the manager container and the slice containers under them.
  adapterConnections = new AdapterConnections(threadPoolIO->getIoService(), client, tcpServerResourceReleaser,
                                              &managerReConfigurationLock, registry.lock(), this, abortOnCrashExternal);

  // The name is claimed first (the running-node record is created only if
  // no session holds it), so the record written next is never one that a
  // live node of the same name owns.
  zookeeperClient->registerNodeZookeeper();
  zookeeperClient->setNodeConfig(nodeName->getBytes(), recordOptions.get());
  // The numeric id is the one the coordination service holds for this name; the peer and slice
  // helpers below are built with it.
  nodeId = zookeeperClient->getNodeId(nodeName->getBytes());
  peerConnections = new PeerConnections(peerSettings, &peerEvents, this, zookeeperClient, client, connectToken,
                                        tcpConnectionPool, threadPoolIO->getIoService(), nodeName->getBytes(), nodeId,
                                        &shutDownEnabled, queueBounds.get());
  sliceRequests = new SliceRequests(this, nodeId, &registry, adapterConnections, threadPoolProcessing);
  // A peer whose session ends is then reported by the coordination
  // service, also when its connection stays silent. Set only now: the
  // coordination thread reaches the peer connections through it.
  useZookeeperForFailureDetection = record->getValueAsBool("useZookeeperForFailureDetection", false);
  // Lists the running nodes once, so that the watch on that list is armed.
  if (useZookeeperForFailureDetection) zookeeperClient->getNodeIdList(true);

  CORV_LOG_INFO(logger,
                "Connection read mode is set to: " << (connectionReadMode ? "process-read" : "enqueue-read-process"));
  CORV_LOG_INFO(logger, "Frame limit: " << peerSettings.maxFrameSize << " bytes from registered peers, "
                                        << kUnregisteredFrameLimit << " bytes before registration"
                                        << " - registration time-out: " << peerSettings.registrationTimeout << " ms"
                                        << " - write time-out: " << peerSettings.writeTimeout << " ms");
  if (clusterSecret) CORV_LOG_INFO(logger, "Peers register only by proving the cluster secret of clusterSecretFile");

  // Registers this node's own name, and the generator's node and operator names under
  // kGeneratorId, so that log text can name them.
  Directory::getInstance()->registerNode(nodeName->getBytes(), nodeId);
  char generatorNode[] = "GENERATORNODE";
  char generatorOperator[] = "GENERATOROPERATOR";
  Directory::getInstance()->registerNode(generatorNode, kGeneratorId);
  Directory::getInstance()->registerOperator(generatorOperator, kGeneratorId);
  // A first delay of 0 runs the first tick at once; each tick returns the next delay.
  if (performHeartBeat) heartbeat->start(0, [this] { return onHeartBeat(0); });
  // With a sendingBatchTimeout of 0 no flush timer is started.
  if (sendingBatchTimeout > 0) batchFlush->start(0, [this] { return onBatchFlush(); });

  // The manager record is named last, when the node is up; a start that
  // fails after that gives the record back, unless it was written since.
  bool namesManager = options.count("managerNode") != 0 && !options["managerNode"].defaulted();
  std::string previousManager;
  int managerVersion = -1;
  if (namesManager) {
    previousManager = zookeeperClient->getManagerNodeName();
    // The returned version lets the guard below restore the previous name only if nobody has
    // written the record since.
    managerVersion = zookeeperClient->setManagerNode(options["managerNode"].as<std::string>());
  }
  // Declared after undo, so on failure it runs first and the record is restored before release()
  // tears the node down. shutDownEnabled is cleared first so that watcher() ignores this change.
  auto unnameManager = core::lang::makeScopeGuard([&] {
    shutDownEnabled = false;  // the record's own change is no manager change to follow
    if (namesManager && !zookeeperClient->restoreManagerNode(previousManager, managerVersion)) {
      CORV_LOG_WARN(logger, "The manager record was changed by another node meanwhile - left as it is");
    }
  });
  // Connects to the manager's node, or builds and starts the manager here; an exception leaves
  // both guards armed.
  connectToManager();
  unnameManager.dismiss();
  undo.dismiss();
  // Built: the coordination events that came meanwhile are handled now.
  zookeeperClient->startDelivery();
}

void Node::readSettings(core::util::Config* record) {
  // The default thread count is the configured processor count clamped to 1..kMaxThreads: 8
  // processors give 8, and a sysconf result of -1 gives 1.
  long processors = sysconf(_SC_NPROCESSORS_CONF);
  int defaultThreads = static_cast<int>(std::min<long>(std::max<long>(processors, 1), kMaxThreads));
  threads = record->getSettingAsInt("threads", defaultThreads, 1, kMaxThreads);
  // threadsIO and, below, threadsProcessing default to threads.
  threadsIO = record->getSettingAsInt("threadsIO", threads, 1, kMaxThreads);
  separateIOProcessing = record->getValueAsBool("separateIOProcessing", false);
  threadsProcessing = record->getSettingAsInt("threadsProcessing", threads, 1, kMaxThreads);
  int portInternal = record->getSettingAsInt("portInternal", 10000, 1, kMaxPort);
  int port = record->getSettingAsInt("port", portInternal, 1, kMaxPort);
  // With portInternal set, the server binds there and port is only published: portInternal 9000
  // with port 12000 binds 9000. Without portInternal, port (default 10000) serves both purposes.
  bindPort = record->exists("portInternal") ? portInternal : port;
  // Any int is accepted; a negative delay makes the manager timer run once and stop, as
  // onTimerMaster shows.
  delay = record->getSettingAsInt("delay", 1000000, INT_MIN, INT_MAX);
  performanceMetricsInterval = record->getSettingAsInt("performanceMetricsInterval", 500000, INT_MIN, INT_MAX);
  peerSettings.useHandshake = record->getValueAsBool("useHandshake", true);
  abortOnCrashMaster = record->getValueAsBool("abortOnCrashMaster", false);
  abortOnCrashWorker = record->getValueAsBool("abortOnCrashWorker", false);
  abortOnCrashExternal = record->getValueAsBool("abortOnCrashExternal", false);
  priorities = record->getSettingAsInt("priorities", 2, 1, kMaxPriorities);
  peerSettings.connectionRetryTimeout = record->getSettingAsInt("connectionRetryTimeout", 3, INT_MIN, INT_MAX);
  // 0, the default, selects process-read; any other value selects enqueue-read-process in
  // dataPacket.
  connectionReadMode = record->getSettingAsInt("connectionReadMode", 0, INT_MIN, INT_MAX) == 0;
  // Read under the key connectionMessageSendingTimeout; it is the number of one-second resend
  // attempts.
  controlMessageSendingTimout = record->getSettingAsInt("connectionMessageSendingTimeout", 3, INT_MIN, INT_MAX);
  performHeartBeat = record->getValueAsBool("performHeartBeat", true);
  // Never below the unregistered limit, so a registered peer may send frames at least as large as
  // a new one.
  peerSettings.maxFrameSize = record->getSettingAsInt("maxFrameSize", PeerConnections::kDefaultMaxFrameSize,
                                                     kUnregisteredFrameLimit, INT32_MAX);
  peerSettings.registrationTimeout = record->getSettingAsInt("registrationTimeout", 5000, 1, INT_MAX);
  peerSettings.writeTimeout = record->getSettingAsInt("writeTimeoutMs", TCPConnection::kDefaultWriteTimeoutMs, 1,
                                                      INT_MAX);
  // 0 keeps the constructor from starting the batch flush timer.
  sendingBatchTimeout = record->getSettingAsInt("sendingBatchTimeout", kDefaultSendingBatchTimeout, 0, INT_MAX);
  // sliceQueueBound is clamped to kMinSliceQueueBound..INT32_MAX and reaches the peer connections
  // through queueBounds.
  queueBounds.reset(new layers::QueueBounds(record->getSettingAsInt(
      "sliceQueueBound", static_cast<int>(layers::QueueBounds::kDefaultSliceQueueBytes),
      static_cast<int>(kMinSliceQueueBound), INT32_MAX)));
}

Node::~Node() { release(); }

// Frees parts in an order where each goes before what it uses: the coordination client,
// containers, manager container, server, peer connections, adapter helpers, timers, pools,
// scheduler and queues, with config and the name last. Each pointer is nulled after its delete.
void Node::release() {
  // The session goes first: its threads end inside, so no watch or
  // completion can reach the members freed below.
  delete zookeeperClient;
  zookeeperClient = nullptr;

  // Slice containers go before sliceRequests and the manager container.
  registry.deleteAll();
  delete sliceRequests;
  sliceRequests = nullptr;
  // The container's destructor calls closeAdapterManager on this node, which needs
  // adapterConnections; that helper is deleted further down.
  delete managerContainer;
  managerContainer = nullptr;

  // A server that was never shut down (start-up failed) is released now.
  if (server != nullptr) {
    // shutDown is called and the pointer is dropped without a delete; tcpServerResourceReleaser,
    // which the server was built with, is deleted below.
    server->shutDown();
    server = nullptr;
  }

  // Every peer connection, with its registration time-out.
  delete peerConnections;
  peerConnections = nullptr;

  delete tcpServerResourceReleaser;
  tcpServerResourceReleaser = nullptr;
  delete connectToken;
  connectToken = nullptr;
  delete adapterConnections;
  adapterConnections = nullptr;
  delete client;
  client = nullptr;
  delete tcpConnectionPool;
  tcpConnectionPool = nullptr;
  // Before their loops.
  heartbeat.reset();
  batchFlush.reset();
  managerTimer.reset();
  performanceReport.reset();
  managerRetry.reset();
  // The keeper goes before the processing pool, so it no longer holds that pool open.
  processingPoolKeeper.reset();
  // When both pointers name one pool, it is deleted once, through threadPoolIO.
  if (threadPoolProcessing != threadPoolIO) delete threadPoolProcessing;
  threadPoolProcessing = nullptr;
  delete threadPoolIO;
  threadPoolIO = nullptr;
  // After the pools: no task can reach it any more.
  delete scheduler;
  scheduler = nullptr;
  // Packets left over from enqueue mode own their frame buffers, which are freed as char[].
  for (DataPacket* packet : fifoPacketQueue) {
    delete[] static_cast<char*>(packet->getBufBatch());
    delete packet;
  }
  fifoPacketQueue.clear();
  for (utils::ActionCompletedRecord* record : actionCompletedRecordQueue) delete record;
  actionCompletedRecordQueue.clear();
  delete networkProbeReader;
  networkProbeReader = nullptr;
  delete cpuProbeReader;
  cpuProbeReader = nullptr;

  // config and nodeName go last, because helpers freed above were built with pointers into them.
  delete config;
  config = nullptr;
  delete nodeName;
  nodeName = nullptr;
}

// The server starts accepting before the pools run; both pools are started when they differ.
void Node::start() {
  server->startBoostAsync();
  threadPoolIO->start();
  if (threadPoolProcessing != threadPoolIO) threadPoolProcessing->start();
}

// Returns once the pools have run out of work and, if a shut-down has started, once shutDownNode
// has finished.
void Node::join() {
  threadPoolIO->join();
  if (threadPoolProcessing != threadPoolIO) threadPoolProcessing->join();
  // The pools may run dry while the thread that shuts the node down (a
  // manager's own thread, say) is still inside shutDownNode: the node must
  // not be destroyed under it.
  core::lang::Guard<core::lang::Lock> guard(shutDownDoneLock);
  while (!shutDownDone && shutDownStarted.load()) shutDownDoneLock.wait();
}

// Reads which node hosts the manager and stores that id before anything else reads nodeIdManager.
// Another node gets a peer connection with token -1; this node starts the manager itself.
void Node::connectToManager() {
  int managerId = zookeeperClient->getManagerNodeId();
  nodeIdManager.store(managerId);
  CORV_LOG_INFO(logger, "Current/new manager is hosted on node " << format(managerId));
  if (managerId != nodeId) {
    connectToNodeIfNotConnected(managerId, -1);
    return;
  }
  startManager();
}

// Builds and starts the container under the write side of managerReConfigurationLock, so no relay
// reaches a half-built manager. The timer and performance reports start only after the lock is
// given back.
void Node::startManager() {
  // The node's own record again: the manager keys may have changed since
  // this node started (a node that takes the manager role over).
  std::unique_ptr<core::util::Config> record(zookeeperClient->getNodeConfig(nodeName->getBytes()));
  {
    core::lang::WriteGuard lock(managerReConfigurationLock);
    // A container that does not start takes the role back with it, before
    // the lock is given back.
    auto unrun = core::lang::makeScopeGuard([this] { zookeeperClient->setRunsManager(false); });
    std::unique_ptr<ManagerContainer> container(
        new ManagerContainer(threadPoolIO->getIoService(), this, record.get(), nodeName, nodeId));
    // Set before start(), so the record says this node runs the manager while the manager
    // initialises.
    zookeeperClient->setRunsManager(true);
    // If start throws, container deletes the manager while the lock is still held, and unrun
    // clears the flag.
    container->start();
    unrun.dismiss();
    managerContainer = container.release();
  }
  // The current delay is captured once for the whole timer chain.
  int interval = delay;
  managerTimer->start(0, [this, interval] { return onTimerMaster(interval); });
  // startPerformanceMetrics ignores every call after the first.
  startPerformanceMetrics();
}

// Shut-down -----------------------------------------------------------------

void Node::shutDownNodeRPC(int targetNodeId) {
  // A shut-down of this node runs here; any other node gets a ShutDownNodeMessage through the
  // send-and-resend path.
  if (targetNodeId == nodeId) {
    shutDownNode();
    return;
  }
  ControlMessage message;
  message.set_type(ControlMessage_Type_ShutDownNodeMessage);
  // deleteMessage is false because the message lives on this stack frame; the resend path copies
  // it.
  sendControlMessage(&message, targetNodeId, false);
}

void Node::shutDownNode() {
  // Only the first caller proceeds; exchange turns repeated requests from any thread into no-ops.
  if (shutDownStarted.exchange(true)) {
    CORV_LOG_DEBUG(logger, "Shut down already requested - ignoring the repeated request");
    return;
  }
  // Runs however this method ends, so join() does not wait on a shut-down that failed partway.
  auto done = core::lang::makeScopeGuard([this] {
    core::lang::Guard<core::lang::Lock> guard(shutDownDoneLock);
    shutDownDone = true;
    shutDownDoneLock.notifyAll();
  });
  // Cleared first, so timers stop at their next tick and the watcher ignores coordination events
  // from here on.
  shutDownEnabled.store(false);
  CORV_LOG_INFO(logger, "Tearing down connections to peer nodes...");

  peerConnections->shutDown();

  // The slices' adapter listeners and pending adapter reads would keep the
  // I/O pool from running out of work.
  {
    // Read side: the containers stay filed while their adapters are shut down.
    core::lang::ReadGuard lock(registry.lock());
    for (OperatorContainer* container : registry.containers()) container->shutDownAdapters();
  }
  adapterConnections->closeAll();
  // Asked by the manager from one of its callbacks, this thread holds the
  // lock already; a second read of the writer-preferring lock would block
  // behind a waiting writer (a change of manager) that waits for this one.
  if (ManagerContainer::insideManagerCall()) {
    // managerHeld() reads the container without taking the lock, which the caller's relay already
    // holds.
    if (managerHeld() != nullptr) managerHeld()->shutDown();
  } else {
    core::lang::ReadGuard lock(managerReConfigurationLock);
    if (managerContainer != nullptr) managerContainer->shutDown();
  }
  if (server != nullptr) {
    // Stops accepting peer connections; release() then finds the pointer null.
    server->shutDown();
    server = nullptr;
  }
  // The processing pool may now run out of work and end.
  processingPoolKeeper.reset();
  CORV_LOG_INFO(logger, "Shut down completed.");
}

// Coordination forwards -----------------------------------------------------

void Node::recoverManagerSystemStateZookeeper(utils::ManagerState* managerState) {
  // These coordination methods hand their arguments straight to the ZookeeperClient.
  zookeeperClient->recoverManagerSystemState(managerState);
}

void Node::recoverManagerUserStateZookeeper(std::list<Buffer*>* buffers) {
  zookeeperClient->recoverManagerUserState(buffers);
}

void Node::checkpointManagerUserStateZookeeper(std::list<Buffer*>* buffers) {
  zookeeperClient->checkpointManagerUserState(buffers);
}

void Node::registerOperatorZookeeper(const std::string& operatorName, core::util::Config* operatorConfig,
                                     int transactionToken) {
  zookeeperClient->registerOperator(operatorName, operatorConfig, transactionToken);
}

void Node::updateOperatorZookeeper(const std::string& operatorName, core::util::Config* operatorConfig,
                                   int transactionToken) {
  zookeeperClient->updateOperator(operatorName, operatorConfig, transactionToken);
}

void Node::unregisterOperatorZookeeper(int operatorId, int transactionToken) {
  zookeeperClient->unregisterOperator(operatorId, transactionToken);
}

void Node::registerOperatorWiringZookeeper(int operatorIdSrc, int operatorIdDest) {
  zookeeperClient->registerOperatorWiring(operatorIdSrc, operatorIdDest);
}

void Node::unregisterOperatorWiringZookeeper(int operatorIdSrc, int operatorIdDest) {
  zookeeperClient->unregisterOperatorWiring(operatorIdSrc, operatorIdDest);
}

void Node::registerSliceZookeeper(int sliceNodeId, int operatorId, int sliceId, int sliceUId) {
  zookeeperClient->registerOperatorSlice(sliceNodeId, operatorId, sliceId, sliceUId);
}

void Node::unregisterSliceZookeeper(int sliceNodeId, int operatorId, int sliceId, int sliceUId) {
  zookeeperClient->unregisterOperatorSlice(sliceNodeId, operatorId, sliceId, sliceUId);
}

// Peer connections ----------------------------------------------------------

void Node::connectToNode(int peerId) { peerConnections->connectToNode(peerId); }

bool Node::connectToNodeIfNotConnected(int peerId, int transactionToken) {
  return peerConnections->connectToNodeIfNotConnected(peerId, transactionToken);
}

// portId and the pool id are not needed, since every peer connection comes through pool 0.
void Node::onConnect(TCPConnection* connection, int /*portId*/, int /*id*/) { peerConnections->onConnect(connection); }

void Node::onHandshake(TCPConnection* connection) { peerConnections->onHandshake(connection); }

// On peer connections, raw reads carry the welcome exchange, which PeerConnections checks.
void Node::onReadDataAdapter(char* buf, int size, TCPConnection* connection) {
  peerConnections->onWelcome(buf, size, connection);
}

// A false result makes onReadDataPacket stop reading on the connection.
bool Node::registerNode(RegisterNodeMessage* message, TCPConnection* connection) {
  return peerConnections->registerNode(message, connection);
}

void Node::onDisconnect(TCPConnection* connection, int peerId) { peerConnections->onDisconnect(connection, peerId); }

void Node::closeConnectionRPC(int peerId) { peerConnections->closeConnectionRPC(peerId); }

void Node::closeConnection(TCPConnection* connection) { peerConnections->closeConnection(connection); }

// Tells the manager container of the join under the read lock. When the peer is the manager's
// node, it also resets the retry delay to 1 s and starts the performance reports.
void Node::PeerEvents::onPeerRegistered(int peerId) {
  {
    core::lang::ReadGuard lock(node->managerReConfigurationLock);
    if (node->managerContainer != nullptr) node->managerContainer->onNodeJoin(peerId);
  }
  if (peerId == node->nodeIdManager.load()) {
    node->managerRetryDelay.store(kFirstManagerRetryDelay);
    // The first registration of the manager's node starts the reports; startManager starts them on
    // the manager's own node.
    node->startPerformanceMetrics();
  }
}

// Under the write side of the slice lock, every operator container drops the upstream, stage and
// downstream slices that lived on the failed peer.
void Node::PeerEvents::onPeerFailed(int peerId) {
  core::lang::WriteGuard lock(node->registry.lock());
  for (auto& entry : node->registry.containersByOperator()) {
    entry.second->unregisterUpstreamSlices(peerId);
    entry.second->unregisterStageSlices(peerId);
    entry.second->unregisterDownstreamSlices(peerId);
  }
}

// Without a manager container the leave is dropped here.
void Node::PeerEvents::onPeerLeft(int peerId) {
  core::lang::ReadGuard lock(node->managerReConfigurationLock);
  if (node->managerContainer != nullptr) node->managerContainer->onNodeLeave(peerId);
}

void Node::PeerEvents::answer(bool success, int transactionToken, const std::string& text) {
  node->answer(success, transactionToken, text);
}

void Node::PeerEvents::onConnectFailed(int peerId) {
  // Retries only failed connects to another node that hosts the manager, and none once shut-down
  // has begun.
  if (peerId != node->nodeIdManager.load() || peerId == node->nodeId || !node->shutDownEnabled.load()) return;
  int64_t delay = node->managerRetryDelay.load();
  CORV_LOG_WARN(node->logger, "The connection to the manager's node " << format(peerId)
                                                                      << " did not register - connecting again in "
                                                                      << delay / 1000000 << " s");
  // Arms the one retry timer with the current delay; retryManagerConnection doubles it on each
  // run.
  node->managerRetry->start(delay, [this] { return node->retryManagerConnection(); });
}

// Unfinished state parts received on the connection are forgotten along with it.
void Node::PeerEvents::onConnectionDeleted(TCPConnection* connection) { node->statePacketParts.forget(connection); }

// With the delay at 1 s, this run stores 2 s. A connect that starts returns kStop; a throw returns
// 2 s. The next failed run stores 4 s, and so on up to 32 s.
int64_t Node::retryManagerConnection() {
  int managerId = nodeIdManager.load();
  // Stops when shutting down, or when this node has meanwhile become the manager.
  if (!shutDownEnabled.load() || managerId == nodeId) return kStop;
  // Doubles for the next time, whichever way this one ends.
  int64_t delay = managerRetryDelay.load();
  managerRetryDelay.store(std::min(2 * delay, kMaxManagerRetryDelay));
  try {
    connectToNodeIfNotConnected(managerId, -1);
    return kStop;  // registered, or waiting for the registration
  } catch (...) {
    int64_t next = managerRetryDelay.load();
    CORV_LOG_WARN(logger, "Could not connect to the manager's node " << format(managerId) << ": "
                                                                     << core::lang::CaughtException::message()
                                                                     << " - connecting again in " << next / 1000000
                                                                     << " s");
    return next;
  }
}

// A null path is treated as empty, and events after shut-down are ignored. Session events check
// for expiry or re-check the running-node list; path events follow the manager record or the
// running-node list.
void Node::watcher(int type, int state, const char* path) {
  std::string eventPath = path != nullptr ? path : "";
  if (!shutDownEnabled.load()) return;
  // An expired session arrives as a session event with an empty path.
  if (eventPath.empty() && type == ZOO_SESSION_EVENT && state == ZOO_EXPIRED_SESSION_STATE) {
    onSessionExpired();
    return;
  }
  if (eventPath.empty()) {
    // Back in the session after a connection loss: a listing that failed
    // meanwhile left no watch armed, and nodes may have gone unseen.
    if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE && useZookeeperForFailureDetection.load()) {
      checkOwnRecord(peerConnections->checkRunningNodes(true));
    }
    return;
  }
  // Paths are compared under the configured namespace, for example /corvalinthus/manager with the
  // default namespace.
  std::string ns = config->getValue("zookeeperNamespace")->getBytes();
  if (eventPath == ns + "/manager") {
    CORV_LOG_INFO(logger, "Manager update notification received!");
    // Reading the record again also re-arms its watch, and the node follows whatever the record
    // now names.
    followManager(zookeeperClient->getManagerNodeId());
  } else if (eventPath == ns + "/running-nodes/nodeIds") {
    // With failure detection the listing re-arms the one-shot watch.
    std::vector<int> listed = peerConnections->checkRunningNodes(useZookeeperForFailureDetection.load());
    // Only with failure detection does the listing decide whether this node is still recorded.
    if (useZookeeperForFailureDetection.load()) checkOwnRecord(listed);
  }
}

// Tells the sender check that a change came in, then returns if the manager is unchanged. A node
// losing the manager role clears its record flag and deletes the container under the write lock
// before connecting to the new manager.
void Node::followManager(int managerId) {
  senderCheck.managerChanged();
  if (managerId == nodeIdManager.load()) return;
  if (nodeIdManager.load() == nodeId) {
    // The flag is cleared before taking the write lock, which waits until running relays have
    // left.
    zookeeperClient->setRunsManager(false);
    core::lang::WriteGuard lock(managerReConfigurationLock);
    delete managerContainer;
    managerContainer = nullptr;
  }
  // If the new manager is this node, connectToManager builds the container here.
  connectToManager();
}

void Node::onSessionExpired() {
  // The expired session's id is read before reopenSession replaces it, for use in the log and exit
  // texts.
  const std::string expired = zookeeperClient->sessionIdText();
  if (useZookeeperForFailureDetection.load()) {
    // The peers have seen this node's running record go and treat it as
    // lost: its slices are being recovered elsewhere. Nothing of them may
    // run on here, not even for the moment a new session would take.
    fenced.store(true);
    shutDownEnabled.store(false);
    core::System::exitOnFatalError(
        logger, "Coordination session " + expired +
                    " of this node expired: with useZookeeperForFailureDetection the cluster has dropped this node "
                    "and recovers its slices elsewhere - ending");
  }
  CORV_LOG_WARN(logger, "Coordination session " << expired << " of this node expired - opening a new one");
  try {
    // A reopen that throws leads to exitOnFatalError with the caught message.
    zookeeperClient->reopenSession();
  } catch (...) {
    core::System::exitOnFatalError(logger, "Coordination session " + expired + " of this node expired: " +
                                               core::lang::CaughtException::message() + " - ending");
  }
  // Watches belong to a session: read again what this node watches.
  if (nodeIdManager.load() == nodeId) {
    int managerId = -1;
    std::string why = "another node has taken the manager role";
    try {
      managerId = zookeeperClient->getManagerNodeId();
    } catch (...) {
      // The read error replaces the default reason, and managerId stays -1 for the check below.
      why = core::lang::CaughtException::message();
    }
    if (managerId != nodeId) {
      core::System::exitOnFatalError(logger, "Coordination session " + expired +
                                                 " of this node expired and the manager's record no longer names this "
                                                 "node: " + why + " - ending");
    }
  } else {
    // The manager record may have changed meanwhile (the read arms the
    // watch again, also when the node it names is not back yet).
    try {
      // A failure here is logged, and the next change of the record is followed as usual.
      followManager(zookeeperClient->getManagerNodeId());
    } catch (...) {
      CORV_LOG_WARN(logger, "Manager not known after the new coordination session: "
                                << core::lang::CaughtException::message() << " - following the next change");
    }
  }
}

void Node::checkOwnRecord(const std::vector<int>& listed) {
  // Nothing happens while this node's id is in the listing.
  if (std::find(listed.begin(), listed.end(), nodeId) != listed.end()) return;
  // The peers take the node for lost as they do after an expiry.
  fenced.store(true);
  // As after an expiry, the node is fenced and stops taking coordination events before
  // exitOnFatalError.
  shutDownEnabled.store(false);
  core::System::exitOnFatalError(logger, "The running-node record of this node (nodeId " + std::to_string(nodeId) +
                                             ") is gone in coordination session " + zookeeperClient->sessionIdText() +
                                             ": with useZookeeperForFailureDetection the cluster has dropped this "
                                             "node - ending");
}

bool Node::isFenced() {
  // With failure detection, a node also counts as fenced while its session is not confirmed.
  return fenced.load() || (useZookeeperForFailureDetection.load() && !zookeeperClient->sessionConfirmed());
}

// Sending -------------------------------------------------------------------

void Node::sendControlMessage(ControlMessage* message, TCPConnection* connection, bool deleteMessage) {
  peerConnections->sendControlMessage(message, connection);
  // The message is freed here only when deleteMessage is set.
  if (deleteMessage) delete message;
}

// The deleteMessage flag is not used. When the first send fails, the message is copied for the
// retry chain and the caller keeps its original.
void Node::sendControlMessage(ControlMessage* message, int peerId, bool /*deleteMessage*/) {
  // Sent at once when the peer has registered; otherwise the first retry waits one second.
  if (peerConnections->sendIfRegistered(message, peerId)) return;
  CORV_LOG_INFO(logger, "Could not send control message to node "
                            << format(peerId) << " - connection not (yet) established - retrying in 1 second...");
  // The chain owns the copy and frees it when it ends.
  std::shared_ptr<ControlMessage> copy = std::make_shared<ControlMessage>(*message);
  // attempt is copied into the mutable lambda and counts up across ticks, so the first retry sees
  // 1.
  int attempt = 0;
  utils::RearmingTimer::launch(
      *threadPoolIO->getIoService(), kResendIntervalMicros,
      [this, copy, peerId, attempt]() mutable { return resendControlMessage(copy.get(), peerId, ++attempt); });
}

// With controlMessageSendingTimout 3, attempts 1 and 2 that find no registered peer re-arm for 1
// s, and attempt 3 logs an error and stops: three retries after the first try.
int64_t Node::resendControlMessage(ControlMessage* copy, int peerId, int attemp) {
  try {
    if (peerConnections->sendIfRegistered(copy, peerId)) return kStop;
  } catch (core::lang::Throwable*) {
    CORV_LOG_ERROR(logger, "Could not send control message to node " << format(peerId) << ": "
                                                                     << core::lang::CaughtException::message());
    return kStop;
  }
  if (attemp < controlMessageSendingTimout) {
    CORV_LOG_INFO(logger, "Could not send control message to node "
                              << format(peerId) << " - connection not (yet) established - retrying in 1 second...");
    return kResendIntervalMicros;
  }
  CORV_LOG_ERROR(logger, "Could not send control message to node " << format(peerId)
                                                                    << " - connection not established!");
  return kStop;
}

// Dispatch ------------------------------------------------------------------

namespace {

// Issues the connection's next read when the frame's handling is left, by
// whatever way, unless the handling ended the connection (cancel()).
class NextRead {
 public:
  // Holds the connection and handler whose next readPacket the destructor issues.
  NextRead(core::net::TCPConnection* connection, core::net::EventHandler* handler, log4cxx::LoggerPtr logger)
      : connection(connection), handler(handler), logger(std::move(logger)) {}
  // A failure to issue the read is logged, not thrown, because this runs in a destructor.
  ~NextRead() {
    if (connection == nullptr) return;
    try {
      connection->readPacket(handler);
    } catch (...) {
      CORV_LOG_ERROR(logger, "Could not read on from the connection: " << core::lang::CaughtException::message());
    }
  }
  // Used where the handling closed or handed over the connection, or where reading must pause.
  void cancel() { connection = nullptr; }

 private:
  NextRead(const NextRead&) = delete;
  NextRead& operator=(const NextRead&) = delete;
  core::net::TCPConnection* connection;
  core::net::EventHandler* handler;
  log4cxx::LoggerPtr logger;
};

}  // namespace

// Data packets from registered peers skip the message parser and are handled in runs of up to
// kPacketsPerRead. Other frames are parsed and checked; packets are dispatched, and control
// messages pass the sender check before their handlers. Exceptions are logged, and NextRead issues
// the next read unless the handling cancelled it.
void Node::onReadDataPacket(char* buf, int size, TCPConnection* connection) {
  // The frame and the next read are given back however the handling ends.
  std::unique_ptr<char[]> frame(buf);
  NextRead next(connection, this, logger);
  std::unique_ptr<ControlMessage> message;
  // Hands a packet on; the frame buffer is the packet's from then on. A peer
  // that fills a slice's queue faster than it drains waits for it.
  // Returns false when the connection reads on no further here.
  auto deliverPacket = [&](bool data, auto dispatch) {
    layers::QueueBounds::takeDeliveredOverBound();
    bool readNext = dispatch();
    const void* filled = layers::QueueBounds::takeDeliveredOverBound();
    if (!readNext || (data && peerConnections->holdRead(connection, filled))) {
      next.cancel();
      return false;
    }
    return true;
  };
  try {
    ReceivedFrameCheck::DataPacketFields fields;
    // The fast path is only for registered connections; an unregistered one goes through
    // checkFrame, which can close it.
    if (ReceivedFrameCheck::readDataPacketHeader(buf, size, &fields) && !peerConnections->isUnregistered(connection)) {
      // A data packet as nodes write it: no message is built for it. The
      // data packets already received behind it follow here, up to
      // kPacketsPerRead, without a read each; each one's events are
      // processed on this thread before the next is taken, while they are
      // in its cache.
      char* packet = frame.release();
      int32_t packetSize = size;
      // What the passes stage for other nodes leaves once these packets
      // are handled, in one write per connection.
      core::net::TCPConnection::FlushScope flushAtEnd;
      // packets counts the frames handled in this call, the first one included.
      for (int packets = 1;; ++packets) {
        bool more = false;
        {
          // The slice lock and the scheduler capture are held for one packet at a time and
          // released before the next frame is taken.
          core::lang::ReadGuard slices(registry.lock());
          NodeScheduler::Capture capture(scheduler);
          more = deliverPacket(true, [&]() { return dataPacket(connection, fields, packet, packetSize); });
          capture.processHere();
        }
        // After kPacketsPerRead packets, NextRead issues an ordinary read; a handler that stopped
        // reading has already cancelled it.
        if (!more || packets == kPacketsPerRead) return;
        const char* body = connection->receivedFrame(&packetSize);
        // A buffered frame that is not a data packet stays in place and is left for the next read.
        if (body == nullptr || !ReceivedFrameCheck::readDataPacketHeader(body, packetSize, &fields)) return;
        packet = connection->takeReceivedFrame(&packetSize);
        // From here on, the loop owns packet until dataPacket takes it.
        if (packet == nullptr) return;
      }
    }
    message.reset(new ControlMessage());
    ReceivedFrameCheck::Verdict verdict =
        ReceivedFrameCheck::checkFrame(buf, size, !peerConnections->isUnregistered(connection), message.get());
    if (verdict != ReceivedFrameCheck::DISPATCH) {
      frame.reset();
      // A malformed message is dropped and the connection reads on; any other refusal closes the
      // unregistered connection.
      if (verdict == ReceivedFrameCheck::DROP_MALFORMED) {
        CORV_LOG_INFO(logger, "Dropping malformed control message of " << size << " bytes");
        return;
      }
      CORV_LOG_INFO(logger, "Dropping "
                                << (verdict == ReceivedFrameCheck::CLOSE_UNREGISTERED ? "control message"
                                                                                       : "malformed frame")
                                << " of " << size << " bytes on a connection that has not registered - closing it");
      next.cancel();
      // -1 because the connection never registered a node id.
      onDisconnect(connection, -1);
      return;
    }

    if (ReceivedFrameCheck::isPacket(*message)) {
      bool data = message->type() == ControlMessage_Type_DataPacketMessage;
      // The frame buffer moves to the packet handler, so frame no longer frees it.
      deliverPacket(data, [&]() { return dispatchPacket(message.get(), frame.release(), size, connection); });
      return;
    }

    SenderCheck::Kind kind = SenderCheck::kindOf(message->type());
    // OPEN kinds skip the sender check; manager requests and completions must come from the right
    // node.
    if (kind != SenderCheck::OPEN && !admitsSender(*message, kind, connection)) return;
    switch (message->type()) {
      case ControlMessage_Type_RegisterNodeMessage:
        // A refused registration ends reading on this connection.
        if (!registerNode(message->mutable_registernodemessage(), connection)) next.cancel();
        break;
      case ControlMessage_Type_ActionCompletedMessage:
        actionCompleted(message->mutable_actioncompletedmessage());
        break;
      case ControlMessage_Type_CloseConnectionMessage:
        // The frame is freed and reading stops before the connection is closed.
        frame.reset();
        next.cancel();
        closeConnection(connection);
        return;
      case ControlMessage_Type_ShutDownNodeMessage:
        shutDownNode();
        break;
      case ControlMessage_Type_PerfMetricMessage:
        performanceMetric(message->mutable_performanceprobemessage());
        break;
      case ControlMessage_Type_CustomProbeMessage:
        // false because the unique_ptr here owns and frees the message.
        customProbe(message->mutable_customprobemessage(), false);
        break;
      case ControlMessage_Type_LayerSliceControlMessage:
        layerSliceControl(message->mutable_layerslicecontrolmessage());
        break;
      default:
        // The manager's requests but the shut-down are the slice requests
        // (types 1 to 6 and 11 to 13).
        if (kind == SenderCheck::MANAGER_REQUEST) {
          sliceRequests->handleRequest(message.get());
        } else {
          dropRequest(*message);
        }
        break;
    }
  } catch (...) {
    // Requests with a token have been answered where they were handled.
    const int type = message ? static_cast<int>(message->type()) : static_cast<int>(ControlMessage_Type_DataPacketMessage);
    CORV_LOG_ERROR(logger, "Handling control message of type " << type << " failed: "
                                                                << core::lang::CaughtException::message());
  }
}

// Manager requests are admitted from the manager's node as this node knows it, as last recorded,
// or, when lookUpOnce allows, after reading the record again. A completion is admitted only on the
// manager's node, for a token the container awaits from that sender. Anything else is refused with
// a reason.
bool Node::admitsSender(const ControlMessage& message, SenderCheck::Kind kind, TCPConnection* connection) {
  int senderId = peerConnections->senderOf(connection);
  int managerId = nodeIdManager.load();
  std::string why;
  if (kind == SenderCheck::MANAGER_REQUEST) {
    // A manager request from an unregistered sender (-1) or from this node itself is refused.
    if (senderId != -1 && senderId != nodeId) {
      if (senderId == managerId || senderCheck.isRecordedManager(senderId)) return true;
      uint64_t generation = 0;
      if (senderCheck.lookUpOnce(senderId, &generation)) {
        // A new manager's node may be faster than this node's watch on
        // the record: the record decides.
        try {
          int recorded = zookeeperClient->getManagerNodeId();
          // The record's answer is stored with the generation from lookUpOnce.
          senderCheck.setRecordedManager(recorded, generation);
          if (recorded == senderId) return true;
        } catch (...) {
          CORV_LOG_INFO(logger, "Could not read the manager record: " << core::lang::CaughtException::message());
        }
      }
    }
    why = "only the manager's node " + format(managerId) + " sends it";
  } else {
    int token = message.actioncompletedmessage().transactiontoken();
    if (managerId != nodeId) {
      why = "this node does not host the manager";
    } else {
      // Read side, so the container cannot be swapped while awaitsCompletion runs.
      core::lang::ReadGuard lock(managerReConfigurationLock);
      if (managerContainer != nullptr && senderId != -1 && managerContainer->awaitsCompletion(token, senderId)) {
        return true;
      }
      why = "the manager sent it no request with TxToken: " + std::to_string(token);
    }
  }
  // The refusal goes to the sender check with the sender, message type and reason.
  senderCheck.refuse(senderId, message.type(), why);
  return false;
}

void Node::dropRequest(const ControlMessage& message) {
  CORV_LOG_INFO(logger, "No handler for control message of type " << static_cast<int>(message.type())
                                                                   << " on this node - dropping it");
}

void Node::onReadWriteError(char* errorMessage, TCPConnection* connection) {
  // Errors on connections not in this pool, or after release() has cleared it, are ignored.
  if (tcpConnectionPool == nullptr || !tcpConnectionPool->hasConnection(connection)) return;
  int peerId = peerConnections->nodeIdOf(connection);
  bool closedHere = connection->isMarkedForClosing();
  // A connection this node closed itself and that has no peer id needs nothing more.
  if (peerId == -1 && closedHere) return;  // cleaned up when it was closed
  if (peerId != -1 && !closedHere) {
    bool manager = peerId == nodeIdManager.load();
    // With abortOnCrashMaster or abortOnCrashWorker set, a network error on a registered peer's
    // connection that this node did not close throws instead of cleaning up.
    if ((manager && abortOnCrashMaster) || (!manager && abortOnCrashWorker)) {
      throw new core::io::IOException(std::string("Network error: ") + errorMessage + " with connection to node " +
                                      format(peerId));
    }
  }
  // The pool index is taken now, so the posted handler can tell whether the slot still holds this
  // connection.
  int index = connection->getIndex();
  // The disconnect runs later on the I/O pool, not inside the failing I/O callback.
  boost::asio::post(*threadPoolIO->getIoService(), [this, connection, index, peerId] {
    // Only a connection that is still in its pool slot has not been
    // deleted meanwhile.
    if (peerConnections->isPooled(connection, index)) onDisconnect(connection, peerId);
  });
}

// Completions ---------------------------------------------------------------

void Node::actionCompletedRPC(ActionCompletedMessage_Result result, int transactionToken, char* payload) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_ActionCompletedMessage);
  ActionCompletedMessage* completion = message.mutable_actioncompletedmessage();
  completion->set_result(result);
  completion->set_transactiontoken(transactionToken);
  // A null payload is sent as an empty string.
  completion->set_payload(payload != nullptr ? payload : "");
  CORV_LOG_TRACE(logger, "Sending TxToken: " << transactionToken << " - " << completion->payload());
  // On the manager's own node the completion does not go through the network.
  if (nodeId == nodeIdManager.load()) {
    actionCompleted(completion);
    return;
  }
  try {
    // deleteMessage is false; the resend path copies the stack message when it needs to.
    sendControlMessage(&message, nodeIdManager.load(), false);
  } catch (core::lang::Throwable*) {
    CORV_LOG_ERROR(logger, "Could not send action completion of TxToken: " << transactionToken << " - "
                                                                           << core::lang::CaughtException::message());
  }
}

void Node::actionCompleted(ActionCompletedMessage* actionCompletedMessage) {
  int token = actionCompletedMessage->transactiontoken();
  CORV_LOG_TRACE(logger, "Received TxToken: " << token);
  std::vector<char> payload = SliceRequests::cText(actionCompletedMessage->payload());
  // The record is created on the heap and owned by the posted handler, then by the queue.
  utils::ActionCompletedRecord* record = new utils::ActionCompletedRecord(
      actionCompletedMessage->result() == ActionCompletedMessage_Result_SUCCESS, token, payload.data());
  // Never delivered on this thread: a handler answering under the slice
  // lock, or a control API request under its own locks, must not call into
  // the manager.
  boost::asio::post(*threadPoolIO->getIoService(), [this, record] { processingActionCompletedRecord(record); });
}

// Queues the record. The thread that wins the try-lock then delivers queued records in order until
// the queue is empty; a thread that loses leaves its record to the winner. Each delivery takes the
// read side of managerReConfigurationLock, outside the queue lock.
void Node::processingActionCompletedRecord(utils::ActionCompletedRecord* actionCompletedRecord) {
  {
    SpinGuard queue(actionCompletedRecordQueueLock);
    actionCompletedRecordQueue.push_back(actionCompletedRecord);
  }
  // Another thread delivering takes this record too.
  if (!processingActionCompletedRecordsLock.tryLock()) return;
  // adopt_lock takes over the mutex already acquired by tryLock.
  core::lang::Guard<core::lang::Lock> deliverer(processingActionCompletedRecordsLock, std::adopt_lock);
  for (;;) {
    std::unique_ptr<utils::ActionCompletedRecord> record;
    {
      SpinGuard queue(actionCompletedRecordQueueLock);
      if (actionCompletedRecordQueue.empty()) {
        // Given up while no record can be appended: one appended after this
        // finds the mutex free and is delivered by its own thread.
        deliverer.release();
        return;
      }
      // The unique_ptr frees the record after its delivery, however that ends.
      record.reset(actionCompletedRecordQueue.front());
      actionCompletedRecordQueue.pop_front();
    }

    // Taken per record, so a change of manager can run between two completions.
    core::lang::ReadGuard manager(managerReConfigurationLock);
    if (managerContainer != nullptr) {
      // One completion's failure is logged; the records behind it are
      // still delivered.
      try {
        managerContainer->onActionCompleted(record->isSuccess(), record->getTransactionToken(),
                                            std::string(record->getPayload()));
      } catch (...) {
        CORV_LOG_ERROR(logger, "Delivering the completion of TxToken: " << record->getTransactionToken()
                                                                        << " failed: "
                                                                        << core::lang::CaughtException::message());
      }
    } else {
      CORV_LOG_DEBUG(logger, "No manager container - dropping completion of TxToken: "
                                 << record->getTransactionToken());
    }
  }
}

// Slice requests ------------------------------------------------------------

void Node::deployOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                  int transactionToken) {
  // SliceRequests builds the slice requests and their answers; these methods forward to it.
  sliceRequests->deployOperatorSliceRPC(targetNodeId, operatorId, sliceId, sliceUId, transactionToken);
}

void Node::removeOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                  int transactionToken) {
  sliceRequests->removeOperatorSliceRPC(targetNodeId, operatorId, sliceId, sliceUId, transactionToken);
}

void Node::launchOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                  CloudControl::LaunchTeardownMode launchTeardownMode, int transactionToken) {
  sliceRequests->launchOperatorSliceRPC(targetNodeId, operatorId, sliceId, sliceUId, launchTeardownMode,
                                        transactionToken);
}

void Node::tearDownOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                    CloudControl::LaunchTeardownMode launchTeardownMode, int transactionToken) {
  sliceRequests->tearDownOperatorSliceRPC(targetNodeId, operatorId, sliceId, sliceUId, launchTeardownMode,
                                          transactionToken);
}

void Node::wireOperatorSliceRPC(int targetNodeId, bool eventOrState, bool wireOrUnwire, int nodeIdSrc,
                                int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc, int nodeIdDest,
                                int operatorIdDest, int sliceIdDest, int sliceUIdDest, int transactionToken) {
  sliceRequests->wireOperatorSliceRPC(targetNodeId, eventOrState, wireOrUnwire, nodeIdSrc, operatorIdSrc, sliceIdSrc,
                                      sliceUIdSrc, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest,
                                      transactionToken);
}

void Node::syncOperatorSliceRPC(int nodeIdSrc, int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc, int nodeIdDest,
                                int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                                bool stopProcssingOnSourceSliceOnCompletion, int transactionToken) {
  sliceRequests->syncOperatorSliceRPC(nodeIdSrc, operatorIdSrc, sliceIdSrc, sliceUIdSrc, nodeIdDest, operatorIdDest,
                                      sliceIdDest, sliceUIdDest, stopProcssingOnSourceSliceOnCompletion,
                                      transactionToken);
}

void Node::updateParameterRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId, char* key, char* value) {
  sliceRequests->updateParameterRPC(targetNodeId, operatorId, sliceId, sliceUId, key, value);
}

void Node::checkpointOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                      int transactionToken) {
  sliceRequests->checkpointOperatorSliceRPC(targetNodeId, operatorId, sliceId, sliceUId, transactionToken);
}

void Node::recoverOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                   int transactionToken) {
  sliceRequests->recoverOperatorSliceRPC(targetNodeId, operatorId, sliceId, sliceUId, transactionToken);
}

void Node::deployOperatorSlice(DeployOperatorMessage* m) { sliceRequests->deployOperatorSlice(m); }

void Node::removeOperatorSlice(RemoveOperatorMessage* m) { sliceRequests->removeOperatorSlice(m); }

void Node::launchOperatorSlice(LaunchOperatorMessage* m) { sliceRequests->launchOperatorSlice(m); }

void Node::tearDownOperatorSlice(TearDownOperatorMessage* m) { sliceRequests->tearDownOperatorSlice(m); }

void Node::wireOperatorSlice(WireOperatorMessage* m) { sliceRequests->wireOperatorSlice(m); }

void Node::wireOperatorSliceEvent(WireOperatorMessage* m) { sliceRequests->wireOperatorSliceEvent(m); }

void Node::wireOperatorSliceState(WireOperatorMessage* m) { sliceRequests->wireOperatorSliceState(m); }

void Node::syncOperatorSlice(SyncOperatorMessage* m) { sliceRequests->syncOperatorSlice(m); }

void Node::updateParameter(UpdateParameterMessage* m) { sliceRequests->updateParameter(m); }

void Node::checkpointOperatorSlice(CheckpointOperatorMessage* m) { sliceRequests->checkpointOperatorSlice(m); }

void Node::recoverOperatorSlice(RecoverOperatorMessage* m) { sliceRequests->recoverOperatorSlice(m); }

// Turns a bool answer into an ActionCompletedMessage result, with the text as its payload.
void Node::answer(bool success, int transactionToken, const std::string& text) {
  std::vector<char> payload = SliceRequests::cText(text);
  actionCompletedRPC(success ? ActionCompletedMessage_Result_SUCCESS : ActionCompletedMessage_Result_FAILED,
                     transactionToken, payload.data());
}

// Layer slice control -------------------------------------------------------

void Node::layerSliceControlRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                LayerSliceControlMessage* layerSliceControlMessage) {
  // The caller's message is addressed in place, before local use or copying.
  layerSliceControlMessage->set_nodeid(targetNodeId);
  layerSliceControlMessage->set_operatorid(operatorId);
  layerSliceControlMessage->set_sliceid(sliceId);
  layerSliceControlMessage->set_sliceuid(sliceUId);
  // A local target is handled on this thread, with the container looked up without taking the
  // slice lock.
  if (targetNodeId == nodeId) {
    // The caller may hold the read side of the slice lock.
    OperatorContainer* container = registry.containerOfSliceUIdHeld(sliceUId);
    if (container == nullptr) {
      CORV_LOG_ERROR(
          logger, "No operator found with operatorId: " << operatorId << SliceRequests::sliceText(sliceId, sliceUId));
      return;
    }
    CORV_LOG_DEBUG(logger, "Controlling layer/slice with " << Directory::getInstance()->getOperatorName(operatorId)
                                                           << SliceRequests::sliceText(sliceId, sliceUId));
    container->layerSliceControl(sliceUId, layerSliceControlMessage);
    return;
  }
  ControlMessage message;
  message.set_type(ControlMessage_Type_LayerSliceControlMessage);
  // The caller keeps its message, which is copied into a stack envelope for sending.
  message.mutable_layerslicecontrolmessage()->CopyFrom(*layerSliceControlMessage);
  sendControlMessage(&message, targetNodeId, false);
}

void Node::layerSliceControl(LayerSliceControlMessage* layerSliceControlMessage) {
  int operatorId = layerSliceControlMessage->operatorid();
  int sliceId = layerSliceControlMessage->sliceid();
  int sliceUId = layerSliceControlMessage->sliceuid();
  // Read side for both the lookup and the control call; released early only to log a miss.
  core::lang::ReadGuard lock(registry.lock());
  OperatorContainer* container = registry.containerOfSliceUId(sliceUId);
  if (container == nullptr) {
    lock.release();
    CORV_LOG_ERROR(logger,
                   "No operator found with operatorId: " << operatorId << SliceRequests::sliceText(sliceId, sliceUId));
    return;
  }
  CORV_LOG_DEBUG(logger, "Controlling layer/slice " << Directory::getInstance()->getOperatorName(operatorId)
                                                    << SliceRequests::sliceText(sliceId, sliceUId));
  container->layerSliceControl(sliceUId, layerSliceControlMessage);
}

// Operator containers -------------------------------------------------------

interface::OperatorConfigImpl* Node::getOperatorConfigImpl(int operatorId) {
  // Reads the operator's record by its registered name. A RuntimeException pointer passes through
  // unchanged, and any other Throwable pointer becomes one naming the operator. The caller owns
  // the returned config object.
  std::string name = Directory::getInstance()->getOperatorName(operatorId);
  core::util::Config* record;
  try {
    record = zookeeperClient->getOperatorConfig(name);
  } catch (core::lang::RuntimeException*) {
    throw;
  } catch (core::lang::Throwable*) {
    throw new core::lang::RuntimeException("Could not read the record of operator " + name + ": " +
                                           core::lang::CaughtException::message());
  }
  // A NUL-terminated copy of the name for the char* constructor argument.
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return new interface::OperatorConfigImpl(text.data(), this, record);
}

void Node::addOperatorContainer(int operatorId, OperatorContainer* container) {
  // Write side, so filing a container excludes packets and timers that read the registry.
  core::lang::WriteGuard lock(registry.lock());
  registry.fileContainer(operatorId, container);
}

void Node::addSliceUId(int sliceUId, int operatorId) {
  core::lang::WriteGuard lock(registry.lock());
  OperatorContainer* container = registry.containerOfOperator(operatorId);
  // A uid for an operator without a container is ignored.
  if (container != nullptr) registry.setSliceUId(sliceUId, container);
}

void Node::removeSliceUId(int sliceUId) {
  {
    core::lang::WriteGuard lock(registry.lock());
    registry.unfileSliceUId(sliceUId);
  }
  // Before the slice's container goes: no read of its adapter connections
  // may complete into it afterwards.
  adapterConnections->closeSlice(sliceUId);
}

// Processing scheduler ------------------------------------------------------

bool Node::submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) {
  // Scheduling of slice work goes to NodeScheduler.
  return scheduler->submitProcessingTask(operatorSliceContainer, priority);
}

void Node::removeProcessingTask(OperatorSliceContainer* operatorSliceContainer) {
  scheduler->removeProcessingTask(operatorSliceContainer);
}

bool Node::submitGeneratorTask(OperatorSliceContainer* operatorSliceContainer, int interval) {
  return scheduler->submitGeneratorTask(operatorSliceContainer, interval);
}

// Timers --------------------------------------------------------------------

boost::asio::io_context& Node::getIoLoop() { return *threadPoolIO->getIoService(); }

// poolId appears only in the log line.
int64_t Node::onHeartBeat(int poolId) {
  if (!shutDownEnabled.load()) return kStop;
  CORV_LOG_INFO(loggerHeartbeat, "Heart beat / liveness checker with threadPool ID: " << poolId);
  return kHeartBeatIntervalMicros;
}

int64_t Node::onBatchFlush() {
  if (!shutDownEnabled.load()) return kStop;
  {
    // Batches held since before this moment are flushed: with a 500 µs timeout, those held longer
    // than 500 µs.
    int64_t before = utils::BufferBatch::nowMicros() - sendingBatchTimeout;
    core::lang::ReadGuard lock(registry.lock());
    for (OperatorContainer* container : registry.containers()) container->flushHeldBatches(before);
  }
  // The next tick comes after twenty timeouts, but no sooner than 10 ms: a 100 µs timeout gives
  // max(10000, 2000) = 10000 µs, and a 1000 µs timeout gives 20000 µs.
  return std::max<int64_t>(kMinBatchFlushMicros, static_cast<int64_t>(sendingBatchTimeout) * kBatchFlushTimeouts);
}

// Drives the manager's timer under the read side of managerReConfigurationLock.
int64_t Node::onTimerMaster(int interval) {
  if (!shutDownEnabled.load()) return kStop;
  {
    core::lang::ReadGuard lock(managerReConfigurationLock);
    // The chain ends with the manager.
    if (managerContainer == nullptr) return kStop;
    try {
      managerContainer->onTimer();
    } catch (...) {
      // One tick's failure does not end the chain.
      CORV_LOG_ERROR(logger, "Manager timer failed: " << core::lang::CaughtException::message());
    }
  }
  // A negative delay, such as -1, stops the chain after the first tick.
  return interval < 0 ? kStop : interval;
}

void Node::startPerformanceMetrics() {
  // exchange makes this run once in the node's life; later registrations of the manager's node do
  // not restart the reports.
  if (performanceMetricsStarted.exchange(true)) return;
  int interval = performanceMetricsInterval;
  performanceReport->start(0, [this, interval] { return performanceMetrics(interval); });
}

int64_t Node::performanceMetrics(int interval) {
  if (!shutDownEnabled.load()) return kStop;
  try {
    collectPerformanceMetrics();
  } catch (...) {
    // One report's failure does not end the chain.
    CORV_LOG_ERROR(logger, "Collecting the performance report failed: " << core::lang::CaughtException::message());
  }
  // A negative interval re-arms with 0.
  return std::max(0, interval);
}

// Probes --------------------------------------------------------------------

void Node::collectPerformanceMetrics() {
  int managerId = nodeIdManager.load();
  // On the manager's node, a report is built only while a container exists to read it.
  if (managerId == nodeId) {
    // Without a manager container nobody reads the report.
    core::lang::ReadGuard lock(managerReConfigurationLock);
    if (managerContainer == nullptr) return;
  }
  ControlMessage message;
  message.set_type(ControlMessage_Type_PerfMetricMessage);
  PerformanceProbeMessage* report = message.mutable_performanceprobemessage();
  report->set_timestamp(core::util::StopWatch::getTimestamp());
  report->set_nodeid(nodeId);
  // CPU and network figures are added first, then each slice's, under the read side of the slice
  // lock.
  cpuProbeReader->report(report);
  networkProbeReader->report(report);
  {
    core::lang::ReadGuard lock(registry.lock());
    for (OperatorContainer* container : registry.containers()) container->collectPerformanceMetrics(report);
  }
  if (managerId == nodeId) {
    // The local report is handed over directly instead of being sent.
    performanceMetric(report);
    return;
  }
  try {
    // A Throwable pointer from the send is logged at INFO, and the next tick builds a new report.
    sendControlMessage(&message, managerId, false);
  } catch (core::lang::Throwable*) {
    CORV_LOG_INFO(logger, "Could not send performance report to node " << format(managerId) << ": "
                                                                       << core::lang::CaughtException::message());
  }
}

void Node::performanceMetric(PerformanceProbeMessage* performanceProbeMessage) {
  core::lang::ReadGuard lock(managerReConfigurationLock);
  if (managerContainer != nullptr) managerContainer->performanceMetric(performanceProbeMessage);
}

void Node::customProbeRPC(int sliceUId, void* buf, int size) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_CustomProbeMessage);
  CustomProbeMessage* probe = message.mutable_customprobemessage();
  probe->set_sliceuid(sliceUId);
  // A negative size sends an empty message.
  probe->set_message(buf, static_cast<size_t>(std::max(0, size)));
  int managerId = nodeIdManager.load();
  if (managerId == nodeId) {
    // For a local manager, a heap copy is posted to the I/O pool, so the manager does not get the
    // probe on the caller's thread; customProbe deletes the copy.
    CustomProbeMessage* copy = new CustomProbeMessage(*probe);
    boost::asio::post(*threadPoolIO->getIoService(), [this, copy] { customProbe(copy, true); });
    return;
  }
  try {
    sendControlMessage(&message, managerId, false);
  } catch (core::lang::Throwable*) {
    CORV_LOG_INFO(logger, "Could not send custom probe to node " << format(managerId) << ": "
                                                                 << core::lang::CaughtException::message());
  }
}

void Node::customProbe(CustomProbeMessage* customProbeMessage, bool deleteMessage) {
  // Takes ownership only when asked: true for the posted local copy, false for a message that
  // onReadDataPacket owns.
  std::unique_ptr<CustomProbeMessage> owned(deleteMessage ? customProbeMessage : nullptr);
  core::lang::ReadGuard lock(managerReConfigurationLock);
  if (managerContainer != nullptr) managerContainer->onCustomProbe(customProbeMessage);
}

// Data and state packets ----------------------------------------------------

void Node::writePacket(TCPConnection* connection, ControlMessage* header, std::list<utils::BufferGC*>* buffersGC,
                       int totalSize) {
  // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so it must run
  // first.
  int headerSize = static_cast<int>(header->ByteSizeLong());
  // A packet header is a few varints: it is serialised on the stack.
  char onStack[128];
  std::unique_ptr<char[]> onHeap;
  char* headerBytes = onStack;
  // Headers over 128 bytes are serialised on the heap.
  if (headerSize > static_cast<int>(sizeof(onStack))) {
    onHeap.reset(new char[headerSize]);
    headerBytes = onHeap.get();
  }
  header->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(headerBytes));
  // The declared total counts header and payload: a 12-byte header with 1000 payload bytes gives
  // 1012.
  connection->sendPacket(headerBytes, headerSize, buffersGC, headerSize + totalSize, this);
}

namespace {

// The serialised header of the last data packet this thread sent: its
// bytes depend on the destination operator, slice and payload size alone,
// and a thread's packets mostly repeat them (every packet of a batch of one
// event of a fixed size), so the header is built and serialised only when
// they change.
struct DataPacketHeader {
  int32_t operatorId = 0;
  int32_t sliceId = 0;
  // -1 differs from any non-negative size, so the first packet on each thread builds a header.
  int32_t payloadSize = -1;  // none yet
  int32_t size = 0;
  char bytes[64];
};
// Per thread, so senders neither share nor lock it.
thread_local DataPacketHeader lastDataPacketHeader;

}  // namespace

void Node::dataPacketRPC(int peerId, int operatorId, int sliceId, std::list<utils::BufferGC*>* buffersGC,
                         int totalSize) {
  CORV_LOG_TRACE(logger, "Sending data packet with size " << totalSize << " to "
                                                          << Directory::getInstance()->formatTuple(peerId, operatorId,
                                                                                                   sliceId));
  // A local destination goes straight to the operator container, with no header or connection.
  if (peerId == nodeId) {
    // The sender holds the read side of sliceReConfigurationLock (a
    // processing visit); taking it again could wait behind a writer.
    OperatorContainer* container = registry.containerOfOperatorHeld(operatorId);
    if (container == nullptr) {
      CORV_LOG_INFO(logger, "No operator w/ operatorId: " << operatorId
                                                          << " found for received data packet. Dropping packet");
      return;
    }
    container->processEventBatch(buffersGC, sliceId);
    return;
  }
  TCPConnection* connection = peerConnections->acquirePacketConnection(false, peerId, operatorId, sliceId, -1);
  // Without a packet connection, the method returns without sending.
  if (connection == nullptr) return;
  // Held for this write, however it ends.
  auto held = core::lang::makeScopeGuard([this, connection] { peerConnections->releasePacketConnection(connection); });
  DataPacketHeader& last = lastDataPacketHeader;
  // Rebuilt only when the operator, slice or payload size differs from this thread's last packet;
  // a run of same-size packets to one slice serialises the header once.
  if (last.payloadSize != totalSize || last.operatorId != operatorId || last.sliceId != sliceId) {
    ControlMessage header;
    header.set_type(ControlMessage_Type_DataPacketMessage);
    DataPacketMessage* packet = header.mutable_datapacketmessage();
    packet->set_operatoriddest(operatorId);
    packet->set_sliceiddest(sliceId);
    packet->set_payloadsize(totalSize);
    int size = static_cast<int>(header.ByteSizeLong());
    // A header that does not fit the 64-byte cache goes through writePacket, and the cache is left
    // as it was.
    if (size > static_cast<int>(sizeof(last.bytes))) {
      writePacket(connection, &header, buffersGC, totalSize);
      return;
    }
    header.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(last.bytes));
    last.operatorId = operatorId;
    last.sliceId = sliceId;
    last.payloadSize = totalSize;
    last.size = size;
  }
  // Data packets do not wait for their write: a lost one is dropped as a
  // failed write's would be, and the connection's failure is reported.
  connection->stagePacket(last.bytes, last.size, buffersGC, last.size + totalSize, this);
}

void Node::deliverLocalEvents(int peerId, int operatorId, int sliceId, utils::BufferGC* const* handles, int count,
                              int totalSize) {
  if (peerId != nodeId) {
    // Other destinations take DataPacketSender's own path.
    DataPacketSender::deliverLocalEvents(peerId, operatorId, sliceId, handles, count, totalSize);
    return;
  }
  CORV_LOG_TRACE(logger, "Delivering " << count << " local events with size " << totalSize << " to "
                                       << Directory::getInstance()->formatTuple(peerId, operatorId, sliceId));
  // Looked up without taking the lock, as in dataPacketRPC.
  OperatorContainer* container = registry.containerOfOperatorHeld(operatorId);
  if (container == nullptr) {
    CORV_LOG_INFO(logger, "No operator w/ operatorId: " << operatorId
                                                        << " found for received data packet. Dropping packet");
    return;
  }
  container->processEventHandles(handles, count, sliceId);
}

// Returns false only when no packet connection to the peer is available; local and sent packets
// return true.
bool Node::statePacketRPC(int peerId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                          std::list<utils::BufferGC*>* buffersGC, int totalSize, int transactionToken) {
  CORV_LOG_TRACE(logger, "Sending state packet with size "
                             << totalSize << " to "
                             << Directory::getInstance()->formatTuple(peerId, operatorId, sliceId, sliceUId));
  if (peerId == nodeId) {
    // The sender holds the read side of sliceReConfigurationLock (its
    // slice's checkpoint point).
    OperatorContainer* container = registry.containerOfOperatorHeld(operatorId);
    // A local packet for an operator without a container is dropped but still reported as handled.
    if (container == nullptr) return true;
    container->updateState(sliceUId, bucketIndex, buffersGC, transactionToken);
    return true;
  }
  TCPConnection* connection = peerConnections->acquirePacketConnection(true, peerId, operatorId, sliceId, sliceUId);
  if (connection == nullptr) return false;
  auto held = core::lang::makeScopeGuard([this, connection] { peerConnections->releasePacketConnection(connection); });
  ControlMessage header;
  header.set_type(ControlMessage_Type_StatePacketMessage);
  StatePacketMessage* packet = header.mutable_statepacketmessage();
  packet->set_operatoriddest(operatorId);
  packet->set_sliceiddest(sliceId);
  packet->set_sliceuiddest(sliceUId);
  packet->set_bucketindex(bucketIndex);
  packet->set_payloadsize(totalSize);
  packet->set_transactiontoken(transactionToken);
  // Sent whole when header plus payload fit within maxFrameSize.
  if (static_cast<int64_t>(header.ByteSizeLong()) + totalSize <= peerSettings.maxFrameSize) {
    writePacket(connection, &header, buffersGC, totalSize);
    return true;
  }
  // Larger than a frame the peer takes (every node has the same limit):
  // in parts, one after the other on this connection.
  packet->set_bucketsize(totalSize);
  StatePacketParts::cut(*buffersGC, totalSize, StatePacketParts::partPayloadLimit(peerSettings.maxFrameSize),
                        [&](int offset, std::list<utils::BufferGC*>* views, int size) {
                          packet->set_partoffset(offset);
                          packet->set_payloadsize(size);
                          writePacket(connection, &header, views, size);
                        });
  return true;
}

// Checks the declared payload against the body. A data packet is then handled under the slice lock
// with scheduler capture; a state packet takes buf. Only the data path can ask to stop reading.
bool Node::dispatchPacket(ControlMessage* message, char* buf, int size, TCPConnection* connection) {
  bool data = message->type() == ControlMessage_Type_DataPacketMessage;
  if (!ReceivedFrameCheck::payloadFits(*message, size)) {
    CORV_LOG_INFO(logger, "Dropping " << (data ? "data" : "state") << " packet with payload size "
                                      << ReceivedFrameCheck::payloadSize(*message)
                                      << " in a body of " << size << " bytes");
    delete[] buf;
    return true;
  }
  if (data) {
    const DataPacketMessage& packet = message->datapacketmessage();
    ReceivedFrameCheck::DataPacketFields fields;
    fields.operatorId = packet.operatoriddest();
    fields.sliceId = packet.sliceiddest();
    fields.payloadSize = packet.payloadsize();
    core::lang::ReadGuard slices(registry.lock());
    NodeScheduler::Capture capture(scheduler);
    const bool readNext = dataPacket(connection, fields, buf, size);
    capture.processHere();
    return readNext;
  }
  // buf is passed both as the payload region and as the batch that the handler frees.
  statePacket(connection, message->mutable_statepacketmessage(), buf, size, buf);
  return true;
}

bool Node::dataPacket(TCPConnection* connection, const ReceivedFrameCheck::DataPacketFields& fields, void* buf,
                      int size) {
  void* bufBatch = buf;
  int operatorId = fields.operatorId;
  int sliceId = fields.sliceId;
  int32_t payloadSize = fields.payloadSize;
  CORV_LOG_TRACE(logger, "Received data packet with size "
                             << size << " for operator " << Directory::getInstance()->formatOperatorId(operatorId)
                             << (sliceId != -1 ? " and sliceId: " + std::to_string(sliceId) : std::string()));
  // A negative or oversized declared payload drops the frame, and reading goes on.
  if (payloadSize < 0 || payloadSize > size) {
    CORV_LOG_INFO(logger, "Dropping data packet with payload size " << payloadSize << " in a body of " << size
                                                                    << " bytes");
    delete[] static_cast<char*>(bufBatch);
    return true;
  }
  // The payload is the tail of the body: a 100-byte body with an 80-byte payload starts at offset
  // 20.
  void* bufPayload = static_cast<char*>(buf) + size - payloadSize;
  bool readNext = true;
  // In enqueue-read-process mode the packet is appended, the oldest queued packet is taken out for
  // processing, and the next read is issued before processing starts.
  if (!connectionReadMode) {
    SpinGuard queue(fifoPacketQueueLock);
    fifoPacketQueue.push_back(new DataPacket(operatorId, sliceId, payloadSize, bufPayload, bufBatch));
    DataPacket* oldest = fifoPacketQueue.front();
    fifoPacketQueue.pop_front();
    operatorId = oldest->getOperatorId();
    sliceId = oldest->getSliceId();
    payloadSize = oldest->getPayloadSize();
    bufPayload = oldest->getBufPayload();
    bufBatch = oldest->getBufBatch();
    delete oldest;
    queue.release();
    // The next frame is read while this one is processed.
    connection->readPacket(this, true);
    // The read was issued above, so the caller must not issue another.
    readNext = false;
  }
  // The caller holds the read side of the slice lock (through the packet
  // dispatch, out of the analysis' sight).
  OperatorContainer* container = registry.containerOfOperatorHeld(operatorId);
  if (container == nullptr) {
    CORV_LOG_INFO(logger, "No operator w/ operatorId: " << operatorId
                                                        << " found for received data packet. Dropping packet");
    // With no container, the batch buffer is freed here.
    delete[] static_cast<char*>(bufBatch);
    return readNext;
  }
  // The layer takes over the frame buffer.
  container->processEventBatch(bufPayload, payloadSize, bufBatch, sliceId);
  return readNext;
}

void Node::statePacket(TCPConnection* connection, StatePacketMessage* statePacketMessage, void* buf, int size,
                       void* batch) {
  CORV_LOG_DEBUG(logger, "Received state packet with size " << size);
  // frame frees the batch buffer on every return that does not hand it over.
  std::unique_ptr<char[]> frame(static_cast<char*>(batch));
  int sliceUId = statePacketMessage->sliceuiddest();
  int bucketIndex = statePacketMessage->bucketindex();
  int32_t payloadSize = statePacketMessage->payloadsize();
  // The same bound check as for data packets.
  if (payloadSize < 0 || payloadSize > size) {
    CORV_LOG_INFO(logger, "Dropping state packet with payload size " << payloadSize << " in a body of " << size
                                                                     << " bytes");
    return;
  }
  char* payload = static_cast<char*>(buf) + size - payloadSize;
  // A packet carrying partoffset or bucketsize is one part of a bucket that was too large for one
  // frame.
  bool part = statePacketMessage->has_partoffset() || statePacketMessage->has_bucketsize();
  if (!part) {
    // A whole bucket is handed over under the read lock if its slice is filed here.
    core::lang::ReadGuard lock(registry.lock());
    OperatorContainer* container = registry.containerOfSliceUId(sliceUId);
    if (container == nullptr) return;
    // The layer takes over the frame buffer.
    container->updateState(sliceUId, bucketIndex, payload, payloadSize, frame.release(),
                           statePacketMessage->transactiontoken());
    return;
  }
  {
    // Parts are kept only for a slice that is here.
    core::lang::ReadGuard lock(registry.lock());
    // Parts for a slice that is not filed here are not kept.
    if (registry.containerOfSliceUId(sliceUId) == nullptr) return;
  }
  std::unique_ptr<char[]> bucket;
  std::string why;
  std::string dropped;
  StatePacketParts::Outcome outcome =
      statePacketParts.add(connection, *statePacketMessage, payload, payloadSize, &bucket, &why, &dropped);
  // A non-empty dropped text reports an unfinished state that add discarded.
  if (!dropped.empty()) {
    CORV_LOG_WARN(logger, "Dropping the unfinished state of slice uid " << sliceUId << ", " << dropped);
  }
  if (outcome == StatePacketParts::DROPPED) {
    CORV_LOG_WARN(logger, "Dropping part of the state of slice uid " << sliceUId << " (bucket " << bucketIndex
                                                                      << ") - " << why);
    return;
  }
  // More parts are due; frame frees this part's buffer on return.
  if (outcome == StatePacketParts::INCOMPLETE) return;
  // The completed bucket lives in its own buffer, so the last part's frame can go.
  frame.reset();
  int32_t bucketSize = statePacketMessage->bucketsize();
  CORV_LOG_DEBUG(logger, "State of slice uid " << sliceUId << " (bucket " << bucketIndex << ") arrived in parts: "
                                               << bucketSize << " bytes");
  // The slice may have gone meanwhile, so it is looked up again.
  core::lang::ReadGuard lock(registry.lock());
  OperatorContainer* container = registry.containerOfSliceUId(sliceUId);
  if (container == nullptr) return;
  // The layer takes over the bucket's buffer.
  char* bytes = bucket.release();
  // bytes is both the payload and the buffer the layer frees.
  container->updateState(sliceUId, bucketIndex, bytes, bucketSize, bytes, statePacketMessage->transactiontoken());
}

// The node's own raw adapter write and read do nothing.
void Node::writeDataAdapter(void* /*buf*/, int /*size*/, int /*sourceId*/) {}

void Node::readDataAdapter(void* /*buf*/, int /*size*/, int /*sourceId*/) {}

// Adapter connections -------------------------------------------------------

int Node::connectToAdapter(TCPConnectionPool* pool, char* hostname, int port) {
  // AdapterConnections keeps the adapter connections; these methods forward to it with the pool
  // the connection belongs to.
  return adapterConnections->connectToAdapter(pool, hostname, port);
}

int Node::connectToAdapterManager(TCPConnectionPool* pool, char* hostname, int port) {
  return adapterConnections->connectToAdapterManager(pool, hostname, port);
}

// Called by the manager container's destructor before the manager goes.
void Node::closeAdapterManager() { adapterConnections->closeManager(); }

core::net::TCPServer* Node::bindAdapter(utils::ConnectToken* token, char* hostname, int port) {
  return adapterConnections->bindAdapter(token, hostname, port);
}

void Node::disconnectAdapterManager(TCPConnectionPool* pool, int sourceId) {
  adapterConnections->disconnectAdapterManager(pool, sourceId);
}

void Node::disconnectAdapterOperator(TCPConnectionPool* pool, int sliceUId, int sourceId) {
  adapterConnections->disconnectAdapterOperator(pool, sliceUId, sourceId);
}

void Node::onConnectAdapterManager(TCPConnection* connection, int portId) {
  adapterConnections->onConnectAdapterManager(connection, portId);
}

void Node::onConnectAdapterOperator(TCPConnection* connection, int portId, int sliceUId) {
  adapterConnections->onConnectAdapterOperator(connection, portId, sliceUId);
}

void Node::onReadDataAdapterManager(TCPConnection* connection, char* buf, int size) {
  adapterConnections->onReadDataAdapterManager(connection, buf, size);
}

void Node::onReadDataAdapterOperator(TCPConnection* connection, int sliceUId, char* buf, int size) {
  adapterConnections->onReadDataAdapterOperator(connection, sliceUId, buf, size);
}

void Node::onReadWriteErrorAdapterManager(TCPConnectionPool* pool, TCPConnection* connection, char* errorMessage) {
  adapterConnections->onReadWriteErrorAdapterManager(pool, connection, errorMessage);
}

void Node::onReadWriteErrorAdapterOperator(TCPConnectionPool* pool, TCPConnection* connection, int sliceUId,
                                           char* errorMessage) {
  adapterConnections->onReadWriteErrorAdapterOperator(pool, connection, sliceUId, errorMessage);
}

void Node::onDisconnectAdapterManager(TCPConnectionPool* pool, TCPConnection* connection) {
  adapterConnections->onDisconnectAdapterManager(pool, connection);
}

void Node::onDisconnectAdapterOperator(TCPConnectionPool* pool, TCPConnection* connection, int sliceUId) {
  adapterConnections->onDisconnectAdapterOperator(pool, connection, sliceUId);
}

void Node::managerConnectedAdapter(int portId, int sourceId) {
  // managerHeld() is used here without taking managerReConfigurationLock.
  if (managerHeld() != nullptr) managerHeld()->onConnectAdapter(portId, sourceId);
}

void Node::managerReadAdapter(char* buf, int size, int sourceId) {
  if (managerHeld() != nullptr) managerHeld()->onReadAdapter(buf, size, sourceId);
}

void Node::managerDisconnectedAdapter(int sourceId) {
  if (managerHeld() != nullptr) managerHeld()->onDisconnectAdapter(sourceId);
}

void Node::operatorConnectedAdapter(int sliceUId, int portId, int sourceId) {
  // The container is looked up without taking the slice lock here.
  OperatorContainer* container = registry.containerOfSliceUIdHeld(sliceUId);
  if (container != nullptr) container->onConnectAdapter(sliceUId, portId, sourceId);
}

void Node::operatorReadAdapter(int sliceUId, char* buf, int size, int sourceId) {
  OperatorContainer* container = registry.containerOfSliceUIdHeld(sliceUId);
  if (container != nullptr) container->onReadAdapter(sliceUId, buf, size, sourceId);
}

void Node::operatorDisconnectedAdapter(int sliceUId, int sourceId) {
  OperatorContainer* container = registry.containerOfSliceUIdHeld(sliceUId);
  if (container != nullptr) container->onDisconnectAdapter(sliceUId, sourceId);
}

}  // namespace corvalinthus
