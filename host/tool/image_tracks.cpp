// image_tracks.cpp — the CD track metadata of the image file the host holds, read with our own CHD
// reader: what the track list does not say (each track's mode, whether its pregap is stored in the
// image, its postgap), which a copy of the disc needs to come out as chdman's extractcd writes it.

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

// One entry, CHT2 first, the old CHTR form (no gaps) where there is none.
bool read_entry(chd_file* chd, uint32_t index, image_track& track)
{
    char text[256] = {};
    char type[32] = {}, subtype[32] = {}, pgtype[32] = {}, pgsub[32] = {};
    int number = 0;
    if (chd_get_metadata(chd, CDROM_TRACK_METADATA2_TAG, index, text, sizeof text - 1, nullptr,
                         nullptr, nullptr) == CHDERR_NONE) {
        std::sscanf(text, "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d PREGAP:%d PGTYPE:%31s PGSUB:%31s POSTGAP:%d",
                    &number, type, subtype, &track.frames, &track.pregap, pgtype, pgsub, &track.postgap);
    } else if (chd_get_metadata(chd, CDROM_TRACK_METADATA_TAG, index, text, sizeof text - 1,
                                nullptr, nullptr, nullptr) == CHDERR_NONE) {
        std::sscanf(text, "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d", &number, type, subtype,
                    &track.frames);
    } else {
        return false;
    }
    track.type = type;
    track.pregap_stored = pgtype[0] == 'V';
    return true;
}

}  // namespace

bool read_image_tracks(const std::string& path, std::vector<image_track>& tracks, std::string& error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": cannot open";
        return false;
    }
    core_file file = {f, file_size_of, file_read, file_close, file_seek};
    chd_file* chd = nullptr;
    chd_error e = chd_open_core_file(&file, CHD_OPEN_READ, nullptr, &chd);
    if (e != CHDERR_NONE) {
        std::fclose(f);
        error = path + ": " + chd_error_string(e);
        return false;
    }
    tracks.clear();
    image_track track;
    while (tracks.size() < 99 && read_entry(chd, uint32_t(tracks.size()), track)) {
        tracks.push_back(track);
        track = image_track();
    }
    chd_close(chd);
    std::fclose(f);
    if (tracks.empty())
        error = path + ": no CD track metadata";
    return !tracks.empty();
}

}  // namespace tool
