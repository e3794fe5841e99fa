// The connection against a scripted server on pipes: file requests answered
// in pieces, the seeded faults, the stop switch, line pacing, and a pump that
// keeps reading while its own writes are blocked.

#include "host/peer.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

namespace {

using bytes = std::vector<uint8_t>;

bool read_exact(int fd, uint8_t* out, size_t n)
{
    while (n) {
        const ssize_t r = read(fd, out, n);
        if (r <= 0)
            return false;
        out += r;
        n -= size_t(r);
    }
    return true;
}

void write_exact(int fd, const bytes& data)
{
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t r = write(fd, data.data() + at, data.size() - at);
        ASSERT_GT(r, 0);
        at += size_t(r);
    }
}

struct inbound_frame {
    uint8_t type = 0;
    bytes payload;
    bool checksum_ok = false;
};

// Reads one inbound frame as the server would see it (no hunting: the host
// never sends bytes between frames here).
bool read_frame(int fd, inbound_frame& frame)
{
    uint8_t head[4];
    if (!read_exact(fd, head, 4) || head[0] != FRAME_SYNC)
        return false;
    frame.type = head[1];
    frame.payload.resize(load_le16(head + 2));
    uint8_t sum[2];
    if (!read_exact(fd, frame.payload.data(), frame.payload.size()) || !read_exact(fd, sum, 2))
        return false;
    bytes covered = {head[1], head[2], head[3]};
    covered.insert(covered.end(), frame.payload.begin(), frame.payload.end());
    frame.checksum_ok = frame_checksum(covered.data(), covered.size()) == load_le16(sum);
    return true;
}

bytes file_request(uint32_t offset, uint32_t length)
{
    bytes f = {MSG_FILE_REQUEST, 8, 0};
    put_le32(f, offset);
    put_le32(f, length);
    return f;
}

const bytes FLUSH_ACK_7 = {MSG_FLUSH_ACK, 1, 0, 7};

bytes random_image(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    bytes image(n);
    for (uint8_t& b : image)
        b = uint8_t(rng());
    return image;
}

// A connection to a scripted server running on its own thread.
struct scripted_link {
    int to_server[2]{-1, -1};
    int from_server[2]{-1, -1};
    peer_connection peer;
    std::thread server;

    scripted_link()
    {
        EXPECT_EQ(pipe(to_server), 0);
        EXPECT_EQ(pipe(from_server), 0);
    }
    void start(std::function<void(int in, int out)> script)
    {
        EXPECT_TRUE(peer_attach(peer, from_server[0], to_server[1]));
        server = std::thread([this, script] {
            script(to_server[0], from_server[1]);
            close(from_server[1]);
            from_server[1] = -1;
        });
    }
    ~scripted_link()
    {
        if (server.joinable())
            server.join();
        for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]})
            if (fd >= 0)
                close(fd);
    }
};

// How each MSG_FILE_DATA frame arrived at the server.
enum arrival : uint8_t { ARRIVED_GOOD, ARRIVED_BAD_CHECKSUM, ARRIVED_DAMAGED_DATA };

struct served_range {
    std::vector<std::pair<uint32_t, arrival>> frames;  // offset, how it arrived
    uint32_t covered = 0;                              // bytes seen, good or not
    bool ascending = true;
    bool small_enough = true;
};

// Server side: asks for one range and takes MSG_FILE_DATA frames until the
// host sends something else, then sends a flush acknowledgement.
served_range request_and_collect(int in, int out, const bytes& image, file_range request)
{
    served_range seen;
    write_exact(out, file_request(request.offset, request.length));
    uint32_t last = 0;
    for (;;) {
        inbound_frame f;
        if (!read_frame(in, f) || f.type != MSG_FILE_DATA || f.payload.size() < 4)
            break;
        const uint32_t offset = load_le32(f.payload.data());
        const size_t n = f.payload.size() - 4;
        if (!seen.frames.empty() && offset <= last)
            seen.ascending = false;
        last = offset;
        seen.small_enough = seen.small_enough && n <= FILE_DATA_MAX;
        arrival how = ARRIVED_GOOD;
        if (!f.checksum_ok)
            how = ARRIVED_BAD_CHECKSUM;
        else if (!std::equal(f.payload.begin() + 4, f.payload.end(), image.begin() + offset))
            how = ARRIVED_DAMAGED_DATA;
        seen.frames.push_back({offset, how});
        seen.covered += uint32_t(n);
    }
    write_exact(out, FLUSH_ACK_7);
    return seen;
}

peer_status wait_for_ack(peer_connection& peer)
{
    peer_unit unit;
    const peer_status status = peer_wait_unit(peer, unit, 10000);
    if (status == PEER_OK && (unit.type != MSG_FLUSH_ACK || unit.payload != bytes{7}))
        return PEER_UNEXPECTED;
    return status;
}

// Host side: serve the one request fully, then end the server's collection.
peer_status finish_transfer(peer_connection& peer)
{
    const int64_t deadline = peer_now_us() + 10000000;
    while (peer.counters.file_requests == 0 && peer_now_us() < deadline)
        if (peer_pump(peer, 100) != PEER_OK)
            return PEER_IO_ERROR;
    if (peer_drain_output(peer, 10000) != PEER_OK)
        return PEER_TIMEOUT;
    peer_send_frame(peer, MSG_STATS, nullptr, 0);
    return wait_for_ack(peer);
}

TEST(FileServing, AnswersARangeInAscendingPiecesOfAtMost1021)
{
    const bytes image = random_image(5000, 1);
    struct case_t {
        file_range range;
        uint32_t served;
        size_t frames;
    } cases[] = {
        {{0, 124}, 124, 1},
        {{100, 3000}, 3000, 3},
        {{4000, 2000}, 1000, 1},  // the rest lies past the end of the image
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.range.offset) + "+" + std::to_string(c.range.length));
        scripted_link link;
        peer_set_image(link.peer, image);
        served_range seen;
        link.start([&](int in, int out) { seen = request_and_collect(in, out, image, c.range); });
        ASSERT_EQ(finish_transfer(link.peer), PEER_OK);
        link.server.join();
        EXPECT_TRUE(seen.ascending);
        EXPECT_TRUE(seen.small_enough);
        EXPECT_EQ(seen.covered, c.served);
        ASSERT_EQ(seen.frames.size(), c.frames);
        EXPECT_EQ(seen.frames[0].first, c.range.offset);
        for (const auto& [offset, how] : seen.frames)
            EXPECT_EQ(how, ARRIVED_GOOD) << offset;
        EXPECT_EQ(link.peer.counters.file_requests, 1u);
        EXPECT_EQ(link.peer.counters.file_bytes_served, c.served);
        ASSERT_EQ(link.peer.file_request_log.size(), 1u);
        EXPECT_EQ(link.peer.file_request_log[0].range.length, c.range.length);
        EXPECT_EQ(peer_units_waiting(link.peer), 0u);  // the request itself is not handed on
    }
}

// Runs one whole-image transfer with the given faults; returns how each frame
// arrived and checks the connection's counters against what the server saw.
std::vector<std::pair<uint32_t, arrival>> faulty_transfer(uint64_t seed, peer_faults faults)
{
    const bytes image = random_image(300 * 1024, 2);
    scripted_link link;
    link.peer.seed = seed;
    link.peer.faults = faults;
    peer_set_image(link.peer, image);
    served_range seen;
    const size_t pieces = cut_file_range({0, uint32_t(image.size())}, image.size()).size();
    link.start([&](int in, int out) {
        seen = request_and_collect(in, out, image, {0, uint32_t(image.size())});
    });
    EXPECT_EQ(finish_transfer(link.peer), PEER_OK);
    link.server.join();

    size_t bad = 0, damaged = 0;
    for (const auto& [offset, how] : seen.frames) {
        bad += how == ARRIVED_BAD_CHECKSUM;
        damaged += how == ARRIVED_DAMAGED_DATA;
    }
    const peer_counters& c = link.peer.counters;
    EXPECT_EQ(c.frames_corrupted, bad);
    EXPECT_EQ(c.frames_corrupted_valid, damaged);
    EXPECT_EQ(c.frames_dropped + seen.frames.size(), pieces);
    EXPECT_EQ(c.frames_sent, seen.frames.size() + 1);  // and the closing MSG_STATS
    EXPECT_TRUE(seen.ascending);
    return seen.frames;
}

TEST(FileServing, SeededFaultsAreCountedAndRepeatable)
{
    const peer_faults faults{0.1, 0.1, 0.1, false};
    const auto first = faulty_transfer(42, faults);
    const auto again = faulty_transfer(42, faults);
    const auto other = faulty_transfer(43, faults);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    size_t kinds[3] = {};
    for (const auto& frame : first)
        ++kinds[frame.second];
    // 301 pieces at 10% each: every kind of damage shows up.
    EXPECT_GT(kinds[ARRIVED_BAD_CHECKSUM], 5u);
    EXPECT_GT(kinds[ARRIVED_DAMAGED_DATA], 5u);
    EXPECT_LT(first.size(), 301u);
}

TEST(FileServing, SilentSwitchAnswersNothing)
{
    const bytes image = random_image(4096, 3);
    scripted_link link;
    link.peer.faults.silent = true;
    peer_set_image(link.peer, image);
    bool got_data = false;
    link.start([&](int in, int out) {
        write_exact(out, file_request(0, 4096));
        write_exact(out, FLUSH_ACK_7);
        // The host quits when it has seen the acknowledgement; anything it
        // wrote before would be here.
        inbound_frame f;
        got_data = read_frame(in, f) && f.type == MSG_FILE_DATA;
    });
    ASSERT_EQ(wait_for_ack(link.peer), PEER_OK);
    EXPECT_EQ(peer_drain_output(link.peer, 1000), PEER_OK);
    EXPECT_EQ(peer_quit(link.peer, 1000), PEER_OK);
    link.server.join();
    EXPECT_FALSE(got_data);
    EXPECT_EQ(link.peer.counters.file_requests, 1u);
    EXPECT_EQ(link.peer.counters.file_bytes_served, 0u);
}

// A server that writes far more than a pipe holds before it reads anything,
// against a host that has far more than a pipe holds to send: only a pump that
// reads while its writes are blocked gets through.
TEST(Pump, NoDeadlockWhenBothSidesWriteAtOnce)
{
    constexpr size_t SECTORS = 300;  // 706 KB
    const bytes blob = random_image(400 * 1024, 4);
    scripted_link link;
    size_t server_read = 0;
    link.start([&](int in, int out) {
        bytes reply(SECTOR_REPLY_BYTES, 0);
        reply[0] = SECTOR_STATUS_DATA;
        for (size_t i = 0; i < SECTORS; ++i)
            write_exact(out, reply);
        bytes got(blob.size());
        if (read_exact(in, got.data(), got.size()) && got == blob)
            server_read = got.size();
        write_exact(out, FLUSH_ACK_7);
    });
    peer_send_raw(link.peer, blob);
    for (size_t i = 0; i < SECTORS; ++i) {
        const sector_reply reply = peer_wait_sector(link.peer, 10000);
        ASSERT_EQ(reply.status, PEER_OK) << "reply " << i;
        EXPECT_EQ(reply.status_byte, SECTOR_STATUS_DATA);
    }
    ASSERT_EQ(wait_for_ack(link.peer), PEER_OK);
    link.server.join();
    EXPECT_EQ(server_read, blob.size());
    EXPECT_EQ(link.peer.counters.units_by_type[SECTOR_STATUS_DATA], SECTORS);
}

TEST(Pump, ServerGoingAwayIsReportedAsClosed)
{
    scripted_link link;
    link.start([&](int, int out) { write_exact(out, {MSG_OPEN_ERROR, 1, 0, 12}); });
    const open_result opened = peer_open_size(link.peer, 1000, 5000);
    EXPECT_EQ(opened.status, PEER_OK);
    EXPECT_FALSE(opened.opened);
    EXPECT_EQ(opened.error_code, 12);
    link.server.join();
    peer_unit unit;
    EXPECT_EQ(peer_wait_unit(link.peer, unit, 5000), PEER_CLOSED);
}

TEST(Pump, GarbageFromTheServerIsAProtocolError)
{
    scripted_link link;
    link.start([&](int, int out) { write_exact(out, {0x78, 0x01, 0x00, 0x05, 0x00, 0x41}); });
    const flush_result flushed = peer_flush(link.peer, 5, 5000);
    EXPECT_EQ(flushed.status, PEER_OK);
    EXPECT_EQ(flushed.tag, 5);
    peer_unit unit;
    EXPECT_EQ(peer_wait_unit(link.peer, unit, 5000), PEER_PROTOCOL_ERROR);
}

// Pacing can only be checked from below: a paced line never moves bytes
// faster than its baud rate allows.
TEST(Pacing, NeitherDirectionBeatsTheLine)
{
    constexpr uint32_t BAUD = 1000000;  // 100,000 bytes a second
    constexpr size_t BYTES = 30000;     // 0.3 s at that rate
    const bytes blob = random_image(BYTES, 5);
    scripted_link link;
    link.peer.baud = BAUD;
    int64_t server_done_us = 0;
    link.start([&](int in, int out) {
        bytes got(BYTES);
        read_exact(in, got.data(), got.size());
        server_done_us = peer_now_us();
        bytes replies;
        for (size_t i = 0; i < 13; ++i) {  // 30,589 bytes
            replies.push_back(SECTOR_STATUS_AUDIO);
            replies.insert(replies.end(), RAW_SECTOR_BYTES, uint8_t(i));
        }
        write_exact(out, replies);
    });
    // An idle line saves nothing up: a wire carries no bytes ahead of time.
    usleep(100000);
    const int64_t start = peer_now_us();
    peer_send_raw(link.peer, blob);
    ASSERT_EQ(peer_drain_output(link.peer, 10000), PEER_OK);
    for (int i = 0; i < 13; ++i)
        ASSERT_EQ(peer_wait_sector(link.peer, 10000).status, PEER_OK);
    const int64_t end = peer_now_us();
    link.server.join();
    const double line_s = BYTES * 10.0 / BAUD;
    EXPECT_GE((server_done_us - start) / 1e6, line_s * 0.97);
    EXPECT_GE((end - server_done_us) / 1e6, 30589 * 10.0 / BAUD * 0.9);
}

// A host whose pump wakes late keeps the line busy all the same: a UART goes
// on draining its queue while the driver's process sleeps, so the bytes due
// meanwhile move in one catch-up, and a busy line still carries its full rate
// (never more).
TEST(Pacing, LateWakeUpsLoseNoLineTime)
{
    constexpr uint32_t BAUD = 1000000;  // 100,000 bytes a second
    constexpr size_t BYTES = 30000;     // 0.3 s at that rate
    constexpr int REPLIES = 13;         // 30,589 bytes the other way
    const bytes blob = random_image(BYTES, 6);
    scripted_link link;
    link.peer.baud = BAUD;
    std::atomic<int64_t> server_done_us{0};  // written by the link thread, polled below
    link.start([&](int in, int) {
        bytes got(BYTES);
        read_exact(in, got.data(), got.size());
        server_done_us = peer_now_us();
    });
    bytes replies;
    for (int i = 0; i < REPLIES; ++i) {
        replies.push_back(SECTOR_STATUS_AUDIO);
        replies.insert(replies.end(), RAW_SECTOR_BYTES, uint8_t(i));
    }
    write_exact(link.from_server[1], replies);  // fits the pipe: written at once
    const int64_t start = peer_now_us();
    peer_send_raw(link.peer, blob);
    int64_t replies_done_us = 0;
    while (peer_now_us() - start < 5000000 && (!replies_done_us || !server_done_us)) {
        ASSERT_EQ(peer_pump(link.peer, 0), PEER_OK);
        if (!replies_done_us && peer_units_waiting(link.peer) == REPLIES)
            replies_done_us = peer_now_us();
        usleep(8000);  // ten times what a 256-byte burst lasts at this rate
    }
    link.server.join();
    const int64_t server_done = server_done_us.load();
    const double in_s = BYTES * 10.0 / BAUD, out_s = double(replies.size()) * 10.0 / BAUD;
    ASSERT_GT(server_done, 0);
    ASSERT_GT(replies_done_us, 0);
    EXPECT_GE((server_done - start) / 1e6, in_s * 0.97);
    EXPECT_LE((server_done - start) / 1e6, in_s * 1.2 + 0.03);
    EXPECT_GE((replies_done_us - start) / 1e6, out_s * 0.97);
    EXPECT_LE((replies_done_us - start) / 1e6, out_s * 1.2 + 0.03);
}

// Window 1 on an idle line: every reply starts on a quiet wire. The whole
// reply, and each request the host writes, takes its full line time from the
// moment it was written; no credit saved up while idle brings it sooner.
TEST(Pacing, NoCreditSurvivesAnIdleGap)
{
    constexpr uint32_t BAUD = 1000000;  // 100,000 bytes a second
    const double reply_us = SECTOR_REPLY_BYTES * 10.0 * 1e6 / BAUD;
    scripted_link link;
    link.peer.baud = BAUD;
    std::atomic<int64_t> written_us{0};
    link.start([&](int in, int out) {
        for (int i = 0; i < 3; ++i) {
            uint8_t request[10];
            read_exact(in, request, sizeof request);
            usleep(50000);  // the wire goes idle
            bytes reply(SECTOR_REPLY_BYTES, uint8_t(i));
            reply[0] = SECTOR_STATUS_AUDIO;
            written_us = peer_now_us();
            write_exact(out, reply);
        }
    });
    for (int i = 0; i < 3; ++i) {
        const sector_reply reply = peer_read_sector(link.peer, i, false, 10000);
        ASSERT_EQ(reply.status, PEER_OK);
        EXPECT_GE(double(reply.time_us - written_us.load()), reply_us * 0.97) << "reply " << i;
    }
}

}  // namespace
