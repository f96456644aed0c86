// A job as a user describes it by hand: its operators (each with its
// library and its configuration keys), the wiring between them, where
// slices run when that matters, and how the job manager treats joining
// nodes. parse() reads the text form documented in docs/jobs.md and checks
// all of it before anything is deployed: every mistake is one error naming
// its line.
//
//   job wordcount
//   checkpoints /shared/checkpoints/wordcount
//   operator counter KeyCounter
//       slices 2
//       logging 1
//   wire source counter
//   place source node2
//   migrate on-join
//
// Used by the job manager plug-in (which deploys what it parses) and by the
// job command (which checks a description before it sends it). Built into
// each of them from source: it needs nothing of the engine.
//
// A value object: parse() fills it, one thread at a time; afterwards any
// number of threads may read it.
#ifndef CORVALINTHUS_EXAMPLES_JOBDESCRIPTION_H_
#define CORVALINTHUS_EXAMPLES_JOBDESCRIPTION_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace jobs {

// One operator of the job.
struct OperatorSpec {
  std::string name;
  std::string library;  // as written: a path or a name such as KeyCounter
  int line = 0;         // of its "operator" line
  // The engine keys in the order given, libraryPath resolved; the manager
  // adds the defaults it needs.
  std::vector<std::pair<std::string, std::string>> settings;
  int slices = 1;
  bool logging = false;    // event logging and checkpoints: recoverable
  bool generates = false;  // timerInterval 0 or more: a source
};

// Where one slice (or, with slice -1, every slice) of an operator runs.
struct SlicePlacement {
  std::string operatorName;
  int slice = -1;
  std::string node;
  int line = 0;
};

class JobDescription {
 public:
  // Finds a library: name as written in the description, the job's
  // "libraries" folders; sets *path to the file to load and returns true,
  // or returns false with *tried saying where it looked. Null: libraries
  // are taken as written, unchecked.
  typedef std::function<bool(const std::string& name, const std::vector<std::string>& folders, std::string* path,
                             std::string* tried)>
      LibraryResolver;

  // Parses text; false with *error "line N: ..." (or, for a mistake of the
  // whole, without a line) at the first mistake, the object then unusable.
  static bool parse(const std::string& text, const LibraryResolver& resolver, JobDescription* job,
                    std::string* error);

  // The resolver of the job manager and the job command: a name with a
  // "/" is a path; other names are looked up as lib<name>.so (or as given
  // when it ends in ".so") in the job's folders and then in the given ones.
  static LibraryResolver searchIn(const std::vector<std::string>& defaultFolders);

  const std::string& name() const { return name_; }
  const std::vector<OperatorSpec>& operators() const { return operators_; }
  const OperatorSpec* find(const std::string& operatorName) const;
  // (source, destination) pairs in the order given.
  const std::vector<std::pair<std::string, std::string>>& wires() const { return wires_; }
  const std::vector<SlicePlacement>& placements() const { return placements_; }
  // The node named for this slice, "" when the manager chooses.
  std::string placementOf(const std::string& operatorName, int slice) const;
  // Whether a joining node gets slices moved to it.
  bool migrateOnJoin() const { return migrateOnJoin_; }
  // Operators no wire leaves: where the job's results arrive.
  std::vector<std::string> sinks() const;
  // The text it was parsed from.
  const std::string& text() const { return text_; }

 private:
  std::string name_;
  std::string text_;
  std::vector<OperatorSpec> operators_;
  std::vector<std::pair<std::string, std::string>> wires_;
  std::vector<SlicePlacement> placements_;
  bool migrateOnJoin_ = false;
};

}  // namespace jobs

#endif  // CORVALINTHUS_EXAMPLES_JOBDESCRIPTION_H_
