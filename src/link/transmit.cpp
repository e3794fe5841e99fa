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
link_counters line_counts;

namespace {

// A serial driver takes a few KiB at most before write() blocks, so what it
// holds unsent stays far below this much line time (a host's 8 replies in
// flight are 63 ms). More means the far end drains the output faster than
// the line could send it: a pseudo-terminal or pipe read at memory speed.
// The reckoning says nothing about such a line, and is not used any more.
constexpr int64_t LEAD_BEYOND_ANY_LINE_NS = 100'000'000;

// What every thread that writes to the line shares: the reckoning of the
// line time still ahead, and the one frame the next sector reply lets go
// first.
struct transmit_state {
    line_reckoning line;
    // A leaf lock, taken only outside tx_lock, over the members below.
    std::mutex frame_guard;
    // Notified after each count of frames written, and when the expected
    // frame will not come.
    std::condition_variable frame_written;
    uint64_t frames_written = 0;  // under frame_guard: every thread that writes adds its frames
    // Under frame_guard: set by the request worker (expect_frame_soon),
    // cleared by the thread that waited for it or was told it is not coming.
    // While set, the frame is expected until frames_written passes
    // expected_beyond or the clock passes expected_until.
    bool frame_expected = false;
    uint64_t expected_beyond = 0;            // under frame_guard
    mono_clock::time_point expected_until;   // under frame_guard
};
transmit_state transmit;

int64_t clock_ns() { return mono_clock::now().time_since_epoch().count(); }

}  // namespace

void line_reckoning::note_written(size_t bytes, int64_t now_ns)
{
    int64_t free_at = std::max(now_ns, free_ns.load(std::memory_order_relaxed)) + int64_t(bytes * LINE_BYTE_NS);
    free_ns.store(free_at, std::memory_order_relaxed);
    if (free_at - now_ns > LEAD_BEYOND_ANY_LINE_NS)
        outpaced.store(true, std::memory_order_relaxed);
}

int64_t line_reckoning::lead_us(int64_t now_ns) const
{
    if (outpaced.load(std::memory_order_relaxed))
        return 0;
    return std::max<int64_t>(0, free_ns.load(std::memory_order_relaxed) - now_ns) / 1000;
}

namespace {

// A file request is all that is queued: a new range or piece, and after a
// loss one re-request per hole (at most 32) and the rest.
struct queued_frame {
    uint32_t turn;
    uint8_t length;
    uint8_t bytes[KALVO_REPLY_HEAD + QUEUED_PAYLOAD_MAX];
};
constexpr int QUEUED_FRAMES_MAX = 40;

// The frames this thread queued under state_lock, with their turns on
// tx_lock: this thread's only. The first count are waiting; while
// kept_for_reply they wait for this thread's next sector reply instead of
// its next release of state_lock.
struct queued_frames {
    queued_frame frames[QUEUED_FRAMES_MAX] = {};
    int count = 0;
    bool kept_for_reply = false;
};
thread_local queued_frames queue;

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
        line_counts.tx_bytes.fetch_add(uint32_t(r), std::memory_order_relaxed);
        transmit.line.note_written(size_t(r), clock_ns());
        skip_written(parts, count, size_t(r));
    }
}

void count_frame(uint64_t frames = 1)
{
    {
        std::lock_guard<std::mutex> hold(transmit.frame_guard);
        transmit.frames_written += frames;
    }
    transmit.frame_written.notify_all();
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

void note_line_outpaced() { transmit.line.outpaced.store(true, std::memory_order_relaxed); }

int64_t output_lead_us() { return transmit.line.lead_us(clock_ns()); }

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
    queued_frames& q = queue;
    assert(length > 0 && length <= sizeof q.frames[0].bytes && q.count < QUEUED_FRAMES_MAX);
    // Never past the array, even where assert is compiled out: a request
    // left out here is asked again after the transfer's next silent period.
    if (length == 0 || length > sizeof q.frames[0].bytes || q.count == QUEUED_FRAMES_MAX)
        return;
    queued_frame& f = q.frames[q.count++];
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
    queued_frames& q = queue;
    if (q.kept_for_reply)
        return;
    for (int i = 0; i < q.count; ++i) {
        tx_lock.lock_turn(q.frames[i].turn);
        write_all(q.frames[i].bytes, q.frames[i].length);
        tx_lock.unlock();
        count_frame();
    }
    q.count = 0;
}

bool frames_queued() { return queue.count > 0 && !queue.kept_for_reply; }

void keep_queued_frames_for_reply() { queue.kept_for_reply = true; }

// The kept frames and the reply go in one write when their turns run on
// without a gap and the reply can take the turn right after them; else each
// in its own turn. A frame expected from another thread goes first, so the
// kept ones must not wait for the reply and hold its turn up.
void send_sector_reply(const uint8_t* reply, size_t length)
{
    queued_frames& q = queue;
    q.kept_for_reply = false;
    bool expected = false;
    {
        std::lock_guard<std::mutex> hold(transmit.frame_guard);
        expected = transmit.frame_expected;
    }
    if (expected)
        send_queued_frames();
    let_expected_frame_go_first();
    int n = q.count;
    bool in_a_row = n > 0;
    for (int i = 1; in_a_row && i < n; ++i)
        in_a_row = q.frames[i].turn == q.frames[i - 1].turn + 1;
    if (!in_a_row || !tx_lock.take_turn_after(q.frames[n - 1].turn)) {
        send_queued_frames();
        std::lock_guard<tx_mutex> hold(tx_lock);
        write_all(reply, length);
        return;
    }
    iovec parts[QUEUED_FRAMES_MAX + 1];
    for (int i = 0; i < n; ++i)
        parts[i] = {q.frames[i].bytes, q.frames[i].length};
    parts[n] = {const_cast<uint8_t*>(reply), length};
    tx_lock.lock_turn(q.frames[0].turn);
    write_all_parts(parts, n + 1);
    tx_lock.unlock(uint32_t(n) + 1);
    count_frame(uint64_t(n));
    q.count = 0;
}

namespace {

// Queued frames leave when their thread releases state_lock.
const release_work queued_frames_work{frames_queued, send_queued_frames};
[[maybe_unused]] const bool queued_frames_hooked = (state_lock.set_release_work(&queued_frames_work), true);

}  // namespace

void expect_frame_soon(int64_t hold_off_us)
{
    std::lock_guard<std::mutex> hold(transmit.frame_guard);
    transmit.frame_expected = true;
    transmit.expected_beyond = transmit.frames_written;
    transmit.expected_until = mono_clock::now() + std::chrono::microseconds(hold_off_us);
}

void let_expected_frame_go_first()
{
    transmit_state& t = transmit;
    std::unique_lock<std::mutex> hold(t.frame_guard);
    if (!t.frame_expected)
        return;
    while (t.frame_expected && t.frames_written == t.expected_beyond &&
           clock_wait_until(t.frame_written, hold, t.expected_until)) {
    }
    t.frame_expected = false;
}

void expected_frame_not_coming()
{
    {
        std::lock_guard<std::mutex> hold(transmit.frame_guard);
        transmit.frame_expected = false;
    }
    transmit.frame_written.notify_all();
}
