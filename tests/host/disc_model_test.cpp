// The reference disc model: its track layout must equal what chdman's metadata makes the server
// lay out, and its replies must follow the server's rules for every kind of sector.

#include "cdrom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/disc_model.h"
#include "test_support.h"

using namespace host;
using namespace host_test;

namespace {

// Sector i of a small disc: distinct, recognisable bytes. Data sectors get a sync pattern.
std::string data_sector(int i)
{
    // The fill also covers bytes 12 to 15, where a disc sector has its address and mode. Sector 2
    // therefore stores 02 02 02 02 there, while a generated header would have 00 02 02 01, so a
    // test can tell stored bytes from generated ones.
    std::string s(2352, char(i));
    s[0] = 0;
    std::memset(s.data() + 1, 0xFF, 10);
    s[11] = 0;
    s[100] = char(0xA5);
    return s;
}

// Neighbouring bytes differ by 7 and neighbouring sectors by 13 modulo 256, so swapped byte order
// or an off-by-one sector shows up in a comparison. Sector 1 begins 13, 20, 27. The pattern
// repeats after 256 sectors, more than the tests here use.
std::string audio_sector(int i)
{
    std::string s(2352, 0);
    for (size_t k = 0; k < s.size(); ++k)
        s[k] = char((k * 7 + size_t(i) * 13) & 0xFF);
    return s;
}

// The index given to each sector is its number within this run, not its place on the disc, so
// audio placed after data can still start from pattern 0.
std::string sectors(int first, int count, bool data)
{
    std::string bytes;
    for (int i = first; i < first + count; ++i)
        bytes += data ? data_sector(i) : audio_sector(i);
    return bytes;
}

// The buffer holds a status byte followed by the sector body. A function that returns a value
// cannot use ASSERT, so after a failure the test goes on with whatever is in the buffer.
std::vector<uint8_t> reply_of(const disc_model& model, int32_t sector)
{
    std::vector<uint8_t> reply(SECTOR_REPLY_BYTES);
    std::string error;
    EXPECT_TRUE(model.expected_reply(sector, reply.data(), error)) << error;
    return reply;
}

// The files are written beside the cue under these names, so each name must match a FILE line in
// the cue text.
struct layout_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    std::string cue;
};

// Cue shapes whose layouts were checked against chdman; each must still agree with it.
std::vector<layout_case> layout_cases()
{
    // 101 sectors end at 00:01:26 (75 + 26), which is where the cues below place INDEX 00 of track
    // 2. Changing this count means changing those times too.
    std::string data101 = sectors(0, 101, true);
    // With the data before it, track 3 at 00:03:29 is file sector 254, or audio sector 153. The
    // case with one file per track cuts the audio at that same point.
    std::string audio230 = sectors(0, 230, false);
    return {
        {"stored pregap, PREGAP command, POSTGAP",
         {{"d.bin", data101 + audio230}},
         "FILE \"d.bin\" BINARY\n"
         "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    INDEX 00 00:01:26\n    INDEX 01 00:01:29\n"
         "  TRACK 03 AUDIO\n    PREGAP 00:00:02\n    INDEX 01 00:03:29\n    POSTGAP 00:00:06\n"},
        {"PREGAP command overrides INDEX 00, stored pregap on track 1",
         {{"d.bin", data101 + audio230}},
         "FILE \"d.bin\" BINARY\n"
         "  TRACK 01 MODE1/2352\n    INDEX 00 00:00:00\n    INDEX 01 00:00:04\n"
         "  TRACK 02 AUDIO\n    PREGAP 00:00:07\n    INDEX 00 00:01:26\n    INDEX 01 00:01:29\n"
         "  TRACK 03 AUDIO\n    INDEX 01 00:03:29\n"},
        {"first INDEX 01 not at zero",
         {{"d.bin", data101 + audio230}},
         "FILE \"d.bin\" BINARY\n"
         "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:05\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:01:29\n"},
        {"one file per track, stored pregap at a file's head",
         {{"a.bin", data101}, {"b.bin", audio230.substr(0, 153 * 2352)},
          {"c b.bin", audio230.substr(153 * 2352)}},
         "REM a comment\nFILE a.bin BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
         "FILE \"b.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:03\n"
         "FILE \"c b.bin\" BINARY\n  TRACK 03 AUDIO\n    FLAGS DCP\n    INDEX 01 00:00:00\n"
         "    POSTGAP 00:00:01\n"},
        {"cooked MODE1/2048",
         {{"i.iso", std::string(300 * 2048, 'i')}},
         "FILE \"i.iso\" BINARY\r\n  TRACK 01 MODE1/2048\r\n    INDEX 01 00:00:00\r\n"},
    };
}

// A failed ASSERT in here returns from this helper only, and the calling test carries on with its
// next case.
void expect_same_layout(const disc_model& model, const std::vector<chdman_track>& chd)
{
    // The sizes must match before the loop, which uses one index for both lists.
    ASSERT_EQ(model.tracks().size(), chd.size());
    for (size_t k = 0; k < chd.size(); ++k) {
        SCOPED_TRACE("track index " + std::to_string(k));
        const model_track& t = model.tracks()[k];
        EXPECT_EQ(t.frames, chd[k].frames);
        EXPECT_EQ(t.pregap, chd[k].pregap);
        EXPECT_EQ(t.pregap_stored, chd[k].pregap_stored);
        EXPECT_EQ(t.postgap, chd[k].postgap);
        EXPECT_EQ(t.start, chd[k].start);
        EXPECT_EQ(t.length, chd[k].length);
        EXPECT_EQ(t.end, chd[k].end);
        EXPECT_EQ(t.is_data(), chd[k].type != "AUDIO");
        // This is an exact match on the type, so data tracks of any other type must pass the
        // is_data() check above while having a different kind.
        EXPECT_EQ(t.kind == model_kind::mode1, chd[k].type == "MODE1");
    }
    // The list made for the server's track type is a second view of the same tracks, so its bounds
    // are compared as well.
    std::vector<track_info> list = model.track_list();
    ASSERT_EQ(list.size(), chd.size());
    for (size_t k = 0; k < chd.size(); ++k)
        EXPECT_TRUE(list[k].start == chd[k].start && list[k].end == chd[k].end);
}

TEST(DiscModelLayout, AgreesWithChdmanMetadataForEveryCueShape)
{
    if (!have_chdman())
        GTEST_SKIP() << "chdman not installed";
    for (const layout_case& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        for (const auto& [name, bytes] : c.files)
            write_file(dir / name, bytes);
        write_file(dir / "disc.cue", c.cue);
        disc_model model;
        std::string error;
        ASSERT_TRUE(model.load(dir / "disc.cue", error)) << error;
        std::string out;
        // The command runs without compression because only the track metadata is compared. On
        // failure its captured output becomes the test message, and the remaining cases are not
        // run.
        ASSERT_EQ(run_command("chdman createcd -c none -f -i " + shell_quote(dir / "disc.cue") +
                                  " -o " + shell_quote(dir / "disc.chd"),
                              &out),
                  0)
            << out;
        expect_same_layout(model, chdman_tracks(dir / "disc.chd"));
    }
}

TEST(DiscModelLayout, AgreesWithChdmanForTheFixtureImages)
{
    std::string fixtures = env("KALVO_FIXTURES");
    if (!have_chdman() || fixtures.empty() || !file_exists(fixtures + "/disc.cue"))
        GTEST_SKIP() << "fixture images not made";
    // Several images come from the same cue, so the layout has to be the same whichever
    // compression or hunk size an image was made with.
    struct {
        const char* cue;
        const char* chd;
    } pairs[] = {
        {"disc.cue", "chd/disc-default.chd"}, {"disc.cue", "chd/disc-cdlz.chd"},
        {"disc.cue", "chd/disc-cdzl.chd"},    {"disc.cue", "chd/disc-cdfl.chd"},
        {"disc.cue", "chd/disc-none.chd"},    {"disc.cue", "chd/disc-hs4.chd"},
        {"iso.cue", "chd/iso.chd"},           {"cooked.cue", "chd/cooked.chd"},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.chd);
        disc_model model;
        std::string error;
        ASSERT_TRUE(model.load(fixtures + "/" + p.cue, error)) << error;
        expect_same_layout(model, chdman_tracks(fixtures + "/" + p.chd));
    }
}

// Sectors 0..9 data (sector 3 stored with byte 1 zero), 3 stored pregap + 5 audio, then a
// PREGAP-command audio track of 4 with a postgap of 2, then a cooked track in its own file.
struct small_disc {
    // Members are destroyed in reverse order, so the model goes before the directory its files
    // were loaded from.
    scratch_dir dir;
    disc_model model;
    // These keep the exact bytes written to the files, and the tests cut their expected sector
    // bodies from them.
    std::string data, audio, cooked;

    small_disc()
    {
        data = sectors(0, 10, true);
        // This breaks the sync pattern of sector 3 only, so its neighbours still show the case
        // where stored bytes are returned unchanged.
        data[3 * 2352 + 1] = 0;
        // Twelve sectors are 3 of stored pregap, 5 of track 2 and 4 of track 3. Audio sector n is
        // at sector 10 + n of the file.
        audio = sectors(0, 12, false);
        cooked = std::string(3 * 2048, 'c');
        // A different first byte shows whether the user data starts at exactly the right offset in
        // the reply.
        cooked[0] = 'C';
        write_file(dir / "s.bin", data + audio);
        write_file(dir / "s.iso", cooked);
        // INDEX times count sectors within the file, while PREGAP and POSTGAP add disc sectors
        // that no file holds. Track 3 is thus at file sector 18 but disc sector 19.
        write_file(dir / "s.cue",
                   "FILE \"s.bin\" BINARY\n"
                   "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                   "  TRACK 02 AUDIO\n    INDEX 00 00:00:10\n    INDEX 01 00:00:13\n"
                   "  TRACK 03 AUDIO\n    PREGAP 00:00:01\n    INDEX 01 00:00:18\n"
                   "    POSTGAP 00:00:02\n"
                   "FILE \"s.iso\" BINARY\n"
                   "  TRACK 04 MODE1/2048\n    PREGAP 00:00:02\n    INDEX 01 00:00:00\n");
        std::string error;
        EXPECT_TRUE(model.load(dir / "s.cue", error)) << error;
    }
};

TEST(DiscModelReplies, SmallDiscLayout)
{
    small_disc d;
    // starts: 0; 10 + 3 stored; 18 + 1; 25 + 2.  ends: 10; 18; 19 + 4 + 2 = 25; 27 + 3 = 30.
    std::vector<track_info> expect = {{true, 0, 10}, {false, 13, 18}, {false, 19, 25}, {true, 27, 30}};
    // A track starts at its INDEX 01 and ends after its postgap, so pregap sectors such as 10 to
    // 12, 18, and 25 to 26 lie between the listed ranges.
    std::vector<track_info> got = d.model.track_list();
    ASSERT_EQ(got.size(), expect.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].data, expect[k].data) << k;
        EXPECT_EQ(got[k].start, expect[k].start) << k;
        EXPECT_EQ(got[k].end, expect[k].end) << k;
    }
    EXPECT_EQ(d.model.disc_end(), 30);
}

TEST(DiscModelReplies, EachKindOfSector)
{
    small_disc d;
    // The expected header comes from the model's own function, so this test checks where headers
    // are used. Their contents are checked against fixed values in the header test below.
    auto header = [](int32_t s) {
        std::vector<uint8_t> h(16);
        model_sector_header(s, h.data());
        return h;
    };
    auto zeros = [](size_t n) { return std::vector<uint8_t>(n, 0); };
    auto bytes = [](const std::string& s, size_t at, size_t n) {
        return std::vector<uint8_t>(s.begin() + long(at), s.begin() + long(at + n));
    };
    auto cat = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // A mode 1 sector's EDC at 2064 and its P/Q parity.
    auto mode1_whole = [](std::vector<uint8_t> sector) {
        // The checksum covers the 16 header bytes and 2048 data bytes, and is stored low byte
        // first: 0x11223344 becomes 44 33 22 11.
        uint32_t edc = cdrom_edc(sector.data(), 2064);
        for (int i = 0; i < 4; ++i)
            sector[size_t(2064 + i)] = uint8_t(edc >> (8 * i));
        // Parity has to come last because it also covers the checksum bytes just written.
        cdrom_ecc_generate(sector.data());
        return sector;
    };
    // Gap sectors take the status of the track they lead into, or of the track whose postgap they
    // are: 18 and 24 answer as audio, 25 as data. To find stored audio, subtract the gaps that are
    // not in the file: disc sector 19 less 1 is file sector 18, which is audio sector 8.
    struct {
        const char* what;
        int32_t sector;
        uint8_t status;
        std::vector<uint8_t> body;
    } cases[] = {
        {"raw data as stored", 2, 0xD1, bytes(d.data, 2 * 2352, 2352)},
        {"raw data, stored byte 1 zero: header generated", 3, 0xD1,
         cat({header(3), bytes(d.data, 3 * 2352 + 16, 2336)})},
        {"before the disc: first track, unserved", -1, 0xD1, cat({header(-1), zeros(2336)})},
        {"stored pregap of audio is served from the file", 11, 0xA1, bytes(d.audio, 1 * 2352, 2352)},
        {"audio little-endian as in the bin", 13, 0xA1, bytes(d.audio, 3 * 2352, 2352)},
        {"last audio sector of track 2", 17, 0xA1, bytes(d.audio, 7 * 2352, 2352)},
        {"unstored pregap before audio", 18, 0xA1, zeros(2352)},
        {"first sector after a PREGAP command", 19, 0xA1, bytes(d.audio, 8 * 2352, 2352)},
        {"postgap of audio", 24, 0xA1, zeros(2352)},
        {"pregap before a data track", 25, 0xD1, cat({header(25), zeros(2336)})},
        {"cooked: header, 2048 stored, EDC and parity", 27, 0xD1,
         mode1_whole(cat({header(27), bytes(d.cooked, 0, 2048), zeros(288)}))},
        {"past the end: last track, unserved", 30, 0xD1, cat({header(30), zeros(2336)})},
        {"far past the end", 1000000, 0xD1, cat({header(1000000), zeros(2336)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> reply = reply_of(d.model, c.sector);
        EXPECT_EQ(reply[0], c.status);
        EXPECT_TRUE(std::equal(c.body.begin(), c.body.end(), reply.begin() + 1)) << c.sector;
        // The comparison above covers only as many bytes as the expected body has, so a body built
        // too short would pass unnoticed without this check.
        EXPECT_EQ(c.body.size(), RAW_SECTOR_BYTES);
    }
}

TEST(DiscModelReplies, GeneratedHeaderIsBcdOfSectorPlus150)
{
    // Addresses wrap at 100 minutes, which is 450000 sectors. Sector -151 plus 150 is -1, which
    // becomes 449999, or 99:59:74, the same address as sector 449849. Sector 16 gives frame 16,
    // written as 0x16 in BCD.
    struct {
        int32_t sector;
        uint8_t m, s, f;
    } cases[] = {{0, 0x00, 0x02, 0x00}, {16, 0x00, 0x02, 0x16}, {-150, 0, 0, 0},
                 {4350, 0x01, 0x00, 0x00}, {449849, 0x99, 0x59, 0x74},
                 {-151, 0x99, 0x59, 0x74}, {-300, 0x99, 0x58, 0x00}};
    for (const auto& c : cases) {
        // The array starts uninitialised, so the function has to write all 16 bytes itself.
        uint8_t h[16];
        model_sector_header(c.sector, h);
        const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        EXPECT_EQ(std::memcmp(h, sync, 12), 0);
        EXPECT_EQ(h[12], c.m) << c.sector;
        EXPECT_EQ(h[13], c.s) << c.sector;
        EXPECT_EQ(h[14], c.f) << c.sector;
        EXPECT_EQ(h[15], 1);
    }
    // Unlike the header, this text form adds no 150: 20492 sectors read as 04:33:17.
    EXPECT_EQ(msf_text(4 * 4500 + 33 * 75 + 17), "04:33:17");
}

TEST(DiscModelLoad, RejectsWhatItCannotModel)
{
    // The last field is a piece of text the error must contain, so each case has to fail for its
    // own reason and not just fail. Where it is a line number, it counts cue lines from 1.
    struct {
        const char* what;
        std::string cue;
        const char* says;
    } cases[] = {
        {"missing file", "FILE \"nope.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "nope.bin"},
        {"unknown mode", "FILE \"x.bin\" BINARY\n  TRACK 01 MODE1/2336\n    INDEX 01 00:00:00\n",
         "line 2"},
        {"no INDEX 01", "FILE \"x.bin\" BINARY\n  TRACK 01 AUDIO\n", "INDEX 01"},
        {"bad time", "FILE \"x.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:61:00\n", "line 3"},
        {"aiff file", "FILE \"x.bin\" AIFF\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", "BINARY"},
        {"wave file without RIFF", "FILE \"x.bin\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "not a RIFF WAVE file"},
        {"track past its file",
         "FILE \"x.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n",
         "does not fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        // Ten sectors of zeros serve every case. The file exists, so only the first case fails for
        // a missing one. It has no RIFF mark, and it is too short for a track starting at
        // 00:01:00, sector 75.
        write_file(dir / "x.bin", std::string(10 * 2352, 0));
        write_file(dir / "x.cue", c.cue);
        disc_model model;
        std::string error;
        EXPECT_FALSE(model.load(dir / "x.cue", error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
