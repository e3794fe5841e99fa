// chd.cpp — opening a CHD through caller callbacks, its map, metadata and hunks.
//
// The file usually sits on the far side of a slow serial line and every read
// there is a round trip, cached by its exact start offset. So the open reads
// the v5 header once (124 bytes at 0), then the map in as few reads as the
// format allows, and a hunk costs exactly one read of its stored bytes.
// Every number taken from the file is checked before it sizes a read, an
// allocation or an index, and no read ever reaches past the end of the file.

#include "chd.h"

#include "bitstream.h"
#include "codec.h"
#include "crc16.h"
#include "huffman.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t HEADER_READ_BYTES = 124;
constexpr uint32_t V3_HEADER_BYTES = 120;
constexpr uint32_t V4_HEADER_BYTES = 108;
constexpr uint32_t V5_HEADER_BYTES = 124;
constexpr uint64_t MAX_LOGICAL_BYTES = uint64_t(1) << 40;
constexpr uint32_t V4_MAX_HUNK_BYTES = 16u << 20;
constexpr uint32_t V4_FLAG_HAS_PARENT = 1;
constexpr uint32_t V4_FLAGS_KNOWN = 3;
constexpr uint32_t V4_MAP_ENTRY_BYTES = 16;
constexpr uint32_t V4_MAP_CHUNK_ENTRIES = 512;
constexpr uint32_t V5_MAP_ENTRY_BYTES = 12;
constexpr uint32_t V5_RAW_MAP_ENTRY_BYTES = 4;
constexpr uint32_t MAP_HEADER_BYTES = 16;
constexpr uint32_t METADATA_HEADER_BYTES = 16;
constexpr uint32_t METADATA_MAX_ENTRIES = 65536;
// Chain links remembered per handle: each lookup walks the chain from its
// start, and over a serial line every step not remembered is a round trip.
constexpr uint32_t METADATA_MEMO_LINKS = 256;
// The Huffman tree that heads a compressed map: 16 symbols of a few bits each.
constexpr uint32_t MAP_TREE_MAX_BYTES = 64;
// The allocator's own headers and rounding over the handle's few blocks.
constexpr uint64_t ALLOCATION_SLACK = 4096;
constexpr uint32_t METADATA_GUESS_BYTES = 512;
constexpr uint32_t CD_FRAME_UNIT_BYTES = 2448;
constexpr char V4_MAP_COOKIE[16] = "EndOfListCookie";

// v5 map symbols.
enum : uint8_t {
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

enum entry_kind : uint8_t {
    ENTRY_CODEC,
    ENTRY_NONE,
    ENTRY_SELF,
    ENTRY_PARENT,
    ENTRY_ZERO,
    ENTRY_MINI,
    ENTRY_INVALID,
};

struct hunk_entry {
    entry_kind kind;
    uint8_t slot;
    bool check_crc;
    uint16_t crc;
    uint32_t length;
    uint64_t offset;  // file offset, hunk number (SELF) or the mini value
};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
uint64_t be48(const uint8_t* p) { return uint64_t(be16(p)) << 32 | be32(p + 2); }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

void put_be(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        p[i] = uint8_t(v);
}

bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

}  // namespace

namespace {

// One metadata entry's header, as read from the chain.
struct metadata_link {
    uint64_t offset;
    uint64_t next;
    uint32_t tag;
    uint32_t length;
    uint8_t flags;
};

chd_memory_check memory_check = nullptr;

}  // namespace

struct chd_file {
    core_file* file;
    uint64_t file_size;
    chd_header header;
    uint32_t slot_tags[4];  // codec per map slot (v3/v4: slot 0 only)
    hunk_codec codecs[4];
    uint8_t* map;           // raw entries as stored / expanded
    uint8_t* compressed;    // hunkbytes of scratch for stored hunk data
    metadata_link links[METADATA_MEMO_LINKS];  // the chain's first links, in order
    uint32_t links_known;
};

namespace {

// One seek plus one read, entirely inside the file.
chd_error read_at(chd_file* c, uint64_t offset, uint64_t length, void* dest)
{
    if (length == 0)
        return CHDERR_NONE;
    if (offset > c->file_size || length > c->file_size - offset)
        return CHDERR_READ_ERROR;
    core_file* f = c->file;
    if (f->fseek(f, int64_t(offset), SEEK_SET) != 0)
        return CHDERR_READ_ERROR;
    if (f->fread(dest, 1, size_t(length), f) != size_t(length))
        return CHDERR_READ_ERROR;
    return CHDERR_NONE;
}

uint8_t* alloc_bytes(uint64_t n)
{
    if (n > SIZE_MAX)
        return nullptr;
    return static_cast<uint8_t*>(std::malloc(n ? size_t(n) : 1));
}

// Link step of the chain, which starts at offset: remembered, or read and
// remembered when it is the next one unknown. A failed read is not kept, so
// a later lookup asks again.
chd_error metadata_link_at(chd_file* c, uint32_t step, uint64_t offset, metadata_link* link)
{
    if (step < c->links_known) {
        *link = c->links[step];
        return CHDERR_NONE;
    }
    uint8_t raw[METADATA_HEADER_BYTES];
    chd_error e = read_at(c, offset, sizeof raw, raw);
    if (e != CHDERR_NONE)
        return e;
    *link = {offset, be64(raw + 8), be32(raw), be24(raw + 5), raw[4]};
    if (step == c->links_known && step < METADATA_MEMO_LINKS)
        c->links[c->links_known++] = *link;
    return CHDERR_NONE;
}

// Walks the chain from metaoffset; index counts entries with the wanted tag.
chd_error find_metadata(chd_file* c, uint32_t tag, uint32_t index, uint64_t* data_offset,
                        uint32_t* length, uint32_t* found_tag, uint8_t* flags)
{
    uint64_t offset = c->header.metaoffset;
    for (uint32_t step = 0; offset != 0; step++) {
        if (step == METADATA_MAX_ENTRIES)
            return CHDERR_INVALID_DATA;
        metadata_link link;
        if (metadata_link_at(c, step, offset, &link) != CHDERR_NONE)
            return CHDERR_METADATA_NOT_FOUND;
        if (tag == CHDMETATAG_WILDCARD || link.tag == tag) {
            if (index == 0) {
                *data_offset = offset + METADATA_HEADER_BYTES;
                *length = link.length;
                *found_tag = link.tag;
                *flags = link.flags;
                return CHDERR_NONE;
            }
            index--;
        }
        offset = link.next;
    }
    return CHDERR_METADATA_NOT_FOUND;
}

// Reads at most outlen bytes of entry 0 with the tag into out (v3/v4 unit guess).
bool guess_lookup(chd_file* c, uint32_t tag, char* out, uint32_t outlen)
{
    uint64_t data_offset;
    uint32_t length, found_tag;
    uint8_t flags;
    if (find_metadata(c, tag, 0, &data_offset, &length, &found_tag, &flags) != CHDERR_NONE)
        return false;
    uint32_t n = length < outlen ? length : outlen;
    if (read_at(c, data_offset, n, out) != CHDERR_NONE)
        return false;
    out[n] = 0;
    return true;
}

// v3/v4 do not store the unit size; it follows from the metadata present.
uint32_t guess_unitbytes(chd_file* c)
{
    char text[METADATA_GUESS_BYTES + 1];
    if (guess_lookup(c, HARD_DISK_METADATA_TAG, text, METADATA_GUESS_BYTES)) {
        int cyls, heads, secs, bps;
        if (std::sscanf(text, "CYLS:%d,HEADS:%d,SECS:%d,BPS:%d", &cyls, &heads, &secs, &bps) ==
            4)
            return uint32_t(bps);
    }
    const uint32_t cd_tags[] = {CDROM_OLD_METADATA_TAG, CDROM_TRACK_METADATA_TAG,
                                CDROM_TRACK_METADATA2_TAG, GDROM_OLD_METADATA_TAG,
                                GDROM_TRACK_METADATA_TAG};
    for (uint32_t tag : cd_tags)
        if (guess_lookup(c, tag, text, METADATA_GUESS_BYTES))
            return CD_FRAME_UNIT_BYTES;
    return c->header.hunkbytes;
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
    if (h.hunkbytes == 0 || h.unitbytes == 0)
        return CHDERR_INVALID_DATA;
    uint64_t hunks = (h.logicalbytes + h.hunkbytes - 1) / h.hunkbytes;
    if (h.logicalbytes > UINT64_MAX - h.hunkbytes || hunks > UINT32_MAX)
        return CHDERR_INVALID_DATA;
    h.hunkcount = h.totalhunks = uint32_t(hunks);
    h.unitcount = (h.logicalbytes + h.unitbytes - 1) / h.unitbytes;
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
    h.unitbytes = guess_unitbytes(c);
    if (h.unitbytes == 0)
        return CHDERR_INVALID_DATA;
    h.unitcount = (h.logicalbytes + h.unitbytes - 1) / h.unitbytes;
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
    if (uint64_t(h.hunkbytes) * h.totalhunks >= MAX_LOGICAL_BYTES)
        return CHDERR_INVALID_DATA;
    if (c->file_size <= UINT64_MAX / 8 && h.totalhunks > c->file_size * 8)
        return CHDERR_INVALID_DATA;
    return CHDERR_NONE;
}

bool needs_parent(const chd_header& h)
{
    if (h.version == 5)
        return !all_zero(h.parentsha1, 20);
    return (h.flags & V4_FLAG_HAS_PARENT) != 0;
}

// First pass: one symbol per hunk, with runs of the previous literal.
bool decode_map_types(bitstream& bits, const huffman_decoder& tree, uint32_t hunks, uint8_t* map)
{
    bool bad = false;
    uint8_t last = 0;
    uint32_t repeat = 0;
    for (uint32_t hunk = 0; hunk < hunks; hunk++) {
        uint8_t* entry = map + size_t(hunk) * V5_MAP_ENTRY_BYTES;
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
            repeat = 2 + uint32_t(huffman_decode(tree, bits, &bad));
        } else if (s == MAP_RLE_LARGE) {
            entry[0] = last;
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
    uint64_t cur = fields.first_offset;
    uint64_t lastself = 0, lastparent = 0;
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
            length = h.hunkbytes;
            cur += h.hunkbytes;
            break;
        case MAP_SELF:
            offset = lastself = bits.read(fields.selfbits);
            break;
        case MAP_PARENT:
            offset = lastparent = bits.read(fields.parentbits);
            break;
        case MAP_SELF_1:
            lastself++;
            [[fallthrough]];
        case MAP_SELF_0:
            type = MAP_SELF;
            offset = lastself;
            break;
        case MAP_PARENT_SELF:
            type = MAP_PARENT;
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
        entry[0] = type;
        put_be(entry + 1, length, 3);
        put_be(entry + 4, offset, 6);
        put_be(entry + 10, crc, 2);
    }
    return true;
}

chd_error decode_compressed_map(chd_file* c, const uint8_t* data, uint32_t length,
                                const uint8_t* map_header)
{
    map_fields fields{be48(map_header + 4), map_header[12], map_header[13], map_header[14]};
    if (fields.lengthbits > 32 || fields.selfbits > 32 || fields.parentbits > 32)
        return CHDERR_DECOMPRESSION_ERROR;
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
    if (crc16(c->map, size_t(c->header.hunkcount) * V5_MAP_ENTRY_BYTES) != be16(map_header + 10))
        return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
}

// A compressed map codes each hunk in at most 8 bits of type and 48 of
// fields, well under the 12 bytes of its decoded entry, behind a small tree.
uint64_t compressed_map_max_bytes(const chd_header& h)
{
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

uint32_t v4_entry_length(const uint8_t* e) { return uint32_t(e[14]) << 16 | be16(e + 12); }

chd_error read_v4_map(chd_file* c)
{
    const chd_header& h = c->header;
    uint64_t bytes = uint64_t(h.totalhunks) * V4_MAP_ENTRY_BYTES;
    if (bytes > c->file_size || h.length > c->file_size - bytes)
        return CHDERR_READ_ERROR;
    c->map = alloc_bytes(bytes);
    if (!c->map)
        return CHDERR_OUT_OF_MEMORY;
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
        if (type != V4_COMPRESSED && type != V4_UNCOMPRESSED)
            continue;
        uint64_t offset = be64(e);
        uint64_t end = offset + v4_entry_length(e);
        if (end < offset)
            return CHDERR_INVALID_FILE;
        if (end > max_end)
            max_end = end;
    }
    return max_end > c->file_size ? CHDERR_INVALID_FILE : CHDERR_NONE;
}

bool codecs_supported(const chd_file* c)
{
    for (uint32_t tag : c->slot_tags)
        if (tag != 0 && !hunk_codec_supported(tag))
            return false;
    return true;
}

// Everything the handle will allocate, each part at its largest.
uint64_t open_bytes(const chd_file* c)
{
    const chd_header& h = c->header;
    uint64_t map;
    if (h.version < 5)
        map = uint64_t(h.totalhunks) * V4_MAP_ENTRY_BYTES;
    else if (h.compression[0] != 0)
        map = uint64_t(h.hunkcount) * V5_MAP_ENTRY_BYTES + compressed_map_max_bytes(h);
    else
        map = uint64_t(h.hunkcount) * V5_RAW_MAP_ENTRY_BYTES;
    uint64_t bytes = ALLOCATION_SLACK + sizeof(chd_file) + map + h.hunkbytes;
    for (uint32_t tag : c->slot_tags)
        if (tag != 0)
            bytes += hunk_codec_state_bytes(tag, h.hunkbytes);
    return bytes;
}

chd_error setup_codecs(chd_file* c)
{
    for (int i = 0; i < 4; i++) {
        if (c->slot_tags[i] == 0)
            continue;
        chd_error e = hunk_codec_create(c->slot_tags[i], c->header.hunkbytes, &c->codecs[i]);
        if (e != CHDERR_NONE)
            return e;
    }
    return CHDERR_NONE;
}

chd_error open_image(chd_file* c, int mode)
{
    core_file* f = c->file;
    c->file_size = f->fsize(f);
    if (int64_t(c->file_size) <= 0)
        return CHDERR_INVALID_FILE;
    chd_error e = read_header(c);
    if (e != CHDERR_NONE)
        return e;
    if (mode != CHD_OPEN_READ)
        return CHDERR_FILE_NOT_WRITEABLE;
    if (needs_parent(c->header))
        return CHDERR_REQUIRES_PARENT;
    // Before the map crosses the line: an image we cannot decode fails now.
    if (!codecs_supported(c))
        return CHDERR_UNSUPPORTED_FORMAT;
    if (memory_check && !memory_check(&c->header, open_bytes(c)))
        return CHDERR_OUT_OF_MEMORY;
    const chd_header& h = c->header;
    if (h.version < 5)
        e = read_v4_map(c);
    else if (h.compression[0] != 0)
        e = read_compressed_map(c);
    else
        e = read_raw_map(c);
    if (e != CHDERR_NONE)
        return e;
    c->compressed = alloc_bytes(h.hunkbytes);
    if (!c->compressed)
        return CHDERR_OUT_OF_MEMORY;
    return setup_codecs(c);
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
    r.check_crc = true;
    if (e[0] <= MAP_CODEC_3) {
        r.kind = ENTRY_CODEC;
        r.slot = e[0];
    } else if (e[0] == MAP_NONE) {
        r.kind = ENTRY_NONE;
        r.length = h.hunkbytes;
    } else {
        r.kind = e[0] == MAP_SELF ? ENTRY_SELF : ENTRY_PARENT;
        r.check_crc = false;
    }
    return r;
}

hunk_entry v4_entry(const chd_file* c, uint32_t hunk)
{
    const uint8_t* e = c->map + size_t(hunk) * V4_MAP_ENTRY_BYTES;
    hunk_entry r{};
    r.offset = be64(e);
    r.length = v4_entry_length(e);
    switch (e[15] & 0x0F) {
    case V4_COMPRESSED: r.kind = ENTRY_CODEC; break;
    case V4_UNCOMPRESSED: r.kind = ENTRY_NONE; r.length = c->header.hunkbytes; break;
    case V4_MINI: r.kind = ENTRY_MINI; break;
    case V4_SELF: r.kind = ENTRY_SELF; break;
    case V4_PARENT: r.kind = ENTRY_PARENT; break;
    default: r.kind = ENTRY_INVALID; break;
    }
    return r;
}

chd_error read_entry(chd_file* c, const hunk_entry& entry, uint8_t* dest)
{
    uint32_t hunkbytes = c->header.hunkbytes;
    chd_error e = CHDERR_NONE;
    switch (entry.kind) {
    case ENTRY_CODEC: {
        if (entry.length > hunkbytes)
            return CHDERR_READ_ERROR;
        e = read_at(c, entry.offset, entry.length, c->compressed);
        if (e != CHDERR_NONE)
            return e;
        const hunk_codec& codec = c->codecs[entry.slot];
        if (!codec.decode)
            return CHDERR_CODEC_ERROR;
        e = codec.decode(codec.state, c->compressed, entry.length, dest, hunkbytes);
        break;
    }
    case ENTRY_NONE:
        e = read_at(c, entry.offset, hunkbytes, dest);
        break;
    case ENTRY_ZERO:
        std::memset(dest, 0, hunkbytes);
        break;
    case ENTRY_MINI: {
        uint8_t pattern[8];
        put_be(pattern, entry.offset, 8);
        for (uint32_t i = 0; i < hunkbytes; i++)
            dest[i] = pattern[i % 8];
        break;
    }
    case ENTRY_PARENT:
        return CHDERR_REQUIRES_PARENT;
    case ENTRY_SELF:
    case ENTRY_INVALID:
        return CHDERR_DECOMPRESSION_ERROR;
    }
    if (e != CHDERR_NONE)
        return e;
    if (entry.check_crc && crc16(dest, hunkbytes) != entry.crc)
        return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
}

chd_error read_hunk(chd_file* c, uint32_t hunk, uint8_t* dest)
{
    const chd_header& h = c->header;
    // A chain of self references longer than the image has hunks is a cycle.
    for (uint64_t steps = 0; steps <= h.totalhunks; steps++) {
        hunk_entry entry = h.version == 5 ? v5_entry(c, hunk) : v4_entry(c, hunk);
        if (entry.kind != ENTRY_SELF)
            return read_entry(c, entry, dest);
        if (entry.offset >= h.totalhunks)
            return CHDERR_HUNK_OUT_OF_RANGE;
        hunk = uint32_t(entry.offset);
    }
    return CHDERR_DECOMPRESSION_ERROR;
}

}  // namespace

void chd_set_memory_check(chd_memory_check check) { memory_check = check; }

chd_error chd_open_core_file(core_file* file, int mode, chd_file* parent, chd_file** chd)
{
    if (chd)
        *chd = nullptr;
    if (!file || !chd || !file->fsize || !file->fread || !file->fseek)
        return CHDERR_INVALID_PARAMETER;
    if (parent)
        return CHDERR_INVALID_PARENT;
    if (mode != CHD_OPEN_READ && mode != CHD_OPEN_READWRITE)
        return CHDERR_INVALID_PARAMETER;
    chd_file* c = new (std::nothrow) chd_file{};
    if (!c)
        return CHDERR_OUT_OF_MEMORY;
    c->file = file;
    chd_error e = open_image(c, mode);
    if (e != CHDERR_NONE) {
        chd_close(c);
        return e;
    }
    *chd = c;
    return CHDERR_NONE;
}

void chd_close(chd_file* chd)
{
    if (!chd)
        return;
    for (hunk_codec& codec : chd->codecs)
        hunk_codec_release(&codec);
    std::free(chd->map);
    std::free(chd->compressed);
    core_file* f = chd->file;
    delete chd;
    if (f && f->fclose)
        f->fclose(f);
}

const chd_header* chd_get_header(const chd_file* chd) { return chd ? &chd->header : nullptr; }

chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer)
{
    if (!chd)
        return CHDERR_INVALID_PARAMETER;
    if (hunknum >= chd->header.totalhunks)
        return CHDERR_HUNK_OUT_OF_RANGE;
    if (!buffer)
        return CHDERR_INVALID_PARAMETER;
    uint8_t* dest = static_cast<uint8_t*>(buffer);
    chd_error e = read_hunk(chd, hunknum, dest);
    // Whatever a failed decode left behind must not pass for data.
    if (e != CHDERR_NONE)
        std::memset(dest, 0, chd->header.hunkbytes);
    return e;
}

chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex,
                           void* output, uint32_t outputlen, uint32_t* resultlen,
                           uint32_t* resulttag, uint8_t* resultflags)
{
    if (!chd)
        return CHDERR_INVALID_PARAMETER;
    uint64_t data_offset;
    uint32_t length, tag;
    uint8_t flags;
    chd_error e = find_metadata(chd, searchtag, searchindex, &data_offset, &length, &tag, &flags);
    if (e != CHDERR_NONE)
        return e;
    uint32_t n = output ? (length < outputlen ? length : outputlen) : 0;
    e = read_at(chd, data_offset, n, output);
    if (e != CHDERR_NONE)
        return e;
    if (resultlen)
        *resultlen = length;
    if (resulttag)
        *resulttag = tag;
    if (resultflags)
        *resultflags = flags;
    return CHDERR_NONE;
}

const char* chd_error_string(chd_error err)
{
    static const char* const names[] = {
        "no error",
        "no drive interface",
        "out of memory",
        "invalid file",
        "invalid parameter",
        "invalid data",
        "file not found",
        "requires parent",
        "file not writeable",
        "read error",
        "write error",
        "codec error",
        "invalid parent",
        "hunk out of range",
        "decompression error",
        "compression error",
        "can't create file",
        "can't verify file",
        "operation not supported",
        "can't find metadata",
        "invalid metadata size",
        "unsupported CHD version",
        "incomplete verify",
        "invalid metadata",
        "invalid state",
        "operation pending",
        "no async operation in progress",
        "unsupported format",
    };
    unsigned i = unsigned(err);
    return i < sizeof names / sizeof names[0] ? names[i] : "undocumented error";
}
