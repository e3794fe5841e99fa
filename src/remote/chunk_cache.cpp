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

std::atomic<uint32_t> chunk_bytes_used{0};
std::atomic<uint32_t> chunk_hits{0};
std::atomic<uint32_t> chunk_misses{0};

namespace {

constexpr size_t CHUNK_BUCKETS = 8192;
constexpr uint32_t CHUNK_ENTRY_OVERHEAD = 12;
constexpr uint64_t CHUNK_BUDGET_MAX = 200ull << 20;

struct chunk_entry {
    uint32_t offset;
    uint32_t length;
    chunk_entry* next;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

std::mutex chunk_cache_lock;  // guards everything below and chunk_bytes_used's updates
chunk_entry* chunk_cache[CHUNK_BUCKETS];
uint32_t chunk_budget;  // 0 until computed, or when memory is short

uint32_t bucket_of(uint32_t offset) { return (offset * 0x9E3779B1u) >> 19; }

// First entry at offset holding at least length bytes; chunk_cache_lock held.
chunk_entry* find_entry(uint32_t offset, uint32_t length)
{
    for (chunk_entry* e = chunk_cache[bucket_of(offset)]; e; e = e->next)
        if (e->offset == offset && e->length >= length)
            return e;
    return nullptr;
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

bool chunk_cache_lookup(uint32_t offset, uint32_t length, uint8_t* dest)
{
    bool hit = false;
    {
        std::lock_guard<std::mutex> hold(chunk_cache_lock);
        if (chunk_entry* e = find_entry(offset, length)) {
            std::memcpy(dest, e->data(), length);
            hit = true;
        }
    }
    (hit ? chunk_hits : chunk_misses).fetch_add(1, std::memory_order_relaxed);
    return hit;
}

void chunk_cache_insert(uint32_t offset, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> hold(chunk_cache_lock);
    if (find_entry(offset, length))
        return;
    uint32_t used = chunk_bytes_used.load(std::memory_order_relaxed);
    uint64_t charge = uint64_t(length) + CHUNK_ENTRY_OVERHEAD;
    if (used + charge > chunk_budget)
        return;
    auto* e = static_cast<chunk_entry*>(std::malloc(sizeof(chunk_entry) + length));
    if (!e) {
        chunk_budget = used;  // frozen until a reset; 0 makes the next open recompute
        return;
    }
    e->offset = offset;
    e->length = length;
    std::memcpy(e->data(), data, length);
    chunk_entry*& head = chunk_cache[bucket_of(offset)];
    e->next = head;
    head = e;
    chunk_bytes_used.store(used + uint32_t(charge), std::memory_order_relaxed);
}

void chunk_cache_remove(uint32_t offset)
{
    std::lock_guard<std::mutex> hold(chunk_cache_lock);
    chunk_entry** link = &chunk_cache[bucket_of(offset)];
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
    chunk_bytes_used.fetch_sub(freed, std::memory_order_relaxed);
}

void chunk_cache_reset()
{
    std::lock_guard<std::mutex> hold(chunk_cache_lock);
    for (chunk_entry*& head : chunk_cache) {
        while (chunk_entry* e = head) {
            head = e->next;
            std::free(e);
        }
    }
    chunk_bytes_used.store(0, std::memory_order_relaxed);
    if (chunk_budget == 0)
        chunk_budget = chunk_budget_from_available(read_mem_available_bytes());
}

uint32_t chunk_cache_budget()
{
    std::lock_guard<std::mutex> hold(chunk_cache_lock);
    return chunk_budget;
}

void chunk_cache_set_budget(uint32_t budget)
{
    std::lock_guard<std::mutex> hold(chunk_cache_lock);
    chunk_budget = budget;
}
