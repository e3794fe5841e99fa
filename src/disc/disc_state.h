// disc_state.h — the words that the request worker, the decoder thread and
// start-up share, all guarded by state_lock.
//
// Requests to the decoder go only through demand_hunk and prefetch_hunk; a
// writer sets one under state_lock and broadcasts state_changed. Results show
// up in hunk_cache, which find_slot searches under the same lock.
#pragma once

#include "chd.h"
#include "state_lock.h"

#include <atomic>
#include <cstdint>

constexpr uint32_t CHD_FRAME_BYTES = 2448;  // 2352 sector bytes + 96 subcode bytes
constexpr int HUNK_SLOTS = 24;

struct hunk_slot {
    int32_t hunk = -1;    // -1 while empty or being filled
    uint32_t stamp = 0;   // lru_clock at the last fill or use; 0 since the install
    uint8_t* buffer = nullptr;  // image_hunkbytes bytes; null before the first open
};

extern chd_file* current_image GUARDED_BY(state_lock);  // null while no image is open or an open runs
extern uint32_t open_generation GUARDED_BY(state_lock);
extern uint32_t flush_generation GUARDED_BY(state_lock);
extern uint32_t image_hunkbytes;
extern uint32_t image_totalhunks GUARDED_BY(state_lock);
extern uint32_t frames_per_hunk GUARDED_BY(state_lock);
extern hunk_slot hunk_cache[HUNK_SLOTS] GUARDED_BY(state_lock);
extern uint32_t lru_clock GUARDED_BY(state_lock);
extern int32_t demand_hunk GUARDED_BY(state_lock);
extern int32_t prefetch_hunk GUARDED_BY(state_lock);
extern int32_t decoding_hunk GUARDED_BY(state_lock);
extern bool decoder_busy GUARDED_BY(state_lock);
// The last hunk whose decode failed for good, and a count of such failures:
// a failed hunk is never cached, so a sector waiting for it learns of the
// failure here instead of waiting for a slot that never fills.
extern int32_t failed_hunk GUARDED_BY(state_lock);
extern uint32_t hunk_failures GUARDED_BY(state_lock);

// Index of the slot holding hunk, or -1. state_lock held.
int find_slot(int32_t hunk) REQUIRES(state_lock);

// Marks every hunk cache slot empty: start-up, before the threads run, and
// an open, with state_lock held.
void empty_all_slots() REQUIRES(state_lock);

// Raises a maximum counter without losing a concurrent read-and-clear.
void raise_max(std::atomic<uint32_t>& counter, uint32_t value);
