// Decodes arbitrary bytes as a state-timestamp blob of either form. A blob
// that decodes must re-encode to a blob that decodes to the same tree, and
// re-encoding that tree must give the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvalinthus/layers/StateTimestampCodec.h"

namespace {

template <typename Tree>
void check(const uint8_t* data, size_t size) {
  using corvalinthus::layers::StateTimestampCodec;
  Tree tree;
  std::string error;
  if (!StateTimestampCodec::decode(data, size, &tree, &error)) {
    if (error.empty()) std::abort();
    return;
  }
  const std::string blob = StateTimestampCodec::encode(tree);
  Tree again;
  if (!StateTimestampCodec::decode(blob.data(), blob.size(), &again, &error)) std::abort();
  if (again != tree) std::abort();
  if (StateTimestampCodec::encode(again) != blob) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check<corvalinthus::layers::StateTimestampCodec::SimpleTree>(data, size);
  check<corvalinthus::layers::StateTimestampCodec::VectorTree>(data, size);
  return 0;
}
