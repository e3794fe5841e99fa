// futex.cpp — the futex calls. The word is an atomic of 32 bits, laid out as
// the plain integer the kernel reads.

#include "platform/futex.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

namespace {

uint32_t* raw(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// The time SYS_futex takes: on 32-bit ARM the old 32-bit timespec, whatever
// time_t this build has (monotonic time is the uptime, far from 2038).
#if __SIZEOF_LONG__ == 4
struct kernel_timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
};
#else
using kernel_timespec = timespec;
#endif

// FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the clock
// mono_clock reads.
bool wait(std::atomic<uint32_t>& word, uint32_t seen, const kernel_timespec* until)
{
    long r = syscall(SYS_futex, raw(word), FUTEX_WAIT_BITSET_PRIVATE, seen, until, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    return r == 0 || errno != ETIMEDOUT;
}

}  // namespace

bool futex_wait(std::atomic<uint32_t>& word, uint32_t seen) { return wait(word, seen, nullptr); }

bool futex_wait_until(std::atomic<uint32_t>& word, uint32_t seen, mono_clock::time_point deadline)
{
    int64_t ns = deadline.time_since_epoch().count();
    if (ns < 0)
        ns = 0;
    kernel_timespec until{};
    until.tv_sec = decltype(until.tv_sec)(ns / 1000000000);
    until.tv_nsec = decltype(until.tv_nsec)(ns % 1000000000);
    return wait(word, seen, &until);
}

void futex_wake(std::atomic<uint32_t>& word, int count)
{
    syscall(SYS_futex, raw(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
