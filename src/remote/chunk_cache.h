// chunk_cache.h — byte ranges of the image file that already crossed the
// serial line, found again by the offset at which a read began.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct chunk_entry;

constexpr size_t CHUNK_BUCKETS = 8192;

// One cache of chunks. Its reader is whichever thread is inside the CHD
// library (the request worker during an open, the decoder otherwise), and the
// statistics read its counters; the mutex is a leaf of the lock order
// (state_lock.h), taken alone or inside state_lock.
struct chunk_cache_state {
    std::mutex lock;
    // Under lock: the entries by bucket_of(offset), each bucket a list.
    chunk_entry* buckets[CHUNK_BUCKETS] = {};
    // Under lock: what the entries may charge in all; 0 until computed, or
    // when memory is short (then the next reset computes it again).
    uint32_t budget = 0;
    // Atomic: written under lock by the reader's inserts, removes and resets,
    // read by the statistics. Never above budget; each entry charges its
    // length and a fixed overhead.
    std::atomic<uint32_t> bytes_used{0};
    // Atomic: counted by each lookup, read and cleared by the statistics,
    // cleared by the open's header check.
    std::atomic<uint32_t> hits{0};
    std::atomic<uint32_t> misses{0};

};
// No destructor frees the entries: the server's instance lives until the
// process ends, while its threads may still read it; whoever makes another
// instance resets it before it goes.

// The server's one cache.
extern chunk_cache_state server_chunk_cache;

bool chunk_cache_lookup(chunk_cache_state& c, uint32_t offset, uint32_t length, uint8_t* dest);
void chunk_cache_insert(chunk_cache_state& c, uint32_t offset, const uint8_t* data, uint32_t length);
void chunk_cache_remove(chunk_cache_state& c, uint32_t offset);  // every entry that starts at offset
void chunk_cache_reset(chunk_cache_state& c);
uint32_t chunk_cache_budget(chunk_cache_state& c);  // current budget (0 = not computed / no room)
// Replaces the budget; lets tests and benchmarks fix it exactly.
void chunk_cache_set_budget(chunk_cache_state& c, uint32_t budget);

// Memory the chunk cache's budget always leaves to the rest of the system.
constexpr uint64_t CHUNK_RESERVE = 150ull << 20;

// The budget a given amount of available memory allows: what is left above
// CHUNK_RESERVE, capped at CHUNK_BUDGET_MAX.
uint32_t chunk_budget_from_available(uint64_t available_bytes);
// The same, from the text of a meminfo file (0 without a MemAvailable line).
uint32_t chunk_budget_from_meminfo(const char* text);
