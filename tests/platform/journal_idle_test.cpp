// A board no host talks to, as systemd runs it: the first idle end is one line and starts the
// silent-restart record; a later one only counts in the record, with no line at all.

#include "board.h"
#include "service_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>

namespace {

using namespace board_test;

constexpr int START_MS = 10000;
constexpr int IDLE_EXIT_MS = 80000;  // the watchdog ends an idle server 60 to 66 s after start

std::string read_record(const service_env& service)
{
    std::ifstream in(service.runtime_dir() + "/silent-restarts");
    std::string text;
    std::getline(in, text);
    return text;
}

TEST(SilentRestarts, FirstIdleEndIsALineLaterOnesAreCounted)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string since = std::to_string(now.tv_sec - 70);
    service_env first, later;
    std::string reason;
    ASSERT_TRUE(first.make(reason)) << reason;
    ASSERT_TRUE(later.make(reason)) << reason;
    std::ofstream(later.runtime_dir() + "/silent-restarts") << "1 " << since << "\n";
    board_options first_options{.tty_name = "ttyAMA0"}, later_options{.tty_name = "ttyAMA0"};
    first.apply(first_options);
    later.apply(later_options);
    // Both wait out the watchdog side by side.
    board a, b;
    START_BOARD_OR_SKIP(a, first_options);
    START_BOARD_OR_SKIP(b, later_options);
    first.launched();
    later.launched();
    ASSERT_EQ(peer_wait_banner(a.peer, START_MS).status, PEER_OK);
    ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
    EXPECT_EQ(wait_exit(a, IDLE_EXIT_MS).code, 0);
    EXPECT_EQ(wait_exit(b, IDLE_EXIT_MS).code, 0);

    const std::vector<std::string> first_lines = first.journal_lines(START_MS);
    const std::string news = line_starting(first_lines, "<5>no host spoke for ");
    EXPECT_NE(news, "");
    EXPECT_NE(news.find(" s; restarting to wait again"), std::string::npos) << news;
    EXPECT_EQ(first_lines.back(), news) << "no end line besides";
    EXPECT_EQ(read_record(first).rfind("1 ", 0), 0u) << read_record(first);

    const std::vector<std::string> later_lines = later.journal_lines(START_MS);
    EXPECT_EQ(line_starting(later_lines, "<5>no host spoke"), "");
    EXPECT_EQ(line_starting(later_lines, "<6>ended"), "");
    EXPECT_EQ(read_record(later), "2 " + since);
    EXPECT_TRUE(later.wait_notification("READY=1\nSTATUS=no host for 1 minute (1 silent restart)", 0));
}

}  // namespace
