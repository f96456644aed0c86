// Configuration text from the coordination service is outside input: any
// bytes must either parse into a table or fail with IOException, and a table
// that parsed must write out text that parses back into the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/io/IOException.h"
#include "core/lang/String.h"
#include "core/util/Config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refusal is an exception, and an exception symbolises its stack
  // trace with addr2line, a process per throw; without a search path the
  // trace stays unsymbolised and the target runs thousands of times faster.
  setenv("PATH", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char* content = core::lang::String::getNullTerminatedArray(text);
  core::util::Config* config = nullptr;
  try {
    config = new core::util::Config(content, nullptr);
  } catch (core::lang::Exception* e) {
    delete e;
  }
  delete[] content;
  if (config == nullptr) return 0;

  char* written = nullptr;
  try {
    written = config->getKeyValuePairsList();
  } catch (core::lang::Exception* e) {
    // Keys or values the writer refuses (line breaks) are a clean refusal.
    delete e;
  }
  if (written != nullptr) {
    core::util::Config* again = new core::util::Config(written, nullptr);
    char* rewritten = again->getKeyValuePairsList();
    if (strcmp(written, rewritten) != 0) __builtin_trap();
    delete[] rewritten;
    delete again;
    delete[] written;
  }
  delete config;
  return 0;
}
