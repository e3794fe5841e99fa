// chunk_cache.cpp — byte ranges of the image file that already crossed the
// serial line.
//
// Keyed by the exact offset at which a read began, so a repeated read of the
// same range is answered from memory. Fills until its budget is spent, then
// only serves; a reset frees everything. The budget leaves CHUNK_RESERVE of
// the kernel's available memory to the rest of the system.

#include "remote/chunk_cache.h"

#include "platform/meminfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

struct chunk_entry {
    uint32_t offset;
    uint32_t length;
    chunk_entry* next;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

chunk_cache_state server_chunk_cache;

namespace {

constexpr uint32_t CHUNK_ENTRY_OVERHEAD = 12;
constexpr uint64_t CHUNK_BUDGET_MAX = 200ull << 20;

uint32_t bucket_of(uint32_t offset) { return (offset * 0x9E3779B1u) >> 19; }
static_assert(CHUNK_BUCKETS == 1u << (32 - 19), "bucket_of spreads offsets over every bucket");

// First entry at offset holding at least length bytes; c.lock held.
chunk_entry* find_entry(chunk_cache_state& c, uint32_t offset, uint32_t length)
{
    for (chunk_entry* e = c.buckets[bucket_of(offset)]; e; e = e->next)
        if (e->offset == offset && e->length >= length)
            return e;
    return nullptr;
}

// c.lock held.
void free_entries(chunk_cache_state& c)
{
    for (chunk_entry*& head : c.buckets) {
        while (chunk_entry* e = head) {
            head = e->next;
            std::free(e);
        }
    }
    c.bytes_used.store(0, std::memory_order_relaxed);
}

}  // namespace



uint32_t chunk_budget_from_available(uint64_t available)
{
    if (available < CHUNK_RESERVE)
        return 0;
    uint64_t budget = available - CHUNK_RESERVE;
    return uint32_t(budget >= CHUNK_BUDGET_MAX ? CHUNK_BUDGET_MAX : budget);
}

uint32_t chunk_budget_from_meminfo(const char* text)
{
    FILE* meminfo = fmemopen(const_cast<char*>(text), std::strlen(text), "r");
    if (!meminfo)
        return 0;
    uint64_t available = meminfo_available_bytes(meminfo);
    std::fclose(meminfo);
    return chunk_budget_from_available(available);
}

bool chunk_cache_lookup(chunk_cache_state& c, uint32_t offset, uint32_t length, uint8_t* dest)
{
    bool hit = false;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        if (chunk_entry* e = find_entry(c, offset, length)) {
            std::memcpy(dest, e->data(), length);
            hit = true;
        }
    }
    (hit ? c.hits : c.misses).fetch_add(1, std::memory_order_relaxed);
    return hit;
}

void chunk_cache_insert(chunk_cache_state& c, uint32_t offset, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> hold(c.lock);
    if (find_entry(c, offset, length))
        return;
    uint32_t used = c.bytes_used.load(std::memory_order_relaxed);
    uint64_t charge = uint64_t(length) + CHUNK_ENTRY_OVERHEAD;
    if (used + charge > c.budget)
        return;
    auto* e = static_cast<chunk_entry*>(std::malloc(sizeof(chunk_entry) + length));
    if (!e) {
        c.budget = used;  // frozen until a reset; 0 makes the next open recompute
        return;
    }
    e->offset = offset;
    e->length = length;
    std::memcpy(e->data(), data, length);
    chunk_entry*& head = c.buckets[bucket_of(offset)];
    e->next = head;
    head = e;
    c.bytes_used.store(used + uint32_t(charge), std::memory_order_relaxed);
}

void chunk_cache_remove(chunk_cache_state& c, uint32_t offset)
{
    std::lock_guard<std::mutex> hold(c.lock);
    chunk_entry** link = &c.buckets[bucket_of(offset)];
    uint32_t freed = 0;
    while (chunk_entry* e = *link) {
        if (e->offset != offset) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        freed += e->length + CHUNK_ENTRY_OVERHEAD;
        std::free(e);
    }
    c.bytes_used.fetch_sub(freed, std::memory_order_relaxed);
}

void chunk_cache_reset(chunk_cache_state& c)
{
    std::lock_guard<std::mutex> hold(c.lock);
    free_entries(c);
    if (c.budget == 0)
        c.budget = chunk_budget_from_available(read_mem_available_bytes());
}

uint32_t chunk_cache_budget(chunk_cache_state& c)
{
    std::lock_guard<std::mutex> hold(c.lock);
    return c.budget;
}

void chunk_cache_set_budget(chunk_cache_state& c, uint32_t budget)
{
    std::lock_guard<std::mutex> hold(c.lock);
    c.budget = budget;
}
