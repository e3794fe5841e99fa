// Remote image file: reads of the CHD file become range transfers over the
// link, backed by a cache of ranges already received.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Delivers one MSG_FILE_DATA payload (offset LE32 + data) to the pending
// transfer. Called by the receiver without state_lock.
void accept_file_data(const uint8_t* payload, size_t length);

// Asks again for the rest of the pending transfer (throttled). state_lock
// must be held.
void request_resend();

// Statistics counters.
extern std::atomic<uint32_t> file_data_bytes;
extern std::atomic<uint32_t> resend_count;
extern std::atomic<uint32_t> chunk_bytes_used;
extern std::atomic<uint32_t> chunk_hits;
extern std::atomic<uint32_t> chunk_misses;
