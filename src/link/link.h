// Serial link: the transmit path and the receiver loop.
#pragma once

#include "kalvo_wire.h"
#include "state_lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t RX_READ_BYTES = 4096;
constexpr int32_t GAP_FILL_MAX = 4;
// One byte at 3,000,000 baud, 8N1. At the 2,000,000 fallback the line is
// slower than this says, so what is reckoned from it errs on the short side.
constexpr uint64_t LINE_BYTE_NS = 3334;

// A mutex that hands itself to waiters in the order they took their turns.
// The request worker runs under real-time priority and writes sector replies
// back to back; with an ordinary mutex it re-takes the lock before a waiting
// decoder's file request wakes up, so the request (and with it the next hunk)
// starves until the worker runs out of commands, and the line idles
// meanwhile. A turn may be taken under state_lock and waited for after it is
// released (queue_frame_in_order): that keeps the order in which file
// requests were claimed without holding state_lock across a write. A thread
// whose turn has not come sleeps on the turn being served; nothing is called
// into the kernel while nobody waits.
class tx_mutex {
public:
    uint32_t take_turn() { return next_turn_.fetch_add(1); }
    // Takes the turn after `turn` if no one has taken it yet.
    bool take_turn_after(uint32_t turn)
    {
        uint32_t next = turn + 1;
        return next_turn_.compare_exchange_strong(next, turn + 2);
    }
    void lock_turn(uint32_t turn);
    void lock() { lock_turn(take_turn()); }
    // Ends the turn being served, or that many turns in a row.
    void unlock(uint32_t turns = 1);

private:
    std::atomic<uint32_t> next_turn_{0};
    std::atomic<uint32_t> now_serving_{0};  // a futex word
    std::atomic<uint32_t> sleepers_{0};
};

// Serialises the serial output: each frame or sector reply is written whole
// with it held.
extern tx_mutex tx_lock;

// What the link counts for the statistics and the service log.
struct link_counters {
    // Atomic: bytes accepted by write(), added by whichever thread writes
    // (under tx_lock or at start-up); read and cleared by each statistics
    // report.
    std::atomic<uint32_t> tx_bytes{0};
    // Atomic: bytes returned by read(), added by the receiver; read and
    // cleared by each statistics report.
    std::atomic<uint32_t> rx_bytes{0};
    // Atomic: inbound frames whose checksum failed, added by the receiver
    // since start and never cleared; read by the service log.
    std::atomic<uint32_t> frames_damaged{0};
};
extern link_counters line_counts;

// Writes the whole buffer to descriptor 1; a write error that cannot be
// retried ends the process with status 1 at once. Callers after start-up
// hold tx_lock, and never state_lock (asserted in debug builds).
void write_all(const void* buffer, size_t length) EXCLUDES(state_lock);

// The line time, in microseconds, of what has been written and has not yet
// left the line, reckoned from the bytes written and when, as if the line
// sent at LINE_BYTE_NS a byte without a pause: 0 once it must be idle. A
// host that holds the line off only makes the real figure longer. Always 0
// once the output has been taken faster than any line sends it (a
// pseudo-terminal read at memory speed), where the reckoning means nothing.
// Times are nanoseconds on the server's clock.
struct line_reckoning {
    // Atomic: when the bytes written so far will have left the line; stored
    // by the thread that writes, with tx_lock held, so by one at a time;
    // read by the receiver without a lock.
    std::atomic<int64_t> free_ns{0};
    // Atomic: set by a writer or the receiver once the output (or the input)
    // came faster than any line carries it, never cleared; read by the
    // receiver.
    std::atomic<bool> outpaced{false};

    void note_written(size_t bytes, int64_t now_ns);  // with tx_lock held
    int64_t lead_us(int64_t now_ns) const;
};
// The server's line, as written through write_all.
int64_t output_lead_us();
// Input came faster than any line brings it: the reckoning stops, as above.
void note_line_outpaced();

// Builds an outbound frame (type, LE16 length, payload) and writes it under
// tx_lock. length must not exceed MAX_SEND_PAYLOAD.
void send_frame(uint8_t type, const void* payload, size_t length) EXCLUDES(state_lock);
// Writes a whole frame a wire-library encoder built, as send_frame does.
void send_encoded_frame(const uint8_t* frame, size_t length) EXCLUDES(state_lock);

// Builds a short frame (payload up to QUEUED_PAYLOAD_MAX) and takes its turn
// on tx_lock now, under state_lock held by hold; the frame is written when
// hold releases state_lock (send_queued_frames). Frames queued so leave in the
// order they were queued, by whichever thread.
constexpr size_t QUEUED_PAYLOAD_MAX = 8;
void queue_frame_in_order(sending_guard& hold, uint8_t type, const void* payload, size_t length) REQUIRES(state_lock);
// The same for a whole frame a wire-library encoder built (at most
// KALVO_REPLY_HEAD + QUEUED_PAYLOAD_MAX bytes).
void queue_encoded_frame_in_order(sending_guard& hold, const uint8_t* frame, size_t length) REQUIRES(state_lock);
// Writes this thread's queued frames, each in its turn. state_lock released.
void send_queued_frames() EXCLUDES(state_lock);
bool frames_queued();

// The frames this thread queues until its next release of state_lock wait
// for its next sector reply instead (send_sector_reply).
void keep_queued_frames_for_reply() REQUIRES(state_lock);

// Writes a sector reply under tx_lock. Frames of this thread still queued go
// ahead of it, in the same system call when no other thread took a turn
// after them: a prefetch piece asked for just before the reply costs no
// write of its own.
void send_sector_reply(const uint8_t* reply, size_t length) EXCLUDES(state_lock);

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

// The banner, "\r\nKALVO<major> <minor><letter>\r\n", at start-up before
// the speed switch: letter 'F' with flow control on the pins, else 'N'.
void print_banner(char letter);

// What the receiver does with each good inbound frame: the layers above hand
// it down (the disc service's commands, the remote file's data), so the link
// names none of them. None of them waits: the receiver reads on whatever
// the output does.
struct receiver_handlers {
    // An open, a sector read ('S' with its sector, 'C' with its reply's tag)
    // or a flush, in arrival order.
    void (*command)(int32_t type, int32_t value, uint8_t tag);
    void (*stats_request)();
    // A MSG_FILE_DATA payload, and a frame that came damaged and may have
    // been one.
    void (*file_data)(const uint8_t* payload, size_t length);
    void (*file_data_damaged)();
};

// Reads and dispatches inbound frames until quit, end of input or a read
// error; restores the hardware before it returns, and says which ended it.
enum class receiver_end : uint8_t { quit, line_closed, read_failed };
receiver_end run_receiver(const receiver_handlers& handlers);
