// Every hunk of every fixture CHD, compared byte for byte with its source.
#include "chd_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace {

struct image_case {
    const char* chd;
    const char* source;  // cue sheet (CD images) or the raw image
    bool cd;
};

// Several images share a source, so different codecs must decode to the same bytes. The last field
// picks how the expected bytes are made: built from the cue sheet, or the raw file as it is.
const image_case IMAGES[] = {
    {"chd/disc-cdlz.chd", "disc.cue", true},   {"chd/disc-cdzl.chd", "disc.cue", true},
    {"chd/disc-cdfl.chd", "disc.cue", true},   {"chd/disc-default.chd", "disc.cue", true},
    {"chd/disc-none.chd", "disc.cue", true},   {"chd/disc-hs4.chd", "disc.cue", true},
    {"chd/iso.chd", "iso.cue", true},          {"chd/raw-zlib.chd", "raw.bin", false},
    {"chd/raw-lzma.chd", "raw.bin", false},    {"chd/raw-huff.chd", "raw.bin", false},
    {"chd/raw-flac.chd", "raw.bin", false},    {"chd/hd.chd", "hd.img", false},
};

// Reads all hunks through a logging file and compares them with expected;
// each call issues at most one read, and none past the end of the file.
void check_image(const std::string& chd_path, const std::vector<uint8_t>& expected, bool cd)
{
    memory_file f(read_whole_file(chd_path));
    ASSERT_FALSE(f.data.empty());
    chd_file* chd;
    ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
    const chd_header* h = chd_get_header(chd);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(5u, h->version);
    // A CD frame is 2352 sector bytes plus 96 subcode bytes, 2448 together, and a hunk holds whole
    // frames.
    if (cd) {
        EXPECT_EQ(2448u, h->unitbytes);
        EXPECT_EQ(0u, h->hunkbytes % 2448);
    }
    EXPECT_EQ(expected.size(), h->logicalbytes);
    // Rounded up, so a partly filled last hunk counts: 10000 bytes in hunks of 4096 make 3.
    EXPECT_EQ((h->logicalbytes + h->hunkbytes - 1) / h->hunkbytes, h->totalhunks);

    std::vector<uint8_t> hunk(h->hunkbytes);
    for (uint32_t n = 0; n < h->totalhunks; n++) {
        f.clear_log();
        ASSERT_EQ(CHDERR_NONE, chd_read(chd, n, hunk.data())) << "hunk " << n;
        ASSERT_LE(f.reads.size(), 1u) << "hunk " << n;
        // The cast keeps the product in 64 bits; with two 32-bit factors it would wrap at 4 GiB.
        uint64_t at = uint64_t(n) * h->hunkbytes;
        // With 10000 bytes and hunks of 4096, hunk 2 starts at 8192 and only 1808 bytes are
        // compared.
        uint64_t len = std::min<uint64_t>(h->hunkbytes, expected.size() - at);
        // The tail of the last hunk past logicalbytes holds whatever the writer left
        // there (stale frames, with chdman 0.251); only its CRC vouches for it.
        ASSERT_EQ(0, std::memcmp(hunk.data(), expected.data() + at, len)) << "hunk " << n;
    }
    EXPECT_EQ(0, f.faults);
    EXPECT_EQ(0u, f.past_end);
    EXPECT_EQ(CHDERR_HUNK_OUT_OF_RANGE, chd_read(chd, h->totalhunks, hunk.data()));
    chd_close(chd);
    EXPECT_EQ(1, f.close_calls);
    EXPECT_EQ(1, f.size_calls);
}

TEST(ChdImages, EveryHunkMatchesItsSource)
{
    for (const image_case& c : IMAGES) {
        SCOPED_TRACE(c.chd);
        std::string chd_path = fixture_path(c.chd);
        REQUIRE_FIXTURE(chd_path);
        std::vector<uint8_t> expected;
        if (c.cd) {
            std::string error;
            ASSERT_TRUE(expected_cd_image(fixture_path(c.source), expected, error)) << error;
        } else {
            expected = read_whole_file(fixture_path(c.source));
        }
        ASSERT_FALSE(expected.empty());
        check_image(chd_path, expected, c.cd);
    }
}

// Hunks of 27 frames (66096 bytes) give the CD codecs a 4-byte ECC bitmap and
// a 3-byte base length.
TEST(ChdImages, LargeCdHunks)
{
    std::string cue = fixture_path("disc.cue");
    REQUIRE_FIXTURE(cue);
    std::vector<uint8_t> expected;
    std::string error;
    ASSERT_TRUE(expected_cd_image(cue, expected, error)) << error;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/chd-large-hunks.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    int checked = 0;
    for (const char* codec : {"cdzl", "cdlz"}) {
        SCOPED_TRACE(codec);
        std::string out = std::string(dir) + "/" + codec + ".chd";
        // 66096 is 27 * 2448, the first whole number of frames above 65535; 26 frames are 63648
        // bytes.
        run_chdman("createcd -i '" + cue + "' -o '" + out + "' -hs 66096 -c " + codec + " -f");
        // chdman 0.251 sometimes writes files it cannot read back itself.
        if (run_chdman("verify -i '" + out + "'").find("SHA1 verification successful") ==
            std::string::npos) {
            std::remove(out.c_str());
            continue;
        }
        // A fatal failure inside check_image returns from that function only, so the file is still
        // removed below and rmdir finds the empty directory it needs.
        check_image(out, expected, true);
        checked++;
        std::remove(out.c_str());
    }
    rmdir(dir);
    if (checked == 0)
        GTEST_SKIP() << "chdman wrote no readable 27-frame image";
}

// chdman's own account of the metadata ("Metadata: Tag='CHT2'  Index=0  Length=91 bytes"
// followed by the text with unprintable bytes shown as dots).
struct meta_line {
    std::string tag;
    uint32_t index;
    uint32_t length;
    std::string text;
};

// Runs chdman info and walks its output from one "Metadata:" to the next, taking the header line
// and the line of text after it. A header line in another form ends the list early, keeping the
// entries found so far.
std::vector<meta_line> chdman_metadata(const std::string& path)
{
    std::vector<meta_line> out;
    std::string info = run_chdman("info -v -i '" + path + "'");
    size_t pos = 0;
    while ((pos = info.find("Metadata:", pos)) != std::string::npos) {
        meta_line m;
        // %4c stores four characters and no terminator, so the zeroed fifth byte ends the string.
        char tag[5] = {};
        unsigned index = 0, length = 0;
        size_t eol = info.find('\n', pos);
        std::string head = info.substr(pos, eol - pos);
        // One space in the format matches any run of blanks, such as the two that chdman prints
        // before Index.
        if (std::sscanf(head.c_str(), "Metadata: Tag='%4c' Index=%u Length=%u", tag, &index,
                        &length) != 3)
            break;
        size_t text_end = info.find('\n', eol + 1);
        std::string text = info.substr(eol + 1, text_end - eol - 1);
        // For a line of blanks find_first_not_of gives npos, and the whole text is erased.
        text.erase(0, text.find_first_not_of(' '));
        out.push_back({tag, index, length, text});
        // If no newline follows the text, text_end is npos; the next search then finds nothing and
        // the loop ends.
        pos = text_end;
    }
    return out;
}

uint32_t tag_value(const std::string& t)
{
    return CHD_MAKE_TAG(t[0], t[1], t[2], t[3]);
}

TEST(ChdImages, MetadataReadsBackAsChdmanShowsIt)
{
    for (const char* name : {"chd/disc-default.chd", "chd/disc-none.chd", "chd/iso.chd",
                             "chd/hd.chd"}) {
        SCOPED_TRACE(name);
        std::string path = fixture_path(name);
        REQUIRE_FIXTURE(path);
        std::vector<meta_line> lines = chdman_metadata(path);
        ASSERT_FALSE(lines.empty());
        memory_file f(read_whole_file(path));
        chd_file* chd;
        ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
        std::map<std::string, uint32_t> per_tag;
        for (const meta_line& m : lines) {
            SCOPED_TRACE(m.tag + " " + std::to_string(m.index));
            uint32_t tag = tag_value(m.tag);
            uint8_t buf[1024];
            uint32_t length = 0, found = 0;
            uint8_t flags = 0;
            ASSERT_EQ(CHDERR_NONE, chd_get_metadata(chd, tag, m.index, buf, sizeof buf, &length,
                                                    &found, &flags));
            EXPECT_EQ(m.length, length);
            EXPECT_EQ(tag, found);
            EXPECT_EQ(1, flags);
            // chdman shows at most the first line's worth of printable text.
            std::string shown;
            // length is the size of the entry, which can be larger than buf, so both limits are
            // needed. Bytes 0x20 to 0x7E stay and the others become dots, as chdman prints them.
            for (uint32_t i = 0; i < length && i < sizeof buf; i++)
                shown += (buf[i] >= 0x20 && buf[i] < 0x7F) ? char(buf[i]) : '.';
            EXPECT_EQ(m.text, shown.substr(0, m.text.size()));
            EXPECT_EQ(0, buf[length - 1]);
            // Counts the entries per tag, since the index in a lookup counts within one tag. With
            // three entries the last index is 2, and asking for 3 must find nothing.
            per_tag[m.tag]++;
        }
        for (const auto& [t, count] : per_tag)
            EXPECT_EQ(CHDERR_METADATA_NOT_FOUND,
                      chd_get_metadata(chd, tag_value(t), count, nullptr, 0, nullptr, nullptr,
                                       nullptr));
        // Under the wildcard the index runs over the entries of all tags, so the number of lines
        // is one past the end.
        EXPECT_EQ(CHDERR_METADATA_NOT_FOUND,
                  chd_get_metadata(chd, CHDMETATAG_WILDCARD, uint32_t(lines.size()), nullptr, 0,
                                   nullptr, nullptr, nullptr));
        chd_close(chd);
    }
}

// A short output buffer gets a prefix; the result length is still the entry's.
TEST(ChdImages, MetadataCopyIsBoundedByTheOutputLength)
{
    std::string path = fixture_path("chd/disc-default.chd");
    REQUIRE_FIXTURE(path);
    memory_file f(read_whole_file(path));
    chd_file* chd;
    ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
    uint8_t buf[16];
    // The fill shows where copying stopped: "TRACK:1 " is 8 characters, and buf[8] must still be
    // 0xAA.
    std::memset(buf, 0xAA, sizeof buf);
    uint32_t length = 0;
    ASSERT_EQ(CHDERR_NONE, chd_get_metadata(chd, CDROM_TRACK_METADATA2_TAG, 0, buf, 8, &length,
                                            nullptr, nullptr));
    EXPECT_EQ(0, std::memcmp(buf, "TRACK:1 ", 8));
    EXPECT_EQ(0xAA, buf[8]);
    EXPECT_GT(length, 8u);
    // The tracks of this image are stored under the other tag, and a lookup must not accept one
    // for the other.
    EXPECT_EQ(CHDERR_METADATA_NOT_FOUND,
              chd_get_metadata(chd, CDROM_TRACK_METADATA_TAG, 0, buf, sizeof buf, nullptr,
                               nullptr, nullptr));
    chd_close(chd);
}

}  // namespace
