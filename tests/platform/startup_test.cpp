// Start-up and exit of the real server on a fake board: banner, line settings, flow-control
// registers, and that every orderly exit puts the line and the pins back.

#include "board.h"
#include "emulation.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace board_test;

constexpr int START_MS = 10000;
constexpr int EXIT_MS = 10000;

// GPFSEL1 before start-up: FSEL16 = FSEL17 = 001 (outputs), GPIO 10 and 11 with functions too.
constexpr uint32_t GPFSEL1_BEFORE = 0x00240009;

bool has_crtscts(const termios& t) { return (t.c_cflag & CRTSCTS) != 0; }

// The line speed, where this system carries it to the terminal and back (an emulator may not:
// the server then cannot make it either); a test that could not check a serving speed ends with
// SKIP_UNCHECKED_SPEED once everything else was checked.
void expect_line_speed(const termios& t, speed_t speed)
{
    if (!line_speed_gap(speed).empty())
        return;
    EXPECT_EQ(cfgetospeed(&t), speed);
    EXPECT_EQ(cfgetispeed(&t), speed);
}

#define SKIP_UNCHECKED_SPEED()                                                         \
    do {                                                                               \
        if (const std::string gap = line_speed_gap(B3000000); !gap.empty())            \
            GTEST_SKIP() << "all but the serving line speeds (2,000,000 and 3,000,000 baud) " \
                            "was checked: " << gap;                                    \
    } while (0)

// What the pseudo-terminal had before the server started: raw at 38,400 baud, as spawn leaves
// it, without CLOCAL.
void expect_line_as_before(board& b)
{
    termios t{};
    ASSERT_TRUE(server_termios(b, t));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
    EXPECT_FALSE(has_crtscts(t));
    EXPECT_FALSE(t.c_cflag & CLOCAL);
}

// A PL011 board after start-up: the banner (15, 3, 'F') at the old speed, then the line at speed
// with CRTSCTS; t gets its settings.
void expect_pl011_service_line(board& b, speed_t speed, termios& t)
{
    banner_result banner = peer_wait_banner(b.peer, START_MS);
    ASSERT_EQ(banner.status, PEER_OK);
    EXPECT_EQ(banner.banner.major, 15);
    EXPECT_EQ(banner.banner.minor, 3);
    EXPECT_EQ(banner.banner.flow, 'F');
    ASSERT_TRUE(wait_until_serving(b, START_MS));
    ASSERT_TRUE(server_termios(b, t));
    expect_line_speed(t, speed);
    EXPECT_TRUE(has_crtscts(t));
}

TEST(Pl011Startup, PinsLineAndRestoreAtQuit)
{
    board b;
    std::string reason;
    ASSERT_TRUE(prepare_board(b, {.tty_name = "ttyAMA0", .pl011_driver_text = PL011_DRIVER_TEXT}, reason))
        << reason;
    b.set_gpio(GPFSEL1, GPFSEL1_BEFORE);
    b.set_gpio(GPPUD, 0x2);          // left behind by someone: the sequence must end at 0
    b.set_gpio(GPPUDCLK0, 0xFFFF);
    LAUNCH_BOARD_OR_SKIP(b);
    EXPECT_EQ(b.server().tty_path, "/dev/ttyAMA0");

    termios t{};
    ASSERT_NO_FATAL_FAILURE(expect_pl011_service_line(b, B3000000, t));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    EXPECT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE | 0x00FC0000);
    EXPECT_EQ(b.gpio(GPPUD), 0u);
    EXPECT_EQ(b.gpio(GPPUDCLK0), 0u);
    std::string printk = read_file_text(b.server().printk_path);
    EXPECT_EQ(printk.substr(0, 2), "1\n") << "console log level 1";

    stats_result stats = peer_stats(b.peer, START_MS);
    ASSERT_EQ(stats.status, PEER_OK);
    EXPECT_EQ(stats.raw[0], 15);
    EXPECT_EQ(stats.raw[1], 1);
    EXPECT_EQ(stats.raw[2], 2);
    EXPECT_EQ(stats.raw[3], 2);
    EXPECT_EQ(stats.raw[4], 0);
    EXPECT_EQ(stats.stats.input_lost, 11) << "from the PL011 driver's file";

    // Someone else changes other pins (and FSEL16/17) while the server runs.
    b.set_gpio(GPFSEL1, 0x38FC0012);
    ASSERT_EQ(peer_quit(b.peer, EXIT_MS), PEER_OK);
    exit_result exit = wait_exit(b, EXIT_MS);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(b.gpio(GPFSEL1), 0x38240012u) << "only bits 18 to 23 go back";
    expect_line_as_before(b);
    SKIP_UNCHECKED_SPEED();
}

// Serial drivers quietly keep another rate when theirs cannot make the one asked for, and
// tcsetattr still succeeds: the speed in force is read back, and 2,000,000 tried when 3,000,000
// did not stick. The shim plays such a driver on the pseudo-terminal.
TEST(LineSpeed, TheSpeedInForceIsReadBack)
{
    const struct {
        const char* name;
        std::vector<std::string> driver;
        speed_t speed;
    } cases[] = {
        {"3,000,000 made", {}, B3000000},
        {"3,000,000 quietly kept out", {"KALVO_SHIM_IGNORED_SPEEDS=3000000"}, B2000000},
        {"3,000,000 refused", {"KALVO_SHIM_REFUSED_SPEEDS=3000000"}, B2000000},
        {"neither made: the old speed stays", {"KALVO_SHIM_IGNORED_SPEEDS=3000000,2000000"}, B38400},
        {"3,000,000 kept out, 2,000,000 refused",
         {"KALVO_SHIM_IGNORED_SPEEDS=3000000", "KALVO_SHIM_REFUSED_SPEEDS=2000000"}, B38400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board b;
        START_BOARD_OR_SKIP(b, {.tty_name = "ttyAMA0", .uart_shim = true, .shim_settings = c.driver});
        termios t{};
        ASSERT_NO_FATAL_FAILURE(expect_pl011_service_line(b, c.speed, t));
        ASSERT_EQ(peer_stats(b.peer, START_MS).status, PEER_OK) << "serving";

        ASSERT_EQ(peer_quit(b.peer, EXIT_MS), PEER_OK);
        EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
        expect_line_as_before(b);
    }
    SKIP_UNCHECKED_SPEED();
}

// The BCM2711 (peripheral base 0xFE000000) has no GPPUD sequence: GPIO 16's pull-down goes into
// its field of GPIO_PUP_PDN_CNTRL_REG1, and the field's old value comes back at exit. Older SoCs
// keep the sequence and leave that register alone. The shim stands in for the device tree.
TEST(Pl011Startup, CtsPullDownBySoc)
{
    constexpr uint32_t PULL_BEFORE = 0x5555AAA9;  // GPIO 16 pulled up, the rest anything
    constexpr uint32_t PULL_CHANGED_MEANWHILE = 0x12345676;
    const struct {
        const char* name;
        std::vector<uint8_t> ranges;  // empty: no device tree
        bool bcm2711;
    } cases[] = {
        {"BCM2711", {0x7E, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0, 0, 0, 0x01, 0x80, 0, 0}, true},
        {"BCM2837", {0x7E, 0, 0, 0, 0x3F, 0, 0, 0, 0x01, 0, 0, 0}, false},
        {"no device tree", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board b;
        std::string reason;
        ASSERT_TRUE(prepare_board(b, {.tty_name = "ttyAMA0", .uart_shim = true}, reason)) << reason;
        if (!c.ranges.empty()) {
            ASSERT_TRUE(b.set_ranges(c.ranges));
        }
        b.set_gpio(GPFSEL1, GPFSEL1_BEFORE);
        b.set_gpio(GPPUD, 0x2);
        b.set_gpio(GPPUDCLK0, 0xFFFF);
        b.set_gpio(GPIO_PUP_PDN_CNTRL_REG1, PULL_BEFORE);
        LAUNCH_BOARD_OR_SKIP(b);
        ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
        ASSERT_EQ(peer_stats(b.peer, START_MS).status, PEER_OK);

        EXPECT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE | 0x00FC0000);
        if (c.bcm2711) {
            EXPECT_EQ(b.gpio(GPIO_PUP_PDN_CNTRL_REG1), 0x5555AAAAu) << "bits 1:0 = 10, pull-down";
            EXPECT_EQ(b.gpio(GPPUD), 0x2u) << "no GPPUD on this SoC";
            EXPECT_EQ(b.gpio(GPPUDCLK0), 0xFFFFu);
        } else {
            EXPECT_EQ(b.gpio(GPIO_PUP_PDN_CNTRL_REG1), PULL_BEFORE);
            EXPECT_EQ(b.gpio(GPPUD), 0u);
            EXPECT_EQ(b.gpio(GPPUDCLK0), 0u);
        }

        // Someone else changes other pins' pulls while the server runs.
        b.set_gpio(GPIO_PUP_PDN_CNTRL_REG1, PULL_CHANGED_MEANWHILE);
        ASSERT_TRUE(signal_server(b.server(), SIGTERM));
        exit_result exit = wait_exit(b, EXIT_MS);
        ASSERT_TRUE(exit.exited);
        EXPECT_EQ(exit.code, 0);
        EXPECT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE);
        EXPECT_EQ(b.gpio(GPIO_PUP_PDN_CNTRL_REG1),
                  c.bcm2711 ? 0x12345675u : PULL_CHANGED_MEANWHILE) << "only GPIO 16's pull goes back";
    }
}

// The speed switch may reset the mini UART's control register, so the flow-control change is
// made again afterwards, on the value the register has then.
TEST(MiniUartStartup, ControlRegisterSetAgainAfterTheSpeedSwitch)
{
    constexpr int ATTEMPTS = 5;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        board b;
        std::string reason;
        ASSERT_TRUE(prepare_board(b, {.tty_name = "ttyS0"}, reason)) << reason;
        b.set_aux(AUX_MU_CNTL, 0x03);
        LAUNCH_BOARD_OR_SKIP(b);

        banner_result banner = peer_wait_banner(b.peer, START_MS, 0);
        ASSERT_EQ(banner.status, PEER_OK);
        EXPECT_EQ(banner.banner.flow, 'F');
        EXPECT_EQ(b.aux(AUX_MU_CNTL), 0x37u);
        // The server pauses 3 ms after the banner before it switches speed. A write in that
        // pause stands for a driver that resets the register; it is known to have come in
        // time when the line is still at the old speed after it.
        b.set_aux(AUX_MU_CNTL, 0xCB);
        termios t{};
        ASSERT_TRUE(server_termios(b, t));
        bool in_time = cfgetospeed(&t) == speed_t(B38400);
        peer_pump(b.peer, 50);
        peer_pump(b.peer, 50);

        if (in_time) {
            EXPECT_EQ(b.aux(AUX_MU_CNTL), 0xB7u);
            ASSERT_EQ(peer_quit(b.peer, EXIT_MS), PEER_OK);
            EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
            EXPECT_EQ(b.aux(AUX_MU_CNTL), 0x03u) << "saved value back, whole";
            return;
        }
    }
    GTEST_SKIP() << "the register was never written inside the server's 3 ms pause";
}

TEST(MiniUartStartup, PinsLineAndRestoreOnSigint)
{
    board b;
    std::string reason;
    ASSERT_TRUE(prepare_board(b, {.tty_name = "ttyS0"}, reason)) << reason;
    b.set_aux(AUX_MU_CNTL, 0x03);
    b.set_gpio(GPFSEL1, GPFSEL1_BEFORE);
    b.set_gpio(GPPUD, 0x2);
    LAUNCH_BOARD_OR_SKIP(b);

    banner_result banner = peer_wait_banner(b.peer, START_MS);
    ASSERT_EQ(banner.status, PEER_OK);
    EXPECT_EQ(banner.banner.flow, 'F');
    ASSERT_TRUE(wait_until_serving(b, START_MS));
    termios t{};
    ASSERT_TRUE(server_termios(b, t));
    expect_line_speed(t, B3000000);
    EXPECT_FALSE(has_crtscts(t)) << "the mini UART's flow control is in its own register";

    EXPECT_EQ(b.aux(AUX_MU_CNTL), 0x37u);
    EXPECT_EQ(b.gpio(GPFSEL1), 0x00440009u) << "FSEL17 = 010, the rest as it was";
    EXPECT_EQ(b.gpio(GPPUD), 0x2u) << "no pull change on this path";

    stats_result stats = peer_stats(b.peer, START_MS);
    ASSERT_EQ(stats.status, PEER_OK);
    EXPECT_EQ(stats.raw[1], 1);
    EXPECT_EQ(stats.raw[2], 1);
    EXPECT_EQ(stats.raw[3], 1);
    EXPECT_EQ(stats.raw[4], 0);
    EXPECT_EQ(stats.stats.input_lost, 3) << "from the fake serial driver file";

    ASSERT_TRUE(signal_server(b.server(), SIGINT));
    exit_result exit = wait_exit(b, EXIT_MS);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(b.aux(AUX_MU_CNTL), 0x03u);
    EXPECT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE);
    expect_line_as_before(b);
    SKIP_UNCHECKED_SPEED();
}

struct outcome_case {
    const char* name;
    board_options options;
    char letter;
    uint8_t status;
    uint8_t error;
    uint8_t kind;
};

// GPFSEL1 while the server runs, by outcome: only the register paths switch pins.
uint32_t gpfsel1_while_serving(uint8_t status)
{
    if (status == 2 || status == 3)
        return GPFSEL1_BEFORE | 0x00FC0000;  // FSEL16 = FSEL17 = 111, CTS0 and RTS0
    if (status == 1)
        return (GPFSEL1_BEFORE & ~0x00E00000u) | 0x00400000;  // FSEL17 = 010, RTS1
    return GPFSEL1_BEFORE;
}

// Trees that Debian's kernel boots a Zero with: as shipped, and with the packaged overlay of
// the one UART or the other.
fake_tree zero_tree() { return bcm2835_tree({"uart0_gpio14"}, {"uart1_gpio14"}); }
fake_tree zero_tree_pl011_flow() { return bcm2835_tree({"uart0_gpio14", "uart0_ctsrts_gpio16"}, {"uart1_gpio14"}); }
fake_tree zero_tree_mini_flow() { return bcm2835_tree({"uart0_gpio14"}, {"uart1_gpio14", "uart1_ctsrts_gpio16"}); }
fake_tree zero_tree_malformed()
{
    fake_tree t = zero_tree_pl011_flow();
    set_property(t, "soc/serial@7e201000", "pinctrl-0", dt_cells({0x21, 0x22}).substr(0, 6));
    return t;
}

// Every set-up outcome: the banner letter, CRTSCTS exactly where the PL011's pins hold, the
// line still at 3,000,000, registers switched only by the register paths, and the outcome in
// the statistics reply.
TEST(StartupOutcome, BannerAndStatusByCase)
{
    const std::string long_prefix(58, 'x');  // "/dev/" + 58 characters fill the 63 read
    const outcome_case cases[] = {
        {"plain pseudo-terminal", {.tty_name = ""}, 'N', 12, 0, 0},
        {"plain pseudo-terminal, no /dev/mem", {.tty_name = "", .mem = false}, 'N', 10, 2, 0},
        {"plain pseudo-terminal, /dev/mem a directory", {.tty_name = "", .mem_is_directory = true},
         'N', 10, 21, 0},
        {"mini UART, no /dev/mem", {.tty_name = "ttyS0", .mem = false}, 'N', 10, 2, 1},
        {"PL011, neither /dev/gpiomem nor /dev/mem", {.tty_name = "ttyAMA0", .gpiomem = false, .mem = false},
         'N', 13, 2, 2},
        // A kernel without /dev/gpiomem whose /dev/mem maps the GPIO block (iomem=relaxed).
        {"PL011, no /dev/gpiomem, through /dev/mem", {.tty_name = "ttyAMA0", .gpiomem = false}, 'F', 3, 0, 2},
        // A FIFO opens read-write but cannot be mapped (ENODEV); the errno is the mapping's, not
        // that of the close after it.
        {"PL011, /dev/gpiomem cannot be mapped", {.tty_name = "ttyAMA0", .unmappable = true}, 'N', 14, 19, 2},
        {"mini UART, /dev/mem cannot be mapped", {.tty_name = "ttyS0", .unmappable = true}, 'N', 11, 19, 1},
        {"plain pseudo-terminal, /dev/mem cannot be mapped", {.tty_name = "", .unmappable = true}, 'N', 11,
         19, 0},
        {"ttyAMA past the 63rd character", {.tty_name = long_prefix + "ttyAMA0"}, 'N', 12, 0, 0},
        {"ttyAMA within 63 characters", {.tty_name = long_prefix.substr(6) + "ttyAMA0"}, 'F', 2, 0, 2},
        // Debian's kernel: neither device, so only pins that the booted tree set can hold.
        {"PL011, pins set by the device tree, neither device",
         {.tty_name = "ttyAMA0", .gpiomem = false, .mem = false, .device_tree = zero_tree_pl011_flow()}, 'F', 4, 0, 2},
        {"PL011, pins set by the device tree, /dev/gpiomem left alone",
         {.tty_name = "ttyAMA0", .device_tree = zero_tree_pl011_flow()}, 'F', 4, 0, 2},
        {"PL011, tree as shipped, neither device",
         {.tty_name = "ttyAMA0", .gpiomem = false, .mem = false, .device_tree = zero_tree()}, 'N', 13, 2, 2},
        {"PL011, the mini UART's pins in the tree, neither device",
         {.tty_name = "ttyAMA0", .gpiomem = false, .mem = false, .device_tree = zero_tree_mini_flow()}, 'N', 13, 2, 2},
        {"PL011, malformed tree, through /dev/gpiomem",
         {.tty_name = "ttyAMA0", .device_tree = zero_tree_malformed()}, 'F', 2, 0, 2},
        {"PL011 on ttyAMA1, whose alias the tree lacks",
         {.tty_name = "ttyAMA1", .gpiomem = false, .mem = false, .device_tree = zero_tree_pl011_flow()}, 'N', 13, 2, 2},
        {"mini UART, RTS set by the device tree, no /dev/mem",
         {.tty_name = "ttyS1", .mem = false, .device_tree = zero_tree_mini_flow()}, 'N', 15, 2, 1},
        {"mini UART, RTS set by the device tree, /dev/mem cannot be mapped",
         {.tty_name = "ttyS1", .unmappable = true, .device_tree = zero_tree_mini_flow()}, 'N', 15, 19, 1},
        {"mini UART, RTS set by the device tree, through /dev/mem",
         {.tty_name = "ttyS1", .device_tree = zero_tree_mini_flow()}, 'F', 1, 0, 1},
        {"mini UART, tree as shipped, no /dev/mem",
         {.tty_name = "ttyS1", .mem = false, .device_tree = zero_tree()}, 'N', 10, 2, 1},
    };
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.name);
        board b;
        std::string reason;
        ASSERT_TRUE(prepare_board(b, c.options, reason)) << reason;
        b.set_gpio(GPFSEL1, GPFSEL1_BEFORE);
        b.set_aux(AUX_MU_CNTL, 0x03);
        LAUNCH_BOARD_OR_SKIP(b);

        banner_result banner = peer_wait_banner(b.peer, START_MS);
        ASSERT_EQ(banner.status, PEER_OK);
        EXPECT_EQ(banner.banner.flow, c.letter);
        ASSERT_TRUE(wait_until_serving(b, START_MS));
        termios t{};
        ASSERT_TRUE(server_termios(b, t));
        expect_line_speed(t, B3000000);
        EXPECT_EQ(has_crtscts(t), c.letter == 'F' && c.kind == 2) << "CRTSCTS for the PL011's pins only";

        stats_result stats = peer_stats(b.peer, START_MS);
        ASSERT_EQ(stats.status, PEER_OK);
        EXPECT_EQ(stats.raw[1], c.letter == 'F' ? 1 : 0);
        EXPECT_EQ(stats.raw[2], c.status);
        EXPECT_EQ(stats.raw[3], c.kind);
        EXPECT_EQ(stats.raw[4], c.error);
        // The driver file goes by the UART kind: the 8250 file for the mini UART only, the
        // PL011's (which this board lacks) for every other kind.
        EXPECT_EQ(stats.stats.input_lost, c.kind == 1 ? 3 : 0xFFFF);
        EXPECT_EQ(b.gpio(GPFSEL1), gpfsel1_while_serving(c.status));
        EXPECT_EQ(b.aux(AUX_MU_CNTL), c.status == 1 ? 0x37u : 0x03u);

        ASSERT_EQ(peer_quit(b.peer, EXIT_MS), PEER_OK);
        EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
        EXPECT_EQ(b.gpio(GPFSEL1), GPFSEL1_BEFORE) << "as before, set or not";
        expect_line_as_before(b);
    }
    SKIP_UNCHECKED_SPEED();
}

// The mini UART's counters come from the 8250 driver's file under the name the kernel gives it:
// "serial" on the 6.1 kernels that boards run, "serial_8250" on current ones.
TEST(StatsReport, MiniUartCountersUnderEitherDriverFileName)
{
    for (const char* name : {"serial", "serial_8250"}) {
        SCOPED_TRACE(name);
        board b;
        std::string reason;
        ASSERT_TRUE(prepare_board(b, {.tty_name = "ttyS0", .serial_driver_name = name}, reason)) << reason;
        LAUNCH_BOARD_OR_SKIP(b);
        ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
        ASSERT_TRUE(wait_until_serving(b, START_MS));
        stats_result stats = peer_stats(b.peer, START_MS);
        ASSERT_EQ(stats.status, PEER_OK);
        EXPECT_EQ(stats.stats.input_lost, 3) << "the port that received, not the one that did not";
        ASSERT_EQ(peer_quit(b.peer, EXIT_MS), PEER_OK);
        EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
    }
}

// A /proc/stat that cannot be parsed gives 0 % and leaves the previous sample, so the next good
// one measures from the last good one (not from boot, not from zero).
TEST(StatsReport, UnparsableProcStatLeavesThePreviousSample)
{
    board b;
    START_BOARD_OR_SKIP(b, {.tty_name = ""});
    ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
    const struct {
        const char* name;
        const char* proc_stat;  // nullptr: as prepared (1000 jiffies, 850 idle)
        int busy;
    } reports[] = {
        {"first: since boot", nullptr, 15},
        {"unparsable", "cpu  12 oops\n", 0},
        {"empty", "", 0},
        // 1000 more jiffies than the first sample, 750 of them idle.
        {"from the first sample", "cpu  200 0 100 1500 100 50 50 0 0 0\n", 25},
    };
    for (const auto& r : reports) {
        SCOPED_TRACE(r.name);
        if (r.proc_stat)
            b.write_text("stat", r.proc_stat);
        stats_result stats = peer_stats(b.peer, START_MS);
        ASSERT_EQ(stats.status, PEER_OK);
        EXPECT_EQ(stats.stats.cpu_busy_percent, r.busy);
    }
    ASSERT_EQ(peer_quit(b.peer, EXIT_MS), PEER_OK);
    EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
}

// Whatever the host sends before the banner reaches the line before the server's final input
// flush, so it is never acted on. The server is held at its first step until the bytes are in
// the line: otherwise a loaded machine may let it pass the flush before they are sent.
TEST(StartupInput, BytesBeforeTheSpeedSwitchAreDiscarded)
{
    board b;
    START_BOARD_OR_SKIP(b, {.tty_name = "", .hold_start = true});
    std::vector<uint8_t> early = encode_frame(MSG_STATS, nullptr, 0);
    std::vector<uint8_t> flush = encode_flush(9);
    early.insert(early.end(), flush.begin(), flush.end());
    peer_send_raw(b.peer, early);
    ASSERT_EQ(peer_drain_output(b.peer, START_MS), PEER_OK);
    ASSERT_TRUE(b.release_start());
    ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);

    stats_result stats = peer_stats(b.peer, START_MS);
    ASSERT_EQ(stats.status, PEER_OK);
    peer_pump(b.peer, 200);
    EXPECT_EQ(b.peer.counters.units_by_type[MSG_STATS_REPLY], 1u);
    EXPECT_EQ(b.peer.counters.units_by_type[MSG_FLUSH_ACK], 0u);
    EXPECT_EQ(peer_units_waiting(b.peer), 0u);

    ASSERT_EQ(peer_quit(b.peer, EXIT_MS), PEER_OK);
    EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
}

}  // namespace
