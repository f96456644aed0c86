#include "corvalinthus/faulttolerance/CheckpointDirectory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "corvalinthus/Buffer.h"
#include "corvalinthus/faulttolerance/StorageContainer.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"

namespace corvalinthus {
namespace faulttolerance {

const char* const CheckpointDirectory::kTemplateSuffix = "/%s/%i/";
const char* const CheckpointDirectory::kCommitName = "checkpoint.commit";

namespace {

// Why `name` cannot be a directory component, or "" when it can.
std::string nameProblem(const std::string& name) {
  if (name.empty()) return "the operator has no name on this node";
  if (name.find('/') != std::string::npos) return "the operator name contains \"/\"";
  if (name.find("..") != std::string::npos) return "the operator name contains \"..\"";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "the operator name contains a NUL or control character";
  }
  return "";
}

// A non-empty run of decimal digits that fits an int64.
bool parseDigits(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

// First line of a commit record: what it is and its format's version.
const char kCommitHeading[] = "corvalinthus checkpoint 1";

bool parseInt(const std::string& text, int* value) {
  int64_t parsed = 0;
  if (!parseDigits(text, &parsed) || parsed > INT32_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

}  // namespace

bool CheckpointDirectory::form(const char* filepathTemplate, const std::string& operatorName, int sliceId,
                               std::string* directory, std::string* problem) {
  *problem = nameProblem(operatorName);
  if (!problem->empty()) return false;
  std::string text = filepathTemplate == nullptr ? "" : filepathTemplate;
  const std::string suffix = kTemplateSuffix;
  std::string::size_type name = text.rfind("%s");
  std::string::size_type id = name == std::string::npos ? std::string::npos : text.find("%i", name + 2);
  if (id == std::string::npos) {
    *problem = "the path template \"" + text + "\" has no place for the operator name and slice id";
    return false;
  }
  *directory = text.substr(0, name) + operatorName + text.substr(name + 2, id - name - 2) + std::to_string(sliceId) +
               text.substr(id + 2);
  return true;
}

std::string CheckpointDirectory::fileName(int bucketIndex, int64_t timestamp, int sliceUId) {
  return std::to_string(bucketIndex) + "-" + std::to_string(timestamp) + "-" + std::to_string(sliceUId) + ".dat";
}

bool CheckpointDirectory::parseName(const std::string& name, int* bucketIndex, int64_t* timestamp) {
  if (name == "." || name == "..") return false;
  if (name.size() >= 3 && name.compare(name.size() - 3, 3, "tmp") == 0) return false;
  std::string::size_type first = name.find('-');
  if (first == std::string::npos) return false;
  std::string::size_type second = name.find('-', first + 1);
  if (second == std::string::npos) return false;
  int64_t index = 0;
  if (!parseDigits(name.substr(0, first), &index) || index > INT32_MAX) return false;
  if (!parseDigits(name.substr(first + 1, second - first - 1), timestamp)) return false;
  *bucketIndex = static_cast<int>(index);
  return true;
}

std::string CheckpointDirectory::newest(const std::list<std::string>& names, int bucketIndex,
                                        std::list<std::string>* outdated) {
  std::string candidate;
  int64_t maximum = 0;
  for (const std::string& name : names) {
    int index = 0;
    int64_t timestamp = 0;
    if (!parseName(name, &index, &timestamp) || index != bucketIndex) continue;
    if (timestamp <= maximum) {
      if (outdated != nullptr) outdated->push_back(name);
      continue;
    }
    if (!candidate.empty() && outdated != nullptr) outdated->push_back(candidate);
    candidate = name;
    maximum = timestamp;
  }
  return candidate;
}

bool CheckpointDirectory::fileSliceUId(const std::string& name, int* sliceUId) {
  int index = 0;
  int64_t timestamp = 0;
  if (!parseName(name, &index, &timestamp)) return false;
  std::string::size_type second = name.find('-', name.find('-') + 1);
  std::string::size_type end = name.find('.', second + 1);
  return parseInt(name.substr(second + 1, end == std::string::npos ? std::string::npos : end - second - 1), sliceUId);
}

bool CheckpointDirectory::isTemporary(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

std::string CheckpointDirectory::encodeCommit(const Commit& commit) {
  std::string text = std::string(kCommitHeading) + "\nslice " + std::to_string(commit.sliceUId) + "\n";
  for (const auto& file : commit.files) text += "bucket " + std::to_string(file.first) + " " + file.second + "\n";
  return text + "end\n";
}

bool CheckpointDirectory::parseCommit(const char* data, size_t size, Commit* commit) {
  std::istringstream in(std::string(data, size));
  std::string line;
  if (!std::getline(in, line) || line != kCommitHeading) return false;
  if (!std::getline(in, line) || line.compare(0, 6, "slice ") != 0 || !parseInt(line.substr(6), &commit->sliceUId)) {
    return false;
  }
  commit->files.clear();
  while (std::getline(in, line)) {
    if (line == "end") return in.peek() == std::char_traits<char>::eof();
    std::string::size_type blank = line.find(' ', 7);
    int bucket = 0;
    int named = 0;
    int64_t timestamp = 0;
    if (line.compare(0, 7, "bucket ") != 0 || blank == std::string::npos || !parseInt(line.substr(7, blank - 7), &bucket)) {
      return false;
    }
    std::string name = line.substr(blank + 1);
    if (name.find('/') != std::string::npos || !parseName(name, &named, &timestamp) || named != bucket ||
        !commit->files.emplace(bucket, name).second) {
      return false;
    }
  }
  return false;  // no "end": cut short
}

CheckpointDirectory::CommitState CheckpointDirectory::readCommit(StorageContainer* storage,
                                                                 const std::string& directory, Commit* commit) {
  std::string path = directory + kCommitName;
  if (!storage->checkIfDirExist(&std::string(directory)[0])) return kNoCommit;
  std::unique_ptr<std::list<std::string>> names(storage->getFilesInDir(&std::string(directory)[0]));
  bool listed = false;
  for (const std::string& name : *names) listed = listed || name == kCommitName;
  if (!listed) return kNoCommit;
  std::unique_ptr<Buffer> file(storage->readFile(&path[0]));
  if (!file) return kCommitMalformed;
  bool parsed = parseCommit(static_cast<const char*>(file->getData()), static_cast<size_t>(file->getSize()), commit);
  delete[] static_cast<char*>(file->getData());
  return parsed ? kCommitRead : kCommitMalformed;
}

bool CheckpointDirectory::writeCommit(StorageContainer* storage, const std::string& directory, const Commit& commit) {
  const std::string text = encodeCommit(commit);
  void* bytes = std::malloc(text.size());
  if (bytes == nullptr) return false;
  std::memcpy(bytes, text.data(), text.size());
  utils::BufferGC* view = new utils::BufferGC(
      bytes, static_cast<int>(text.size()), new utils::MemoryRecordSystem(bytes, utils::MemoryRecordSystem::kMalloc));
  view->incReferenceCounter();
  std::list<utils::BufferGC*> views{view};
  std::string path = directory + kCommitName;
  std::string temporary = path + ".tmp";
  bool written = storage->writeToFile(&temporary[0], &views);
  utils::BufferGC::unref(view);
  if (written && storage->renameFile(&temporary[0], &path[0])) return true;
  storage->deleteFile(&temporary[0]);
  return false;
}

void CheckpointDirectory::removeTemporaryFiles(StorageContainer* storage, const std::string& directory) {
  std::string dir = directory;
  if (!storage->checkIfDirExist(&dir[0])) return;
  std::unique_ptr<std::list<std::string>> names(storage->getFilesInDir(&dir[0]));
  for (const std::string& name : *names) {
    if (!isTemporary(name)) continue;
    std::string path = directory + name;
    storage->deleteFile(&path[0]);
  }
}

}  // namespace faulttolerance
}  // namespace corvalinthus
