// transmit.cpp — the one way out to the serial line.
//
// Every frame and every sector reply is written whole under tx_lock, so units
// from the receiver, the request worker and the decoder never interleave. A
// frame is built before the lock is taken and leaves in one write whenever the
// kernel takes it whole.

#include "link/link.h"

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
std::chrono::steady_clock::time_point expected_until;

void count_frame()
{
    {
        std::lock_guard<std::mutex> hold(frame_guard);
        ++frames_written;
    }
    frame_written.notify_all();
}

}  // namespace

void write_all(const void* buffer, size_t length)
{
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
    frame[0] = type;
    frame[1] = uint8_t(length);
    frame[2] = uint8_t(length >> 8);
    if (length > 0)
        std::memcpy(frame + 3, payload, length);
    {
        std::lock_guard<tx_mutex> hold(tx_lock);
        write_all(frame, length + 3);
    }
    count_frame();
}

void expect_frame_soon(int64_t hold_off_us)
{
    std::lock_guard<std::mutex> hold(frame_guard);
    frame_expected = true;
    expected_beyond = frames_written;
    expected_until = std::chrono::steady_clock::now() + std::chrono::microseconds(hold_off_us);
}

void let_expected_frame_go_first()
{
    std::unique_lock<std::mutex> hold(frame_guard);
    if (!frame_expected)
        return;
    frame_written.wait_until(hold, expected_until,
                             [] { return !frame_expected || frames_written != expected_beyond; });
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
