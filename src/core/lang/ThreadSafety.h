// Annotations for Clang's thread-safety analysis (-Wthread-safety): which
// lock guards a member, which locks a function needs on entry or takes and
// gives back. GCC ignores them (the macros expand to nothing); the Clang
// build of the engine treats every finding as an error.
//
// The lock classes of core::lang are capabilities and their guards (Guard,
// ReadGuard, WriteGuard) scoped capabilities, so a member marked
// GUARDED_BY(lock) may be touched only where the analysis sees the lock
// held: inside a guard's scope or in a function marked REQUIRES(lock).
#ifndef CORE_LANG_THREADSAFETY_H_
#define CORE_LANG_THREADSAFETY_H_

#if defined(__clang__)
#define CORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CORV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) CORV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) CORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) CORV_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) CORV_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a lock
// taken in one call and given back in another); say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS CORV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // CORE_LANG_THREADSAFETY_H_
