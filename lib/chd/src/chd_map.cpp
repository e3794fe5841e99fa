// chd_map.cpp — where each hunk is stored: the v5 compressed map (Huffman
// coded types, then bit-packed lengths, offsets and CRCs), the v5 raw map of
// uncompressed images, and the v3/v4 map of 16-byte entries with a CRC-32.
//
// The map is read in as few reads as its form allows, and every buffer it
// takes is sized by the hunk count, never by a length read from the file.

#include "chd_file.h"

#include "bitstream.h"
#include "crc16.h"
#include "huffman.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t V4_MAP_ENTRY_BYTES = 16;
constexpr uint32_t V4_MAP_CHUNK_ENTRIES = 512;
constexpr uint32_t V5_MAP_ENTRY_BYTES = 12;
constexpr uint32_t V5_RAW_MAP_ENTRY_BYTES = 4;
constexpr uint32_t MAP_HEADER_BYTES = 16;
// The Huffman tree that heads a compressed map: 16 symbols of a few bits each.
constexpr uint32_t MAP_TREE_MAX_BYTES = 64;
constexpr char V4_MAP_COOKIE[16] = "EndOfListCookie";
constexpr uint8_t V4_FLAG_NO_CRC = 0x10;

// v5 map symbols.
enum : uint8_t {
    // Values 0 to 3 name a compressor slot directly. 7 to 13 exist only in the packed form: the
    // two passes turn them into one of the lower types.
    MAP_CODEC_3 = 3,
    MAP_NONE = 4,
    MAP_SELF = 5,
    MAP_PARENT = 6,
    MAP_RLE_SMALL = 7,
    MAP_RLE_LARGE = 8,
    MAP_SELF_0 = 9,
    MAP_SELF_1 = 10,
    MAP_PARENT_SELF = 11,
    MAP_PARENT_0 = 12,
    MAP_PARENT_1 = 13,
};

// v3/v4 map entry types.
enum : uint8_t {
    V4_COMPRESSED = 1,
    V4_UNCOMPRESSED = 2,
    V4_MINI = 3,
    V4_SELF = 4,
    V4_PARENT = 5,
};

// First pass: one symbol per hunk, with runs of the previous literal.
bool decode_map_types(bitstream& bits, const huffman_decoder& tree, uint32_t hunks, uint8_t* map)
{
    bool bad = false;
    // A run that opens the map, before any literal, repeats type 0.
    uint8_t last = 0;
    uint32_t repeat = 0;
    for (uint32_t hunk = 0; hunk < hunks; hunk++) {
        uint8_t* entry = map + size_t(hunk) * V5_MAP_ENTRY_BYTES;
        // Inside a run no bits are read; the hunk just takes the last literal.
        if (repeat > 0) {
            entry[0] = last;
            repeat--;
            continue;
        }
        if (bits.overflowed())
            return false;
        int s = huffman_decode(tree, bits, &bad);
        if (s == MAP_RLE_SMALL) {
            entry[0] = last;
            // This hunk already took one copy, so the count covers the hunks after it. A following
            // symbol of 0 gives 3 equal hunks in all, 15 gives 18.
            repeat = 2 + uint32_t(huffman_decode(tree, bits, &bad));
        } else if (s == MAP_RLE_LARGE) {
            entry[0] = last;
            // Two more symbols form an 8-bit count, high four bits first. Starting at 18 continues
            // where the small form ends: symbols 1 and 2 give 18 + 16 + 2 = 36 further hunks.
            repeat = 18 + (uint32_t(huffman_decode(tree, bits, &bad)) << 4);
            repeat += uint32_t(huffman_decode(tree, bits, &bad));
        } else {
            entry[0] = last = uint8_t(s);
        }
    }
    return !bad;
}

struct map_fields {
    uint64_t first_offset;
    int lengthbits, selfbits, parentbits;
};

// Second pass: lengths, offsets and CRCs, resolving the pseudo-types.
bool decode_map_fields(bitstream& bits, const map_fields& fields, const chd_header& h,
                       uint8_t* map)
{
    // Stored hunks lie back to back, so offsets are not coded but summed. From 1000, a 300-byte
    // compressed hunk followed by an uncompressed one of 4096 bytes gives offsets 1000 and 1300
    // and leaves cur at 5396.
    uint64_t cur = fields.first_offset;
    uint64_t lastself = 0, lastparent = 0;
    // Parent offsets count units, not bytes or hunks. With 4096-byte hunks and 512-byte units, one
    // hunk is 8 units.
    uint64_t units_per_hunk = h.hunkbytes / h.unitbytes;
    for (uint32_t hunk = 0; hunk < h.hunkcount; hunk++) {
        uint8_t* entry = map + size_t(hunk) * V5_MAP_ENTRY_BYTES;
        uint8_t type = entry[0];
        uint32_t length = 0, crc = 0;
        uint64_t offset = cur;
        switch (type) {
        case 0: case 1: case 2: case MAP_CODEC_3:
            length = bits.read(fields.lengthbits);
            crc = bits.read(16);
            cur += length;
            break;
        case MAP_NONE:
            crc = bits.read(16);
            // The length of an uncompressed hunk is not in the bit stream, since it is the hunk
            // size.
            length = h.hunkbytes;
            cur += h.hunkbytes;
            break;
        case MAP_SELF:
            // For a self reference the offset field holds a hunk number, which the two short forms
            // below reuse or step by one. cur stays put, as the hunk has no data of its own.
            offset = lastself = bits.read(fields.selfbits);
            break;
        case MAP_PARENT:
            offset = lastparent = bits.read(fields.parentbits);
            break;
        case MAP_SELF_1:
            // One past the previous self reference: after hunk 7 this gives 8. The falling through
            // stores it the same way as MAP_SELF_0.
            lastself++;
            [[fallthrough]];
        case MAP_SELF_0:
            type = MAP_SELF;
            offset = lastself;
            break;
        case MAP_PARENT_SELF:
            type = MAP_PARENT;
            // The same position in the parent, in units: hunk 5 with 4096-byte hunks and 512-byte
            // units gives 40. It also becomes the base for later MAP_PARENT_0 and MAP_PARENT_1
            // hunks.
            offset = lastparent = uint64_t(hunk) * h.hunkbytes / h.unitbytes;
            break;
        case MAP_PARENT_1:
            lastparent += units_per_hunk;
            [[fallthrough]];
        case MAP_PARENT_0:
            type = MAP_PARENT;
            offset = lastparent;
            break;
        default:
            return false;
        }
        // The resolved type replaces the one from the first pass. The layout of 1 type, 3 length,
        // 6 offset and 2 CRC bytes is what the map's CRC is taken over and what v5_entry reads, so
        // the three must change together.
        entry[0] = type;
        put_be(entry + 1, length, 3);
        put_be(entry + 4, offset, 6);
        put_be(entry + 10, crc, 2);
    }
    return true;
}

// Expands the packed map in data into c->map, which the caller has already allocated. The tree
// comes first in the stream, then all types, then all fields, so the steps share one bitstream and
// cannot be reordered.
chd_error decode_compressed_map(chd_file* c, const uint8_t* data, uint32_t length,
                                const uint8_t* map_header)
{
    map_fields fields{be48(map_header + 4), map_header[12], map_header[13], map_header[14]};
    // The widths are single bytes from the file and could be as high as 255; they are bounded
    // before a read uses them.
    if (fields.lengthbits > 32 || fields.selfbits > 32 || fields.parentbits > 32)
        return CHDERR_DECOMPRESSION_ERROR;
    // One slot for each 8-bit pattern, matching the longest code length given to huffman_init.
    uint16_t lookup[1 << 8];
    huffman_decoder tree;
    huffman_init(tree, 16, 8, lookup);
    bitstream bits(data, length);
    if (!huffman_import_rle(tree, bits))
        return CHDERR_DECOMPRESSION_ERROR;
    if (!decode_map_types(bits, tree, c->header.hunkcount, c->map))
        return CHDERR_DECOMPRESSION_ERROR;
    if (!decode_map_fields(bits, fields, c->header, c->map))
        return CHDERR_DECOMPRESSION_ERROR;
    // The CRC covers the decoded entries, not the packed bytes, so it checks the result of both
    // passes at once.
    if (crc16(c->map, size_t(c->header.hunkcount) * V5_MAP_ENTRY_BYTES) != be16(map_header + 10))
        return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
}

// A compressed map codes each hunk in at most 8 bits of type and 48 of
// fields, well under the 12 bytes of its decoded entry, behind a small tree.
uint64_t compressed_map_max_bytes(const chd_header& h)
{
    // For 1000 hunks the limit is 12,064 bytes.
    return uint64_t(h.hunkcount) * V5_MAP_ENTRY_BYTES + MAP_TREE_MAX_BYTES;
}

chd_error read_compressed_map(chd_file* c)
{
    const chd_header& h = c->header;
    uint8_t map_header[MAP_HEADER_BYTES];
    chd_error e = read_at(c, h.mapoffset, sizeof map_header, map_header);
    if (e != CHDERR_NONE)
        return e;
    uint32_t length = be32(map_header);
    // The 16 header bytes are left out on purpose: chdman ends the file with the map.
    if (h.mapoffset + length < h.mapoffset || h.mapoffset + length >= c->file_size)
        return CHDERR_INVALID_FILE;
    // The buffer is sized by the hunks, never by what the file claims.
    if (length > compressed_map_max_bytes(h))
        return CHDERR_INVALID_FILE;
    // Both buffers are requested before either is tested. The packed one is freed on each path
    // from here, while c->map stays with the handle even on failure.
    uint8_t* data = alloc_bytes(length);
    c->map = alloc_bytes(uint64_t(h.hunkcount) * V5_MAP_ENTRY_BYTES);
    if (!data || !c->map) {
        std::free(data);
        return CHDERR_OUT_OF_MEMORY;
    }
    e = read_at(c, h.mapoffset + MAP_HEADER_BYTES, length, data);
    if (e == CHDERR_NONE)
        e = decode_compressed_map(c, data, length, map_header);
    std::free(data);
    return e;
}

// Loads the 4-byte entries as they are, in one read; v5_entry does the decoding. The first half of
// the range test catches a sum that wraps past 64 bits.
chd_error read_raw_map(chd_file* c)
{
    const chd_header& h = c->header;
    uint64_t bytes = uint64_t(h.hunkcount) * V5_RAW_MAP_ENTRY_BYTES;
    if (h.mapoffset + bytes < h.mapoffset || h.mapoffset + bytes > c->file_size)
        return CHDERR_INVALID_FILE;
    c->map = alloc_bytes(bytes);
    if (!c->map)
        return CHDERR_OUT_OF_MEMORY;
    return read_at(c, h.mapoffset, bytes, c->map);
}

// The 24-bit length is split: bytes 12 and 13 hold the low 16 bits big-endian, byte 14 the top 8.
// Bytes 12 34 01 in hex give 0x011234.
uint32_t v4_entry_length(const uint8_t* e) { return uint32_t(e[14]) << 16 | be16(e + 12); }

chd_error read_v4_map(chd_file* c)
{
    const chd_header& h = c->header;
    uint64_t bytes = uint64_t(h.totalhunks) * V4_MAP_ENTRY_BYTES;
    // Testing bytes first keeps the subtraction from wrapping below zero.
    if (bytes > c->file_size || h.length > c->file_size - bytes)
        return CHDERR_READ_ERROR;
    c->map = alloc_bytes(bytes);
    if (!c->map)
        return CHDERR_OUT_OF_MEMORY;
    // Reads go in pieces of 512 entries, or 8192 bytes, and the last may be shorter: 1300 hunks
    // take reads of 512, 512 and 276 entries.
    for (uint32_t done = 0; done < h.totalhunks; done += V4_MAP_CHUNK_ENTRIES) {
        uint32_t n = h.totalhunks - done < V4_MAP_CHUNK_ENTRIES ? h.totalhunks - done
                                                                  : V4_MAP_CHUNK_ENTRIES;
        uint64_t at = uint64_t(done) * V4_MAP_ENTRY_BYTES;
        chd_error e = read_at(c, h.length + at, uint64_t(n) * V4_MAP_ENTRY_BYTES, c->map + at);
        if (e != CHDERR_NONE)
            return e;
    }
    uint8_t cookie[sizeof V4_MAP_COOKIE];
    if (read_at(c, h.length + bytes, sizeof cookie, cookie) != CHDERR_NONE ||
        std::memcmp(cookie, V4_MAP_COOKIE, sizeof cookie) != 0)
        return CHDERR_INVALID_FILE;
    uint64_t max_end = 0;
    for (uint32_t i = 0; i < h.totalhunks; i++) {
        const uint8_t* e = c->map + uint64_t(i) * V4_MAP_ENTRY_BYTES;
        uint8_t type = e[15] & 0x0F;
        // Only these two types use the offset as a position in the file, so the others have no
        // extent to check.
        if (type != V4_COMPRESSED && type != V4_UNCOMPRESSED)
            continue;
        uint64_t offset = be64(e);
        uint64_t end = offset + v4_entry_length(e);
        if (end < offset)
            return CHDERR_INVALID_FILE;
        if (end > max_end)
            max_end = end;
    }
    // One comparison of the furthest end with the file size stands for all the entries checked.
    return max_end > c->file_size ? CHDERR_INVALID_FILE : CHDERR_NONE;
}

hunk_entry v5_entry(const chd_file* c, uint32_t hunk)
{
    hunk_entry r{};
    const chd_header& h = c->header;
    if (h.compression[0] == 0) {
        uint32_t v = be32(c->map + size_t(hunk) * V5_RAW_MAP_ENTRY_BYTES);
        r.kind = v ? ENTRY_NONE : ENTRY_ZERO;
        r.offset = uint64_t(v) * h.hunkbytes;
        r.length = h.hunkbytes;
        return r;
    }
    const uint8_t* e = c->map + size_t(hunk) * V5_MAP_ENTRY_BYTES;
    r.length = be24(e + 1);
    r.offset = be48(e + 4);
    r.crc = be16(e + 10);
    r.crc_check = CRC_16;
    if (e[0] <= MAP_CODEC_3) {
        r.kind = ENTRY_CODEC;
        r.slot = e[0];
    } else if (e[0] == MAP_NONE) {
        r.kind = ENTRY_NONE;
        r.length = h.hunkbytes;
    } else {
        r.kind = e[0] == MAP_SELF ? ENTRY_SELF : ENTRY_PARENT;
        r.crc_check = CRC_NONE;
    }
    return r;
}

// The CRC-32 of a v3/v4 entry covers the hunk's decoded bytes. It is checked
// for the hunks whose bytes come from the file, as v5's CRC-16 is; a mini
// hunk's 8 bytes sit in the map itself, and a self entry's target is checked
// on its own.
hunk_entry v4_entry(const chd_file* c, uint32_t hunk)
{
    const uint8_t* e = c->map + size_t(hunk) * V4_MAP_ENTRY_BYTES;
    hunk_entry r{};
    r.offset = be64(e);
    r.length = v4_entry_length(e);
    r.crc = be32(e + 8);
    crc_kind stored_check = e[15] & V4_FLAG_NO_CRC ? CRC_NONE : CRC_32;
    switch (e[15] & 0x0F) {
    case V4_COMPRESSED: r.kind = ENTRY_CODEC; r.crc_check = stored_check; break;
    case V4_UNCOMPRESSED:
        r.kind = ENTRY_NONE;
        r.length = c->header.hunkbytes;
        r.crc_check = stored_check;
        break;
    case V4_MINI: r.kind = ENTRY_MINI; break;
    case V4_SELF: r.kind = ENTRY_SELF; break;
    case V4_PARENT: r.kind = ENTRY_PARENT; break;
    default: r.kind = ENTRY_INVALID; break;
    }
    return r;
}

}  // namespace

uint64_t map_bytes(const chd_header& h)
{
    if (h.version < 5)
        return uint64_t(h.totalhunks) * V4_MAP_ENTRY_BYTES;
    // The packed and decoded maps are in memory together while decoding, so both count: 1000 hunks
    // need 12,000 + 12,064 bytes.
    if (h.compression[0] != 0)
        return uint64_t(h.hunkcount) * V5_MAP_ENTRY_BYTES + compressed_map_max_bytes(h);
    return uint64_t(h.hunkcount) * V5_RAW_MAP_ENTRY_BYTES;
}

chd_error read_map(chd_file* c)
{
    const chd_header& h = c->header;
    if (h.version < 5)
        return read_v4_map(c);
    if (h.compression[0] != 0)
        return read_compressed_map(c);
    return read_raw_map(c);
}

// Does no bounds check: hunk must be below the count that the map was read for.
hunk_entry map_entry(const chd_file* c, uint32_t hunk)
{
    return c->header.version == 5 ? v5_entry(c, hunk) : v4_entry(c, hunk);
}
