// The per-thread wake-ups of the state lock: a wait delivers what its thread
// raised under the lock and then sleeps, so a thread that wakes another before
// each of its waits does not spin (a real-time thread spinning so on one core
// starved the decoder it kept waking); a batch holds its thread's wake-ups
// until it ends.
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

// The receiver parses a whole read inside a wakeup_batch: the worker it
// signals for each command is woken once the batch ends, not at each release
// of the lock, and a wait of the batch's own thread delivers them first (it
// must not sleep on a wake-up it still holds).
TEST(StateLock, ABatchHoldsItsWakeUpsUntilItEndsOrItsThreadWaits)
{
    // The worker counts its wake-ups and answers each on receiver_wake. It
    // marks each wait under the lock, which it gives up only inside the
    // wait: whoever then takes the lock and sees the mark finds it asleep.
    std::atomic<int> woken_rounds{0};
    int waits_begun = 0;
    bool done = false;
    std::thread worker([&] {
        state_guard hold(state_lock);
        while (!done) {
            ++waits_begun;
            hold.wait(worker_wake);
            ++woken_rounds;
            receiver_wake.signal();
        }
    });
    auto wait_until_asleep = [&](int wait) {
        for (;;) {
            {
                state_guard hold(state_lock);
                if (waits_begun == wait)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    wait_until_asleep(1);
    {
        wakeup_batch batch;
        for (int i = 0; i < 3; ++i) {
            state_guard hold(state_lock);
            worker_wake.signal();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(woken_rounds.load(), 0) << "woken before the batch ended";
    }
    wait_until_asleep(2);
    EXPECT_EQ(woken_rounds.load(), 1) << "three signals in one batch are one wake-up";

    // A wait inside a batch delivers what the batch holds before it sleeps.
    {
        wakeup_batch batch;
        state_guard hold(state_lock);
        worker_wake.signal();
        bool answered = hold.wait_until(receiver_wake, mono_clock::now() + std::chrono::seconds(10));
        EXPECT_TRUE(answered) << "the worker never ran: its wake-up stayed in the batch";
    }
    wait_until_asleep(3);
    {
        state_guard hold(state_lock);
        done = true;
        worker_wake.signal();
    }
    worker.join();
}

}  // namespace
