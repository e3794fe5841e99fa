// memory_limit.cpp — the memory check of an open. The process locks all its
// memory, so hunk buffers that crowd out the rest of the system would hurt
// more than an open error; but buffers that fit are never refused for the
// sake of the chunk cache, whose budget keeps its own reserve.

#include "disc/memory_limit.h"

#include "remote/remote.h"

bool hunk_buffers_fit_in(uint64_t needed, uint64_t held, uint64_t available)
{
    return needed + HUNK_BUFFER_MARGIN <= available + held;
}

bool hunk_buffers_fit(uint64_t needed, uint64_t held)
{
    uint64_t available = read_mem_available_bytes();
    return available == 0 || hunk_buffers_fit_in(needed, held, available);
}
