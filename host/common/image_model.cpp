// image_model.cpp — the replies a disc must get, worked out from the CHD file itself: verify with
// nothing but the image. The tracks are laid out from the CD track metadata as a disc reader
// numbers them (pregaps from the previous end, postgaps after the served range, each track's
// frames padded to a multiple of four in the image), and the stored bytes come from our own decode
// of each hunk on this machine, so a fault anywhere between the file and the reply shows.

#include <cstdio>
#include <cstring>
#include <memory>

#include "chd.h"
#include "host/disc_model.h"
#include "common/image_model.h"
#include "common/image_tracks.h"
#include "common/local_chd.h"

namespace tool {

namespace {

constexpr uint32_t CD_FRAME_BYTES = 2448;  // 2,352 sector bytes and 96 of subcode
constexpr int32_t CHD_TRACK_PADDING = 4;

// The open image and its last decoded hunk, shared by the reader's copies.
struct image_source {
    local_chd image;
    uint32_t frames_per_hunk = 0;
    std::vector<uint8_t> hunk;
    int64_t hunk_number = -1;
};

bool open_source(const std::string& path, image_source& source, std::string& error)
{
    chd_error e = open_local_chd(path, source.image);
    if (e != CHDERR_NONE) {
        error = path + (e == CHDERR_FILE_NOT_FOUND ? ": cannot open" : ": " + std::string(chd_error_string(e)));
        return false;
    }
    const chd_header* header = chd_get_header(source.image.chd);
    if (header->unitbytes != CD_FRAME_BYTES || header->hunkbytes % CD_FRAME_BYTES != 0) {
        error = path + ": not a CD image (units of " + std::to_string(header->unitbytes) + " bytes)";
        return false;
    }
    source.frames_per_hunk = header->hunkbytes / CD_FRAME_BYTES;
    source.hunk.resize(header->hunkbytes);
    return true;
}

bool read_frame(image_source& source, const host::model_track& track, int32_t sector, uint8_t* out,
                std::string& error)
{
    int64_t frame = int64_t(track.offset) + (int64_t(sector) - track.start);
    int64_t hunk = frame / source.frames_per_hunk;
    if (hunk != source.hunk_number) {
        source.hunk_number = -1;
        chd_error e = chd_read(source.image.chd, uint32_t(hunk), source.hunk.data());
        if (e != CHDERR_NONE) {
            error = "hunk " + std::to_string(hunk) + " of the image: " + chd_error_string(e);
            return false;
        }
        source.hunk_number = hunk;
    }
    std::memcpy(out, source.hunk.data() + size_t(frame % source.frames_per_hunk) * CD_FRAME_BYTES,
                track.sector_bytes);
    return true;
}

bool lay_out_image(const std::vector<image_track>& image, std::vector<host::model_track>& tracks,
                   std::string& error)
{
    int32_t position = 0;    // where the next pregap begins
    int64_t frame_base = 0;  // the image's first frame of the next track
    for (size_t k = 0; k < image.size(); ++k) {
        const image_track& in = image[k];
        host::model_track t;
        if (!host::kind_of_type(in.type, t.kind)) {
            error = "track " + std::to_string(k + 1) + " has type " + in.type +
                    ", which no disc reader knows";
            return false;
        }
        int32_t stored = in.pregap_stored ? in.pregap : 0;
        if (in.frames < stored || in.pregap < 0 || in.postgap < 0) {
            error = "track " + std::to_string(k + 1) + ": impossible metadata";
            return false;
        }
        t.number = int(k + 1);
        t.cue_mode = host::cue_mode_of(t.kind);
        t.sector_bytes = host::cue_sector_bytes(t.kind);
        t.swapped = true;  // the image holds audio big-endian
        t.pregap = in.pregap;
        t.pregap_stored = in.pregap_stored;
        t.postgap = in.postgap;
        t.frames = in.frames;
        t.start = position + in.pregap;
        t.length = in.frames - stored;
        t.end = t.start + t.length + in.postgap;
        t.offset = uint64_t(frame_base + stored);  // frame of the first served sector
        position = t.end;
        frame_base += (in.frames + CHD_TRACK_PADDING - 1) / CHD_TRACK_PADDING * CHD_TRACK_PADDING;
        tracks.push_back(t);
    }
    return true;
}

}  // namespace

bool load_image_model(const std::string& path, host::disc_model& model, std::string& error)
{
    std::vector<image_track> image;
    if (!read_image_tracks(path, image, error))
        return false;
    std::vector<host::model_track> tracks;
    if (!lay_out_image(image, tracks, error)) {
        error = path + ": " + error;
        return false;
    }
    auto source = std::make_shared<image_source>();
    if (!open_source(path, *source, error))
        return false;
    model.set_tracks(std::move(tracks),
                     [source](const host::model_track& track, int32_t sector, uint8_t* out,
                              std::string& why) { return read_frame(*source, track, sector, out, why); });
    return true;
}

}  // namespace tool
