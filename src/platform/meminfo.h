// meminfo.h — the memory the kernel reports available, from /proc/meminfo.
#pragma once

#include <cstdint>
#include <cstdio>

// Bytes of the "MemAvailable:" line of an open meminfo stream, 0 without one.
uint64_t meminfo_available_bytes(FILE* meminfo);
// The same for "/proc/meminfo"; 0 when it cannot be read.
uint64_t read_mem_available_bytes();
