// A served disc, sector for sector: the track list and every reply equal what
// the source cue/bin says, for each codec and over both transports.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// One row of the table below. The image is what the server reads and the cue is what its answers
// are compared with, so both must describe the same disc or every comparison fails.
struct disc_case {
    const char* name;
    const char* image;
    const char* cue;
    spawn_transport transport;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const disc_case& c, std::ostream* out) { *out << c.name; }

class ServedDisc : public testing::TestWithParam<disc_case> {};

// Not a DiscTest: the images come from two different discs.
TEST_P(ServedDisc, TrackListAndEverySectorMatchTheSource)
{
    const disc_case& c = GetParam();
    host::disc_model model;
    // A fatal failure inside a helper returns only from that helper; the wrapper ends the test
    // too, so no server is started without a model.
    ASSERT_NO_FATAL_FAILURE(load_model(c.cue, model));
    served_disc disc;
    START_OR_SKIP(disc, c.transport, c.image);

    open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    // The status tells whether the exchange completed, not whether the disc opened: a refused open
    // also ends in PEER_OK, hence the separate check of opened.
    ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
    ASSERT_TRUE(opened.opened) << "open error " << int(opened.error_code);
    expect_track_list(opened.tracks, model);
    expect_sectors_match(disc, model, whole_disc_sectors(model), 4);
}

const disc_case disc_cases[] = {
    {"default_pty", "chd/disc-default.chd", "disc.cue", SPAWN_PTY},
    {"default_pipes", "chd/disc-default.chd", "disc.cue", SPAWN_PIPES},
    {"cdlz_pipes", "chd/disc-cdlz.chd", "disc.cue", SPAWN_PIPES},
    {"cdzl_pipes", "chd/disc-cdzl.chd", "disc.cue", SPAWN_PIPES},
    {"cdfl_pty", "chd/disc-cdfl.chd", "disc.cue", SPAWN_PTY},
    {"uncompressed_pipes", "chd/disc-none.chd", "disc.cue", SPAWN_PIPES},
    {"four_frame_hunks_pipes", "chd/disc-hs4.chd", "disc.cue", SPAWN_PIPES},
    {"mode1_2048_pty", "chd/iso.chd", "iso.cue", SPAWN_PTY},
    {"mode1_2048_pipes", "chd/iso.chd", "iso.cue", SPAWN_PIPES},
};

// The name becomes part of the test's name, so it must be unique among the rows and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Images, ServedDisc, testing::ValuesIn(disc_cases),
                         [](const auto& info) { return std::string(info.param.name); });

using ServedDiscOrder = DiscTest;

TEST_F(ServedDiscOrder, RandomOrderGivesTheSameBytes)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    std::vector<int32_t> sectors = whole_disc_sectors(model);
    // The fixed seed repeats the same order on every run with the same standard library, so a
    // failure can be reproduced.
    std::shuffle(sectors.begin(), sectors.end(), std::mt19937(20261220));
    expect_sectors_match(disc, model, sectors, 6);
}

TEST_F(ServedDiscOrder, GapFilledReadsAnswerTheSkippedSectorsInOrder)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    // Across the boundary of tracks 1 and 2, the data tracks.
    const int32_t base = model.tracks()[1].start - 3;
    ASSERT_EQ(peer_flush(disc.peer, 1, REPLY_TIMEOUT_MS).status, PEER_OK);  // no previous sector

    // The gap is counted from the previous step's request: after base + 3, a request for base + 8
    // skips four sectors and yields five replies.
    struct step {
        int32_t request;
        std::vector<int32_t> answered;
    };
    const step steps[] = {
        {base, {base}},
        {base + 3, {base + 1, base + 2, base + 3}},                        // two skipped
        {base + 8, {base + 4, base + 5, base + 6, base + 7, base + 8}},    // four: the most
        {base + 14, {base + 14}},                                          // five: none filled
        {base + 15, {base + 15}},
        {base + 2, {base + 2}},                                            // backwards
    };
    std::vector<int32_t> expected;
    // Every request is written before a reply is read. The six steps expect 1 + 3 + 5 + 1 + 1 + 1
    // = 12 replies.
    for (const step& s : steps) {
        peer_send_raw(disc.peer, encode_read_sector(s.request, true));
        expected.insert(expected.end(), s.answered.begin(), s.answered.end());
    }
    std::vector<sector_reply> replies;
    for (size_t i = 0; i < expected.size(); ++i) {
        replies.push_back(peer_wait_sector(disc.peer, REPLY_TIMEOUT_MS));
        ASSERT_EQ(replies.back().status, PEER_OK) << "reply " << i;
    }
    EXPECT_EQ(count_mismatches(model, expected, replies), 0u);
    // The loop above stops at the twelfth reply, so a surplus one shows up only by listening on.
    peer_unit extra;
    EXPECT_EQ(peer_wait_unit(disc.peer, extra, 300), PEER_TIMEOUT) << "more replies than requests";
}

}  // namespace
