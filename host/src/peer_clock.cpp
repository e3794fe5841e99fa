// peer_clock.cpp — the real clock behind the seam of peer_clock.h.

#include "host/peer_clock.h"

#include <atomic>
#include <ctime>

namespace {

int64_t real_now_us()
{
    timespec now{};
    // The monotonic clock keeps deadlines right when someone sets the wall clock.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int real_poll(pollfd* fds, nfds_t count, int64_t timeout_us)
{
    // A null timespec makes ppoll wait without limit; a negative one would fail with EINVAL.
    if (timeout_us < 0)
        return ppoll(fds, count, nullptr, nullptr);
    const timespec wait{time_t(timeout_us / 1000000), long(timeout_us % 1000000) * 1000};
    return ppoll(fds, count, &wait, nullptr);
}

const peer_clock_source real_source{real_now_us, real_poll};
std::atomic<const peer_clock_source*> source{&real_source};

}  // namespace

void set_peer_clock(const peer_clock_source* replacement)
{
    // Just the pointer is kept, so a replacement must outlive its use; null brings the real clock
    // back.
    source.store(replacement ? replacement : &real_source, std::memory_order_relaxed);
}

const peer_clock_source& real_peer_clock() { return real_source; }

int64_t peer_now_us() { return source.load(std::memory_order_relaxed)->now_us(); }

int peer_poll(pollfd* fds, nfds_t count, int64_t timeout_us)
{
    return source.load(std::memory_order_relaxed)->poll(fds, count, timeout_us);
}

void peer_sleep_us(int64_t us)
{
    // The end is fixed once, so a wait cut short by a signal resumes with only the time left; zero
    // or negative us returns at once.
    const int64_t until = peer_now_us() + us;
    for (int64_t left = us; left > 0; left = until - peer_now_us())
        peer_poll(nullptr, 0, left);  // again after a signal
}
