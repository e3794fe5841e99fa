// memory_limit.h — whether the hunk buffers of an image fit in the memory the
// kernel reports available.
#pragma once

#include <cstdint>

// Left free beyond the buffers themselves: room for the allocator and the
// kernel's own accounting, not the chunk cache's reserve. The buffers are the
// one thing an open cannot do without, so they may use memory the chunk cache
// leaves alone.
constexpr uint64_t HUNK_BUFFER_MARGIN = 4ull << 20;

// needed: bytes of the new buffers; held: bytes of the buffers that the
// install frees first. available: MemAvailable in bytes.
bool hunk_buffers_fit_in(uint64_t needed, uint64_t held, uint64_t available);

// The same against "/proc/meminfo", read now. Without a MemAvailable figure
// there is no limit beyond the allocation itself.
bool hunk_buffers_fit(uint64_t needed, uint64_t held);
