// chd_header.cpp — the CHD header of versions 3, 4 and 5, read once at offset 0.
//
// Every number the rest of the reader sizes anything by is checked here: the
// header length of its version, a hunk size chdman could have written, a
// logical size and hunk count that fit the file and a CD (chd.h). These come
// before anything else is read: a v3/v4 header's unit size is guessed from
// its metadata, and only once the header has passed them.

#include "chd_file.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t HEADER_READ_BYTES = 124;
constexpr uint32_t V3_HEADER_BYTES = 120;
constexpr uint32_t V4_HEADER_BYTES = 108;
constexpr uint32_t V5_HEADER_BYTES = 124;
constexpr uint32_t V4_MAX_HUNK_BYTES = 16u << 20;
constexpr uint32_t V4_FLAG_HAS_PARENT = 1;
constexpr uint32_t V4_FLAGS_KNOWN = 3;
constexpr uint32_t V5_MAP_ENTRY_BYTES = 12;
constexpr uint32_t V5_RAW_MAP_ENTRY_BYTES = 4;
constexpr uint32_t METADATA_GUESS_BYTES = 512;
constexpr uint32_t CD_FRAME_UNIT_BYTES = 2448;

// Reads at most outlen bytes of entry 0 with the tag into out (v3/v4 unit
// guess). CHDERR_INVALID_DATA for a chain that loops or runs too long.
chd_error guess_lookup(chd_file* c, uint32_t tag, char* out, uint32_t outlen)
{
    uint64_t data_offset;
    uint32_t length, found_tag;
    uint8_t flags;
    chd_error e = find_metadata(c, tag, 0, &data_offset, &length, &found_tag, &flags);
    if (e != CHDERR_NONE)
        return e;
    uint32_t n = length < outlen ? length : outlen;
    e = read_at(c, data_offset, n, out);
    if (e != CHDERR_NONE)
        return e;
    out[n] = 0;
    return CHDERR_NONE;
}

// v3/v4 do not store the unit size; it follows from the metadata present.
chd_error guess_unitbytes(chd_file* c, uint32_t* unitbytes)
{
    char text[METADATA_GUESS_BYTES + 1];
    chd_error e = guess_lookup(c, HARD_DISK_METADATA_TAG, text, METADATA_GUESS_BYTES);
    if (e == CHDERR_INVALID_DATA)
        return e;
    if (e == CHDERR_NONE) {
        int cyls, heads, secs, bps;
        if (std::sscanf(text, "CYLS:%d,HEADS:%d,SECS:%d,BPS:%d", &cyls, &heads, &secs, &bps) ==
            4) {
            *unitbytes = uint32_t(bps);
            return CHDERR_NONE;
        }
    }
    const uint32_t cd_tags[] = {CDROM_OLD_METADATA_TAG, CDROM_TRACK_METADATA_TAG,
                                CDROM_TRACK_METADATA2_TAG, GDROM_OLD_METADATA_TAG,
                                GDROM_TRACK_METADATA_TAG};
    *unitbytes = c->header.hunkbytes;
    for (uint32_t tag : cd_tags)
        if (guess_lookup(c, tag, text, METADATA_GUESS_BYTES) == CHDERR_NONE) {
            *unitbytes = CD_FRAME_UNIT_BYTES;
            break;
        }
    return CHDERR_NONE;
}

chd_error parse_v5_header(chd_file* c, const uint8_t* raw)
{
    chd_header& h = c->header;
    for (int i = 0; i < 4; i++)
        h.compression[i] = c->slot_tags[i] = be32(raw + 16 + 4 * i);
    h.logicalbytes = be64(raw + 32);
    h.mapoffset = be64(raw + 40);
    h.metaoffset = be64(raw + 48);
    h.hunkbytes = be32(raw + 56);
    h.unitbytes = be32(raw + 60);
    std::memcpy(h.rawsha1, raw + 64, 20);
    std::memcpy(h.sha1, raw + 84, 20);
    std::memcpy(h.parentsha1, raw + 104, 20);
    // Both sizes are divisors below, so zero has to be ruled out first.
    if (h.hunkbytes == 0 || h.unitbytes == 0)
        return CHDERR_INVALID_DATA;
    // Rounds up so a partial last hunk counts: 50000 bytes in 19584-byte hunks give 69583 / 19584
    // = 3. If the sum wraps, the next check discards the result.
    uint64_t hunks = (h.logicalbytes + h.hunkbytes - 1) / h.hunkbytes;
    if (h.logicalbytes > UINT64_MAX - h.hunkbytes || hunks > UINT32_MAX)
        return CHDERR_INVALID_DATA;
    h.hunkcount = h.totalhunks = uint32_t(hunks);
    h.unitcount = (h.logicalbytes + h.unitbytes - 1) / h.unitbytes;
    // A zero first codec tag marks an uncompressed image, whose map has the short entries.
    h.mapentrybytes = h.compression[0] ? V5_MAP_ENTRY_BYTES : V5_RAW_MAP_ENTRY_BYTES;
    return CHDERR_NONE;
}

uint32_t legacy_codec_tag(uint32_t compression)
{
    if (compression == 1 || compression == 2)  // zlib, zlib+
        return CHD_CODEC_ZLIB;
    return compression;
}

chd_error parse_v34_header(chd_file* c, const uint8_t* raw)
{
    chd_header& h = c->header;
    h.flags = be32(raw + 16);
    h.compression[0] = be32(raw + 20);
    h.totalhunks = be32(raw + 24);
    h.logicalbytes = be64(raw + 28);
    h.metaoffset = be64(raw + 36);
    if (h.version == 3) {
        std::memcpy(h.md5, raw + 44, 16);
        std::memcpy(h.parentmd5, raw + 60, 16);
        h.hunkbytes = be32(raw + 76);
        std::memcpy(h.sha1, raw + 80, 20);
        std::memcpy(h.parentsha1, raw + 100, 20);
    } else {
        h.hunkbytes = be32(raw + 44);
        std::memcpy(h.sha1, raw + 48, 20);
        std::memcpy(h.parentsha1, raw + 68, 20);
        std::memcpy(h.rawsha1, raw + 88, 20);
    }
    if (h.flags & ~V4_FLAGS_KNOWN)
        return CHDERR_INVALID_DATA;
    uint32_t tag = legacy_codec_tag(h.compression[0]);
    if (tag != 0 && !hunk_codec_supported(tag))
        return CHDERR_INVALID_DATA;
    c->slot_tags[0] = tag;
    if (h.hunkbytes == 0 || h.hunkbytes >= V4_MAX_HUNK_BYTES || h.totalhunks == 0)
        return CHDERR_INVALID_DATA;
    if ((h.flags & V4_FLAG_HAS_PARENT) && all_zero(h.parentmd5, 16) &&
        all_zero(h.parentsha1, 20))
        return CHDERR_INVALID_DATA;
    return CHDERR_NONE;
}

// Once the header's sizes have passed: the unit size a v3/v4 header leaves
// to its metadata.
chd_error finish_v34_header(chd_file* c)
{
    chd_header& h = c->header;
    chd_error e = guess_unitbytes(c, &h.unitbytes);
    if (e != CHDERR_NONE)
        return e;
    if (h.unitbytes == 0)
        return CHDERR_INVALID_DATA;
    h.unitcount = (h.logicalbytes + h.unitbytes - 1) / h.unitbytes;
    return CHDERR_NONE;
}

}  // namespace

chd_error read_header(chd_file* c)
{
    if (c->file_size < HEADER_READ_BYTES)
        return CHDERR_READ_ERROR;
    uint8_t raw[HEADER_READ_BYTES];
    chd_error e = read_at(c, 0, sizeof raw, raw);
    if (e != CHDERR_NONE)
        return e;
    if (std::memcmp(raw, "MComprHD", 8) != 0)
        return CHDERR_INVALID_DATA;
    chd_header& h = c->header;
    h.length = be32(raw + 8);
    h.version = be32(raw + 12);
    if (h.version < 3 || h.version > 5)
        return CHDERR_UNSUPPORTED_VERSION;
    static const uint32_t required[6] = {0, 0, 0, V3_HEADER_BYTES, V4_HEADER_BYTES,
                                         V5_HEADER_BYTES};
    if (h.length != required[h.version])
        return CHDERR_INVALID_DATA;
    e = h.version == 5 ? parse_v5_header(c, raw) : parse_v34_header(c, raw);
    if (e != CHDERR_NONE)
        return e;
    if (h.hunkbytes > CHD_MAX_HUNK_BYTES)
        return CHDERR_INVALID_DATA;
    // No more hunks than the largest CD image needs at this hunk size.
    uint64_t most_hunks = (CHD_MAX_LOGICAL_BYTES + h.hunkbytes - 1) / h.hunkbytes;
    if (h.logicalbytes > CHD_MAX_LOGICAL_BYTES || h.totalhunks > CHD_MAX_HUNKS ||
        h.totalhunks > most_hunks)
        return CHDERR_INVALID_DATA;
    if (c->file_size <= UINT64_MAX / 8 && h.totalhunks > c->file_size * 8)
        return CHDERR_INVALID_DATA;
    return h.version == 5 ? CHDERR_NONE : finish_v34_header(c);
}

bool needs_parent(const chd_header& h)
{
    // The v5 parser leaves flags at 0, so a non-zero parent SHA-1 is the sign of a parent.
    if (h.version == 5)
        return !all_zero(h.parentsha1, 20);
    return (h.flags & V4_FLAG_HAS_PARENT) != 0;
}
