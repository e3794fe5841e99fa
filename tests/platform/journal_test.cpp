// The real server as systemd runs it: its lines on a pipe named as the journal's stream, with
// their sd-daemon priority prefixes, and its READY=1 and STATUS= on a notification socket; what
// a start-up that cannot serve does there; and that outside a service nothing changes.

#include "board.h"
#include "emulation.h"
#include "sanitizers.h"
#include "service_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace board_test;

constexpr int START_MS = 10000;
constexpr int REPLY_MS = 10000;
constexpr int EXIT_MS = 10000;
// The status is sent from a tick every 5 s.
constexpr int STATUS_MS = 12000;

std::string all_lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

#define EXPECT_LINE(lines, prefix) \
    EXPECT_NE(line_starting(lines, prefix), "") << "no line starting " << (prefix) << " in:\n" << all_lines(lines)

// Seconds of the clock the server reads for its silent-restart record.
int32_t monotonic_now_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int32_t(t.tv_sec);
}

std::vector<uint8_t> damaged_frame()
{
    std::vector<uint8_t> frame = encode_flush(1);
    frame.back() ^= 0xFF;
    return frame;
}

// A host that opens the disc, reads sectors, sends a frame whose checksum fails and asks for a
// sector beyond the disc: the lines of each step, the status while it serves, the end line with
// the session's counters, and on the line only the protocol.
TEST(ServiceJournal, SessionOnAPl011Board)
{
    const std::string chd = fixture("chd/disc-default.chd");
    ASSERT_NE(chd, "") << "fixture chd/disc-default.chd is missing";
    service_env service;
    std::string reason;
    ASSERT_TRUE(service.make(reason)) << reason;
    board_options options{.tty_name = "ttyAMA0"};
    service.apply(options);
    board b;
    START_BOARD_OR_SKIP(b, options);
    service.launched();

    banner_result banner = peer_wait_banner(b.peer, START_MS);
    ASSERT_EQ(banner.status, PEER_OK);
    EXPECT_EQ(banner.banner.flow, 'F');
    ASSERT_TRUE(service.wait_notification("READY=1\nSTATUS=waiting for a host", START_MS));
    ASSERT_TRUE(wait_until_serving(b, START_MS));
    ASSERT_TRUE(peer_load_image(b.peer, chd, &reason)) << reason;
    open_result opened = peer_open(b.peer, REPLY_MS);
    ASSERT_EQ(opened.status, PEER_OK);
    ASSERT_TRUE(opened.opened);
    // Before the reads, so that their replies show it was taken in.
    peer_send_raw(b.peer, damaged_frame());
    std::vector<sector_reply> replies;
    ASSERT_EQ(peer_read_sectors(b.peer, {0, 1, 2, 3, 100000}, 2, false, REPLY_MS, replies), PEER_OK);
    ASSERT_TRUE(service.wait_notification("STATUS=serving disc of 5 tracks, 5 sectors served", STATUS_MS));
    ASSERT_EQ(peer_quit(b.peer, REPLY_MS), PEER_OK);
    exit_result exit = wait_exit(b, EXIT_MS);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);

    const std::vector<std::string> lines = service.journal_lines(EXIT_MS);
    for (const std::string& line : lines)
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '3' && line[1] <= '6' && line[2] == '>')
            << "no sd-daemon priority: " << line;
    EXPECT_LINE(lines, "<6>kalvo " KALVO_VERSION " on /dev/ttyAMA0: the PL011 UART");
    EXPECT_LINE(lines, "<6>flow control on: PL011 RTS/CTS on GPIO 17/16, set through /dev/gpiomem");
    if (line_speed_gap(B3000000).empty()) {
        EXPECT_LINE(lines, "<6>line speed 3000000 baud set, 3000000 read back");
    }
    EXPECT_LINE(lines, "<6>memory: ");
    EXPECT_LINE(lines, "<6>opened image of ");
    EXPECT_NE(line_starting(lines, "<6>opened image of ").find(": 5 tracks, 3226 sectors, in "), std::string::npos);
    EXPECT_LINE(lines, "<4>faults the host does not see, in the last ");
    EXPECT_NE(line_starting(lines, "<4>faults").find("1 damaged frame, 1 sector not served"), std::string::npos)
        << all_lines(lines);
    const std::string end = line_starting(lines, "<6>session ended (the host sent quit) after ");
    EXPECT_NE(end, "") << all_lines(lines);
    EXPECT_NE(end.find(": 1 open (0 failed), 5 sectors sent, "), std::string::npos) << end;
    EXPECT_NE(end.find("1 damaged frame, 1 sector not served (zeros sent)"), std::string::npos) << end;
    EXPECT_EQ(lines.back(), end) << "the end line is the last";
    // The line carried the protocol alone: the peer fails on any other byte.
    EXPECT_EQ(b.peer.counters.units_by_type[0], 1u) << "one banner";
}

// Nothing changes unless the server's standard error is the journal or KALVO_LOG=1 asks, and even
// then nothing goes to the serial line: a run on a terminal, an inherited $JOURNAL_STREAM that
// names another stream, or standard error on the line itself write no line, start no thread of
// their own and send the same bytes as ever.
TEST(ServiceJournal, NoLinesUnlessTheJournalOrAsked)
{
    const struct {
        const char* name;
        bool journal;
        std::vector<std::string> extra;
        bool stderr_on_line;
        bool lines;
    } cases[] = {
        {"a terminal, no service", false, {}, false, false},
        {"$JOURNAL_STREAM of another stream", false, {"JOURNAL_STREAM=8:12345"}, false, false},
        {"KALVO_LOG=1 with standard error on the line", false, {"KALVO_LOG=1"}, true, false},
        {"KALVO_LOG=1 with standard error elsewhere", false, {"KALVO_LOG=1"}, false, true},
        {"standard error is the journal", true, {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_env service;
        service.journal = c.journal;
        service.notify = false;
        std::string reason;
        ASSERT_TRUE(service.make(reason)) << reason;
        board_options options{.tty_name = "ttyAMA0"};
        service.apply(options, c.extra);
        if (c.stderr_on_line) {
            options.stderr_fd = -1;
            options.stderr_on_line = true;
        }
        board b;
        START_BOARD_OR_SKIP(b, options);
        service.launched();
        ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
        ASSERT_TRUE(wait_until_serving(b, START_MS));
        ASSERT_EQ(peer_stats(b.peer, REPLY_MS).status, PEER_OK);
        if (emulator_in_use().empty()) {
            EXPECT_EQ(process_threads(b.server().pid).size(), (c.lines ? 5u : 4u) + SANITIZER_THREADS);
        }
        ASSERT_EQ(peer_quit(b.peer, REPLY_MS), PEER_OK);
        // After the quit the end line would come: the line must stay silent until it closes.
        EXPECT_EQ(peer_drain_output(b.peer, EXIT_MS), PEER_OK);
        EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
        const std::vector<std::string> lines = service.journal_lines(EXIT_MS);
        if (c.lines)
            EXPECT_LINE(lines, "<6>session ended (the host sent quit)");
        else
            EXPECT_EQ(service.journal_text, "");
    }
}

// Each way a process ends has its words in the end line.
TEST(ServiceJournal, EndLineSaysWhy)
{
    const struct {
        const char* name;
        spawn_transport transport;
        int signal;  // 0: the host closes the line
        const char* line;
    } cases[] = {
        {"SIGTERM before any host", SPAWN_PTY, SIGTERM, "<6>ended (signal SIGTERM) after "},
        {"SIGHUP before any host", SPAWN_PTY, SIGHUP, "<6>ended (signal SIGHUP) after "},
        {"the line closes", SPAWN_PIPES, 0, "<6>ended (the line closed) after "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_env service;
        // On pipes, a service manager's server would refuse to start: no terminal.
        service.notify = c.transport == SPAWN_PTY;
        std::string reason;
        ASSERT_TRUE(service.make(reason)) << reason;
        board_options options{.tty_name = c.transport == SPAWN_PTY ? "ttyAMA0" : "", .transport = c.transport};
        service.apply(options);
        board b;
        START_BOARD_OR_SKIP(b, options);
        service.launched();
        ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
        // Start-up is over (on an emulated board it can take a while after the banner).
        if (service.notify) {
            ASSERT_TRUE(service.wait_notification("READY=1", START_MS));
        }
        if (c.signal) {
            ASSERT_TRUE(signal_server(b.server(), c.signal));
        } else {
            close(b.spawn.server.write_fd);
            b.spawn.server.write_fd = -1;
        }
        EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
        const std::vector<std::string> lines = service.journal_lines(EXIT_MS);
        EXPECT_LINE(lines, c.line);
        EXPECT_NE(line_starting(lines, c.line).find(", no host having spoken"), std::string::npos);
        // A line that is no UART of the SoC (here a pipe) is a warning, and says so.
        if (c.transport == SPAWN_PIPES) {
            EXPECT_NE(line_starting(lines, "<4>kalvo ").find(": not a BCM283x UART"), std::string::npos)
                << all_lines(lines);
        }
    }
}

// Under a service manager a start-up that cannot serve fails before the banner, with a status
// of its own and its reason in the journal, and leaves the line as it was; the same board
// outside a service starts as ever.
TEST(ServiceJournal, StartUpThatCannotServeFailsUnderAServiceManager)
{
    const struct {
        const char* name;
        board_options options;
        bool notify;
        int status;
        const char* why;
    } cases[] = {
        {"PL011 without /dev/gpiomem", {.tty_name = "ttyAMA0", .gpiomem = false}, true, 4,
         "<4>flow control off: /dev/gpiomem could not be opened (ENOENT: No such file or directory)"},
        {"mini UART, /dev/mem not openable", {.tty_name = "ttyS0", .mem_is_directory = true}, true, 4,
         "<4>flow control off: /dev/mem could not be opened (EISDIR: Is a directory)"},
        {"standard input no terminal", {.tty_name = "", .transport = SPAWN_PIPES}, true, 3,
         "<3>cannot start: standard input is not a terminal"},
        {"PL011 without /dev/gpiomem, no service manager", {.tty_name = "ttyAMA0", .gpiomem = false},
         false, 0, "<4>flow control off: /dev/gpiomem could not be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_env service;
        service.notify = c.notify;
        std::string reason;
        ASSERT_TRUE(service.make(reason)) << reason;
        board_options options = c.options;
        service.apply(options);
        board b;
        START_BOARD_OR_SKIP(b, options);
        service.launched();
        if (c.status == 0) {
            banner_result banner = peer_wait_banner(b.peer, START_MS);
            ASSERT_EQ(banner.status, PEER_OK);
            EXPECT_EQ(banner.banner.flow, 'N');
            ASSERT_EQ(peer_quit(b.peer, REPLY_MS), PEER_OK);
        }
        exit_result exit = wait_exit(b, EXIT_MS);
        ASSERT_TRUE(exit.exited);
        EXPECT_EQ(exit.code, c.status);
        const std::vector<std::string> lines = service.journal_lines(EXIT_MS);
        EXPECT_LINE(lines, c.why);
        if (c.status == 0)
            continue;
        EXPECT_EQ(b.peer.counters.bytes_read, 0u) << "no banner, nothing on the line";
        EXPECT_FALSE(service.wait_notification("READY=1", 0));
        if (c.options.transport == SPAWN_PTY) {
            termios t{};
            ASSERT_TRUE(server_termios(b, t));
            EXPECT_EQ(cfgetospeed(&t), speed_t(B38400)) << "the line as it was";
        }
    }
}

// A board that restarted silently three times: the status counts them from the first, and the
// first host to speak is a line, after which the record is gone.
TEST(ServiceJournal, HostAfterSilentRestarts)
{
    service_env service;
    std::string reason;
    ASSERT_TRUE(service.make(reason)) << reason;
    const std::string record = service.runtime_dir() + "/silent-restarts";
    std::ofstream(record) << "3 " << monotonic_now_s() - 185 << "\n";
    board_options options{.tty_name = "ttyAMA0"};
    service.apply(options);
    board b;
    START_BOARD_OR_SKIP(b, options);
    service.launched();
    ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
    EXPECT_TRUE(service.wait_notification("READY=1\nSTATUS=no host for 3 minutes (3 silent restarts)", START_MS))
        << (service.notifications.empty() ? "none" : service.notifications[0]);
    ASSERT_TRUE(wait_until_serving(b, START_MS));
    EXPECT_TRUE(service.wait_notification("STATUS=a host is connected, no disc open", STATUS_MS));
    ASSERT_EQ(peer_quit(b.peer, REPLY_MS), PEER_OK);
    EXPECT_EQ(wait_exit(b, EXIT_MS).code, 0);
    const std::vector<std::string> lines = service.journal_lines(EXIT_MS);
    EXPECT_LINE(lines, "<5>a host spoke, after 3 silent restarts (3 min without one)");
    EXPECT_FALSE(std::ifstream(record).good()) << "the record outlived the host's arrival";
}

}  // namespace
