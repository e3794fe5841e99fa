/* fw_cache.c — the read-ahead cache of 512-byte blocks between file requests and the card.
 *
 * A card reads whole blocks, and a multi-block read costs about one block's latency plus the
 * transfer: the server asks for 16 bytes to 64 KiB at any alignment, and answers go out in
 * 1,021-byte pieces, so reading block by block per piece would pay the latency two or three
 * times a frame. On a miss the cache reads from the piece's first block on to the end of the
 * request being answered, as far as it holds, in one call. */
#include "fw.h"

void fw_cache_reset(fw_cache *cache)
{
    cache->first = 0;
    cache->count = 0;
    cache->expect_end = 0;
}

void fw_cache_expect(fw_cache *cache, uint32_t end) { cache->expect_end = end; }

static bool holds(const fw_cache *cache, uint32_t first, uint32_t last)
{
    return cache->count != 0 && first >= cache->first && last < cache->first + cache->count;
}

bool fw_cache_read(fw_cache *cache, uint32_t offset, uint8_t *out, size_t n)
{
    uint32_t first, last, want;
    size_t i, at;
    if (n == 0)
        return true;
    first = offset / FW_BLOCK_BYTES;
    last = (uint32_t)((offset + n - 1) / FW_BLOCK_BYTES);
    if (last - first + 1 > FW_CACHE_BLOCKS)
        return false;
    if (holds(cache, first, last)) {
        ++cache->hits;
    } else {
        want = last;
        if (cache->expect_end > offset + n)
            want = (cache->expect_end - 1) / FW_BLOCK_BYTES;
        want = want - first + 1;
        if (want > FW_CACHE_BLOCKS)
            want = FW_CACHE_BLOCKS;
        cache->count = 0; /* a failed read leaves nothing to trust */
        if (!storage_read_blocks(first, want, cache->data))
            return false;
        cache->first = first;
        cache->count = want;
        ++cache->reads;
        cache->blocks_read += want;
    }
    at = (size_t)(offset - cache->first * FW_BLOCK_BYTES);
    for (i = 0; i < n; ++i)
        out[i] = cache->data[at + i];
    return true;
}
