// image_tracks.cpp — the CD track metadata of the image file the host holds, read with our own CHD
// reader: what the track list does not say (each track's mode, whether its pregap is stored in the
// image, its postgap), which a copy of the disc needs to come out as chdman's extractcd writes it.

#include <cstdio>
#include <cstring>

#include "chd.h"
#include "common/image_tracks.h"
#include "common/local_chd.h"
#include "host/peer.h"

namespace tool {

namespace {

// One entry, CHT2 first, the old CHTR form (no gaps) where there is none.
bool read_entry(chd_file* chd, uint32_t index, image_track& track)
{
    // The zeroed buffer and the size less one keep the text terminated, even when an entry fills
    // all 255 bytes.
    char text[256] = {};
    // A field the entry lacks stays an empty string. Each %31s below leaves room for the
    // terminator in these 32 bytes.
    char type[32] = {}, subtype[32] = {}, pgtype[32] = {}, pgsub[32] = {};
    int number = 0;
    if (chd_get_metadata(chd, CDROM_TRACK_METADATA2_TAG, index, text, sizeof text - 1, nullptr,
                         nullptr, nullptr) == CHDERR_NONE) {
        // Fields that do not match keep the defaults the caller's track came with. The number is
        // parsed only to step past it: a track's place comes from index.
        std::sscanf(text, "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d PREGAP:%d PGTYPE:%31s PGSUB:%31s POSTGAP:%d",
                    &number, type, subtype, &track.frames, &track.pregap, pgtype, pgsub, &track.postgap);
    } else if (chd_get_metadata(chd, CDROM_TRACK_METADATA_TAG, index, text, sizeof text - 1,
                                nullptr, nullptr, nullptr) == CHDERR_NONE) {
        std::sscanf(text, "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d", &number, type, subtype,
                    &track.frames);
    } else {
        // Neither form exists at this index, which is also how read_image_tracks learns that it is
        // past the last track.
        return false;
    }
    track.type = type;
    // After the old form pgtype is still empty, so this gives false.
    track.pregap_stored = pgtype[0] == 'V';
    return true;
}


// Reads a header field stored high byte first: 00 00 00 05 gives 5. The casts come before the
// shifts because a byte promotes to signed int, where 0x80 << 24 would not fit.
uint32_t load_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Takes the tag from its high byte down, so 0x63647A73 reads "cdzs". Bytes outside printable ASCII
// become '?', which keeps the message readable.
std::string tag_text(uint32_t tag)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char(tag >> shift);
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

// The codec a header names that this reader does not decode: a v5 tag, or a v3/v4 number.
std::string unsupported_codec(const uint8_t* header, uint32_t version)
{
    if (version < 5)
        return "number " + std::to_string(load_be32(header + 20));
    // A v5 header has four codec slots at bytes 16 to 31. A zero slot is skipped, and the first
    // tag the reader does not support is the one named.
    for (int slot = 0; slot < 4; ++slot) {
        uint32_t tag = load_be32(header + 16 + 4 * slot);
        if (tag != 0 && !hunk_codec_supported(tag))
            return tag_text(tag);
    }
    return "?";
}

constexpr uint32_t CD_FRAME_BYTES = 2448;  // a CD frame: 2,352 sector bytes and 96 of subcode
constexpr size_t HEADER_BYTES = 124;       // a v5 header, the longest

}  // namespace

// The checks run from the cheapest outward: readable file, magic and version, opening, CD
// geometry, metadata chain, first track. Each relies on those before it, and the first to fail
// decides the answer.
image_problem check_image_header(const std::string& path)
{
    image_problem problem;
    uint8_t header[HEADER_BYTES] = {};
    size_t length = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        length = std::fread(header, 1, sizeof header, f);
        std::fclose(f);
    } else {
        problem.local = true;
        problem.what = "cannot be read";
        return problem;
    }
    // With fewer than 16 bytes the version field is not all there, so 0 stands in.
    const uint32_t version = length >= 16 ? load_be32(header + 12) : 0;
    local_chd image;
    // The reader is asked only once magic and version have passed; before that the error code is
    // picked here.
    chd_error e = length < 16 || std::memcmp(header, "MComprHD", 8) != 0 ? CHDERR_INVALID_DATA
                  : version < 3 || version > 5                           ? CHDERR_UNSUPPORTED_VERSION
                                                                         : open_local_chd(path, image);
    if (e != CHDERR_NONE) {
        problem.open_error = uint8_t(OPEN_ERR_CHD_BASE + e);
        // The bytes are tested again because e alone does not tell a wrong magic from
        // CHDERR_INVALID_DATA given by the reader.
        if (length < 16 || std::memcmp(header, "MComprHD", 8) != 0)
            problem.what = "not a CHD file (it does not begin with \"MComprHD\")";
        else if (e == CHDERR_UNSUPPORTED_VERSION)
            problem.what = "CHD version " + std::to_string(version) +
                           ", the server reads versions 3 to 5";
        else if (e == CHDERR_REQUIRES_PARENT)
            problem.what = "needs a parent image (made with chdman's -op); the server opens "
                           "stand-alone images only";
        else if (e == CHDERR_UNSUPPORTED_FORMAT)
            problem.what = "uses codec " + unsupported_codec(header, version) +
                           ", which the server does not decode (chdman createcd's default "
                           "codecs it does)";
        else
            problem.what = std::string("not a valid CHD file (") + chd_error_string(e) + ")";
        return problem;
    }
    const chd_header& h = *chd_get_header(image.chd);
    // Hunks must hold whole frames: 19,584 bytes is 8 frames and passes, 20,000 does not. Zero
    // needs its own test, as 0 % 2,448 is 0.
    if (h.unitbytes != CD_FRAME_BYTES || h.hunkbytes == 0 || h.hunkbytes % CD_FRAME_BYTES != 0) {
        problem.open_error = OPEN_ERR_NOT_CD;
        problem.what = "not a CD image (units of " + std::to_string(h.unitbytes) +
                       " bytes; a CD's are 2,448)";
        return problem;
    }
    // No buffer is given, since only the result matters. Any other answer, such as no entry found,
    // goes on to the track check.
    if (chd_get_metadata(image.chd, CHDMETATAG_WILDCARD, 0, nullptr, 0, nullptr, nullptr, nullptr) ==
        CHDERR_INVALID_DATA) {
        problem.open_error = uint8_t(OPEN_ERR_CHD_BASE + CHDERR_INVALID_DATA);
        problem.what = "its metadata chain loops, or has more entries than a CD needs";
        return problem;
    }
    image_track track;
    if (!read_entry(image.chd, 0, track)) {
        problem.open_error = OPEN_ERR_NO_TRACKS;
        char text[256];
        const bool gdrom = chd_get_metadata(image.chd, GDROM_TRACK_METADATA_TAG, 0, text, sizeof text,
                                            nullptr, nullptr, nullptr) == CHDERR_NONE ||
                           chd_get_metadata(image.chd, GDROM_OLD_METADATA_TAG, 0, text, sizeof text,
                                            nullptr, nullptr, nullptr) == CHDERR_NONE;
        // chdman createcd itself writes GD-ROM metadata for a .gdi: making it again changes nothing.
        problem.what = gdrom ? "a GD-ROM image (its tracks are GD-ROM metadata, as chdman createcd "
                               "writes for a .gdi); the server serves CD images only"
                             : "no CD track metadata";
    }
    return problem;
}

bool read_image_tracks(const std::string& path, std::vector<image_track>& tracks, std::string& error)
{
    local_chd image;
    chd_error e = open_local_chd(path, image);
    if (e != CHDERR_NONE) {
        error = path + ": " + (image.stream ? chd_error_string(e) : "cannot open");
        return false;
    }
    tracks.clear();
    image_track track;
    // The count so far is the next index to ask for. The limit is 99, the most tracks a CD can
    // have.
    while (tracks.size() < 99 && read_entry(image.chd, uint32_t(tracks.size()), track)) {
        tracks.push_back(track);
        // Starts afresh because read_entry sets only what it finds: an old-form entry would
        // otherwise inherit the previous track's gaps.
        track = image_track();
    }
    if (tracks.empty())
        error = path + ": no CD track metadata";
    return !tracks.empty();
}

}  // namespace tool
