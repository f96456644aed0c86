// The storage container picks an operator's storage back end from its
// parameters, loads and checks a storage library, forwards to it and
// closes the library after the back end is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/lang/Exception.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/faulttolerance/StorageContainer.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"
#include "support/CapturedLog.h"
#include "support/Environment.h"
#include "support/OperatorRecords.h"
#include "support/PluginLibraries.h"
#include "StorageResults.h"

namespace {

using corvalinthus::Buffer;
using corvalinthus::faulttolerance::StorageContainer;
using corvalinthus::utils::BufferGC;
using corvalinthus::utils::MemoryRecordSystem;
using corvtest::cs;
using corvtest::exampleLibrary;
using corvtest::isLoaded;
using corvtest::take;
using corvtest::takeNames;

// The logger the container writes to; the built-in back end must log nothing on it.
const char kLogger[] = "corvalinthus.faulttolerance.StorageContainer";

// Used to show that the memory back end created nothing on disk.
bool onDisk(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Views over pieces of one block, as a checkpoint hands its state records
// over: the views, not copies, in the order given.
class Views {
 public:
  // All parts are copied into one block. Each BufferGC is a view at its part's offset in that
  // block, all sharing record, so the container receives views rather than separate copies.
  explicit Views(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) joined += part;
    block = new char[joined.size() + 1];
    joined.copy(block, joined.size());
    record.reset(new MemoryRecordSystem(block));
    size_t offset = 0;
    for (const std::string& part : parts) {
      list.push_back(new BufferGC(block + offset, static_cast<int>(part.size()), record.get()));
      offset += part.size();
    }
  }
  // Only the views are deleted here; the block is left to record, as its field comment says.
  ~Views() {
    for (BufferGC* view : list) delete view;
  }
  std::list<BufferGC*>* get() { return &list; }

 private:
  char* block;                                 // released by record
  std::unique_ptr<MemoryRecordSystem> record;  // never referenced by a holder here
  std::list<BufferGC*> list;
};

class StorageContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library cases need the sample plug-ins, so the whole fixture is skipped when they are
    // missing.
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
  }

  // Builds a container for a record with these lines; the failure text, or
  // empty when it was built.
  std::string failureOf(const std::string& text) {
    // Record id 3 named "op". The container is built and destroyed at once; its constructor
    // reports a failure by throwing a core::lang::Exception pointer, which is deleted here after
    // its message is taken.
    records.put(3, "op", text);
    try {
      StorageContainer container(&records, 3);
    } catch (core::lang::Exception* e) {
      std::string message = e->getMessage();
      delete e;
      return message;
    }
    return "";
  }

  // The write, rename, list, read and delete of one checkpoint file, through
  // the container; the file's content as read back.
  std::string checkpointThrough(StorageContainer* container, const std::string& directory) {
    // Written under a temporary name and then renamed, the same sequence a checkpoint uses to
    // commit a file.
    std::string temporary = directory + "/0-300-9.dat.tmp";
    std::string final = directory + "/0-300-9.dat";
    EXPECT_FALSE(container->checkIfDirExist(cs(directory)));
    EXPECT_TRUE(container->createDir(cs(directory)));
    EXPECT_TRUE(container->checkIfDirExist(cs(directory)));
    // These four parts join into expectedFile: 8 + 3 + 8 + 2 = 21 bytes.
    Views views({std::string("\0\0\0\0\x03\0\0\0", 8), "abc", std::string("\0\0\0\0\x02\0\0\0", 8), "ts"});
    EXPECT_TRUE(container->writeToFile(cs(temporary), views.get()));
    EXPECT_TRUE(container->renameFile(cs(temporary), cs(final)));
    std::vector<std::string> names = takeNames(container->getFilesInDir(cs(directory)));
    // Exactly one entry for the final name and none for the temporary one.
    EXPECT_EQ(std::count(names.begin(), names.end(), "0-300-9.dat"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "0-300-9.dat.tmp"), 0);
    Buffer* read = container->readFile(cs(final));
    std::string content = read == nullptr ? "(null)" : take(read);
    EXPECT_TRUE(container->deleteFile(cs(final)));
    // A deleted file must read back as null through the container as well.
    EXPECT_EQ(container->readFile(cs(final)), nullptr);
    return content;
  }

  const std::string expectedFile = std::string("\0\0\0\0\x03\0\0\0abc\0\0\0\0\x02\0\0\0ts", 21);
  corvtest::OperatorRecords records;
  corvtest::TempDir dir{"storage-container"};
};

TEST_F(StorageContainerTest, BuiltInStorageLoadsNothing) {
  // An empty record and the built-in name both select the built-in back end. The bogus factory
  // name is then never looked up, and nothing is logged.
  for (const std::string& text : {std::string(""), std::string("storageLibrary=CorvalinthusLocalFileStorage\n")}) {
    records.put(3, "op", text + "storageInstanceMethodName=noSuchFactory\n");
    corvtest::CapturedLog log(kLogger);
    StorageContainer container(&records, 3);
    // Each case gets its own directory, named by the text's length: builtin0 and builtin44.
    std::string directory = dir.path() + "/builtin" + std::to_string(text.size()) + "/op/0";
    EXPECT_EQ(checkpointThrough(&container, directory), expectedFile) << text;
    EXPECT_TRUE(log.lines().empty()) << text;
  }
  EXPECT_STREQ(StorageContainer::kLocalFileStorageName, "CorvalinthusLocalFileStorage");
}

// The library stays loaded while the container lives and is unloaded once the container is
// destroyed at the end of the block.
TEST_F(StorageContainerTest, LibraryBackEndGetsEveryOperation) {
  std::string library = exampleLibrary("MemoryStorage");
  records.put(3, "op", "storageLibrary=" + library + "\n");
  {
    corvtest::CapturedLog log(kLogger);
    StorageContainer container(&records, 3);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO " + std::string(kLogger) +
                                                    " - Successfully loaded library: " + library});
    EXPECT_TRUE(isLoaded(library));
    // The sample keeps its files in memory: nothing reaches the disk.
    std::string directory = dir.path() + "/memory/op/0";
    EXPECT_EQ(checkpointThrough(&container, directory), expectedFile);
    EXPECT_FALSE(onDisk(directory));
  }
  EXPECT_FALSE(isLoaded(library));
}

TEST_F(StorageContainerTest, UnusableLibrariesAreRefused) {
  std::string missing = corvtest::examplesDir() + "/libNoStorage.so";
  struct Case {
    std::string library;
    std::string extra;
    std::string failure;
  };
  // The sample libraries report their own versions against 1.7.3. Too few or too many fields, or a
  // different major or minor number, is refused, as is a null factory, a missing factory symbol or
  // a missing file.
  const Case cases[] = {
      {exampleLibrary("MemoryStorageShort"), "",
       "Unproper Storage/Corvalinthus version format - must be in the following format: x.x.x - instead we got: 1.7!"},
      {exampleLibrary("MemoryStorageLong"), "",
       "Unproper Storage/Corvalinthus version format - must be in the following format: x.x.x - instead we got: "
       "1.7.3.1!"},
      {exampleLibrary("MemoryStorageMajor"), "", "Storage/Corvalinthus version (major) mismatch: 1.7.3 vs. 2.7.3!"},
      {exampleLibrary("MemoryStorageMinor"), "", "Storage/Corvalinthus version (minor) mismatch: 1.7.3 vs. 1.8.0!"},
      {exampleLibrary("MemoryStorageNullFactory"), "", "Error while instantiating storage"},
      {exampleLibrary("MemoryStorage"), "storageInstanceMethodName=noSuchFactory\n",
       "Error while locating classLoader: " + exampleLibrary("MemoryStorage") + ": undefined symbol: noSuchFactory"},
      {missing, "", "Error while loading storage: " + missing + ": cannot open shared object file: No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf("storageLibrary=" + c.library + "\n" + c.extra), c.failure) << c.library;
    // A library that is refused must not stay loaded.
    EXPECT_FALSE(isLoaded(c.library)) << c.library;
  }
}

TEST_F(StorageContainerTest, PatchDifferenceIsAcceptedWithAnInfoLine) {
  std::string library = exampleLibrary("MemoryStoragePatch");
  corvtest::CapturedLog log(kLogger);
  EXPECT_EQ(failureOf("storageLibrary=" + library + "\n"), "");
  // A different patch number builds the container, with the load line and then the patch line, in
  // this order.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO " + std::string(kLogger) + " - Successfully loaded library: " + library,
                             "INFO " + std::string(kLogger) +
                                 " - Storage/Corvalinthus version (patch) mismatch: 1.7.3 vs. 1.7.9 (non critical).",
                         }));
}

}  // namespace
