// peer_clock.h — the host library's one clock, and the one way it waits.
//
// CLOCK_MONOTONIC in microseconds: every time stamp, deadline and pacing stamp of the library and
// the tool comes from here, so a wall clock set by the network never stretches or cuts a wait.
// Every timed wait (on descriptors, or for nothing) goes through peer_poll. Both sit behind a
// seam a test replaces with a clock of its own, so a time-out or a paced line passes in no real
// time and shows exact instants.
#pragma once

#include <poll.h>

#include <cstdint>

// What peer_now_us reads and how peer_poll waits. poll is poll(2) with a time-out in
// microseconds (negative: none).
struct peer_clock_source {
    int64_t (*now_us)();
    int (*poll)(pollfd* fds, nfds_t count, int64_t timeout_us);
};

// Replaces the clock; null puts the real one back. Only while nothing waits on it.
void set_peer_clock(const peer_clock_source* source);
const peer_clock_source& real_peer_clock();

int64_t peer_now_us();
int peer_poll(pollfd* fds, nfds_t count, int64_t timeout_us);
// A wait for nothing but time.
void peer_sleep_us(int64_t us);
