// Version 3 and 4 images, built here (this chdman writes only v5): 16-byte map
// entries with the end-of-list cookie and each stored hunk's CRC-32,
// raw-deflate hunks, mini and self entries.
#include "chd_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

namespace {

// Builds small CHD images byte by byte and checks how the reader opens and decodes them. A test
// describes its hunks as a list of legacy_hunk, usually from sample_hunks, and build_legacy lays
// them out as a file while noting where the map and metadata landed. The test may then patch bytes
// at those positions before wrapping them in a memory_file and opening it. What chd_read returns
// is compared with expected_hunk, which works out the contents from the same list without using
// the reader. Patches must come before the memory_file is constructed, since they are made to the
// image's own bytes.
constexpr uint32_t HUNK = 131072;  // large enough for a stored length above 65535

// Values for the last byte of a map entry. The CRC test also sets 0x10 in that byte, on top of the
// type, to mark an entry as having no CRC.
enum : uint8_t { T_INVALID = 0, T_COMPRESSED = 1, T_RAW = 2, T_MINI = 3, T_SELF = 4, T_PARENT = 5,
                 T_SECONDARY = 6 };

// One map entry to be built. Compressed and raw entries use data, mini and self entries use value;
// build_legacy ignores value as soon as there are stored bytes.
struct legacy_hunk {
    uint8_t type;
    std::vector<uint8_t> data;  // what the hunk decodes to (compressed / raw entries)
    uint64_t value = 0;         // mini value, or the hunk a self entry names
};

// Compresses in a single deflate call, which can finish only because deflateBound sizes the output
// for the worst case. The bound depends on the stream's settings, so it is asked for after
// deflateInit2. Window bits of -15 give raw deflate with no zlib header or checksum.
std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& in)
{
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
    std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct legacy_image {
    std::vector<uint8_t> bytes;
    size_t map_at = 0;
    // Stays 0 when the image has no metadata entry.
    size_t meta_at = 0;
    // One length per hunk, in map order; 0 for entries that store no data, such as mini and self.
    std::vector<uint32_t> stored_length;
};

// Header, map, cookie, optional GDDD metadata entry, then hunk data.
legacy_image build_legacy(int version, uint32_t hunkbytes, const std::vector<legacy_hunk>& hunks,
                          const std::string& gddd = "", uint32_t compression = 1)
{
    legacy_image img;
    uint32_t header = version == 3 ? 120 : 108;
    std::vector<uint8_t>& f = img.bytes;
    // Zero filling matters: the flags at 16 to 19 and the metadata offset at 36 stay 0 unless
    // something sets them later.
    f.assign(header, 0);
    std::memcpy(f.data(), "MComprHD", 8);
    put_be(f, 8, header, 4);
    put_be(f, 12, uint64_t(version), 4);
    put_be(f, 20, compression, 4);
    put_be(f, 24, hunks.size(), 4);
    put_be(f, 28, uint64_t(hunks.size()) * hunkbytes, 8);
    put_be(f, version == 3 ? 76 : 44, hunkbytes, 4);
    f[version == 3 ? 80 : 48] = 0x5A;  // a recognisable SHA-1 byte
    img.map_at = header;
    // The map is reserved as zeros here and filled in by the loop below, because a hunk's file
    // offset is known only once the data before it has been appended.
    f.resize(header + hunks.size() * 16);
    const char cookie[16] = "EndOfListCookie";
    // The text has 15 characters, so its terminating zero makes up the sixteenth byte of the
    // cookie.
    f.insert(f.end(), cookie, cookie + 16);
    if (!gddd.empty()) {
        img.meta_at = f.size();
        put_be(f, 36, img.meta_at, 8);
        std::vector<uint8_t> entry(16, 0);
        std::memcpy(entry.data(), "GDDD", 4);
        entry[4] = 1;
        // The length counts the text and its zero byte. The last 8 bytes of the 16-byte entry
        // header stay 0, so no further entry follows.
        put_be(entry, 5, gddd.size() + 1, 3);
        entry.insert(entry.end(), gddd.begin(), gddd.end());
        entry.push_back(0);
        f.insert(f.end(), entry.begin(), entry.end());
    }
    for (size_t i = 0; i < hunks.size(); i++) {
        const legacy_hunk& h = hunks[i];
        std::vector<uint8_t> stored;
        // The same 8-byte field holds a file offset, a mini value or a self target. It starts as
        // value and is replaced only when the hunk has stored bytes.
        uint64_t offset = h.value;
        if (h.type == T_COMPRESSED)
            stored = raw_deflate(h.data);
        else if (h.type == T_RAW)
            stored = h.data;
        if (!stored.empty()) {
            offset = f.size();
            f.insert(f.end(), stored.begin(), stored.end());
        }
        img.stored_length.push_back(uint32_t(stored.size()));
        size_t e = header + i * 16;
        put_be(f, e, offset, 8);
        // The CRC covers the decoded bytes, not the deflated ones, so for a compressed hunk it can
        // be checked only after decompression.
        if (h.type == T_COMPRESSED || h.type == T_RAW)
            put_be(f, e + 8, crc32(0, h.data.data(), uInt(h.data.size())), 4);
        uint32_t len = uint32_t(stored.size());
        // The length is split: the low 16 bits big-endian, then bits 16 to 23. A length of
        // 0x018002 is written as 80 02 01.
        f[e + 12] = uint8_t(len >> 8);
        f[e + 13] = uint8_t(len);
        f[e + 14] = uint8_t(len >> 16);
        f[e + 15] = h.type;
    }
    return img;
}

// Takes the generator's output directly, without a distribution, so a seed gives the same bytes
// with every standard library. The range sets how well the data compresses: 256 leaves nothing to
// gain, while 64 carries 6 bits per byte and deflates to roughly three quarters.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed, unsigned range)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = uint8_t(rng() % range);
    return v;
}

// The running length put into each phrase keeps the text from being one exact repetition; the last
// phrase is cut so that exactly n bytes remain.
std::vector<uint8_t> text_hunk(uint32_t n)
{
    std::string s;
    while (s.size() < n)
        s += "The quick brown fox " + std::to_string(s.size()) + " jumps. ";
    return std::vector<uint8_t>(s.begin(), s.begin() + n);
}

// Tests rely on these positions: 0 is compressed, 1 raw, 2 mini, 3 refers to 0, and 4 reaches 0
// through 3. Hunk 5 deflates to about 98000 bytes, which needs the third length byte. An appended
// hunk gets number 6.
std::vector<legacy_hunk> sample_hunks()
{
    return {
        {T_COMPRESSED, text_hunk(HUNK)},
        {T_RAW, random_bytes(HUNK, 1, 256)},
        {T_MINI, {}, 0x0123456789ABCDEFull},
        {T_SELF, {}, 0},
        {T_SELF, {}, 3},
        {T_COMPRESSED, random_bytes(HUNK, 2, 64)},  // stored length above 65535
    };
}

// Follows self entries by recursion, so it must not be given a list with a cycle. A mini value is
// repeated big-endian over the hunk: for 0x0123456789ABCDEF, byte 0 is 0x01, byte 7 is 0xEF and
// byte 8 is 0x01 again. Mini hunks come out HUNK bytes long, whatever size the image was built
// with.
std::vector<uint8_t> expected_hunk(const std::vector<legacy_hunk>& hunks, size_t n)
{
    const legacy_hunk& h = hunks[n];
    if (h.type == T_SELF)
        return expected_hunk(hunks, h.value);
    if (h.type == T_MINI) {
        std::vector<uint8_t> out(HUNK);
        for (size_t i = 0; i < out.size(); i++)
            out[i] = uint8_t(h.value >> (56 - 8 * (i % 8)));
        return out;
    }
    return h.data;
}

TEST(LegacyImages, EveryEntryKindReadsBack)
{
    struct variant {
        int version;
        const char* gddd;
        uint32_t compression;
        uint32_t unitbytes;
    };
    // With GDDD metadata the unit size must equal its BPS value; without it, the whole hunk is the
    // unit. CYLS, HEADS and SECS multiply out to fewer sectors than the image holds, and the open
    // is still expected to succeed.
    const variant variants[] = {
        {4, "", 1, HUNK},
        {4, "CYLS:1,HEADS:6,SECS:256,BPS:512", 1, 512},
        {3, "", 2, HUNK},
        {3, "CYLS:1,HEADS:6,SECS:128,BPS:1024", 1, 1024},
    };
    std::vector<legacy_hunk> hunks = sample_hunks();
    for (const variant& v : variants) {
        SCOPED_TRACE(testing::Message() << "v" << v.version << " " << v.gddd);
        legacy_image img = build_legacy(v.version, HUNK, hunks, v.gddd, v.compression);
        // Guards the test data: without a length above 65535 the entry's high length byte would go
        // untested.
        ASSERT_GT(img.stored_length[5], 65535u);
        memory_file f(img.bytes);
        chd_file* chd;
        ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
        const chd_header* h = chd_get_header(chd);
        EXPECT_EQ(uint32_t(v.version), h->version);
        EXPECT_EQ(HUNK, h->hunkbytes);
        EXPECT_EQ(hunks.size(), h->totalhunks);
        EXPECT_EQ(v.compression, h->compression[0]);
        EXPECT_EQ(v.unitbytes, h->unitbytes);
        EXPECT_EQ(0x5A, h->sha1[0]);
        std::vector<uint8_t> out(HUNK);
        for (size_t n = 0; n < hunks.size(); n++) {
            ASSERT_EQ(CHDERR_NONE, chd_read(chd, uint32_t(n), out.data())) << "hunk " << n;
            EXPECT_EQ(expected_hunk(hunks, n), out) << "hunk " << n;
        }
        chd_close(chd);
    }
}

TEST(LegacyImages, OpenReadsHeaderMetadataThenMapInChunks)
{
    // 1030 mini hunks: the map is read 512 entries at a time, then the cookie.
    std::vector<legacy_hunk> hunks(1030, legacy_hunk{T_MINI, {}, 7});
    const std::string geometry = "CYLS:1,HEADS:1,SECS:1030,BPS:512";
    legacy_image img = build_legacy(4, 512, hunks, geometry);
    memory_file f(img.bytes);
    chd_file* chd;
    ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
    uint64_t meta_len = geometry.size() + 1;  // the text and its zero byte
    // The metadata is read before the map although it lies after the cookie. The map's 1030
    // entries split into 512, 512 and 6, each full chunk being 8192 bytes. The first read asks for
    // 124 bytes even though this header has only 108.
    const std::vector<read_record> expected = {
        {0, 124},
        {img.meta_at, 16},
        {img.meta_at + 16, meta_len},
        {108, 512 * 16},
        {108 + 8192, 512 * 16},
        {108 + 16384, 6 * 16},
        {108 + 1030 * 16, 16},
    };
    EXPECT_EQ(expected, f.reads);
    EXPECT_EQ(512u, chd_get_header(chd)->unitbytes);
    f.clear_log();
    std::vector<uint8_t> out(512);
    EXPECT_EQ(CHDERR_NONE, chd_read(chd, 1029, out.data()));
    // A mini hunk is decoded from the map entry already in memory, so reading it must not touch
    // the file.
    EXPECT_TRUE(f.reads.empty());
    EXPECT_EQ(7, out[7]);
    EXPECT_EQ(0, out[6]);
    chd_close(chd);
}

using legacy_edit = void (*)(legacy_image&);

TEST(LegacyImages, DamagedFilesFailWithExactCodes)
{
    struct open_case {
        const char* name;
        legacy_edit edit;
        chd_error open;
    };
    // Offsets are for version 4 with six sample hunks: the cookie starts at map_at + 96, and
    // cutting at map_at + 40 ends the file halfway through the third entry. The two parent cases
    // differ only in byte 70, and that alone changes the expected code from invalid data to a
    // missing parent.
    const open_case cases[] = {
        {"cookie", [](legacy_image& i) { i.bytes[i.map_at + 6 * 16 + 3] ^= 1; },
         CHDERR_INVALID_FILE},
        {"file ends inside the map", [](legacy_image& i) { i.bytes.resize(i.map_at + 40); },
         CHDERR_READ_ERROR},
        {"data past the end",
         [](legacy_image& i) { put_be(i.bytes, i.map_at + 16, i.bytes.size(), 8); },
         CHDERR_INVALID_FILE},
        {"unknown flag", [](legacy_image& i) { i.bytes[19] = 4; }, CHDERR_INVALID_DATA},
        {"parent flag without parent ids", [](legacy_image& i) { i.bytes[19] = 1; },
         CHDERR_INVALID_DATA},
        {"parent flag", [](legacy_image& i) { i.bytes[19] = 1; i.bytes[70] = 9; },
         CHDERR_REQUIRES_PARENT},
        {"A/V codec", [](legacy_image& i) { put_be(i.bytes, 20, 3, 4); }, CHDERR_INVALID_DATA},
        {"hunkbytes 16 MiB", [](legacy_image& i) { put_be(i.bytes, 44, 16u << 20, 4); },
         CHDERR_INVALID_DATA},
        {"no hunks", [](legacy_image& i) { put_be(i.bytes, 24, 0, 4); }, CHDERR_INVALID_DATA},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        legacy_image img = build_legacy(4, HUNK, sample_hunks());
        c.edit(img);
        memory_file f(img.bytes);
        chd_file* chd;
        EXPECT_EQ(c.open, open_memory(f, &chd));
        // A failed open must still close the file exactly once, and must not ask for bytes beyond
        // its end even when the map is cut short.
        EXPECT_EQ(1, f.close_calls);
        EXPECT_EQ(0u, f.past_end);
    }
}

TEST(LegacyImages, BadEntriesFailOnlyTheirHunk)
{
    struct read_case {
        const char* name;
        legacy_hunk hunk;
        chd_error read;
    };
    const read_case cases[] = {
        {"invalid type", {T_INVALID, {}, 0}, CHDERR_DECOMPRESSION_ERROR},
        {"secondary compression", {T_SECONDARY, {}, 0}, CHDERR_DECOMPRESSION_ERROR},
        {"type 9", {9, {}, 0}, CHDERR_DECOMPRESSION_ERROR},
        {"parent", {T_PARENT, {}, 0}, CHDERR_REQUIRES_PARENT},
        {"self out of range", {T_SELF, {}, 99}, CHDERR_HUNK_OUT_OF_RANGE},
        {"self cycle", {T_SELF, {}, 4}, CHDERR_DECOMPRESSION_ERROR},
        {"self to itself", {T_SELF, {}, 6}, CHDERR_DECOMPRESSION_ERROR},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<legacy_hunk> hunks = sample_hunks();
        hunks.push_back(c.hunk);
        legacy_image img = build_legacy(4, HUNK, hunks);
        // Matched by name, so the case must keep it. Without this patch the chain would be 6, 4,
        // 3, 0 and end at a good hunk.
        if (std::string(c.name) == "self cycle")
            put_be(img.bytes, img.map_at + 3 * 16, 6, 8);  // 6 -> 4 -> 3 -> 6
        memory_file f(img.bytes);
        chd_file* chd;
        ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
        // Filled with 0xEE so that the zeros expected after a failure must have been written by
        // the reader. The later read of hunk 1 shows that the handle stays usable.
        std::vector<uint8_t> out(HUNK, 0xEE);
        EXPECT_EQ(c.read, chd_read(chd, 6, out.data()));
        EXPECT_EQ(std::vector<uint8_t>(HUNK, 0), out);
        EXPECT_EQ(CHDERR_NONE, chd_read(chd, 1, out.data()));
        chd_close(chd);
    }
}

// The map's CRC-32 of each stored hunk is checked like v5's CRC-16: a hunk
// whose bytes were changed in the file fails alone (zeros, never the damaged
// bytes), as does one whose CRC was changed; an entry flagged as having no
// CRC is served as it is.
TEST(LegacyImages, StoredHunksAreCheckedAgainstTheirCrc32)
{
    struct crc_case {
        const char* name;
        size_t hunk;      // of sample_hunks: 0 compressed, 1 raw
        int at;           // byte of the entry to flip (8..11: the CRC), or -1: the stored data
        bool no_crc;      // the entry carries the "no CRC" flag
        chd_error read;
    };
    const crc_case cases[] = {
        {"raw data byte", 1, -1, false, CHDERR_DECOMPRESSION_ERROR},
        {"raw entry CRC", 1, 9, false, CHDERR_DECOMPRESSION_ERROR},
        {"compressed entry CRC", 0, 11, false, CHDERR_DECOMPRESSION_ERROR},
        {"raw data byte, no CRC", 1, -1, true, CHDERR_NONE},
        {"compressed entry CRC, no CRC", 0, 8, true, CHDERR_NONE},
    };
    for (int version : {3, 4}) {
        for (const crc_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "v" << version << " " << c.name);
            std::vector<legacy_hunk> hunks = sample_hunks();
            legacy_image img = build_legacy(version, HUNK, hunks);
            size_t entry = img.map_at + c.hunk * 16;
            // The data offset is taken from the entry itself; byte 1000 lies well inside the
            // stored hunk. Other cases flip one bit of the CRC and leave the data intact.
            if (c.at < 0)
                img.bytes[get_be(img.bytes, entry, 8) + 1000] ^= 0x01;
            else
                img.bytes[entry + size_t(c.at)] ^= 0x01;
            if (c.no_crc)
                img.bytes[entry + 15] |= 0x10;
            memory_file f(img.bytes);
            chd_file* chd;
            ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
            std::vector<uint8_t> out(HUNK, 0xEE);
            EXPECT_EQ(c.read, chd_read(chd, uint32_t(c.hunk), out.data()));
            if (c.read != CHDERR_NONE) {
                EXPECT_EQ(std::vector<uint8_t>(HUNK, 0), out);
            } else if (c.at >= 0) {
                // Compared only when the CRC was changed; with altered data and no CRC, the
                // contents rightly differ from the source list.
                EXPECT_EQ(expected_hunk(hunks, c.hunk), out);
            }
            // The self entries that lead to the damaged hunk fail with it; the rest read.
            for (size_t n = 0; n < hunks.size(); n++) {
                // Resolves self entries to the hunk that holds the data. With hunk 0 damaged, 3
                // and 4 both lead to it and are skipped; with hunk 1 damaged, only hunk 1 is.
                size_t target = n;
                while (hunks[target].type == T_SELF)
                    target = hunks[target].value;
                if (target != c.hunk) {
                    EXPECT_EQ(CHDERR_NONE, chd_read(chd, uint32_t(n), out.data())) << "hunk " << n;
                }
            }
            chd_close(chd);
        }
    }
}

}  // namespace
