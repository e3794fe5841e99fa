// memory_limit.cpp — the memory check of an open. The process locks all its
// memory, so every allocation is resident the moment it is made, and an open
// that crowds out the rest of the system brings in the kernel's out-of-memory
// killer; the check therefore comes before the allocations, never after. An
// open that fits is never refused for the sake of the chunk cache, whose
// budget keeps its own reserve.

#include "disc/memory_limit.h"

#include "platform/meminfo.h"

bool open_fits_in(uint64_t library, uint64_t needed, uint64_t held, uint64_t available)
{
    // The library's part is taken while the old buffers are held; the new
    // buffers only after the old ones are freed.
    uint64_t growth = needed > held ? needed - held : 0;
    return library + growth + HUNK_BUFFER_MARGIN <= available;
}

bool open_fits(uint64_t library, uint64_t needed, uint64_t held)
{
    uint64_t available = read_mem_available_bytes();
    return available == 0 || open_fits_in(library, needed, held, available);
}
