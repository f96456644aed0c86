// An outside plug-in project, written the way a plug-in author writes one,
// configured against this build tree's package (find_package(Corvalinthus)
// with Corvalinthus_DIR) and built with the same CMake: every published
// header compiles on its own with nothing but the package's include path,
// the target is a MODULE library, and the result loads with RTLD_NOW into
// this program, which provides the interfaces' constructors and typeinfo.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "corvalinthus/Operator.h"
#include "corvalinthus/Partitioner.h"
#include "support/Environment.h"
#include "support/Process.h"

namespace {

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
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<std::string> publishedHeaders() {
  std::vector<std::string> names;
  const std::string dir = corvtest::sourceDir() + "/src/interface/corvalinthus";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string report(const corvtest::ProcessResult& r) { return r.out + r.err; }

TEST(PluginPackage, OutsideProjectBuildsAModuleThatLoadsIntoTheHost) {
  const std::string cmake = inPath("cmake");
  ASSERT_FALSE(cmake.empty()) << "cmake not in PATH";
  corvtest::TempDir project("plugin-package");
  project.writeFile("CMakeLists.txt", kProject);
  project.writeFile("OutsidePlugin.cpp", kPlugin);
  const std::vector<std::string> headers = publishedHeaders();
  ASSERT_FALSE(headers.empty());
  for (const std::string& header : headers) {
    const std::string stem = header.substr(0, header.size() - 2);
    project.writeFile("Header" + stem + ".cpp", "#include \"corvalinthus/" + header + "\"\n");
  }

  corvtest::ProcessOptions options;
  options.timeout = std::chrono::seconds(240);
  const std::string build = project.path() + "/build";
  corvtest::ProcessResult configure = corvtest::runProcess(
      {cmake, "-S", project.path(), "-B", build, "-DCorvalinthus_DIR=" + corvtest::buildDir(),
       "-DCMAKE_BUILD_TYPE=Release"},
      options);
  ASSERT_TRUE(configure.exited && configure.exitStatus == 0) << report(configure);
  corvtest::ProcessResult compile = corvtest::runProcess({cmake, "--build", build, "-j", "2"}, options);
  ASSERT_TRUE(compile.exited && compile.exitStatus == 0) << report(compile);

  EXPECT_EQ("MODULE_LIBRARY libOutsidePlugin.so\n", corvtest::readFile(build + "/target.txt"));
  const std::string library = build + "/libOutsidePlugin.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << dlerror();

  auto operatorInstance = reinterpret_cast<corvalinthus::Operator* (*)()>(dlsym(handle, "operatorInstance"));
  ASSERT_NE(nullptr, operatorInstance) << dlerror();
  corvalinthus::Operator* op = operatorInstance();
  EXPECT_STREQ("1.7.0", op->version());
  delete op;

  auto partitionerInstance =
      reinterpret_cast<corvalinthus::Partitioner* (*)()>(dlsym(handle, "partitionerInstance"));
  ASSERT_NE(nullptr, partitionerInstance) << dlerror();
  corvalinthus::Partitioner* partitioner = partitionerInstance();
  partitioner->init(3, nullptr, 0);
  EXPECT_EQ(1, partitioner->getPartition(4, nullptr, 0));
  EXPECT_EQ(-2, partitioner->getPartition(5, nullptr, 0));
  delete partitioner;
  dlclose(handle);
}

}  // namespace
