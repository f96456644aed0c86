// What the sanitizer builds change for the tests: under AddressSanitizer the
// engine's block pool hands out plain allocations (so that a use after
// release is reported), so tests of the pool's own reuse do not apply.
#ifndef CORVALINTHUS_TESTS_SUPPORT_SANITIZERS_H_
#define CORVALINTHUS_TESTS_SUPPORT_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define CORVTEST_POOL_PASSES_THROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVTEST_POOL_PASSES_THROUGH 1
#endif
#endif

#endif  // CORVALINTHUS_TESTS_SUPPORT_SANITIZERS_H_
