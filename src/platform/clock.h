// clock.h — the server's one clock: monotonic (these boards have no RTC, and
// the wall clock jumps when the network sets it), read and waited on through
// a seam that tests replace with a clock of their own, so the timers of the
// remote file run in milliseconds and show exact times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct mono_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<mono_clock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

// What a timed wait sleeps on: sleep_until releases the waiter's lock while
// it sleeps and holds it again when it returns, false once the real clock
// has reached real_deadline, true when woken (or spuriously).
class wait_sleeper {
public:
    virtual bool sleep_until(mono_clock::time_point real_deadline) = 0;

protected:
    ~wait_sleeper() = default;
};

// What now() reads and how a timed wait passes. wait_until returns false
// when the deadline passed, true when the sleeper was woken (or woke
// spuriously). signals, when not null, counts (under the lock) the signals
// meant for this waiter: a clock that moves time on by itself checks it
// before it does, since a notification can cross a time-out.
struct clock_source {
    mono_clock::time_point (*now)();
    bool (*wait_until)(wait_sleeper& sleeper, mono_clock::time_point deadline, const uint32_t* signals);
};

// Replaces the clock for every thread; null puts the real one back. Only
// while no thread reads it (tests, between reads).
void set_clock_source(const clock_source* source);

// The real clock's source, for a test clock that lets some waits pass in
// real time.
const clock_source& real_clock_source();

bool clock_wait_until(wait_sleeper& sleeper, mono_clock::time_point deadline, const uint32_t* signals = nullptr);
bool clock_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      mono_clock::time_point deadline, const uint32_t* signals = nullptr);

// Microseconds from start to end, in the 32-bit arithmetic the statistics use.
uint32_t elapsed_us(mono_clock::time_point start, mono_clock::time_point end);
// Microseconds and whole seconds since the clock's epoch (boot).
uint64_t monotonic_us();
int32_t monotonic_seconds();
