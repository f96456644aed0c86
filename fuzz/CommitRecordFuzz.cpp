// Parses arbitrary bytes as a checkpoint commit record. A record that
// parses names only bucket files of their own buckets; one of the current
// format re-encodes to a record that parses to the same checkpoint, and
// encoding that one again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvalinthus/faulttolerance/CheckpointDirectory.h"

using corvalinthus::faulttolerance::CheckpointDirectory;

namespace {

bool same(const CheckpointDirectory::Commit& a, const CheckpointDirectory::Commit& b) {
  return a.sliceUId == b.sliceUId && a.format == b.format && a.files == b.files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckpointDirectory::Commit commit;
  if (!CheckpointDirectory::parseCommit(reinterpret_cast<const char*>(data), size, &commit)) return 0;
  for (const auto& file : commit.files) {
    int bucket = -1;
    int64_t timestamp = 0;
    if (!CheckpointDirectory::parseName(file.second.name, &bucket, &timestamp) || bucket != file.first) std::abort();
    if (file.second.name.find('/') != std::string::npos) std::abort();
    if ((commit.format == CheckpointDirectory::kCommitFormat) != file.second.verifiable()) std::abort();
  }
  if (commit.format != CheckpointDirectory::kCommitFormat) return 0;
  const std::string text = CheckpointDirectory::encodeCommit(commit);
  CheckpointDirectory::Commit again;
  if (!CheckpointDirectory::parseCommit(text.data(), text.size(), &again) || !same(again, commit)) std::abort();
  if (CheckpointDirectory::encodeCommit(again) != text) std::abort();
  return 0;
}
