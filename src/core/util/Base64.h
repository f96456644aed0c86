// Base64 (standard alphabet, "=" padding) of a corvalinthus::Buffer's bytes
// as one line without line breaks, and back; used wherever binary parameters
// or state are stored as text in the coordination service.
//
// Ownership: both operations return a new Buffer over a new char array; the
// caller deletes both (the array with array delete). The array always ends
// in a NUL that the returned size does not count. The input stays the
// caller's. Threads: stateless, any thread.
#ifndef CORE_UTIL_BASE64_H_
#define CORE_UTIL_BASE64_H_

#include "corvalinthus/Buffer.h"

namespace core {
namespace util {

class Base64 {
 public:
  // Throws core::lang::RuntimeException* when the encoder fails.
  static corvalinthus::Buffer* encode(corvalinthus::Buffer* buffer);
  // Never fails: text that is not Base64 gives what the decoder can make of
  // it, possibly nothing.
  static corvalinthus::Buffer* decode(corvalinthus::Buffer* buffer);

 private:
  Base64() = delete;
};

}  // namespace util
}  // namespace core

#endif  // CORE_UTIL_BASE64_H_
