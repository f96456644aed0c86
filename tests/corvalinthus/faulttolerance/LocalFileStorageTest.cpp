// The built-in storage back end on real files in a private temporary
// directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvalinthus/Buffer.h"
#include "corvalinthus/faulttolerance/LocalFileStorage.h"
#include "support/CapturedLog.h"
#include "support/Environment.h"
#include "StorageResults.h"

namespace {

using corvalinthus::Buffer;
using corvalinthus::faulttolerance::LocalFileStorage;
using corvtest::cs;
using corvtest::take;

// The logger that CapturedLog listens on; every captured line reads "LEVEL logger - message".
const char kLogger[] = "corvalinthus.faulttolerance.LocalFileStorage";

// Reads in binary mode so NUL bytes survive the comparison. A file that cannot be opened gives an
// empty string.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat does not follow links, so a dangling symlink counts as existing. That lets the delete test
// check that the link itself is gone.
bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Buffers over the given texts, which must outlive them.
class Buffers {
 public:
  // owned keeps the Buffer objects alive for as long as this object lives. list holds the same
  // pointers in the same order, because the storage calls take a std::list<Buffer*>*.
  explicit Buffers(const std::vector<std::string>& parts) {
    for (const std::string& part : parts) owned.emplace_back(new Buffer(cs(part), static_cast<int>(part.size())));
    for (auto& buffer : owned) list.push_back(buffer.get());
  }
  std::list<Buffer*>* get() { return &list; }

 private:
  std::vector<std::unique_ptr<Buffer>> owned;
  std::list<Buffer*> list;
};

// Directory listings come in no fixed order, so names are sorted before they are compared.
std::vector<std::string> sorted(std::list<std::string>* names) {
  std::vector<std::string> result = corvtest::takeNames(names);
  std::sort(result.begin(), result.end());
  return result;
}

class LocalFileStorageTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }

  corvtest::TempDir dir{"storage"};
  LocalFileStorage storage;
};

TEST_F(LocalFileStorageTest, WrittenFilesHoldExactlyTheBuffersInOrder) {
  // 1 MiB of 'x' with every seventh byte set from its index, so the content holds many distinct
  // byte values and a misplaced chunk shows up.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  struct Case {
    const char* name;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"empty list", {}},
      {"one buffer", {"abc"}},
      {"empty buffers between", {"ab", "", "cdef", ""}},
      {"binary and large", {std::string("\0\0\0\0\x05\0\0\0", 8), big, "tail"}},
  };
  std::string path = at("state.dat");
  // Each case rewrites the file the previous one left: longer content must
  // not survive a shorter write.
  storage.writeToFile(cs(path), Buffers({std::string(2 << 20, 'z')}).get());
  for (const Case& c : cases) {
    std::string expected;
    for (const std::string& part : c.parts) expected += part;
    ASSERT_TRUE(storage.writeToFile(cs(path), Buffers(c.parts).get())) << c.name;
    EXPECT_EQ(contentOf(path), expected) << c.name;
    Buffer* read = storage.readFile(cs(path));
    ASSERT_NE(read, nullptr) << c.name;
    EXPECT_EQ(read->getSize(), static_cast<int>(expected.size())) << c.name;
    EXPECT_EQ(take(read), expected) << c.name;
  }
}

TEST_F(LocalFileStorageTest, NewFilesAreCreatedWithMode0644) {
  // umask is process-wide. It is set to 022 only around the write and restored before anything is
  // checked.
  mode_t previous = umask(022);
  std::string path = at("fresh.dat");
  EXPECT_TRUE(storage.writeToFile(cs(path), Buffers({"1234567890"}).get()));
  umask(previous);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  Buffer* read = storage.readFile(cs(path));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->getSize(), 10);
  // The data and the Buffer object are freed separately; the data is released as a char array.
  delete[] static_cast<char*>(read->getData());
  delete read;
}

TEST_F(LocalFileStorageTest, FailedWritesReturnFalse) {
  // One write takes at most 1024 I/O vector entries: more go out in several
  // writes, in order (distinct parts, so a part written twice or skipped
  // shows).
  std::vector<std::string> limit(1024, "ab");
  // limit holds exactly 1024 parts and must go out in one write.
  std::vector<std::string> tooMany;
  for (int i = 0; i < 2500; ++i) tooMany.push_back(std::to_string(i) + ",");
  ASSERT_EQ(mkdir(at("adir").c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> parts;
    bool written;
  };
  const Case cases[] = {
      {"as many buffers as one write takes", at("limit.dat"), limit, true},
      {"more buffers than one write takes", at("many.dat"), tooMany, true},
      {"missing directory", at("missing/file.dat"), {"x"}, false},
      {"path is a directory", at("adir"), {"x"}, false},
      {"the write itself fails", "/dev/full", {"x"}, false},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case: a write that fails must log no "Finished writing" line, and
    // one that succeeds must log exactly one.
    corvtest::CapturedLog log(kLogger);
    EXPECT_EQ(storage.writeToFile(cs(c.path), Buffers(c.parts).get()), c.written) << c.name;
    EXPECT_EQ(log.startingWith("DEBUG " + std::string(kLogger) + " - Finished writing").size(), c.written ? 1u : 0u)
        << c.name;
  }
  // The content is checked after all cases have run, against the parts joined in order.
  for (auto& written : {std::make_pair(std::string("limit.dat"), limit), std::make_pair(std::string("many.dat"), tooMany)}) {
    std::string joined;
    for (const std::string& part : written.second) joined += part;
    EXPECT_EQ(contentOf(at(written.first)), joined) << written.first;
  }
}

TEST_F(LocalFileStorageTest, DirectoriesAreCheckedCreatedAndListed) {
  std::string file = dir.writeFile("plain", "x");
  std::string nested = at("a/b/c/");
  EXPECT_TRUE(storage.checkIfDirExist(cs(dir.path())));
  EXPECT_FALSE(storage.checkIfDirExist(cs(file)));
  EXPECT_FALSE(storage.checkIfDirExist(cs(nested)));

  struct Case {
    std::string path;
    bool created;
  };
  // The order matters: the second nested case is false only because the first one created the
  // directory, and "a/b" already exists as that directory's parent.
  const Case cases[] = {
      {nested, true},               // parents too, trailing "/" ignored
      {nested, false},              // exists already
      {at("a/b"), false},           // a created parent
      {at("a//d"), true},           // repeated "/"
      {file, false},                // a file is in the way
      {file + "/below", false},     // a parent is a file
  };
  for (const Case& c : cases) EXPECT_EQ(storage.createDir(cs(c.path)), c.created) << c.path;
  EXPECT_TRUE(storage.checkIfDirExist(cs(nested)));
  EXPECT_TRUE(storage.checkIfDirExist(cs(at("a/d"))));
  EXPECT_FALSE(exists(file + "/below"));

  // An empty directory still lists its two links.
  EXPECT_EQ(sorted(storage.getFilesInDir(cs(nested))), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(sorted(storage.getFilesInDir(cs(at("a")))), (std::vector<std::string>{".", "..", "b", "d"}));

  corvtest::CapturedLog log(kLogger);
  std::string missing = at("nowhere");
  // A missing directory gives an empty list, with a DEBUG line and then an ERROR line, and nothing
  // more.
  EXPECT_TRUE(sorted(storage.getFilesInDir(cs(missing))).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG " + std::string(kLogger) + " - Locating files in directory: " + missing,
                             "ERROR " + std::string(kLogger) + " - Error while accessing directory: " + missing}));
}

TEST_F(LocalFileStorageTest, RenameReplacesAndDeleteAcceptsMissingFiles) {
  std::string from = dir.writeFile("0-100-7.dat.tmp", "new");
  std::string to = dir.writeFile("0-100-7.dat", "old");
  // Rename replaces an existing target. Once the source is gone, the second rename below fails.
  EXPECT_TRUE(storage.renameFile(cs(from), cs(to)));
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(contentOf(to), "new");
  EXPECT_FALSE(storage.renameFile(cs(from), cs(to)));

  ASSERT_EQ(symlink(at("no-target").c_str(), at("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(at("full").c_str(), 0755), 0);
  dir.writeFile("full/inside", "x");
  struct Case {
    std::string path;
    bool gone;
  };
  // deleteFile reports success when the path is already absent. Only the non-empty directory gives
  // false, and its contents stay in place.
  const Case cases[] = {
      {to, true},
      {to, true},  // already gone
      {at("never-there"), true},
      {at("dangling"), true},  // the link itself goes
      {at("full"), false},     // a directory that is not empty
  };
  for (const Case& c : cases) EXPECT_EQ(storage.deleteFile(cs(c.path)), c.gone) << c.path;
  EXPECT_FALSE(exists(to));
  EXPECT_FALSE(exists(at("dangling")));
  EXPECT_TRUE(exists(at("full/inside")));
}

// readFile gives null both for a missing file and for a directory.
TEST_F(LocalFileStorageTest, UnreadableFilesGiveNull) {
  EXPECT_EQ(storage.readFile(cs(at("missing.dat"))), nullptr);
  EXPECT_EQ(storage.readFile(cs(dir.path())), nullptr);
}

// The "Started" lines carry two spaces after the colon, to line up with the "Finished" lines. The
// list must match exactly, so the second delete of a missing file must log nothing.
TEST_F(LocalFileStorageTest, EachOperationLogsItsLines) {
  std::string file = at("1-1500-7.dat");
  std::string temporary = file + ".tmp";
  std::string prefix = "DEBUG " + std::string(kLogger) + " - ";
  corvtest::CapturedLog log(kLogger);
  ASSERT_TRUE(storage.writeToFile(cs(temporary), Buffers({"state"}).get()));
  ASSERT_TRUE(storage.renameFile(cs(temporary), cs(file)));
  delete[] static_cast<char*>(storage.readFile(cs(file))->getData());
  ASSERT_TRUE(storage.deleteFile(cs(file)));
  ASSERT_TRUE(storage.deleteFile(cs(file)));  // missing: nothing logged
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             prefix + "Started writing to file:  " + temporary,
                             prefix + "Finished writing to file: " + temporary,
                             prefix + "Renaming file " + temporary + " to " + file,
                             prefix + "Started reading file:  " + file,
                             prefix + "Finished reading file: " + file,
                             prefix + "Removed file: " + file,
                         }));
}

// Eight threads share one storage object but each works in its own subdirectory. The body length
// 1000 + 37*t + round differs for every thread and round, so content from another thread or round
// would not match.
TEST_F(LocalFileStorageTest, ThreadsWorkOnTheirOwnFilesAtOnce) {
  const int kThreads = 8;
  const int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string slice = at("op/" + std::to_string(t) + "/");
      storage.createDir(cs(slice));
      for (int round = 0; round < kRounds; ++round) {
        std::string name = "0-" + std::to_string(round + 1) + "-" + std::to_string(t) + ".dat";
        std::string header = std::to_string(t) + ":" + std::to_string(round) + ":";
        std::string body(1000 + 37 * t + round, static_cast<char>('a' + t));
        std::string temporary = slice + name + ".tmp";
        bool ok = storage.checkIfDirExist(cs(slice)) &&
                  storage.writeToFile(cs(temporary), Buffers({header, body, header}).get()) &&
                  storage.renameFile(cs(temporary), cs(slice + name));
        Buffer* read = ok ? storage.readFile(cs(slice + name)) : nullptr;
        ok = read != nullptr && take(read) == header + body + header;
        std::vector<std::string> names = sorted(storage.getFilesInDir(cs(slice)));
        // The exact listing also proves that no ".tmp" file was left behind after the rename.
        ok = ok && names == std::vector<std::string>{".", "..", name};
        ok = ok && storage.deleteFile(cs(slice + name)) && !exists(slice + name);
        // A round counts as one failure however many of its steps failed.
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
