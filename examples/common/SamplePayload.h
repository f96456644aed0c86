// The payload layout of the events the keyed source generates, which the
// filter forwards unchanged and the sink and the benchmarks read back:
//   bytes 0..7   send time, microseconds since the Unix epoch (the system
//                clock, so that processes on one machine agree), int64
//                little-endian, taken when the event was created;
//   bytes 8..15  the event's number within its source slice, from 0,
//                int64 little-endian;
//   bytes 16..   filler, byte i holding i modulo 251.
// A payload is never shorter than kHeaderSize bytes.
//
// Header only; plain functions on caller memory, any thread.
#ifndef CORVALINTHUS_EXAMPLES_SAMPLEPAYLOAD_H_
#define CORVALINTHUS_EXAMPLES_SAMPLEPAYLOAD_H_

#include <chrono>
#include <cstdint>

namespace sample {

const int kHeaderSize = 16;

inline void putInt64(unsigned char* at, int64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
}

inline int64_t getInt64(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return static_cast<int64_t>(value);
}

inline int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fills `size` (>= kHeaderSize) bytes at `payload`.
inline void fillPayload(void* payload, int size, int64_t number, int64_t sendMicros) {
  unsigned char* at = static_cast<unsigned char*>(payload);
  putInt64(at, sendMicros);
  putInt64(at + 8, number);
  for (int i = kHeaderSize; i < size; ++i) at[i] = static_cast<unsigned char>(i % 251);
}

// The send time of a payload of `size` bytes, or -1 when it is too short.
inline int64_t sendMicrosOf(const void* payload, int size) {
  return size < kHeaderSize ? -1 : getInt64(static_cast<const unsigned char*>(payload));
}

inline int64_t numberOf(const void* payload, int size) {
  return size < kHeaderSize ? -1 : getInt64(static_cast<const unsigned char*>(payload) + 8);
}

// An event number spread over 64 bits (the splitmix64 finaliser). The
// counter's checksum of a key is the sum, modulo 2^64, of this value over
// the numbers of the events it counted: a lost and a doubled event do not
// cancel in it, as they would in a plain sum of numbers.
inline uint64_t numberMix(int64_t number) {
  uint64_t z = static_cast<uint64_t>(number) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace sample

#endif  // CORVALINTHUS_EXAMPLES_SAMPLEPAYLOAD_H_
