// The per-thread wake-ups of the state lock: a wait delivers what its thread
// raised under the lock and then sleeps, so a thread that wakes another before
// each of its waits does not spin (a real-time thread spinning so on one core
// starved the decoder it kept waking).
#include "state_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(StateLock, AWaitAfterAWakeUpSleepsInsteadOfReturningAtOnce)
{
    std::atomic<bool> done{false};
    std::atomic<int> waiter_rounds{0};
    // The woken thread: waits for its own wake-up, again and again.
    std::thread woken([&] {
        state_guard hold(state_lock);
        while (!done)
            hold.wait(decoder_wake);
    });
    // Let it reach its wait, so the signals below are not dropped.
    while (decoder_wake.wakeups() == 0 && waiter_rounds == 0) {
        {
            state_guard hold(state_lock);
            decoder_wake.signal();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (decoder_wake.wakeups() > 0)
            break;
    }
    // The waker: wakes the other thread before each wait of its own, as the
    // request worker does while it waits for a hunk.
    std::thread waker([&] {
        state_guard hold(state_lock);
        while (!done) {
            ++waiter_rounds;
            decoder_wake.signal();
            hold.wait(worker_wake);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        state_guard hold(state_lock);
        done = true;
        worker_wake.signal();
        decoder_wake.signal();
    }
    waker.join();
    woken.join();
    // One round before its first sleep, at most one more for the wake-up
    // that ends it (or a spurious one).
    EXPECT_LE(waiter_rounds.load(), 3) << "the wait returned without sleeping";
}

}  // namespace
