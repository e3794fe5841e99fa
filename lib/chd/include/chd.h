// CHD (Compressed Hunks of Data) reader: the read-only subset of the
// container that a CD-image server needs. All file access goes through the
// caller's core_file callbacks; the library never opens a file itself.
#pragma once

#include <cstddef>
#include <cstdint>

// Error numbering is part of the serial protocol (open errors are sent to the
// host as 10 + value), so these values must never be renumbered.
enum chd_error {
    CHDERR_NONE = 0,
    CHDERR_NO_INTERFACE = 1,
    CHDERR_OUT_OF_MEMORY = 2,
    CHDERR_INVALID_FILE = 3,
    CHDERR_INVALID_PARAMETER = 4,
    CHDERR_INVALID_DATA = 5,
    CHDERR_FILE_NOT_FOUND = 6,
    CHDERR_REQUIRES_PARENT = 7,
    CHDERR_FILE_NOT_WRITEABLE = 8,
    CHDERR_READ_ERROR = 9,
    CHDERR_WRITE_ERROR = 10,
    CHDERR_CODEC_ERROR = 11,
    CHDERR_INVALID_PARENT = 12,
    CHDERR_HUNK_OUT_OF_RANGE = 13,
    CHDERR_DECOMPRESSION_ERROR = 14,
    CHDERR_COMPRESSION_ERROR = 15,
    CHDERR_CANT_CREATE_FILE = 16,
    CHDERR_CANT_VERIFY = 17,
    CHDERR_NOT_SUPPORTED = 18,
    CHDERR_METADATA_NOT_FOUND = 19,
    CHDERR_INVALID_METADATA_SIZE = 20,
    CHDERR_UNSUPPORTED_VERSION = 21,
    CHDERR_VERIFY_INCOMPLETE = 22,
    CHDERR_INVALID_METADATA = 23,
    CHDERR_INVALID_STATE = 24,
    CHDERR_OPERATION_PENDING = 25,
    CHDERR_NO_ASYNC_OPERATION = 26,
    CHDERR_UNSUPPORTED_FORMAT = 27,
};

// Open modes. Only reading is supported.
constexpr int CHD_OPEN_READ = 1;
constexpr int CHD_OPEN_READWRITE = 2;

constexpr uint32_t CHD_MAKE_TAG(char a, char b, char c, char d)
{
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

// Metadata tags.
constexpr uint32_t CHDMETATAG_WILDCARD = 0;
constexpr uint32_t HARD_DISK_METADATA_TAG = CHD_MAKE_TAG('G', 'D', 'D', 'D');
constexpr uint32_t CDROM_OLD_METADATA_TAG = CHD_MAKE_TAG('C', 'H', 'C', 'D');
constexpr uint32_t CDROM_TRACK_METADATA_TAG = CHD_MAKE_TAG('C', 'H', 'T', 'R');  // "CHTR"
constexpr uint32_t CDROM_TRACK_METADATA2_TAG = CHD_MAKE_TAG('C', 'H', 'T', '2'); // "CHT2"
constexpr uint32_t GDROM_OLD_METADATA_TAG = CHD_MAKE_TAG('C', 'H', 'G', 'T');
constexpr uint32_t GDROM_TRACK_METADATA_TAG = CHD_MAKE_TAG('C', 'H', 'G', 'D');

// The caller's file object. Member order is fixed. Every callback receives
// the record itself; argp is the caller's and is never looked at here.
struct core_file {
    void* argp;
    uint64_t (*fsize)(core_file* file);
    size_t (*fread)(void* buffer, size_t size, size_t count, core_file* file);
    int (*fclose)(core_file* file);
    int (*fseek)(core_file* file, int64_t offset, int whence);
};

// Parsed header, a read-only view owned by the open handle.
struct chd_header {
    uint32_t length;          // header length in bytes
    uint32_t version;         // 3, 4 or 5
    uint32_t flags;           // v3/v4 flags; 0 for v5
    uint32_t compression[4];  // v5 codec tags; v3/v4: legacy number in [0]
    uint32_t hunkbytes;
    uint32_t totalhunks;
    uint64_t logicalbytes;
    uint64_t metaoffset;
    uint64_t mapoffset;       // 0 before v5
    uint8_t md5[16];          // v3 only, else zero
    uint8_t parentmd5[16];    // v3 only, else zero
    uint8_t sha1[20];
    uint8_t rawsha1[20];      // v4, v5
    uint8_t parentsha1[20];
    uint32_t unitbytes;
    uint64_t unitcount;
    uint32_t hunkcount;       // v5 only; use totalhunks
    uint32_t mapentrybytes;   // v5: 12 (compressed) or 4
};

struct chd_file;  // opaque

// The largest hunk an image may have: chdman writes at most 1 MiB (a CD hunk
// of 428 frames is 1,047,744 bytes). A header claiming more is invalid data.
constexpr uint32_t CHD_MAX_HUNK_BYTES = 1u << 20;

// What a CD image can hold at most. A disc's addresses end at 99:59:74, so no
// disc has more than 450,000 frames (100 minutes of 75); the image pads each
// of at most 99 tracks to a multiple of 4 frames and fills its last hunk
// (under 428 frames more). A header whose logical size, hunk count or hunks
// go beyond these is invalid data, refused before anything is sized from it:
// the map of a header claiming 25,000,000 hunks would take 400 MB. At the
// bounds the map takes at most 7.2 MB (v3/v4) or 10.8 MB (v5, while decoded).
constexpr uint64_t CHD_CD_MAX_FRAMES = 450000;
constexpr uint64_t CHD_MAX_FRAMES = CHD_CD_MAX_FRAMES + 99 * 3 + CHD_MAX_HUNK_BYTES / 2448;
constexpr uint64_t CHD_MAX_LOGICAL_BYTES = CHD_MAX_FRAMES * 2448;
constexpr uint32_t CHD_MAX_HUNKS = uint32_t(CHD_MAX_FRAMES);  // a hunk of one frame each

// The most metadata entries a chain may have: a CD has at most 99 tracks,
// and an image might carry an old CHTR entry beside each CHT2 one. A longer
// chain, or one that comes back to an entry it has passed, is invalid data.
constexpr uint32_t CHD_MAX_METADATA_ENTRIES = 256;

// Asked by every open once the header is read and before anything sized from
// the file is allocated, with the most bytes the handle will take: the map,
// the compressed map while it is decoded, the scratch buffer and every codec's
// state. Answering false fails the open with CHDERR_OUT_OF_MEMORY before any
// of that is allocated. A process whose memory is locked (every allocation
// resident at once) cannot check after the fact. Null (the default) accepts
// everything. Set it before any open; it is not synchronised. context is
// handed back to every call.
using chd_memory_check = bool (*)(void* context, const chd_header* header, uint64_t bytes);
void chd_set_memory_check(chd_memory_check check, void* context = nullptr);

// Opens a CHD through the caller's callbacks. parent must be null (images
// that need a parent fail with CHDERR_REQUIRES_PARENT). On failure after the
// handle existed, the file's fclose callback has been called. A v5 open reads
// the 124-byte header at offset 0, then only the map; no read ever reaches
// past the size the fsize callback reported.
chd_error chd_open_core_file(core_file* file, int mode, chd_file* parent, chd_file** chd);

// Frees the handle and calls the file's fclose callback. Null is ignored.
void chd_close(chd_file* chd);

// Header of an open handle, or null for a null handle.
const chd_header* chd_get_header(const chd_file* chd);

// Decodes hunk hunknum into buffer (hunkbytes bytes), verifying its CRC: the
// CRC-16 of a v5 map entry, the CRC-32 of a v3/v4 entry for hunks stored in
// the file (compressed or not) unless the entry says it has none; a mismatch
// is CHDERR_DECOMPRESSION_ERROR.
// Issues at most one read, of the hunk's stored bytes. On failure the buffer
// holds hunkbytes zero bytes, never partial output.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer);

// Finds the searchindex-th entry with tag searchtag (0 = any tag) and copies
// at most outputlen bytes of its data. resultlen gets the full entry length;
// any of the three result pointers may be null. The first lookup on a handle
// walks the whole chain, one 16-byte read an entry, and remembers it; later
// lookups read only the data they copy. A chain that loops or has more than
// CHD_MAX_METADATA_ENTRIES entries fails every lookup with CHDERR_INVALID_DATA,
// whichever entry is asked for. A header read that fails ends the walk there
// (CHDERR_METADATA_NOT_FOUND beyond it); a later lookup for an entry beyond it
// goes on from it.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex,
                           void* output, uint32_t outputlen, uint32_t* resultlen,
                           uint32_t* resulttag, uint8_t* resultflags);

// Whether hunks compressed with this v5 codec tag are decoded here.
bool hunk_codec_supported(uint32_t tag);

// Human-readable name of an error value ("no error", "read error", ...).
const char* chd_error_string(chd_error err);
