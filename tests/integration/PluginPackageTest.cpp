// Outside plug-in projects, written the way a plug-in author writes one and
// built with the same CMake.
//
// Against this build tree's package (find_package(Corvalinthus) with
// Corvalinthus_DIR): every published header compiles on its own with
// nothing but the package's include path, the target is a MODULE library,
// and the result loads with RTLD_NOW into this program, which provides the
// interfaces' constructors and typeinfo.
//
// Against the installed package (cmake --install into a fresh prefix): a
// probe library compiled from the installed headers alone. Its operator
// logs, for every call this program makes through corvalinthus::Operator,
// the slot it was reached in and the arguments it got; its own calls
// through Collector, StateAccess and OperatorConfig must land in the
// engine-side methods of the same names. A slot order that differs between
// the installed headers and the engine shows up as a call in the wrong
// place.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/Config.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/OperatorConfig.h"
#include "corvalinthus/Partitioner.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/interface/StateAccessImpl.h"
#include "support/Environment.h"
#include "support/Process.h"

namespace {

// The glob picks up OutsidePlugin.cpp and every per-header source the test writes, so each
// published header is compiled inside the module. With -Werror and -pedantic, any warning a header
// triggers fails the build. file(GENERATE) writes the target's TYPE property and file name at
// generate time, so the test can confirm that the target really is a MODULE library without
// guessing the platform's naming.
const char kProject[] = R"(cmake_minimum_required(VERSION 3.25)
project(OutsidePlugin CXX)
find_package(Corvalinthus 1.7 REQUIRED)
file(GLOB sources ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
add_library(OutsidePlugin MODULE ${sources})
target_link_libraries(OutsidePlugin PRIVATE Corvalinthus::plugin)
target_compile_options(OutsidePlugin PRIVATE -Wall -Wextra -Werror -pedantic)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/target.txt
  CONTENT "$<TARGET_PROPERTY:OutsidePlugin,TYPE> $<TARGET_FILE_NAME:OutsidePlugin>\n")
)";

// A plug-in with an empty body for every Operator override and a Partitioner whose result depends
// on the key. Even keys map to key % slices and odd keys return -2. With init(3), key 4 gives 1
// and key 5 gives -2. The stateAccess body calls two StateAccess methods, so the module references
// them and they have to resolve when it is loaded with RTLD_NOW.
const char kPlugin[] = R"(#include "corvalinthus/Operator.h"
#include "corvalinthus/Partitioner.h"

namespace {

class Outside : public corvalinthus::Operator {
 public:
  void init(int, int, int, char*, int) override {}
  char* version() override { return const_cast<char*>("1.7.0"); }
  void* stateInit() override { return nullptr; }
  int getStateSize(void*) override { return 0; }
  void freeState(void*) override {}
  void onReleaseBuffer(void*, corvalinthus::BufferReleaseType) override {}
  void serializeState(void*, std::list<corvalinthus::Buffer*>*) override {}
  void* deserializeState(std::list<corvalinthus::Buffer*>*) override { return nullptr; }
  void onConnectAdapter(int, int, corvalinthus::Collector*) override {}
  void onDisconnectAdapter(int, corvalinthus::Collector*) override {}
  void onReadAdapter(void*, int, int, corvalinthus::Collector*) override {}
  void onReplayAdapter(int64_t, corvalinthus::Collector*) override {}
  void onPruneAdapter(int64_t, corvalinthus::Collector*) override {}
  bool generate(corvalinthus::Collector*) override { return false; }
  void stateAccess(int key, void*, int, corvalinthus::StateAccess* access) override {
    access->setKey(key);
    access->setAccessType(corvalinthus::READLOCK);
  }
  void process(int, void*, int, void*, corvalinthus::Collector*) override {}
};

class EverySecond : public corvalinthus::Partitioner {
 public:
  char* version() override { return const_cast<char*>("1.7.3"); }
  void init(int slicesCount, char*, int) override { slices = slicesCount; }
  int getPartition(int key, void*, int) override { return key % 2 == 0 ? key % slices : -2; }

 private:
  int slices = 1;
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new Outside(); }
extern "C" corvalinthus::Partitioner* partitionerInstance() { return new EverySecond(); }
)";

// First directory of PATH holding the program.
std::string inPath(const std::string& program) {
  // PATH may be unset; the search then falls back to /usr/bin alone.
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  // Splits PATH on ':' and tries the directories in order, so the first executable match wins, as
  // in a shell lookup.
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + program;
    // X_OK asks whether the file can be executed, not merely whether it exists.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // An empty result means "not found". Both callers check for empty and either assert or record
  // the failure.
  return "";
}

// Lists the published header file names from the source tree, sorted so that tests iterate in a
// fixed order whatever order readdir returns.
std::vector<std::string> publishedHeaders() {
  std::vector<std::string> names;
  const std::string dir = corvtest::sourceDir() + "/src/interface/corvalinthus";
  DIR* d = opendir(dir.c_str());
  // An unreadable directory yields an empty list. The module test asserts that the list is not
  // empty.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Keeps names that end in ".h". The size check excludes a bare ".h" and keeps compare inside
    // the string.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Joins stdout and stderr of a child process for assertion messages.
std::string report(const corvtest::ProcessResult& r) { return r.out + r.err; }

// Builds the outside project against the build tree, then checks three things: the generated
// target type, that the module loads, and that both factories return working objects.
TEST(PluginPackage, OutsideProjectBuildsAModuleThatLoadsIntoTheHost) {
  const std::string cmake = inPath("cmake");
  ASSERT_FALSE(cmake.empty()) << "cmake not in PATH";
  corvtest::TempDir project("plugin-package");
  project.writeFile("CMakeLists.txt", kProject);
  project.writeFile("OutsidePlugin.cpp", kPlugin);
  const std::vector<std::string> headers = publishedHeaders();
  ASSERT_FALSE(headers.empty());
  // Each header gets its own source file that includes only that header. For example, Buffer.h
  // becomes HeaderBuffer.cpp, so a header that depends on another header it does not include fails
  // to compile.
  for (const std::string& header : headers) {
    const std::string stem = header.substr(0, header.size() - 2);
    project.writeFile("Header" + stem + ".cpp", "#include \"corvalinthus/" + header + "\"\n");
  }

  corvtest::ProcessOptions options;
  // Configuring and building a fresh project can be slow, hence the 240-second limit for each
  // child process.
  options.timeout = std::chrono::seconds(240);
  const std::string build = project.path() + "/build";
  // Corvalinthus_DIR points find_package at the build tree's package configuration instead of an
  // installed one.
  corvtest::ProcessResult configure = corvtest::runProcess(
      {cmake, "-S", project.path(), "-B", build, "-DCorvalinthus_DIR=" + corvtest::buildDir(),
       "-DCMAKE_BUILD_TYPE=Release"},
      options);
  ASSERT_TRUE(configure.exited && configure.exitStatus == 0) << report(configure);
  corvtest::ProcessResult compile = corvtest::runProcess({cmake, "--build", build, "-j", "2"}, options);
  ASSERT_TRUE(compile.exited && compile.exitStatus == 0) << report(compile);

  // The trailing newline comes from the CONTENT string in the generate step.
  EXPECT_EQ("MODULE_LIBRARY libOutsidePlugin.so\n", corvtest::readFile(build + "/target.txt"));
  const std::string library = build + "/libOutsidePlugin.so";
  // RTLD_NOW resolves every undefined symbol at load time, so a symbol the host does not provide
  // fails here with dlerror's text. RTLD_LOCAL keeps the module's own symbols out of the global
  // scope.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << dlerror();

  // The factories are extern "C", so dlsym finds them under their plain names.
  auto operatorInstance = reinterpret_cast<corvalinthus::Operator* (*)()>(dlsym(handle, "operatorInstance"));
  ASSERT_NE(nullptr, operatorInstance) << dlerror();
  corvalinthus::Operator* op = operatorInstance();
  EXPECT_STREQ("1.7.0", op->version());
  // The operator is created inside the module and deleted here, while the module is still loaded.
  delete op;

  auto partitionerInstance =
      reinterpret_cast<corvalinthus::Partitioner* (*)()>(dlsym(handle, "partitionerInstance"));
  ASSERT_NE(nullptr, partitionerInstance) << dlerror();
  corvalinthus::Partitioner* partitioner = partitionerInstance();
  // Sets slices to 3. getPartition(4) is then 4 % 3 = 1, and getPartition(5) is -2 because 5 is
  // odd.
  partitioner->init(3, nullptr, 0);
  EXPECT_EQ(1, partitioner->getPartition(4, nullptr, 0));
  EXPECT_EQ(-2, partitioner->getPartition(5, nullptr, 0));
  delete partitioner;
  // Closed only after every object the module created has been deleted.
  dlclose(handle);
}

// The same package usage as the outside plug-in, with a single fixed source, SlotProbe.cpp.
const char kProbeProject[] = R"(cmake_minimum_required(VERSION 3.25)
project(SlotProbe CXX)
find_package(Corvalinthus 1.7 REQUIRED)
add_library(SlotProbe MODULE SlotProbe.cpp)
target_link_libraries(SlotProbe PRIVATE Corvalinthus::plugin)
target_compile_options(SlotProbe PRIVATE -Wall -Wextra -Werror)
)";

// Every Operator slot appends "<slot> <operation> <arguments>" to the log
// that slotProbeCall reads; pointers are logged as numbers. generate calls
// every Collector slot once, in slot order, with arguments naming the slot;
// stateAccess sets key + 1 and READLOCK; slotProbeConfigure calls both
// OperatorConfig slots.
const char kProbePlugin[] = R"PROBE(#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvalinthus/Operator.h"
#include "corvalinthus/OperatorConfig.h"

namespace {

std::vector<std::string> calls;
char block[16] = "probe-block";

std::string ptr(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }
std::string num(int64_t n) { return std::to_string(n); }
void log(const std::string& line) { calls.push_back(line); }

class SlotProbe : public corvalinthus::Operator {
 public:
  void init(int sliceId, int sliceUId, int buckets, char* parameters, int size) override {
    log("0 init " + num(sliceId) + " " + num(sliceUId) + " " + num(buckets) + " " + std::string(parameters, size));
  }
  char* version() override {
    log("1 version");
    return const_cast<char*>("1.7.3");
  }
  void* stateInit() override {
    log("2 stateInit");
    return reinterpret_cast<void*>(uintptr_t{202});
  }
  int getStateSize(void* state) override {
    log("3 getStateSize " + ptr(state));
    return 303;
  }
  void freeState(void* state) override { log("4 freeState " + ptr(state)); }
  void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType type) override {
    log("5 onReleaseBuffer " + ptr(buf) + " " + num(type));
  }
  void serializeState(void* state, std::list<corvalinthus::Buffer*>* buffers) override {
    log("6 serializeState " + ptr(state) + " " + num(static_cast<int64_t>(buffers->size())));
    buffers->push_back(new corvalinthus::Buffer(block, 6));
  }
  void* deserializeState(std::list<corvalinthus::Buffer*>* buffers) override {
    log("7 deserializeState " + num(static_cast<int64_t>(buffers->size())) + " " +
        std::string(static_cast<char*>(buffers->front()->getData()), buffers->front()->getSize()));
    return reinterpret_cast<void*>(uintptr_t{707});
  }
  void onConnectAdapter(int portId, int sourceId, corvalinthus::Collector* collector) override {
    log("8 onConnectAdapter " + num(portId) + " " + num(sourceId) + " " + ptr(collector));
  }
  void onDisconnectAdapter(int sourceId, corvalinthus::Collector* collector) override {
    log("9 onDisconnectAdapter " + num(sourceId) + " " + ptr(collector));
  }
  void onReadAdapter(void* buf, int size, int sourceId, corvalinthus::Collector* collector) override {
    log("10 onReadAdapter " + ptr(buf) + " " + num(size) + " " + num(sourceId) + " " + ptr(collector));
  }
  void onReplayAdapter(int64_t timestamp, corvalinthus::Collector* collector) override {
    log("11 onReplayAdapter " + num(timestamp) + " " + ptr(collector));
  }
  void onPruneAdapter(int64_t timestamp, corvalinthus::Collector* collector) override {
    log("12 onPruneAdapter " + num(timestamp) + " " + ptr(collector));
  }
  bool generate(corvalinthus::Collector* c) override {
    void* payload = c->allocEvent(0, 100, 8);
    if (payload != nullptr) memcpy(payload, "alloc-0", 8);
    c->emitEvent(1, 101, block, 11);
    c->commit();
    c->flush();
    int connected = c->connectToAdapter(const_cast<char*>("host-4"), 4004);
    int bound = c->bindAdapter(const_cast<char*>("host-5"), 5005);
    c->disconnectAdapter(6);
    c->writeAdapter(block, 7, 7007);
    c->readAdapter(block, 8, 8008);
    c->sendCustomProbe(block, 9);
    log("13 generate " + ptr(c) + " " + num(connected) + " " + num(bound));
    return true;
  }
  void stateAccess(int key, void* payload, int size, corvalinthus::StateAccess* access) override {
    log("14 stateAccess " + num(key) + " " + ptr(payload) + " " + num(size));
    access->setKey(key + 1);
    access->setAccessType(corvalinthus::READLOCK);
  }
  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    log("15 process " + num(key) + " " + ptr(payload) + " " + num(size) + " " + ptr(state) + " " + ptr(collector));
  }
  ~SlotProbe() override { log("16 destructor"); }
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new SlotProbe(); }
extern "C" int slotProbeCallCount() { return static_cast<int>(calls.size()); }
extern "C" const char* slotProbeCall(int i) { return calls.at(i).c_str(); }
extern "C" void slotProbeConfigure(corvalinthus::OperatorConfig* config) {
  config->setParameter(const_cast<char*>("probeText"), const_cast<char*>("text-0"));
  config->setParameter(const_cast<char*>("probeSized"), const_cast<char*>("sized-and-cut"), 7);
  char bytes[5] = {'a', 0, 'b', 0, 'c'};
  config->setParameter(const_cast<char*>("parameters"), bytes, 5);
}
)PROBE";

// Formats a pointer as a decimal integer, exactly as the probe's ptr does, so the expected log
// lines can be built from this program's own pointers.
std::string ptr(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

// Logs every Collector operation as "<slot> <operation> <arguments>".
class SlotCollector : public corvalinthus::Collector {
 public:
  // Returns the fixture's own 8-byte array. The probe's memcpy of "alloc-0" plus its NUL therefore
  // lands where the test can read it back.
  void* allocEvent(int key, int64_t timestamp, int size) override {
    log("0 allocEvent " + std::to_string(key) + " " + std::to_string(timestamp) + " " + std::to_string(size));
    return allocated;
  }
  // Logs the buffer as size bytes of text, so a wrong size argument shows up as a cut or overlong
  // string.
  void emitEvent(int key, int64_t timestamp, void* buf, int size) override {
    log("1 emitEvent " + std::to_string(key) + " " + std::to_string(timestamp) + " " +
        std::string(static_cast<char*>(buf), size));
  }
  void commit() override { log("2 commit"); }
  void flush() override { log("3 flush"); }
  int connectToAdapter(char* hostname, int port) override {
    log("4 connectToAdapter " + std::string(hostname) + " " + std::to_string(port));
    // A distinct return value that the probe copies into its generate log line, which also checks
    // the return path through this slot.
    return 44;
  }
  int bindAdapter(char* hostname, int port) override {
    log("5 bindAdapter " + std::string(hostname) + " " + std::to_string(port));
    return 55;
  }
  void disconnectAdapter(int sourceId) override { log("6 disconnectAdapter " + std::to_string(sourceId)); }
  void writeAdapter(void* buf, int size, int sourceId) override {
    log("7 writeAdapter " + std::string(static_cast<char*>(buf), size) + " " + std::to_string(sourceId));
  }
  // Only the size and source id are logged; the buffer is the probe's array and its contents are
  // not part of the check.
  void readAdapter(void* buf, int size, int sourceId) override {
    log("8 readAdapter " + std::to_string(size) + " " + std::to_string(sourceId));
  }
  void sendCustomProbe(void* buf, int size) override {
    log("9 sendCustomProbe " + std::string(static_cast<char*>(buf), size));
  }

  // Public so that tests compare the whole ordered sequence directly.
  std::vector<std::string> calls;
  // Zero-filled until the probe writes into it through allocEvent.
  char allocated[8] = {};

 private:
  void log(const std::string& line) { calls.push_back(line); }
};

// Installs this build into a fresh prefix and builds the probe library
// against it, once for the test program.
class InstalledPackage : public ::testing::Test {
 protected:
  // Runs once for the test program: install into a temporary prefix, write the probe project,
  // configure it against that prefix, then build. Any step that fails stores its reason in failure
  // and stops. Each test's SetUp then fails with that reason instead of the suite aborting.
  static void SetUpTestSuite() {
    const std::string cmake = inPath("cmake");
    if (cmake.empty()) {
      failure = "cmake not in PATH";
      return;
    }
    // root owns the temporary directory that holds the prefix, project and build. It stays alive
    // until TearDownTestSuite.
    root.reset(new corvtest::TempDir("installed-package"));
    prefix = root->path() + "/prefix";
    corvtest::ProcessOptions options;
    options.timeout = std::chrono::seconds(240);
    corvtest::ProcessResult install =
        corvtest::runProcess({cmake, "--install", corvtest::buildDir(), "--prefix", prefix}, options);
    if (!install.exited || install.exitStatus != 0) {
      failure = "install failed: " + report(install);
      return;
    }
    const std::string project = root->path() + "/project";
    // The project directory must exist before its two files are written into it.
    if (mkdir(project.c_str(), 0755) != 0) {
      failure = "cannot create " + project;
      return;
    }
    root->writeFile("project/CMakeLists.txt", kProbeProject);
    root->writeFile("project/SlotProbe.cpp", kProbePlugin);
    build = root->path() + "/build";
    // CMAKE_PREFIX_PATH lets find_package locate the installed package. The exported
    // compile_commands.json is what the header-origin test inspects.
    corvtest::ProcessResult configure = corvtest::runProcess(
        {cmake, "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"},
        options);
    if (!configure.exited || configure.exitStatus != 0) {
      failure = "configure failed: " + report(configure);
      return;
    }
    corvtest::ProcessResult compile = corvtest::runProcess({cmake, "--build", build}, options);
    // failure stays empty only when every step has succeeded.
    if (!compile.exited || compile.exitStatus != 0) failure = "build failed: " + report(compile);
  }

  // Deletes the prefix and build tree after the last test.
  static void TearDownTestSuite() { root.reset(); }

  // Each test opens the probe library afresh and fetches its four exports. RTLD_NOW makes a
  // missing engine symbol fail here.
  void SetUp() override {
    ASSERT_EQ(failure, "");
    handle = dlopen((build + "/libSlotProbe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    factory = reinterpret_cast<corvalinthus::Operator* (*)()>(dlsym(handle, "operatorInstance"));
    callCount = reinterpret_cast<int (*)()>(dlsym(handle, "slotProbeCallCount"));
    call = reinterpret_cast<const char* (*)(int)>(dlsym(handle, "slotProbeCall"));
    configure = reinterpret_cast<void (*)(corvalinthus::OperatorConfig*)>(dlsym(handle, "slotProbeConfigure"));
    ASSERT_TRUE(factory && callCount && call && configure);
  }

  // handle is still null when SetUp failed before or at dlopen.
  void TearDown() override {
    if (handle != nullptr) dlclose(handle);
  }

  // The probe's log from entry `from` on.
  std::vector<std::string> callsFrom(int from) {
    // The probe keeps one log for the whole library, so tests read only the entries from their own
    // starting count onwards.
    std::vector<std::string> lines;
    // Each const char* is copied into a std::string at once; the index always stays below the
    // probe's count, so calls.at never throws.
    for (int i = from; i < callCount(); ++i) lines.push_back(call(i));
    return lines;
  }

  // Shared by all tests: the first setup failure, the temporary root, and the install and build
  // paths.
  static std::string failure;
  static std::unique_ptr<corvtest::TempDir> root;
  static std::string prefix;
  static std::string build;

  void* handle = nullptr;
  corvalinthus::Operator* (*factory)() = nullptr;
  int (*callCount)() = nullptr;
  const char* (*call)(int) = nullptr;
  void (*configure)(corvalinthus::OperatorConfig*) = nullptr;
};

std::string InstalledPackage::failure;
std::unique_ptr<corvtest::TempDir> InstalledPackage::root;
std::string InstalledPackage::prefix;
std::string InstalledPackage::build;

// Checks that the installed headers match the source tree byte for byte. It also checks that the
// probe's compile commands name the prefix's include directory and contain no path into the source
// tree's src directory.
TEST_F(InstalledPackage, ProbeIsCompiledFromTheInstalledHeadersOnly) {
  for (const std::string& header : publishedHeaders()) {
    EXPECT_TRUE(corvtest::readFile(prefix + "/include/corvalinthus/" + header) ==
                corvtest::readFile(corvtest::sourceDir() + "/src/interface/corvalinthus/" + header))
        << "installed " << header << " differs";
  }
  const std::string commands = corvtest::readFile(build + "/compile_commands.json");
  EXPECT_NE(commands.find(prefix + "/include"), std::string::npos) << commands;
  EXPECT_EQ(commands.find(corvtest::sourceDir() + "/src"), std::string::npos) << commands;
}

TEST_F(InstalledPackage, EveryOperatorSlotIsReachedThroughItsOwnEntry) {
  // The probe's log already holds entries from earlier tests, so this test's entries start at this
  // count.
  const int start = callCount();
  corvalinthus::Operator* op = factory();
  ASSERT_NE(op, nullptr);
  SlotCollector collector;
  const std::string c = ptr(&collector);
  char parameters[] = "p-0";
  char data[4] = {};
  // The probe never dereferences the state pointer; it only logs the number, so 9090 appears
  // verbatim in the log.
  void* state = reinterpret_cast<void*>(uintptr_t{9090});
  std::list<corvalinthus::Buffer*> buffers;

  // Size 3 makes the probe build "p-0" from exactly the first three bytes of parameters.
  op->init(3, 7, 2, parameters, 3);
  EXPECT_STREQ(op->version(), "1.7.3");
  EXPECT_EQ(op->stateInit(), reinterpret_cast<void*>(uintptr_t{202}));
  EXPECT_EQ(op->getStateSize(state), 303);
  op->freeState(state);
  // The probe logs the enumerator as a number, which the expected line gives as 1.
  op->onReleaseBuffer(data, corvalinthus::StateBuffer);
  // The probe logs the list size (0) and then appends a 6-byte Buffer over "probe-block", so the
  // list then holds the single entry "probe-".
  op->serializeState(state, &buffers);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(std::string(static_cast<char*>(buffers.front()->getData()), buffers.front()->getSize()), "probe-");
  // deserializeState sees the one Buffer that serializeState added and logs its text.
  EXPECT_EQ(op->deserializeState(&buffers), reinterpret_cast<void*>(uintptr_t{707}));
  // Deletes the Buffer objects created inside the probe.
  for (corvalinthus::Buffer* buffer : buffers) delete buffer;
  op->onConnectAdapter(81, 82, &collector);
  op->onDisconnectAdapter(91, &collector);
  op->onReadAdapter(data, 4, 101, &collector);
  // Both timestamps need more than 32 bits, and the second is negative, so a slot that narrowed or
  // reinterpreted the int64_t would log a different number.
  op->onReplayAdapter(INT64_C(0x1100000011), &collector);
  op->onPruneAdapter(INT64_C(-0x1200000012), &collector);
  // generate also drives every Collector slot on the SlotCollector. Its own log line carries the
  // values 44 and 55 that the collector returned.
  EXPECT_TRUE(op->generate(&collector));
  // The probe sets key 141 on the engine's StateAccessImpl.
  corvalinthus::interface::StateAccessImpl access;
  op->stateAccess(140, data, 4, &access);
  op->process(150, data, 4, state, &collector);
  // Deleting through Operator* must reach the probe's destructor, which logs the final entry.
  delete op;

  const std::vector<std::string> expected = {
      "0 init 3 7 2 p-0",
      "1 version",
      "2 stateInit",
      "3 getStateSize 9090",
      "4 freeState 9090",
      "5 onReleaseBuffer " + ptr(data) + " 1",
      "6 serializeState 9090 0",
      "7 deserializeState 1 probe-",
      "8 onConnectAdapter 81 82 " + c,
      "9 onDisconnectAdapter 91 " + c,
      "10 onReadAdapter " + ptr(data) + " 4 101 " + c,
      "11 onReplayAdapter " + std::to_string(INT64_C(0x1100000011)) + " " + c,
      "12 onPruneAdapter " + std::to_string(INT64_C(-0x1200000012)) + " " + c,
      "13 generate " + c + " 44 55",
      "14 stateAccess 140 " + ptr(data) + " 4",
      "15 process 150 " + ptr(data) + " 4 9090 " + c,
      "16 destructor",
  };
  // One comparison over the whole sequence: a slot order that differs would show a slot number or
  // operation at the wrong position.
  EXPECT_EQ(callsFrom(start), expected);
}

TEST_F(InstalledPackage, PluginCallsLandInTheEngineMethods) {
  // The unique_ptr deletes the operator at the end of the test.
  std::unique_ptr<corvalinthus::Operator> op(factory());
  ASSERT_NE(op, nullptr);

  SlotCollector collector;
  op->generate(&collector);
  // Each size the probe passes cuts its 11-byte "probe-block": 11 gives the whole text, 7 gives
  // "probe-b" and 9 gives "probe-blo". readAdapter logs no contents.
  const std::vector<std::string> expected = {
      "0 allocEvent 0 100 8",
      "1 emitEvent 1 101 probe-block",
      "2 commit",
      "3 flush",
      "4 connectToAdapter host-4 4004",
      "5 bindAdapter host-5 5005",
      "6 disconnectAdapter 6",
      "7 writeAdapter probe-b 7007",
      "8 readAdapter 8 8008",
      "9 sendCustomProbe probe-blo",
  };
  EXPECT_EQ(collector.calls, expected);
  // The probe copied 8 bytes, "alloc-0" and its NUL, into the array returned by allocEvent. Only
  // the 7 visible bytes are compared.
  EXPECT_EQ(std::string(collector.allocated, 7), "alloc-0");

  // The engine's own StateAccess.
  corvalinthus::interface::StateAccessImpl access;
  // The probe sets key + 1, so 41 comes back as 42.
  op->stateAccess(41, nullptr, 0, &access);
  EXPECT_EQ(access.getKey(), 42);
  EXPECT_EQ(access.getAccessType(), corvalinthus::READLOCK);

  // The engine's own OperatorConfig, without a node behind it: the text
  // form keeps the whole text, the sized form cuts it, and the byte-valued
  // "parameters" come back with their NUL bytes.
  char name[] = "probe-operator";
  corvalinthus::interface::OperatorConfigImpl config(name, nullptr, new core::util::Config());
  // The probe calls setParameter in its text form, its sized form and with 5 bytes that contain
  // NULs.
  configure(&config);
  EXPECT_STREQ(config.getParameter("probeText"), "text-0");
  // The sized form with 7 keeps only "sized-a" of "sized-and-cut".
  EXPECT_STREQ(config.getParameter("probeSized"), "sized-a");
  std::unique_ptr<corvalinthus::Buffer> bytes(
      corvalinthus::interface::OperatorConfigImpl::decodeBytes(config.getParameter("parameters")));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(bytes->getData()), bytes->getSize()), std::string("a\0b\0c", 5));
  // The decoded data is released with delete[] here; the Buffer object is released by the
  // unique_ptr at the end of scope.
  delete[] static_cast<char*>(bytes->getData());
}

}  // namespace
