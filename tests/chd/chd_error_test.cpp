// Damaged and unsupported files: exact error codes, no crash, no garbage.
#include "chd_test_util.h"
#include "chd_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <malloc.h>

namespace {

using mutation = std::function<void(std::vector<uint8_t>&)>;

// One damaged file: mutate changes a fresh in-memory copy of the fixture, and the open of the
// result must fail with exactly the expected code.
struct open_case {
    const char* name;
    const char* fixture;
    mutation mutate;
    chd_error expected;
};

// Reads the big-endian map offset from the header as it stands now, so a mutation can still find
// the map after it has resized the file.
uint64_t mapoffset(const std::vector<uint8_t>& v) { return get_be(v, 40, 8); }

TEST(ChdOpenErrors, DamagedHeadersAndMaps)
{
    const char* disc = "chd/disc-default.chd";
    const char* none = "chd/disc-none.chd";
    const char* raw = "chd/raw-zlib.chd";
    const open_case cases[] = {
        {"empty file", disc, [](auto& v) { v.clear(); }, CHDERR_INVALID_FILE},
        {"shorter than a header", disc, [](auto& v) { v.resize(100); }, CHDERR_READ_ERROR},
        {"wrong magic", disc, [](auto& v) { v[1] = 'X'; }, CHDERR_INVALID_DATA},
        {"version 0", disc, [](auto& v) { put_be(v, 12, 0, 4); }, CHDERR_UNSUPPORTED_VERSION},
        {"version 2", disc, [](auto& v) { put_be(v, 12, 2, 4); }, CHDERR_UNSUPPORTED_VERSION},
        {"version 6", disc, [](auto& v) { put_be(v, 12, 6, 4); }, CHDERR_UNSUPPORTED_VERSION},
        {"header length", disc, [](auto& v) { put_be(v, 8, 120, 4); }, CHDERR_INVALID_DATA},
        {"hunkbytes 0", disc, [](auto& v) { put_be(v, 56, 0, 4); }, CHDERR_INVALID_DATA},
        {"unitbytes 0", disc, [](auto& v) { put_be(v, 60, 0, 4); }, CHDERR_INVALID_DATA},
        {"hunkbytes 128 MiB", disc, [](auto& v) { put_be(v, 56, 128u << 20, 4); },
         CHDERR_INVALID_DATA},
        // More than chdman writes: 429 frames, and 20 MiB of them.
        {"hunkbytes of 429 frames", disc, [](auto& v) { put_be(v, 56, 429 * 2448, 4); },
         CHDERR_INVALID_DATA},
        {"hunkbytes 20 MiB", disc, [](auto& v) { put_be(v, 56, 20u << 20, 4); }, CHDERR_INVALID_DATA},
        {"1 TiB of data", disc, [](auto& v) { put_be(v, 32, uint64_t(1) << 40, 8); },
         CHDERR_INVALID_DATA},
        {"more hunks than file bits", disc,
         [](auto& v) { put_be(v, 32, uint64_t(v.size()) * 8 * 19584 + 19584, 8); },
         CHDERR_INVALID_DATA},
        {"hunk count of 2^32", disc,
         [](auto& v) {
             put_be(v, 56, 1, 4);
             put_be(v, 32, uint64_t(1) << 32, 8);
         },
         CHDERR_INVALID_DATA},
        {"zstd", raw, [](auto& v) { std::memcpy(&v[16], "zstd", 4); },
         CHDERR_UNSUPPORTED_FORMAT},
        {"cdzs in slot 1", disc, [](auto& v) { std::memcpy(&v[20], "cdzs", 4); },
         CHDERR_UNSUPPORTED_FORMAT},
        {"avhu in slot 3", disc, [](auto& v) { std::memcpy(&v[28], "avhu", 4); },
         CHDERR_UNSUPPORTED_FORMAT},
        {"unknown tag", raw, [](auto& v) { std::memcpy(&v[16], "abcd", 4); },
         CHDERR_UNSUPPORTED_FORMAT},
        {"CD codec, hunk not whole frames", raw,
         [](auto& v) { std::memcpy(&v[16], "cdzl", 4); }, CHDERR_CODEC_ERROR},
        {"parent SHA-1 set", disc, [](auto& v) { v[110] = 1; }, CHDERR_REQUIRES_PARENT},
        {"map CRC", disc, [](auto& v) { v[mapoffset(v) + 10] ^= 1; },
         CHDERR_DECOMPRESSION_ERROR},
        {"map bits", disc, [](auto& v) { v[mapoffset(v) + 40] ^= 0x10; },
         CHDERR_DECOMPRESSION_ERROR},
        {"map 1 byte past the end", disc,
         [](auto& v) { put_be(v, mapoffset(v), get_be(v, mapoffset(v), 4) + 1, 4); },
         CHDERR_READ_ERROR},
        // The file has room for it, but no map of this many hunks is that long.
        {"map longer than its hunks can need", disc,
         [](auto& v) {
             uint64_t hunkbytes = get_be(v, 56, 4);
             uint64_t hunks = (get_be(v, 32, 8) + hunkbytes - 1) / hunkbytes;
             v.resize(v.size() + 20 * hunks);
             put_be(v, mapoffset(v), 12 * hunks + 64 + 1, 4);
         },
         CHDERR_INVALID_FILE},
        {"map 16 bytes past the end", disc,
         [](auto& v) { put_be(v, mapoffset(v), get_be(v, mapoffset(v), 4) + 16, 4); },
         CHDERR_INVALID_FILE},
        {"map offset past the end", disc, [](auto& v) { put_be(v, 40, v.size() + 1000, 8); },
         CHDERR_READ_ERROR},
        {"truncated compressed file", disc, [](auto& v) { v.erase(v.end() - 64, v.end()); },
         CHDERR_INVALID_FILE},
        {"raw map past the end", none, [](auto& v) { put_be(v, 40, v.size() - 8, 8); },
         CHDERR_INVALID_FILE},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = fixture_path(c.fixture);
        REQUIRE_FIXTURE(path);
        std::vector<uint8_t> bytes = read_whole_file(path);
        ASSERT_FALSE(bytes.empty());
        c.mutate(bytes);
        memory_file f(std::move(bytes));
        chd_file* chd = reinterpret_cast<chd_file*>(&f);
        EXPECT_EQ(c.expected, open_memory(f, &chd));
        EXPECT_EQ(nullptr, chd);
        EXPECT_EQ(1, f.close_calls);
        EXPECT_EQ(0u, f.past_end);
        EXPECT_EQ(0, f.faults);
    }
}

TEST(ChdOpenErrors, ReadWriteIsRefused)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    memory_file f(read_whole_file(path));
    chd_file* chd = nullptr;
    EXPECT_EQ(CHDERR_FILE_NOT_WRITEABLE,
              chd_open_core_file(f.core(), CHD_OPEN_READWRITE, nullptr, &chd));
    EXPECT_EQ(nullptr, chd);
    // Refusing the mode counts as a failed open, so the file is closed, unlike the bad arguments
    // in BadArgumentsLeaveTheFileOpen.
    EXPECT_EQ(1, f.close_calls);
}

TEST(ChdOpenErrors, ChildNeedsItsParent)
{
    std::string path = fixture_path("chd/child.chd");
    REQUIRE_FIXTURE(path);
    memory_file f(read_whole_file(path));
    chd_file* chd;
    EXPECT_EQ(CHDERR_REQUIRES_PARENT, open_memory(f, &chd));
    EXPECT_EQ(1, f.close_calls);
}

TEST(ChdOpenErrors, BadArgumentsLeaveTheFileOpen)
{
    // Long enough to hold a header, but its content never matters: the calls below must be turned
    // down on their arguments alone.
    memory_file f(std::vector<uint8_t>(200, 0));
    chd_file* chd = nullptr;
    EXPECT_EQ(CHDERR_INVALID_PARAMETER, chd_open_core_file(nullptr, CHD_OPEN_READ, nullptr, &chd));
    EXPECT_EQ(CHDERR_INVALID_PARAMETER, chd_open_core_file(f.core(), CHD_OPEN_READ, nullptr, nullptr));
    // The parent passed here is no handle at all, only a non-null pointer to the test's own file
    // object.
    EXPECT_EQ(CHDERR_INVALID_PARENT,
              chd_open_core_file(f.core(), CHD_OPEN_READ, reinterpret_cast<chd_file*>(&f), &chd));
    // With bad arguments the open does not take the file over: nothing is read, nothing is closed,
    // and the caller still owns it.
    EXPECT_EQ(0, f.close_calls);
    EXPECT_TRUE(f.reads.empty());
    EXPECT_EQ(nullptr, chd_get_header(nullptr));
    EXPECT_EQ(CHDERR_INVALID_PARAMETER, chd_read(nullptr, 0, nullptr));
    // Closing a null handle has to do nothing. The test checks this simply by getting past the
    // line.
    chd_close(nullptr);
    EXPECT_STREQ("no error", chd_error_string(CHDERR_NONE));
    EXPECT_STREQ("unsupported format", chd_error_string(CHDERR_UNSUPPORTED_FORMAT));
}

// Reads every hunk of the clean file, recording which byte ranges each used.
std::vector<std::vector<read_record>> reads_per_hunk(const std::vector<uint8_t>& bytes)
{
    memory_file f(bytes);
    chd_file* chd;
    EXPECT_EQ(CHDERR_NONE, open_memory(f, &chd));
    std::vector<std::vector<read_record>> out;
    // The failure is already recorded above. The caller gets an empty list, which it must not
    // index.
    if (!chd)
        return out;
    const chd_header* h = chd_get_header(chd);
    std::vector<uint8_t> hunk(h->hunkbytes);
    for (uint32_t n = 0; n < h->totalhunks; n++) {
        // Drops the reads made by the open and by the previous hunk, so the log holds this hunk's
        // reads alone. A hunk that needs nothing from the file leaves an empty list.
        f.clear_log();
        EXPECT_EQ(CHDERR_NONE, chd_read(chd, n, hunk.data()));
        out.push_back(f.reads);
    }
    chd_close(chd);
    return out;
}

// The ranges are half-open: a read at offset 100 of length 20 touches 100 to 119, but not 120.
bool touches(const std::vector<read_record>& reads, uint64_t at)
{
    return std::any_of(reads.begin(), reads.end(), [at](const read_record& r) {
        return at >= r.offset && at < r.offset + r.length;
    });
}

// One flipped byte inside one hunk's stored data fails that hunk (and the
// hunks that refer to it), with a zeroed buffer; every other hunk still reads.
TEST(ChdHunkErrors, FlippedByteFailsOnlyItsHunk)
{
    for (const char* name : {"chd/disc-cdlz.chd", "chd/disc-cdzl.chd", "chd/disc-cdfl.chd",
                             "chd/raw-zlib.chd", "chd/raw-lzma.chd", "chd/raw-huff.chd",
                             "chd/raw-flac.chd", "chd/hd.chd"}) {
        SCOPED_TRACE(name);
        std::string path = fixture_path(name);
        REQUIRE_FIXTURE(path);
        std::vector<uint8_t> bytes = read_whole_file(path);
        // Has to come from the undamaged bytes: these ranges decide below which hunks are expected
        // to fail.
        std::vector<std::vector<read_record>> clean = reads_per_hunk(bytes);
        ASSERT_FALSE(clean.empty());
        // A hunk in the middle that was read from the file (not all-zero, not a copy).
        size_t victim = clean.size() / 2;
        // Starts at the middle hunk and moves on to the first one with a logged read, so there is
        // a stored byte to damage. The assertion after the loop catches a file that has none.
        while (victim < clean.size() && clean[victim].empty())
            victim++;
        ASSERT_LT(victim, clean.size());
        const read_record& r = clean[victim][0];
        // The middle of the hunk's first read: a read at 1000 of length 500 gives 1250.
        uint64_t at = r.offset + r.length / 2;
        bytes[at] ^= 0x5A;

        memory_file f(bytes);
        chd_file* chd;
        ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
        const chd_header* h = chd_get_header(chd);
        std::vector<uint8_t> hunk(h->hunkbytes);
        for (uint32_t n = 0; n < h->totalhunks; n++) {
            // A non-zero fill before each read, so a buffer of zeros afterwards can only come from
            // chd_read clearing it, not from an earlier hunk.
            std::fill(hunk.begin(), hunk.end(), 0xEE);
            chd_error e = chd_read(chd, n, hunk.data());
            // Decided by the bytes a hunk used and not by its index, because a hunk that refers to
            // the victim reads the same damaged data and must fail as well.
            if (touches(clean[n], at)) {
                EXPECT_EQ(CHDERR_DECOMPRESSION_ERROR, e) << "hunk " << n;
                EXPECT_TRUE(std::all_of(hunk.begin(), hunk.end(), [](uint8_t b) { return !b; }));
            } else {
                EXPECT_EQ(CHDERR_NONE, e) << "hunk " << n;
            }
        }
        chd_close(chd);
    }
}

// An uncompressed image cut short: hunks before the cut read, the rest fail
// with a read error and no read past the end.
TEST(ChdHunkErrors, TruncatedUncompressedFile)
{
    std::string path = fixture_path("chd/disc-none.chd");
    REQUIRE_FIXTURE(path);
    std::vector<uint8_t> bytes = read_whole_file(path);
    // The cut lies past the middle, so that the open still succeeds and there are hunks on both
    // sides of it.
    size_t cut = bytes.size() / 2 + 1000;
    // Logged before the resize, since the reads of the complete file tell which hunks the cut will
    // hit.
    std::vector<std::vector<read_record>> clean = reads_per_hunk(bytes);
    bytes.resize(cut);
    memory_file f(std::move(bytes));
    chd_file* chd;
    ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
    const chd_header* h = chd_get_header(chd);
    std::vector<uint8_t> hunk(h->hunkbytes);
    int failed = 0;
    for (uint32_t n = 0; n < h->totalhunks; n++) {
        // A hunk with no read of its own cannot be hurt by the cut. One that ends exactly at the
        // cut is still complete: with a cut at 6000, 2000 bytes at 4000 can be read, 2001 cannot.
        bool inside = clean[n].empty() || clean[n][0].offset + clean[n][0].length <= cut;
        chd_error e = chd_read(chd, n, hunk.data());
        EXPECT_EQ(inside ? CHDERR_NONE : CHDERR_READ_ERROR, e) << "hunk " << n;
        failed += e != CHDERR_NONE;
    }
    // Without at least one failing hunk the loop would have tested nothing about the cut.
    EXPECT_GT(failed, 0);
    EXPECT_EQ(0u, f.past_end);
    // Hunks count from 0, so totalhunks is the first number out of range.
    EXPECT_EQ(CHDERR_HUNK_OUT_OF_RANGE, chd_read(chd, h->totalhunks, hunk.data()));
    EXPECT_EQ(CHDERR_INVALID_PARAMETER, chd_read(chd, 0, nullptr));
    chd_close(chd);
}

// What the server does with an image: the open, then CHT2 lookups by index
// until one fails. Returns the open's error, or else the first lookup error
// other than "not found"; reads has every read of it.
chd_error open_and_list_tracks(const std::vector<uint8_t>& bytes, std::vector<read_record>& reads)
{
    memory_file f(bytes);
    chd_file* chd;
    chd_error e = open_memory(f, &chd);
    for (uint32_t i = 0; e == CHDERR_NONE; i++) {
        char text[256];
        e = chd_get_metadata(chd, CDROM_TRACK_METADATA2_TAG, i, text, sizeof text - 1, nullptr,
                             nullptr, nullptr);
        if (e == CHDERR_METADATA_NOT_FOUND) {
            e = CHDERR_NONE;
            break;
        }
    }
    chd_close(chd);
    reads = f.reads;
    return e;
}

// A chain that goes back after two tracks to its first entry (the old reader
// found every index in it: 99 tracks, the first two over and over), or whose
// third entry, of a tag no lookup asks for, names itself (each lookup past the
// second track walked 65,536 steps, and the table ended there): the first lookup of a v5 image, or the open of a v4 one (whose
// unit size comes from its metadata), walks it once and refuses it at once,
// as invalid data, with no more reads than the intact image's open and
// track list take.
TEST(ChdMetadataErrors, ALoopingChainIsRefusedAtOnce)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    const std::vector<uint8_t> v5 = read_whole_file(path);
    const std::vector<uint8_t> v4 = chd_as_v4(read_whole_file(fixture_path("chd/disc-none.chd")));
    ASSERT_FALSE(v4.empty());
    for (const auto& [from, to] : {std::pair{2, 1}, std::pair{3, 3}})
    for (const std::vector<uint8_t>* image : {&v5, &v4}) {
        const bool is_v4 = image == &v4;
        SCOPED_TRACE(testing::Message() << (is_v4 ? "v4" : "v5") << ", entry " << from << " back to " << to);
        std::vector<read_record> normal, looping;
        ASSERT_EQ(CHDERR_NONE, open_and_list_tracks(*image, normal));
        std::vector<uint8_t> bytes = *image;
        ASSERT_TRUE(loop_metadata_chain(bytes, from, to));
        if (from == to)  // a tag no lookup asks for: the old reader walked 65,536 steps each time
            std::memcpy(&bytes[metadata_chain(bytes, size_t(from)).back()], "LOOP", 4);
        EXPECT_EQ(CHDERR_INVALID_DATA, open_and_list_tracks(bytes, looping));
        EXPECT_LE(looping.size(), normal.size());
        // The walk ends on the entry that links back: each header read once.
        const std::vector<uint64_t> chain = metadata_chain(bytes, size_t(from));
        ASSERT_GE(looping.size(), size_t(from));
        for (int i = 0; i < from; i++)
            EXPECT_EQ(looping.end()[i - from], (read_record{chain[size_t(i)], 16}));
        if (is_v4)
            continue;
        // Refused whatever is asked for, with no more reads.
        memory_file f(bytes);
        chd_file* chd;
        ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
        for (uint32_t tag : {CDROM_TRACK_METADATA2_TAG, CDROM_TRACK_METADATA_TAG, CHDMETATAG_WILDCARD}) {
            for (uint32_t index : {0u, 1u, 5u}) {
                EXPECT_EQ(CHDERR_INVALID_DATA, chd_get_metadata(chd, tag, index, nullptr, 0, nullptr,
                                                                nullptr, nullptr));
            }
        }
        EXPECT_EQ(f.reads.size(), looping.size());
        chd_close(chd);
    }
}

// A header read that fails (the host went silent) ends the walk there: the
// entries before it are still found without another read, and only a lookup
// beyond it reads again, on from the failed header.
TEST(ChdMetadataErrors, AFailedHeaderReadIsAskedAgainOnlyForWhatLiesBeyondIt)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    memory_file f(read_whole_file(path));
    const std::vector<uint64_t> chain = metadata_chain(f.data);
    ASSERT_GE(chain.size(), 4u);
    chd_file* chd;
    ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
    f.fail_at = chain[2];
    f.failures_left = 1;
    f.clear_log();
    auto lookup = [&](uint32_t index) {
        return chd_get_metadata(chd, CDROM_TRACK_METADATA2_TAG, index, nullptr, 0, nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(CHDERR_METADATA_NOT_FOUND, lookup(2));
    EXPECT_EQ((std::vector<read_record>{{chain[0], 16}, {chain[1], 16}, {chain[2], 16}}), f.reads);
    f.clear_log();
    EXPECT_EQ(CHDERR_NONE, lookup(0));
    EXPECT_EQ(CHDERR_NONE, lookup(1));
    EXPECT_TRUE(f.reads.empty());
    EXPECT_EQ(CHDERR_NONE, lookup(3));
    std::vector<read_record> rest;
    for (size_t i = 2; i < chain.size(); i++)
        rest.push_back({chain[i], 16});
    EXPECT_EQ(rest, f.reads);
    chd_close(chd);
}

// A chain longer than a CD needs is refused after CHD_MAX_METADATA_ENTRIES
// reads; one of exactly that many entries is walked to its end.
TEST(ChdMetadataErrors, AChainLongerThanACdNeedsIsRefused)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    const std::vector<uint8_t> clean = read_whole_file(path);
    const size_t chdman_entries = metadata_chain(clean).size();
    for (size_t total : {size_t(CHD_MAX_METADATA_ENTRIES), size_t(CHD_MAX_METADATA_ENTRIES) + 1}) {
        SCOPED_TRACE(total);
        std::vector<uint8_t> bytes = clean;
        uint64_t link = metadata_chain(bytes).back() + 8;
        for (size_t i = chdman_entries; i < total; i++) {
            uint64_t at = bytes.size();
            bytes.resize(at + 16, 0);
            std::memcpy(&bytes[at], "XTRA", 4);
            put_be(bytes, link, at, 8);
            link = at + 8;
        }
        memory_file f(std::move(bytes));
        chd_file* chd;
        ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
        f.clear_log();
        const bool fits = total <= CHD_MAX_METADATA_ENTRIES;
        uint32_t tag = 0;
        EXPECT_EQ(fits ? CHDERR_NONE : CHDERR_INVALID_DATA,
                  chd_get_metadata(chd, CHDMETATAG_WILDCARD, uint32_t(total - 1), nullptr, 0,
                                   nullptr, &tag, nullptr));
        EXPECT_EQ(CHD_MAX_METADATA_ENTRIES, f.reads.size());
        if (fits) {
            EXPECT_EQ(CHD_MAKE_TAG('X', 'T', 'R', 'A'), tag);
        }
        chd_close(chd);
    }
}

}  // namespace

// The memory check of an open: asked once the header is read and before
// anything sized from the file exists, with an upper bound of what the handle
// takes; a refusal ends the open having read nothing but the header.
namespace memory {

// What the hook below was last told, how often it was called and what it is to answer. These are
// globals shared by the tests, reset by each memory_check_scope.
uint64_t asked_bytes = 0;
int asked = 0;
bool answer = true;

bool check(void*, const chd_header*, uint64_t bytes)
{
    asked_bytes = bytes;
    ++asked;
    return answer;
}

// Installs the hook for one test and removes it at the end, also when an assertion leaves the test
// early, so later opens run without it. Scopes must not nest: they share the globals, and the
// inner one would remove the hook for both.
struct memory_check_scope {
    explicit memory_check_scope(bool accept)
    {
        asked_bytes = 0;
        asked = 0;
        answer = accept;
        chd_set_memory_check(check);
    }
    ~memory_check_scope() { chd_set_memory_check(nullptr); }
};

// Heap in use by this process, glibc's count (0 where a sanitizer owns malloc).
uint64_t heap_in_use()
{
    struct mallinfo2 info = mallinfo2();
    // glibc counts blocks it got straight from mmap separately, and large buffers are often such
    // blocks, so both numbers are needed.
    return info.uordblks + info.hblkhd;
}

}  // namespace memory

TEST(ChdOpenMemory, ARefusalComesBeforeAnythingButTheHeaderIsRead)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    memory::memory_check_scope scope(false);
    memory_file f(read_whole_file(path));
    chd_file* chd;
    EXPECT_EQ(CHDERR_OUT_OF_MEMORY, open_memory(f, &chd));
    EXPECT_EQ(nullptr, chd);
    EXPECT_EQ(1, memory::asked);
    // The complete log of the open: one read of the 124 header bytes, with no map or metadata read
    // before the refusal.
    EXPECT_EQ((std::vector<read_record>{{0, 124}}), f.reads);
    EXPECT_EQ(1, f.close_calls);
}

// A 1 GiB file whose header claims the most hunks a CD can need, of one byte
// each: the map would take 10.8 MB while it is decoded, and the check hears of
// it before a byte of it is allocated.
TEST(ChdOpenMemory, TheLargestMapIsAskedForBeforeItIsAllocated)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    std::vector<uint8_t> bytes = read_whole_file(path);
    put_be(bytes, 56, 1, 4);
    put_be(bytes, 60, 1, 4);
    put_be(bytes, 32, CHD_MAX_HUNKS, 8);
    memory::memory_check_scope scope(false);
    memory_file f(std::move(bytes));
    f.data.resize(1u << 30);
    chd_file* chd;
    EXPECT_EQ(CHDERR_OUT_OF_MEMORY, open_memory(f, &chd));
    EXPECT_GE(memory::asked_bytes, uint64_t(CHD_MAX_HUNKS) * 12);
}

// A header claiming more than a CD can hold is invalid data, refused from
// the header alone: nothing else is read and the memory check, which comes
// before anything sized from the header is allocated, is never asked. Without the bound the 25,000,000-hunk
// v4 header had 400 MB allocated for its map. Just inside the bound, the
// open goes on to the memory check.
TEST(ChdOpenMemory, HeadersBeyondWhatACdNeedsAreRefusedFromTheHeader)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    const std::vector<uint8_t> v5 = read_whole_file(path);
    auto v5_of = [&](uint32_t hunkbytes, uint64_t logical) {
        std::vector<uint8_t> v = v5;
        put_be(v, 56, hunkbytes, 4);
        put_be(v, 32, logical, 8);
        v.resize(16u << 20);
        return v;
    };
    constexpr uint64_t FRAME = 2448;
    struct bound_case {
        const char* name;
        std::vector<uint8_t> bytes;
        chd_error open;
    };
    const bound_case cases[] = {
        {"v4, 25,000,000 hunks of 8 frames", v4_header_only(8 * FRAME, 25000000, 16u << 20), CHDERR_INVALID_DATA},
        {"v4, 100,000,000 hunks of one frame", v4_header_only(FRAME, 100000000, 16u << 20), CHDERR_INVALID_DATA},
        {"v4, one hunk more than a CD has frames", v4_header_only(FRAME, CHD_MAX_HUNKS + 1, 16u << 20),
         CHDERR_INVALID_DATA},
        {"v4, hunks of 8 frames beyond a CD", v4_header_only(8 * FRAME, (CHD_MAX_FRAMES + 7) / 8 + 1, 16u << 20),
         CHDERR_INVALID_DATA},
        {"v5, 25,000,000 hunks of 8 frames", v5_of(8 * FRAME, 25000000 * 8 * FRAME), CHDERR_INVALID_DATA},
        {"v5, a byte beyond a CD", v5_of(8 * FRAME, CHD_MAX_LOGICAL_BYTES + 1), CHDERR_INVALID_DATA},
        {"v4, as many hunks as a CD has frames", v4_header_only(FRAME, CHD_MAX_HUNKS, 16u << 20),
         CHDERR_OUT_OF_MEMORY},
        {"v5, as many bytes as a CD holds", v5_of(8 * FRAME, CHD_MAX_LOGICAL_BYTES), CHDERR_OUT_OF_MEMORY},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.name);
        memory::memory_check_scope scope(false);
        memory_file f(c.bytes);
        chd_file* chd;
        EXPECT_EQ(c.open, open_memory(f, &chd));
        // The map and every other buffer sized from the header come after the check.
        if (c.open == CHDERR_INVALID_DATA) {
            EXPECT_EQ(0, memory::asked);
            EXPECT_EQ((std::vector<read_record>{{0, 124}}), f.reads);
        } else {
            EXPECT_EQ(1, memory::asked);
        }
    }
}

// What the check is told bounds what the handle really takes, through the
// open and the decode of every hunk, for each codec and hunk size.
TEST(ChdOpenMemory, TheBytesAskedForBoundWhatTheHandleTakes)
{
    for (const char* name : {"chd/disc-default.chd", "chd/disc-cdlz.chd", "chd/disc-cdzl.chd",
                             "chd/disc-cdfl.chd", "chd/disc-none.chd", "chd/disc-hs4.chd",
                             "chd/raw-flac.chd", "chd/raw-huff.chd", "chd/raw-lzma.chd",
                             "chd/raw-zlib.chd", "chd/hd.chd"}) {
        SCOPED_TRACE(name);
        std::string path = fixture_path(name);
        REQUIRE_FIXTURE(path);
        memory_file f(read_whole_file(path));
        f.reads.reserve(1u << 16);  // the file's own log must not count
        memory::memory_check_scope scope(true);
        // The baseline is taken once the file's bytes and its log are allocated, so the difference
        // later holds only the handle and the hunk buffer.
        uint64_t before = memory::heap_in_use();
        chd_file* chd;
        ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
        const chd_header* h = chd_get_header(chd);
        std::vector<uint8_t> hunk(h->hunkbytes);
        uint64_t hunk_vector = memory::heap_in_use() - before;
        // Every hunk is decoded before the heap is measured, so memory a codec takes only at its
        // first use is counted too.
        for (uint32_t n = 0; n < h->totalhunks; ++n)
            ASSERT_EQ(CHDERR_NONE, chd_read(chd, n, hunk.data()));
        // Measured while the handle is still open, as closing it gives the memory back.
        uint64_t taken = memory::heap_in_use() - before;
        chd_close(chd);
        EXPECT_EQ(1, memory::asked);
        if (before == 0)
            continue;  // a sanitizer's allocator: nothing to compare with
        // The test's own hunk buffer is taken off first. The min keeps the unsigned subtraction
        // from wrapping: 500000 taken with hunks of 19584 leaves 480416, while 10000 taken leaves
        // 0.
        EXPECT_LE(taken - std::min<uint64_t>(taken, h->hunkbytes), memory::asked_bytes)
            << "heap after the open: " << hunk_vector;
    }
}
