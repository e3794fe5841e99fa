// sector_assembly.h — the sector command: a 2,353-byte reply cut out of its
// hunk, and the hunks after it asked for ahead.
#pragma once

#include <atomic>
#include <cstdint>

// Hunks after the one being read among which the first missing one is
// asked for as the prefetch.
constexpr int PREFETCH_DEPTH = 6;

// The request worker's handler of a sector command.
void read_sector(int32_t sector);

// Statistics counters, read and cleared by the statistics report.
extern std::atomic<uint32_t> wait_time_max_us;
extern std::atomic<uint32_t> sectors_sent;
// Replies that carried zero data in place of the sector, since start; never cleared.
extern std::atomic<uint32_t> sectors_unserved;
