// What a user of the two command-line programs expects, through the real binaries: versions,
// verify with nothing but the CHD or against every reference chdman takes, one JSON shape with an
// error object on failure, bench's warm and cold figures, a forced progress bar, the exit status
// of a signal, the bash completion and the list of serial adapters.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/disc_model.h"
#include "host/spawn.h"
#include "test_support.h"

using namespace host_test;

namespace {

const std::string& server_binary()
{
    static const std::string path = env_or("KALVO_SERVER", KALVO_SERVER_BUILT);
    return path;
}

const std::string& host_binary()
{
    static const std::string path = env_or("KALVO_HOST", KALVO_HOST_BUILT);
    return path;
}

std::string fixture(const std::string& name) { return env("KALVO_FIXTURES") + "/" + name; }

#define REQUIRE_SERVER()                                                            \
    if (env("KALVO_FIXTURES").empty() || !file_exists(fixture("chd/iso.chd")))     \
        GTEST_SKIP() << "needs KALVO_FIXTURES and the chdman images";             \
    if (!sandbox_problem(server_binary()).empty())                                  \
        GTEST_SKIP() << sandbox_problem(server_binary())

struct run_result {
    int code = -1;
    std::string out;
};

// kalvo-host with these arguments (no server unless they name one); standard error merged unless
// json.
run_result host(const std::string& arguments, bool json = false)
{
    run_result r;
    r.code = run_command(shell_quote(host_binary()) + " " + arguments, &r.out, !json);
    return r;
}

// kalvo-host against a freshly spawned server, without a progress bar.
run_result served(const std::string& arguments, bool json = false)
{
    return host("--spawn " + shell_quote(server_binary()) + " --quiet " + arguments, json);
}

nlohmann::json parsed(const run_result& r) { return json_of(r.out); }

// Everything the spawned server writes until it ends (or ms pass).
std::string drain(int fd, int ms)
{
    std::string out;
    char buffer[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    return out;
}

// Run by hand with any argument, the server answers and ends before it touches the console log
// level or the line: the fake printk keeps its content and the terminal its speed. (In the
// sandbox: a server that ignored its arguments must not reach this machine's printk.)
TEST(ServerCommandLine, VersionAndUsageTouchNeitherTheConsoleLevelNorTheLine)
{
    REQUIRE_SERVER();
    struct {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{"--version"}, 0, std::string("kalvo ") + KALVO_VERSION_BUILT},
        {{"--verbose"}, 2, ""},
        {{"--version", "extra"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        spawn_options options;
        options.server_path = server_binary();
        options.args = c.args;
        spawn_result started = spawn_server(options);
        ASSERT_TRUE(started.ok) << started.error;
        exit_result ended = wait_server(started.server, 10000);
        std::string out = drain(started.server.read_fd, 500);
        termios line{};
        ASSERT_EQ(tcgetattr(started.server.read_fd, &line), 0);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.code, c.code);
        EXPECT_EQ(read_file(started.server.printk_path), "4\t4\t1\t7\n");
        EXPECT_NE(cfgetospeed(&line), speed_t(B3000000));
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        EXPECT_EQ(out, c.out);
        spawn_cleanup(started.server);
    }
}

TEST(HostCommandLine, PrintsItsVersion)
{
    run_result r = host("--version");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("kalvo-host ") + KALVO_VERSION_BUILT + "\n");
}

// Every sector served, pregaps and the space around the disc included, against the tool's own
// decode of the image: chdman's default codecs, a small hunk size, every cooked track mode.
TEST(HostCommandLine, VerifyWithoutAReferenceChecksEverySectorAgainstTheImage)
{
    REQUIRE_SERVER();
    struct {
        const char* chd;
        const char* cue;  // to count the sectors
    } images[] = {
        {"disc-default.chd", "disc.cue"}, {"disc-hs4.chd", "disc.cue"},
        {"iso.chd", "iso.cue"},           {"cooked.chd", "cooked.cue"},
    };
    for (const auto& i : images) {
        SCOPED_TRACE(i.chd);
        host::disc_model model;
        std::string error;
        ASSERT_TRUE(model.load(fixture(i.cue), error)) << error;
        run_result r = served("--json verify" + quoted({fixture(std::string("chd/") + i.chd)}) +
                                  " --random 200", true);
        EXPECT_EQ(r.code, 0) << r.out;
        nlohmann::json j = parsed(r);
        EXPECT_TRUE(j.value("ok", false)) << r.out;
        EXPECT_TRUE(j["reference"].is_null());
        EXPECT_EQ(j.value("sectors_checked", 0), model.disc_end() + 200 + 6);
        EXPECT_EQ(j.value("mismatches", -1), 0);
    }
    // The same status as info gives it, whatever the command.
    run_result r = served("verify" + quoted({fixture("chd/hd.chd")}));
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_NE(r.out.find("not a CD image"), std::string::npos) << r.out;
}

void write_bytes(const std::string& path, const std::string& bytes) { write_file(path, bytes); }

std::string le32(uint32_t v)
{
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::string swapped_samples(std::string bytes)
{
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// The references chdman takes besides a BINARY cue, built from the test disc's first data track
// and one of its audio tracks, each made into a CHD by chdman and verified against it; and a
// reference that must not match, and those verify declines, naming the line.
TEST(HostCommandLine, VerifyTakesTocWaveAndMotorolaReferences)
{
    REQUIRE_SERVER();
    if (!have_chdman())
        GTEST_SKIP() << "needs chdman";
    scratch_dir dir;
    const std::string disc = read_file(fixture("disc.bin"));
    const size_t frame = 2352;
    ASSERT_GE(disc.size(), (1201 + 301 + 523) * frame);
    const std::string data = disc.substr(0, 1201 * frame);            // track 1, MODE1/2352
    const std::string audio = disc.substr((1201 + 301) * frame, 523 * frame);  // track 3
    write_bytes(dir / "data.bin", data);
    write_bytes(dir / "audio.bin", audio);
    write_bytes(dir / "audio.be", swapped_samples(audio));
    const std::string fmt = le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(44100) +
                            le32(44100 * 4) + std::string("\x04\x00\x10\x00", 4);
    const std::string body = "WAVEfmt " + fmt + "data" + le32(uint32_t(audio.size())) + audio;
    write_bytes(dir / "audio.wav", "RIFF" + le32(uint32_t(body.size())) + body);
    const std::string data_track = "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
    write_file(dir / "wave.cue", data_track + "FILE \"audio.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    write_file(dir / "motorola.cue",
               data_track + "FILE \"audio.be\" MOTOROLA\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    // A cooked track cut from the ISO at a byte offset, one audio file in two tracks, a pregap by
    // START, and lines that change nothing.
    write_file(dir / "disc.toc",
               "CD_ROM\n// made for the test\nCD_TEXT {\n  LANGUAGE_MAP { 0 : EN }\n}\n"
               "TRACK MODE1\nDATAFILE \"" + fixture("iso.iso") + "\" #2048 00:10:00\n"
               "TRACK AUDIO\nNO COPY\nFILE \"audio.be\" 0 00:03:00\n"
               "TRACK AUDIO\nSWAP\nPREGAP 00:00:10\nFILE \"audio.be\" 00:03:00 00:03:73\nSTART 00:01:00\n");
    // The forms cdrdao writes as chdman reads them: a lone length on the first track, "0 LENGTH" on
    // a DATAFILE, a lone word on a later track (a track of no frames), plain numbers as frames,
    // and 96 bytes of RW_RAW or RW subchannel behind every frame of the file.
    std::string with_subchannel;
    for (size_t k = 0; k < 600; ++k)
        with_subchannel += data.substr(k * frame, frame) + std::string(96, char(k));
    write_bytes(dir / "data.rw", with_subchannel);
    write_file(dir / "lengths.toc",
               "CD_ROM\nTRACK MODE1_RAW\nFILE \"data.bin\" 00:04:00\n"
               "TRACK MODE1_RAW\nDATAFILE \"data.bin\" 0 00:02:00\n"
               "TRACK MODE1_RAW\nDATAFILE \"data.bin\" 00:01:00\n"
               "TRACK AUDIO\nAUDIOFILE \"audio.be\" 10 100\n");
    write_file(dir / "subchannel.toc",
               "CD_ROM\nTRACK MODE1_RAW RW_RAW\nDATAFILE \"data.rw\" 00:04:00\n"
               "TRACK MODE1_RAW RW\nDATAFILE \"data.rw\" 00:04:00 00:02:00\n");
    struct {
        const char* reference;
        int32_t sectors;
    } references[] = {{"wave.cue", 1201 + 523},
                      {"motorola.cue", 1201 + 523},
                      {"disc.toc", 750 + 225 + 75 + 298},
                      {"lengths.toc", 300 + 150 + 0 + 100},
                      {"subchannel.toc", 300 + 150}};
    for (const auto& ref : references) {
        SCOPED_TRACE(ref.reference);
        const std::string chd = dir / (std::string(ref.reference) + ".chd");
        ASSERT_EQ(run_command("cd " + shell_quote(dir.path) + " && timeout 120 chdman createcd -i " +
                              ref.reference + " -o " + shell_quote(chd) + " -f >/dev/null 2>&1"),
                  0);
        run_result r = served("--json verify" + quoted({chd, dir / ref.reference}) + " --random 100", true);
        EXPECT_EQ(r.code, 0) << r.out;
        nlohmann::json j = parsed(r);
        EXPECT_TRUE(j.value("ok", false)) << r.out;
        EXPECT_EQ(j.value("sectors_checked", 0), ref.sectors + 100 + 6);
        EXPECT_EQ(j.value("mismatches", -1), 0);
    }
    // chdman serves a MOTOROLA file's bytes as they are, so the WAVE disc's audio differs.
    run_result r = served("--json verify" + quoted({dir / "wave.cue.chd", dir / "motorola.cue"}), true);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(parsed(r)["mismatches_by_track"].value("2", 0), 523) << r.out;

    struct {
        const char* name;
        std::string text;
        const char* says;
    } declined[] = {
        {"aiff.cue", "FILE \"audio.bin\" AIFF\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "cue line 1: FILE \"name\" takes BINARY, MOTOROLA or WAVE (AIFF is not supported)"},
        {"zero.toc", "CD_DA\nTRACK AUDIO\nZERO 00:02:00\nFILE \"audio.bin\" 0\n",
         "toc line 3: ZERO (sectors from no file) is not supported"},
        // chdman takes a plain number for frames, so 588 frames in, past the file's 523.
        {"samples.toc", "CD_DA\nTRACK AUDIO\nFILE \"audio.bin\" 588 00:01:00\n",
         "toc line 2: track 1 does not fit its file"},
        {"words.toc", "CD_DA\nTRACK AUDIO\nFILE \"audio.bin\" 0 0 00:01:00 00:02:00\n",
         "toc line 3: FILE takes a start and a length, not 00:02:00"},
        {"subcode.toc", "CD_DA\nTRACK AUDIO PW\nFILE \"audio.bin\" 0\n",
         "toc line 2: TRACK AUDIO PW: the subchannel is RW or RW_RAW"},
        // A bin or a CHD where the reference goes is named, not parsed line by line.
        {"disc.bin", data, "holds binary data, not a cue sheet or .toc (a .bin?"},
        {"other.chd", read_file(fixture("chd/iso.chd")), "is a CHD image, not a cue sheet or .toc"},
        {"riff.cue", "FILE \"audio.bin\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "not a RIFF WAVE file"},
    };
    for (const auto& d : declined) {
        SCOPED_TRACE(d.name);
        write_file(dir / d.name, d.text);
        run_result refused = served("verify" + quoted({fixture("chd/iso.chd"), dir / d.name}));
        EXPECT_EQ(refused.code, 2) << refused.out;
        EXPECT_NE(refused.out.find(d.says), std::string::npos) << refused.out;
    }
}

// IMAGE and REF the other way round are named as such, before any traffic.
TEST(HostCommandLine, VerifyNamesSwappedArguments)
{
    REQUIRE_SERVER();
    run_result r = host("--spawn /bin/false verify" + quoted({fixture("iso.cue"), fixture("chd/iso.chd")}));
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out, "kalvo-host: " + fixture("chd/iso.chd") + " is the CHD image and " + fixture("iso.cue") +
                         " is not: the order is verify IMAGE REF (kalvo-host verify " +
                         fixture("chd/iso.chd") + " " + fixture("iso.cue") + ")\n");
}

// Where read cannot give chdman extractcd's bytes (a raw data track's frames stored without a
// header, which the server sends with the generated one), it counts exactly those sectors.
TEST(HostCommandLine, ReadCountsTheSectorsWhereItDiffersFromExtractcd)
{
    REQUIRE_SERVER();
    if (!have_chdman())
        GTEST_SKIP() << "needs chdman";
    scratch_dir dir;
    const size_t frame = 2352;
    // chdman 0.251 makes a CHD of 64 frames or fewer that nothing can open again.
    std::string raw = read_file(fixture("disc.bin")).substr(0, 100 * frame);
    for (size_t k : {5, 6, 7})
        std::fill(raw.begin() + long(k * frame), raw.begin() + long((k + 1) * frame), '\0');
    raw[10 * frame + 1] = 0;  // the sync pattern broken: no header stored
    write_bytes(dir / "raw.bin", raw);
    write_file(dir / "raw.cue", "FILE \"raw.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    std::string out;
    ASSERT_EQ(run_command("cd " + shell_quote(dir.path) + " && chdman createcd -i raw.cue -o raw.chd && "
                          "chdman extractcd -i raw.chd -o x.cue -ob x.bin",
                          &out),
              0)
        << out;
    run_result r = served("--json read" + quoted({dir / "raw.chd", "--out", dir / "copy.bin", "--cue", dir / "copy.cue"}),
                          true);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(parsed(r).value("header_generated_sectors", -1), 4) << r.out;
    const std::string copy = read_file(dir / "copy.bin"), extracted = read_file(dir / "x.bin");
    ASSERT_EQ(copy.size(), extracted.size());
    std::vector<size_t> differing;
    for (size_t k = 0; k < copy.size() / frame; ++k)
        if (copy.compare(k * frame, frame, extracted, k * frame, frame) != 0)
            differing.push_back(k);
    EXPECT_EQ(differing, (std::vector<size_t>{5, 6, 7, 10}));
    r = served("read" + quoted({dir / "raw.chd", "--force", "--out", dir / "copy.bin", "--cue", dir / "copy.cue"}));
    EXPECT_NE(r.out.find("kalvo-host: 4 sectors of raw data tracks were stored without a header"),
              std::string::npos)
        << r.out;
}

// With no arguments the tool says how it is called; a mistyped command or option gets the name it
// likely meant; every error line starts with "kalvo-host: ". None of it reaches a server (a
// --spawn /bin/false that got that far would give status 3).
TEST(HostCommandLine, UsageErrorsSayWhatWasMeant)
{
    REQUIRE_SERVER();
    run_result bare = host("");
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.out.rfind("usage: kalvo-host (--device PATH | --spawn SERVER)", 0), 0u) << bare.out;
    for (const char* command : {"\n  info ", "\n  read ", "\n  verify ", "\n  stats ", "\n  bench ",
                                "\n  check-host ", "\n  devices "})
        EXPECT_NE(bare.out.find(command), std::string::npos) << command << " in " << bare.out;
    const std::string iso = shell_quote(fixture("chd/iso.chd"));
    struct {
        std::string args;
        std::string says;
    } cases[] = {
        {"--spawn /bin/false inf " + iso, "unknown command inf; did you mean info?"},
        {"--spawn /bin/false verfy " + iso, "unknown command verfy; did you mean verify?"},
        {"--spawn /bin/false read " + iso + " --outfile x.bin --cue x.cue",
         "unknown option --outfile; did you mean --out?"},
        {"-json --spawn /bin/false info " + iso, "unknown option -json; did you mean --json?"},
        {"--spawn /bin/false info " + iso + " --quite", "unknown option --quite; did you mean --quiet?"},
        {"--spawn /bin/false frobnicate", "unknown command frobnicate"},
        {"--spawn /bin/false --window 9 info " + iso, "--window: Value 9 not in range 1 to 7"},
        {"--spawn /bin/false info", "IMAGE is required"},
        {"info " + iso, "--device or --spawn is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = host(c.args);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("kalvo-host: ", 0), 0u) << line;
    }
}

// A bin is no text for a terminal: --out - with standard output on one is refused (as curl does),
// before any traffic.
TEST(HostCommandLine, OutDashToATerminalIsRefused)
{
    REQUIRE_SERVER();
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    scratch_dir dir;
    run_result r = host("--spawn /bin/false read" + quoted({fixture("chd/iso.chd"), "--out", "-", "--cue", dir / "x.cue"}) +
                            " 2>&1 > " + shell_quote(terminal),
                        true);
    ::close(master);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("kalvo-host: --out -: standard output is a terminal"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir / "x.cue"));
}

// One shape a command, each with its JSON Schema under docs/schema that real output fits:
// "schema" in every result, the statistics with --stats, mismatches and track list problems as
// structures, and on a failure without a result the error object on standard output (standard
// error still says it).
TEST(HostCommandLine, JsonHasASchemaAndFailuresAnErrorObject)
{
    REQUIRE_SERVER();
    const std::string iso = shell_quote(fixture("chd/iso.chd"));
    scratch_dir dir;
    const struct {
        const char* shape;
        std::string command;
        int code;
    } commands[] = {
        {"info", "info " + iso, 0},
        {"info", "--stats info " + iso, 0},
        {"verify", "--stats verify " + iso + " --random-only --random 20", 0},
        // Another disc's reference: track list problems and mismatches of every kind.
        {"verify", "verify " + iso + " " + shell_quote(fixture("disc.cue")) + " --max-report 100", 1},
        {"verify", "verify " + shell_quote(fixture("chd/disc-default.chd")), 0},
        {"stats", "stats", 0},
        {"stats", "stats --watch 0.1 --count 3", 0},
        {"bench", "--stats bench " + iso + " --random 10", 0},
        {"bench", "--baud 3000000 --window 1 bench " + iso + " --random-only --random 5", 0},
        {"read", "--stats read " + iso + " --out " + shell_quote(dir / "c.bin") + " --cue " + shell_quote(dir / "c.cue"), 0},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.command);
        run_result r = served("--json " + c.command, true);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(json_schema_problem(c.shape, r.out), "");
        if (c.command.find("--watch") == std::string::npos) {
            EXPECT_EQ(parsed(r).value("schema", 0), 2) << r.out;
        }
    }
    run_result devices = host("--json devices", true);
    EXPECT_EQ(json_schema_problem("devices", devices.out), "");
    // A schema that tells: the checker rejects what a shape does not allow.
    EXPECT_NE(json_schema_problem("info", "{\"schema\": 2, \"image\": 1}"), "");
    nlohmann::json info = parsed(served("--json info " + iso, true));
    nlohmann::json bench = parsed(served("--json bench " + iso + " --random 0", true));
    for (const char* name : {"file_requests", "file_bytes", "open_ms"}) {
        EXPECT_TRUE(info[name].is_number()) << name;
        EXPECT_TRUE(bench[name].is_number()) << name;
    }

    struct {
        std::string args;
        int code;
        const char* says;
    } failures[] = {
        {"--json info " + iso, 2, "--device or --spawn"},
        {"--json --spawn x --window 9 info " + iso, 2, "--window"},
        {"--json --spawn /bin/false --banner-ms 500 info " + iso, 3, "no banner"},
        {"--json --spawn " + shell_quote(server_binary()) + " read " + shell_quote(fixture("chd/hd.chd")) +
             " --out " + shell_quote(dir / "x.bin") + " --cue " + shell_quote(dir / "x.cue"),
         4, "not a CD image"},
        {"--json --spawn " + shell_quote(server_binary()) + " bench " + shell_quote(fixture("chd/hd.chd")), 4,
         "not a CD image"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.args);
        run_result r = host(f.args, true);
        EXPECT_EQ(r.code, f.code) << r.out;
        nlohmann::json j = parsed(r);
        EXPECT_EQ(j.value("schema", 0), 2);
        EXPECT_EQ(json_schema_problem("error", r.out), "");
        EXPECT_EQ(j["error"].value("code", 0), f.code) << r.out;
        EXPECT_NE(j["error"].value("message", std::string()).find(f.says), std::string::npos) << r.out;
    }
}

TEST(HostCommandLine, BenchSaysWhetherItsRandomReadsWereWarmOrCold)
{
    REQUIRE_SERVER();
    const std::string iso = shell_quote(fixture("chd/iso.chd"));
    struct {
        const char* options;
        bool cold;
        const char* label;
    } cases[] = {{"", false, "random warm "}, {" --random-only", true, "random cold "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        run_result text = served("bench " + iso + " --random 20" + c.options);
        EXPECT_EQ(text.code, 0) << text.out;
        EXPECT_NE(text.out.find(c.label), std::string::npos) << text.out;
        run_result json = served("--json bench " + iso + " --random 20" + c.options, true);
        EXPECT_EQ(parsed(json)["random"].value("cold", !c.cold), c.cold) << json.out;
    }
}

// Standard error is a file here, never a terminal: the bar only with --progress.
TEST(HostCommandLine, ProgressForcesTheBarWhenStandardErrorIsNoTerminal)
{
    REQUIRE_SERVER();
    scratch_dir dir;
    const std::string base = shell_quote(host_binary()) + " --spawn " + shell_quote(server_binary()) +
                             " verify " + shell_quote(fixture("chd/iso.chd")) + " 2>" +
                             shell_quote(dir / "err") + " >/dev/null";
    ASSERT_EQ(run_command(base + " --progress", nullptr, false), 0);
    const std::string err = read_file(dir / "err");
    EXPECT_EQ(err.rfind("server: KALVO protocol ", 0), 0u) << err;
    EXPECT_NE(err.find(".]   0%  0/1001  0.0/2.2 MiB"), std::string::npos) << err;
    EXPECT_NE(err.find("#] 100%  1001/1001  2.2/2.2 MiB"), std::string::npos) << err;
    EXPECT_EQ(err.find("\033"), std::string::npos) << "no terminal sequences in a file: " << err;
    ASSERT_EQ(run_command(base, nullptr, false), 0);
    EXPECT_EQ(read_file(dir / "err"), "");
    EXPECT_EQ(host("--spawn x --progress --quiet devices").code, 2);
}

// Ctrl-C and kill end the tool with the shell's 128 + signal, a command in the middle.
TEST(HostCommandLine, ASignalEndsTheToolWithItsStatus)
{
    REQUIRE_SERVER();
    for (auto [name, code] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
        SCOPED_TRACE(name);
        std::string command = std::string("timeout --preserve-status -s ") + name + " 1 " +
                              shell_quote(host_binary()) + " --spawn " + shell_quote(server_binary()) +
                              " --quiet --baud 20000 verify " + shell_quote(fixture("chd/disc-default.chd"));
        EXPECT_EQ(run_command(command), code);
    }
}

// The set of commands the help lists two spaces in under "Subcommands:".
std::set<std::string> help_commands()
{
    std::string help;
    EXPECT_EQ(run_command(shell_quote(host_binary()) + " --help", &help), 0);
    std::set<std::string> commands;
    std::istringstream lines(help.substr(help.find("Subcommands:")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        commands.insert(word);
    }
    return commands;
}

// What bash offers for the words typed so far (the last one being completed).
std::set<std::string> completions(const std::string& typed)
{
    std::string out;
    std::string script = "source " + shell_quote(KALVO_HOST_COMPLETION) + "; COMP_WORDS=(kalvo-host " +
                         typed + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kalvo_host; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"";
    EXPECT_EQ(run_command("bash -c " + shell_quote(script), &out), 0) << out;
    std::set<std::string> offered;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            offered.insert(line);
    return offered;
}

TEST(HostCommandLine, BashCompletionOffersTheCommandsAndTheirOptions)
{
    const std::set<std::string> commands = help_commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(completions("''"), commands);
    EXPECT_EQ(completions("--spawn build/src/kalvo ve"), std::set<std::string>{"verify"});
    EXPECT_EQ(completions("--pro"), std::set<std::string>{"--progress"});
    EXPECT_EQ(completions("verify --random"), (std::set<std::string>{"--random", "--random-only"}));
    EXPECT_EQ(completions("read x.chd --c"), (std::set<std::string>{"--corrupt", "--cue"}));
}

TEST(HostCommandLine, DevicesListsTheAdaptersByTheirStableNames)
{
    scratch_dir dir;
    const std::string by_id = dir / "by-id";
    ASSERT_EQ(run_command("mkdir " + shell_quote(by_id)), 0);
    const std::string listing = "KALVO_SERIAL_BY_ID=" + shell_quote(by_id) + " ";
    run_result none;
    none.code = run_command(listing + shell_quote(host_binary()) + " devices", &none.out);
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "no serial adapters found (" + by_id + " is empty or missing)\n");

    ASSERT_EQ(run_command("ln -s /dev/null " + shell_quote(by_id + "/usb-FTDI_FT232R_USB_UART_A1-if00-port0") +
                          " && ln -s /nonexistent " + shell_quote(by_id + "/usb-Prolific_gone-if00-port0")),
              0);
    run_result text;
    text.code = run_command(listing + shell_quote(host_binary()) + " devices", &text.out);
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, by_id + "/usb-FTDI_FT232R_USB_UART_A1-if00-port0 -> /dev/null\n" + by_id +
                            "/usb-Prolific_gone-if00-port0 -> (dangling)\n");
    run_result json;
    json.code = run_command(listing + shell_quote(host_binary()) + " --json devices", &json.out, false);
    EXPECT_EQ(json.code, 0);
    nlohmann::json j = parsed(json);
    EXPECT_EQ(j.value("schema", 0), 2);
    EXPECT_EQ(json_schema_problem("devices", json.out), "");
    ASSERT_EQ(j["devices"].size(), 2u) << json.out;
    EXPECT_EQ(j["devices"][0].value("name", ""), "usb-FTDI_FT232R_USB_UART_A1-if00-port0");
    EXPECT_EQ(j["devices"][0].value("device", ""), "/dev/null");
    EXPECT_TRUE(j["devices"][1]["device"].is_null());
}

}  // namespace
