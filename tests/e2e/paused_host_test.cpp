// A host that stops reading keeps its server: with hundreds of replies owed and the output full,
// the server still reads the line, so the flushes and statistics requests sent meanwhile are taken,
// and once the host reads again every answer owed comes, exact and once.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Writes a frame straight to the server's input, past the connection's pump, which would also
// read: this host reads nothing while it pauses.
void write_unread(served_disc& disc, const std::vector<uint8_t>& frame)
{
    for (size_t done = 0; done < frame.size();) {
        const ssize_t n = ::write(disc.peer.write_fd, frame.data() + done, frame.size() - done);
        if (n > 0)
            done += size_t(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

using PausedHost = DiscTest;

// The soak (bench/soak) holds the pause for 120 s with a flush every 10 s, past the idle minute;
// here a few seconds show the same.
TEST_F(PausedHost, KeepsItsServerAndGetsEveryAnswerOwedOnceItReadsAgain)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-cdlz.chd");
    constexpr int32_t QUEUED = 300;
    constexpr int ROUNDS = 8;
    const std::vector<int32_t> sectors = sector_run(model.tracks()[0].start, QUEUED);
    std::vector<uint8_t> burst;
    for (int32_t s : sectors) {
        const std::vector<uint8_t> frame = encode_read_sector(s, false);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    write_unread(disc, burst);
    for (int round = 1; round <= ROUNDS; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        write_unread(disc, encode_flush(uint8_t(round)));
        if (round % 2 == 0)
            write_unread(disc, encode_frame(MSG_STATS, nullptr, 0));
    }
    EXPECT_FALSE(wait_server(disc.server, 0).exited);

    // The replies written before the first flush, in request order (the one the flush found
    // waiting for its hunk answered as not served), then every flush's acknowledgement in turn.
    size_t replies = 0, stats = 0;
    std::vector<uint8_t> acks;
    while (acks.size() < ROUNDS) {
        peer_unit unit;
        ASSERT_EQ(peer_wait_unit(disc.peer, unit, REPLY_TIMEOUT_MS), PEER_OK) << acks.size() << " acks";
        if (unit.kind == UNIT_SECTOR) {
            ASSERT_LT(replies, sectors.size());
            ASSERT_TRUE(acks.empty()) << "a reply after a flush's acknowledgement";
            const int32_t s = sectors[replies++];
            uint8_t expected[SECTOR_REPLY_BYTES];
            std::string error;
            ASSERT_TRUE(model.expected_reply(s, expected, error)) << error;
            const host::model_track& track = model.tracks()[size_t(model.track_of(s))];
            EXPECT_EQ(unit.type, expected[0]) << "sector " << s;
            EXPECT_TRUE(std::equal(unit.payload.begin(), unit.payload.end(), expected + 1) ||
                        host::is_not_served_form(s, track, unit.payload.data()))
                << "sector " << s;
        } else if (unit.kind == UNIT_FRAME && unit.type == MSG_FLUSH_ACK && unit.payload.size() == 1) {
            acks.push_back(unit.payload[0]);
        } else {
            ASSERT_TRUE(unit.kind == UNIT_FRAME && unit.type == MSG_STATS_REPLY) << "unit " << int(unit.type);
            ++stats;
        }
    }
    EXPECT_EQ(acks, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_LT(replies, sectors.size()) << "the flushes dropped nothing";
    // A report goes ahead of every command still waiting when it is read; the last one, sent after
    // the last flush, may come after that flush's acknowledgement. Every one comes.
    while (stats < ROUNDS / 2) {
        peer_unit unit;
        ASSERT_EQ(peer_wait_unit(disc.peer, unit, REPLY_TIMEOUT_MS), PEER_OK) << stats << " statistics replies";
        ASSERT_TRUE(unit.kind == UNIT_FRAME && unit.type == MSG_STATS_REPLY) << "unit " << int(unit.type);
        ++stats;
    }
    // Nothing else is owed, and the server serves on.
    expect_sectors_match(disc, model, sector_run(model.tracks()[2].start, 20), 4);
}

}  // namespace
