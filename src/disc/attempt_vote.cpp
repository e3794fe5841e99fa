// attempt_vote.cpp — a byte-wise majority over the fetches of one range.

#include "disc/attempt_vote.h"

// Counts, at each offset, how many copies agree with each candidate byte. count must be at least
// 1, since copies[0] is read first.
void vote_bytes(const uint8_t* const* copies, int count, uint32_t length, uint8_t* out)
{
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t best = copies[0][i];
        int best_votes = 0;
        // A value held by more than half cannot be beaten.
        for (int c = 0; c < count && best_votes * 2 <= count; ++c) {
            int votes = 0;
            for (int d = 0; d < count; ++d)
                votes += copies[d][i] == copies[c][i];
            if (votes > best_votes) {
                best = copies[c][i];
                best_votes = votes;
            }
        }
        out[i] = best;
    }
}
