// chunk_cache.h — byte ranges of the image file that already crossed the
// serial line, found again by the offset at which a read began.
#pragma once

#include <atomic>
#include <cstdint>

bool chunk_cache_lookup(uint32_t offset, uint32_t length, uint8_t* dest);
void chunk_cache_insert(uint32_t offset, const uint8_t* data, uint32_t length);
void chunk_cache_remove(uint32_t offset);  // every entry that starts at offset
void chunk_cache_reset();
uint32_t chunk_cache_budget();  // current chunk_budget (0 = not computed / no room)
// Replaces chunk_budget; lets tests and benchmarks fix the budget exactly.
void chunk_cache_set_budget(uint32_t budget);

// Memory the chunk cache's budget always leaves to the rest of the system.
constexpr uint64_t CHUNK_RESERVE = 150ull << 20;

// The budget a given amount of available memory allows: what is left above
// CHUNK_RESERVE, capped at CHUNK_BUDGET_MAX.
uint32_t chunk_budget_from_available(uint64_t available_bytes);
// The same, from the text of a meminfo file (0 without a MemAvailable line).
uint32_t chunk_budget_from_meminfo(const char* text);

// Statistics counters.
extern std::atomic<uint32_t> chunk_bytes_used;
extern std::atomic<uint32_t> chunk_hits;
extern std::atomic<uint32_t> chunk_misses;
