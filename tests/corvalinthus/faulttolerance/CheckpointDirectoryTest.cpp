// The commit record of a slice's checkpoint directory: what it holds, which
// damaged records recovery must refuse rather than restore from, how a named
// file is checked against it, and whose temporary files are whose.
#include <gtest/gtest.h>

#include <string>

#include "corvalinthus/faulttolerance/CheckpointDirectory.h"

namespace {

using corvalinthus::faulttolerance::CheckpointDirectory;

// Builds one commit entry. The checkFile test passes length -1 and checksum 0 to stand for an
// earlier build's entry, which must pass even when the bytes have changed.
CheckpointDirectory::CommitFile file(const std::string& name, int64_t length, uint64_t checksum) {
  CheckpointDirectory::CommitFile f;
  f.name = name;
  f.length = length;
  f.checksum = checksum;
  return f;
}

// encodeCommit's output is compared byte for byte with a literal, so any change to the written
// layout fails here first; parseCommit then has to give back the same record.
TEST(CheckpointDirectory, ACommitRecordReadsBackAsWrittenAndDamagedOnesAreRefused) {
  CheckpointDirectory::Commit written;
  written.sliceUId = 102;
  // The keys 0 and 3 are bucket numbers. The length 2147483647 is the largest one the parser
  // takes, because 2147483648 is refused below. Checksums are written as 16 lower-case hex digits.
  written.files = {{0, file("0-1500-102.dat", 40, 0x0123456789abcdefull)},
                   {3, file("3-20-7.1.dat", 2147483647, 0xfedcba9876543210ull)}};
  const std::string text = CheckpointDirectory::encodeCommit(written);
  EXPECT_EQ(text,
            "corvalinthus checkpoint 2\nslice 102\nbucket 0 0-1500-102.dat 40 0123456789abcdef\n"
            "bucket 3 3-20-7.1.dat 2147483647 fedcba9876543210\nend\n");
  CheckpointDirectory::Commit read;
  ASSERT_TRUE(CheckpointDirectory::parseCommit(text.data(), text.size(), &read));
  EXPECT_EQ(read.sliceUId, 102);
  EXPECT_EQ(read.format, 2);
  // The whole entries are compared, name, length and checksum together, so the entry type needs an
  // equality operator.
  EXPECT_EQ(read.files, written.files);

  // An earlier build's record names files without length and checksum.
  const std::string earlier = "corvalinthus checkpoint 1\nslice 7\nbucket 0 0-10-7.dat\nend\n";
  // read still holds the two entries from the previous parse. The size check of 1 below shows that
  // a successful parse replaces the file list rather than appending to it.
  ASSERT_TRUE(CheckpointDirectory::parseCommit(earlier.data(), earlier.size(), &read));
  EXPECT_EQ(read.format, 1);
  ASSERT_EQ(read.files.size(), 1u);
  EXPECT_EQ(read.files[0].name, "0-10-7.dat");
  EXPECT_FALSE(read.files[0].verifiable());

  // head and one are valid pieces, so each damaged case below differs from an acceptable record in
  // the one way its name gives.
  const std::string head = "corvalinthus checkpoint 2\nslice 7\n";
  const std::string one = "bucket 0 0-10-7.dat 12 00000000000000ff\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case damaged[] = {
      {"cut short before its end", head + one},
      {"cut inside a line", head + "bucket 0 0-10"},
      {"bytes after its end", head + "end\nx"},
      {"a later format", "corvalinthus checkpoint 3\nslice 7\nend\n"},
      {"no format", "corvalinthus checkpoint \nslice 7\nend\n"},
      {"no slice uid", "corvalinthus checkpoint 2\nslice x\nend\n"},
      {"a file of another bucket", head + "bucket 1 0-10-7.dat 12 00000000000000ff\nend\n"},
      {"a path instead of a name", head + "bucket 0 ../0-10-7.dat 12 00000000000000ff\nend\n"},
      {"a temporary file", head + "bucket 0 0-10-7.dat.tmp 12 00000000000000ff\nend\n"},
      {"a name this system never gives", head + "bucket 0 0-010-7.dat 12 00000000000000ff\nend\n"},
      {"a NUL in the name", head + std::string("bucket 0 0-10-7\0.dat 12 00000000000000ff\nend\n", 46)},
      {"one bucket twice", head + one + "bucket 0 0-20-7.dat 12 00000000000000ff\nend\n"},
      {"no checksum", head + "bucket 0 0-10-7.dat 12\nend\n"},
      {"a field too many", head + "bucket 0 0-10-7.dat 12 00000000000000ff x\nend\n"},
      {"two blanks", head + "bucket 0  0-10-7.dat 12 00000000000000ff\nend\n"},
      {"a short checksum", head + "bucket 0 0-10-7.dat 12 ff\nend\n"},
      {"an upper-case checksum", head + "bucket 0 0-10-7.dat 12 00000000000000FF\nend\n"},
      {"a negative length", head + "bucket 0 0-10-7.dat -12 00000000000000ff\nend\n"},
      {"a length no file can have", head + "bucket 0 0-10-7.dat 2147483648 00000000000000ff\nend\n"},
      {"the earlier format's lines in the current one", head + "bucket 0 0-10-7.dat\nend\n"},
      {"the current format's lines in the earlier one",
       "corvalinthus checkpoint 1\nslice 7\nbucket 0 0-10-7.dat 12 00000000000000ff\nend\n"},
      {"carriage returns", "corvalinthus checkpoint 2\r\nslice 7\r\nend\r\n"},
      {"a line beyond the bound", head + "bucket 0 " + std::string(600, '1') + "\nend\n"},
      {"empty", ""},
  };
  // sliceUId is preset to 99 so that a parse that fails after writing part of the record shows up
  // as a changed value.
  for (const Case& c : damaged) {
    CheckpointDirectory::Commit commit;
    commit.sliceUId = 99;
    EXPECT_FALSE(CheckpointDirectory::parseCommit(c.text.data(), c.text.size(), &commit)) << c.name;
    EXPECT_EQ(commit.sliceUId, 99) << c.name << ": a refused record leaves the caller's as it was";
  }
  // A record beyond the bound is refused unread, whatever it holds.
  std::string huge = head;
  while (huge.size() <= CheckpointDirectory::kMaxCommitBytes) huge += one;
  // The loop above adds whole lines and stops at the first size greater than kMaxCommitBytes, so
  // the record is at most one line over the bound.
  CheckpointDirectory::Commit commit;
  EXPECT_FALSE(CheckpointDirectory::parseCommit(huge.data(), huge.size(), &commit));
}

// checkFile returns an empty string for a match, and otherwise a text that starts with the
// problem. Only that start is compared, so the message may carry more after it.
TEST(CheckpointDirectory, ANamedFileMustHaveTheLengthAndChecksumItsRecordGives) {
  const std::string bytes = "state records";
  // The expected sum comes from the same checksum function, so the test holds whatever algorithm
  // it uses.
  const uint64_t sum = CheckpointDirectory::checksum(bytes.data(), bytes.size());
  std::string changed = bytes;
  // Flipping the lowest bit of one byte keeps the length at 13, so only the checksum comparison
  // can catch this change.
  changed[3] ^= 1;
  struct Case {
    const char* name;
    CheckpointDirectory::CommitFile named;
    std::string content;
    std::string problem;  // "" when it passes
  };
  const Case cases[] = {
      {"as committed", file("0-1-7.dat", 13, sum), bytes, ""},
      {"cut to nothing", file("0-1-7.dat", 13, sum), "", "it holds 0 bytes, its commit record names 13"},
      {"cut short", file("0-1-7.dat", 13, sum), bytes.substr(0, 8), "it holds 8 bytes, its commit record names 13"},
      {"one byte changed", file("0-1-7.dat", 13, sum), changed, "its bytes do not match the checksum"},
      {"an earlier build's record", file("0-1-7.dat", -1, 0), changed, ""},
  };
  for (const Case& c : cases) {
    // In the last case, the changed bytes with length -1 must still pass: an entry without a
    // length or checksum cannot be checked.
    std::string problem = CheckpointDirectory::checkFile(c.named, c.content.data(), c.content.size());
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      EXPECT_EQ(problem.compare(0, c.problem.size(), c.problem), 0) << c.name << ": " << problem;
    }
  }
}

// A commit file's temporary name gets ".<uid>.tmp" appended. A data file's temporary name gets
// only ".tmp", and isOwnTemporary reads the uid from its third dash field.
TEST(CheckpointDirectory, TemporaryNamesCarryTheirWritersUIdAndCommittedNamesAreNeverReused) {
  EXPECT_EQ(CheckpointDirectory::temporaryName(CheckpointDirectory::kCommitName, 7), "checkpoint.commit.7.tmp");
  EXPECT_EQ(CheckpointDirectory::temporaryName("0-10-7.dat", 7), "0-10-7.dat.tmp");
  struct Case {
    const char* name;
    bool ownBy7;
  };
  // 17 and 70 both contain the digit 7 but are other uids, so the uid has to match as a whole
  // field. "1-10-7.1.dat.tmp" shows that the ".1" form from freshName still counts as uid 7.
  const Case cases[] = {
      {"checkpoint.commit.7.tmp", true}, {"checkpoint.commit.17.tmp", false}, {"checkpoint.commit.tmp", false},
      {"0-10-7.dat.tmp", true},          {"1-10-7.1.dat.tmp", true},          {"0-10-70.dat.tmp", false},
      {"0-10-8.dat.tmp", false},         {"0-10-7.dat", false},               {"notes.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckpointDirectory::isOwnTemporary(c.name, 7), c.ownBy7) << c.name;

  // freshName keeps the wanted name unless it equals the committed one, and then adds ".1". If the
  // ".1" form is the committed one, the plain name is free again, so a bucket's file alternates
  // between the two names.
  EXPECT_EQ(CheckpointDirectory::freshName("1-20-7.dat", ""), "1-20-7.dat");
  EXPECT_EQ(CheckpointDirectory::freshName("1-20-7.dat", "1-19-7.dat"), "1-20-7.dat");
  EXPECT_EQ(CheckpointDirectory::freshName("1-20-7.dat", "1-20-7.dat"), "1-20-7.1.dat");
  EXPECT_EQ(CheckpointDirectory::freshName("1-20-7.dat", "1-20-7.1.dat"), "1-20-7.dat");
  int uid = 0;
  // The uid is the third dash field, 7 here, and the ".1" suffix after it is ignored.
  ASSERT_TRUE(CheckpointDirectory::fileSliceUId("1-20-7.1.dat", &uid));
  EXPECT_EQ(uid, 7);
}

}  // namespace
