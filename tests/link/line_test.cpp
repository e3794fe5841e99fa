// The real server's receiver over a pseudo-terminal and over pipes, through
// the host library's sandboxed spawn. No image is opened: every sector
// command is answered with an empty audio reply, so what is checked here is
// which frames the receiver acts on and how many commands they become.
#include "host/peer.h"
#include "host/spawn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr int REPLY_MS = 5000;
constexpr int QUIET_MS = 300;  // long enough for a wrongly queued command to be answered

bytes operator+(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ReceiverOverTheLine : public testing::TestWithParam<spawn_transport> {
protected:
    void SetUp() override
    {
        const char* server_path = getenv("KALVO_SERVER");
        ASSERT_TRUE(server_path) << "KALVO_SERVER not set";
        spawn_options options;
        options.server_path = server_path;
        options.transport = GetParam();
        spawn_result started = spawn_server(options);
        if (!started.ok)
            GTEST_SKIP() << "no sandbox for the server: " << started.error;
        server = started.server;
        ASSERT_TRUE(peer_attach(peer, server.read_fd, server.write_fd));
        ASSERT_EQ(peer_wait_banner(peer, REPLY_MS).status, PEER_OK);
    }

    void TearDown() override
    {
        if (server.pid <= 0)
            return;
        EXPECT_EQ(peer_quit(peer, REPLY_MS), PEER_OK);
        exit_result done = wait_server(server, REPLY_MS);
        EXPECT_TRUE(done.exited);
        EXPECT_EQ(done.code, 0);
        spawn_cleanup(server);
    }

    peer_unit next_unit()
    {
        peer_unit unit;
        peer_status status = peer_wait_unit(peer, unit, REPLY_MS);
        EXPECT_EQ(status, PEER_OK) << peer_status_name(status);
        return unit;
    }

    void expect_flush_ack(uint8_t tag)
    {
        peer_unit unit = next_unit();
        EXPECT_EQ(unit.kind, UNIT_FRAME);
        EXPECT_EQ(unit.type, MSG_FLUSH_ACK);
        EXPECT_EQ(unit.payload, bytes{tag});
    }

    // Nothing more arrives for a while.
    void expect_quiet()
    {
        peer_unit unit;
        EXPECT_EQ(peer_wait_unit(peer, unit, QUIET_MS), PEER_TIMEOUT)
            << "unexpected unit " << int(unit.type) << " of " << unit.payload.size() << " bytes";
    }

    int count_empty_sector_replies(int expected)
    {
        int replies = 0;
        for (int i = 0; i < expected; ++i) {
            peer_unit unit = next_unit();
            if (unit.kind != UNIT_SECTOR)
                break;
            EXPECT_EQ(unit.type, SECTOR_STATUS_AUDIO);
            ++replies;
        }
        return replies;
    }

    spawned_server server;
    peer_connection peer;
};

TEST_P(ReceiverOverTheLine, DroppedFramesGetNoAnswer)
{
    // Bytes ahead of a frame, then a length field of 1026 whose frame is
    // abandoned at once, so the flush right behind it is found.
    peer_send_raw(peer, bytes{0x00, 0x13, 0xFF, 0xA5} + bytes{FRAME_SYNC, MSG_READ_SECTOR, 0x02, 0x04} + encode_flush(5));
    expect_flush_ack(5);

    bytes damaged_read = encode_read_sector(16, false);
    damaged_read.back() ^= 0x01;
    bytes short_read = encode_frame(MSG_READ_SECTOR, bytes{16, 0, 0});
    bytes short_open = encode_frame(MSG_OPEN, bytes{0, 0, 1});
    bytes lower_case_flush = encode_frame('x', bytes{9});
    bytes reply_letter = encode_frame(MSG_TRACK_LIST, bytes{});
    peer_send_raw(peer, damaged_read + short_read + short_open + lower_case_flush + reply_letter);
    expect_quiet();

    // An empty flush payload is tag 0; the longest payload is accepted, 0x5A
    // bytes in it included.
    peer_send_raw(peer, encode_frame(MSG_FLUSH, bytes{}));
    expect_flush_ack(0);
    peer_send_frame(peer, MSG_STATS, bytes(MAX_PAYLOAD, FRAME_SYNC).data(), MAX_PAYLOAD);
    peer_unit stats = next_unit();
    EXPECT_EQ(stats.type, MSG_STATS_REPLY);
    EXPECT_EQ(stats.payload.size(), STATS_REPLY_BYTES);
    expect_quiet();
}

TEST_P(ReceiverOverTheLine, GapFillAnswersSkippedSectorsToo)
{
    // 100; 103 flagged fills 101, 102; 109 flagged skips 5 and fills none;
    // 112 unflagged fills none; 114 flagged fills 113.
    peer_send_raw(peer, encode_read_sector(100, true) + encode_read_sector(103, true) + encode_read_sector(109, true) +
                            encode_read_sector(112, false) + encode_read_sector(114, true));
    EXPECT_EQ(count_empty_sector_replies(1 + 3 + 1 + 1 + 2), 8);
    expect_quiet();

    // After a flush the next request fills nothing.
    peer_send_raw(peer, encode_flush(1));
    expect_flush_ack(1);
    peer_send_raw(peer, encode_read_sector(116, true));
    EXPECT_EQ(count_empty_sector_replies(1), 1);
    expect_quiet();
}

INSTANTIATE_TEST_SUITE_P(Transports, ReceiverOverTheLine, testing::Values(SPAWN_PIPES, SPAWN_PTY),
                         [](const auto& info) { return std::string(info.param == SPAWN_PTY ? "pty" : "pipes"); });

}  // namespace
