// peer_clock.h — the host library's one clock.
//
// CLOCK_MONOTONIC in microseconds: every time stamp, deadline and pacing stamp of the library
// comes from here, so a wall clock set by the network never stretches or cuts a wait.
#pragma once

#include <cstdint>

int64_t peer_now_us();
