// transmit.cpp — the one way out to the serial line.
//
// Every frame and every sector reply is written whole under tx_lock, so units
// from the receiver, the request worker and the decoder never interleave. A
// frame is built before the lock is taken and leaves in one write whenever the
// kernel takes it whole. File requests, whose order is decided under
// state_lock, take their turn there and are written once it is released, or
// with the sector reply that follows them (send_sector_reply).

#include "link/link.h"

#include "platform/futex.h"
#include "platform/journal.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

tx_mutex tx_lock;
std::atomic<uint32_t> tx_bytes{0};

namespace {

// When the bytes written so far will have left the line (nanoseconds on the
// server's clock). Stored with tx_lock held, so by one writer at a time.
std::atomic<int64_t> line_free_ns{0};
// A serial driver takes a few KiB at most before write() blocks, so what it
// holds unsent stays far below this much line time (a host's 8 replies in
// flight are 63 ms). More means the far end drains the output faster than
// the line could send it: a pseudo-terminal or pipe read at memory speed.
// The reckoning says nothing about such a line, and is not used any more.
constexpr int64_t LEAD_BEYOND_ANY_LINE_NS = 100'000'000;
std::atomic<bool> line_outpaced{false};

int64_t clock_ns() { return mono_clock::now().time_since_epoch().count(); }

void note_line_time(size_t bytes)
{
    int64_t now = clock_ns();
    int64_t free_at = std::max(now, line_free_ns.load(std::memory_order_relaxed)) + int64_t(bytes * LINE_BYTE_NS);
    line_free_ns.store(free_at, std::memory_order_relaxed);
    if (free_at - now > LEAD_BEYOND_ANY_LINE_NS)
        line_outpaced.store(true, std::memory_order_relaxed);
}

// Frames written so far and the one expected frame, guarded by frame_guard,
// a leaf lock taken only outside tx_lock.
std::mutex frame_guard;
std::condition_variable frame_written;
uint64_t frames_written = 0;
bool frame_expected = false;
uint64_t expected_beyond = 0;
mono_clock::time_point expected_until;

// Frames queued under state_lock by this thread, with their turns on
// tx_lock. A file request is all that is queued: a new range or piece, and
// after a loss one re-request per hole (at most 32) and the rest.
struct queued_frame {
    uint32_t turn;
    uint8_t length;
    uint8_t bytes[KALVO_REPLY_HEAD + QUEUED_PAYLOAD_MAX];
};
constexpr int QUEUED_FRAMES_MAX = 40;
thread_local queued_frame queued[QUEUED_FRAMES_MAX];
thread_local int queued_count = 0;
thread_local bool kept_for_reply = false;

// Drops the written and the empty parts from the front.
void skip_written(iovec*& parts, int& count, size_t done)
{
    while (count > 0 && done >= parts->iov_len) {
        done -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + done;
        parts->iov_len -= done;
    }
}

// Writes the parts in order, whatever the kernel accepts per call; parts
// is used up on the way. Nothing to write makes no system call.
void write_all_parts(iovec* parts, int count)
{
    assert(!state_mutex::held_here());
    skip_written(parts, count, 0);
    while (count > 0) {
        ssize_t r = writev(1, parts, count);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            journal_end(END_WRITE_FAILED, 0);
            _exit(1);  // the line is gone; nothing can be restored over it
        }
        tx_bytes.fetch_add(uint32_t(r), std::memory_order_relaxed);
        note_line_time(size_t(r));
        skip_written(parts, count, size_t(r));
    }
}

void count_frame(uint64_t frames = 1)
{
    {
        std::lock_guard<std::mutex> hold(frame_guard);
        frames_written += frames;
    }
    frame_written.notify_all();
}

}  // namespace

// The sleeper counts itself before it looks at the turn once more, and
// unlock moves the turn on before it looks at the count (both sequentially
// consistent), so either the sleeper sees its turn or unlock sees it. The
// wake goes to all: rarely more than one thread waits, and each checks its
// own turn.
void tx_mutex::lock_turn(uint32_t turn)
{
    for (;;) {
        uint32_t serving = now_serving_.load();
        if (serving == turn)
            return;
        sleepers_.fetch_add(1);
        if (now_serving_.load() == serving)
            futex_wait(now_serving_, serving);
        sleepers_.fetch_sub(1);
    }
}

void tx_mutex::unlock(uint32_t turns)
{
    now_serving_.fetch_add(turns);
    if (sleepers_.load() > 0)
        futex_wake(now_serving_, INT32_MAX);
}

void write_all(const void* buffer, size_t length)
{
    iovec part{const_cast<void*>(buffer), length};
    write_all_parts(&part, 1);
}

void note_line_outpaced() { line_outpaced.store(true, std::memory_order_relaxed); }

int64_t output_lead_us()
{
    if (line_outpaced.load(std::memory_order_relaxed))
        return 0;
    return std::max<int64_t>(0, line_free_ns.load(std::memory_order_relaxed) - clock_ns()) / 1000;
}

void send_encoded_frame(const uint8_t* frame, size_t length)
{
    // An encoder's 0: the frame did not fit, and nothing is sent or counted.
    assert(length > 0);
    if (length == 0)
        return;
    {
        std::lock_guard<tx_mutex> hold(tx_lock);
        write_all(frame, length);
    }
    count_frame();
}

void send_frame(uint8_t type, const void* payload, size_t length)
{
    uint8_t frame[KALVO_REPLY_FRAME_MAX];
    send_encoded_frame(frame, kalvo_encode_reply_frame(type, static_cast<const uint8_t*>(payload),
                                                       length, frame, sizeof frame));
}

void queue_encoded_frame_in_order(sending_guard&, const uint8_t* frame, size_t length)
{
    assert(length > 0 && length <= sizeof queued[0].bytes && queued_count < QUEUED_FRAMES_MAX);
    // Never past the array, even where assert is compiled out: a request
    // left out here is asked again after the transfer's next silent period.
    if (length == 0 || length > sizeof queued[0].bytes || queued_count == QUEUED_FRAMES_MAX)
        return;
    queued_frame& f = queued[queued_count++];
    std::memcpy(f.bytes, frame, length);
    f.length = uint8_t(length);
    f.turn = tx_lock.take_turn();
}

void queue_frame_in_order(sending_guard& hold, uint8_t type, const void* payload, size_t length)
{
    uint8_t frame[KALVO_REPLY_HEAD + QUEUED_PAYLOAD_MAX];
    queue_encoded_frame_in_order(hold, frame, kalvo_encode_reply_frame(type, static_cast<const uint8_t*>(payload),
                                                                 length, frame, sizeof frame));
}

void send_queued_frames()
{
    if (kept_for_reply)
        return;
    for (int i = 0; i < queued_count; ++i) {
        tx_lock.lock_turn(queued[i].turn);
        write_all(queued[i].bytes, queued[i].length);
        tx_lock.unlock();
        count_frame();
    }
    queued_count = 0;
}

bool frames_queued() { return queued_count > 0 && !kept_for_reply; }

void keep_queued_frames_for_reply() { kept_for_reply = true; }

// The kept frames and the reply go in one write when their turns run on
// without a gap and the reply can take the turn right after them; else each
// in its own turn. A frame expected from another thread goes first, so the
// kept ones must not wait for the reply and hold its turn up.
void send_sector_reply(const uint8_t* reply, size_t length)
{
    kept_for_reply = false;
    bool expected = false;
    {
        std::lock_guard<std::mutex> hold(frame_guard);
        expected = frame_expected;
    }
    if (expected)
        send_queued_frames();
    let_expected_frame_go_first();
    int n = queued_count;
    bool in_a_row = n > 0;
    for (int i = 1; in_a_row && i < n; ++i)
        in_a_row = queued[i].turn == queued[i - 1].turn + 1;
    if (!in_a_row || !tx_lock.take_turn_after(queued[n - 1].turn)) {
        send_queued_frames();
        std::lock_guard<tx_mutex> hold(tx_lock);
        write_all(reply, length);
        return;
    }
    iovec parts[QUEUED_FRAMES_MAX + 1];
    for (int i = 0; i < n; ++i)
        parts[i] = {queued[i].bytes, queued[i].length};
    parts[n] = {const_cast<uint8_t*>(reply), length};
    tx_lock.lock_turn(queued[0].turn);
    write_all_parts(parts, n + 1);
    tx_lock.unlock(uint32_t(n) + 1);
    count_frame(uint64_t(n));
    queued_count = 0;
}

namespace {

// Queued frames leave when their thread releases state_lock.
const release_work queued_frames_work{frames_queued, send_queued_frames};
[[maybe_unused]] const bool queued_frames_hooked = (set_release_work(&queued_frames_work), true);

}  // namespace

void expect_frame_soon(int64_t hold_off_us)
{
    std::lock_guard<std::mutex> hold(frame_guard);
    frame_expected = true;
    expected_beyond = frames_written;
    expected_until = mono_clock::now() + std::chrono::microseconds(hold_off_us);
}

void let_expected_frame_go_first()
{
    std::unique_lock<std::mutex> hold(frame_guard);
    if (!frame_expected)
        return;
    while (frame_expected && frames_written == expected_beyond &&
           clock_wait_until(frame_written, hold, expected_until)) {
    }
    frame_expected = false;
}

void expected_frame_not_coming()
{
    {
        std::lock_guard<std::mutex> hold(frame_guard);
        frame_expected = false;
    }
    frame_written.notify_all();
}
