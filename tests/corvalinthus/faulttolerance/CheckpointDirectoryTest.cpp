// The commit record of a slice's checkpoint directory: what it holds, and
// which damaged records recovery must refuse rather than restore from.
#include <gtest/gtest.h>

#include <string>

#include "corvalinthus/faulttolerance/CheckpointDirectory.h"

namespace {

using corvalinthus::faulttolerance::CheckpointDirectory;

TEST(CheckpointDirectory, ACommitRecordReadsBackAsWrittenAndDamagedOnesAreRefused) {
  CheckpointDirectory::Commit written;
  written.sliceUId = 102;
  written.files = {{0, "0-1500-102.dat"}, {3, "3-20-7.dat"}};
  const std::string text = CheckpointDirectory::encodeCommit(written);
  EXPECT_EQ(text, "corvalinthus checkpoint 1\nslice 102\nbucket 0 0-1500-102.dat\nbucket 3 3-20-7.dat\nend\n");
  CheckpointDirectory::Commit read;
  ASSERT_TRUE(CheckpointDirectory::parseCommit(text.data(), text.size(), &read));
  EXPECT_EQ(read.sliceUId, 102);
  EXPECT_EQ(read.files, written.files);

  const std::string head = "corvalinthus checkpoint 1\nslice 7\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case damaged[] = {
      {"cut short before its end", head + "bucket 0 0-10-7.dat\n"},
      {"cut inside a line", head + "bucket 0 0-10"},
      {"bytes after its end", head + "end\nx"},
      {"another format", "corvalinthus checkpoint 2\nslice 7\nend\n"},
      {"no slice uid", "corvalinthus checkpoint 1\nslice x\nend\n"},
      {"a file of another bucket", head + "bucket 1 0-10-7.dat\nend\n"},
      {"a path instead of a name", head + "bucket 0 ../0-10-7.dat\nend\n"},
      {"a temporary file", head + "bucket 0 0-10-7.dat.tmp\nend\n"},
      {"one bucket twice", head + "bucket 0 0-10-7.dat\nbucket 0 0-20-7.dat\nend\n"},
      {"empty", ""},
  };
  for (const Case& c : damaged) {
    CheckpointDirectory::Commit commit;
    EXPECT_FALSE(CheckpointDirectory::parseCommit(c.text.data(), c.text.size(), &commit)) << c.name;
  }
}

}  // namespace
