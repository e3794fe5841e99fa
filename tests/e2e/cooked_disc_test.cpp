// What the disc holds, through the real server: cooked tracks come back as
// the whole sectors they were cut from, stored pregaps with their bytes, and
// a same-size swap of images never mixes them.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

struct cooked_case {
    const char* name;
    const char* image;
    spawn_transport transport;
};

void PrintTo(const cooked_case& c, std::ostream* out) { *out << c.name; }

class CookedDisc : public testing::TestWithParam<cooked_case> {};

// cooked.cue holds MODE1/2048, MODE2/2048, MODE2/2324 and MODE2/2336 tracks
// cut from the sectors that cooked-raw.cue holds whole, with correct EDC and
// parity: every reply must be the whole sector, pregaps and gaps included.
TEST_P(CookedDisc, EverySectorIsTheWholeSectorItWasCutFrom)
{
    const cooked_case& c = GetParam();
    host::disc_model whole;
    ASSERT_NO_FATAL_FAILURE(load_model("cooked-raw.cue", whole));
    served_disc disc;
    START_OR_SKIP(disc, c.transport, c.image);
    open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
    ASSERT_TRUE(opened.opened) << "open error " << int(opened.error_code);
    expect_track_list(opened.tracks, whole);
    expect_sectors_match(disc, whole, whole_disc_sectors(whole), 4);
}

const cooked_case cooked_cases[] = {
    {"default_pipes", "chd/cooked.chd", SPAWN_PIPES},
    {"default_pty", "chd/cooked.chd", SPAWN_PTY},
    {"uncompressed_pipes", "chd/cooked-none.chd", SPAWN_PIPES},
};

INSTANTIATE_TEST_SUITE_P(Images, CookedDisc, testing::ValuesIn(cooked_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reference model that verify uses rebuilds the cooked cue's sectors the
// same way: its replies for cooked.cue equal those for the whole sectors.
TEST(CookedDiscModel, RebuildsTheWholeSectors)
{
    host::disc_model cooked, whole;
    ASSERT_NO_FATAL_FAILURE(load_model("cooked.cue", cooked));
    ASSERT_NO_FATAL_FAILURE(load_model("cooked-raw.cue", whole));
    ASSERT_EQ(cooked.disc_end(), whole.disc_end());
    uint8_t a[SECTOR_REPLY_BYTES], b[SECTOR_REPLY_BYTES];
    std::string error;
    size_t differing = 0;
    for (int32_t s = -3; s < whole.disc_end() + 10; ++s) {
        ASSERT_TRUE(cooked.expected_reply(s, a, error)) << error;
        ASSERT_TRUE(whole.expected_reply(s, b, error)) << error;
        if (std::memcmp(a, b, SECTOR_REPLY_BYTES) != 0 && differing++ < 5)
            ADD_FAILURE() << "sector " << s;
    }
    EXPECT_EQ(differing, 0u);
}

// Track 5 of the cooked disc is audio whose INDEX 00 pregap holds music: the
// 75 sectors before its start are the file's first 75 frames, not silence.
TEST(StoredPregap, MusicInTheIndexZeroPregapIsServed)
{
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model("cooked.cue", model));
    const host::model_track& track = model.tracks()[4];
    ASSERT_FALSE(track.is_data());
    ASSERT_TRUE(track.pregap_stored);
    ASSERT_EQ(track.pregap, 75);
    const std::vector<uint8_t> file = file_bytes(fixture_path("cooked-05.bin"));
    ASSERT_GE(file.size(), 75u * RAW_SECTOR_BYTES);

    served_disc disc;
    START_OR_SKIP(disc, SPAWN_PIPES, "chd/cooked.chd");
    open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    ASSERT_TRUE(opened.opened);
    ASSERT_EQ(opened.tracks[4].start, track.start) << "the track list keeps INDEX 01";
    std::vector<sector_reply> replies;
    ASSERT_EQ(peer_read_sectors(disc.peer, sector_run(track.start - 75, 75), 4, false,
                                REPLY_TIMEOUT_MS, replies),
              PEER_OK);
    ASSERT_EQ(replies.size(), 75u);
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE("pregap sector " + std::to_string(i));
        EXPECT_EQ(replies[i].status_byte, SECTOR_STATUS_AUDIO);
        EXPECT_TRUE(std::equal(replies[i].data.begin(), replies[i].data.end(),
                               file.begin() + long(i * RAW_SECTOR_BYTES)));
    }
    EXPECT_NE(std::count(replies[0].data.begin(), replies[0].data.end(), 0), long(RAW_SECTOR_BYTES))
        << "the pregap should hold music";
}

std::vector<uint8_t> head_of(const std::string& path, size_t n)
{
    std::vector<uint8_t> bytes = file_bytes(path);
    bytes.resize(std::min(bytes.size(), n));
    return bytes;
}

// chdman leaves the SHA-1 fields of uncompressed images zero, so two discs of
// one layout have the same 124-byte header and size. Opening one after the
// other must still give each its own bytes.
TEST(SameSizeSwap, UncompressedImagesWithEqualHeadersKeepTheirOwnBytes)
{
    host::disc_model a, b;
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", a));
    ASSERT_NO_FATAL_FAILURE(load_model("parent.cue", b));
    const std::string image_a = fixture_path("chd/disc-none.chd");
    const std::string image_b = fixture_path("chd/parent-none.chd");
    ASSERT_EQ(file_bytes(image_a).size(), file_bytes(image_b).size());
    ASSERT_EQ(head_of(image_a, 124), head_of(image_b, 124)) << "the case needs equal headers";

    served_disc disc;
    START_OR_SKIP(disc, SPAWN_PIPES, "chd/disc-none.chd");
    const struct {
        const std::string& image;
        const host::disc_model& model;
        const char* name;
    } steps[] = {{image_a, a, "A"}, {image_b, b, "B"}, {image_a, a, "A again"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::string error;
        ASSERT_TRUE(peer_load_image(disc.peer, step.image, &error)) << error;
        open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
        ASSERT_TRUE(opened.opened);
        expect_sectors_match(disc, step.model, whole_disc_sectors(step.model), 4);
    }
}

}  // namespace
