// memory_limit.h — whether an open fits in the memory the kernel reports
// available, checked before anything sized from the image is allocated.
#pragma once

#include <cstdint>

// Left free beyond what the open takes: room for the allocator and the
// kernel's own accounting, not the chunk cache's reserve. An open cannot do
// without its buffers, so they may use memory the chunk cache leaves alone.
constexpr uint64_t HUNK_BUFFER_MARGIN = 4ull << 20;

// library: what the CHD library takes for the handle (map, scratch, codec
// state), allocated while the old hunk buffers are still held; needed: bytes
// of the new hunk buffers; held: bytes of those the install frees before it
// allocates them. available: MemAvailable in bytes.
bool open_fits_in(uint64_t library, uint64_t needed, uint64_t held, uint64_t available);

// The same against "/proc/meminfo", read now. Without a MemAvailable figure
// there is no limit beyond the allocations themselves.
bool open_fits(uint64_t library, uint64_t needed, uint64_t held);
