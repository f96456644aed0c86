/*
 * Converts bytes to unpadded Base64 text and back through a bit accumulator: encode takes 8 bits
 * per byte and emits 6 at a time, while decode takes 6 bits per character and emits 8 at a time.
 */
#include "Base64Text.h"

#include <cstdint>

namespace corvtools {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Text::encode(const std::string& bytes) {
  std::string text;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kAlphabet[(bits >> held) & 63];
    }
  }
  // The 2 or 4 leftover bits are shifted left into a final character padded with zero bits; one
  // byte leaves 2, so it becomes two characters.
  if (held > 0) text += kAlphabet[(bits << (6 - held)) & 63];
  return text;
}

bool Base64Text::decode(const std::string& text, std::string* bytes) {
  bytes->clear();
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    // Anything from "=" on is ignored, and fewer than 8 leftover bits are dropped.
    if (c == '=') break;
    int value = valueOf(c);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      *bytes += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return true;
}

}  // namespace corvtools
