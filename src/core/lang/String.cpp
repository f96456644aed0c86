#include "core/lang/String.h"

#include <ctype.h>
#include <string.h>

namespace core {
namespace lang {

namespace {
// Longest text the one-byte length form can carry.
const int kMaxSerializedText = 127;
}  // namespace

String::String() : len(1), bytes(new char[1]) { bytes[0] = '\0'; }

String::String(std::string text) : len(static_cast<int>(text.size()) + 1), bytes(getNullTerminatedArray(text)) {}

String::~String() { delete[] bytes; }

char* String::getNullTerminatedArray(std::string text) {
  char* out = new char[text.size() + 1];
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

int String::compareTo(String* other) {
  int n = len < other->len ? len : other->len;
  int c = memcmp(bytes, other->bytes, static_cast<size_t>(n));
  if (c != 0) return c;
  if (len < other->len) return -1;
  if (len > other->len) return 1;
  return 0;
}

int String::compareTo(char* text) { return strcmp(bytes, text); }

void String::toUpperCase() {
  for (int i = 0; i < len - 1; ++i) bytes[i] = static_cast<char>(toupper(static_cast<unsigned char>(bytes[i])));
}

int String::serialize(char* buffer, int offset, int length) {
  // The length byte holds at most 127 (the reader takes it as signed), and
  // nothing is written past the room the caller has.
  if (len - 1 > kMaxSerializedText || length < len) return -1;
  buffer[offset] = static_cast<char>(len - 1);
  memcpy(buffer + offset + 1, bytes, static_cast<size_t>(len - 1));
  return len;
}

int String::deserialize(char* buffer, int offset, int length) {
  if (length <= 0) return -1;
  // A length byte above 127 reads as negative: malformed.
  int newLen = static_cast<signed char>(buffer[offset]) + 1;
  if (newLen <= 0 || length < newLen) return -1;
  char* fresh = new char[newLen];
  memcpy(fresh, buffer + offset + 1, static_cast<size_t>(newLen - 1));
  fresh[newLen - 1] = '\0';
  delete[] bytes;
  bytes = fresh;
  len = newLen;
  return len;
}

}  // namespace lang
}  // namespace core
