// kalvo-host end to end: the real server spawned on a pseudo-terminal in its sandbox, CHD files
// made by chdman, every byte compared with the source discs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

using namespace host_test;

namespace {

struct tool_env {
    std::string fixtures, server, host;
    bool ready() const { return !fixtures.empty() && !server.empty() && !host.empty(); }
    std::string image(const std::string& name) const { return fixtures + "/chd/" + name; }
    std::string file(const std::string& name) const { return fixtures + "/" + name; }
};

std::string env_or(const char* name, const char* built)
{
    std::string value = env(name);
    return value.empty() ? built : value;
}

tool_env environment()
{
    return {env("KALVO_FIXTURES"), env_or("KALVO_SERVER", KALVO_SERVER_BUILT),
            env_or("KALVO_HOST", KALVO_HOST_BUILT)};
}

// Why the server cannot be started in its sandbox here ("" when it can); asked once.
const std::string& sandbox_problem(const std::string& server)
{
    static const std::string problem = [&server] {
        spawn_options options;
        options.server_path = server;
        spawn_result started = spawn_server(options);
        if (!started.ok)
            return "no sandbox for the server: " + started.error;
        spawn_cleanup(started.server);
        return std::string();
    }();
    return problem;
}

#define REQUIRE_TOOL_ENV(e)                                                         \
    tool_env e = environment();                                                     \
    if (!e.ready() || !file_exists(e.file("chd/disc-default.chd")))                 \
        GTEST_SKIP() << "needs KALVO_FIXTURES, KALVO_SERVER, KALVO_HOST and images"; \
    if (!sandbox_problem(e.server).empty())                                         \
        GTEST_SKIP() << sandbox_problem(e.server)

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

nlohmann::json parse(const tool_run& r)
{
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
}

std::string quoted(std::initializer_list<std::string> words)
{
    std::string line;
    for (const std::string& w : words) {
        line += ' ';
        line += shell_quote(w);
    }
    return line;
}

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
    EXPECT_LE(j.value("chunk_hit_percent", 101), 100);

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

    struct {
        std::string image;
        int code;
        const char* meaning;
    } refusals[] = {
        {e.image("hd.chd"), 2, "not a CD image"},
        {e.image("raw-zlib.chd"), 2, "not a CD image"},
        {e.image("child.chd"), 17, "requires parent"},
        {e.file("disc.cue"), 15, "invalid data"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.image);
        r = run_host(e, "--json info" + quoted({c.image}), true);
        EXPECT_EQ(r.code, 4) << r.out;
        j = parse(r);
        EXPECT_EQ(j.value("error_code", 0), c.code);
        EXPECT_NE(j.value("error", std::string()).find(c.meaning), std::string::npos) << j.dump();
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
    const nlohmann::json& over = j["random"]["over_minimum"];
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
        {"--spawn a verify " + iso, 2},                      // no reference
        {"--spawn a --window 9 info " + iso, 2},             // more than the server queues
        {"--device /nonexistent/tty info " + iso, 3},
        {"--spawn /bin/false --banner-ms 2000 info " + iso, 3},  // no banner
        // read lays the copy out from the image's own track metadata, which a hard-disk image lacks
        {"--spawn /bin/false read " + shell_quote(e.image("hd.chd")) + " --out /dev/null --cue /dev/null", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run_command(host + c.args), c.code);
    }
}

}  // namespace
