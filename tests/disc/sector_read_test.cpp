// read_sector on the request worker's side alone: the test's own disc state is
// set up by hand (no decoder runs), the reply is caught on a pipe bound over
// descriptor 1. Only cases that never wait for a decode are run here; the
// waits are covered end to end against the real server.

#include "disc/disc_state.h"
#include "disc/sector_assembly.h"
#include "disc/sector_convert.h"
#include "disc/track_table.h"
#include "kalvo_wire.h"

#include "cdrom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t FRAMES_PER_HUNK = 4;
constexpr uint32_t HUNK_BYTES = FRAMES_PER_HUNK * CHD_FRAME_BYTES;
constexpr uint32_t TOTAL_HUNKS = 100;
constexpr int32_t NONE = INT32_MIN;  // "left as it was" in the tables below

// Stored byte j of frame k of hunk h: distinct per hunk and frame, never 0
// at byte 1, so a raw sector keeps its stored sync.
uint8_t stored_byte(int32_t h, uint32_t k, uint32_t j)
{
    return uint8_t(1 + (uint32_t(h) * 31 + k * 7 + j * 13) % 251);
}

class SectorRead : public testing::Test {
protected:
    void SetUp() override
    {
        buffers.assign(HUNK_SLOTS, std::vector<uint8_t>(HUNK_BYTES, 0));
        for (int i = 0; i < HUNK_SLOTS; ++i)
            d.hunk_cache[i] = {-1, 0, buffers[size_t(i)].data()};
        d.current_image = reinterpret_cast<chd_file*>(&image_stand_in);
        d.image_hunkbytes = HUNK_BYTES;
        d.image_totalhunks = TOTAL_HUNKS;
        d.frames_per_hunk = FRAMES_PER_HUNK;
        d.lru_clock = 1000;
        d.demand_hunk = -1;
        d.prefetch_hunk = -1;
        d.decoding_hunk = -1;
        d.track_count = 0;
    }

    void TearDown() override
    {
        for (hunk_slot& slot : d.hunk_cache)
            slot = {};
        d.current_image = nullptr;
        d.track_count = 0;
    }

    void set_tracks(std::vector<track_entry> tracks)
    {
        for (size_t i = 0; i < tracks.size(); ++i)
            d.track_table[i] = tracks[i];
        d.track_count = int(tracks.size());
    }

    // Puts hunk h into the next free slot with its stored pattern.
    int cache_hunk(int32_t h)
    {
        int slot = d.find_slot(-1);
        EXPECT_GE(slot, 0);
        d.hunk_cache[slot].hunk = h;
        d.hunk_cache[slot].stamp = uint32_t(10 + slot);
        for (uint32_t k = 0; k < FRAMES_PER_HUNK; ++k)
            for (uint32_t j = 0; j < CHD_FRAME_BYTES; ++j)
                d.hunk_cache[slot].buffer[k * CHD_FRAME_BYTES + j] = stored_byte(h, k, j);
        return slot;
    }

    // The reply read_sector writes for s.
    std::vector<uint8_t> reply_of(int32_t s)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return {};
        std::fflush(stdout);
        int saved = dup(1);
        dup2(fds[1], 1);
        read_sector(d, s);
        dup2(saved, 1);
        close(saved);
        close(fds[1]);
        std::vector<uint8_t> reply(SECTOR_REPLY_BYTES + 1);
        size_t got = 0;
        for (ssize_t r; got < reply.size() && (r = read(fds[0], reply.data() + got,
                                                         reply.size() - got)) > 0;)
            got += size_t(r);
        close(fds[0]);
        reply.resize(got);
        return reply;
    }

    disc_state d;
    int image_stand_in = 0;
    std::vector<std::vector<uint8_t>> buffers;
};

// A mode 1 track from sector 0 on, stored from frame 0: sector 4h is frame 0
// of hunk h.
const track_entry DATA_TRACK{0, 400, 400, 0, TRACK_MODE1};

struct prefetch_case {
    const char* name;
    int32_t hunk;                // hunk of the sector read
    std::vector<int32_t> ahead;  // k of the cached hunks hunk + k
    int32_t decoding;            // k of the hunk being decoded, or NONE
    int32_t expected;            // k that prefetch_hunk names afterwards, or NONE
};

void PrintTo(const prefetch_case& c, std::ostream* out) { *out << c.name; }

class Prefetch : public SectorRead, public testing::WithParamInterface<prefetch_case> {};

TEST_P(Prefetch, AsksForTheFirstMissingHunkAheadUnlessItIsBeingDecoded)
{
    const prefetch_case& c = GetParam();
    set_tracks({DATA_TRACK});
    const int slot = cache_hunk(c.hunk);
    for (int32_t k : c.ahead)
        cache_hunk(c.hunk + k);
    if (c.decoding != NONE)
        d.decoding_hunk = c.hunk + c.decoding;
    d.prefetch_hunk = 77;  // an earlier request, replaced only by a new one
    const uint32_t clock = d.lru_clock;
    const uint32_t sent = d.counters.sectors_sent.load();

    const std::vector<uint8_t> reply = reply_of(c.hunk * int32_t(FRAMES_PER_HUNK) + 1);
    ASSERT_EQ(reply.size(), SECTOR_REPLY_BYTES);
    EXPECT_EQ(reply[0], SECTOR_STATUS_DATA);
    EXPECT_EQ(reply[1 + 16], stored_byte(c.hunk, 1, 0)) << "frame 1 of the hunk";
    EXPECT_EQ(d.prefetch_hunk, c.expected == NONE ? 77 : c.hunk + c.expected);
    // A cached hunk is taken without a demand, and its slot gets the next stamp.
    EXPECT_EQ(d.demand_hunk, -1);
    EXPECT_EQ(d.lru_clock, clock + 1);
    EXPECT_EQ(d.hunk_cache[slot].stamp, clock + 1);
    EXPECT_EQ(d.counters.sectors_sent.load(), sent + 1);
}

const prefetch_case prefetch_cases[] = {
    {"next_hunk_missing", 10, {}, NONE, 1},
    {"fourth_missing", 10, {1, 2, 3}, NONE, 4},
    {"fourth_being_decoded", 10, {1, 2, 3}, 4, NONE},
    {"search_stops_at_the_one_being_decoded", 10, {1, 2, 3, 5}, 4, NONE},
    {"decoding_a_later_one", 10, {1}, 4, 2},
    {"all_six_cached", 10, {1, 2, 3, 4, 5, 6}, NONE, NONE},
    {"past_the_last_hunk_asked_anyway", int32_t(TOTAL_HUNKS) - 1, {}, NONE, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, Prefetch, testing::ValuesIn(prefetch_cases),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<uint8_t> header_then_zeros(int32_t s, uint8_t mode = 1)
{
    std::vector<uint8_t> sector(RAW_SECTOR_BYTES, 0);
    write_sector_header(sector.data(), s, mode);
    return sector;
}

void put_edc(std::vector<uint8_t>& sector, size_t from, size_t to)
{
    uint32_t edc = cdrom_edc(sector.data() + from, to - from);
    for (int i = 0; i < 4; ++i)
        sector[to + i] = uint8_t(edc >> (8 * i));
}

// The sector a drive reads where the image stores frame as kind: the stored
// bytes in place, the rest as ECMA-130 lays a sector out.
std::vector<uint8_t> disc_sector(track_kind kind, const uint8_t* frame, int32_t s)
{
    std::vector<uint8_t> sector(RAW_SECTOR_BYTES, 0);
    auto subheader = [&](uint8_t submode) {
        for (size_t at : {16, 20})
            sector[at + 2] = submode;
    };
    switch (kind) {
    case TRACK_AUDIO:
        copy_audio_swapped(sector.data(), frame);
        break;
    case TRACK_RAW:
    case TRACK_MODE2_RAW:
        std::copy(frame, frame + RAW_SECTOR_BYTES, sector.begin());
        break;
    case TRACK_MODE1:
        sector = header_then_zeros(s, 1);
        std::copy(frame, frame + 2048, sector.begin() + 16);
        put_edc(sector, 0, 2064);
        cdrom_ecc_generate(sector.data());
        break;
    case TRACK_MODE2:
        sector = header_then_zeros(s, 2);
        std::copy(frame, frame + 2336, sector.begin() + 16);
        break;
    case TRACK_MODE2_FORM1:
        sector = header_then_zeros(s, 2);
        subheader(0x08);
        std::copy(frame, frame + 2048, sector.begin() + 24);
        put_edc(sector, 16, 2072);
        cdrom_ecc_generate(sector.data());
        break;
    case TRACK_MODE2_FORM2:
        sector = header_then_zeros(s, 2);
        subheader(0x20);
        std::copy(frame, frame + 2324, sector.begin() + 24);
        put_edc(sector, 16, 2348);
        break;
    }
    return sector;
}

struct kind_case {
    track_kind kind;
    uint8_t status;
};

const kind_case every_kind[] = {
    {TRACK_AUDIO, SECTOR_STATUS_AUDIO},      {TRACK_MODE1, SECTOR_STATUS_DATA},
    {TRACK_RAW, SECTOR_STATUS_DATA},         {TRACK_MODE2_RAW, SECTOR_STATUS_DATA},
    {TRACK_MODE2, SECTOR_STATUS_DATA},       {TRACK_MODE2_FORM1, SECTOR_STATUS_DATA},
    {TRACK_MODE2_FORM2, SECTOR_STATUS_DATA},
};

// Every kind, from a frame in the middle of a hunk of a track that starts
// behind a pregap.
TEST_F(SectorRead, RebuildsTheStoredFrameByTrackKind)
{
    // Sector 155 is frame 6 + 5 = 11: frame 3 of hunk 2.
    const int32_t s = 155;
    const uint32_t k = 3;
    const int32_t h = 2;
    const int slot = cache_hunk(h);
    const uint8_t* frame = d.hunk_cache[slot].buffer + k * CHD_FRAME_BYTES;

    for (const kind_case& c : every_kind) {
        SCOPED_TRACE("kind " + std::to_string(int(c.kind)));
        set_tracks({{150, 400, 250, 6, c.kind}});
        const std::vector<uint8_t> reply = reply_of(s);
        ASSERT_EQ(reply.size(), SECTOR_REPLY_BYTES);
        EXPECT_EQ(reply[0], c.status);
        const std::vector<uint8_t> expected = disc_sector(c.kind, frame, s);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply.begin() + 1));
    }

    // A raw frame stored without its sync (byte 1 zero) gets the generated
    // header of its mode; the rest stays as stored.
    d.hunk_cache[slot].buffer[k * CHD_FRAME_BYTES + 1] = 0;
    for (uint8_t mode : {1, 2}) {
        SCOPED_TRACE("raw, mode " + std::to_string(mode));
        set_tracks({{150, 400, 250, 6, mode == 1 ? TRACK_RAW : TRACK_MODE2_RAW}});
        std::vector<uint8_t> headed(frame, frame + RAW_SECTOR_BYTES);
        write_sector_header(headed.data(), s, mode);
        const std::vector<uint8_t> reply = reply_of(s);
        ASSERT_EQ(reply.size(), SECTOR_REPLY_BYTES);
        EXPECT_EQ(reply[0], SECTOR_STATUS_DATA);
        EXPECT_TRUE(std::equal(headed.begin(), headed.end(), reply.begin() + 1));
    }
}

// A stored pregap is served from the frames in front of the track's first
// one, rebuilt by the pregap's kind; the status stays the track's.
TEST_F(SectorRead, StoredPregapIsServedByItsOwnKind)
{
    // The track starts at sector 160 at frame 10 behind a 6-sector stored
    // pregap (frames 4 to 9): sector 157 is frame 7, frame 3 of hunk 1, and
    // sector 153 (frame 3) lies in front of the stored pregap.
    const int slot = cache_hunk(1);
    cache_hunk(0);
    const uint8_t* frame = d.hunk_cache[slot].buffer + 3 * CHD_FRAME_BYTES;
    for (const kind_case& c : every_kind) {
        SCOPED_TRACE("pregap kind " + std::to_string(int(c.kind)));
        track_entry track{160, 400, 240, 10, TRACK_MODE2_FORM1, 6, c.kind};
        set_tracks({track});
        std::vector<uint8_t> reply = reply_of(157);
        ASSERT_EQ(reply.size(), SECTOR_REPLY_BYTES);
        EXPECT_EQ(reply[0], SECTOR_STATUS_DATA);
        const std::vector<uint8_t> expected = disc_sector(c.kind, frame, 157);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply.begin() + 1));

        reply = reply_of(153);
        ASSERT_EQ(reply.size(), SECTOR_REPLY_BYTES);
        const std::vector<uint8_t> unserved = header_then_zeros(153, 2);
        EXPECT_TRUE(std::equal(unserved.begin(), unserved.end(), reply.begin() + 1));
    }
}

struct unserved_case {
    const char* name;
    std::vector<track_entry> tracks;
    bool image_open;
    int32_t sector;
    uint8_t status;
    bool header;  // generated header in front of the zeros
    uint8_t mode = 1;
};

void PrintTo(const unserved_case& c, std::ostream* out) { *out << c.name; }

class Unserved : public SectorRead, public testing::WithParamInterface<unserved_case> {};

// None of these may wait for the decoder (none runs here) or read outside a
// buffer: each gets its zero reply at once, and no hunk is asked for.
TEST_P(Unserved, IsAnsweredAtOnceWithZeroData)
{
    const unserved_case& c = GetParam();
    set_tracks(c.tracks);
    if (!c.image_open)
        d.current_image = nullptr;
    for (int32_t h = 0; h < HUNK_SLOTS; ++h)
        cache_hunk(h);
    const uint32_t clock = d.lru_clock;
    const uint32_t sent = d.counters.sectors_sent.load();

    const std::vector<uint8_t> reply = reply_of(c.sector);
    ASSERT_EQ(reply.size(), SECTOR_REPLY_BYTES);
    EXPECT_EQ(reply[0], c.status);
    const std::vector<uint8_t> expected =
        c.header ? header_then_zeros(c.sector, c.mode) : std::vector<uint8_t>(RAW_SECTOR_BYTES, 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply.begin() + 1));
    EXPECT_EQ(d.demand_hunk, -1);
    EXPECT_EQ(d.prefetch_hunk, -1);
    EXPECT_EQ(d.lru_clock, clock);
    EXPECT_EQ(d.counters.sectors_sent.load(), sent + 1);
}

const track_entry AUDIO_AFTER_DATA{550, 900, 350, 400, TRACK_AUDIO};

const unserved_case unserved_cases[] = {
    {"no_tracks", {}, true, 16, SECTOR_STATUS_AUDIO, false},
    {"no_image", {DATA_TRACK}, false, 16, SECTOR_STATUS_DATA, true},
    {"data_pregap", {{150, 400, 250, 0, TRACK_MODE1}}, true, 149, SECTOR_STATUS_DATA, true},
    {"audio_pregap_after_data", {DATA_TRACK, AUDIO_AFTER_DATA}, true, 500, SECTOR_STATUS_AUDIO,
     false},
    {"data_postgap", {{0, 450, 400, 0, TRACK_RAW}, AUDIO_AFTER_DATA}, true, 420,
     SECTOR_STATUS_DATA, true},
    {"past_the_last_track", {DATA_TRACK}, true, 401, SECTOR_STATUS_DATA, true},
    // Mode 2 tracks carry mode byte 2 in the header of what they do not serve.
    {"mode2_pregap", {{150, 400, 250, 0, TRACK_MODE2_FORM1}}, true, 149, SECTOR_STATUS_DATA, true, 2},
    {"mode2_raw_postgap", {{0, 450, 400, 0, TRACK_MODE2_RAW}, AUDIO_AFTER_DATA}, true, 420,
     SECTOR_STATUS_DATA, true, 2},
    {"mode2_past_the_end", {{0, 400, 400, 0, TRACK_MODE2}}, true, 401, SECTOR_STATUS_DATA, true, 2},
    {"form2_no_image", {{0, 400, 400, 0, TRACK_MODE2_FORM2}}, false, 16, SECTOR_STATUS_DATA, true, 2},
    {"far_below_the_disc", {DATA_TRACK}, true, INT32_MIN, SECTOR_STATUS_DATA, true},
    // Metadata that claims more frames than the image stores.
    {"hunk_beyond_the_image", {{0, 1000, 1000, 0, TRACK_MODE1}}, true,
     int32_t(TOTAL_HUNKS * FRAMES_PER_HUNK), SECTOR_STATUS_DATA, true},
    // Hostile numbers from the metadata text.
    {"negative_frame_offset", {{0, 400, 400, -8, TRACK_MODE1}}, true, 3, SECTOR_STATUS_DATA,
     true},
    {"largest_frame_offset", {{0, 400, 400, INT32_MAX, TRACK_AUDIO}}, true, 0,
     SECTOR_STATUS_AUDIO, false},
    {"negative_length", {{0, 400, -5, 0, TRACK_MODE1}}, true, 0, SECTOR_STATUS_DATA, true},
    // s − start does not fit in 32 bits: the served range is judged exactly.
    {"distance_beyond_32_bits", {{INT32_MIN, INT32_MAX, INT32_MAX, 0, TRACK_MODE1}}, true,
     INT32_MAX - 1, SECTOR_STATUS_DATA, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Unserved, testing::ValuesIn(unserved_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A hunk number past INT32_MAX (an image of more than 2^31 hunks) reads as a
// negative number, which the decoder never takes as a demand: it is answered
// at once, not waited for.
TEST_F(SectorRead, HunkNumberBeyondTheSignedRangeIsNotWaitedFor)
{
    d.frames_per_hunk = 1;
    d.image_hunkbytes = CHD_FRAME_BYTES;
    d.image_totalhunks = UINT32_MAX;
    set_tracks({{0, 400, 400, INT32_MIN, TRACK_RAW}});  // sector 0 is hunk 2^31

    const std::vector<uint8_t> reply = reply_of(0);
    ASSERT_EQ(reply.size(), SECTOR_REPLY_BYTES);
    EXPECT_EQ(reply[0], SECTOR_STATUS_DATA);
    const std::vector<uint8_t> expected = header_then_zeros(0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply.begin() + 1));
    EXPECT_EQ(d.demand_hunk, -1);
}

}  // namespace
