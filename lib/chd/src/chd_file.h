// chd_file.h — the open handle and what the reader's parts share: the file's
// byte order, the forms of a map entry and the one way to read the file.
// Every part reads the file only through read_at, which never reaches past
// its end.
#pragma once

#include "chd.h"
#include "codec.h"

#include <cstddef>
#include <cstdint>

enum entry_kind : uint8_t {
    ENTRY_CODEC,
    ENTRY_NONE,
    ENTRY_SELF,
    ENTRY_PARENT,
    ENTRY_ZERO,
    ENTRY_MINI,
    ENTRY_INVALID,
};

// The check a hunk's decoded bytes must pass.
enum crc_kind : uint8_t {
    CRC_NONE,
    CRC_16,  // v5: CRC-16/CCITT-FALSE
    CRC_32,  // v3/v4: the zlib CRC-32
};

// One hunk's map entry, whatever the version that stored it.
struct hunk_entry {
    entry_kind kind;
    uint8_t slot;
    crc_kind crc_check;
    uint32_t crc;
    uint32_t length;
    uint64_t offset;  // file offset, hunk number (SELF) or the mini value
};

// One metadata entry's header, as read from the chain.
struct metadata_link {
    uint64_t offset;
    uint64_t next;
    uint32_t tag;
    uint32_t length;
    uint8_t flags;
};

struct chd_file {
    core_file* file;
    uint64_t file_size;
    chd_header header;
    uint32_t slot_tags[4];  // codec per map slot (v3/v4: slot 0 only)
    hunk_codec codecs[4];
    uint8_t* map;           // raw entries as stored / expanded
    uint8_t* compressed;    // hunkbytes of scratch for stored hunk data
    // The metadata chain as far as it has been walked, in order. Over a serial
    // line every entry header is a round trip, so each crosses once per open.
    metadata_link links[CHD_MAX_METADATA_ENTRIES];
    uint32_t links_known;
    bool chain_tried;        // a lookup has walked it
    bool chain_walked;       // the walk reached the chain's end, or found it invalid
    chd_error chain_error;   // once walked: CHDERR_NONE, or CHDERR_INVALID_DATA
};

// Integers in CHD structures are big-endian.
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
inline uint64_t be48(const uint8_t* p) { return uint64_t(be16(p)) << 32 | be32(p + 2); }
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

inline void put_be(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        p[i] = uint8_t(v);
}

inline bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// One seek plus one read, entirely inside the file.
chd_error read_at(chd_file* c, uint64_t offset, uint64_t length, void* dest);
// malloc of n bytes (at least one), null when n does not fit a size_t.
uint8_t* alloc_bytes(uint64_t n);

// chd_header.cpp: reads and checks the header into c->header and
// c->slot_tags (a v3/v4 header's unit size comes from its metadata).
chd_error read_header(chd_file* c);
bool needs_parent(const chd_header& h);

// chd_map.cpp: the most the map takes while it is read, its read, and the
// entry of one hunk.
uint64_t map_bytes(const chd_header& h);
chd_error read_map(chd_file* c);
hunk_entry map_entry(const chd_file* c, uint32_t hunk);

// chd_metadata.cpp: the index-th entry with the tag (0: any) of the chain;
// the first lookup walks and checks the whole chain.
chd_error find_metadata(chd_file* c, uint32_t tag, uint32_t index, uint64_t* data_offset,
                        uint32_t* length, uint32_t* found_tag, uint8_t* flags);
