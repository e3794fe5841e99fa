// sanitizers.h — what a sanitizer runtime changes in a process that the tests can see from
// outside. The tests are built with the same flags as the server they spawn (scripts/sanitize.sh),
// so their own build tells what the server's runtime does.
#pragma once

namespace board_test {

#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
constexpr bool THREAD_SANITIZER = __has_feature(thread_sanitizer);
#else
constexpr bool THREAD_SANITIZER = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
constexpr bool ADDRESS_SANITIZER = __has_feature(address_sanitizer);
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// ASan and TSan make mlockall a no-op that succeeds (locking their shadow memory would take the
// machine): nothing shows as locked, and start-up goes on as after a successful call.
constexpr bool MLOCK_IS_NO_OP = ADDRESS_SANITIZER || THREAD_SANITIZER;
// TSan runs a background thread of its own in every process.
constexpr unsigned SANITIZER_THREADS = THREAD_SANITIZER ? 1 : 0;

}  // namespace board_test
