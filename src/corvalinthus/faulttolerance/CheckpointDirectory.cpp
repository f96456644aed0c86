#include "corvalinthus/faulttolerance/CheckpointDirectory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace corvalinthus {
namespace faulttolerance {

const char* const CheckpointDirectory::kTemplateSuffix = "/%s/%i/";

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

}  // namespace faulttolerance
}  // namespace corvalinthus
