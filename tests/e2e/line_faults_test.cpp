// Faults on the line and in the image: the served bytes stay exact, and no
// fault turns into a multi-second stall.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Both transports read the whole disc: a lost chunk costs about one round
// trip (a gap report, or a short quiet time when the lost chunk was the last).
struct fault_case {
    const char* name;
    spawn_transport transport;
    int32_t sectors;  // from sector 0; 0 for the whole disc
};

void PrintTo(const fault_case& c, std::ostream* out) { *out << c.name; }

class LostAndDamagedChunks : public DiscTest, public testing::WithParamInterface<fault_case> {};

TEST_P(LostAndDamagedChunks, StillGiveExactSectors)
{
    peer_faults faults;
    faults.drop = 0.02;
    faults.corrupt = 0.01;
    OPEN_DISC_OR_SKIP(GetParam().transport, "chd/disc-cdlz.chd", faults);
    const int32_t count = GetParam().sectors;
    expect_sectors_match(disc, model, count ? sector_run(0, count) : whole_disc_sectors(model), 4);

    EXPECT_GT(disc.peer.counters.frames_dropped, 0u);
    EXPECT_GT(disc.peer.counters.frames_corrupted, 0u);
    stats_result stats = peer_stats(disc.peer, REPLY_TIMEOUT_MS);
    ASSERT_EQ(stats.status, PEER_OK);
    EXPECT_GT(stats.stats.resend_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, LostAndDamagedChunks,
                         testing::Values(fault_case{"pipes", SPAWN_PIPES, 0},
                                         fault_case{"pty", SPAWN_PTY, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// More requests than the command queue holds arrive together while their
// hunk is being fetched: the file data behind them must still be read.
using RequestBurst = DiscTest;

TEST_F(RequestBurst, DuringAFetchIsServedWithoutAStall)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-cdlz.chd");

    for (int32_t first : {model.tracks()[2].start, model.tracks()[0].start + 600}) {
        SCOPED_TRACE("burst at " + std::to_string(first));
        const std::vector<int32_t> sectors = sector_run(first, 40);
        std::vector<uint8_t> burst;
        for (int32_t s : sectors) {
            std::vector<uint8_t> frame = encode_read_sector(s, false);
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        const int64_t start = peer_now_us();
        peer_send_raw(disc.peer, burst);
        std::vector<sector_reply> replies;
        for (size_t i = 0; i < sectors.size(); ++i) {
            replies.push_back(peer_wait_sector(disc.peer, REPLY_TIMEOUT_MS));
            ASSERT_EQ(replies.back().status, PEER_OK) << "reply " << i;
        }
        // A stalled receiver shows as the 9.3 s give-up of the range transfer.
        EXPECT_LT(peer_now_us() - start, 3000000);
        EXPECT_EQ(count_mismatches(model, sectors, replies), 0u);
    }
}

// A host that breaks the in-flight limit: more sector requests than the
// queue and its overflow ring hold, written back to back while it answers
// every range request at once. The server keeps reading the line, so the file
// data behind the requests arrives; the requests beyond what it holds get no
// reply and are counted in the statistics.
constexpr size_t FLOOD_REQUESTS = 4200;
constexpr int64_t FLOOD_GAP_MAX_US = 3000000;

// The sectors of the flood: the disc's served sectors that carry data, over
// and over, so that a reply zero-filled by a stall matches no request.
std::vector<int32_t> flood_sectors(const host::disc_model& model)
{
    std::vector<int32_t> with_data;
    uint8_t reply[SECTOR_REPLY_BYTES];
    std::string error;
    for (int32_t s = 0; s < model.disc_end(); ++s)
        if (model.expected_reply(s, reply, error) &&
            std::any_of(reply + 1 + 16, reply + SECTOR_REPLY_BYTES, [](uint8_t b) { return b != 0; }))
            with_data.push_back(s);
    std::vector<int32_t> sectors;
    for (size_t i = 0; !with_data.empty() && i < FLOOD_REQUESTS; ++i)
        sectors.push_back(with_data[i % with_data.size()]);
    return sectors;
}

// The requested sector each reply answers, in order: the first one from the
// previous reply's on that the reply equals, since dropped requests leave no
// trace but their missing reply. A reply that equals none keeps the next
// request, for count_mismatches to report.
std::vector<int32_t> answered_sectors(const host::disc_model& model, const std::vector<int32_t>& sectors,
                                      const std::vector<sector_reply>& replies)
{
    std::vector<int32_t> answered;
    uint8_t expected[SECTOR_REPLY_BYTES];
    std::string error;
    size_t next = 0;
    for (const sector_reply& got : replies) {
        size_t at = next;
        while (at < sectors.size() &&
               !(model.expected_reply(sectors[at], expected, error) && got.status_byte == expected[0] &&
                 std::memcmp(got.data.data(), expected + 1, RAW_SECTOR_BYTES) == 0))
            ++at;
        if (at == sectors.size())
            at = std::min(next, sectors.size() - 1);
        answered.push_back(sectors[at]);
        next = at + 1;
    }
    return answered;
}

// The commands dropped between two statistics replies, from their input-lost
// field: the driver's overruns plus the dropped commands, 0xFFFF while the
// former are unknown and nothing was dropped.
uint32_t commands_dropped_between(const server_stats& before, const server_stats& after)
{
    if (before.input_lost == 0xFFFF)
        return after.input_lost == 0xFFFF ? 0 : after.input_lost;
    return uint32_t(after.input_lost - before.input_lost);
}

// Every request frame back to back, one command each (no gap fill), then a
// statistics request: the receiver answers it once every request before it
// was queued or dropped.
std::vector<uint8_t> flood_bytes(const std::vector<int32_t>& sectors)
{
    std::vector<uint8_t> bytes;
    for (int32_t s : sectors) {
        std::vector<uint8_t> frame = encode_read_sector(s, false);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    const std::vector<uint8_t> stats_request = encode_frame(MSG_STATS, nullptr, 0);
    bytes.insert(bytes.end(), stats_request.begin(), stats_request.end());
    return bytes;
}

struct flood_outcome {
    peer_status status = PEER_OK;
    std::vector<sector_reply> replies;
    bool counted = false;  // the statistics reply came
    uint32_t dropped = 0;
    int64_t longest_gap_us = 0;  // between replies, the first one from the flood's start
};

// Sends the flood and takes the replies until they and the dropped commands
// account for every request (or a wait for the next unit runs out).
flood_outcome take_flood(peer_connection& peer, const std::vector<int32_t>& sectors, const server_stats& before)
{
    flood_outcome out;
    int64_t last_us = peer_now_us();
    peer_send_raw(peer, flood_bytes(sectors));
    while (!out.counted || out.replies.size() + out.dropped < sectors.size()) {
        sector_reply reply = peer_wait_sector(peer, REPLY_TIMEOUT_MS);
        const peer_unit& other = peer.last_unexpected;
        if (reply.status == PEER_UNEXPECTED && other.type == MSG_STATS_REPLY &&
            other.payload.size() == STATS_REPLY_BYTES) {
            out.counted = true;
            out.dropped = commands_dropped_between(before, decode_stats(other.payload.data()));
            continue;
        }
        if (reply.status != PEER_OK) {
            out.status = reply.status;
            break;
        }
        out.longest_gap_us = std::max(out.longest_gap_us, reply.time_us - last_us);
        last_us = reply.time_us;
        out.replies.push_back(reply);
    }
    return out;
}

// No data after the sync and header: what a sector whose hunk never came
// carries.
bool zero_filled(const sector_reply& reply)
{
    return std::all_of(reply.data.begin() + 16, reply.data.end(), [](uint8_t b) { return b == 0; });
}

class RequestFlood : public DiscTest, public testing::WithParamInterface<spawn_transport> {};

TEST_P(RequestFlood, BeyondTheQueueIsDroppedAndCountedWithoutAStall)
{
    OPEN_DISC_OR_SKIP(GetParam(), "chd/disc-default.chd");
    const stats_result before = peer_stats(disc.peer, REPLY_TIMEOUT_MS);
    ASSERT_EQ(before.status, PEER_OK);
    const std::vector<int32_t> sectors = flood_sectors(model);
    ASSERT_EQ(sectors.size(), FLOOD_REQUESTS);

    const flood_outcome flood = take_flood(disc.peer, sectors, before.stats);
    const std::vector<sector_reply>& replies = flood.replies;
    const auto zeros = size_t(std::count_if(replies.begin(), replies.end(), zero_filled));
    SCOPED_TRACE(testing::Message() << replies.size() << " replies, " << zeros << " zero-filled, "
                                    << flood.dropped << " dropped, longest gap "
                                    << flood.longest_gap_us / 1000 << " ms");
    ASSERT_EQ(flood.status, PEER_OK) << peer_status_name(flood.status);
    EXPECT_EQ(replies.size() + flood.dropped, sectors.size());
    EXPECT_GT(flood.dropped, 0u) << "the flood never went beyond what the server holds";
    EXPECT_EQ(zeros, 0u);
    EXPECT_EQ(count_mismatches(model, answered_sectors(model, sectors, replies), replies), 0u);
    EXPECT_LT(flood.longest_gap_us, FLOOD_GAP_MAX_US);
    peer_unit late;
    EXPECT_EQ(peer_wait_unit(disc.peer, late, 200), PEER_TIMEOUT) << "a reply beyond the count";

    // The server serves on as before, and the count stays.
    const stats_result again = peer_stats(disc.peer, REPLY_TIMEOUT_MS);
    ASSERT_EQ(again.status, PEER_OK);
    EXPECT_EQ(commands_dropped_between(before.stats, again.stats), flood.dropped);
    expect_sectors_match(disc, model, sector_run(model.tracks()[0].start + 300, 8), 4);
}

INSTANTIATE_TEST_SUITE_P(Transports, RequestFlood, testing::Values(SPAWN_PIPES, SPAWN_PTY),
                         [](const auto& info) { return info.param == SPAWN_PTY ? "pty" : "pipes"; });

// Plays the host itself: every range is served damaged (a data byte flipped,
// the frame checksum valid) the first damaged_answers times its middle byte
// is asked for, and intact after that. Counting by byte rather than by range
// start keeps the count when a prefetch's pieces are cut differently the
// second time.
struct damaging_host {
    std::vector<uint8_t> image;
    int damaged_answers = 1;
    // Each answer damaged elsewhere in its range and with another value, as a
    // line would damage it; else always at the middle, with the same value.
    bool damage_moves = false;
    uint32_t answers = 0;
    size_t log_seen = 0;
    std::map<uint32_t, int> asked;  // requests per range offset
    std::vector<file_range> served;  // every range asked for so far

    int times_served(uint32_t at) const
    {
        int n = 0;
        for (const file_range& r : served)
            n += at >= r.offset && at - r.offset < r.length;
        return n;
    }

    // Loads the image up front: a slow load while the server waits for a
    // range would bring a re-request, counted here as one more ask.
    damaging_host(const std::string& image_name, int damaged)
        : image(file_bytes(fixture_path(image_name))), damaged_answers(damaged)
    {
    }

    // Takes over file serving from the library from now on.
    void take_over(peer_connection& peer)
    {
        log_seen = peer.file_request_log.size();
        peer.faults.silent = true;
    }

    void serve(peer_connection& peer)
    {
        for (; log_seen < peer.file_request_log.size(); ++log_seen) {
            const file_range range = peer.file_request_log[log_seen].range;
            ++asked[range.offset];
            const uint32_t middle = range.offset + range.length / 2;
            const int times = times_served(middle);
            const bool damage = times < damaged_answers && range.length > 1;
            ++answers;
            const uint32_t at = damage_moves ? range.offset + (range.length / 2 + answers * 7919) % range.length
                                             : middle;
            const uint8_t flip = damage_moves ? uint8_t(1 + answers % 255) : 0x5A;
            served.push_back(range);
            for (const file_range& piece : cut_file_range(range, image.size())) {
                std::vector<uint8_t> data(image.begin() + piece.offset,
                                          image.begin() + piece.offset + piece.length);
                if (damage && at >= piece.offset && at < piece.offset + piece.length)
                    data[at - piece.offset] ^= flip;
                peer_send_raw(peer, encode_file_data(piece.offset, data.data(), data.size()));
            }
        }
    }

    // Reads the sectors with window requests in flight, serving meanwhile.
    bool read(peer_connection& peer, const std::vector<int32_t>& sectors, size_t window,
              std::vector<sector_reply>& replies)
    {
        size_t sent = 0;
        const int64_t deadline = peer_now_us() + 120000000;
        while (replies.size() < sectors.size() && peer_now_us() < deadline) {
            for (; sent < sectors.size() && sent - replies.size() < window; ++sent)
                peer_send_raw(peer, encode_read_sector(sectors[sent], false));
            if (peer_pump(peer, 5) != PEER_OK)
                return false;
            serve(peer);
            while (peer_units_waiting(peer) > 0) {
                replies.push_back(peer_wait_sector(peer, 0));
                if (replies.back().status != PEER_OK)
                    return false;
            }
        }
        return replies.size() == sectors.size();
    }
};

using DamagedChunk = DiscTest;

// Every range is damaged the first n times it is served: while the host keeps
// answering, a hunk is fetched afresh until it decodes, four attempts in all.
class DamagedAnswers : public DiscTest, public testing::WithParamInterface<int> {};

TEST_P(DamagedAnswers, WithAValidChecksumAreFetchedAgainUntilTheDecodeSucceeds)
{
    damaging_host host("chd/disc-cdlz.chd", GetParam());
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-cdlz.chd");
    // Let the decode of hunk 0 that every open starts finish first.
    ASSERT_EQ(peer_read_sector(disc.peer, 0, false, REPLY_TIMEOUT_MS).status, PEER_OK);
    host.take_over(disc.peer);
    const std::vector<int32_t> sectors = whole_disc_sectors(model);
    std::vector<sector_reply> replies;
    ASSERT_TRUE(host.read(disc.peer, sectors, 4, replies)) << replies.size() << " replies";
    EXPECT_EQ(count_mismatches(model, sectors, replies), 0u);

    size_t fetched_again = 0;
    for (const auto& [offset, times] : host.asked)
        fetched_again += times >= GetParam() + 1;
    EXPECT_GT(fetched_again, host.asked.size() / 2) << "decodes of damaged hunks were not retried";
}

INSTANTIATE_TEST_SUITE_P(Times, DamagedAnswers, testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_damaged"; });

// Every answer is damaged, each time in another place: no fetch decodes, but
// the byte-wise vote of three fetches does (of four, where a prefetch's
// pieces put two damaged bytes of three fetches in one place), so every
// sector is exact.
TEST_F(DamagedChunk, EveryTimeElsewhereDecodesFromTheVoteOfThreeFetches)
{
    damaging_host host("chd/disc-cdlz.chd", 1 << 30);
    host.damage_moves = true;
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-cdlz.chd");
    ASSERT_EQ(peer_read_sector(disc.peer, 0, false, REPLY_TIMEOUT_MS).status, PEER_OK);
    host.take_over(disc.peer);
    const std::vector<int32_t> sectors = sector_run(model.tracks()[0].start + 400, 200);
    std::vector<sector_reply> replies;
    ASSERT_TRUE(host.read(disc.peer, sectors, 4, replies)) << replies.size() << " replies";
    EXPECT_EQ(count_mismatches(model, sectors, replies), 0u);
    int most = 0;
    for (const auto& [offset, times] : host.asked)
        most = std::max(most, times);
    EXPECT_GE(most, 3) << "three fetches make a vote";
    EXPECT_LE(most, 4) << "a hunk failed its fourth fetch and its vote, and was asked for again";
}

// A hunk whose retry fails too is answered as not served (a generated header
// on a data track, zero data), but the failure is not kept: as soon as the
// host answers correctly again, the next request for the same sectors
// decodes the hunk afresh and gets the right bytes.
TEST_F(DamagedChunk, EveryTimeIsAnsweredAsNotServedButNeverKept)
{
    damaging_host host("chd/disc-cdlz.chd", 1 << 30);
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-cdlz.chd");
    ASSERT_EQ(peer_read_sector(disc.peer, 0, false, REPLY_TIMEOUT_MS).status, PEER_OK);
    host.take_over(disc.peer);
    const uint16_t resends_before = peer_stats(disc.peer, REPLY_TIMEOUT_MS).stats.resend_count;

    const std::vector<int32_t> damaged = sector_run(model.tracks()[0].start + 400, 8);
    std::vector<sector_reply> replies;
    ASSERT_TRUE(host.read(disc.peer, damaged, 4, replies));
    expect_not_served_data(damaged, replies);
    size_t retried = 0;
    for (const auto& [offset, times] : host.asked)
        retried += times >= 2;
    EXPECT_GT(retried, 0u);
    stats_result stats = peer_stats(disc.peer, REPLY_TIMEOUT_MS);
    ASSERT_EQ(stats.status, PEER_OK);
    EXPECT_GT(stats.stats.resend_count, resends_before) << "the retries show as re-requests";

    host.damaged_answers = 0;
    replies.clear();
    ASSERT_TRUE(host.read(disc.peer, damaged, 4, replies));
    EXPECT_EQ(count_mismatches(model, damaged, replies), 0u);
}

// The host stops answering after the open: the read of a hunk gives up after
// 31 silent periods with one request before each, and is not tried again.
// The sector is answered as not served; once the host answers again, the
// same sector is decoded afresh.
TEST_F(DamagedChunk, SilentHostGetsThirtyOneRequestsThenTheHunkIsReadAgain)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-cdlz.chd");
    ASSERT_EQ(peer_read_sector(disc.peer, 0, false, REPLY_TIMEOUT_MS).status, PEER_OK);
    // Let the prefetch that sector 0 asked for finish before the host falls silent.
    ASSERT_EQ(peer_stats(disc.peer, REPLY_TIMEOUT_MS).status, PEER_OK);
    ASSERT_EQ(peer_pump(disc.peer, 300), PEER_OK);
    const uint16_t resends_before = peer_stats(disc.peer, REPLY_TIMEOUT_MS).stats.resend_count;

    const int32_t sector = model.tracks()[0].start + 600;
    disc.peer.faults.silent = true;
    const uint64_t requests_before = disc.peer.counters.file_requests;
    const int64_t start = peer_now_us();
    sector_reply silent = peer_read_sector(disc.peer, sector, false, 30000);
    const int64_t took = peer_now_us() - start;
    ASSERT_EQ(silent.status, PEER_OK);
    // One request before each of the 31 silent periods; a slow run (a sanitizer's) may still have
    // had prefetch data come in the 300 ms before the host fell silent, which allows up to two
    // early re-requests after the host's turnaround before the silent periods begin.
    const uint64_t requests = disc.peer.counters.file_requests - requests_before;
    EXPECT_GE(requests, 31u);
    EXPECT_LE(requests, 33u);
    EXPECT_GT(took, 9000000);
    EXPECT_LT(took, 12000000);
    std::vector<uint8_t> expected(RAW_SECTOR_BYTES, 0);
    host::model_sector_header(sector, expected.data());
    EXPECT_EQ(silent.status_byte, SECTOR_STATUS_DATA);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), silent.data.begin()));
    stats_result stats = peer_stats(disc.peer, REPLY_TIMEOUT_MS);
    ASSERT_EQ(stats.status, PEER_OK);
    EXPECT_EQ(stats.stats.resend_count - resends_before, requests - 1);

    disc.peer.faults.silent = false;
    std::vector<sector_reply> replies;
    ASSERT_EQ(peer_read_sectors(disc.peer, {sector}, 1, false, REPLY_TIMEOUT_MS, replies), PEER_OK);
    EXPECT_EQ(count_mismatches(model, {sector}, replies), 0u);
}

// The last track claims more frames than the image stores: its sectors past
// the stored hunks are answered at once as not served.
void enlarge_last_track(metadata_entry& entry, int index)
{
    if (index != 4)
        return;
    const size_t at = entry.text.find("FRAMES:") + 7;
    ASSERT_LT(entry.text[at], '9');
    entry.text[at] = '9';
}

using MissingHunk = DiscTest;

TEST_F(MissingHunk, BeyondTheImageIsAnsweredAtOnce)
{
    OPEN_PATCHED_DISC_OR_SKIP(enlarge_last_track);
    const host::model_track& last = model.tracks()[4];
    ASSERT_GT(opened.tracks[4].end, last.end + 500);

    // Within the stored frames the track is served as before.
    expect_sectors_match(disc, model, sector_run(last.start, 20), 4);
    for (int32_t s : {last.start + last.length + 10, last.start + 900}) {
        const int64_t start = peer_now_us();
        sector_reply reply = peer_read_sector(disc.peer, s, false, REPLY_TIMEOUT_MS);
        ASSERT_EQ(reply.status, PEER_OK) << "sector " << s;
        EXPECT_LT(peer_now_us() - start, 3000000) << "sector " << s;
        EXPECT_EQ(reply.status_byte, SECTOR_STATUS_AUDIO);
        EXPECT_TRUE(std::all_of(reply.data.begin(), reply.data.end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

// Track metadata with negative numbers. A fourth track with a negative
// PREGAP: the tracks mean nothing any more, but every request is still
// answered, and the first track, laid out before it, is served as before.
// A second track with negative FRAMES would end before it starts, a list a
// host takes for bytes out of step: that image is refused as invalid data,
// and every request is still answered (as no image).
void negate_field(metadata_entry& entry, const char* field)
{
    const size_t at = entry.text.find(field) + std::string(field).size();
    ASSERT_NE(entry.text[at], '0') << entry.text;
    entry.text[at] = '-';
}

void negate_pregap_of_track_four(metadata_entry& entry, int index)
{
    if (index == 3)
        negate_field(entry, "PREGAP:");
}

void negate_frames_of_track_two(metadata_entry& entry, int index)
{
    if (index == 1)
        negate_field(entry, "FRAMES:");
}

using HostileMetadata = DiscTest;

TEST_F(HostileMetadata, NegativePregapStillAnswersEveryRequest)
{
    OPEN_PATCHED_DISC_OR_SKIP(negate_pregap_of_track_four);

    const std::vector<int32_t> sectors = whole_disc_sectors(model);
    std::vector<sector_reply> replies;
    ASSERT_EQ(peer_read_sectors(disc.peer, sectors, 4, false, REPLY_TIMEOUT_MS, replies), PEER_OK)
        << replies.size() << " of " << sectors.size();
    const host::model_track& first = model.tracks()[0];
    const std::vector<int32_t> track_one = sector_run(first.start, first.length);
    std::vector<sector_reply> track_one_replies(replies.begin() + (first.start - sectors[0]),
                                                replies.begin() + (first.start - sectors[0]) +
                                                    first.length);
    EXPECT_EQ(count_mismatches(model, track_one, track_one_replies), 0u);
    EXPECT_EQ(peer_stats(disc.peer, REPLY_TIMEOUT_MS).status, PEER_OK);
}

TEST(HostileMetadataRefused, ATrackEndingBeforeItStartsIsInvalidDataAndEveryRequestIsAnswered)
{
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    const std::string image = patched_chd_copy("chd/disc-default.chd", negate_frames_of_track_two);
    ASSERT_FALSE(image.empty());
    served_disc disc;
    const std::string why = start_served_disc(disc, SPAWN_PIPES, image);
    std::remove(image.c_str());
    if (why.rfind("skip:", 0) == 0)
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
    EXPECT_FALSE(opened.opened);
    EXPECT_EQ(int(opened.error_code), OPEN_ERR_CHD_BASE + CHDERR_INVALID_DATA);

    const std::vector<int32_t> sectors = sector_run(0, 50);
    std::vector<sector_reply> replies;
    ASSERT_EQ(peer_read_sectors(disc.peer, sectors, 4, false, REPLY_TIMEOUT_MS, replies), PEER_OK);
    for (const sector_reply& reply : replies) {
        EXPECT_EQ(reply.status_byte, SECTOR_STATUS_AUDIO);
        EXPECT_TRUE(std::all_of(reply.data.begin(), reply.data.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(peer_stats(disc.peer, REPLY_TIMEOUT_MS).status, PEER_OK);
}

}  // namespace
