// chd_edit.cpp — see chd_edit.h. The layouts are those of the CHD format:
// big-endian fields, a 16-byte header for each metadata entry (tag, flags,
// 24-bit length, next offset), 16-byte v4 map entries.

#include "chd_edit.h"

#include <zlib.h>

#include <cstring>

namespace {

// Rewrites CHD images held in byte vectors, with all multi-byte fields going through be_at and
// put_be. The v5-to-v4 conversion builds its output front to back: header and zeroed map first,
// then cookie, metadata and hunk data appended, with links and map entries filled in as each
// offset becomes known. metadata_chain does the link walking for both the conversion and the loop
// maker.
constexpr size_t V5_HEADER = 124;
constexpr size_t V4_HEADER = 108;
constexpr size_t META_HEADER = 16;
constexpr uint8_t V4_UNCOMPRESSED = 2;
constexpr uint8_t V4_MINI = 3;

size_t metaoffset_field(const std::vector<uint8_t>& chd) { return be_at(chd, 12, 4) == 5 ? 48 : 36; }

}  // namespace

uint64_t be_at(const std::vector<uint8_t>& bytes, size_t at, int width)
{
    uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | bytes.at(at + size_t(i));
    return value;
}

void put_be(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width)
{
    // Fills from the last byte backwards; bits of value above width bytes are dropped.
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        bytes.at(at + size_t(i)) = uint8_t(value);
}

std::vector<uint64_t> metadata_chain(const std::vector<uint8_t>& chd, size_t limit)
{
    std::vector<uint64_t> entries;
    if (chd.size() < V5_HEADER)
        return entries;
    // Stops at a zero link, at an entry whose header would not fit in the file, or at limit, which
    // is what ends the walk on a looped chain.
    for (uint64_t at = be_at(chd, metaoffset_field(chd), 8);
         at != 0 && at + META_HEADER <= chd.size() && entries.size() < limit; at = be_at(chd, at + 8, 8))
        entries.push_back(at);
    return entries;
}

bool loop_metadata_chain(std::vector<uint8_t>& chd, int from, int to)
{
    std::vector<uint64_t> entries = metadata_chain(chd);
    if (to < 1 || to > from || entries.size() < size_t(from))
        return false;
    // The next link sits 8 bytes into an entry, so (3, 1) writes the first entry's offset at the
    // third's offset + 8.
    put_be(chd, entries[size_t(from) - 1] + 8, entries[size_t(to) - 1], 8);
    return true;
}

std::vector<uint8_t> v4_header_only(uint32_t hunkbytes, uint32_t hunks, size_t size)
{
    std::vector<uint8_t> v(size < V4_HEADER ? V4_HEADER : size, 0);
    std::memcpy(v.data(), "MComprHD", 8);
    put_be(v, 8, V4_HEADER, 4);
    put_be(v, 12, 4, 4);
    put_be(v, 24, hunks, 4);
    // Widened before multiplying, so large images don't wrap at 32 bits.
    put_be(v, 28, uint64_t(hunks) * hunkbytes, 8);
    put_be(v, 44, hunkbytes, 4);
    v[48] = 1;
    return v;
}

std::vector<uint8_t> chd_as_v4(const std::vector<uint8_t>& v5)
{
    if (v5.size() < V5_HEADER || std::memcmp(v5.data(), "MComprHD", 8) != 0 || be_at(v5, 12, 4) != 5 ||
        be_at(v5, 16, 4) != 0)
        return {};
    const uint64_t logical = be_at(v5, 32, 8);
    const uint64_t map = be_at(v5, 40, 8);
    const uint32_t hunkbytes = uint32_t(be_at(v5, 56, 4));
    // Rounds up so a partial last hunk counts: 10000 bytes in 4096-byte hunks make 3.
    const uint64_t hunks = (logical + hunkbytes - 1) / hunkbytes;
    if (map + hunks * 4 > v5.size())
        return {};

    std::vector<uint8_t> v4(V4_HEADER + hunks * 16, 0);
    std::memcpy(v4.data(), "MComprHD", 8);
    put_be(v4, 8, V4_HEADER, 4);
    put_be(v4, 12, 4, 4);
    put_be(v4, 24, hunks, 4);
    put_be(v4, 28, logical, 8);
    put_be(v4, 44, hunkbytes, 4);
    std::memcpy(&v4[48], &v5[84], 20);  // SHA-1
    std::memcpy(&v4[88], &v5[64], 20);  // raw SHA-1
    const char cookie[16] = "EndOfListCookie";
    // Sixteen bytes include the string's terminating zero.
    v4.insert(v4.end(), cookie, cookie + 16);

    // The chain, each entry copied whole and linked to the copy of the next.
    size_t previous_link = 36;
    for (uint64_t at : metadata_chain(v5)) {
        const uint64_t length = be_at(v5, at + 5, 3);
        if (at + META_HEADER + length > v5.size())
            return {};
        // The current size is where the copy will land, so both link positions must be taken
        // before the insert.
        put_be(v4, previous_link, v4.size(), 8);
        previous_link = v4.size() + 8;
        v4.insert(v4.end(), v5.begin() + long(at), v5.begin() + long(at + META_HEADER + length));
        // Clears the copied v5 offset; the last entry thus ends the chain.
        put_be(v4, previous_link, 0, 8);
    }

    for (uint64_t hunk = 0; hunk < hunks; ++hunk) {
        const uint64_t value = be_at(v5, map + 4 * hunk, 4);
        const size_t entry = V4_HEADER + hunk * 16;
        if (value == 0) {
            v4[entry + 15] = V4_MINI;  // eight zero bytes, repeated
            continue;
        }
        // A v5 map value counts in hunks, not bytes: 3 with 4096-byte hunks means offset 12288.
        const uint64_t from = value * hunkbytes;
        if (from + hunkbytes > v5.size())
            return {};
        put_be(v4, entry, v4.size(), 8);
        put_be(v4, entry + 8, crc32(0, &v5[from], hunkbytes), 4);
        // The 24-bit length is split, low 16 bits big-endian and then the top byte: 0x12000 is
        // stored as 20 00 01.
        v4[entry + 12] = uint8_t(hunkbytes >> 8);
        v4[entry + 13] = uint8_t(hunkbytes);
        v4[entry + 14] = uint8_t(hunkbytes >> 16);
        v4[entry + 15] = V4_UNCOMPRESSED;
        v4.insert(v4.end(), v5.begin() + long(from), v5.begin() + long(from + hunkbytes));
    }
    return v4;
}
