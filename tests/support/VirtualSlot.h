// The virtual-table slot of a member function, read from a pointer to it, so
// that tests can pin the slot order of a binary plug-in interface. On the
// Itanium C++ ABI (g++ and clang on x86-64) a pointer to a virtual member
// function holds 1 + the byte offset of its entry in the virtual table,
// followed by the this-adjustment. Header only; any test thread.
#ifndef CORVALINTHUS_TESTS_SUPPORT_VIRTUALSLOT_H_
#define CORVALINTHUS_TESTS_SUPPORT_VIRTUALSLOT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvtest {

// The slot index, or -1 when the function is not virtual.
template <class MemberFunction>
int virtualSlot(MemberFunction memberFunction) {
  static_assert(sizeof(MemberFunction) == 2 * sizeof(uintptr_t), "Itanium member function pointer");
  uintptr_t words[2];
  memcpy(words, &memberFunction, sizeof words);
  if ((words[0] & 1) == 0) return -1;
  return static_cast<int>((words[0] - 1) / sizeof(void*));
}

// One row of a slot table: the operation, the slot the interface fixes, and
// the slot the compiler gave it.
struct Slot {
  std::string operation;
  int expected;
  int actual;
};

inline void expectSlots(const std::vector<Slot>& slots) {
  for (const Slot& slot : slots) EXPECT_EQ(slot.expected, slot.actual) << slot.operation;
}

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_VIRTUALSLOT_H_
