// Where a slice's checkpoint files live and how their names read: the
// directory of an operator's slice id under the layer's path template, the
// file name of one bucket's checkpoint ("<bucket>-<timestamp>-<slice uid>.dat",
// ".tmp" appended while it is written) and the choice, among a directory's
// entries, of a bucket's newest file and of the files that are out of date.
// The checkpoint handler (pruning) and the recovery handler (search) share
// that choice, so they always agree on which file is the newest.
//
// Operator names become a directory component, so a name that is empty or
// holds "/", "..", NUL or control characters forms no directory at all.
//
// Only static functions over their arguments: any thread.
#ifndef CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTDIRECTORY_H_
#define CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTDIRECTORY_H_

#include <cstdint>
#include <list>
#include <string>

namespace corvalinthus {
namespace faulttolerance {

class CheckpointDirectory {
 public:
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

 private:
  CheckpointDirectory() = delete;
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTDIRECTORY_H_
