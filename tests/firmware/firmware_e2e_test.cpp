// firmware_e2e_test.cpp — the reference host firmware (host/firmware) on the BBC micro:bit that
// qemu-system-arm models, its UART joined to the real server (in its sandbox, over pipes) or to
// check-host. The firmware reads the disc through the line and writes every reply it kept to a
// file; each is compared with the model of the source disc.
//
// The emulated core runs as fast as the emulator can translate it and its UART carries bytes as
// fast as the emulator moves them, so the line share printed here is the emulator's, not a
// board's: it shows the firmware keeps the server busy, not how fast a Cortex-M0 would be.
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

constexpr double LINE_BYTES_PER_S = 300000.0;  // 3,000,000 baud, 10 bits a byte

std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Skips the test when the firmware was not built or the emulator is missing: setup.sh installs
// both, so on a machine set up by it (CI's) neither skip happens, and a skip fails a root run.
#define NEED_BOARD_OR_SKIP()                                                                    \
    do {                                                                                         \
        if (::access(std::string(KALVO_FIRMWARE).c_str(), R_OK) != 0)                             \
            GTEST_SKIP() << "no firmware at '" << std::string(KALVO_FIRMWARE)                     \
                         << "' (arm-none-eabi-gcc missing at configure time)";                   \
        if (::access(std::string(KALVO_QEMU).c_str(), X_OK) != 0)                                 \
            GTEST_SKIP() << "qemu-system-arm missing";                                           \
    } while (0)

struct board_run {
    bool finished = false;  // the emulator ended within the time allowed
    int code = -1;          // the firmware's result (the emulator's exit status)
    std::string log;        // what the firmware logged (the emulator's standard error)
    double seconds = 0;
    std::map<std::string, uint64_t> figures;  // its closing "name value" lines
};

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/kalvo-fw-XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~temp_dir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t start(const std::vector<std::string>& argv, int in_fd, int out_fd, const std::string& err_path)
{
    std::vector<char*> args;
    for (const std::string& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(err_fd);
    return pid;
}

// Waits for pid up to timeout_ms, then kills it; the exit status, or -1 when it had to be killed.
int finish(pid_t pid, int timeout_ms, bool& finished)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    finished = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            finished = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::vector<std::string> board_command(const std::string& image, const std::string& output,
                                       const std::vector<std::string>& options)
{
    std::string semihosting = "enable=on,target=native,arg=kalvo-fw,arg=" + image + ",arg=" + output;
    for (const std::string& option : options)
        semihosting += ",arg=" + option;
    return {std::string(KALVO_QEMU), "-machine", "microbit", "-display", "none", "-monitor", "none",
            "-serial", "stdio", "-semihosting-config", semihosting, "-kernel",
            std::string(KALVO_FIRMWARE)};
}

// Runs argv with its standard input and output on in_fd and out_fd and its standard error to
// log_path; the firmware's closing figures come from that log.
board_run run_logged(const std::vector<std::string>& argv, int in_fd, int out_fd,
                     const std::string& log_path, int timeout_ms)
{
    board_run run;
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = start(argv, in_fd, out_fd, log_path);
    run.code = finish(pid, timeout_ms, run.finished);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    run.log = read_text(log_path);
    std::istringstream lines(run.log);
    for (std::string name, value; lines >> name;) {
        std::getline(lines, value);
        char* end = nullptr;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        if (end && end != value.c_str() && *end == 0)
            run.figures[name] = n;
    }
    return run;
}

// The firmware on the emulated board; the UART receives from rx_fd and sends to tx_fd.
board_run run_board(int rx_fd, int tx_fd, const std::string& image, const std::string& output,
                    const std::vector<std::string>& options, const std::string& log_path,
                    int timeout_ms)
{
    return run_logged(board_command(image, output, options), rx_fd, tx_fd, log_path, timeout_ms);
}

uint64_t figure(const board_run& run, const std::string& name)
{
    const auto found = run.figures.find(name);
    return found == run.figures.end() ? 0 : found->second;
}

// Every sector of [0, end) in the firmware's output equals the model's reply; returns how many
// differ and, when report is set, fails the test naming the first few.
size_t output_mismatches(const host::disc_model& model, const std::string& output, int32_t end,
                         bool report)
{
    const std::string bytes = read_text(output);
    size_t mismatches = 0;
    uint8_t expected[SECTOR_REPLY_BYTES];
    for (int32_t s = 0; s < end; ++s) {
        std::string error;
        if (!model.expected_reply(s, expected, error)) {
            ADD_FAILURE() << "model: " << error;
            return ++mismatches;
        }
        const size_t at = size_t(s) * SECTOR_REPLY_BYTES;
        if (bytes.size() >= at + SECTOR_REPLY_BYTES &&
            std::memcmp(bytes.data() + at, expected, SECTOR_REPLY_BYTES) == 0)
            continue;
        if (++mismatches <= 3 && report)
            ADD_FAILURE() << "sector " << s << " differs from the source disc"
                          << (bytes.size() < at + SECTOR_REPLY_BYTES ? " (not kept)" : "");
    }
    return mismatches;
}

struct served_case {
    const char* name;
    const char* image;
    const char* cue;
    std::vector<std::string> options;
};

void PrintTo(const served_case& c, std::ostream* os) { *os << c.image; }

// The firmware against the real server on image; fails the test on any sector that differs.
void read_through_server(const served_case& c, bool expect_exact)
{
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model(c.cue, model));
    spawn_options options;
    options.server_path = env_text("KALVO_SERVER");
    options.transport = SPAWN_PIPES;
    spawn_result spawned = spawn_server(options);
    if (!spawned.ok)
        GTEST_SKIP() << "no sandbox for the server: " << spawned.error;
    temp_dir dir;
    const board_run run = run_board(spawned.server.read_fd, spawned.server.write_fd,
                                    fixture_path(c.image), dir / "out.bin", c.options,
                                    dir / "board.log", 150000);
    spawn_cleanup(spawned.server);
    ASSERT_TRUE(run.finished) << "the firmware did not end within 150 s; its log:\n" << run.log;
    if (!expect_exact) {
        int32_t end = model.disc_end();
        for (const std::string& option : c.options)
            if (option.rfind("sectors=", 0) == 0)
                end = std::min(end, int32_t(std::stol(option.substr(8))));
        const bool failed =
            run.code != 0 || output_mismatches(model, dir / "out.bin", end, false) != 0;
        EXPECT_TRUE(failed) << "a faulty firmware read the disc exactly; its log:\n" << run.log;
        return;
    }
    ASSERT_EQ(run.code, 0) << "the firmware failed; its log:\n" << run.log;
    const int32_t end = int32_t(figure(run, "sectors"));
    EXPECT_EQ(output_mismatches(model, dir / "out.bin", end, true), 0u) << run.log;
    bool limited = false;
    for (const std::string& option : c.options)
        limited |= option.rfind("sectors=", 0) == 0;
    if (!limited) {
        EXPECT_EQ(end, model.disc_end()) << run.log;
    }
    const double serving_s = double(figure(run, "serving_ms")) / 1000.0;
    const double rate = serving_s > 0 ? double(figure(run, "serving_bytes_in")) / serving_s : 0;
    std::printf("%s %s: %d sectors in %.1f s of serving (%.1f s in all), %.0f KB/s in, %.0f %% of "
                "a 3,000,000-baud line (emulated: not a board's speed); %llu card reads of %llu "
                "blocks, %llu pieces from the cache, %llu file requests (at most %llu waiting)\n",
                c.image, c.options.empty() ? "" : c.options[0].c_str(), end, serving_s,
                run.seconds, rate / 1000.0, 100.0 * rate / LINE_BYTES_PER_S,
                (unsigned long long)figure(run, "card_reads"),
                (unsigned long long)figure(run, "card_blocks"),
                (unsigned long long)figure(run, "cache_hits"),
                (unsigned long long)figure(run, "file_requests"),
                (unsigned long long)figure(run, "owed_high"));
}

class FirmwareServed : public testing::TestWithParam<served_case> {};

TEST_P(FirmwareServed, ReadsTheDiscExactly)
{
    NEED_BOARD_OR_SKIP();
    read_through_server(GetParam(), true);
}

// The whole of each kind of disc the fixtures hold (audio and data tracks, cooked tracks, an
// ISO), with the default window, and the ends of the window's range on part of one.
INSTANTIATE_TEST_SUITE_P(
    Discs, FirmwareServed,
    testing::Values(served_case{"Disc", "chd/disc-default.chd", "disc.cue", {}},
                    served_case{"Cooked", "chd/cooked.chd", "cooked.cue", {}},
                    served_case{"Iso", "chd/iso.chd", "iso.cue", {}},
                    served_case{"Window1", "chd/disc-cdlz.chd", "disc.cue", {"window=1", "sectors=400"}},
                    served_case{"Window7", "chd/disc-cdfl.chd", "disc.cue", {"window=7", "sectors=400"}}),
    [](const testing::TestParamInfo<served_case>& info) { return std::string(info.param.name); });

// A planted fault, answers cut at 1,022 bytes: the server drops every full frame as too long,
// so the disc cannot be read exactly.
TEST(FirmwareFault, AnswersCutAt1022FailTheRead)
{
    NEED_BOARD_OR_SKIP();
    read_through_server({"Fault", "chd/disc-default.chd", "disc.cue", {"cut=1022", "sectors=40"}}, false);
}

// The firmware behind kalvo-host's line to the real server, paced at 3,000,000 baud and losing
// one file-data frame in a hundred: the disc's start still reads exactly, no faster than the line.
TEST(FirmwareLine, ReadsExactlyThroughAPacedLossyLine)
{
    NEED_BOARD_OR_SKIP();
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    temp_dir dir;
    std::vector<std::string> argv = {std::string(KALVO_HOST), "--spawn", env_text("KALVO_SERVER"),
                                     "--baud", "3000000", "--drop", "0.01", "--seed", "5", "line", "--"};
    for (const std::string& word :
         board_command(fixture_path("chd/disc-default.chd"), dir / "out.bin", {"sectors=300"}))
        argv.push_back(word);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const board_run run = run_logged(argv, null_fd, null_fd, dir / "line.log", 120000);
    ::close(null_fd);
    if (run.log.find("cannot start") != std::string::npos)
        GTEST_SKIP() << "no sandbox for the server: " << run.log;
    ASSERT_TRUE(run.finished) << run.log;
    ASSERT_EQ(run.code, 0) << run.log;
    EXPECT_EQ(figure(run, "sectors"), 300u) << run.log;
    EXPECT_EQ(output_mismatches(model, dir / "out.bin", 300, true), 0u) << run.log;
    unsigned long long to_server = 0, to_host = 0, dropped = 0;
    double seconds = 0;
    const size_t at = run.log.find("line: ");
    ASSERT_NE(at, std::string::npos) << run.log;
    ASSERT_EQ(std::sscanf(run.log.c_str() + at,
                          "line: %llu bytes to the server, %llu to the host in %lf s, paced at "
                          "3000000 baud; %llu file-data frames dropped",
                          &to_server, &to_host, &seconds, &dropped),
              4)
        << run.log;
    EXPECT_GT(dropped, 0u) << run.log;
    EXPECT_GE(seconds, double(to_host) * 10 / 3e6 * 0.95) << run.log;
    std::printf("through the paced line: %llu bytes to the host in %.1f s (%.0f %% of the line), "
                "%llu to the server, %llu file-data frames dropped\n",
                to_host, seconds, 100.0 * double(to_host) * 10 / 3e6 / seconds, to_server, dropped);
}

// The firmware against check-host on the recorded vectors' disc: every rule passes, and the
// planted fault fails the cut rule.
struct checked {
    board_run run;
    nlohmann::json report;
    std::string text;
};

checked check_firmware(const std::vector<std::string>& options,
                       const std::vector<std::string>& checker_options = {})
{
    checked c;
    temp_dir dir;
    const std::string image = std::string(KALVO_SOURCE_DIR) + "/docs/vectors/tiny.chd";
    int to_board[2], to_checker[2];
    if (::pipe2(to_board, O_CLOEXEC) != 0 || ::pipe2(to_checker, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return c;
    }
    std::vector<std::string> checker_argv = {std::string(KALVO_HOST), "--device", "-", "check-host",
                                             image, "--report", dir / "report.json"};
    checker_argv.insert(checker_argv.end(), checker_options.begin(), checker_options.end());
    const pid_t checker = start(checker_argv, to_checker[0], to_board[1], dir / "report.txt");
    ::close(to_checker[0]);
    ::close(to_board[1]);
    c.run = run_board(to_board[0], to_checker[1], image, dir / "out.bin", options,
                      dir / "board.log", 60000);
    ::close(to_board[0]);
    ::close(to_checker[1]);
    bool finished = false;
    finish(checker, 30000, finished);
    c.text = read_text(dir / "report.txt");
    const std::string json = read_text(dir / "report.json");
    if (!json.empty())
        c.report = nlohmann::json::parse(json, nullptr, false);
    return c;
}

std::set<std::string> failed_rules(const nlohmann::json& report)
{
    std::set<std::string> failed;
    if (report.is_object() && report.contains("rules"))
        for (const auto& rule : report["rules"])
            if (rule.value("status", "") == "fail")
                failed.insert(rule.value("rule", ""));
    return failed;
}

std::map<std::string, std::string> rule_status(const nlohmann::json& report)
{
    std::map<std::string, std::string> status;
    if (report.is_object() && report.contains("rules"))
        for (const auto& rule : report["rules"])
            status[rule.value("rule", "")] = rule.value("status", "");
    return status;
}

TEST(FirmwareChecked, PassesEveryRuleOfTheChecker)
{
    NEED_BOARD_OR_SKIP();
    const checked c = check_firmware({});
    ASSERT_TRUE(c.run.finished) << c.run.log;
    EXPECT_EQ(c.run.code, 0) << c.run.log;
    ASSERT_TRUE(c.report.is_object()) << c.text;
    EXPECT_TRUE(c.report.value("ok", false)) << c.text;
    EXPECT_EQ(failed_rules(c.report), std::set<std::string>{}) << c.text;
    EXPECT_TRUE(c.report.value("restarted", false)) << c.text;
    // Checked reads are what brings these to judgement: a host sending none skips damaged.
    const std::map<std::string, std::string> status = rule_status(c.report);
    for (const char* rule : {"lost", "damaged", "restart"})
        EXPECT_EQ(status.count(rule) ? status.at(rule) : "absent", "pass") << rule << "\n" << c.text;
}

// A track list that differs after the restart: the firmware opens once more, gets the first
// list again and reads on.
TEST(FirmwareChecked, OpensAgainOnAChangedTrackList)
{
    NEED_BOARD_OR_SKIP();
    const checked c = check_firmware({}, {"--changed-tracks"});
    ASSERT_TRUE(c.run.finished) << c.run.log;
    EXPECT_EQ(c.run.code, 0) << c.run.log;
    ASSERT_TRUE(c.report.is_object()) << c.text;
    EXPECT_EQ(failed_rules(c.report), std::set<std::string>{}) << c.text;
    EXPECT_EQ(rule_status(c.report)["tracks"], "pass") << c.text;
    EXPECT_GE(c.report.value("opens", 0), 3) << c.text;
}

TEST(FirmwareChecked, AnswersCutAt1022FailTheChecker)
{
    NEED_BOARD_OR_SKIP();
    const checked c = check_firmware({"cut=1022"});
    ASSERT_TRUE(c.report.is_object()) << c.text << c.run.log;
    EXPECT_FALSE(c.report.value("ok", true)) << c.text;
    EXPECT_TRUE(failed_rules(c.report).count("cut") || failed_rules(c.report).count("frames"))
        << c.text;
}

}  // namespace
