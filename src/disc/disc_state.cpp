// disc_state.cpp — storage of the shared disc-service words and the two
// hunk-slot helpers.
//
// Invariants kept by the users: a hunk number is in at most one slot (only
// the decoder puts one there, and only for hunks no slot holds); a slot being
// filled reads -1, so nobody copies out of a buffer that is being written;
// while decoder_busy is set nobody changes the buffers or current_image.

#include "disc/disc_state.h"

chd_file* current_image = nullptr;
uint32_t open_generation = 0;
uint32_t flush_generation = 0;
uint32_t image_hunkbytes = 0;
uint32_t image_totalhunks = 0;
uint32_t frames_per_hunk = 0;
hunk_slot hunk_cache[HUNK_SLOTS];
uint32_t lru_clock = 0;
int32_t demand_hunk = -1;
int32_t prefetch_hunk = -1;
int32_t decoding_hunk = -1;
bool decoder_busy = false;
int32_t failed_hunk = -1;
uint32_t hunk_failures = 0;

int find_slot(int32_t hunk)
{
    for (int i = 0; i < HUNK_SLOTS; ++i)
        if (hunk_cache[i].hunk == hunk)
            return i;
    return -1;
}

void empty_all_slots()
{
    for (hunk_slot& slot : hunk_cache)
        slot.hunk = -1;
    failed_hunk = -1;
}

void raise_max(std::atomic<uint32_t>& counter, uint32_t value)
{
    uint32_t seen = counter.load(std::memory_order_relaxed);
    while (value > seen && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
