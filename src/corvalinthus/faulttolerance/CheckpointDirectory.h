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
// uid that wrote it and, per bucket, the file that holds the bucket's state.
// Recovery reads it first and restores exactly those files, so it never mixes
// two checkpoints. A directory without a record was written by an earlier
// build: each bucket's newest file is its state then. The record also claims
// the directory: a slice deployed where another slice uid's record (or
// files) lies takes that slice's place and must be recovered first.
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
namespace faulttolerance {

class StorageContainer;

class CheckpointDirectory {
 public:
  // A committed checkpoint: who wrote it and each bucket's file (buckets
  // without state have none).
  struct Commit {
    int sliceUId = -1;
    std::map<int, std::string> files;  // bucket index -> file name
  };
  enum CommitState { kNoCommit, kCommitRead, kCommitMalformed };

  // The commit record's name; it is written under this name + ".tmp" first.
  static const char* const kCommitName;

  // What follows the checkpoint root in a layer's path template.
  static const char* const kTemplateSuffix;

  // The directory of slice `sliceId` of the operator named `operatorName`:
  // the template with its "%s" and "%i" filled by concatenation. False,
  // with `problem` saying why, when the name cannot be a path component.
  static bool form(const char* filepathTemplate, const std::string& operatorName, int sliceId,
                   std::string* directory, std::string* problem);
  static std::string fileName(int bucketIndex, int64_t timestamp, int sliceUId);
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

  static std::string encodeCommit(const Commit& commit);
  // Strict: every line in place, every file name a bucket file of its
  // bucket; false for anything else.
  static bool parseCommit(const char* data, size_t size, Commit* commit);
  // Reads `directory` + kCommitName through the storage back end.
  static CommitState readCommit(StorageContainer* storage, const std::string& directory, Commit* commit);
  // Writes the record under its temporary name and renames it into place:
  // true once the new record is committed.
  static bool writeCommit(StorageContainer* storage, const std::string& directory, const Commit& commit);
  // Removes every temporary file in `directory`.
  static void removeTemporaryFiles(StorageContainer* storage, const std::string& directory);

 private:
  CheckpointDirectory() = delete;
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTDIRECTORY_H_
