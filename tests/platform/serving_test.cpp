// The real server serving the generated disc on a fake board: the scheduling of its threads,
// with and without the privilege for it, and the statistics report of a real session.

#include "board.h"
#include "emulation.h"
#include "host/disc_model.h"
#include "sanitizers.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace board_test;

constexpr int START_MS = 10000;
constexpr int REPLY_MS = 10000;

struct disc_fixture {
    std::string chd;
    host::disc_model model;
    std::string error;  // why it could not be had
};

// Never fails by itself: the outcome is in disc.error, and the model may be used only after the
// caller has checked that it is empty.
void load_disc(disc_fixture& disc)
{
    disc.chd = fixture("chd/disc-default.chd");
    std::string cue = fixture("disc.cue");
    if (disc.chd.empty() || cue.empty())
        disc.error = "fixtures chd/disc-default.chd and disc.cue are missing";
    else
        disc.model.load(cue, disc.error);
}

// Opens the image and reads every sector of the disc, comparing every byte with the model.
// Returns "" or what went wrong.
std::string serve_whole_disc(board& b, const disc_fixture& disc, int32_t* sectors_read)
{
    std::string error;
    if (!peer_load_image(b.peer, disc.chd, &error))
        return "load image: " + error;
    open_result opened = peer_open(b.peer, REPLY_MS);
    if (opened.status != PEER_OK || !opened.opened)
        return std::string("open: ") + peer_status_name(opened.status) + " code " +
               std::to_string(opened.error_code);
    // Only the number of tracks is compared here; the content is covered by the sector comparison
    // below.
    if (opened.tracks.size() != disc.model.track_list().size())
        return "track list differs from the cue's";

    // Sectors 0 to disc_end() - 1 in ascending order. The comparison below pairs replies[i] with
    // sectors[i], so replies must be stored in request order.
    std::vector<int32_t> sectors;
    for (int32_t s = 0; s < disc.model.disc_end(); ++s)
        sectors.push_back(s);
    std::vector<sector_reply> replies;
    peer_status status = peer_read_sectors(b.peer, sectors, 8, false, REPLY_MS, replies);
    if (status != PEER_OK)
        return std::string("reading sectors: ") + peer_status_name(status);
    // The model builds a whole reply: the status byte at index 0, then the raw sector. The
    // received reply keeps the two apart, hence the offset of 1 in the comparison.
    uint8_t expected[SECTOR_REPLY_BYTES];
    for (size_t i = 0; i < replies.size(); ++i) {
        if (!disc.model.expected_reply(sectors[i], expected, error))
            return "model: " + error;
        if (replies[i].status_byte != expected[0] ||
            std::memcmp(replies[i].data.data(), expected + 1, RAW_SECTOR_BYTES) != 0)
            return "sector " + std::to_string(sectors[i]) + " differs from the disc image";
    }
    *sectors_read = int32_t(replies.size());
    // The count is stored only on this path, so after a failure the caller's variable keeps its
    // old value.
    return "";
}

// Reads the VmLck line of /proc/<pid>/status, which the kernel gives in KiB. The number starts
// after the six characters of the label; stoull skips the blanks before it and stops at the unit.
// A process that is gone, or a status without that line, also gives 0.
uint64_t locked_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmLck:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

// The main thread is recognised by its tid being equal to the pid and is filed as "receiver"; the
// others go by their own names. Threads with equal names would collapse into one entry, so callers
// count threads with process_threads instead.
std::map<std::string, thread_sched> threads_by_role(pid_t pid)
{
    std::map<std::string, thread_sched> roles;
    for (const thread_sched& t : process_threads(pid))
        roles[t.tid == pid ? "receiver" : t.name] = t;
    return roles;
}

TEST(ServiceThreads, RealTimeWhereTheRequestPathRuns)
{
    SKIP_UNDER_EMULATOR("real-time scheduling, which an emulated server is not given (its "
                        "translated SCHED_FIFO threads would starve the other tests)");
    disc_fixture disc;
    load_disc(disc);
    ASSERT_EQ(disc.error, "");
    board b;
    START_BOARD_OR_SKIP(b, {.tty_name = "ttyAMA0"});
    ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);
    int32_t served = 0;
    ASSERT_EQ(serve_whole_disc(b, disc, &served), "");

    // The policy of the test process itself, which the server inherits across fork and exec. The
    // decoder is expected to keep it, whatever the tests were started under.
    const int starting_policy = sched_getscheduler(0);
    auto roles = threads_by_role(b.server().pid);
    ASSERT_EQ(process_threads(b.server().pid).size(), 4u + SANITIZER_THREADS);
    const struct {
        const char* role;
        int policy;
        int priority;
    } expected[] = {
        {"receiver", SCHED_FIFO, 30},
        {"kalvo-watchdog", SCHED_FIFO, 30},  // inherited from the main thread
        {"kalvo-worker", SCHED_FIFO, 20},
        {"kalvo-decoder", starting_policy, 0},
    };
    // Presence is asserted first because operator[] would insert a zeroed entry for a missing role
    // and the comparisons would then run on that.
    for (const auto& e : expected) {
        ASSERT_TRUE(roles.count(e.role)) << e.role;
        EXPECT_EQ(roles[e.role].policy, e.policy) << e.role;
        EXPECT_EQ(roles[e.role].rt_priority, e.priority) << e.role;
    }
    // The three created threads' stacks at least (default size: the stack limit, 8 MiB
    // normally), locked.
    rlimit stack{};
    // The server inherits this process's limits, so its default thread stack size can be worked
    // out here. With 8 MiB, stack_kib is 8192 and at least 24576 KiB must be locked; with no
    // limit, 2048 is assumed, which asks for 6144 KiB.
    getrlimit(RLIMIT_STACK, &stack);
    const uint64_t stack_kib = stack.rlim_cur == RLIM_INFINITY ? 2048 : stack.rlim_cur / 1024;
    if (!MLOCK_IS_NO_OP) {
        EXPECT_GE(locked_kib(b.server().pid), 3 * stack_kib);
    }

    ASSERT_EQ(peer_quit(b.peer, REPLY_MS), PEER_OK);
    EXPECT_EQ(wait_exit(b, REPLY_MS).code, 0);
}

// Run in a child process that gave up the privileges for real-time scheduling and memory
// locking (they leave the bounding set, so the server's exec cannot regain them), with a memlock
// limit of memlock bytes: none at all, or an ordinary user's default.
std::string serve_without_privilege(const disc_fixture& disc, rlim_t memlock)
{
    // The "sandbox: " prefix matters: the parent skips the test on it, while any other non-empty
    // text is a failure.
    for (int cap : {CAP_SYS_NICE, CAP_IPC_LOCK})
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return std::string("sandbox: cannot drop a capability: ") + strerror(errno);
    // A non-zero RLIMIT_RTPRIO would permit real-time scheduling even without CAP_SYS_NICE. The
    // hard limits are lowered too, so the server cannot raise them again.
    const rlimit none{0, 0};
    const rlimit lock_limit{memlock, memlock};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_MEMLOCK, &lock_limit) != 0)
        return std::string("sandbox: setrlimit: ") + strerror(errno);

    board b;
    std::string reason;
    // Failures are returned as text, since a gtest assertion recorded in this forked child would
    // never reach the parent's results.
    if (!prepare_board(b, {.tty_name = "ttyAMA0"}, reason) || !launch_board(b, reason))
        return reason;
    banner_result banner = peer_wait_banner(b.peer, START_MS);
    if (banner.status != PEER_OK || banner.banner.flow != 'F')
        return "no banner with flow control";
    int32_t served = 0;
    std::string error = serve_whole_disc(b, disc, &served);
    if (!error.empty())
        return error;
    std::vector<thread_sched> threads = process_threads(b.server().pid);
    if (threads.size() != 4 + SANITIZER_THREADS && emulator_in_use().empty())
        return std::to_string(threads.size()) + " threads instead of " +
               std::to_string(4 + SANITIZER_THREADS);
    // Either the ordinary policy or the one inherited from this process is accepted; anything else
    // means that the server got a policy it has no privilege for.
    for (const thread_sched& t : threads)
        if (t.policy != SCHED_OTHER && t.policy != sched_getscheduler(0))
            return t.name + " runs under policy " + std::to_string(t.policy);
    // KiB to bytes: a limit of 0 allows no locked memory at all, and 8 MiB allows up to 8192 KiB.
    if (locked_kib(b.server().pid) * 1024 > memlock)
        return "more memory is locked than the limit allows";
    if (peer_quit(b.peer, REPLY_MS) != PEER_OK)
        return "quit not sent";
    exit_result exit = wait_exit(b, REPLY_MS);
    if (!exit.exited || exit.code != 0)
        return "exit status " + std::to_string(exit.code);
    return "";
}

// An ordinary user's default memlock limit (8 MiB) once made every allocation after start-up
// fail: the server locked its future memory, and no image could be opened.
class WithoutPrivilege : public testing::TestWithParam<rlim_t> {};

// The body runs in a forked child because dropped capabilities and lowered hard limits cannot be
// taken back and would spoil later tests. The child sends its outcome through a pipe and repeats
// it as its exit status.
TEST_P(WithoutPrivilege, StartUpGoesOnAndServesTheWholeDisc)
{
    disc_fixture disc;
    load_disc(disc);
    ASSERT_EQ(disc.error, "");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string outcome = serve_without_privilege(disc, GetParam());
        [[maybe_unused]] ssize_t n = write(report[1], outcome.data(), outcome.size());
        // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(outcome.empty() ? 0 : 1);
    }
    // The parent's copy of the write end must go first, or the read loop would never see the end
    // of the pipe.
    close(report[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        outcome.append(buffer, size_t(n));
    close(report[0]);
    int status = 0;
    // Waiting comes after draining the pipe, so a child blocked on a full pipe cannot deadlock
    // with the parent.
    waitpid(child, &status, 0);
    if (outcome.rfind("sandbox: ", 0) == 0)
        GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "");
    // A child that crashes writes nothing, which looks like success in outcome; the exit status
    // tells the two apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    SKIP_UNDER_EMULATOR("that the server runs no thread besides its four (qemu adds one of its own)");
}

INSTANTIATE_TEST_SUITE_P(MemlockLimits, WithoutPrivilege, testing::Values(rlim_t(0), rlim_t(8) << 20),
                         [](const auto& info) { return info.param ? "limit_8_MiB" : "no_locking"; });

// The second fake /proc/stat: 1000 more jiffies, 750 of them idle.
const char* const PROC_STAT_LATER = "cpu  200 0 100 1500 100 50 50 0 0 0\ncpu0 200 0 100 1500 100 50 50 0 0 0\n";

// Three reports in a row: the first opens a fresh interval, the second covers serving the disc,
// and the third, with no work in between, shows which figures are cleared.
TEST(StatsReport, RealSessionShowsItsSectorsAndDecodesThenClears)
{
    disc_fixture disc;
    load_disc(disc);
    ASSERT_EQ(disc.error, "");
    board b;
    START_BOARD_OR_SKIP(b, {.tty_name = "ttyS0"});
    ASSERT_EQ(peer_wait_banner(b.peer, START_MS).status, PEER_OK);

    // Times are taken on both sides of each request, because the moment at which the server
    // samples lies somewhere between sending and reply.
    const int64_t first_sent = peer_now_us();
    stats_result first = peer_stats(b.peer, REPLY_MS);
    const int64_t first_back = peer_now_us();
    ASSERT_EQ(first.status, PEER_OK);
    EXPECT_EQ(first.stats.cpu_busy_percent, 15) << "the first sample counts from boot";
    EXPECT_EQ(first.stats.input_lost, 3);
    EXPECT_EQ(first.stats.sectors_per_s, 0);

    b.write_text("stat", PROC_STAT_LATER);
    int32_t served = 0;
    ASSERT_EQ(serve_whole_disc(b, disc, &served), "");

    const int64_t second_sent = peer_now_us();
    stats_result second = peer_stats(b.peer, REPLY_MS);
    const int64_t second_back = peer_now_us();
    ASSERT_EQ(second.status, PEER_OK);
    const server_stats& s = second.stats;
    // The server's interval lies between these two, as seen from here.
    const int64_t shortest_ms = std::max<int64_t>((second_sent - first_back) / 1000, 1);
    // Rounded up, while the shortest is rounded down and kept at 1 or more to avoid dividing by
    // zero. With 3000 sectors, 1900 ms and 2101 ms allow 1427 to 1578 sectors per second.
    const int64_t longest_ms = (second_back - first_sent) / 1000 + 1;
    EXPECT_GE(s.sectors_per_s, served * 1000 / longest_ms);
    EXPECT_LE(s.sectors_per_s, served * 1000 / shortest_ms);
    // Widened to 64 bits before the multiplications, which could overflow 32. There is only a
    // lower bound, as other replies use the line too.
    EXPECT_GE(s.tx_kib_s, int64_t(served) * SECTOR_REPLY_BYTES * 1000 / longest_ms / 1024);
    EXPECT_GT(s.decodes_per_s, 0);
    EXPECT_GT(s.file_kib_s, 0);
    EXPECT_GT(s.rx_kib_s, 0);
    // Since the first sample the total rose from 1000 to 2000 and idle plus iowait from 850 to
    // 1600, so 250 of 1000 jiffies were busy.
    EXPECT_EQ(s.cpu_busy_percent, 25);
    EXPECT_EQ(s.input_lost, 3);
    // The whole image crossed the line once and stays cached.
    const int64_t image_mib = int64_t(peer_image_size(b.peer) >> 20);
    // One MiB of slack either way for rounding: an image of 5.6 MiB gives image_mib 5 and accepts
    // 4 to 6. The lower bound stays at 0 for an image under 1 MiB.
    EXPECT_GE(s.chunk_cache_mib, std::max<int64_t>(image_mib - 1, 0));
    EXPECT_LE(s.chunk_cache_mib, image_mib + 1);
    EXPECT_LE(s.chunk_hit_percent, 100);

    stats_result third = peer_stats(b.peer, REPLY_MS);
    ASSERT_EQ(third.status, PEER_OK);
    const server_stats& t = third.stats;
    EXPECT_EQ(t.sectors_per_s, 0);
    EXPECT_EQ(t.decodes_per_s, 0);
    EXPECT_EQ(t.decode_avg_100us, 0);
    EXPECT_EQ(t.decode_max_ms, 0);
    EXPECT_EQ(t.wait_max_ms, 0);
    EXPECT_EQ(t.file_kib_s, 0);
    EXPECT_EQ(t.chunk_hit_percent, 0);
    // Both samples are equal here, so the difference in total jiffies is zero and must yield 0
    // instead of a division by it.
    EXPECT_EQ(t.cpu_busy_percent, 0) << "no time passed in the fake /proc/stat";
    EXPECT_EQ(t.resend_count, s.resend_count) << "never cleared";
    EXPECT_EQ(t.chunk_cache_mib, s.chunk_cache_mib) << "a level, not cleared";

    ASSERT_EQ(peer_quit(b.peer, REPLY_MS), PEER_OK);
    EXPECT_EQ(wait_exit(b, REPLY_MS).code, 0);
}

}  // namespace
