// Serial link: the transmit path and the receiver loop.
#pragma once

#include "link/protocol.h"
#include "state_lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>

constexpr size_t RX_READ_BYTES = 4096;
constexpr int32_t GAP_FILL_MAX = 4;

// A mutex that hands itself to waiters in the order they took their turns.
// The request worker runs under real-time priority and writes sector replies
// back to back; with an ordinary mutex it re-takes the lock before a waiting
// decoder's file request wakes up, so the request (and with it the next hunk)
// starves until the worker runs out of commands, and the line idles
// meanwhile. A turn may be taken under state_lock and waited for after it is
// released (queue_frame_in_order): that keeps the order in which file
// requests were claimed without holding state_lock across a write. Only the
// thread whose turn comes is woken.
class tx_mutex {
public:
    uint64_t take_turn();
    void lock_turn(uint64_t turn);
    void lock() { lock_turn(take_turn()); }
    void unlock();

private:
    static constexpr int WAITING_MAX = 16;
    struct waiting_turn {
        uint64_t turn;
        std::condition_variable* wake;
    };
    std::mutex guard_;
    uint64_t next_turn_ = 0;
    uint64_t now_serving_ = 0;
    waiting_turn waiting_[WAITING_MAX];
    int waiting_count_ = 0;
};

// Serialises the serial output: each frame or sector reply is written whole
// with it held.
extern tx_mutex tx_lock;

// Bytes accepted by write() / returned by read() since the last statistics
// report.
extern std::atomic<uint32_t> tx_bytes;
extern std::atomic<uint32_t> rx_bytes;

// Writes the whole buffer to descriptor 1; a write error that cannot be
// retried ends the process with status 1 at once. Callers after start-up
// hold tx_lock, and never state_lock (asserted in debug builds).
void write_all(const void* buffer, size_t length) EXCLUDES(state_lock);

// Builds an outbound frame (type, LE16 length, payload) and writes it under
// tx_lock. length must not exceed MAX_SEND_PAYLOAD.
void send_frame(uint8_t type, const void* payload, size_t length) EXCLUDES(state_lock);

// Builds a short frame (payload up to QUEUED_PAYLOAD_MAX) and takes its turn
// on tx_lock now, under state_lock; the frame is written when this thread
// releases state_lock (send_queued_frames). Frames queued so leave in the
// order they were queued, by whichever thread.
constexpr size_t QUEUED_PAYLOAD_MAX = 8;
void queue_frame_in_order(uint8_t type, const void* payload, size_t length) REQUIRES(state_lock);
// Writes this thread's queued frames, each in its turn. state_lock released.
void send_queued_frames() EXCLUDES(state_lock);
bool frames_queued();

// A file request is about to be sent by another thread (the request worker
// has just handed an idle decoder a hunk to fetch). Everything written ahead
// of that request delays the whole transfer by its line time, and only one
// transfer runs at a time, so bulk output should let it go first.
void expect_frame_soon(int64_t hold_off_us);

// Called before bulk output (a sector reply) is written: while a frame is
// expected, waits until some frame has been written or the hold-off given to
// expect_frame_soon has passed (the fetch may be served from memory and send
// nothing). Never call it with tx_lock held.
void let_expected_frame_go_first();

// The expected frame will not come: the fetch was answered from the chunk
// cache, or the decoder is done with its target. Ends the wait at once, so a
// re-read from memory does not pay the hold-off on every hunk.
void expected_frame_not_coming();

// Reads and dispatches inbound frames until quit, end of input or a read
// error; restores the hardware before it returns.
void run_receiver();
