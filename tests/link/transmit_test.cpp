// The transmit path: frame layout, whole writes past short writes, units that
// stay whole when several threads send, a waiting frame not starved by
// back-to-back replies, an expected file request let through first, requests
// kept for a reply, the output's lead, and the exit on a dead line.
#include "link/link.h"
#include "emulation.h"
#include "stdout_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The hold-off a sector reply gives an announced frame, in these tests.
constexpr int64_t HOLD_OFF_US = 2000;

bytes drain(int fd)
{
    bytes all;
    uint8_t block[65536];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
        all.insert(all.end(), block, block + n);
    return all;
}

// Everything written to descriptor 1 while body runs.
template <typename F>
bytes capture(F body)
{
    bytes out;
    stdout_pipe pipe([&](int fd) { out = drain(fd); });
    body();
    pipe.finish();
    return out;
}

// The same through a non-blocking pipe drained in bites of that many bytes:
// the writes come back short or with EAGAIN, anywhere in a unit.
template <typename F>
bytes capture_in_bites(size_t bite_bytes, F body)
{
    bytes line;
    stdout_pipe pipe([&](int fd) {
        uint8_t bite[1000];
        for (ssize_t n; (n = read(fd, bite, std::min(bite_bytes, sizeof bite))) > 0;)
            line.insert(line.end(), bite, bite + n);
    });
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    body();
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) & ~O_NONBLOCK);
    pipe.finish();
    return line;
}

TEST(Transmit, FrameIsTypeLengthPayload)
{
    struct row {
        uint8_t type;
        size_t length;
    };
    const row rows[] = {{MSG_FLUSH_ACK, 0}, {MSG_FILE_REQUEST, 8}, {MSG_STATS_REPLY, STATS_REPLY_BYTES},
                        {MSG_TRACK_LIST, 1 + 9 * 99}, {'Z', MAX_SEND_PAYLOAD}};
    for (const row& r : rows) {
        bytes payload(r.length);
        std::iota(payload.begin(), payload.end(), uint8_t(r.length));
        uint32_t counted_before = line_counts.tx_bytes.load();
        bytes line = capture([&] { send_frame(r.type, payload.data(), payload.size()); });
        uint32_t counted = line_counts.tx_bytes.load() - counted_before;

        bytes expected{r.type, uint8_t(r.length), uint8_t(r.length >> 8)};
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(line, expected) << "type " << r.type << " length " << r.length;
        EXPECT_EQ(counted, r.length + 3);
    }
}

TEST(Transmit, ShortWritesAddUpToTheWholeBuffer)
{
    // A non-blocking pipe drained in small bites takes a large buffer in
    // many short writes and EAGAINs.
    bytes big(3 << 20);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + (i >> 12));
    uint32_t counted_before = line_counts.tx_bytes.load();
    bytes line = capture_in_bites(1000, [&] { write_all(big.data(), big.size()); });
    EXPECT_EQ(line_counts.tx_bytes.load() - counted_before, big.size());
    EXPECT_TRUE(line == big);
}

TEST(Transmit, ConcurrentUnitsComeOutWhole)
{
    // Three threads send frames whose payload bytes all equal the type
    // letter; one sends sector replies under tx_lock as the worker does.
    constexpr int UNITS = 300;
    auto frames = [](uint8_t type) {
        bytes payload(MAX_SEND_PAYLOAD, type);
        for (int i = 0; i < UNITS; ++i)
            send_frame(type, payload.data(), size_t(1 + (i * 37) % MAX_SEND_PAYLOAD));
    };
    auto sectors = [] {
        bytes reply(SECTOR_REPLY_BYTES, 0x33);
        reply[0] = SECTOR_STATUS_DATA;
        for (int i = 0; i < UNITS; ++i) {
            std::lock_guard<tx_mutex> hold(tx_lock);
            write_all(reply.data(), reply.size());
        }
    };
    bytes line = capture([&] {
        std::thread a(frames, 'R'), b(frames, 'T'), c(frames, 'E'), d(sectors);
        a.join(), b.join(), c.join(), d.join();
    });

    int seen_frames = 0, seen_sectors = 0;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] == SECTOR_STATUS_DATA) {
            ASSERT_LE(at + SECTOR_REPLY_BYTES, line.size());
            ASSERT_TRUE(std::all_of(line.begin() + long(at) + 1, line.begin() + long(at + SECTOR_REPLY_BYTES),
                                    [](uint8_t b) { return b == 0x33; }))
                << "sector reply at " << at << " was cut";
            at += SECTOR_REPLY_BYTES;
            ++seen_sectors;
            continue;
        }
        uint8_t type = line[at];
        ASSERT_TRUE(type == 'R' || type == 'T' || type == 'E') << "unit starts with " << int(type) << " at " << at;
        size_t length = line[at + 1] | line[at + 2] << 8;
        ASSERT_LE(at + 3 + length, line.size());
        ASSERT_TRUE(std::all_of(line.begin() + long(at) + 3, line.begin() + long(at + 3 + length),
                                [&](uint8_t b) { return b == type; }))
            << "frame at " << at << " was cut";
        at += 3 + length;
        ++seen_frames;
    }
    EXPECT_EQ(seen_frames, 3 * UNITS);
    EXPECT_EQ(seen_sectors, UNITS);
}

void write_reply()
{
    static const bytes reply = [] {
        bytes r(SECTOR_REPLY_BYTES, 0x33);
        r[0] = SECTOR_STATUS_DATA;
        return r;
    }();
    std::lock_guard<tx_mutex> hold(tx_lock);
    write_all(reply.data(), reply.size());
}

// Replies written before the first byte that starts no reply (the frame).
size_t replies_before_frame(const bytes& line)
{
    size_t at = 0;
    while (at < line.size() && line[at] == SECTOR_STATUS_DATA)
        at += SECTOR_REPLY_BYTES;
    return at / SECTOR_REPLY_BYTES;
}

// Replies written before a file request sent while a worker writes them
// back to back, and how many the worker had written when the request was
// sent.
struct request_among_replies {
    size_t before;
    size_t written_when_sent;
};

request_among_replies send_request_among_replies()
{
    constexpr int REPLIES = 1500;
    std::atomic<int> written{0};
    int written_when_sent = 0;
    bytes line = capture([&] {
        std::thread worker([&] {
            for (int i = 0; i < REPLIES; ++i) {
                write_reply();
                written.fetch_add(1);
            }
        });
        while (written.load() < 50)
            std::this_thread::yield();
        written_when_sent = written.load();
        const uint8_t request[8] = {};
        send_frame(MSG_FILE_REQUEST, request, sizeof request);
        worker.join();
    });
    EXPECT_EQ(line.size(), size_t(REPLIES) * SECTOR_REPLY_BYTES + 11);
    return {replies_before_frame(line), size_t(written_when_sent)};
}

// The request worker re-takes tx_lock at once after each reply; a file
// request waiting meanwhile must get the line after the reply in progress,
// not when the worker runs out of work.
TEST(Transmit, WaitingFrameIsNotStarvedByBackToBackReplies)
{
    // A few more may slip in before the request takes its turn; an unfair
    // lock lets hundreds through every time. A loaded machine may preempt
    // the sender between its count and its turn, so one attempt in three
    // must keep the bound.
    constexpr int ATTEMPTS = 3;
    request_among_replies seen{};
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        seen = send_request_among_replies();
        if (HasFailure())
            return;
        ASSERT_GE(seen.before, seen.written_when_sent);
        if (seen.before <= seen.written_when_sent + 20)
            break;
    }
    EXPECT_LE(seen.before, seen.written_when_sent + 20);
}

// The worker announces a file request that another thread is about to send;
// its next reply waits for it, or for the hold-off when none comes (a fetch
// served from memory sends nothing).
// One reply with an announced file request on its way from another thread.
bytes reply_after_announced_request()
{
    std::atomic<bool> go{false};
    std::atomic<bool> spinning{false};
    return capture([&] {
        std::thread decoder([&] {
            spinning.store(true);
            while (!go.load())
                ;  // spinning: a sleeping thread's wake-up could outlast the hold-off
            const uint8_t request[8] = {};
            send_frame(MSG_FILE_REQUEST, request, sizeof request);
        });
        // A thread's start can outlast the hold-off too (under a sanitizer, on a busy machine).
        while (!spinning.load())
            std::this_thread::yield();
        expect_frame_soon(HOLD_OFF_US);
        go.store(true);
        let_expected_frame_go_first();
        write_reply();
        decoder.join();
    });
}

TEST(Transmit, ReplyLetsAnExpectedFrameGoFirst)
{
    // A busy machine can keep the other thread off its core for the whole
    // hold-off, so the order is asked of one attempt in a few. Without the
    // hold-off the reply, already on its core, nearly always goes first.
    bool request_first = false;
    for (int attempt = 0; attempt < 8 && !request_first; ++attempt) {
        bytes line = reply_after_announced_request();
        ASSERT_EQ(line.size(), 11 + SECTOR_REPLY_BYTES);
        request_first = line[0] == MSG_FILE_REQUEST && line[11] == SECTOR_STATUS_DATA;
    }
    EXPECT_TRUE(request_first);

    using clock = std::chrono::steady_clock;
    auto waited_us = [](auto body) {
        const auto start = clock::now();
        body();
        return std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
    };
    // Nothing comes: the reply goes after the hold-off, not never.
    expect_frame_soon(HOLD_OFF_US);
    const int64_t silent = waited_us(let_expected_frame_go_first);
    EXPECT_GE(silent, HOLD_OFF_US);
    EXPECT_LT(silent, 1000000);
    // The expectation is spent: the next reply does not wait again.
    EXPECT_LT(waited_us(let_expected_frame_go_first), HOLD_OFF_US);
    // A frame written before the reply is ready releases it at once.
    capture([] {
        expect_frame_soon(HOLD_OFF_US);
        send_frame(MSG_FLUSH_ACK, nullptr, 0);
    });
    EXPECT_LT(waited_us(let_expected_frame_go_first), HOLD_OFF_US);
    // A fetch answered from memory sends nothing: being told so releases it at once, so a
    // re-read from the chunk cache does not pay the hold-off at every hunk.
    expect_frame_soon(HOLD_OFF_US);
    expected_frame_not_coming();
    EXPECT_LT(waited_us(let_expected_frame_go_first), HOLD_OFF_US);
}

// A prefetch piece's request kept for the reply goes ahead of it, whole and
// in order, also through a line that takes a few hundred bytes per write (the
// request and the reply leave in one call, cut anywhere). A frame whose turn
// another thread took after the kept one still goes between them.
TEST(Transmit, RequestsKeptForAReplyGoAheadOfItInTheirTurn)
{
    bytes reply(SECTOR_REPLY_BYTES, 0x44);
    reply[0] = SECTOR_STATUS_DATA;
    auto keep_requests = [](uint8_t first, int count) {
        sending_guard hold(state_lock);
        for (int i = 0; i < count; ++i) {
            const uint8_t payload[8] = {uint8_t(first + i), 1, 2, 3, 4, 5, 6, 7};
            queue_frame_in_order(hold, MSG_FILE_REQUEST, payload, sizeof payload);
        }
        keep_queued_frames_for_reply();
    };
    auto request = [](uint8_t tag) {
        bytes b{MSG_FILE_REQUEST, 8, 0, tag, 1, 2, 3, 4, 5, 6, 7};
        return b;
    };

    constexpr int REPLIES = 200;
    bytes expected;
    bytes line = capture_in_bites(300, [&] {
        for (int i = 0; i < REPLIES; ++i) {
            int count = 1 + i % 3;
            keep_requests(uint8_t(10 * (i % 20)), count);
            send_sector_reply(reply.data(), reply.size());
            for (int k = 0; k < count; ++k) {
                bytes r = request(uint8_t(10 * (i % 20) + k));
                expected.insert(expected.end(), r.begin(), r.end());
            }
            expected.insert(expected.end(), reply.begin(), reply.end());
        }
    });
    // Another thread's frame takes its turn after the kept request; it waits
    // for that request, and the reply waits for it.
    bytes between = capture([&] {
        keep_requests(0xA0, 1);
        std::atomic<bool> turn_taken{false};
        std::thread other([&] {
            uint32_t turn = tx_lock.take_turn();
            turn_taken.store(true);
            tx_lock.lock_turn(turn);
            const uint8_t ack[3] = {MSG_FLUSH_ACK, 0, 0};
            write_all(ack, sizeof ack);
            tx_lock.unlock();
        });
        while (!turn_taken.load())
            std::this_thread::yield();
        send_sector_reply(reply.data(), reply.size());
        other.join();
    });
    line.insert(line.end(), between.begin(), between.end());

    bytes r = request(0xA0);
    expected.insert(expected.end(), r.begin(), r.end());
    expected.insert(expected.end(), {MSG_FLUSH_ACK, 0, 0});
    expected.insert(expected.end(), reply.begin(), reply.end());
    ASSERT_EQ(line.size(), expected.size());
    EXPECT_TRUE(line == expected);
}

// The reckoning on a clock of its own: bytes queue behind those still on
// the line, an idle line starts from now, and the first write that puts more
// than 100 ms ahead stops it for good.
TEST(LineReckoning, LeadRunsDownQueuesAndStopsOnceOutpaced)
{
    constexpr int64_t MS = 1'000'000;
    line_reckoning line;
    EXPECT_EQ(line.lead_us(1 * MS), 0);
    line.note_written(1000, 1 * MS);  // 3,334 us of line time
    EXPECT_EQ(line.lead_us(1 * MS), 3334);
    EXPECT_EQ(line.lead_us(2 * MS), 2334);
    line.note_written(1000, 2 * MS);  // behind the rest: free at 7.668 ms
    EXPECT_EQ(line.lead_us(2 * MS), 5668);
    EXPECT_EQ(line.lead_us(8 * MS), 0);
    line.note_written(300, 9 * MS);  // idle since 7.668 ms: from 9 ms on
    EXPECT_EQ(line.lead_us(9 * MS), 1000);

    line_reckoning fast;
    fast.note_written(29'994, 0);  // 99,999,996 ns: a line could hold that
    EXPECT_EQ(fast.lead_us(0), 99'999);
    fast.note_written(1, 0);  // 100,003,330 ns: none can
    EXPECT_EQ(fast.lead_us(0), 0);
    fast.note_written(1, 500 * MS);
    EXPECT_EQ(fast.lead_us(500 * MS), 0);
}

// The receiver reads the line time of what is still unsent off the bytes
// written and when: 3,334 ns a byte at 3,000,000 baud, running down in real
// time. Output taken faster than any line sends it (more than 100 ms of line
// time ahead) ends the reckoning: the lead reads 0 from then on.
TEST(Transmit, OutputLeadIsTheLineTimeOfWhatIsNotSentYet)
{
    using clock = std::chrono::steady_clock;
    constexpr int64_t THREE_REPLIES_US = 3 * SECTOR_REPLY_BYTES * 3334 / 1000;
    bytes reply(SECTOR_REPLY_BYTES, 0x55);
    int64_t before = 0, after = 0, later = 0, writing_us = 0, between_us = 0;
    // An earlier test of this process may have outpaced the reckoning
    // already; ctest runs each test in a process of its own.
    if (line_counts.tx_bytes.load() != 0)
        GTEST_SKIP() << "needs a process that has written nothing yet";
    bytes line = capture([&] {
        const auto start = clock::now();
        before = output_lead_us();
        for (int i = 0; i < 3; ++i) {
            std::lock_guard<tx_mutex> hold(tx_lock);
            write_all(reply.data(), reply.size());
        }
        const auto written = clock::now();
        after = output_lead_us();
        writing_us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        later = output_lead_us();
        between_us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - written).count();
    });
    EXPECT_EQ(line.size(), 3 * SECTOR_REPLY_BYTES);
    EXPECT_LE(after - before, THREE_REPLIES_US + 1);
    EXPECT_GE(after - before, THREE_REPLIES_US - writing_us - 1);
    // It ran down by the time between its two readings (5 ms at least, and
    // no more than the time around them), or to 0.
    EXPECT_GE(after - later, std::min<int64_t>(5000, after) - 1);
    EXPECT_LE(after - later, between_us + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(after + 1000));
    EXPECT_EQ(output_lead_us(), 0);

    // 40,000 bytes taken in one write are 133 ms of line time: no serial
    // driver takes so much so fast.
    int64_t outpaced = 0;
    bytes bulk(40000, 0x66);
    capture([&] {
        std::lock_guard<tx_mutex> hold(tx_lock);
        write_all(bulk.data(), bulk.size());
        outpaced = output_lead_us();
    });
    EXPECT_EQ(outpaced, 0);
}

// Ends the child process the way write_all leaves it.
void write_to_broken_line(size_t length)
{
    signal(SIGPIPE, SIG_IGN);  // as the server runs: a dead reader shows as EPIPE
    int fds[2];
    if (pipe(fds) != 0)
        _exit(3);
    close(fds[0]);
    dup2(fds[1], 1);
    uint8_t byte = 0;
    write_all(&byte, length);
    _exit(0);
}

void write_to_closed_descriptor(size_t length)
{
    close(1);
    uint8_t byte = 0;
    write_all(&byte, length);
    _exit(0);
}

TEST(TransmitDeathTest, WriteErrorEndsTheProcessWithStatusOne)
{
    // The threadsafe style re-executes the test binary, which under qemu-user without a binfmt
    // handler cannot start (ENOEXEC); the fast style only forks, which the emulator carries.
    GTEST_FLAG_SET(death_test_style, emulator_in_use().empty() ? "threadsafe" : "fast");
    EXPECT_EXIT(write_to_broken_line(1), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(write_to_closed_descriptor(1), ::testing::ExitedWithCode(1), "");
    // Nothing to write makes no system call, so even a closed line is fine.
    EXPECT_EXIT(write_to_closed_descriptor(0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
