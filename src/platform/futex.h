// futex.h — the kernel's wait on a 32-bit word, for wake-ups that cost one
// system call on each side and nothing when nobody sleeps. A condition
// variable on the state mutex costs more: glibc takes the mutex back as
// contended after every wait, so the next unlock makes a wake-up call of its
// own for nobody.
#pragma once

#include "platform/clock.h"

#include <atomic>
#include <cstdint>

// Sleeps while word holds seen, until woken or (when deadline is given) the
// real monotonic clock reaches it. True unless the deadline passed: woken,
// the word already changed, or interrupted (callers re-check).
bool futex_wait(std::atomic<uint32_t>& word, uint32_t seen);
bool futex_wait_until(std::atomic<uint32_t>& word, uint32_t seen, mono_clock::time_point deadline);

// Wakes up to count threads sleeping on word.
void futex_wake(std::atomic<uint32_t>& word, int count);
