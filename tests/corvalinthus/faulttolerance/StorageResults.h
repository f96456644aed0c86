// What the storage tests do with a back end's results: paths passed as the
// interface's char*, and readFile's buffer and getFilesInDir's list taken
// over (and freed) as plain values.
#ifndef CORVALINTHUS_TESTS_FAULTTOLERANCE_STORAGERESULTS_H_
#define CORVALINTHUS_TESTS_FAULTTOLERANCE_STORAGERESULTS_H_

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "corvalinthus/Buffer.h"

namespace corvtest {

// The back ends never write through their path arguments.
inline char* cs(const std::string& text) { return const_cast<char*>(text.c_str()); }

// readFile's content; frees the buffer and its array (array delete).
inline std::string take(corvalinthus::Buffer* buffer) {
  std::unique_ptr<corvalinthus::Buffer> holder(buffer);
  std::unique_ptr<char[]> data(static_cast<char*>(buffer->getData()));
  return std::string(data.get(), buffer->getSize());
}

// getFilesInDir's names in listing order; frees the list.
inline std::vector<std::string> takeNames(std::list<std::string>* names) {
  std::unique_ptr<std::list<std::string>> holder(names);
  return std::vector<std::string>(names->begin(), names->end());
}

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_FAULTTOLERANCE_STORAGERESULTS_H_
