// memory_limit.h — whether the hunk buffers of an image fit in the memory the
// kernel reports available, leaving the same reserve as the chunk cache.
#pragma once

#include <cstdint>

// needed: bytes of the new buffers; held: bytes of the buffers that the
// install frees first. available: MemAvailable in bytes.
bool hunk_buffers_fit_in(uint64_t needed, uint64_t held, uint64_t available);

// The same against "/proc/meminfo", read now. Without a MemAvailable figure
// there is no limit beyond the allocation itself.
bool hunk_buffers_fit(uint64_t needed, uint64_t held);
