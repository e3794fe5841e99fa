// transmit.cpp — the one way out to the serial line.
//
// Every frame and every sector reply is written whole under tx_lock, so units
// from the receiver, the request worker and the decoder never interleave. A
// frame is built before the lock is taken and leaves in one write whenever the
// kernel takes it whole. File requests, whose order is decided under
// state_lock, take their turn there and are written once it is released.

#include "link/link.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <unistd.h>

tx_mutex tx_lock;
std::atomic<uint32_t> tx_bytes{0};

namespace {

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
    uint64_t turn;
    uint8_t length;
    uint8_t bytes[3 + QUEUED_PAYLOAD_MAX];
};
constexpr int QUEUED_FRAMES_MAX = 40;
thread_local queued_frame queued[QUEUED_FRAMES_MAX];
thread_local int queued_count = 0;

// Builds type, LE16 length and payload into frame; returns its length.
size_t build_frame(uint8_t* frame, uint8_t type, const void* payload, size_t length)
{
    frame[0] = type;
    frame[1] = uint8_t(length);
    frame[2] = uint8_t(length >> 8);
    if (length > 0)
        std::memcpy(frame + 3, payload, length);
    return length + 3;
}

void count_frame()
{
    {
        std::lock_guard<std::mutex> hold(frame_guard);
        ++frames_written;
    }
    frame_written.notify_all();
}

}  // namespace

uint64_t tx_mutex::take_turn()
{
    std::lock_guard<std::mutex> hold(guard_);
    return next_turn_++;
}

void tx_mutex::lock_turn(uint64_t turn)
{
    thread_local std::condition_variable wake;
    std::unique_lock<std::mutex> hold(guard_);
    if (now_serving_ == turn)
        return;
    assert(waiting_count_ < WAITING_MAX);
    waiting_[waiting_count_++] = {turn, &wake};
    while (now_serving_ != turn)
        wake.wait(hold);
    for (int i = 0; i < waiting_count_; ++i)
        if (waiting_[i].turn == turn)
            waiting_[i] = waiting_[--waiting_count_];
}

// Notified under guard_: a waiter's condition variable lives as long as its
// thread, which may end as soon as it has written.
void tx_mutex::unlock()
{
    std::lock_guard<std::mutex> hold(guard_);
    ++now_serving_;
    for (int i = 0; i < waiting_count_; ++i)
        if (waiting_[i].turn == now_serving_)
            waiting_[i].wake->notify_one();
}

void write_all(const void* buffer, size_t length)
{
    assert(!state_mutex::held_here());
    auto* p = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        ssize_t r = write(1, p, length);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            _exit(1);  // the line is gone; nothing can be restored over it
        }
        tx_bytes.fetch_add(uint32_t(r), std::memory_order_relaxed);
        p += r;
        length -= size_t(r);
    }
}

void send_frame(uint8_t type, const void* payload, size_t length)
{
    uint8_t frame[3 + MAX_SEND_PAYLOAD];
    size_t n = build_frame(frame, type, payload, length);
    {
        std::lock_guard<tx_mutex> hold(tx_lock);
        write_all(frame, n);
    }
    count_frame();
}

void queue_frame_in_order(uint8_t type, const void* payload, size_t length)
{
    assert(length <= QUEUED_PAYLOAD_MAX && queued_count < QUEUED_FRAMES_MAX);
    // Never past the array, even where assert is compiled out: a request
    // left out here is asked again after the transfer's next silent period.
    if (length > QUEUED_PAYLOAD_MAX || queued_count == QUEUED_FRAMES_MAX)
        return;
    queued_frame& f = queued[queued_count++];
    f.length = uint8_t(build_frame(f.bytes, type, payload, length));
    f.turn = tx_lock.take_turn();
}

void send_queued_frames()
{
    for (int i = 0; i < queued_count; ++i) {
        tx_lock.lock_turn(queued[i].turn);
        write_all(queued[i].bytes, queued[i].length);
        tx_lock.unlock();
        count_frame();
    }
    queued_count = 0;
}

bool frames_queued() { return queued_count > 0; }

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
