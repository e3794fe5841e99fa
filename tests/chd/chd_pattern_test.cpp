// The reads the library issues: every one crosses the serial line and is
// cached by its exact start offset, so the list itself is the behaviour.
#include "chd_test_util.h"
#include "chd_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

// Open: the header once, then the map header and the compressed map. Hunks:
// one read each, and together the hunks' reads tile the data area exactly.
TEST(ReadPattern, CompressedImages)
{
    for (const char* name : {"chd/disc-default.chd", "chd/disc-hs4.chd", "chd/iso.chd",
                             "chd/hd.chd", "chd/raw-huff.chd"}) {
        SCOPED_TRACE(name);
        std::string path = fixture_path(name);
        REQUIRE_FIXTURE(path);
        memory_file f(read_whole_file(path));
        uint64_t map = get_be(f.data, 40, 8);
        uint64_t map_length = get_be(f.data, map, 4);
        uint64_t first_hunk = get_be(f.data, map + 4, 6);
        chd_file* chd;
        ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
        const std::vector<read_record> open_reads = {{0, 124}, {map, 16}, {map + 16, map_length}};
        EXPECT_EQ(open_reads, f.reads);
        EXPECT_EQ(1, f.size_calls);

        const chd_header* h = chd_get_header(chd);
        std::vector<uint8_t> hunk(h->hunkbytes);
        std::set<std::pair<uint64_t, uint64_t>> ranges;
        for (uint32_t n = 0; n < h->totalhunks; n++) {
            f.clear_log();
            ASSERT_EQ(CHDERR_NONE, chd_read(chd, n, hunk.data()));
            ASSERT_EQ(1u, f.reads.size()) << "hunk " << n;  // a copy reads its original
            ranges.insert({f.reads[0].offset, f.reads[0].length});
        }
        uint64_t at = first_hunk;
        for (const auto& [offset, length] : ranges) {
            ASSERT_EQ(at, offset);
            at += length;
        }
        EXPECT_EQ(map, at);
        EXPECT_EQ(0, f.faults);
        chd_close(chd);
    }
}

// An uncompressed image: the 4-byte map in one read; a hunk is one read at
// its map value times hunkbytes, or none for an all-zero hunk.
TEST(ReadPattern, UncompressedImage)
{
    std::string path = fixture_path("chd/disc-none.chd");
    REQUIRE_FIXTURE(path);
    memory_file f(read_whole_file(path));
    uint64_t map = get_be(f.data, 40, 8);
    chd_file* chd;
    ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
    const chd_header* h = chd_get_header(chd);
    const std::vector<read_record> open_reads = {{0, 124}, {map, uint64_t(h->totalhunks) * 4}};
    EXPECT_EQ(open_reads, f.reads);
    std::vector<uint8_t> hunk(h->hunkbytes);
    for (uint32_t n = 0; n < h->totalhunks; n++) {
        f.clear_log();
        ASSERT_EQ(CHDERR_NONE, chd_read(chd, n, hunk.data()));
        uint64_t value = get_be(f.data, map + 4 * n, 4);
        std::vector<read_record> expected;
        if (value)
            expected.push_back({value * h->hunkbytes, h->hunkbytes});
        ASSERT_EQ(expected, f.reads) << "hunk " << n;
    }
    chd_close(chd);
}

// The first metadata lookup walks the whole chain with one 16-byte read per
// entry (each one is a round trip over the line); every lookup copies the data
// with one read of at most the output length, and walks nothing again.
TEST(ReadPattern, MetadataLookup)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    memory_file f(read_whole_file(path));
    chd_file* chd;
    ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
    const std::vector<uint64_t> chain = metadata_chain(f.data);
    ASSERT_GE(chain.size(), 3u);
    std::vector<read_record> walk;
    for (uint64_t entry : chain)
        walk.push_back({entry, 16});
    uint64_t e0 = chain[0], e1 = chain[1], e2 = chain[2];
    uint64_t len2 = get_be(f.data, e2 + 5, 3);
    struct lookup_case {
        uint32_t index;
        uint32_t outlen;
        std::vector<read_record> reads;
    };
    const lookup_case cases[] = {
        {1, 0, walk},
        {2, 255, {{e2 + 16, std::min<uint64_t>(255, len2)}}},
        {2, 10, {{e2 + 16, 10}}},
        {0, 0, {}},
    };
    char text[256];
    for (const lookup_case& c : cases) {
        f.clear_log();
        uint32_t length = 0;
        ASSERT_EQ(CHDERR_NONE, chd_get_metadata(chd, CDROM_TRACK_METADATA2_TAG, c.index, text,
                                                c.outlen, &length, nullptr, nullptr));
        EXPECT_EQ(c.reads, f.reads) << "index " << c.index << " outlen " << c.outlen;
        uint64_t entry = c.index == 0 ? e0 : c.index == 1 ? e1 : e2;
        EXPECT_EQ(get_be(f.data, entry + 5, 3), length);
    }
    chd_close(chd);
}

TEST(ReadPattern, TooShortFilesAreRejectedWithoutReads)
{
    for (size_t size : {size_t(0), size_t(1), size_t(123)}) {
        memory_file f(std::vector<uint8_t>(size, 'M'));
        chd_file* chd;
        EXPECT_EQ(size ? CHDERR_READ_ERROR : CHDERR_INVALID_FILE, open_memory(f, &chd));
        EXPECT_TRUE(f.reads.empty());
        EXPECT_EQ(1, f.size_calls);
        EXPECT_EQ(1, f.close_calls);
    }
}

}  // namespace
