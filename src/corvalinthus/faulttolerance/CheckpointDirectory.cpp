/*
 * Builds and reads the names, paths and commit record of a slice's checkpoint directory, and
 * writes and removes files in it through a StorageContainer. Small parsers (digits, words, hex
 * checksums) back a strict reading of bucket file names and commit records, and every name
 * parseCommit accepts must match what fileName or freshName would produce. The writers follow one
 * order: the record text is encoded, written under the writer's temporary name and then renamed
 * into place. The readers check that the directory exists and lists the record before reading it.
 * Neither path keeps any state between calls.
 */
#include "corvalinthus/faulttolerance/CheckpointDirectory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <xxhash.h>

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
    // Bytes below 0x20, which include NUL, and DEL are rejected; bytes from 0x80 up pass.
    if (c < 0x20 || c == 0x7f) return "the operator name contains a NUL or control character";
  }
  return "";
}

// A non-empty run of decimal digits that fits an int64.
bool parseDigits(const std::string& text, int64_t* value) {
  // INT64_MAX has 19 digits, so a 19-digit value above it gets past this check and is then
  // rejected through strtoll's ERANGE.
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

// First line of a commit record: what it is, then its format's number.
const char kCommitHeading[] = "corvalinthus checkpoint ";
const char kDataSuffix[] = ".dat";
const char kTemporarySuffix[] = ".tmp";

// The words of a line, separated by single blanks; false when the line has
// more than `most` words or an empty one (two blanks, or one at an end).
bool splitWords(const std::string& line, size_t most, std::vector<std::string>* words) {
  words->clear();
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type blank = line.find(' ', start);
    std::string word = line.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    // An empty word means a leading, trailing or doubled blank. A full `words` means the line has
    // one word more than `most`.
    if (word.empty() || words->size() == most) return false;
    words->push_back(word);
    if (blank == std::string::npos) return true;
    start = blank + 1;
  }
}

// Exactly 16 lowercase hex digits.
bool parseChecksum(const std::string& text, uint64_t* value) {
  if (text.size() != 16) return false;
  uint64_t parsed = 0;
  for (char c : text) {
    // Uppercase hex digits are rejected, so each checksum has exactly one text form.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    parsed = parsed << 4 | static_cast<uint64_t>(digit);
  }
  *value = parsed;
  return true;
}

std::string checksumText(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  // Fills from the right, one nibble per digit: 0xff gives "00000000000000ff".
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 0xf];
  return text;
}

bool parseInt(const std::string& text, int* value) {
  int64_t parsed = 0;
  // parseDigits takes no sign, so negative values never reach here.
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
  return std::to_string(bucketIndex) + "-" + std::to_string(timestamp) + "-" + std::to_string(sliceUId) + kDataSuffix;
}

std::string CheckpointDirectory::freshName(const std::string& name, const std::string& committed) {
  const size_t suffix = sizeof(kDataSuffix) - 1;
  // Only the committed name itself is changed. For example, "4-120-7.dat" against committed
  // "4-120-7.dat" gives "4-120-7.1.dat", and any other name comes back unchanged.
  if (name != committed || name.size() < suffix) return name;
  return name.substr(0, name.size() - suffix) + ".1" + kDataSuffix;
}

std::string CheckpointDirectory::temporaryName(const std::string& name, int sliceUId) {
  // A bucket file's name carries its writer's uid already.
  if (name == kCommitName) return name + "." + std::to_string(sliceUId) + kTemporarySuffix;
  return name + kTemporarySuffix;
}

bool CheckpointDirectory::parseName(const std::string& name, int* bucketIndex, int64_t* timestamp) {
  if (name == "." || name == "..") return false;
  // This matches any name ending in "tmp", not just ".tmp", so every temporary file is excluded
  // from the bucket files.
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
  // Starting at 0 sends files with a timestamp of 0 or below to `outdated`. A later file with an
  // equal timestamp also goes there, so the first one listed wins. For bucket 2 and names
  // "2-5-1.dat", "2-9-1.dat", "2-9-3.dat", the result is "2-9-1.dat" and the other two are
  // outdated.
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
  // Both dashes exist because parseName succeeded. The uid runs up to the next '.', so
  // "4-120-7.1.dat" yields 7.
  std::string::size_type second = name.find('-', name.find('-') + 1);
  std::string::size_type end = name.find('.', second + 1);
  return parseInt(name.substr(second + 1, end == std::string::npos ? std::string::npos : end - second - 1), sliceUId);
}

bool CheckpointDirectory::isTemporary(const std::string& name) {
  const size_t suffix = sizeof(kTemporarySuffix) - 1;
  return name.size() > suffix && name.compare(name.size() - suffix, suffix, kTemporarySuffix) == 0;
}

bool CheckpointDirectory::isOwnTemporary(const std::string& name, int sliceUId) {
  if (!isTemporary(name)) return false;
  if (name == temporaryName(kCommitName, sliceUId)) return true;
  // Strips ".tmp" to get the bucket file's name, which holds the uid of the slice that wrote it.
  const std::string written = name.substr(0, name.size() - (sizeof(kTemporarySuffix) - 1));
  int writer = -1;
  return fileSliceUId(written, &writer) && writer == sliceUId;
}

uint64_t CheckpointDirectory::checksum(const void* data, size_t size) { return XXH64(data, size, 0); }

uint64_t CheckpointDirectory::checksum(const std::list<utils::BufferGC*>& views, int64_t* length) {
  // The state is freed through XXH64_freeState on every exit, including when an exception is
  // thrown.
  std::unique_ptr<XXH64_state_t, XXH_errorcode (*)(XXH64_state_t*)> state(XXH64_createState(), XXH64_freeState);
  if (!state) throw std::bad_alloc();
  // Seed 0, as in the one-buffer overload, so the streamed digest equals the digest of the
  // concatenated bytes.
  XXH64_reset(state.get(), 0);
  *length = 0;
  for (utils::BufferGC* view : views) {
    // Views of size 0 or below add neither bytes nor length.
    if (view->getSize() <= 0) continue;
    XXH64_update(state.get(), view->getData(), static_cast<size_t>(view->getSize()));
    *length += view->getSize();
  }
  return XXH64_digest(state.get());
}

std::string CheckpointDirectory::checkFile(const CommitFile& file, const void* data, size_t size) {
  // Format-1 entries have length -1 and pass without any check.
  if (!file.verifiable()) return "";
  if (static_cast<uint64_t>(file.length) != size) {
    return "it holds " + std::to_string(size) + " bytes, its commit record names " + std::to_string(file.length);
  }
  if (checksum(data, size) != file.checksum) {
    return "its bytes do not match the checksum " + checksumText(file.checksum) + " its commit record names";
  }
  return "";
}

std::string CheckpointDirectory::encodeCommit(const Commit& commit) {
  std::string text = std::string(kCommitHeading) + std::to_string(kCommitFormat) + "\nslice " +
                     std::to_string(commit.sliceUId) + "\n";
  // `files` is a map, so bucket lines come out in ascending bucket order.
  for (const auto& file : commit.files) {
    text += "bucket " + std::to_string(file.first) + " " + file.second.name + " " +
            std::to_string(file.second.length) + " " + checksumText(file.second.checksum) + "\n";
  }
  return text + "end\n";
}

bool CheckpointDirectory::parseCommit(const char* data, size_t size, Commit* commit) {
  // `commit` is only assigned on success, from the local `parsed`.
  if (data == nullptr || size > kMaxCommitBytes) return false;
  size_t at = 0;
  // The next line without its line feed; false when none is left whole or
  // it is longer than a record's line may be.
  auto nextLine = [&](std::string* line) {
    const void* found = std::memchr(data + at, '\n', size - at);
    if (found == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(found) - data);
    // A line longer than kMaxCommitLine fails the whole record.
    if (end - at > kMaxCommitLine) return false;
    line->assign(data + at, end - at);
    at = end + 1;
    return true;
  };
  Commit parsed;
  std::string line;
  const std::string heading = kCommitHeading;
  // The heading line's remainder must be the format number alone, for example "2" in "corvalinthus
  // checkpoint 2".
  if (!nextLine(&line) || line.compare(0, heading.size(), heading) != 0 ||
      !parseInt(line.substr(heading.size()), &parsed.format) || parsed.format < 1 ||
      parsed.format > kCommitFormat) {
    return false;
  }
  if (!nextLine(&line) || line.compare(0, 6, "slice ") != 0 || !parseInt(line.substr(6), &parsed.sliceUId)) {
    return false;
  }
  // bucket, index, name[, length, checksum]
  const size_t fields = parsed.format == 1 ? 3 : 5;
  std::vector<std::string> words;
  while (nextLine(&line)) {
    if (line == "end") {
      // "end" must be the last bytes of the record; anything after it is rejected.
      if (at != size) return false;
      *commit = parsed;
      return true;
    }
    int bucket = 0;
    int named = 0;
    int64_t timestamp = 0;
    CommitFile file;
    // splitWords rejects too many words and the size test rejects too few. A format-1 bucket line
    // therefore has exactly 3 words and a format-2 line exactly 5.
    if (!splitWords(line, fields, &words) || words.size() != fields || words[0] != "bucket" ||
        !parseInt(words[1], &bucket)) {
      return false;
    }
    file.name = words[2];
    // Exactly a name this system gives a bucket file, nothing else: no
    // path, no byte that would cut or bend the path it becomes.
    int writer = -1;
    if (!parseName(file.name, &named, &timestamp) || named != bucket || !fileSliceUId(file.name, &writer)) {
      return false;
    }
    const std::string plain = fileName(named, timestamp, writer);
    // Rebuilding the name rejects every form parseName alone would let through. "04-120-7.dat"
    // parses, but it rebuilds to "4-120-7.dat" and fails; "4-120-7.x" fails the same way.
    if (file.name != plain && file.name != freshName(plain, plain)) return false;
    // Format-1 entries keep length -1 and checksum 0.
    if (fields == 5 && (!parseDigits(words[3], &file.length) || file.length > INT32_MAX ||
                        !parseChecksum(words[4], &file.checksum))) {
      return false;
    }
    // A second line for a bucket already read fails the record.
    if (!parsed.files.emplace(bucket, file).second) return false;
  }
  return false;  // no "end": cut short
}

CheckpointDirectory::CommitState CheckpointDirectory::readCommit(StorageContainer* storage,
                                                                 const std::string& directory, Commit* commit) {
  std::string path = directory + kCommitName;
  // The storage calls take a mutable char*, so each call gets a pointer into a fresh copy of
  // `directory`.
  if (!storage->checkIfDirExist(&std::string(directory)[0])) return kNoCommit;
  std::unique_ptr<std::list<std::string>> names(storage->getFilesInDir(&std::string(directory)[0]));
  bool listed = false;
  if (names) {
    for (const std::string& name : *names) listed = listed || name == kCommitName;
  }
  // A missing record is told apart from an unreadable one by listing the directory first. An
  // absent entry means kNoCommit, and only a listed one that cannot be read or parsed is
  // kCommitMalformed.
  if (!listed) return kNoCommit;
  std::unique_ptr<Buffer> file(storage->readFile(&path[0]));
  if (!file) return kCommitMalformed;
  // A size a buffer cannot have (a storage library's) reads as nothing.
  bool parsed = file->getSize() >= 0 && file->getData() != nullptr && parseCommit(static_cast<const char*>(file->getData()), static_cast<size_t>(file->getSize()), commit);
  // parseCommit copies all it keeps into strings, so the bytes can go right after parsing whatever
  // its result.
  delete[] static_cast<char*>(file->getData());
  return parsed ? kCommitRead : kCommitMalformed;
}

bool CheckpointDirectory::writeCommit(StorageContainer* storage, const std::string& directory, const Commit& commit) {
  const std::string text = encodeCommit(commit);
  // The record is copied into malloc'd memory, which the MemoryRecordSystem is told is of the
  // kMalloc kind.
  void* bytes = std::malloc(text.size());
  if (bytes == nullptr) return false;
  std::memcpy(bytes, text.data(), text.size());
  utils::BufferGC* view = new utils::BufferGC(
      bytes, static_cast<int>(text.size()), new utils::MemoryRecordSystem(bytes, utils::MemoryRecordSystem::kMalloc));
  // The reference taken here keeps the view alive during writeToFile and is dropped right after
  // it.
  view->incReferenceCounter();
  std::list<utils::BufferGC*> views{view};
  std::string path = directory + kCommitName;
  // The temporary name holds the writer's uid, so two slice uids committing in one directory never
  // write the same temporary file.
  std::string temporary = directory + temporaryName(kCommitName, commit.sliceUId);
  bool written = storage->writeToFile(&temporary[0], &views);
  utils::BufferGC::unref(view);
  // The record becomes visible only through the rename. If the write or the rename fails, the
  // temporary file is removed and the previous record stays as it was.
  if (written && storage->renameFile(&temporary[0], &path[0])) return true;
  storage->deleteFile(&temporary[0]);
  return false;
}

void CheckpointDirectory::removeTemporaryFiles(StorageContainer* storage, const std::string& directory,
                                               int sliceUId) {
  std::string dir = directory;
  if (!storage->checkIfDirExist(&dir[0])) return;
  std::unique_ptr<std::list<std::string>> names(storage->getFilesInDir(&dir[0]));
  if (!names) return;
  for (const std::string& name : *names) {
    // Temporary files of other uids may still be in the middle of being written, so they stay.
    if (!isOwnTemporary(name, sliceUId)) continue;
    std::string path = directory + name;
    storage->deleteFile(&path[0]);
  }
}

}  // namespace faulttolerance
}  // namespace corvalinthus
