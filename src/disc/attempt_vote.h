// attempt_vote.h — the bytes of a range as most of its damaged fetches hold them.
//
// Damage that passes the frame checksum hits each fetch of a range in other
// places, so where the copies differ, the value most of them hold is almost
// surely the host's own: a hunk whose every fetch failed its check usually
// decodes from the vote of three, with no more line time.
#pragma once

#include <cstdint>

constexpr int VOTE_COPIES_MAX = 4;
// Hunk-sized buffers a vote takes at most at once: the copies and the result.
constexpr int VOTE_BUFFERS = VOTE_COPIES_MAX + 1;
// Copies from which a vote can outvote one damaged copy at every byte.
constexpr int VOTE_COPIES_MIN = 3;

// Byte by byte, the value most of count copies hold (the earliest copy's
// among equal counts) into out.
void vote_bytes(const uint8_t* const* copies, int count, uint32_t length, uint8_t* out);
