// kalvo-host's outputs, end to end with the real tool and server: an input is never written over,
// a copy appears whole or not at all (a write error, a full file system, a signal, a server killed
// mid-read), every write error has its message and exit status, damaged sectors are counted, and
// every numeric option has its range.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/spawn.h"
#include "test_support.h"
#include "tool_env.h"

using namespace host_test;

namespace {

std::string q(const std::string& word)
{
    return shell_quote(word);
}

// The names in a directory, . and .. aside.
std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(d);
    }
    return names;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A command run in the background through the shell, its standard output and error in a file.
struct background {
    pid_t pid = -1;
    std::string log;

    background(const std::string& command, const std::string& log_path) : log(log_path)
    {
        pid = ::fork();
        if (pid == 0) {
            std::string full = "exec " + command + " > " + q(log_path) + " 2>&1";
            ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // The exit status, 128 + the signal when it was killed, -1 on a time-out.
    int wait(int seconds = 60)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    ~background()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The pids of a process's children.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string& task : listing(tasks)) {
        std::ifstream in(tasks + "/" + task + "/children");
        for (pid_t child; in >> child;)
            found.push_back(child);
    }
    return found;
}

// Waits until a file whose name begins with prefix holds at least bytes bytes; its name, or "".
std::string wait_for_partial(const std::string& dir, const std::string& prefix, off_t bytes)
{
    for (int i = 0; i < 600; ++i) {
        for (const std::string& name : listing(dir)) {
            struct stat st {};
            if (name.rfind(prefix, 0) == 0 && ::stat((dir + "/" + name).c_str(), &st) == 0 &&
                st.st_size >= bytes)
                return name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// --out, --cue or --trace naming the image (by its name, a hard link or a symbolic link), or --out
// and --cue the same file: refused with exit 2 before anything is written, the image untouched.
TEST(HostToolOutput, AnOutputThatIsAnInputOrAnotherOutputIsRefused)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    const std::string image = dir / "disc.chd";
    write_file(image, read_file(e.image("iso.chd")));
    const std::string original = read_file(image);
    ASSERT_EQ(::link(image.c_str(), (dir / "hard.chd").c_str()), 0);
    ASSERT_EQ(::symlink(image.c_str(), (dir / "soft.chd").c_str()), 0);
    write_file(dir / "ref.cue", read_file(e.file("iso.cue")));
    const std::set<std::string> before = listing(dir.path);
    struct {
        std::string args, message;
    } cases[] = {
        {"read " + q(image) + " --out " + q(image) + " --cue " + q(dir / "x.cue"), "--out"},
        {"read " + q(image) + " --out " + q(dir / "x.bin") + " --cue " + q(image), "--cue"},
        {"--trace " + q(image) + " read " + q(image) + " --out " + q(dir / "x.bin") + " --cue " +
             q(dir / "x.cue"),
         "--trace"},
        {"--trace " + q(image) + " info " + q(image), "--trace"},
        {"--trace " + q(dir / "ref.cue") + " verify " + q(image) + " " + q(dir / "ref.cue"), "reference"},
        {"read " + q(image) + " --out " + q(dir / "hard.chd") + " --cue " + q(dir / "x.cue"), "the image"},
        {"read " + q(image) + " --out " + q(dir / "soft.chd") + " --cue " + q(dir / "x.cue"), "the image"},
        {"read " + q(image) + " --out " + q(dir / "x") + " --cue " + q(dir / "x"), "same file"},
        {"read " + q(image) + " --out " + q(dir / "x") + " --cue " + q(dir.path + "/./x"), "same file"},
        {"--trace " + q(dir / "x") + " read " + q(image) + " --out " + q(dir / "x") + " --cue " +
             q(dir / "y"),
         "same file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(run_command(e.tool() + " " + c.args, &out), 2) << out;
        EXPECT_TRUE(contains(out, c.message)) << out;
        EXPECT_TRUE(read_file(image) == original) << "the image was changed";
        EXPECT_EQ(listing(dir.path), before);
    }
    // Standard output appended to the image is refused too.
    std::string out;
    EXPECT_EQ(run_command(e.tool() + " info " + q(image) + " 2>&1 >> " + q(image), &out, false), 2) << out;
    EXPECT_TRUE(contains(out, "standard output")) << out;
    EXPECT_TRUE(read_file(image) == original) << "the image was changed";
}

// An output that cannot be created fails before the server is even started: --spawn /bin/false
// would give exit 3 had it got that far.
TEST(HostToolOutput, EveryOutputIsCreatedBeforeAnyTraffic)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    std::string out;
    EXPECT_EQ(run_command(q(e.host) + " --spawn /bin/false read " + q(e.image("iso.chd")) + " --out " +
                              q(dir / "x.bin") + " --cue /nonexistent/x.cue",
                          &out),
              2)
        << out;
    EXPECT_TRUE(contains(out, "/nonexistent/x.cue")) << out;
    EXPECT_TRUE(listing(dir.path).empty()) << "a partial bin was left";
}

// --out - writes the bin to standard output; the cue names it after itself.
TEST(HostToolOutput, OutDashWritesTheBinToStandardOutput)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    std::string out;
    ASSERT_EQ(run_command(e.tool() + " read " + q(e.image("iso.chd")) + " --out - --cue " +
                              q(dir / "s.cue") + " 2>&1 > " + q(dir / "s.bin"),
                          &out, false),
              0)
        << out;
    EXPECT_TRUE(contains(out, "read 1001 sectors")) << "the summary goes to standard error: " << out;
    out.clear();
    ASSERT_EQ(run_command(e.tool() + " read " + q(e.image("iso.chd")) + " --out " + q(dir / "f.bin") +
                              " --cue " + q(dir / "f.cue"),
                          &out),
              0)
        << out;
    EXPECT_TRUE(read_file(dir / "s.bin") == read_file(dir / "f.bin")) << "the bins differ";
    EXPECT_TRUE(read_file(dir / "s.bin") == read_file(e.file("iso.iso")));
    EXPECT_EQ(read_file(dir / "s.cue").rfind("FILE \"s.bin\" BINARY\n", 0), 0u) << read_file(dir / "s.cue");
    EXPECT_FALSE(file_exists(dir / "-"));
}

// Every write error is an error with its message and exit status 5: the results or the JSON on
// standard output, the trace, the bin, the bin on standard output. /dev/full stays a device.
TEST(HostToolOutput, WriteErrorsOnEveryOutputHaveTheirExitStatus)
{
    REQUIRE_TOOL_ENV(e);
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    scratch_dir dir;
    const std::string iso = q(e.image("iso.chd"));
    struct {
        std::string command, message;
    } cases[] = {
        {e.tool() + " info " + iso + " 2>&1 > /dev/full", "standard output: No space left"},
        {e.tool() + " --json info " + iso + " 2>&1 > /dev/full", "standard output: No space left"},
        {e.tool() + " --json verify " + iso + " " + q(e.file("iso.cue")) + " 2>&1 > /dev/full",
         "standard output"},
        {e.tool() + " stats --watch 0.1 --count 50 2>&1 > /dev/full", "standard output"},
        {e.tool() + " --trace /dev/full info " + iso + " 2>&1 > /dev/null", "/dev/full: No space left"},
        {e.tool() + " read " + iso + " --out /dev/full --cue " + q(dir / "a.cue") + " 2>&1",
         "/dev/full: No space left"},
        {e.tool() + " read " + iso + " --out - --cue " + q(dir / "b.cue") + " 2>&1 > /dev/full",
         "standard output: No space left"},
        // The tool's status through the pipe: "tool=5" on the output.
        {"{ { " + e.tool() + " read " + iso + " --out - --cue " + q(dir / "c.cue") +
             " 2>&3; echo tool=$? >&3; } | head -c 100 > /dev/null; } 3>&1",
         "standard output: Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out;
        int code = run_command(c.command, &out, false);
        if (contains(c.command, "| head"))
            EXPECT_TRUE(contains(out, "tool=5")) << out;
        else
            EXPECT_EQ(code, 5) << out;
        EXPECT_TRUE(contains(out, c.message)) << out;
    }
    EXPECT_TRUE(listing(dir.path).empty()) << "a cue or a partial file was left";
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full was replaced";
}

// A file system that fills up: on a 1 MiB tmpfs in a private mount namespace (an ordinary user's
// in a user namespace of its own) the read fails with exit 5 and leaves nothing, and the JSON
// written there is an error too.
TEST(HostToolOutput, AFullFileSystemLeavesNoCopy)
{
    REQUIRE_TOOL_ENV(e);
    const std::string unshare = ::geteuid() == 0 ? "unshare -m " : "unshare -Urm ";
    if (run_command(unshare + "true") != 0)
        GTEST_SKIP() << unshare << "is not allowed here (a user without user namespaces)";
    scratch_dir dir;
    const std::string small = dir / "small";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    std::string script = "mount -t tmpfs -o size=1m none " + q(small) + " || exit 99\n" +
                         e.tool() + " read " + q(e.image("iso.chd")) + " --out " + q(small + "/a.bin") +
                         " --cue " + q(small + "/a.cue") + "; echo read=$?\n" +
                         "ls -A " + q(small) + " | sed 's/^/left: /'\n" +
                         "cat /dev/zero > " + q(small + "/fill") + " 2> /dev/null\n" +
                         e.tool() + " --json info " + q(e.image("iso.chd")) + " > " + q(small + "/j.json") +
                         "; echo json=$?\n";
    write_file(dir / "script.sh", script);
    std::string out;
    int code = run_command(unshare + "sh " + q(dir / "script.sh"), &out);
    if (code == 99)
        GTEST_SKIP() << "cannot mount a tmpfs: " << out;
    EXPECT_TRUE(contains(out, "read=5")) << out;
    EXPECT_TRUE(contains(out, "a.bin: No space left on device")) << out;
    EXPECT_FALSE(contains(out, "left: ")) << out;
    EXPECT_TRUE(contains(out, "json=5")) << out;
    EXPECT_TRUE(contains(out, "standard output: No space left on device")) << out;
}

// SIGINT, SIGTERM or SIGHUP mid-read: exit 128 + the signal, the partial files removed, the
// previous run's cue untouched; with --keep-partial the files stay under their partial names.
TEST(HostToolOutput, ASignalMidReadLeavesNoCopy)
{
    REQUIRE_TOOL_ENV(e);
    struct {
        int sig;
        bool keep;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        scratch_dir dir;
        write_file(dir / "k.cue", "the previous run's cue\n");
        // 3,000,000 baud: about 127 sectors a second, so the read of 3,001 takes 24 s.
        background run(e.tool() + " --baud 3000000 --force read " + q(e.image("disc-default.chd")) +
                           " --out " + q(dir / "k.bin") + " --cue " + q(dir / "k.cue") +
                           (c.keep ? " --keep-partial" : ""),
                       dir / "log");
        std::string partial = wait_for_partial(dir.path, "k.bin.partial-", 2352 * 20);
        ASSERT_FALSE(partial.empty()) << read_file(dir / "log");
        ::kill(run.pid, c.sig);
        EXPECT_EQ(run.wait(), 128 + c.sig) << read_file(dir / "log");
        std::set<std::string> left = listing(dir.path);
        left.erase("log");
        EXPECT_EQ(read_file(dir / "k.cue"), "the previous run's cue\n");
        EXPECT_FALSE(file_exists(dir / "k.bin"));
        if (c.keep) {
            EXPECT_EQ(left.size(), 3u);
            EXPECT_TRUE(left.count(partial)) << partial;
            // The names kept are said, both of them.
            for (const std::string& name : left) {
                if (name != "k.cue") {
                    EXPECT_TRUE(contains(read_file(dir / "log"), dir / name)) << read_file(dir / "log");
                }
            }
        } else {
            EXPECT_EQ(left, std::set<std::string>{"k.cue"});
        }
    }
}

// An output that exists is refused before any traffic (exit 2, --spawn /bin/false never reached),
// whichever output it is; with --force it is replaced and keeps its permission bits.
TEST(HostToolOutput, AnExistingOutputIsReplacedOnlyWithForce)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    const std::string iso = q(e.image("iso.chd"));
    const std::string none = q(e.host) + " --spawn /bin/false ";
    struct {
        std::string args, existing;
    } cases[] = {
        {"read " + iso + " --out " + q(dir / "a.bin") + " --cue " + q(dir / "a.cue"), "a.bin"},
        {"read " + iso + " --out " + q(dir / "a.bin") + " --cue " + q(dir / "a.cue"), "a.cue"},
        {"--trace " + q(dir / "a.trace") + " info " + iso, "a.trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        write_file(dir / c.existing, "made before\n");
        std::string out;
        EXPECT_EQ(run_command(none + c.args, &out), 2) << out;
        EXPECT_TRUE(contains(out, "kalvo-host: ") && contains(out, dir / c.existing) &&
                    contains(out, "exists; --force writes over it"))
            << out;
        EXPECT_EQ(read_file(dir / c.existing), "made before\n");
        EXPECT_EQ(::unlink((dir / c.existing).c_str()), 0);
    }
    // check-host's report too (its line is standard input here, never reached).
    write_file(dir / "a.json", "made before\n");
    std::string refused;
    EXPECT_EQ(run_command(q(e.host) + " --device - check-host " + iso + " --report " + q(dir / "a.json") +
                              " < /dev/null",
                          &refused),
              2)
        << refused;
    EXPECT_TRUE(contains(refused, "exists; --force writes over it")) << refused;
    write_file(dir / "a.bin", "made before\n");
    write_file(dir / "a.cue", "made before\n");
    ASSERT_EQ(::chmod((dir / "a.bin").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((dir / "a.cue").c_str(), 0604), 0);
    std::string out;
    ASSERT_EQ(run_command(e.tool() + " --force read " + iso + " --out " + q(dir / "a.bin") + " --cue " +
                              q(dir / "a.cue"),
                          &out),
              0)
        << out;
    EXPECT_TRUE(read_file(dir / "a.bin") == read_file(e.file("iso.iso")));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((dir / "a.cue").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// The server killed mid-read: the tool fails with exit 3 and a message, and removes its files.
TEST(HostToolOutput, AServerThatDiesMidReadLeavesNoCopy)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    background run(e.tool() + " --baud 3000000 read " + q(e.image("disc-default.chd")) + " --out " +
                       q(dir / "k.bin") + " --cue " + q(dir / "k.cue"),
                   dir / "log");
    ASSERT_FALSE(wait_for_partial(dir.path, "k.bin.partial-", 2352 * 20).empty()) << read_file(dir / "log");
    std::vector<pid_t> servers = children_of(run.pid);
    ASSERT_EQ(servers.size(), 1u);
    ::kill(servers[0], SIGKILL);
    EXPECT_EQ(run.wait(), 3) << read_file(dir / "log");
    EXPECT_TRUE(contains(read_file(dir / "log"), "no copy written")) << read_file(dir / "log");
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"log"});
}

// A damaged hunk: its sectors come back not served. read counts and names them, writes nothing and
// exits 6; with --allow-damaged it writes the copy, those sectors zero, and exits 0. verify, with
// a reference or without, bench and stats name the CHD itself as damaged, with the same status.
TEST(HostToolOutput, DamagedSectorsAreCountedAndFailTheRead)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    std::string image = read_file(e.image("disc-default.chd"));
    for (size_t i = 0; i < 16; ++i)
        image[image.size() / 2 + i] = char(image[image.size() / 2 + i] ^ 0x5A);
    write_file(dir / "bad.chd", image);

    std::string out;
    EXPECT_EQ(run_command(e.tool() + " read " + q(dir / "bad.chd") + " --out " + q(dir / "c.bin") +
                              " --cue " + q(dir / "c.cue"),
                          &out),
              6)
        << out;
    EXPECT_TRUE(contains(out, "sectors not served")) << out;
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"bad.chd"});

    out.clear();
    ASSERT_EQ(run_command(e.tool() + " --json read " + q(dir / "bad.chd") + " --allow-damaged --out " +
                              q(dir / "c.bin") + " --cue " + q(dir / "c.cue"),
                          &out, false),
              0)
        << out;
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    const int damaged = j.value("damaged_sectors", 0);
    EXPECT_GT(damaged, 0);
    EXPECT_LE(damaged, 64);
    EXPECT_EQ(j["first_damaged"].size(), size_t(std::min(damaged, 20)));
    // Each one named differs from the good copy.
    out.clear();
    ASSERT_EQ(run_command(e.tool() + " read " + q(e.image("disc-default.chd")) + " --out " +
                              q(dir / "g.bin") + " --cue " + q(dir / "g.cue"),
                          &out),
              0)
        << out;
    EXPECT_TRUE(contains(out, "read 3001 sectors")) << out;
    EXPECT_FALSE(contains(out, "not served")) << out;
    EXPECT_FALSE(read_file(dir / "c.bin") == read_file(dir / "g.bin"));
    EXPECT_EQ(read_file(dir / "c.bin").size(), read_file(dir / "g.bin").size());

    for (const std::string& reference : {std::string(), q(e.file("disc.cue"))}) {
        SCOPED_TRACE(reference);
        out.clear();
        EXPECT_EQ(run_command(e.tool() + " verify " + q(dir / "bad.chd") + " " + reference, &out), 6) << out;
        EXPECT_TRUE(contains(out, "do not decode on this machine either: the CHD file")) << out;
        EXPECT_TRUE(contains(out, "itself is damaged")) << out;
        EXPECT_FALSE(contains(out, "mismatch:")) << out;
        out.clear();
        EXPECT_EQ(run_command(e.tool() + " --json verify " + q(dir / "bad.chd") + " " + reference, &out, false),
                  6)
            << out;
        nlohmann::json v = nlohmann::json::parse(out, nullptr, false);
        EXPECT_EQ(v.value("damaged_sectors", 0), damaged) << out;
        EXPECT_EQ(v.value("mismatches", -1), 0) << out;
    }
    // bench and stats read without comparing, and still name the damage, with the same status.
    for (const std::string& command : {"bench " + q(dir / "bad.chd") + " --random 0", "stats " + q(dir / "bad.chd")}) {
        SCOPED_TRACE(command);
        out.clear();
        EXPECT_EQ(run_command(e.tool() + " " + command, &out), 6) << out;
        EXPECT_TRUE(contains(out, "sectors came back not served, and their hunks do not decode on this machine "
                                  "either: the CHD file"))
            << out;
    }
    out.clear();
    EXPECT_EQ(run_command(e.tool() + " bench " + q(e.image("disc-default.chd")) + " --random 0", &out), 0) << out;
}

// Every numeric option has its range: exit 2 with a message, never an abort or an endless run.
// With --spawn /bin/false a value that got through would end in exit 3 instead.
TEST(HostToolOutput, NumericOptionsHaveTheirRanges)
{
    REQUIRE_TOOL_ENV(e);
    const std::string iso = q(e.image("iso.chd"));
    const std::string ref = q(e.file("iso.cue"));
    const std::string none = q(e.host) + " --spawn /bin/false ";
    struct {
        std::string command, message;
    } cases[] = {
        {none + "verify " + iso + " " + ref + " --random -1", "--random"},
        {none + "verify " + iso + " " + ref + " --random 1000000000", "--random"},
        {none + "verify " + iso + " " + ref + " --random 1302", "1301"},  // 1,001 sectors and 300
        {none + "verify " + iso + " " + ref + " --max-report -1", "--max-report"},
        {none + "bench " + iso + " --random -1", "--random"},
        {none + "--timeout-ms 0 info " + iso, "--timeout-ms"},
        {none + "--timeout-ms -5 info " + iso, "--timeout-ms"},
        {none + "--timeout-ms 1x info " + iso, "--timeout-ms"},
        {none + "--banner-ms -1 info " + iso, "--banner-ms"},
        {none + "--stats-watch 1e-6 info " + iso, "--stats-watch"},
        {none + "--stats-watch 0 info " + iso, "--stats-watch"},
        {none + "--baud -1 info " + iso, "--baud"},
        {none + "--window 0 info " + iso, "--window"},
        {none + "--drop 2 info " + iso, "--drop"},
        {none + "stats --watch 0.01", "--watch"},
        {none + "stats --count -1", "--count"},
        {none + "stats " + iso + " --sectors -2", "--sectors"},
        // Bounds that need the disc's size from the open.
        {e.tool() + " bench " + iso + " --random 1002", "1001 sectors"},
        {e.tool() + " stats " + iso + " --sectors 1002", "1001 sectors"},
        {none + "read " + iso + " --out x.bin --cue -", "--cue -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out;
        EXPECT_EQ(run_command(c.command, &out), 2) << out;
        EXPECT_TRUE(contains(out, c.message)) << out;
    }
    // The edges themselves are taken.
    std::string out;
    EXPECT_EQ(run_command(e.tool() + " --stats-watch 0.1 --timeout-ms 1000 verify " + iso + " " + ref +
                              " --random 1301 --max-report 0",
                          &out),
              0)
        << out;
}

// An image of 4 GiB or more is refused before any traffic, with the reason (a sparse file; with
// --spawn /bin/false any traffic would end in exit 3).
TEST(HostToolOutput, ImagesOf4GiBOrMoreAreRefusedBeforeAnyTraffic)
{
    REQUIRE_TOOL_ENV(e);
    scratch_dir dir;
    for (off_t size : {off_t(4) << 30, off_t(5) << 30}) {
        SCOPED_TRACE(size);
        const std::string big = dir / "big.chd";
        {
            std::ofstream touch(big);
        }
        ASSERT_EQ(::truncate(big.c_str(), size), 0);
        for (const std::string& command :
             {"info " + q(big), "read " + q(big) + " --out " + q(dir / "x.bin") + " --cue " + q(dir / "x.cue"),
              "bench " + q(big), "stats " + q(big), "verify " + q(big) + " " + q(e.file("iso.cue"))}) {
            SCOPED_TRACE(command);
            std::string out;
            EXPECT_EQ(run_command(q(e.host) + " --spawn /bin/false " + command, &out), 2) << out;
            EXPECT_TRUE(contains(out, "smaller than 4 GiB")) << out;
        }
        EXPECT_EQ(listing(dir.path), std::set<std::string>{"big.chd"});
    }
}

}  // namespace
