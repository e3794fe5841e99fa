// clock.cpp — the real monotonic clock behind the seam. steady_clock is
// CLOCK_MONOTONIC on Linux, so its epoch is the boot, as the watchdog's
// seconds expect.

#include "platform/clock.h"

#include <atomic>

namespace {

// Time is read and waited on through one atomic pointer to a pair of functions, which starts at
// the real clock. A wait on a condition variable is wrapped in a sleeper and handed to the current
// source, which decides how the wait passes. The microsecond and second readings go through the
// same pointer, so they follow a replaced clock.
mono_clock::time_point real_now()
{
    return mono_clock::time_point(std::chrono::steady_clock::now().time_since_epoch());
}

bool real_wait_until(wait_sleeper& sleeper, mono_clock::time_point deadline, const uint32_t*)
{
    return sleeper.sleep_until(deadline);
}

class cv_sleeper final : public wait_sleeper {
public:
    cv_sleeper(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) : cv_(cv), lock_(lock) {}
    bool sleep_until(mono_clock::time_point real_deadline) override
    {
        // The two clocks have distinct time_point types, but real_now copies steady_clock's count
        // unchanged, so the same count names the same instant here.
        auto steady_deadline = std::chrono::steady_clock::time_point(real_deadline.time_since_epoch());
        return cv_.wait_until(lock_, steady_deadline) == std::cv_status::no_timeout;
    }

private:
    std::condition_variable& cv_;
    std::unique_lock<std::mutex>& lock_;
};

const clock_source real_source{real_now, real_wait_until};
// Constant-initialised, so static initialisers in other files can already read the clock.
std::atomic<const clock_source*> source{&real_source};

}  // namespace

mono_clock::time_point mono_clock::now() { return source.load(std::memory_order_relaxed)->now(); }

void set_clock_source(const clock_source* replacement)
{
    // Only the pointer is kept, so a replacement must outlive its use.
    source.store(replacement ? replacement : &real_source, std::memory_order_relaxed);
}

const clock_source& real_clock_source() { return real_source; }

bool clock_wait_until(wait_sleeper& sleeper, mono_clock::time_point deadline, const uint32_t* signals)
{
    return source.load(std::memory_order_relaxed)->wait_until(sleeper, deadline, signals);
}

bool clock_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      mono_clock::time_point deadline, const uint32_t* signals)
{
    cv_sleeper sleeper(cv, lock);
    return clock_wait_until(sleeper, deadline, signals);
}

uint32_t elapsed_us(mono_clock::time_point start, mono_clock::time_point end)
{
    // Fractions are dropped (1,999 ns gives 1) and the count wraps at 2^32 us, about 71 minutes.
    return uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

uint64_t monotonic_us()
{
    auto since_boot = mono_clock::now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since_boot).count());
}

int32_t monotonic_seconds()
{
    auto since_boot = mono_clock::now().time_since_epoch();
    return int32_t(std::chrono::duration_cast<std::chrono::seconds>(since_boot).count());
}
