// A clock for the remote file's tests: time stands still while anything the
// test runs is busy, and a timed wait that finds everyone quiet jumps to its
// deadline. A silent period then passes in a millisecond or so of real time,
// and every instant the server sees is exact.
#pragma once

#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

class fake_clock {
public:
    // Installs the clock; quiet() tells whether every party that could still
    // wake a waiter is idle (called with the waiter's mutex held).
    explicit fake_clock(std::function<bool()> quiet)
    {
        quiet_ = std::move(quiet);
        set_clock_source(&source_);
    }
    ~fake_clock()
    {
        set_clock_source(nullptr);
        quiet_ = nullptr;
    }

    static void set_quiet(std::function<bool()> quiet) { quiet_ = std::move(quiet); }

    static mono_clock::time_point now() { return mono_clock::time_point(mono_clock::duration(now_ns_.load())); }
    static void advance(mono_clock::duration by) { now_ns_ += by.count(); }

private:
    static void advance_to(mono_clock::time_point t)
    {
        int64_t target = t.time_since_epoch().count();
        int64_t seen = now_ns_.load();
        while (seen < target && !now_ns_.compare_exchange_weak(seen, target)) {
        }
    }

    // A wait that is never quiet passes after a few real seconds all the
    // same, so a fault shows as a failed check rather than a hung test.
    static bool wait_until(wait_sleeper& sleeper, mono_clock::time_point deadline, const uint32_t* signals)
    {
        const uint32_t signals_seen = signals ? *signals : 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            if (now() >= deadline)
                return false;
            auto real_now = std::chrono::steady_clock::now().time_since_epoch();
            if (sleeper.sleep_until(mono_clock::time_point(real_now + std::chrono::milliseconds(1))))
                return true;
            if (signals && *signals != signals_seen)
                return true;  // notified as the wait timed out
            if ((quiet_ && quiet_()) || std::chrono::steady_clock::now() > give_up) {
                advance_to(deadline);
                return false;
            }
        }
    }

    static inline std::atomic<int64_t> now_ns_{int64_t(1) << 40};  // far from 0, like a real uptime
    static inline std::function<bool()> quiet_;
    static inline const clock_source source_{now, wait_until};
};
