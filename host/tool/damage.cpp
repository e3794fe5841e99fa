// damage.cpp — the image's frames decoded on this side of the line, with our own CHD reader.
//
// The server answers a sector it cannot decode (a damaged hunk) in the not-served form: zero
// bytes, behind the generated sync and header on a data track. A real sector can look the same
// (silence, a zero-filled data sector), so read asks the image itself: a reply in that form whose
// frame here does not decode, or decodes to bytes that are not zero, is a damaged sector.

#include <cstdio>

#include "chd.h"
#include "tool.h"

namespace tool {

namespace {

uint64_t file_size_of(core_file* file)
{
    FILE* f = static_cast<FILE*>(file->argp);
    long at = std::ftell(f);
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, at, SEEK_SET);
    return size < 0 ? 0 : uint64_t(size);
}

size_t file_read(void* buffer, size_t size, size_t count, core_file* file)
{
    return std::fread(buffer, size, count, static_cast<FILE*>(file->argp));
}

int file_close(core_file*) { return 0; }

int file_seek(core_file* file, int64_t offset, int whence)
{
    return std::fseek(static_cast<FILE*>(file->argp), long(offset), whence);
}

}  // namespace

local_image::~local_image()
{
    if (chd)
        chd_close(chd);
    if (file)
        std::fclose(static_cast<FILE*>(file));
    delete static_cast<core_file*>(callbacks);
}

bool local_image::open(const std::string& path, std::string& error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": cannot open";
        return false;
    }
    auto* core = new core_file{f, file_size_of, file_read, file_close, file_seek};
    callbacks = core;
    chd_error e = chd_open_core_file(core, CHD_OPEN_READ, nullptr, &chd);
    if (e != CHDERR_NONE) {
        std::fclose(f);
        chd = nullptr;
        error = path + ": " + chd_error_string(e);
        return false;
    }
    file = f;
    const chd_header* header = chd_get_header(chd);
    hunk_bytes = header->hunkbytes;
    unit_bytes = header->unitbytes;
    hunks = header->totalhunks;
    if (unit_bytes < RAW_SECTOR_BYTES || hunk_bytes < unit_bytes) {
        error = path + ": not a CD image";
        return false;
    }
    hunk.resize(hunk_bytes);
    return true;
}

const uint8_t* local_image::frame(uint64_t index)
{
    if (!chd)
        return nullptr;
    uint64_t at = index * unit_bytes;
    uint64_t number = at / hunk_bytes;
    if (number >= hunks || at % hunk_bytes + unit_bytes > hunk_bytes)
        return nullptr;
    if (int64_t(number) != cached_hunk) {
        cached_hunk = int64_t(number);
        cached_ok = chd_read(chd, uint32_t(number), hunk.data()) == CHDERR_NONE;
    }
    return cached_ok ? hunk.data() + at % hunk_bytes : nullptr;
}

}  // namespace tool
