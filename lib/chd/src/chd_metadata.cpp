// chd_metadata.cpp — the chain of metadata entries (a 16-byte header each:
// tag, flags, 24-bit length, next offset, then the data) and lookups in it.
//
// The first lookup walks the whole chain and keeps every entry's header, so
// over a serial line each header crosses the line once per open, and a later
// lookup costs only the read of its data. A CD needs a few hundred entries at
// most; a chain that comes back to an entry it has passed, or goes on beyond
// that bound, is refused at once, whatever entry is asked for: walked anew for
// each lookup up to the format's 65,536 steps, a chain that loops after two
// tracks costs some 130,000 round trips per open, most of a minute of line.

#include "chd_file.h"

namespace {

constexpr uint32_t METADATA_HEADER_BYTES = 16;

bool passed_before(const chd_file* c, uint64_t offset)
{
    for (uint32_t i = 0; i < c->links_known; i++)
        if (c->links[i].offset == offset)
            return true;
    return false;
}

// Walks on from the last entry known to the end of the chain. A header read
// that fails leaves the walk where it is, so a later lookup asks again;
// what lies before it stands.
void walk_chain(chd_file* c)
{
    uint64_t offset = c->links_known ? c->links[c->links_known - 1].next : c->header.metaoffset;
    while (offset != 0) {
        if (c->links_known == CHD_MAX_METADATA_ENTRIES || passed_before(c, offset)) {
            c->chain_walked = true;
            c->chain_error = CHDERR_INVALID_DATA;
            return;
        }
        uint8_t raw[METADATA_HEADER_BYTES];
        if (read_at(c, offset, sizeof raw, raw) != CHDERR_NONE)
            return;
        c->links[c->links_known++] = {offset, be64(raw + 8), be32(raw), be24(raw + 5), raw[4]};
        offset = c->links[c->links_known - 1].next;
    }
    c->chain_walked = true;
    c->chain_error = CHDERR_NONE;
}

// The index-th entry with the tag among the entries walked so far.
bool find_known(const chd_file* c, uint32_t tag, uint32_t index, uint64_t* data_offset,
                uint32_t* length, uint32_t* found_tag, uint8_t* flags)
{
    for (uint32_t i = 0; i < c->links_known; i++) {
        const metadata_link& link = c->links[i];
        if (tag != CHDMETATAG_WILDCARD && link.tag != tag)
            continue;
        if (index-- != 0)
            continue;
        *data_offset = link.offset + METADATA_HEADER_BYTES;
        *length = link.length;
        *found_tag = link.tag;
        *flags = link.flags;
        return true;
    }
    return false;
}

}  // namespace

// index counts entries with the wanted tag. The first lookup walks the chain;
// after a header read failed, only a lookup that the entries before it cannot
// answer reads again, so a silent host costs one failed read per such lookup.
chd_error find_metadata(chd_file* c, uint32_t tag, uint32_t index, uint64_t* data_offset,
                        uint32_t* length, uint32_t* found_tag, uint8_t* flags)
{
    bool walk_again = c->chain_tried && !c->chain_walked;
    if (!c->chain_tried) {
        c->chain_tried = true;
        walk_chain(c);
    }
    if (c->chain_error != CHDERR_NONE)
        return c->chain_error;
    if (find_known(c, tag, index, data_offset, length, found_tag, flags))
        return CHDERR_NONE;
    if (!walk_again)
        return CHDERR_METADATA_NOT_FOUND;
    walk_chain(c);  // on from the header that failed to arrive
    if (c->chain_error != CHDERR_NONE)
        return c->chain_error;
    return find_known(c, tag, index, data_offset, length, found_tag, flags) ? CHDERR_NONE
                                                                             : CHDERR_METADATA_NOT_FOUND;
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
