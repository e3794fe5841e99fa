// thread_annotations.h — the names of Clang's thread-safety attributes, so a
// field says which lock guards it and a function which locks it needs or must
// not hold, and the compiler checks both (scripts/thread-safety.sh). Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define KALVO_TSA(x) __attribute__((x))
#else
#define KALVO_TSA(x)
#endif
#define CAPABILITY(name) KALVO_TSA(capability(name))
#define SCOPED_CAPABILITY KALVO_TSA(scoped_lockable)
#define GUARDED_BY(m) KALVO_TSA(guarded_by(m))
#define REQUIRES(...) KALVO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KALVO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KALVO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KALVO_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KALVO_TSA(no_thread_safety_analysis)
