// kalvo-host end to end: the real server spawned on a pseudo-terminal in its sandbox, CHD files
// made by chdman, every byte compared with the source discs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/spawn.h"

#include "host/disc_model.h"
#include "emulation.h"
#include "test_support.h"
#include "tool_env.h"

using namespace host_test;

namespace {

struct tool_run {
    int code = -1;
    std::string out;
};

// Runs kalvo-host against a freshly spawned server. With json, standard error is kept apart.
tool_run run_host(const tool_env& e, const std::string& arguments, bool json = false)
{
    tool_run r;
    r.code = run_command(shell_quote(e.host) + " --spawn " + shell_quote(e.server) + " --quiet " +
                             arguments,
                         &r.out, !json);
    return r;
}

nlohmann::json parse(const tool_run& r) { return json_of(r.out); }

host::disc_model load_model(const std::string& cue)
{
    host::disc_model model;
    std::string error;
    EXPECT_TRUE(model.load(cue, error)) << error;
    return model;
}

TEST(HostTool, VerifyPassesOnEveryChdmanImage)
{
    REQUIRE_TOOL_ENV(e);
    struct {
        const char* chd;
        const char* cue;
    } images[] = {
        {"disc-default.chd", "disc.cue"}, {"disc-cdlz.chd", "disc.cue"}, {"disc-cdzl.chd", "disc.cue"},
        {"disc-cdfl.chd", "disc.cue"},    {"disc-none.chd", "disc.cue"}, {"disc-hs4.chd", "disc.cue"},
        {"iso.chd", "iso.cue"},           {"cooked.chd", "cooked.cue"},  {"cooked.chd", "cooked-raw.cue"},
        {"parent-none.chd", "parent.cue"},
    };
    for (const auto& i : images) {
        SCOPED_TRACE(i.chd);
        host::disc_model model = load_model(e.file(i.cue));
        tool_run r = run_host(e, "--json --window 6 verify" + quoted({e.image(i.chd), e.file(i.cue)}) +
                                     " --random 300", true);
        EXPECT_EQ(r.code, 0) << r.out;
        nlohmann::json j = parse(r);
        EXPECT_EQ(j.value("ok", false), true);
        EXPECT_EQ(j.value("mismatches", -1), 0);
        EXPECT_EQ(j.value("sectors_checked", 0), model.disc_end() + 300 + 6);  // 6 far outside
        EXPECT_TRUE(j["track_list_problems"].empty());
        EXPECT_EQ(j["banner"].value("flow", ""), "N");
    }
}

// Alters one byte of a served data sector and one of a served audio sector in a copy of the
// reference: verify must fail and name exactly those sectors and their tracks.
TEST(HostTool, VerifyNamesTheSectorsWhereTheReferenceDiffers)
{
    REQUIRE_TOOL_ENV(e);
    host::disc_model model = load_model(e.file("disc.cue"));
    const host::model_track& data = model.tracks().front();
    const host::model_track& audio = model.tracks().back();
    ASSERT_TRUE(data.is_data() && !audio.is_data());
    int32_t data_sector = data.start + 7;
    int32_t audio_sector = audio.start + audio.length - 1;

    scratch_dir dir;
    write_file(dir / "disc.cue", read_file(e.file("disc.cue")));
    std::string bin = read_file(e.file("disc.bin"));
    bin[data.offset + 7 * 2352 + 500] ^= 0x01;
    bin[audio.offset + uint64_t(audio.length - 1) * 2352 + 2351] ^= 0x80;
    write_file(dir / "disc.bin", bin);

    tool_run r = run_host(e, "verify" + quoted({e.image("disc-default.chd"), dir / "disc.cue"}));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("sector " + std::to_string(data_sector) + " (track " +
                         std::to_string(data.number) + ", served"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 bytes differ, first at 500"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sector " + std::to_string(audio_sector) + " (track " +
                         std::to_string(audio.number) + ", served"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2 mismatches"), std::string::npos) << r.out;
}

TEST(HostTool, VerifySurvivesDroppedAndDamagedFileData)
{
    REQUIRE_TOOL_ENV(e);
    tool_run r = run_host(e, "--json --stats --drop 0.02 --corrupt 0.01 --seed 7 verify" +
                                 quoted({e.image("disc-cdlz.chd"), e.file("disc.cue")}),
                          true);
    EXPECT_EQ(r.code, 0) << r.out;
    nlohmann::json j = parse(r);
    EXPECT_EQ(j.value("mismatches", -1), 0);
    EXPECT_GT(j["stats"].value("resend_count", 0), 0) << "the faults never reached the server";
}

// The cue/bin that read writes is what chdman's own extractcd writes, byte for byte, for every CD
// image of the fixtures; chdman makes a CHD of it again, and that CHD still verifies against the
// original.
TEST(HostTool, ReadWritesWhatChdmanExtractsAndChdmanTakesItBack)
{
    REQUIRE_TOOL_ENV(e);
    struct {
        const char* chd;
        const char* cue;
        bool make_again;  // also turn the copy into a CHD and verify that
    } images[] = {
        {"disc-default.chd", "disc.cue", true}, {"disc-cdlz.chd", "disc.cue", false},
        {"disc-cdzl.chd", "disc.cue", false},   {"disc-cdfl.chd", "disc.cue", false},
        {"disc-none.chd", "disc.cue", false},   {"disc-hs4.chd", "disc.cue", false},
        {"parent.chd", "parent.cue", false},    {"parent-none.chd", "parent.cue", false},
        {"iso.chd", "iso.cue", true},           {"cooked.chd", "cooked.cue", true},
        {"cooked-none.chd", "cooked.cue", false},
    };
    for (const auto& i : images) {
        SCOPED_TRACE(i.chd);
        scratch_dir dir;
        tool_run r = run_host(e, "read" + quoted({e.image(i.chd), "--out", dir / "copy.bin", "--cue",
                                                  dir / "copy.cue"}));
        ASSERT_EQ(r.code, 0) << r.out;
        std::string out;
        ASSERT_EQ(run_command("chdman extractcd -f -i" + quoted({e.image(i.chd), "-o",
                                                                 dir / "x.cue", "-ob", dir / "copy.bin.x"}),
                              &out),
                  0)
            << out;
        EXPECT_TRUE(read_file(dir / "copy.bin") == read_file(dir / "copy.bin.x")) << "the bins differ";
        std::string copy_cue = read_file(dir / "copy.cue");
        std::string extracted_cue = read_file(dir / "x.cue");
        const std::string named = "FILE \"copy.bin.x\"";
        ASSERT_EQ(extracted_cue.rfind(named, 0), 0u) << extracted_cue;
        extracted_cue.replace(0, named.size(), "FILE \"copy.bin\"");
        EXPECT_EQ(copy_cue, extracted_cue);
        if (!i.make_again)
            continue;
        // The copy, one bin whatever its tracks' sector sizes, serves as verify's reference too.
        r = run_host(e, "verify" + quoted({e.image(i.chd), dir / "copy.cue"}));
        EXPECT_EQ(r.code, 0) << r.out;
        ASSERT_EQ(run_command("chdman createcd -f -i" + quoted({dir / "copy.cue", "-o", dir / "copy.chd"}),
                              &out),
                  0)
            << out;
        r = run_host(e, "verify" + quoted({dir / "copy.chd", e.file(i.cue)}) + " --random 100");
        EXPECT_EQ(r.code, 0) << r.out;
    }
}

// With --raw the copy holds every sector whole: for the cooked disc, the very sectors its tracks
// were cut from, stored pregaps included.
TEST(HostTool, RawReadOfCookedTracksGivesTheirWholeSectors)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    tool_run r = run_host(e, "read" + quoted({e.image("cooked.chd"), "--raw", "--out", dir / "w.bin",
                                              "--cue", dir / "w.cue"}));
    ASSERT_EQ(r.code, 0) << r.out;
    std::string whole;
    for (const char* part : {"cooked-raw-01.bin", "cooked-raw-02.bin", "cooked-raw-03.bin",
                             "cooked-raw-04.bin", "cooked-raw-05.bin", "cooked-raw-06.bin"})
        whole += read_file(e.file(part));
    EXPECT_TRUE(read_file(dir / "w.bin") == whole) << "the whole sectors differ";
    std::string cue = read_file(dir / "w.cue");
    for (const char* line : {"TRACK 01 MODE1/2352", "TRACK 02 MODE2/2352", "TRACK 04 MODE2/2352",
                             "TRACK 05 AUDIO", "INDEX 00"})
        EXPECT_NE(cue.find(line), std::string::npos) << line << " in\n" << cue;
    r = run_host(e, "verify" + quoted({e.image("cooked.chd"), dir / "w.cue"}));
    EXPECT_EQ(r.code, 0) << r.out;
}

TEST(HostTool, StatsJsonDescribesTheRun)
{
    REQUIRE_TOOL_ENV(e);
    tool_run r = run_host(e, "--json stats" + quoted({e.image("disc-default.chd")}), true);
    ASSERT_EQ(r.code, 0) << r.out;
    nlohmann::json j = parse(r);
    EXPECT_EQ(j.value("version", 0), 15);
    EXPECT_GT(j.value("sectors_per_s", 0), 0);
    EXPECT_GT(j.value("decodes_per_s", 0), 0);
    EXPECT_GT(j.value("tx_kib_per_s", 0), 0);
    int hw = j.value("hw_status", 0);
    EXPECT_TRUE(hw == 10 || hw == 12) << hw;
    EXPECT_EQ(j.value("pins_set", true), false);
    EXPECT_EQ(j["banner"].value("flow", ""), "N");
    EXPECT_LE(j.value("chunk_hit_share", 2.0), 1.0);

    r = run_host(e, "--json stats --watch 0.2 --count 3", true);
    ASSERT_EQ(r.code, 0) << r.out;
    size_t lines = 0;
    std::istringstream each(r.out);
    for (std::string line; std::getline(each, line); ++lines)
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    EXPECT_EQ(lines, 3u);
}

TEST(HostTool, InfoGivesTheTrackListOrTheOpenError)
{
    REQUIRE_TOOL_ENV(e);
    host::disc_model model = load_model(e.file("disc.cue"));
    scratch_dir dir;
    tool_run r = run_host(e, "--json --trace" + quoted({dir / "trace.txt", "info", e.image("disc-hs4.chd")}),
                          true);
    ASSERT_EQ(r.code, 0) << r.out;
    nlohmann::json j = parse(r);
    std::vector<track_info> expect = model.track_list();
    ASSERT_EQ(j["tracks"].size(), expect.size());
    for (size_t k = 0; k < expect.size(); ++k) {
        EXPECT_EQ(j["tracks"][k].value("data", !expect[k].data), expect[k].data);
        EXPECT_EQ(j["tracks"][k].value("start", -1), expect[k].start);
        EXPECT_EQ(j["tracks"][k].value("end", -1), expect[k].end);
    }
    EXPECT_GT(j.value("file_requests", 0), 0);
    std::string trace = read_file(dir / "trace.txt");
    for (const char* unit : {"> O", "< R", "> F", "< T", "> Q"})
        EXPECT_NE(trace.find(unit), std::string::npos) << unit << " missing from\n" << trace;

    // Each is found in the header before any traffic, so the command has no result: the JSON is
    // the error object.
    struct {
        std::string image;
        const char* meaning;
    } refusals[] = {
        {e.image("hd.chd"), "not a CD image"},
        {e.image("raw-zlib.chd"), "not a CD image"},
        {e.image("child.chd"), "needs a parent image"},
        {e.file("disc.cue"), "not a CHD file"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.image);
        r = run_host(e, "--json info" + quoted({c.image}), true);
        EXPECT_EQ(r.code, 4) << r.out;
        j = parse(r);
        EXPECT_EQ(j["error"].value("code", 0), 4) << j.dump();
        EXPECT_NE(j["error"].value("message", std::string()).find(c.meaning), std::string::npos)
            << j.dump();
    }
}

// kalvo-host bench of the FLAC image on a line of baud, with more options.
nlohmann::json bench_json(const tool_env& e, uint32_t baud, const std::string& options)
{
    tool_run r = run_host(e, "--json --baud " + std::to_string(baud) + " bench" +
                                 quoted({e.image("disc-cdfl.chd")}) + " " + options,
                          true);
    EXPECT_EQ(r.code, 0) << r.out;
    return r.code == 0 ? parse(r) : nlohmann::json::object();
}

TEST(HostTool, BenchReportsRatesWithinTheLineCeiling)
{
    REQUIRE_TOOL_ENV(e);
    // 30,000,000 baud: a ceiling of 1,275 sectors a second keeps the run short.
    nlohmann::json j = bench_json(e, 30000000, "--random 100");
    ASSERT_FALSE(j.empty());
    double ceiling = j.value("ceiling_sectors_per_s", 0.0);
    EXPECT_NEAR(ceiling, 30000000.0 / 10 / 2353, 0.01);
    // Pacing must cap the rate; how close it comes depends on the machine's load, which is the
    // benchmarks' business, not a test's.
    double fraction = j["sequential"].value("fraction_of_ceiling", 0.0);
    EXPECT_GT(fraction, 0.0);
    EXPECT_LT(fraction, 1.05);
    const nlohmann::json& latency = j["random"]["latency_ms"];
    EXPECT_EQ(j["random"].value("sectors", 0), 100);
    EXPECT_GT(latency.value("p50", 0.0), 0.0);
    EXPECT_LE(latency.value("p50", 0.0), latency.value("p99", 0.0));
    EXPECT_LE(latency.value("p99", 0.0), latency.value("max", 0.0));
}

// Cold random reads at window 1: each is set beside its physical minimum, and
// a paced line never beats it.
TEST(HostTool, BenchSetsColdRandomReadsBesideTheirPhysicalMinimum)
{
    REQUIRE_TOOL_ENV(e);
    nlohmann::json j = bench_json(e, 3000000, "--random-only --random 20 --window 1");
    ASSERT_FALSE(j.empty());
    EXPECT_TRUE(j["random"].value("cold", false));
    const nlohmann::json& minimum = j["random"]["minimum_ms"];
    const nlohmann::json& over = j["random"]["over_minimum_ratio"];
    EXPECT_GT(minimum.value("p50", 0.0), SECTOR_REPLY_BYTES * 10.0 / 3000000 * 1000 * 0.99);
    EXPECT_GE(over.value("p50", 0.0), 0.97) << "a reply came sooner than the line allows";
    EXPECT_LE(over.value("p50", 0.0), over.value("p99", 0.0));
}

// Copies bytes both ways between two descriptors until stopped.
void relay(int a, int b, const std::atomic<bool>& stop)
{
    uint8_t buffer[4096];
    while (!stop) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t w = ::write(fds[1 - i].fd, buffer + done, size_t(n - done));
                if (w <= 0)
                    break;
                done += w;
            }
        }
    }
}

bool wait_for_banner(int fd)
{
    std::string seen;
    for (int i = 0; i < 100 && seen.find("N\r\n") == std::string::npos; ++i) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char bytes[64];
            ssize_t n = ::read(fd, bytes, sizeof bytes);
            if (n > 0)
                seen.append(bytes, size_t(n));
        }
    }
    return seen.find("KALVO15 3N\r\n") != std::string::npos;
}

// --device on a terminal: the tool opens a pseudo-terminal's slave as its serial line (raw, at
// 3,000,000 baud) while the test relays it to a server spawned in its sandbox. Two tools in turn
// use the one server, as two runs against a board would.
TEST(HostTool, DeviceTransportServesAndVerifiesOverATerminal)
{
    REQUIRE_TOOL_ENV(e);
    if (const std::string gap = line_speed_gap(B3000000); !gap.empty())
        GTEST_SKIP() << "kalvo-host --device sets 3,000,000 baud on its terminal: " << gap;
    spawn_options options;
    options.server_path = e.server;
    spawn_result started = spawn_server(options);
    ASSERT_TRUE(started.ok) << started.error;
    spawned_server server = started.server;
    ASSERT_TRUE(wait_for_banner(server.read_fd));
    ::usleep(50000);  // the server drops its input once more after it switched speed

    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave = ::ptsname(master);
    int hold = ::open(slave.c_str(), O_RDWR | O_NOCTTY);  // keeps the pair up between users
    std::atomic<bool> stop{false};
    std::thread copier(relay, master, server.read_fd, std::cref(stop));

    // Without --quit the server outlives the tool and serves the next one.
    tool_run first;
    first.code = run_command(shell_quote(e.host) + " --device " + shell_quote(slave) + " info" +
                                 quoted({e.image("iso.chd")}),
                             &first.out);
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_FALSE(wait_server(server, 200).exited);

    tool_run r;
    r.code = run_command(shell_quote(e.host) + " --quiet --quit --device " + shell_quote(slave) + " verify" +
                             quoted({e.image("iso.chd"), e.file("iso.cue")}) + " --random 50",
                         &r.out);
    stop = true;
    copier.join();
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("OK: "), std::string::npos) << r.out;
    exit_result ended = wait_server(server, 3000);
    EXPECT_TRUE(ended.exited && ended.code == 0) << "the tool's quit did not end the server";
    spawn_cleanup(server);
    ::close(hold);
    ::close(master);
}

TEST(HostTool, UsageAndTransportFailuresHaveTheirExitStatus)
{
    REQUIRE_TOOL_ENV(e);
    std::string host = shell_quote(e.host) + " ";
    std::string iso = shell_quote(e.image("iso.chd"));
    struct {
        std::string args;
        int code;
    } cases[] = {
        {"", 2},
        {"info " + iso, 2},                                  // no connection given
        {"--spawn a --device b info " + iso, 2},             // two
        {"--spawn a verify " + iso + " /nonexistent.cue", 2},  // no such reference
        {"--spawn a --window 9 info " + iso, 2},             // more than the server queues
        {"--device /nonexistent/tty info " + iso, 3},
        {"--spawn /bin/false --banner-ms 2000 info " + iso, 3},  // no banner
        // a hard-disk image gets the status info gives it, from every command, before any traffic
        {"--spawn /bin/false read " + shell_quote(e.image("hd.chd")) + " --out /dev/null --cue /dev/null", 4},
        {"--spawn /bin/false verify " + shell_quote(e.image("hd.chd")), 4},
        {"--spawn /bin/false info " + shell_quote(e.image("hd.chd")), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run_command(host + c.args), c.code);
    }
}

}  // namespace

namespace {

// A pseudo-terminal pair: the tool opens the slave as its --device, the test drives the master.
struct terminal_line {
    int master = -1;
    int hold = -1;  // the slave kept open, so the pair stays up between users
    std::string slave;
    terminal_line()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        slave = ::ptsname(master);
        hold = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    }
    ~terminal_line()
    {
        if (hold >= 0)
            ::close(hold);
        if (master >= 0)
            ::close(master);
    }
};

// Reads whatever comes on fd for quiet_ms of silence (at most max_ms); returns it.
std::string read_until_quiet(int fd, int quiet_ms, int max_ms)
{
    std::string seen;
    int64_t give_up = peer_now_us() + int64_t(max_ms) * 1000;
    while (peer_now_us() < give_up) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0)
            break;
        char bytes[4096];
        ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n <= 0)
            break;
        seen.append(bytes, size_t(n));
    }
    return seen;
}

void discard_pending(int fd)
{
    read_until_quiet(fd, 0, 1000);
}

void write_all(int fd, const void* bytes, size_t length)
{
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n <= 0)
            return;
        p += n;
        length -= size_t(n);
    }
}

// A board whose server restarts in the middle of a command, as its service restarts a server
// that ended after its idle minute: behind the tool's terminal the test relays to a server
// spawned in its sandbox; once that server has sent restart_after bytes the line is cut (what the
// tool sends is lost, as on a board without a running server), the server is told to quit, a new
// one is started and its banner passed on, or with garbled what a receiver at 3,000,000 baud makes
// of a banner sent at the line's old speed: zero bytes with framing errors.
struct restarting_board {
    std::string server_path;
    size_t restart_after = 0;
    bool garbled = false;
    std::atomic<bool> stop{false};
    std::atomic<int> restarts{0};
    std::string error;
};

bool start_quiet_server(const std::string& path, spawned_server& server, std::string& error)
{
    spawn_options options;
    options.server_path = path;
    spawn_result started = spawn_server(options);
    if (!started.ok) {
        error = started.error;
        return false;
    }
    server = started.server;
    return true;
}

void run_board(restarting_board& board, int master)
{
    spawned_server server;
    if (!start_quiet_server(board.server_path, server, board.error))
        return;
    wait_for_banner(server.read_fd);  // printed long before the tool came
    ::usleep(50000);
    size_t sent = 0;
    uint8_t buffer[4096];
    while (!board.stop) {
        pollfd fds[2] = {{master, POLLIN, 0}, {server.read_fd, POLLIN, 0}};
        if (::poll(fds, 2, 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                write_all(server.write_fd, buffer, size_t(n));
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = ::read(server.read_fd, buffer, sizeof buffer);
            if (n > 0) {
                write_all(master, buffer, size_t(n));
                sent += size_t(n);
            }
        }
        if (board.restarts > 0 || sent < board.restart_after)
            continue;
        // The server's last replies go out; what the tool sends from now on reaches nobody.
        for (std::string tail; !(tail = read_until_quiet(server.read_fd, 100, 2000)).empty();) {
            write_all(master, tail.data(), tail.size());
            discard_pending(master);
        }
        std::vector<uint8_t> quit = encode_frame(MSG_QUIT, nullptr, 0);
        write_all(server.write_fd, quit.data(), quit.size());
        wait_server(server, 3000);
        spawn_cleanup(server);
        discard_pending(master);
        if (!start_quiet_server(board.server_path, server, board.error))
            return;
        std::string banner = read_until_quiet(server.read_fd, 100, 3000);
        if (board.garbled)
            banner = std::string(banner.size() * 2, '\0');
        discard_pending(master);
        write_all(master, banner.data(), banner.size());
        ++board.restarts;
    }
    spawn_cleanup(server);
}

// The tool on a board whose server restarts after restart_after bytes; the tool's output
// (standard error merged when json is false).
tool_run run_on_restarting_board(const tool_env& e, const std::string& arguments, size_t restart_after,
                                 bool garbled, int& restarts, bool json = false)
{
    terminal_line line;
    restarting_board board;
    board.server_path = e.server;
    board.restart_after = restart_after;
    board.garbled = garbled;
    std::thread relay_thread(run_board, std::ref(board), line.master);
    tool_run r;
    r.code = run_command(shell_quote(e.host) + " --quiet --quit --device " + shell_quote(line.slave) +
                             " " + arguments,
                         &r.out, !json);
    board.stop = true;
    relay_thread.join();
    EXPECT_EQ(board.error, "");
    restarts = board.restarts;
    return r;
}

// A server that restarts in the middle of a command is opened again and the command goes on, with
// the very bytes it gets without the restart.
TEST(HostTool, CommandsGoOnAcrossAServerRestart)
{
    REQUIRE_TOOL_ENV(e);
    if (const std::string gap = line_speed_gap(B3000000); !gap.empty())
        GTEST_SKIP() << "kalvo-host --device sets 3,000,000 baud on its terminal: " << gap;
    scratch_dir dir;
    const std::string iso = e.image("iso.chd");
    const size_t mid_disc = 400 * SECTOR_REPLY_BYTES;  // iso.chd has 1,001 sectors
    struct {
        std::string args;
        size_t restart_after;
        bool garbled;
        const char* says;  // on standard output
    } cases[] = {
        // Three file requests into the open.
        {"info" + quoted({iso}), 3 * 11, false, "disc: 1001 sectors"},
        {"verify" + quoted({iso, e.file("iso.cue")}) + " --random 50", mid_disc, false, "OK: "},
        {"verify" + quoted({iso, e.file("iso.cue")}), mid_disc, true, "OK: "},
        {"read" + quoted({iso, "--out", dir / "copy.bin", "--cue", dir / "copy.cue"}), mid_disc, false,
         "read 1001 sectors"},
        {"bench" + quoted({iso}) + " --random 100", mid_disc, false, "random"},
        // Ten sectors first, then a few into the reading between the reports.
        {"stats" + quoted({iso}) + " --sectors 10 --watch 0.2 --count 5", 16 * SECTOR_REPLY_BYTES,
         false, "    time  sec/s"},
        {"stats --watch 0.1 --count 8", 3 * (3 + STATS_REPLY_BYTES), false, "    time  sec/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + (c.garbled ? " (garbled banner)" : ""));
        int restarts = 0;
        tool_run r = run_on_restarting_board(e, c.args, c.restart_after, c.garbled, restarts);
        EXPECT_EQ(restarts, 1);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("restart"), std::string::npos) << r.out;  // said on standard error
        EXPECT_EQ(r.out.find("unexpected"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(read_file(dir / "copy.bin") == read_file(e.file("iso.iso")))
        << "the copy made across the restart is not the disc";
}

// On a line where no server answers, or something else talks (a getty's prompt, an echo of what
// the tool sent), every command fails within --timeout-ms of silence with one and the same
// message, naming the device, what came (text as text, the rest in hex) and what to check; the
// trace holds what came too.
TEST(HostTool, ASilentOrWrongLineFailsFast)
{
    REQUIRE_TOOL_ENV(e);
    if (const std::string gap = line_speed_gap(B3000000); !gap.empty())
        GTEST_SKIP() << "kalvo-host --device sets 3,000,000 baud on its terminal: " << gap;
    enum class far_end { silent, getty, echo };
    struct {
        far_end end;
        const char* timeout;
        double within_s;
        std::vector<std::string> says;
    } cases[] = {
        {far_end::silent, " --timeout-ms 1500", 4, {"no kalvo server answered on ", " within 1.5 s"}},
        {far_end::getty, "", 9,
         {"is not a kalvo server's answer (got ", "0D 0A \"raspberrypi login: \"", "serial-getty"}},
        {far_end::echo, "", 9, {"is not a kalvo server's answer (got ", "\"Z", "echoing line"}},
    };
    scratch_dir dir;
    const std::string iso = e.image("iso.chd");
    const std::vector<std::string> commands = {
        "info" + quoted({iso}), "stats", "verify" + quoted({iso}), "bench" + quoted({iso}),
        "read" + quoted({iso, "--out", dir / "x.bin", "--cue", dir / "x.cue"})};
    // The default time-out once, on a silent line.
    terminal_line quiet_line;
    tool_run silent;
    silent.code = run_command(shell_quote(e.host) + " --device " + shell_quote(quiet_line.slave) + " stats",
                              &silent.out);
    EXPECT_EQ(silent.code, 3);
    EXPECT_NE(silent.out.find(" within 5 s; check the speed"), std::string::npos) << silent.out;
    for (const auto& c : cases) {
        for (const std::string& command : commands) {
            SCOPED_TRACE(std::to_string(int(c.end)) + c.timeout + " " + command);
            terminal_line line;
            std::atomic<bool> stop{false};
            std::thread talker([&] {
                const std::string prompt = "\r\nraspberrypi login: ";
                while (!stop) {
                    if (c.end == far_end::getty)
                        write_all(line.master, prompt.data(), prompt.size());
                    const std::string came = read_until_quiet(line.master, 20, 20);
                    if (c.end == far_end::echo)
                        write_all(line.master, came.data(), came.size());
                }
            });
            int64_t started = peer_now_us();
            tool_run r;
            r.code = run_command(shell_quote(e.host) + " --force --trace " + shell_quote(dir / "trace") +
                                     " --device " + shell_quote(line.slave) + c.timeout + " " + command,
                                 &r.out);
            double seconds = double(peer_now_us() - started) / 1e6;
            stop = true;
            talker.join();
            EXPECT_EQ(r.code, 3) << r.out;
            EXPECT_LT(seconds, c.within_s);
            for (const std::string& part : c.says)
                EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
            EXPECT_EQ(r.out.rfind("kalvo-host: ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find(line.slave), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("--rtscts"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("restart"), std::string::npos) << r.out;
            if (c.end != far_end::silent) {
                EXPECT_NE(read_file(dir / "trace").find(" < raw len="), std::string::npos)
                    << read_file(dir / "trace");
            }
        }
    }
}

// A --device that is no serial line says what it is and where the adapters are listed.
TEST(HostTool, ADeviceThatIsNoSerialLineIsNamed)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    write_file(dir / "disc.bin", "not a line");
    struct {
        std::string device;
        const char* says;
    } cases[] = {
        {dir / "disc.bin", "is a regular file, not a serial device"},
        {dir.path, "is a directory, not a serial device"},
        {"/dev/null", "is a character device but no terminal"},
        {dir / "ttyUSB0", "No such file or directory (an adapter unplugged?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        for (const char* command : {" info ", " stats", " verify "}) {
            tool_run r;
            r.code = run_command(shell_quote(e.host) + " --device " + shell_quote(c.device) + command +
                                     (std::string(command) == " stats" ? "" : shell_quote(e.image("iso.chd"))),
                                 &r.out);
            EXPECT_EQ(r.code, 3) << r.out;
            const std::string next_step = "; kalvo-host devices lists the serial adapters plugged in\n";
            EXPECT_EQ(r.out.rfind("kalvo-host: " + c.device, 0), 0u) << r.out;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
            EXPECT_TRUE(r.out.size() > next_step.size() &&
                        r.out.compare(r.out.size() - next_step.size(), next_step.size(), next_step) == 0)
                << r.out;
        }
    }
}

// A server frame as it crosses the line: its letter, the LE16 length, the payload.
std::string server_frame(char type, const std::vector<uint8_t>& payload)
{
    std::string frame = {type, char(payload.size() & 0xFF), char(payload.size() >> 8)};
    return frame.append(payload.begin(), payload.end());
}

// A track list of (flag, start, end) entries as a server frame; the count is the entries'.
std::string track_list_frame(std::initializer_list<std::array<int32_t, 3>> tracks)
{
    std::vector<uint8_t> payload = {uint8_t(tracks.size())};
    for (const auto& t : tracks) {
        payload.push_back(uint8_t(t[0]));
        for (int32_t v : {t[1], t[2]})
            for (int b = 0; b < 4; ++b)
                payload.push_back(uint8_t(uint32_t(v) >> (8 * b)));
    }
    return server_frame('T', payload);
}

// A fake server on the tool's terminal: it sends `repeat` every quarter second, and answers
// every open it hears with `open_answer`.
void run_fake_server(int master, const std::string& repeat, const std::string& open_answer,
                     const std::atomic<bool>& stop)
{
    const std::string open_head = {char(0x5A), 'O', 4, 0};
    std::string heard;
    size_t answered = 0;
    while (!stop) {
        if (!repeat.empty())
            write_all(master, repeat.data(), repeat.size());
        heard += read_until_quiet(master, 250, 250);
        for (size_t at = heard.find(open_head, answered); at != std::string::npos;
             at = heard.find(open_head, answered)) {
            answered = at + open_head.size();
            write_all(master, open_answer.data(), open_answer.size());
        }
    }
}

// docs/protocol.md: a host that finds another major protocol version must not go on and tells
// its user both numbers; a track list no server sends (no tracks, a data flag of 7, a track
// that ends before it starts) is bytes out of step, not a disc. Against a fake server on the
// tool's terminal, the tool stops with exit status 3 and says why, where it used to go on (and
// print flag 7 as a data track); a list a server sends is shown as before.
TEST(HostTool, AnotherProtocolVersionOrATrackListOutOfStepStopsTheTool)
{
    REQUIRE_TOOL_ENV(e);
    if (const std::string gap = line_speed_gap(B3000000); !gap.empty())
        GTEST_SKIP() << "kalvo-host --device sets 3,000,000 baud on its terminal: " << gap;
    const std::string banner16 = "\r\nKALVO16 3N\r\n";
    struct {
        const char* name;
        std::string repeat, open_answer;
        const char* options;
        int code;
        const char* says;
    } cases[] = {
        {"banner of version 16", banner16, "", " --banner-ms 2000", 3, "protocol version 16"},
        {"restart in version 16", "", banner16, "", 3, "protocol version 16"},
        {"track list of no tracks", "", server_frame('T', {0}), "", 3, "out of step"},
        {"data flag 7", "", track_list_frame({{1, 0, 20}, {7, 22, 32}}), "", 3, "out of step"},
        {"end before start", "", track_list_frame({{1, 0, 20}, {0, 22, 21}}), "", 3, "out of step"},
        {"a list a server sends", "", track_list_frame({{1, 0, 20}, {0, 22, 32}}), "", 0, "disc: 32 sectors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        terminal_line line;
        std::atomic<bool> stop{false};
        std::thread fake(run_fake_server, line.master, c.repeat, c.open_answer, std::cref(stop));
        const int64_t started = peer_now_us();
        tool_run r;
        r.code = run_command(shell_quote(e.host) + " --device " + shell_quote(line.slave) + c.options +
                                 " --timeout-ms 2000 info" + quoted({e.image("iso.chd")}),
                             &r.out);
        const double seconds = double(peer_now_us() - started) / 1e6;
        stop = true;
        fake.join();
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_LT(seconds, 8) << r.out;
        if (c.code != 0) {
            EXPECT_EQ(r.out.find("disc:"), std::string::npos) << r.out;
        }
        if (std::string(c.says) == "protocol version 16") {
            EXPECT_NE(r.out.find("version " + std::to_string(BANNER_MAJOR)), std::string::npos) << r.out;
        }
    }
}

// What the header rules out is named before any traffic: the server is never started.
TEST(HostTool, ImagesTheServerCannotOpenAreNamedFromTheirHeader)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    const std::string chd = read_file(e.image("disc-default.chd"));
    auto patched = [&](const char* name, size_t at, const std::string& bytes) {
        std::string image = chd;
        image.replace(at, bytes.size(), bytes);
        write_file(dir / name, image);
        return dir / name;
    };
    // The second metadata entry's next link back at the first: a chain that loops.
    auto be64_at = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
            v = v << 8 | uint8_t(chd.at(at + i));
        return v;
    };
    const uint64_t first_entry = be64_at(48);
    const std::string first_link = chd.substr(48, 8);
    struct {
        std::string image;
        const char* says;
    } cases[] = {
        {patched("loop.chd", size_t(be64_at(size_t(first_entry) + 8) + 8), first_link),
         "its metadata chain loops"},
        {e.file("disc.cue"), "not a CHD file"},
        {patched("v6.chd", 12, std::string("\0\0\0\6", 4)), "CHD version 6"},
        {e.image("child.chd"), "needs a parent image"},
        {patched("cdzs.chd", 20, "cdzs"), "uses codec cdzs, which the server does not decode"},
        {patched("zstd.chd", 16, "zstd"), "uses codec zstd, which the server does not decode"},
        {e.image("hd.chd"), "not a CD image"},
        {dir / "gd.chd", "a GD-ROM image"},
    };
    // chdman createcd makes a GD-ROM image of a .gdi: making it again would not help.
    const std::string disc = read_file(e.file("disc.bin"));
    write_file(dir / "track01.bin", disc.substr(0, 600 * 2352));
    write_file(dir / "track02.raw", disc.substr(1502 * 2352, 300 * 2352));
    write_file(dir / "disc.gdi", "2\n1 0 4 2352 track01.bin 0\n2 600 0 2352 track02.raw 0\n");
    std::string made;
    ASSERT_EQ(run_command("cd " + shell_quote(dir.path) + " && chdman createcd -i disc.gdi -o gd.chd", &made), 0)
        << made;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // A server that cannot start: only a check made before any traffic gives status 4.
        tool_run r;
        r.code = run_command(shell_quote(e.host) + " --spawn /bin/false info" + quoted({c.image}), &r.out);
        EXPECT_EQ(r.code, 4) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        r = tool_run();
        r.code = run_command(shell_quote(e.host) + " --spawn /bin/false --json verify" +
                                 quoted({c.image, e.file("disc.cue")}),
                             &r.out, false);
        EXPECT_EQ(r.code, 4) << r.out;
        nlohmann::json j = parse(r);
        EXPECT_EQ(j["error"].value("code", 0), 4) << j.dump();
        EXPECT_NE(j["error"].value("message", std::string()).find(c.says), std::string::npos) << j.dump();
    }
}

// The progress display on a terminal of a given size: the connection line first, the bar drawn
// from the start and redrawn while the random reads come, no line wider than the terminal, and
// after the terminal narrows (SIGWINCH) no line wider than the new width.
struct drawn_chunk {
    int64_t at_us;
    std::string bytes;
};

// Runs command with standard error on a new terminal of cols columns (its controlling terminal,
// so a resize reaches it), narrowing it to narrow_cols after narrow_after_ms; what it drew.
std::vector<drawn_chunk> run_on_terminal(const std::string& command, unsigned cols, unsigned narrow_cols,
                                         int narrow_after_ms, int& code)
{
    std::vector<drawn_chunk> drawn;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return drawn;
    const std::string slave = ::ptsname(master);
    winsize size{30, (unsigned short)cols, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
    const int64_t start = peer_now_us();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int fd = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal
        ::dup2(fd, STDERR_FILENO);
        std::string full = "exec " + command + " > /dev/null";
        ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool narrowed = false;
    int status = 0;
    for (;;) {
        if (!narrowed && peer_now_us() - start > int64_t(narrow_after_ms) * 1000) {
            size.ws_col = (unsigned short)narrow_cols;
            ::ioctl(master, TIOCSWINSZ, &size);
            narrowed = true;
        }
        pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char bytes[4096];
            ssize_t n = ::read(master, bytes, sizeof bytes);
            if (n > 0)
                drawn.push_back({peer_now_us() - start, std::string(bytes, size_t(n))});
        }
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
    }
    drawn.push_back({peer_now_us() - start, read_until_quiet(master, 50, 500)});
    ::close(master);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return drawn;
}

struct drawn_line {
    int64_t at_us;
    std::string text;  // without the terminal's control sequences
};

// The lines and redraws as they appeared: split at \r and \n, escape sequences taken out.
std::vector<drawn_line> drawn_lines(const std::vector<drawn_chunk>& chunks)
{
    std::vector<drawn_line> lines;
    std::string current;
    for (const drawn_chunk& c : chunks) {
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            const char b = c.bytes[i];
            if (b == '\033') {
                while (i < c.bytes.size() && !std::isalpha((unsigned char)c.bytes[i]))
                    ++i;
                continue;
            }
            if (b == '\r' || b == '\n') {
                if (!current.empty())
                    lines.push_back({c.at_us, current});
                current.clear();
                continue;
            }
            current += b;
        }
    }
    if (!current.empty())
        lines.push_back({chunks.empty() ? 0 : chunks.back().at_us, current});
    return lines;
}

TEST(HostTool, TheBarFitsTheTerminalAndFollowsItsSize)
{
    REQUIRE_TOOL_ENV(e);
    // 300 random reads paced at 3,000,000 baud, cold, in a phase of their own: verify's and bench's.
    const struct {
        unsigned cols;
        const char* command;
    } cases[] = {{100, " verify --random-only --random 300"}, {60, " bench --random-only --random 300"}};
    for (const auto& [cols, command] : cases) {
        SCOPED_TRACE(command);
        int code = -1;
        const int narrow_after_ms = 1500;
        std::vector<drawn_chunk> chunks =
            run_on_terminal(shell_quote(e.host) + " --spawn " + shell_quote(e.server) + " --baud 3000000" +
                                command + quoted({e.image("iso.chd")}),
                            cols, cols - 20, narrow_after_ms, code);
        EXPECT_EQ(code, 0);
        std::vector<drawn_line> lines = drawn_lines(chunks);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text.rfind("server: KALVO protocol ", 0), 0u) << lines[0].text;
        std::vector<drawn_line> bars;
        for (const drawn_line& l : lines)
            if (l.text.rfind("random [", 0) == 0)
                bars.push_back(l);
        ASSERT_GE(bars.size(), 3u);
        EXPECT_NE(bars.back().text.find("] 100%"), std::string::npos) << bars.back().text;
        int64_t longest_gap = 0;
        for (size_t k = 0; k < bars.size(); ++k) {
            const bool after = bars[k].at_us > int64_t(narrow_after_ms + 300) * 1000;
            EXPECT_LT(bars[k].text.size(), after ? cols - 20 : cols) << bars[k].text;
            if (k > 0)
                longest_gap = std::max(longest_gap, bars[k].at_us - bars[k - 1].at_us);
        }
        // Drawn every 200 ms; a loaded machine may hold the tool back, never for a second.
        EXPECT_LT(longest_gap, 1000000);
        // The first bar comes with the first reads, not after a batch of them.
        // The first bar is drawn before the first reply, not after a batch of them.
        EXPECT_NE(bars.front().text.find(" 0%"), std::string::npos) << bars.front().text;
    }
}

// stats --watch: one row a report under a header, with the time, as vmstat prints; the JSON lines
// carry the time too.
TEST(HostTool, StatsWatchPrintsARowAReportWithTheTime)
{
    REQUIRE_TOOL_ENV(e);
    tool_run r = run_host(e, "stats --watch 0.2 --count 4", true);
    ASSERT_EQ(r.code, 0) << r.out;
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    size_t headers = 0, rows = 0;
    for (const std::string& line : lines) {
        headers += line.rfind("    time  sec/s", 0) == 0;
        if (line.size() > 8 && line[2] == ':' && line[5] == ':' && line[8] == ' ')
            ++rows;
    }
    EXPECT_EQ(headers, 1u) << r.out;
    EXPECT_EQ(rows, 4u) << r.out;
    EXPECT_EQ(r.out.find("flow-control pins"), std::string::npos) << "no table a report: " << r.out;
    r = run_host(e, "--json stats --watch 0.2 --count 3", true);
    ASSERT_EQ(r.code, 0) << r.out;
    std::istringstream json_lines(r.out);
    int objects = 0;
    for (std::string line; std::getline(json_lines, line); ++objects) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        const std::string time = j.value("time", "");
        EXPECT_EQ(time.size(), 24u) << line;  // 2027-01-03T11:52:03.123Z
        EXPECT_EQ(time.back(), 'Z') << line;
    }
    EXPECT_EQ(objects, 3);
}

}  // namespace
