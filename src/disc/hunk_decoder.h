// hunk_decoder.h — the decoder thread, which decompresses hunks into the hunk
// cache: the demanded hunk first, then the prefetch.
#pragma once

#include <atomic>

struct disc_state;
#include <cstdint>

// The thread's body, on the disc state it fills; never returns.
void decoder_thread(disc_state& d);

// Statistics counters, read and cleared by the statistics report.
extern std::atomic<uint32_t> decode_count;
extern std::atomic<uint32_t> decode_time_total_us;
extern std::atomic<uint32_t> decode_time_max_us;
