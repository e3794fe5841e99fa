// chd.cpp — opening a CHD through caller callbacks, and reading its hunks.
//
// The file usually sits on the far side of a slow serial line and every read
// there is a round trip, cached by its exact start offset. So the open reads
// the v5 header once (124 bytes at 0), then the map in as few reads as the
// format allows, and a hunk costs exactly one read of its stored bytes.
// Every number taken from the file is checked before it sizes a read, an
// allocation or an index, and no read ever reaches past the end of the file.

#include "chd_file.h"

#include "crc16.h"

#include <libdeflate.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The allocator's own headers and rounding over the handle's few blocks.
constexpr uint64_t ALLOCATION_SLACK = 4096;

chd_memory_check memory_check = nullptr;
void* memory_check_context = nullptr;

}  // namespace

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

namespace {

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
    uint64_t bytes = ALLOCATION_SLACK + sizeof(chd_file) + map_bytes(h) + h.hunkbytes;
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
    if (memory_check && !memory_check(memory_check_context, &c->header, open_bytes(c)))
        return CHDERR_OUT_OF_MEMORY;
    e = read_map(c);
    if (e != CHDERR_NONE)
        return e;
    c->compressed = alloc_bytes(c->header.hunkbytes);
    if (!c->compressed)
        return CHDERR_OUT_OF_MEMORY;
    return setup_codecs(c);
}

bool crc_matches(const hunk_entry& entry, const uint8_t* data, uint32_t length)
{
    switch (entry.crc_check) {
    case CRC_16: return crc16(data, length) == entry.crc;
    case CRC_32: return libdeflate_crc32(0, data, length) == entry.crc;
    case CRC_NONE: break;
    }
    return true;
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
    if (!crc_matches(entry, dest, hunkbytes))
        return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
}

chd_error read_hunk(chd_file* c, uint32_t hunk, uint8_t* dest)
{
    const chd_header& h = c->header;
    // A chain of self references longer than the image has hunks is a cycle.
    for (uint64_t steps = 0; steps <= h.totalhunks; steps++) {
        hunk_entry entry = map_entry(c, hunk);
        if (entry.kind != ENTRY_SELF)
            return read_entry(c, entry, dest);
        if (entry.offset >= h.totalhunks)
            return CHDERR_HUNK_OUT_OF_RANGE;
        hunk = uint32_t(entry.offset);
    }
    return CHDERR_DECOMPRESSION_ERROR;
}

}  // namespace

void chd_set_memory_check(chd_memory_check check, void* context)
{
    memory_check = check;
    memory_check_context = context;
}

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
