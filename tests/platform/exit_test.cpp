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

// Where the calls the shim saw stand in its log; npos when absent.
size_t log_index(const std::vector<std::string>& log, const std::string& line, bool last = false)
{
    size_t found = std::string::npos;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] != line)
            continue;
        found = i;
        if (!last)
            break;
    }
    return found;
}

// A host that holds RTS off keeps the output from ever draining. Every exit still ends, about
// half a second later: the wait for the output is bounded, what is left is discarded, and only
// then do the old settings come back. The shim holds the driver's queue; for SIGTERM the
// pseudo-terminal is full as well, with the worker blocked writing into it.
TEST(ExitPaths, HeldOutputCannotHoldUpTheEnd)
{
    const struct {
        const char* name;
        ending how;
    } cases[] = {
        {"SIGTERM with the line full", ending::sigterm},
        {"MSG_QUIT", ending::quit_with_more_behind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board b;
        std::string reason;
        ASSERT_TRUE(prepare_board(b, {.tty_name = "ttyAMA0", .uart_shim = true}, reason)) << reason;
        b.set_gpio(GPFSEL1, GPFSEL1_BEFORE);
        LAUNCH_BOARD_OR_SKIP(b);
        ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
        ASSERT_EQ(peer_stats(b.peer, START_MS).status, PEER_OK);

        // From here on nothing reads the server's output: written straight to the pty master.
        std::vector<uint8_t> input;
        if (c.how == ending::sigterm) {
            for (int32_t s = 0; s < 40; ++s) {  // 94 KB of empty-disc replies
                std::vector<uint8_t> request = encode_read_sector(s, false);
                input.insert(input.end(), request.begin(), request.end());
            }
        } else {
            input = encode_frame(MSG_QUIT, nullptr, 0);
        }
        ASSERT_TRUE(b.hold_output());
        ASSERT_EQ(write(b.server().write_fd, input.data(), input.size()), ssize_t(input.size()));
        if (c.how == ending::sigterm) {
            usleep(300000);
            ASSERT_FALSE(wait_server(b.server(), 0).exited);
            ASSERT_TRUE(signal_server(b.server(), SIGTERM));
        }
        const int64_t asked = peer_now_us();
        exit_result exit = wait_server(b.server(), EXIT_MS);
        ASSERT_TRUE(exit.exited) << "hangs with the output held";
        EXPECT_EQ(exit.code, 0);
        EXPECT_GE(peer_now_us() - asked, 450000) << "the output was given its half second";

        termios t{};
        ASSERT_TRUE(server_termios(b, t));
        EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
        EXPECT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE);
        const std::vector<std::string> log = b.shim_log();
        const size_t flushed = log_index(log, "tcflush out 1");
        const size_t restored = log_index(log, "tcsetattr 38400", true);
        ASSERT_NE(flushed, std::string::npos) << "the held output was not discarded";
        ASSERT_NE(restored, std::string::npos);
        EXPECT_LT(flushed, restored) << "discarded before the old settings came back";
        EXPECT_EQ(log_index(log, "tcdrain held 1"), std::string::npos) << "an unbounded drain";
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
