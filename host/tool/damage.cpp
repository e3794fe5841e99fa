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

bool local_image::open(const std::string& path, std::string& error)
{
    chd_error e = open_local_chd(path, image);
    if (e != CHDERR_NONE) {
        error = path + (e == CHDERR_FILE_NOT_FOUND ? ": cannot open" : ": " + std::string(chd_error_string(e)));
        return false;
    }
    const chd_header* header = chd_get_header(image.chd);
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
    if (!image.chd)
        return nullptr;
    uint64_t at = index * unit_bytes;
    uint64_t number = at / hunk_bytes;
    if (number >= hunks || at % hunk_bytes + unit_bytes > hunk_bytes)
        return nullptr;
    if (int64_t(number) != cached_hunk) {
        cached_hunk = int64_t(number);
        cached_ok = chd_read(image.chd, uint32_t(number), hunk.data()) == CHDERR_NONE;
    }
    return cached_ok ? hunk.data() + at % hunk_bytes : nullptr;
}

}  // namespace tool
