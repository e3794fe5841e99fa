// disc_state.cpp — the server's disc state and the two hunk-slot helpers.

#include "disc/disc_state.h"

// Tracks slots by hunk number alone, leaving buffers and stamps untouched, and raises maximum
// counters without a lock.
disc_state disc;

// Asking for -1 would match an empty slot.
int disc_state::find_slot(int32_t hunk) const
{
    for (int i = 0; i < HUNK_SLOTS; ++i)
        if (hunk_cache[i].hunk == hunk)
            return i;
    return -1;
}

void disc_state::empty_all_slots()
{
    for (hunk_slot& slot : hunk_cache)
        slot.hunk = -1;
    failed_hunk = -1;
}

void raise_max(std::atomic<uint32_t>& counter, uint32_t value)
{
    uint32_t seen = counter.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so a counter cleared meanwhile is compared afresh.
    while (value > seen && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
