// Serial link: the transmit path and the receiver loop.
#pragma once

#include "link/protocol.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>

constexpr size_t RX_READ_BYTES = 4096;
constexpr int32_t GAP_FILL_MAX = 4;

// A mutex that hands itself to waiters in arrival order. The request worker
// runs under real-time priority and writes sector replies back to back; with
// an ordinary mutex it re-takes the lock before a waiting decoder's file
// request wakes up, so the request (and with it the next hunk) starves until
// the worker runs out of commands, and the line idles meanwhile.
class tx_mutex {
public:
    void lock()
    {
        std::unique_lock<std::mutex> hold(guard_);
        uint64_t ticket = next_ticket_++;
        turn_.wait(hold, [&] { return now_serving_ == ticket; });
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> hold(guard_);
            ++now_serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex guard_;
    std::condition_variable turn_;
    uint64_t next_ticket_ = 0;
    uint64_t now_serving_ = 0;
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
// hold tx_lock.
void write_all(const void* buffer, size_t length);

// Builds an outbound frame (type, LE16 length, payload) and writes it under
// tx_lock. length must not exceed MAX_SEND_PAYLOAD.
void send_frame(uint8_t type, const void* payload, size_t length);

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
