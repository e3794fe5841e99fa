// state_lock.cpp — the big lock and the per-thread wake-ups. What a thread
// raises while it holds the lock (wake-ups, frames whose turn on the line it
// took) waits in this thread's own lists until it releases the lock.

#include "state_lock.h"

#include "platform/futex.h"

#include <cassert>

state_mutex state_lock;
state_waiter decoder_wake;
state_waiter worker_wake;
state_waiter reader_wake;
state_waiter receiver_wake;

namespace {

constexpr int WAITERS_MAX = 4;  // there are four waiters

// This thread's own part of the lock: each thread's alone, so no lock.
struct lock_holder {
    // The waiters this thread signalled and has not yet woken, the first
    // pending_count of them, each once.
    state_waiter* pending_wakeups[WAITERS_MAX] = {};
    int pending_count = 0;
    bool holding = false;   // holds state_lock
    int open_batches = 0;   // wakeup_batch scopes open
};
thread_local lock_holder this_thread;

bool pending_already(const state_waiter* w)
{
    for (int i = 0; i < this_thread.pending_count; ++i)
        if (this_thread.pending_wakeups[i] == w)
            return true;
    return false;
}

}  // namespace

// The first signal of a wait takes the waiter off the waiting list: it will
// re-check every condition when it runs, so a later change (the receiver's
// next command, the next chunk) needs no notification of its own, and a
// thread already on its way never costs another futex wake.
void state_waiter::signal()
{
    if (!waiting_)
        return;
    ++signals_;
    waiting_ = false;
    // Within a wakeup_batch a waiter may wait again (after a time-out) while
    // its wake-up is still held here: one delivery covers both.
    if (pending_already(this))
        return;
    lock_holder& t = this_thread;
    assert(t.pending_count < WAITERS_MAX);
    t.pending_wakeups[t.pending_count++] = this;
}

// Called with state_lock released. The word moves on before the wake, so a
// waiter between its release of the lock and its sleep does not sleep. One
// that timed out meanwhile re-checks its condition all the same.
void deliver_wakeups()
{
    lock_holder& t = this_thread;
    for (int i = 0; i < t.pending_count; ++i) {
        state_waiter* w = t.pending_wakeups[i];
        w->word_.fetch_add(1, std::memory_order_release);
        futex_wake(w->word_, 1);
    }
    t.pending_count = 0;
}

void state_mutex::lock() NO_THREAD_SAFETY_ANALYSIS
{
    mutex_.lock();
    this_thread.holding = true;
}

void state_mutex::unlock() NO_THREAD_SAFETY_ANALYSIS
{
    // The notifications go out after the lock, from this thread's list.
    lock_holder& t = this_thread;
    t.holding = false;
    mutex_.unlock();
    if (t.open_batches == 0)
        deliver_wakeups();
    if (after_release_)
        after_release_->run();
}

bool state_mutex::held_here() { return this_thread.holding; }

wakeup_batch::wakeup_batch() { ++this_thread.open_batches; }

wakeup_batch::~wakeup_batch()
{
    if (--this_thread.open_batches == 0)
        deliver_wakeups();
}

state_guard::state_guard(state_mutex& m) { m.lock(); }

state_guard::~state_guard()
{
    if (locked_)
        state_lock.unlock();
}

void state_guard::lock()
{
    state_lock.lock();
    locked_ = true;
}

void state_guard::unlock()
{
    locked_ = false;
    state_lock.unlock();
}

// What this thread raised under the lock goes out before it sleeps, with the
// lock released for a moment. The waiter counts as waiting from before that
// moment, so a signal given in it is not lost: the wait then returns at once
// (false: do not sleep). Otherwise the caller sleeps: returning at once every
// time would spin a thread that raised a wake-up before each wait, and a
// real-time thread spinning so on one core starves the thread it woke.
bool deliver_deferred(state_guard& guard, state_waiter& waiter) NO_THREAD_SAFETY_ANALYSIS
{
    const release_work* after_release = state_lock.after_release_;
    if (this_thread.pending_count == 0 && !(after_release && after_release->pending()))
        return true;
    uint32_t seen = waiter.signals_;
    waiter.waiting_ = true;
    guard.unlock();
    deliver_wakeups();  // also those a wakeup_batch holds: nothing may sleep on them
    guard.lock();
    waiter.waiting_ = false;
    if (waiter.signals_ == seen)
        return true;
    waiter.wakeups_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Sleeps on a waiter's word with state_lock released; the word is read
// under the lock, before any signal meant for this wait can be delivered.
class waiter_sleeper final : public wait_sleeper {
public:
    explicit waiter_sleeper(state_waiter& waiter) : waiter_(waiter) {}

    bool sleep() { return sleep_for(nullptr); }
    bool sleep_until(mono_clock::time_point real_deadline) override { return sleep_for(&real_deadline); }

private:
    bool sleep_for(const mono_clock::time_point* deadline) NO_THREAD_SAFETY_ANALYSIS
    {
        uint32_t seen = waiter_.word_.load(std::memory_order_acquire);
        waiter_.waiting_ = true;
        this_thread.holding = false;
        state_lock.mutex_.unlock();
        bool woken = deadline ? futex_wait_until(waiter_.word_, seen, *deadline) : futex_wait(waiter_.word_, seen);
        state_lock.mutex_.lock();
        this_thread.holding = true;
        waiter_.waiting_ = false;
        return woken;
    }

    state_waiter& waiter_;
};

void state_guard::wait(state_waiter& waiter) NO_THREAD_SAFETY_ANALYSIS
{
    if (!deliver_deferred(*this, waiter))
        return;
    waiter_sleeper(waiter).sleep();
    waiter.wakeups_.fetch_add(1, std::memory_order_relaxed);
}

bool state_guard::wait_until(state_waiter& waiter, mono_clock::time_point deadline) NO_THREAD_SAFETY_ANALYSIS
{
    if (!deliver_deferred(*this, waiter))
        return true;
    waiter_sleeper sleeper(waiter);
    bool woken = clock_wait_until(sleeper, deadline, &waiter.signals_);
    if (woken)
        waiter.wakeups_.fetch_add(1, std::memory_order_relaxed);
    return woken;
}
