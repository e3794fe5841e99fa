// check-host against hosts: kalvo-host's own peer passes every rule, and hosts with one planted
// fault each fail exactly the rule for it. The faulty hosts are small hosts written here with the
// C codec, on a pair of pipes to the checker, over a real chdman-made CHD.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kalvo_wire.h"
#include "test_support.h"
#include "tool_env.h"

using namespace host_test;

namespace {

constexpr int EXIT_RULE_FAILED = 7;

std::set<std::string> failed_rules(const nlohmann::json& report)
{
    std::set<std::string> failed;
    for (const auto& rule : report["rules"])
        if (rule.value("status", "") == "fail")
            failed.insert(rule.value("rule", ""));
    return failed;
}

// A script that starts the checker on its standard input and output, as a harness starts a server.
std::string checker_script(const tool_env& e, const scratch_dir& dir, const std::string& image)
{
    const std::string script = dir / "checker.sh";
    write_file(script, "#!/bin/sh\nexec " + shell_quote(e.host) + " --device - check-host " +
                           shell_quote(image) + " --report " + shell_quote(dir / "report.json") +
                           " 2>" + shell_quote(dir / "report.txt") + "\n");
    EXPECT_EQ(run_command("chmod +x " + shell_quote(script)), 0);
    return script;
}

TEST(CheckHost, KalvoHostPassesEveryRuleAndVerifiesEveryByteTheCheckerServes)
{
    REQUIRE_TOOL_ENV(e);
    for (const char* chd : {"iso.chd", "disc-default.chd", "cooked.chd"}) {
        SCOPED_TRACE(chd);
        scratch_dir dir;
        const std::string script = checker_script(e, dir, e.image(chd));
        std::string out;
        // verify compares every sector the checker answers with this machine's decode of the image.
        int code = run_command(shell_quote(e.host) + " --spawn " + shell_quote(script) +
                                   " --quiet --stats verify " + shell_quote(e.image(chd)),
                               &out);
        EXPECT_EQ(code, 0) << out;
        nlohmann::json report = json_of(read_file(dir / "report.json"));
        EXPECT_EQ(json_schema_problem("check-host", read_file(dir / "report.json")), "");
        EXPECT_TRUE(report.value("ok", false)) << read_file(dir / "report.txt");
        EXPECT_EQ(failed_rules(report), std::set<std::string>{}) << read_file(dir / "report.txt");
        EXPECT_TRUE(report.value("restarted", false));
        EXPECT_GT(report.value("hunks_fetched", 0), 0);
    }
}

// ---- A host written here, with one fault planted ---------------------------------------------

enum class fault {
    none,
    cut_1024,       // file data in pieces of 1,024 bytes
    answer_twice,   // the first answer (the header) sent twice
    bad_checksum,   // the third file-data frame's checksum off by one
    wrong_data,     // a byte of the third file-data frame changed, checksum made to match
    ignore_repeat,  // a request for the range just asked for gets no answer
    past_end,       // answers the whole range asked for, zeros past the end of the file
    swap_pieces,    // each pair of pieces of an answer sent the other way round
    early_open,     // opens the moment the first banner comes
    no_reopen,      // takes a restart banner for noise and reads on
    quit_early,     // quits without waiting for the last reply
    quick_settle,   // no fault: opens 20 ms after each banner, the least wait with some margin
    no_reask,       // takes a reply that never came for lost and reads on
    lifo,           // requests read together answered last first, each whole
};

struct unit {
    kalvo_unit_kind kind = KALVO_UNIT_NONE;
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

struct test_host {
    int in = -1, out = -1;  // the checker's output and input
    std::vector<uint8_t> image;
    fault planted = fault::none;
    uint8_t buffer[KALVO_PARSER_BUFFER];
    kalvo_parser parser;
    std::vector<uint8_t> pending;
    int file_frames = 0;
    int answers = 0;
    kalvo_range last{UINT32_MAX, UINT32_MAX};
    std::vector<kalvo_range> deferred;  // lifo: the requests of one read, not yet answered
};

std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& payload)
{
    const size_t n = payload.size();
    std::vector<uint8_t> f(n + KALVO_FRAME_OVERHEAD);
    f[0] = KALVO_SYNC;
    f[1] = type;
    f[2] = uint8_t(n);
    f[3] = uint8_t(n >> 8);
    for (size_t i = 0; i < n; ++i)
        f[4 + i] = payload[i];
    const uint16_t sum = kalvo_checksum(f.data() + 1, n + 3);
    f[4 + n] = uint8_t(sum);
    f[5 + n] = uint8_t(sum >> 8);
    return f;
}

void send(test_host& h, const std::vector<uint8_t>& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(h.out, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::vector<uint8_t> le32_payload(uint32_t value, size_t extra = 0)
{
    std::vector<uint8_t> p(4 + extra);
    for (int k = 0; k < 4; ++k)
        p[size_t(k)] = uint8_t(value >> (8 * k));
    return p;
}

// The answer to one request, cut and damaged as the fault says.
std::vector<std::vector<uint8_t>> answer_frames(test_host& h, kalvo_range r)
{
    const uint64_t asked_end = uint64_t(r.offset) + r.length;
    const uint64_t end = h.planted == fault::past_end ? asked_end : std::min<uint64_t>(asked_end, h.image.size());
    const uint64_t step = h.planted == fault::cut_1024 ? 1024 : KALVO_FILE_DATA_MAX;
    std::vector<std::vector<uint8_t>> frames;
    for (uint64_t at = r.offset; at < end; at += step) {
        const size_t n = size_t(std::min(step, end - at));
        std::vector<uint8_t> payload = le32_payload(uint32_t(at), n);
        for (size_t i = 0; i < n; ++i)
            payload[4 + i] = at + i < h.image.size() ? h.image[at + i] : 0;
        if (++h.file_frames == 3 && h.planted == fault::wrong_data)
            payload[4] ^= 0x40;
        frames.push_back(frame(KALVO_MSG_FILE_DATA, payload));
        if (h.file_frames == 3 && h.planted == fault::bad_checksum)
            frames.back().back() ^= 1;
    }
    if (h.planted == fault::swap_pieces)
        for (size_t k = 0; k + 1 < frames.size(); k += 2)
            std::swap(frames[k], frames[k + 1]);
    return frames;
}

void answer(test_host& h, kalvo_range r)
{
    const bool repeat = r.offset == h.last.offset && r.length == h.last.length;
    h.last = r;
    if (repeat && h.planted == fault::ignore_repeat)
        return;
    const int copies = h.planted == fault::answer_twice && h.answers == 0 ? 2 : 1;
    ++h.answers;
    std::vector<std::vector<uint8_t>> frames = answer_frames(h, r);
    for (int copy = 0; copy < copies; ++copy)
        for (const auto& f : frames)
            send(h, f);
}

void answer_deferred(test_host& h)
{
    while (!h.deferred.empty()) {
        const kalvo_range r = h.deferred.back();
        h.deferred.pop_back();
        answer(h, r);
    }
}

// The next unit other than a file request (those are answered on the way); kind NONE on time-out.
unit next_unit(test_host& h, int timeout_ms)
{
    for (;;) {
        size_t at = 0;
        while (at < h.pending.size() && h.parser.error == KALVO_PARSE_OK) {
            kalvo_unit u{};
            at += kalvo_parser_feed(&h.parser, h.pending.data() + at, h.pending.size() - at, &u);
            if (u.kind == KALVO_UNIT_NONE)
                continue;
            unit got{u.kind, u.type, std::vector<uint8_t>(u.payload, u.payload + u.length)};
            h.pending.erase(h.pending.begin(), h.pending.begin() + long(at));
            at = 0;
            kalvo_range r;
            if (got.kind == KALVO_UNIT_FRAME && got.type == KALVO_MSG_FILE_REQUEST &&
                kalvo_decode_file_request(got.payload.data(), got.payload.size(), &r)) {
                if (h.planted == fault::lifo)
                    h.deferred.push_back(r);
                else
                    answer(h, r);
                continue;
            }
            answer_deferred(h);
            return got;
        }
        answer_deferred(h);
        h.pending.clear();
        pollfd p{h.in, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return {};
        uint8_t bytes[8192];
        ssize_t n = ::read(h.in, bytes, sizeof bytes);
        if (n <= 0)
            return {};
        h.pending.assign(bytes, bytes + n);
    }
}

// After a banner: quiet for a moment, then a clean parser.
void settle(test_host& h)
{
    if (h.planted == fault::quick_settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    else
        while (next_unit(h, 150).kind != KALVO_UNIT_NONE) {
        }
    kalvo_parser_reset(&h.parser);
}

bool open_image(test_host& h)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        send(h, frame(KALVO_MSG_OPEN, le32_payload(uint32_t(h.image.size()))));
        for (unit u = next_unit(h, 5000); u.kind != KALVO_UNIT_NONE; u = next_unit(h, 5000))
            if (u.kind == KALVO_UNIT_FRAME && u.type == KALVO_MSG_TRACK_LIST)
                return true;
    }
    return false;
}

void run_host(test_host& h)
{
    kalvo_parser_init(&h.parser, h.buffer, sizeof h.buffer);
    if (next_unit(h, 5000).kind != KALVO_UNIT_BANNER)
        return;
    if (h.planted == fault::early_open)
        send(h, frame(KALVO_MSG_OPEN, le32_payload(uint32_t(h.image.size()))));
    settle(h);
    if (!open_image(h))
        return;
    uint8_t tag = 0x40;
    for (int32_t sector = 0; sector < 6; ++sector) {
        send(h, frame(KALVO_MSG_READ_SECTOR, le32_payload(uint32_t(sector))));
        unit u = next_unit(h, 1000);
        if (u.kind == KALVO_UNIT_BANNER) {
            settle(h);
            if (h.planted != fault::no_reopen && !open_image(h))
                return;
            --sector;  // its request died with the old server
        } else if (u.kind == KALVO_UNIT_NONE && h.planted != fault::no_reask) {
            // No answer: the request was lost. Once a flush's acknowledgement shows nothing more
            // comes for it, it is asked again.
            send(h, frame(KALVO_MSG_FLUSH, {++tag}));
            for (u = next_unit(h, 1000); u.kind != KALVO_UNIT_NONE; u = next_unit(h, 1000))
                if (u.kind == KALVO_UNIT_FRAME && u.type == KALVO_MSG_FLUSH_ACK && u.payload == std::vector<uint8_t>{tag})
                    break;
            --sector;
        } else if (u.kind != KALVO_UNIT_SECTOR && h.planted != fault::no_reask) {
            return;
        }
    }
    std::vector<uint8_t> end = frame(KALVO_MSG_QUIT, {});
    if (h.planted == fault::quit_early) {
        std::vector<uint8_t> last = frame(KALVO_MSG_READ_SECTOR, le32_payload(6));
        end.insert(end.begin(), last.begin(), last.end());
    }
    send(h, end);
}

struct checked {
    int code = -1;
    nlohmann::json report;
    std::string text;
};

enum class line_kind { pipes, controlling_pty };

// The checker on two pipes, the host planted here at their other ends; or on a pseudo-terminal
// that is the checker's controlling terminal, as a harness that runs it in a terminal session
// gives it, whose master the host closes when it is done.
checked check(const tool_env& e, const std::string& image, fault planted, bool restart = true,
              line_kind kind = line_kind::pipes, bool changed_tracks = false)
{
    // A checker that ended early must show as its failed rules, not as this test killed by a write.
    std::signal(SIGPIPE, SIG_IGN);
    scratch_dir dir;
    int to_checker[2], from_checker[2];
    if (kind == line_kind::pipes) {
        if (::pipe(to_checker) != 0 || ::pipe(from_checker) != 0)
            return {};
    } else {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return {};
        // The slave is opened by the child, after setsid, so that it becomes its terminal.
        to_checker[0] = from_checker[1] = -1;
        to_checker[1] = from_checker[0] = master;
    }
    const std::string slave = kind == line_kind::pipes ? "" : ::ptsname(to_checker[1]);
    const std::string report = dir / "report.json", text = dir / "report.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (kind == line_kind::controlling_pty) {
            ::setsid();
            to_checker[0] = from_checker[1] = ::open(slave.c_str(), O_RDWR);
            ::ioctl(to_checker[0], TIOCSCTTY, 0);
            ::close(to_checker[1]);
            to_checker[1] = from_checker[0] = -1;
        }
        ::dup2(to_checker[0], STDIN_FILENO);
        ::dup2(from_checker[1], STDOUT_FILENO);
        FILE* err = std::freopen(text.c_str(), "w", stderr);
        (void)err;
        for (int fd : {to_checker[0], to_checker[1], from_checker[0], from_checker[1]})
            if (fd > STDERR_FILENO)
                ::close(fd);
        ::execl(e.host.c_str(), e.host.c_str(), "--device", "-", "check-host", image.c_str(), "--report",
                report.c_str(), changed_tracks ? "--changed-tracks" : restart ? static_cast<char*>(nullptr) : "--no-restart",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (kind == line_kind::pipes) {
        ::close(to_checker[0]);
        ::close(from_checker[1]);
    }
    test_host h;
    h.in = from_checker[0];
    h.out = to_checker[1];
    const std::string bytes = read_file(image);
    h.image.assign(bytes.begin(), bytes.end());
    h.planted = planted;
    run_host(h);
    ::close(h.out);
    checked c;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (h.in != h.out)
        ::close(h.in);
    c.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.text = read_file(text);
    if (file_exists(report))
        c.report = json_of(read_file(report));
    return c;
}

TEST(CheckHost, EachPlantedFaultFailsItsOwnRule)
{
    REQUIRE_TOOL_ENV(e);
    struct {
        fault planted;
        std::set<std::string> fails;
    } cases[] = {
        {fault::none, {}},
        {fault::cut_1024, {"cut"}},
        {fault::answer_twice, {"offsets"}},
        {fault::bad_checksum, {"checksum"}},
        {fault::wrong_data, {"data"}},
        {fault::ignore_repeat, {"complete"}},
        {fault::past_end, {"end"}},
        {fault::swap_pieces, {"order"}},
        {fault::early_open, {"banner-wait"}},
        {fault::no_reopen, {"restart"}},
        {fault::quit_early, {"quit"}},
        {fault::quick_settle, {}},
        {fault::no_reask, {"lost"}},
        {fault::lifo, {"fifo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("fault " + std::to_string(int(c.planted)));
        checked r = check(e, e.image("iso.chd"), c.planted);
        EXPECT_EQ(r.code, c.fails.empty() ? 0 : EXIT_RULE_FAILED) << r.text;
        EXPECT_EQ(failed_rules(r.report), c.fails) << r.text;
        if (const char* keep = std::getenv("KALVO_CHECK_HOST_OUTPUT"))
            write_file(std::string(keep) + "/fault-" + std::to_string(int(c.planted)) + ".txt", r.text);
    }
}

// A host that closes its pseudo-terminal when it is done hangs up the checker's terminal: the
// checker still writes its report and ends with its verdict, not killed by SIGHUP.
TEST(CheckHost, TheReportSurvivesTheHostClosingItsPseudoTerminal)
{
    REQUIRE_TOOL_ENV(e);
    for (fault planted : {fault::none, fault::lifo}) {
        SCOPED_TRACE("fault " + std::to_string(int(planted)));
        checked r = check(e, e.image("iso.chd"), planted, true, line_kind::controlling_pty);
        EXPECT_EQ(r.code, planted == fault::none ? 0 : EXIT_RULE_FAILED) << r.text;
        ASSERT_TRUE(r.report.is_object()) << "no report; the checker said:\n" << r.text;
        EXPECT_EQ(failed_rules(r.report),
                  planted == fault::none ? std::set<std::string>{} : std::set<std::string>{"fifo"})
            << r.text;
    }
}

// This host reads on whatever track list the re-open brings: a list that differs fails the
// tracks rule, and only that; without --changed-tracks the rule is left out.
TEST(CheckHost, AHostReadingOnAgainstAChangedTrackListFailsTheTracksRule)
{
    REQUIRE_TOOL_ENV(e);
    checked r = check(e, e.image("iso.chd"), fault::none, true, line_kind::pipes, true);
    EXPECT_EQ(r.code, EXIT_RULE_FAILED) << r.text;
    EXPECT_EQ(failed_rules(r.report), std::set<std::string>{"tracks"}) << r.text;
    checked plain = check(e, e.image("iso.chd"), fault::none);
    EXPECT_NE(plain.text.find("left out (no --changed-tracks)"), std::string::npos) << plain.text;
}

// Without the restart every other rule is still judged and told, the restart's as left out.
TEST(CheckHost, WithoutTheRestartEveryRuleIsStillToldAndJudged)
{
    REQUIRE_TOOL_ENV(e);
    const std::vector<std::string> rules = {"banner-wait", "frames", "checksum", "open", "cut", "offsets",
                                            "order", "fifo", "data", "end", "complete", "timing", "serving",
                                            "restart", "lost", "damaged", "flush", "stats", "quit", "tracks"};
    struct {
        fault planted;
        std::set<std::string> fails;
    } cases[] = {
        {fault::none, {}},
        {fault::past_end, {"end"}},
        {fault::ignore_repeat, {"complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("fault " + std::to_string(int(c.planted)));
        checked r = check(e, e.image("iso.chd"), c.planted, false);
        EXPECT_EQ(r.code, c.fails.empty() ? 0 : EXIT_RULE_FAILED) << r.text;
        EXPECT_EQ(failed_rules(r.report), c.fails) << r.text;
        std::vector<std::string> listed;
        std::map<std::string, std::string> status;
        for (const auto& rule : r.report["rules"]) {
            listed.push_back(rule.value("rule", ""));
            status[listed.back()] = rule.value("status", "");
        }
        EXPECT_EQ(listed, rules);
        for (const char* judged : {"end", "complete"})
            EXPECT_EQ(status[judged], c.fails.count(judged) ? "fail" : "pass") << judged;
        EXPECT_EQ(status["restart"], "skip");
        for (const std::string& name : rules) {
            const std::string head = (status[name] == "pass" ? "PASS  " : status[name] == "fail" ? "FAIL  " : "SKIP  ") + name;
            EXPECT_NE(r.text.find("\n" + head + " "), std::string::npos) << name << "\n" << r.text;
        }
        EXPECT_NE(r.text.find("left out (--no-restart)"), std::string::npos) << r.text;
    }
}

TEST(CheckHost, RefusesWhatCannotWork)
{
    REQUIRE_TOOL_ENV(e);
    const std::string image = shell_quote(e.image("iso.chd"));
    struct {
        std::string arguments;
        int code;
        const char* says;
    } cases[] = {
        {"--spawn " + shell_quote(e.server) + " check-host " + image, 2, "plays the board"},
        {"--device - --json check-host " + image, 2, "--report FILE"},
        {"--device - check-host " + image + " --report " + image, 2, ""},
        {"--device - check-host " + shell_quote(e.image("hd.chd")), 4, "not a CD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string out;
        EXPECT_EQ(run_command(shell_quote(e.host) + " " + c.arguments + " </dev/null", &out), c.code) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

}  // namespace
