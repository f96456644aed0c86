// Where a slice's checkpoint files live and how their names read: the
// directory of an operator's slice id under the layer's path template, the
// file name of one bucket's checkpoint ("<bucket>-<timestamp>-<slice uid>.dat",
// ".tmp" appended while it is written) and the choice, among a directory's
// entries, of a bucket's newest file and of the files that are out of date
// (used for directories without a commit record, see below).
//
// A checkpoint is committed as a whole by its commit record
// ("checkpoint.commit"): written last, after every bucket file of the
// checkpoint is on stable storage under its final name, it names the slice
// uid that wrote it and, per bucket, the file that holds the bucket's state
// with that file's length and xxHash64 checksum. Recovery reads it first,
// checks every file it names against both before anything is restored, and
// restores exactly those files, so it never mixes two checkpoints nor takes
// a damaged file for state. The record's text:
//
//   corvalinthus checkpoint 2
//   slice <uid>
//   bucket <index> <file name> <length> <checksum, 16 lowercase hex digits>
//   ...
//   end
//
// A record of format 1 (an earlier build) has bucket lines without length
// and checksum; it is still read, and its files are checked only for their
// form. A directory without a record was written by an earlier build still:
// each bucket's newest file is its state then. The record also claims the
// directory: a slice deployed where another slice uid's record (or files)
// lies takes that slice's place and must be recovered first.
//
// Several slice uids may write into one directory (replicas, both slices of
// a migration): every temporary name carries its writer's uid, and a slice
// removes only its own temporary files.
//
// Operator names become a directory component, so a name that is empty or
// holds "/", "..", NUL or control characters forms no directory at all.
//
// Only static functions over their arguments (the storage back end among
// them): any thread; two calls on one directory at once are the caller's
// concern.
#ifndef CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTDIRECTORY_H_
#define CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTDIRECTORY_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace corvalinthus {

namespace utils {
class BufferGC;
}  // namespace utils

namespace faulttolerance {

class StorageContainer;

class CheckpointDirectory {
 public:
  // One bucket's file in a commit record. A record of format 1 gives no
  // length and checksum (length -1).
  struct CommitFile {
    std::string name;
    int64_t length = -1;
    uint64_t checksum = 0;

    bool verifiable() const { return length >= 0; }
    bool operator==(const CommitFile& other) const {
      return name == other.name && length == other.length && checksum == other.checksum;
    }
  };
  // A committed checkpoint: who wrote it and each bucket's file (buckets
  // without state have none).
  struct Commit {
    int sliceUId = -1;
    int format = kCommitFormat;
    std::map<int, CommitFile> files;  // bucket index -> its file
  };
  enum CommitState { kNoCommit, kCommitRead, kCommitMalformed };

  // The commit record's name; slice uid U writes it under
  // "checkpoint.commit.U.tmp" first.
  static const char* const kCommitName;
  // The format encodeCommit writes.
  static const int kCommitFormat = 2;
  // Bounds of what parseCommit reads: the whole record and one line.
  static const size_t kMaxCommitBytes = 16 << 20;
  static const size_t kMaxCommitLine = 512;

  // What follows the checkpoint root in a layer's path template.
  static const char* const kTemplateSuffix;

  // The directory of slice `sliceId` of the operator named `operatorName`:
  // the template with its "%s" and "%i" filled by concatenation. False,
  // with `problem` saying why, when the name cannot be a path component.
  static bool form(const char* filepathTemplate, const std::string& operatorName, int sliceId,
                   std::string* directory, std::string* problem);
  static std::string fileName(int bucketIndex, int64_t timestamp, int sliceUId);
  // The name of the file that replaces the committed `committed` of the
  // same bucket when fileName gives that very name (the bucket's highest
  // timestamp has not moved): "<bucket>-<timestamp>-<uid>.1.dat", or the
  // plain name when that one is committed. A committed file is never
  // overwritten, so a crash before the new record leaves it whole.
  static std::string freshName(const std::string& name, const std::string& committed);
  // The temporary name under which slice uid `sliceUId` writes `name`.
  static std::string temporaryName(const std::string& name, int sliceUId);
  // Reads "<index>-<timestamp>-<rest>" with both numbers decimal digits.
  // False for ".", "..", names ending in "tmp" and names of any other form.
  static bool parseName(const std::string& name, int* bucketIndex, int64_t* timestamp);
  // Walks `names` in their order for the files of `bucketIndex`: returns the
  // first listed of those with the greatest timestamp above 0 (empty when
  // there is none) and, when `outdated` is given, appends every other file
  // of the bucket to it.
  static std::string newest(const std::list<std::string>& names, int bucketIndex, std::list<std::string>* outdated);
  // The slice uid of a bucket file's name ("<index>-<timestamp>-<uid>.dat");
  // false when the name has no such part.
  static bool fileSliceUId(const std::string& name, int* sliceUId);
  // Names that end in ".tmp": files being written, or left by a crash.
  static bool isTemporary(const std::string& name);
  // Whether slice uid `sliceUId` writes (or wrote) the temporary `name`:
  // its commit record's or one of its bucket files'.
  static bool isOwnTemporary(const std::string& name, int sliceUId);

  // The checksum a commit record gives for `size` bytes at `data`.
  static uint64_t checksum(const void* data, size_t size);
  // The same over the bytes of `views` one after the other, as a file
  // written from them holds them; *length gets their count.
  static uint64_t checksum(const std::list<utils::BufferGC*>& views, int64_t* length);
  // Checks a named file's bytes against its commit record's length and
  // checksum: "" when they match (or the record gives none), else why not.
  static std::string checkFile(const CommitFile& file, const void* data, size_t size);

  static std::string encodeCommit(const Commit& commit);
  // Strict: every line in place, every file name a bucket file of its
  // bucket, every number decimal within its range (a length up to the
  // largest int32), a checksum of 16 lowercase hex digits, nothing beyond
  // the bounds above or after "end"; false for anything else, and *commit
  // is then left as it was.
  static bool parseCommit(const char* data, size_t size, Commit* commit);
  // Reads `directory` + kCommitName through the storage back end.
  static CommitState readCommit(StorageContainer* storage, const std::string& directory, Commit* commit);
  // Writes the record under its writer's temporary name and renames it
  // into place: true once the new record is committed.
  static bool writeCommit(StorageContainer* storage, const std::string& directory, const Commit& commit);
  // Removes the temporary files of slice uid `sliceUId` in `directory`;
  // those of other uids may be in the middle of being written.
  static void removeTemporaryFiles(StorageContainer* storage, const std::string& directory, int sliceUId);

 private:
  CheckpointDirectory() = delete;
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTDIRECTORY_H_
