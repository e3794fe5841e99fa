// meminfo.cpp — MemAvailable from /proc/meminfo: the figure the chunk cache's
// budget and the memory check of an open are taken from.

#include "platform/meminfo.h"

namespace {

constexpr const char* MEMINFO_PATH = "/proc/meminfo";

}  // namespace

uint64_t meminfo_available_bytes(FILE* meminfo)
{
    char line[128];
    unsigned long kilobytes = 0;
    while (std::fgets(line, sizeof line, meminfo))
        if (std::sscanf(line, "MemAvailable: %lu", &kilobytes) == 1)
            return uint64_t(kilobytes) * 1024;
    return 0;
}

uint64_t read_mem_available_bytes()
{
    FILE* meminfo = std::fopen(MEMINFO_PATH, "r");
    if (!meminfo)
        return 0;
    uint64_t available = meminfo_available_bytes(meminfo);
    std::fclose(meminfo);
    return available;
}
