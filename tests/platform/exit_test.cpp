// Every way the real server ends: status, and whether the line and the pins were put back.

#include "board.h"

#include <gtest/gtest.h>

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace board_test;

constexpr int START_MS = 10000;
constexpr int EXIT_MS = 10000;
constexpr uint32_t GPFSEL1_BEFORE = 0x00240009;

enum class ending { quit_with_more_behind, sigterm, sighup };

// On the PL011 board, where the pins and the line both change: each orderly end restores both
// and leaves with status 0.
TEST(ExitPaths, OrderlyEndsRestoreLineAndPins)
{
    const struct {
        const char* name;
        ending how;
    } cases[] = {
        {"MSG_QUIT with more frames in the same write", ending::quit_with_more_behind},
        {"SIGTERM", ending::sigterm},
        {"SIGHUP", ending::sighup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board b;
        std::string reason;
        ASSERT_TRUE(prepare_board(b, {.tty_name = "ttyAMA0"}, reason)) << reason;
        b.set_gpio(GPFSEL1, GPFSEL1_BEFORE);
        LAUNCH_BOARD_OR_SKIP(b);
        ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
        ASSERT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE | 0x00FC0000);

        switch (c.how) {
        case ending::quit_with_more_behind: {
            std::vector<uint8_t> burst = encode_frame(MSG_QUIT, nullptr, 0);
            for (const auto& more : {encode_frame(MSG_STATS, nullptr, 0), encode_flush(7)})
                burst.insert(burst.end(), more.begin(), more.end());
            peer_send_raw(b.peer, burst);
            ASSERT_EQ(peer_drain_output(b.peer, EXIT_MS), PEER_OK);
            break;
        }
        case ending::sigterm:
            ASSERT_TRUE(signal_server(b.server(), SIGTERM));
            break;
        case ending::sighup:
            ASSERT_TRUE(signal_server(b.server(), SIGHUP));
            break;
        }
        exit_result exit = wait_exit(b, EXIT_MS);
        ASSERT_TRUE(exit.exited);
        EXPECT_EQ(exit.code, 0);
        EXPECT_EQ(b.peer.counters.units_by_type[MSG_STATS_REPLY], 0u) << "nothing after the quit";
        EXPECT_EQ(b.peer.counters.units_by_type[MSG_FLUSH_ACK], 0u);
        EXPECT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE);
        termios t{};
        ASSERT_TRUE(server_termios(b, t));
        EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
    }
}

TEST(ExitPaths, EndOfInputIsAnOrderlyEnd)
{
    board b;
    START_BOARD_OR_SKIP(b, {.tty_name = "", .transport = SPAWN_PIPES});
    ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
    ASSERT_EQ(peer_stats(b.peer, START_MS).status, PEER_OK) << "serving before the end";
    close(b.server().write_fd);
    b.server().write_fd = -1;
    exit_result exit = wait_exit(b, EXIT_MS);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
}

TEST(ExitPaths, UnwritableOutputEndsWithStatusOne)
{
    board b;
    START_BOARD_OR_SKIP(b, {.tty_name = "", .transport = SPAWN_PIPES});
    ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
    close(b.server().read_fd);
    b.server().read_fd = -1;
    std::vector<uint8_t> stats = encode_frame(MSG_STATS, nullptr, 0);
    ASSERT_EQ(write(b.server().write_fd, stats.data(), stats.size()), ssize_t(stats.size()));
    exit_result exit = wait_exit(b, EXIT_MS);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
}

}  // namespace
