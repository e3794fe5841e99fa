// state_lock.cpp — the big lock and the per-thread wake-ups. What a thread
// raises while it holds the lock (wake-ups, frames whose turn on the line it
// took) waits in this thread's own lists until it releases the lock.

#include "state_lock.h"

#include <cassert>

state_mutex state_lock;
state_waiter decoder_wake;
state_waiter worker_wake;
state_waiter reader_wake;
state_waiter receiver_wake;

namespace {

constexpr int WAITERS_MAX = 4;  // there are four waiters
thread_local state_waiter* pending_wakeups[WAITERS_MAX];
thread_local int pending_count = 0;
thread_local bool holding = false;
const release_work* after_release = nullptr;  // set before main, read-only after

}  // namespace

void state_waiter::signal()
{
    if (!waiting_)
        return;
    ++signals_;
    if (pending_)
        return;
    pending_ = true;
    assert(pending_count < WAITERS_MAX);
    pending_wakeups[pending_count++] = this;
}

// Called with state_lock released. A waiter that timed out meanwhile sees a
// spurious wake-up in its next wait, which re-checks its condition.
void deliver_wakeups()
{
    for (int i = 0; i < pending_count; ++i)
        pending_wakeups[i]->cv_.notify_all();
    pending_count = 0;
}

void state_mutex::lock() NO_THREAD_SAFETY_ANALYSIS
{
    mutex_.lock();
    holding = true;
}

void state_mutex::unlock() NO_THREAD_SAFETY_ANALYSIS
{
    // The pending flags are cleared under the lock; the notifications go
    // out after it, from this thread's copy of the list.
    for (int i = 0; i < pending_count; ++i)
        pending_wakeups[i]->pending_ = false;
    holding = false;
    mutex_.unlock();
    deliver_wakeups();
    if (after_release)
        after_release->run();
}

bool state_mutex::held_here() { return holding; }

void set_release_work(const release_work* work) { after_release = work; }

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

namespace {

bool has_deferred() { return pending_count > 0 || (after_release && after_release->pending()); }

}  // namespace

void state_guard::wait(state_waiter& waiter) NO_THREAD_SAFETY_ANALYSIS
{
    if (has_deferred()) {
        unlock();
        lock();
        return;
    }
    std::unique_lock<std::mutex> native(state_lock.mutex_, std::adopt_lock);
    waiter.waiting_ = true;
    holding = false;
    waiter.cv_.wait(native);
    holding = true;
    waiter.waiting_ = false;
    waiter.wakeups_.fetch_add(1, std::memory_order_relaxed);
    native.release();
}

bool state_guard::wait_until(state_waiter& waiter, mono_clock::time_point deadline) NO_THREAD_SAFETY_ANALYSIS
{
    if (has_deferred()) {
        unlock();
        lock();
        return true;
    }
    std::unique_lock<std::mutex> native(state_lock.mutex_, std::adopt_lock);
    waiter.waiting_ = true;
    holding = false;
    bool woken = clock_wait_until(waiter.cv_, native, deadline, &waiter.signals_);
    holding = true;
    waiter.waiting_ = false;
    if (woken)
        waiter.wakeups_.fetch_add(1, std::memory_order_relaxed);
    native.release();
    return woken;
}
