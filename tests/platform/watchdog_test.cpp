// The inactivity watchdog of the real server: bytes that never form a frame keep it alive,
// and a minute of silence ends it, with the line and the pins put back, even while the host
// holds the output back. Slow by nature.

#include "board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace board_test;

constexpr uint32_t GPFSEL1_BEFORE = 0x00240009;

// Keeps the peer pumping (so the server never blocks writing) for a while.
void idle_for(board& b, int64_t us)
{
    const int64_t until = peer_now_us() + us;
    while (peer_now_us() < until)
        peer_pump(b.peer, 20);
}

TEST(Watchdog, NoiseKeepsItAliveSilenceEndsItWithinSixtySixSeconds)
{
    board b;
    std::string reason;
    ASSERT_TRUE(prepare_board(b, {.tty_name = "ttyAMA0", .uart_shim = true}, reason)) << reason;
    b.set_gpio(GPFSEL1, GPFSEL1_BEFORE);
    LAUNCH_BOARD_OR_SKIP(b);
    ASSERT_EQ(peer_wait_banner(b.peer, 10000).status, PEER_OK);
    const int64_t started = peer_now_us();

    // Bytes without a sync byte never start a frame; each burst still counts as input.
    const std::vector<uint8_t> noise = {0x00, 0x11, 0xA5, 0xFF, 0x5B, 0x59};
    int64_t last_noise = started;
    for (int burst = 1; burst <= 5; ++burst) {
        idle_for(b, started + burst * 15000000 - peer_now_us());
        peer_send_raw(b.peer, noise);
        ASSERT_EQ(peer_drain_output(b.peer, 1000), PEER_OK);
        last_noise = peer_now_us();
    }
    ASSERT_FALSE(wait_server(b.server(), 0).exited) << "alive 75 s after start";
    // From now on the output never drains (the shim's held queue): the exit must not wait for it.
    ASSERT_TRUE(b.hold_output());

    exit_result exit = wait_exit(b, 75000);
    const double silent_s = double(peer_now_us() - last_noise) / 1e6;
    ASSERT_TRUE(exit.exited) << "still running after " << silent_s << " s of silence";
    EXPECT_EQ(exit.code, 0);
    EXPECT_GE(silent_s, 59.5);
    EXPECT_LE(silent_s, 67.5);
    EXPECT_EQ(peer_units_waiting(b.peer), 0u) << "the noise was answered";

    EXPECT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE);
    termios t{};
    ASSERT_TRUE(server_termios(b, t));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
    const std::vector<std::string> log = b.shim_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "tcflush out 1"), log.end()) << "held output discarded";
}

}  // namespace
