// The one mutex of the disc service and the file transfer, and the wake-up of
// each thread that waits under it.
//
// The threads (started by main through start_service_threads, lifecycle.cpp):
//   receiver  the main thread, run_receiver (link/receiver.cpp), SCHED_FIFO 30.
//             Reads the line and hands each frame to the handlers main gave it:
//             commands to the queue, file data to the pending transfer. Waits
//             only in read() and its batching pause, never on a lock's holder
//             for long: woken by input.
//   worker    "kalvo-worker", request_worker (disc/request_worker.cpp),
//             SCHED_FIFO 20. Serves the queued commands in order: opens, sector
//             replies, flush acknowledgements, statistics. Waits on worker_wake
//             for a command (receiver), a hunk decoded or failed, or the decoder
//             idle (decoder), a flush (receiver); and on tx_lock for the line.
//   decoder   "kalvo-decoder", decoder_thread (disc/hunk_decoder.cpp), the
//             starting policy. Decodes the demanded hunk, then the prefetch,
//             into disc_state's hunk cache. Waits on decoder_wake for a target
//             or an installed image (worker).
//   watchdog  "kalvo-watchdog", in lifecycle.cpp, the starting policy. Sleeps
//             its period and ends the process when the line has been idle too
//             long; touches nothing under a lock.
// Whichever of the worker and the decoder is inside the CHD library reads the
// image through the remote file and waits on reader_wake for its range
// (signalled by the receiver as chunks come); the receiver waits on
// receiver_wake only for room in the command queue or a transfer started.
// Each disc_state member says which of them may touch it.
//
// Lock order (Clang's -Wthread-safety checks what it can of it, see
// scripts/thread-safety.sh):
//   1. state_lock: the disc state, the command queue, the pending transfer.
//   2. the chunk cache's lock, frame_guard (transmit): leaves, taken alone or
//      inside state_lock, never around another lock.
//   3. tx_lock: the serial output. Taken with no other lock held, and
//      nothing is taken inside it but write(v). A sector reply holds it for
//      its line time (7.8 ms, unbounded while the host holds RTS off), so a
//      thread that held state_lock while waiting for it would stop the
//      receiver from delivering file data.
// So nothing is written to the line with state_lock held. A frame whose place
// in the output is decided under state_lock (a file request, whose order the
// host answers in) is queued there with queue_frame_in_order, which takes its
// turn on tx_lock at once; the frame is written when this thread releases
// state_lock, and the guard that holds it is a sending_guard, which says so. Wake-ups raised under the lock are likewise delivered after it
// is released, so the woken thread does not run into a mutex still held.
// Nobody holds state_lock while calling into the CHD library, whose file
// callbacks take it themselves.
#pragma once

#include "platform/clock.h"
#include "thread_annotations.h"

#include <atomic>
#include <cstdint>
#include <mutex>


// The wake-up of one waiting thread (or of the one thread in one role): a
// change under state_lock signals only the waiter whose condition it may have
// made true. Signalled at most once per wait, and only while its thread
// waits; the count of wake-ups lets tests see who was woken for what.
class state_waiter {
public:
    // Marks the waiter for a wake-up once state_lock is released. Only with
    // state_lock held.
    void signal();
    uint32_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

private:
    friend class state_guard;
    friend class state_mutex;
    friend void deliver_wakeups();
    friend bool deliver_deferred(class state_guard& guard, state_waiter& waiter);
    friend class waiter_sleeper;
    std::atomic<uint32_t> word_{0};  // the futex the thread sleeps on; moved on by each delivery
    bool waiting_ = false;  // under state_lock: waits and has not been signalled yet
    uint32_t signals_ = 0;  // under state_lock: signals while waiting
    std::atomic<uint32_t> wakeups_{0};  // atomic: moved on by the waiting thread, read by tests
};

// The waiters: each thread waits on its own, for its own conditions. Like
// state_lock they are synchronisation objects, one per waiting role, and
// what each holds has its owner written above.
extern state_waiter decoder_wake;   // a target for the decoder, an image installed
extern state_waiter worker_wake;    // a command queued, a hunk ready or failed, a flush, the decoder idle
extern state_waiter reader_wake;    // the pending range transfer moved on (the thread inside the CHD library)
extern state_waiter receiver_wake;  // room in the command queue, a transfer started

// What a thread's release of state_lock does once the mutex is free, after
// the wake-ups: the transmit path writes there the frames whose turn on the
// line this thread took under the lock. pending tells whether this thread has
// any, so a wait releases the lock first to let them go.
struct release_work {
    bool (*pending)();
    void (*run)();
};

class CAPABILITY("mutex") state_mutex {
public:
    void lock() ACQUIRE();
    // Releases the mutex, then delivers the wake-ups and writes the frames
    // this thread raised while holding it.
    void unlock() RELEASE();
    // Whether this thread holds it (for the assertion that no write starts
    // under it).
    static bool held_here();
    // The transmit path sets it when it starts (before main); without it a
    // release does no more.
    void set_release_work(const release_work* work) { after_release_ = work; }

private:
    friend class state_guard;
    friend class waiter_sleeper;
    friend bool deliver_deferred(class state_guard& guard, state_waiter& waiter);
    std::mutex mutex_;
    const release_work* after_release_ = nullptr;  // set before main, read-only after
};

extern state_mutex state_lock;

// While one lives, the wake-ups this thread raises under state_lock wait
// until it ends (or this thread waits) instead of going out at each release:
// the receiver parses a whole read (several commands, several chunks) and
// wakes the worker once, not as it takes the lock for the next command.
class wakeup_batch {
public:
    wakeup_batch();
    ~wakeup_batch();
    wakeup_batch(const wakeup_batch&) = delete;
    wakeup_batch& operator=(const wakeup_batch&) = delete;
};


// Holds state_lock for its scope (like std::unique_lock) and waits on this
// thread's waiter. A wait first releases the lock for a moment to deliver
// what this thread queued, then sleeps; a signal given in that moment ends
// the wait at once. Every caller waits in a loop that re-checks its
// condition.
class SCOPED_CAPABILITY state_guard {
public:
    explicit state_guard(state_mutex& m) ACQUIRE(m);
    ~state_guard() RELEASE();
    void lock() ACQUIRE(state_lock);
    void unlock() RELEASE(state_lock);
    void wait(state_waiter& waiter) REQUIRES(state_lock);
    // False once the deadline (on the server's clock) has passed.
    bool wait_until(state_waiter& waiter, mono_clock::time_point deadline) REQUIRES(state_lock);

private:
    bool locked_ = true;
};

// A state_guard under which frames are queued for the line (file requests,
// queue_frame_in_order): they are written when it releases the lock, at its
// end, an unlock or a wait. The functions that queue frames take one, so a
// scope whose release writes to the line says so where it takes the lock,
// and a plain state_guard's release never writes.
class SCOPED_CAPABILITY sending_guard : public state_guard {
public:
    explicit sending_guard(state_mutex& m) ACQUIRE(m) : state_guard(m) {}
    ~sending_guard() RELEASE() {}
};
