/*
 * Reads a hand-written job text line by line into a JobDescription and stops at the first mistake,
 * with an error naming its line. Top-level statements name the job, add library folders, set the
 * checkpoint folder, open operator blocks, and add wires, placements and migration. Indented lines
 * add keys to the block opened by the latest "operator" line, each checked against a table of
 * known keys with its kind and range. Checks of the whole text run after the last line, and
 * library names are resolved last, so "libraries" lines anywhere count. find, placementOf and
 * sinks then read the result.
 */
#include "JobDescription.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace jobs {

namespace {

// How the value of an engine key is checked.
enum class Kind { Integer, Boolean, Text, Layer, Library };

// min and max bound an Integer key inclusively; keys of the other kinds leave them 0 and they are
// not read.
struct KeyRule {
  const char* name;
  Kind kind;
  int64_t min;
  int64_t max;
};

// Every operator key the engine reads, and "library"'s own.
const KeyRule kKeys[] = {
    {"layerType", Kind::Layer, 0, 0},
    {"slices", Kind::Integer, 1, 4096},
    {"timerInterval", Kind::Integer, -1, INT32_MAX},
    {"parameters", Kind::Text, 0, 0},
    {"routingKeyRangeSize", Kind::Integer, 1, INT32_MAX},
    {"stateAccessBuckets", Kind::Integer, 0, 1 << 20},
    {"logging", Kind::Integer, 0, 1},
    {"inMemoryEventLogging", Kind::Boolean, 0, 0},
    {"checkPointEpochLength", Kind::Integer, -1, INT64_MAX},
    {"checkPointDestination", Kind::Text, 0, 0},
    {"sendingBatchSize", Kind::Integer, 1, INT32_MAX},
    {"partitionerLibrary", Kind::Library, 0, 0},
    {"parametersPartitioner", Kind::Text, 0, 0},
    {"storageLibrary", Kind::Library, 0, 0},
    {"networkBatchingMode", Kind::Text, 0, 0},
    {"processingBatchSize", Kind::Integer, 1, INT32_MAX},
    {"processingPriority", Kind::Integer, INT32_MIN, INT32_MAX},
    {"processingTasksGenerator", Kind::Integer, 1, 4096},
    {"processingTasksProcessor", Kind::Integer, 1, 4096},
    {"processingDelegatedQueueSize", Kind::Integer, 1, INT32_MAX},
    {"bufferBatchType", Kind::Integer, 0, INT32_MAX},
    {"bufferBatchDelegatedProcessingSize", Kind::Integer, 1, INT32_MAX},
    {"bufferBatchDelegatedQueueSize", Kind::Integer, 1, INT32_MAX},
    {"renumberOutputEvents", Kind::Integer, 0, 1},
    {"generatorInputChannel", Kind::Integer, 0, 1},
    {"virtualSynchronyEpochLength", Kind::Integer, 1, INT64_MAX},
    {"virtualSynchronySafetyMargin", Kind::Integer, 0, INT64_MAX},
    {"operatorInstanceMethodName", Kind::Text, 0, 0},
};

// The accepted values of layerType, compared exactly, so letter case matters.
const char* const kLayerTypes[] = {
    "noorder",           "noorderdelegate",          "noordernoduplicates",
    "noordernoduplicatesdelegate", "noorderrpc",     "noorderstate",
    "deterministic",     "deterministicfin",         "virtualsynchrony",
    "virtualsynchronydelegate", "virtualsynchronydelay", "virtualsynchronydelaydelegate",
    "virtualsynchronydelayagree", "virtualsynchronydelayagreedelegate",
};

// Linear search with an exact, case-sensitive match; null for an unknown key, which parse reports
// with a suggestion from nearestKey.
const KeyRule* ruleOf(const std::string& key) {
  for (const KeyRule& rule : kKeys) {
    if (key == rule.name) return &rule;
  }
  return nullptr;
}

// Edit distance, case-insensitive, for the nearest known key.
size_t distance(const std::string& a, const std::string& b) {
  // Single-row Levenshtein: after pass i, row[j] is the distance between the first i characters of
  // a and the first j of b; diagonal carries the previous row's value at j-1 before it is
  // overwritten.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = tolower(static_cast<unsigned char>(a[i - 1])) == tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string nearestKey(const std::string& key) {
  std::string best;
  // Only distances 0 to 3 give a suggestion; the strict < keeps the earlier table key on ties.
  // "Slices" fails ruleOf's case-sensitive match but is at distance 0 here, so "slices" is
  // suggested.
  size_t bestDistance = 4;  // farther than this is no suggestion
  for (const KeyRule& rule : kKeys) {
    size_t d = distance(key, rule.name);
    if (d < bestDistance) {
      bestDistance = d;
      best = rule.name;
    }
  }
  return best;
}

// The whole text must be the number: trailing characters, overflow or a value outside [min, max]
// fail, and *value is written only on success.
bool parseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  // strtoll would parse "" as 0 with end at the terminator, so empty text is rejected first.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno only on overflow, so it is cleared first to tell a fresh ERANGE from an old
  // one.
  errno = 0;
  long long parsed = strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// Names of jobs, operators and nodes: they become record names and paths.
bool validName(const std::string& name) {
  // "." and ".." are refused because names become record names and paths; other names are 1 to 128
  // letters, digits, "_", "-" or ".".
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Leading spaces and tabs are cut, and trailing ones plus "\r", so lines ending in CRLF read like
// LF lines; an all-blank text gives "".
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The parse of one text; fails at the first mistake.
class Parser {
 public:
  // Holds a reference to the resolver and the error pointer, so both must outlive the Parser.
  Parser(const JobDescription::LibraryResolver& resolver, std::string* error) : resolver(resolver), error(error) {}

  bool fail(int line, const std::string& what) {
    *error = line > 0 ? "line " + std::to_string(line) + ": " + what : what;
    return false;
  }

  const JobDescription::LibraryResolver& resolver;
  std::string* error;
  // Folders of every "libraries" line, in order; a later "checkpoints" line replaces the earlier
  // folder.
  std::vector<std::string> folders;
  std::string checkpoints;
  int checkpointsLine = 0;
  // Nonzero once the job is named, so a second "job" line can cite the first.
  int jobLine = 0;
};

}  // namespace

// defaultFolders is captured by value, so the resolver outlives the caller's vector. A name with
// "/" is only checked for readability. Otherwise the job's folders come before the defaults, and
// the first readable candidate wins.
JobDescription::LibraryResolver JobDescription::searchIn(const std::vector<std::string>& defaultFolders) {
  return [defaultFolders](const std::string& name, const std::vector<std::string>& folders, std::string* path,
                          std::string* tried) {
    if (name.find('/') != std::string::npos) {
      *path = name;
      *tried = name;
      return access(name.c_str(), R_OK) == 0;
    }
    // "KeyCounter" becomes "libKeyCounter.so"; "x.so" is used as given, and a bare ".so" (3
    // characters) becomes "lib.so.so".
    std::string file = name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 ? name : "lib" + name + ".so";
    std::vector<std::string> all(folders);
    all.insert(all.end(), defaultFolders.begin(), defaultFolders.end());
    tried->clear();
    for (const std::string& folder : all) {
      std::string candidate = folder + "/" + file;
      *tried += (tried->empty() ? "" : ", ") + candidate;
      if (access(candidate.c_str(), R_OK) == 0) {
        *path = candidate;
        return true;
      }
    }
    // With no folders at all nothing was tried, so the message says none were given.
    if (tried->empty()) *tried = file + " (no library folder given)";
    return false;
  };
}

bool JobDescription::parse(const std::string& text, const LibraryResolver& resolver, JobDescription* job,
                           std::string* error) {
  *job = JobDescription();
  job->text_ = text;
  Parser p(resolver, error);
  // Per operator name: used to reject repeated keys and later to see whether checkPointDestination
  // was given.
  std::map<std::string, std::set<std::string>> keysSeen;  // per operator
  std::set<std::pair<std::string, std::string>> wired;
  // Library keys are resolved once the "libraries" lines are all read.
  struct PendingLibrary {
    size_t op;
    size_t setting;  // index into settings, or SIZE_MAX for the operator's own
    int line;
  };
  std::vector<PendingLibrary> libraries;

  std::istringstream in(text);
  int lineNumber = 0;
  OperatorSpec* current = nullptr;
  for (std::string raw; std::getline(in, raw);) {
    ++lineNumber;
    // "#" starts a comment anywhere on a line, including inside a value.
    size_t hash = raw.find('#');
    std::string line = hash == std::string::npos ? raw : raw.substr(0, hash);
    if (trimmed(line).empty()) continue;
    // Indentation is judged on the line with its comment cut; it is not blank, so line[0] exists.
    bool indented = line[0] == ' ' || line[0] == '\t';
    std::vector<std::string> words = wordsOf(line);

    if (indented) {
      if (current == nullptr) return p.fail(lineNumber, "an indented key line belongs to an operator block, and no \"operator\" line comes before it");
      std::string key = words[0];
      // The value is the rest of the line after the key, trimmed, so it may hold spaces. With
      // "slices=2", key becomes "slices" and value "2".
      std::string value = trimmed(trimmed(line).substr(key.size()));
      size_t eq = key.find('=');
      if (eq != std::string::npos) {  // "key=value" is taken as well
        value = trimmed(trimmed(line).substr(eq + 1));
        key = key.substr(0, eq);
      }
      if (key == "libraryPath" || key == "library") {
        return p.fail(lineNumber, "the library of operator " + current->name + " is named on its \"operator\" line");
      }
      const KeyRule* rule = ruleOf(key);
      if (rule == nullptr) {
        std::string near = nearestKey(key);
        return p.fail(lineNumber, "unknown key \"" + key + "\" in operator " + current->name +
                                      (near.empty() ? "" : " (did you mean " + near + "?)"));
      }
      // Repeated keys are caught before their value is checked.
      if (!keysSeen[current->name].insert(key).second) {
        return p.fail(lineNumber, "key " + key + " is given twice for operator " + current->name);
      }
      if (value.empty()) return p.fail(lineNumber, "key " + key + " of operator " + current->name + " has no value");
      int64_t number = 0;
      switch (rule->kind) {
        case Kind::Integer:
          if (!parseInteger(value, rule->min, rule->max, &number)) {
            return p.fail(lineNumber, "bad number for " + key + " of operator " + current->name + ": \"" + value +
                                          "\" (an integer from " + std::to_string(rule->min) + " to " +
                                          std::to_string(rule->max) + ")");
          }
          // Only these keys also fill fields: timerInterval -1 leaves generates false, 0 or more
          // makes the operator a source.
          if (key == "slices") current->slices = static_cast<int>(number);
          if (key == "logging") current->logging = number == 1;
          if (key == "timerInterval") current->generates = number >= 0;
          break;
        case Kind::Boolean:
          if (value != "true" && value != "false") {
            return p.fail(lineNumber, key + " of operator " + current->name + " is true or false, not \"" + value + "\"");
          }
          break;
        case Kind::Layer: {
          bool known = false;
          for (const char* type : kLayerTypes) known = known || value == type;
          if (!known) return p.fail(lineNumber, "unknown layer type \"" + value + "\" for operator " + current->name);
          break;
        }
        case Kind::Library:
          // current's index comes from pointer difference, and settings.size() is the index the
          // emplace_back below gives this key.
          libraries.push_back({static_cast<size_t>(current - &job->operators_[0]), current->settings.size(), lineNumber});
          break;
        case Kind::Text:
          break;
      }
      // getline already splits on "\n" and trimmed cuts a trailing "\r", so this catches a "\r"
      // inside the value.
      if (value.find_first_of("\r\n") != std::string::npos) return p.fail(lineNumber, "a value is one line");
      current->settings.emplace_back(key, value);
      continue;
    }

    const std::string& statement = words[0];
    // Any statement closes the operator block, so indented lines after, say, a "wire" line fail.
    current = nullptr;
    if (statement == "job") {
      if (words.size() != 2 || !validName(words[1])) {
        return p.fail(lineNumber, "\"job NAME\" names the job with letters, digits, \"_\", \"-\" or \".\"");
      }
      if (p.jobLine > 0) return p.fail(lineNumber, "the job is named twice (first on line " + std::to_string(p.jobLine) + ")");
      p.jobLine = lineNumber;
      job->name_ = words[1];
    } else if (statement == "libraries") {
      if (words.size() < 2) return p.fail(lineNumber, "\"libraries FOLDER...\" names at least one folder");
      p.folders.insert(p.folders.end(), words.begin() + 1, words.end());
    } else if (statement == "checkpoints") {
      if (words.size() != 2) return p.fail(lineNumber, "\"checkpoints FOLDER\" names one folder");
      p.checkpoints = words[1];
      p.checkpointsLine = lineNumber;
    } else if (statement == "operator") {
      if (words.size() != 3) return p.fail(lineNumber, "\"operator NAME LIBRARY\" names the operator and its library; its keys follow on indented lines");
      if (!validName(words[1])) return p.fail(lineNumber, "bad operator name \"" + words[1] + "\" (letters, digits, \"_\", \"-\", \".\")");
      if (job->find(words[1]) != nullptr) return p.fail(lineNumber, "operator " + words[1] + " is described twice");
      OperatorSpec spec;
      spec.name = words[1];
      spec.library = words[2];
      spec.line = lineNumber;
      job->operators_.push_back(spec);
      // The operator's own library is queued with SIZE_MAX so it is resolved into a libraryPath
      // setting.
      libraries.push_back({job->operators_.size() - 1, SIZE_MAX, lineNumber});
      // The pointer into operators_ stays valid until the next push_back, which only a new
      // "operator" line does, and that line resets current first.
      current = &job->operators_.back();
    } else if (statement == "wire") {
      if (words.size() != 3) return p.fail(lineNumber, "\"wire SOURCE DESTINATION\" names two operators");
      // Both operators must already be described, so wires follow their operators in the text.
      for (size_t i : {1, 2}) {
        if (job->find(words[i]) == nullptr) {
          return p.fail(lineNumber, "unknown operator \"" + words[i] + "\" in wire (operators are described before they are wired)");
        }
      }
      if (words[1] == words[2]) return p.fail(lineNumber, "operator " + words[1] + " is wired to itself");
      // The same (source, destination) pair is refused twice; the reverse direction is a different
      // pair.
      if (!wired.insert({words[1], words[2]}).second) return p.fail(lineNumber, "this wire is given twice");
      job->wires_.emplace_back(words[1], words[2]);
    } else if (statement == "place") {
      if (words.size() != 3 && words.size() != 4) return p.fail(lineNumber, "\"place OPERATOR [SLICE] NODE\"");
      const OperatorSpec* op = job->find(words[1]);
      if (op == nullptr) return p.fail(lineNumber, "unknown operator \"" + words[1] + "\" in place");
      SlicePlacement placement;
      placement.operatorName = words[1];
      // The node is always the last word, so the three-word form keeps slice -1, meaning every
      // slice.
      placement.node = words.back();
      placement.line = lineNumber;
      if (words.size() == 4) {
        int64_t slice = 0;
        if (!parseInteger(words[2], 0, INT32_MAX, &slice)) return p.fail(lineNumber, "bad number for the slice: \"" + words[2] + "\"");
        placement.slice = static_cast<int>(slice);
      }
      if (!validName(placement.node)) return p.fail(lineNumber, "bad node name \"" + placement.node + "\"");
      job->placements_.push_back(placement);
    } else if (statement == "migrate") {
      if (words.size() != 2 || words[1] != "on-join") return p.fail(lineNumber, "\"migrate on-join\" is the one form of migrate");
      job->migrateOnJoin_ = true;
    } else {
      return p.fail(lineNumber, "unknown statement \"" + statement +
                                    "\" (job, libraries, checkpoints, operator, wire, place, migrate; keys of an operator are indented)");
    }
  }

  if (job->name_.empty()) return p.fail(0, "the description names no job (a \"job NAME\" line)");
  if (job->operators_.empty()) return p.fail(0, "the job has no operator");
  // A logging operator without its own checkPointDestination gets the job's "checkpoints" folder
  // appended as that key.
  for (OperatorSpec& op : job->operators_) {
    bool hasDestination = keysSeen[op.name].count("checkPointDestination") > 0;
    if (op.logging && !hasDestination) {
      if (p.checkpoints.empty()) {
        return p.fail(op.line, "operator " + op.name + " has logging 1 but no checkPointDestination, and the job has no \"checkpoints\" line");
      }
      op.settings.emplace_back("checkPointDestination", p.checkpoints);
    }
  }
  for (const SlicePlacement& placement : job->placements_) {
    const OperatorSpec* op = job->find(placement.operatorName);
    // Slice counts are known only now, since keys follow the "operator" line; a placement with
    // slice -1 always passes.
    if (placement.slice >= op->slices) {
      return p.fail(placement.line, "operator " + op->name + " has " + std::to_string(op->slices) +
                                        " slice(s): there is no slice " + std::to_string(placement.slice));
    }
  }
  // With a null resolver, path stays the name as written and nothing is checked.
  for (const PendingLibrary& pending : libraries) {
    OperatorSpec& op = job->operators_[pending.op];
    // A reference, so a resolved library key's value is replaced in place.
    std::string& name = pending.setting == SIZE_MAX ? op.library : op.settings[pending.setting].second;
    std::string path = name, tried;
    if (resolver && !resolver(name, p.folders, &path, &tried)) {
      return p.fail(pending.line, "library " + name + " of operator " + op.name + " not found (looked for " + tried + ")");
    }
    if (pending.setting == SIZE_MAX) {
      // op.library keeps the name as written; the resolved file goes into the appended libraryPath
      // setting.
      op.settings.emplace_back("libraryPath", path);
    } else {
      name = path;
    }
  }
  return true;
}

// Linear search; the pointer stays valid while operators_ is unchanged.
const OperatorSpec* JobDescription::find(const std::string& operatorName) const {
  for (const OperatorSpec& op : operators_) {
    if (op.name == operatorName) return &op;
  }
  return nullptr;
}

// A placement of this exact slice returns at once; otherwise the last all-slices placement for the
// operator wins. After "place a node1" and "place a 0 node2", slice 0 gives node2 and slice 1
// gives node1.
std::string JobDescription::placementOf(const std::string& operatorName, int slice) const {
  std::string node;
  for (const SlicePlacement& placement : placements_) {
    if (placement.operatorName != operatorName) continue;
    if (placement.slice == slice) return placement.node;
    if (placement.slice < 0) node = placement.node;
  }
  return node;
}

// Operators that are no wire's source, in description order; an operator with no wires at all
// counts as a sink.
std::vector<std::string> JobDescription::sinks() const {
  std::vector<std::string> names;
  for (const OperatorSpec& op : operators_) {
    bool leaves = false;
    for (const auto& wire : wires_) leaves = leaves || wire.first == op.name;
    if (!leaves) names.push_back(op.name);
  }
  return names;
}

}  // namespace jobs
