// damage.cpp — the image's frames decoded on this side of the line, with our own CHD reader.
//
// The server answers a sector it cannot decode (a damaged hunk) in the not-served form: zero
// bytes, behind the generated sync and header on a data track. A real sector can look the same
// (silence, a zero-filled data sector), so read asks the image itself: a reply in that form whose
// frame here does not decode, or decodes to bytes that are not zero, is a damaged sector.

#include <cstdio>

#include "chd.h"
#include "common/image_model.h"
#include "common/local_chd.h"
#include "common/options.h"
#include "tool/damage.h"

namespace tool {

bool damage_watch::open(const std::string& image, std::string& error)
{
    return load_image_model(image, own, error);
}

void damage_watch::note(int32_t sector, const sector_reply& reply)
{
    const int k = own.track_of(sector);
    if (k < 0)
        return;
    const host::model_track& track = own.tracks()[size_t(k)];
    // Only a served sector answered as not served can be one; its own decode here tells.
    if (!track.serves(sector) || !host::is_not_served_form(sector, track, reply.data.data()))
        return;
    uint8_t expected[SECTOR_REPLY_BYTES];
    std::string why;
    if (own.expected_reply(sector, expected, why))
        return;
    if (first.size() < 5)
        first.push_back(std::to_string(sector) + " (" + why + ")");
    ++damaged;
}

int damage_watch::report(const std::string& image) const
{
    if (damaged == 0)
        return EXIT_OK;
    std::string list;
    for (const std::string& f : first)
        list += (list.empty() ? "" : ", ") + f;
    std::fprintf(stderr,
                 "kalvo-host: %zu sectors came back not served, and their hunks do not decode on this "
                 "machine either: the CHD file %s itself is damaged (make it again from its source): "
                 "%s%s\n",
                 damaged, image.c_str(), list.c_str(), damaged > first.size() ? ", ..." : "");
    return EXIT_DAMAGED;
}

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
