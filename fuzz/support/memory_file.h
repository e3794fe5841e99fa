// memory_file.h — a CHD library file object over bytes in memory, for fuzz targets. The library
// promises never to read past the end or to seek other than from the start; a breach aborts.
#pragma once

#include "chd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct memory_file {
    core_file file;  // first, so the callbacks can find the record
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
};

inline memory_file* memory_file_of(core_file* f) { return reinterpret_cast<memory_file*>(f); }

inline memory_file make_memory_file(const uint8_t* data, uint64_t size)
{
    auto fsize = [](core_file* f) -> uint64_t { return memory_file_of(f)->size; };
    auto fread = [](void* buffer, size_t size, size_t count, core_file* f) -> size_t {
        memory_file* in = memory_file_of(f);
        uint64_t n = uint64_t(size) * count;
        if (in->position > in->size || n > in->size - in->position)
            std::abort();
        if (n)
            std::memcpy(buffer, in->data + in->position, n);
        in->position += n;
        return count;
    };
    auto fclose = [](core_file*) -> int { return 0; };
    auto fseek = [](core_file* f, int64_t offset, int whence) -> int {
        if (whence != SEEK_SET)
            std::abort();
        memory_file_of(f)->position = uint64_t(offset);
        return 0;
    };
    return memory_file{{nullptr, fsize, fread, fclose, fseek}, data, size, 0};
}
