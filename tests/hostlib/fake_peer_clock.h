// A clock for host library tests whose server is played by the test itself, on the same thread:
// time stands still while the pump has something to do, and a wait that finds nothing ready
// passes at once to the instant the scripted server acts next, or to its own deadline. A paced
// line or a time-out then takes no real time, and every instant the library sees is exact.
#pragma once

#include "host/peer_clock.h"

#include <algorithm>
#include <climits>
#include <functional>

class fake_peer_clock {
public:
    // Plays the server at the instant given: it may read and write its ends of the descriptors
    // (non-blocking), and returns the next instant it wants to act at (INT64_MAX: only when
    // something arrives). Called each time the library waits.
    using server_step = std::function<int64_t(int64_t now_us)>;

    explicit fake_peer_clock(server_step step = nullptr)
    {
        step_ = std::move(step);
        set_peer_clock(&source_);
    }
    ~fake_peer_clock()
    {
        set_peer_clock(nullptr);
        step_ = nullptr;
    }
    fake_peer_clock(const fake_peer_clock&) = delete;
    fake_peer_clock& operator=(const fake_peer_clock&) = delete;

    static int64_t now_us() { return now_; }
    static void advance(int64_t us) { now_ += us; }

private:
    static int poll(pollfd* fds, nfds_t count, int64_t timeout_us)
    {
        const int64_t deadline = timeout_us < 0 ? INT64_MAX : now_ + timeout_us;
        for (;;) {
            const int64_t next = step_ ? step_(now_) : INT64_MAX;
            const int ready = ::poll(fds, count, 0);
            if (ready != 0)
                return ready;
            if (next <= now_)
                continue;  // the server acts again at once
            const int64_t to = std::min(next, deadline);
            if (to == INT64_MAX)
                return 0;  // nothing would ever come: a real poll would hang
            now_ = to;
            if (now_ >= deadline)
                return 0;
        }
    }

    static inline int64_t now_ = int64_t(1) << 36;  // far from 0, like a real uptime
    static inline server_step step_;
    static inline const peer_clock_source source_{now_us, poll};
};
