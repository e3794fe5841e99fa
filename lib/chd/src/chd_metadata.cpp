// chd_metadata.cpp — the chain of metadata entries (a 16-byte header each:
// tag, flags, 24-bit length, next offset, then the data) and lookups in it.
//
// The links a handle has walked are remembered, so over a serial line each
// entry's header crosses the line once per open, not once per lookup.

#include "chd_file.h"

namespace {

constexpr uint32_t METADATA_HEADER_BYTES = 16;
constexpr uint32_t METADATA_MAX_ENTRIES = 65536;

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

}  // namespace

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
