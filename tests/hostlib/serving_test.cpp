// The connection against a scripted server on pipes: file requests answered
// in pieces, the seeded faults, the stop switch, line pacing, and a pump that
// keeps reading while its own writes are blocked.

#include "host/peer.h"

#include "fake_peer_clock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
    // For a server played on the test's own thread: its ends of the pipes never block.
    void attach_here()
    {
        EXPECT_TRUE(peer_attach(peer, from_server[0], to_server[1]));
        EXPECT_EQ(fcntl(to_server[0], F_SETFL, O_NONBLOCK), 0);
        EXPECT_EQ(fcntl(from_server[1], F_SETFL, O_NONBLOCK), 0);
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

// Every wait of the pump ends at its own instant: a unit that never comes at the deadline, output
// a server never reads at the deadline, and a resync once the line has been quiet for its quiet
// time after the server's last byte (or at its limit while the server chatters on).
TEST(Pump, WaitsEndAtTheirInstant)
{
    enum wait_kind { WAIT_UNIT, DRAIN_OUTPUT, RESYNC };
    struct case_t {
        const char* name;
        wait_kind kind;
        int64_t chatter_until_us;  // the server writes a byte every 10 ms until then
        peer_status status;
        int64_t ends_after_us;
    } cases[] = {
        {"a unit from a silent server", WAIT_UNIT, 0, PEER_TIMEOUT, 250000},
        {"output the server never reads", DRAIN_OUTPUT, 0, PEER_TIMEOUT, 250000},
        {"resync on a quiet line", RESYNC, 0, PEER_OK, 30000},
        {"resync after the server's last byte", RESYNC, 100000, PEER_OK, 120000},
        {"resync while the server chatters on", RESYNC, 10000000, PEER_OK, 250000},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_link link;
        int64_t start = 0, next_byte = 0;
        fake_peer_clock clock([&](int64_t now) {
            if (now - start >= c.chatter_until_us || now < next_byte)
                return now - start >= c.chatter_until_us ? INT64_MAX : next_byte;
            write_exact(link.from_server[1], {0x55});
            next_byte = now + 10000;
            return next_byte;
        });
        link.attach_here();
        start = next_byte = fake_peer_clock::now_us();
        peer_status status = PEER_OK;
        peer_unit unit;
        if (c.kind == WAIT_UNIT)
            status = peer_wait_unit(link.peer, unit, 250);
        if (c.kind == DRAIN_OUTPUT) {
            peer_send_raw(link.peer, random_image(256 * 1024, 7));  // more than a pipe holds
            status = peer_drain_output(link.peer, 250);
        }
        if (c.kind == RESYNC)
            status = peer_resync(link.peer, 30, 250);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fake_peer_clock::now_us() - start, c.ends_after_us);
    }
}

// On the fake clock, with the server played on the test's thread: a paced line carries each
// direction in exactly its line time. The waits of the pump round up to the next microsecond,
// which is all the slack allowed.
constexpr uint32_t PACED_BAUD = 1000000;  // 100,000 bytes a second
constexpr double PACED_SLACK_US = 100;

int64_t paced_us(size_t bytes) { return int64_t(double(bytes) * 10.0 * 1e6 / PACED_BAUD); }

bytes sector_replies(int count)
{
    bytes replies;
    for (int i = 0; i < count; ++i) {
        replies.push_back(SECTOR_STATUS_AUDIO);
        replies.insert(replies.end(), RAW_SECTOR_BYTES, uint8_t(i));
    }
    return replies;
}

// What the host has written so far, as the server's end of the pipe gives it.
size_t take_written(int fd)
{
    uint8_t scrap[65536];
    size_t n = 0;
    for (ssize_t r; (r = read(fd, scrap, sizeof scrap)) > 0;)
        n += size_t(r);
    return n;
}

TEST(Pacing, EachDirectionTakesItsLineTimeFromAQuietStart)
{
    constexpr size_t BYTES = 30000;  // 0.3 s at this rate
    const bytes blob = random_image(BYTES, 5);
    const bytes replies = sector_replies(13);  // 30,589 bytes
    fake_peer_clock clock;
    scripted_link link;
    link.peer.baud = PACED_BAUD;
    link.attach_here();
    fake_peer_clock::advance(100000);  // an idle line saves nothing up
    const int64_t start = fake_peer_clock::now_us();
    peer_send_raw(link.peer, blob);
    ASSERT_EQ(peer_drain_output(link.peer, 10000), PEER_OK);
    const int64_t written = fake_peer_clock::now_us();
    EXPECT_EQ(take_written(link.to_server[0]), BYTES);
    write_exact(link.from_server[1], replies);
    for (int i = 0; i < 13; ++i)
        ASSERT_EQ(peer_wait_sector(link.peer, 10000).status, PEER_OK);
    const int64_t read = fake_peer_clock::now_us();
    EXPECT_NEAR(double(written - start), double(paced_us(BYTES)), PACED_SLACK_US);
    EXPECT_NEAR(double(read - written), double(paced_us(replies.size())), PACED_SLACK_US);
}

// A host whose pump wakes late keeps the line busy all the same: a UART goes on draining its
// queue while the driver's process sleeps, so the bytes due meanwhile move in one catch-up, and a
// busy line still carries its full rate (never more): each direction ends at the first wake-up
// after its line time.
TEST(Pacing, LateWakeUpsLoseNoLineTime)
{
    constexpr size_t BYTES = 30000;
    constexpr int REPLIES = 13;
    constexpr int64_t WAKE_US = 8000;  // ten times what a 256-byte burst lasts at this rate
    const bytes blob = random_image(BYTES, 6);
    const bytes replies = sector_replies(REPLIES);
    fake_peer_clock clock;
    scripted_link link;
    link.peer.baud = PACED_BAUD;
    link.attach_here();
    write_exact(link.from_server[1], replies);  // fits the pipe: written at once
    const int64_t start = fake_peer_clock::now_us();
    peer_send_raw(link.peer, blob);
    int64_t server_done = 0, replies_done = 0;
    size_t taken = 0;
    while (fake_peer_clock::now_us() - start < 5000000 && (!replies_done || !server_done)) {
        ASSERT_EQ(peer_pump(link.peer, 0), PEER_OK);
        taken += take_written(link.to_server[0]);
        if (!server_done && taken == BYTES)
            server_done = fake_peer_clock::now_us();
        if (!replies_done && peer_units_waiting(link.peer) == REPLIES)
            replies_done = fake_peer_clock::now_us();
        fake_peer_clock::advance(WAKE_US);
    }
    const auto first_wake_after = [&](int64_t us) { return (us + WAKE_US - 1) / WAKE_US * WAKE_US; };
    EXPECT_EQ(server_done - start, first_wake_after(paced_us(BYTES)));
    EXPECT_EQ(replies_done - start, first_wake_after(paced_us(replies.size())));
}

// Window 1 on an idle line: every reply starts on a quiet wire. The whole reply, and each
// request the host writes, takes its full line time from the moment it was written; no credit
// saved up while idle brings it sooner.
TEST(Pacing, NoCreditSurvivesAnIdleGap)
{
    constexpr int64_t IDLE_US = 50000;
    scripted_link link;
    link.peer.baud = PACED_BAUD;
    size_t request_bytes = 0;
    int replies = 0;
    int64_t reply_at = INT64_MAX, written_us = 0;
    // Each 10-byte request is answered after the wire has been idle for a while.
    fake_peer_clock clock([&](int64_t now) {
        request_bytes += take_written(link.to_server[0]);
        if (request_bytes >= size_t(10 * (replies + 1)) && reply_at == INT64_MAX)
            reply_at = now + IDLE_US;
        if (now >= reply_at) {
            bytes reply(SECTOR_REPLY_BYTES, uint8_t(replies));
            reply[0] = SECTOR_STATUS_AUDIO;
            write_exact(link.from_server[1], reply);
            written_us = now;
            reply_at = INT64_MAX;
            ++replies;
        }
        return reply_at;
    });
    link.attach_here();
    for (int i = 0; i < 3; ++i) {
        const sector_reply reply = peer_read_sector(link.peer, i, false, 10000);
        ASSERT_EQ(reply.status, PEER_OK);
        EXPECT_NEAR(double(reply.time_us - written_us), double(paced_us(SECTOR_REPLY_BYTES)), PACED_SLACK_US)
            << "reply " << i;
    }
}

// What the server's end of the inbound pipe has received, and when each byte came.
struct server_ear {
    bytes stream;
    std::vector<int64_t> came_us;  // per byte

    void take(int fd, int64_t now)
    {
        uint8_t scrap[4096];
        for (ssize_t r; (r = read(fd, scrap, sizeof scrap)) > 0;) {
            stream.insert(stream.end(), scrap, scrap + r);
            came_us.insert(came_us.end(), size_t(r), now);
        }
    }
    // The frames in arrival order, each with the instant its last byte came.
    std::vector<std::pair<inbound_frame, int64_t>> frames() const
    {
        std::vector<std::pair<inbound_frame, int64_t>> out;
        for (size_t at = 0; at + 6 <= stream.size();) {
            inbound_frame f;
            f.type = stream[at + 1];
            const size_t n = load_le16(&stream[at + 2]);
            if (stream[at] != FRAME_SYNC || at + 6 + n > stream.size())
                break;
            f.payload.assign(stream.begin() + ptrdiff_t(at + 4), stream.begin() + ptrdiff_t(at + 4 + n));
            out.push_back({f, came_us[at + 5 + n]});
            at += 6 + n;
        }
        return out;
    }
};

// The file data frames among frames, checked against the image: ascending, gapless from 0, exact.
uint32_t file_bytes_in_order(const std::vector<std::pair<inbound_frame, int64_t>>& frames, const bytes& image)
{
    uint32_t next = 0;
    for (const auto& [f, at] : frames) {
        if (f.type != MSG_FILE_DATA)
            continue;
        EXPECT_EQ(load_le32(f.payload.data()), next);
        EXPECT_TRUE(std::equal(f.payload.begin() + 4, f.payload.end(), image.begin() + next));
        next += uint32_t(f.payload.size() - 4);
    }
    return next;
}

// A file request the server sends just ahead of a sector reply is read when its own 11 bytes have
// crossed, not with the reply's first few hundred: its answer starts at once, while the reply
// itself still takes its whole line time.
TEST(Pacing, AFileRequestAheadOfAReplyIsAnsweredAtItsOwnEnd)
{
    const bytes image = random_image(4096, 7);
    fake_peer_clock clock;
    scripted_link link;
    link.peer.baud = PACED_BAUD;
    link.attach_here();
    peer_set_image(link.peer, image);
    bytes out = file_request(0, 100);
    const bytes reply = sector_replies(1);
    out.insert(out.end(), reply.begin(), reply.end());
    const int64_t start = fake_peer_clock::now_us();
    write_exact(link.from_server[1], out);
    server_ear ear;
    while (ear.stream.empty() && fake_peer_clock::now_us() - start < 1000000) {
        ASSERT_EQ(peer_pump(link.peer, 100), PEER_OK);
        ear.take(link.to_server[0], fake_peer_clock::now_us());
    }
    // The 110-byte answer is written whole once the wire has carried it.
    EXPECT_LE(double(ear.came_us.front() - start), double(paced_us(11 + 110)) + PACED_SLACK_US);
    ASSERT_EQ(peer_wait_sector(link.peer, 10000).status, PEER_OK);
    EXPECT_NEAR(double(fake_peer_clock::now_us() - start), double(paced_us(out.size())), PACED_SLACK_US);
}

// A sector request queued while a file answer goes out is sent before the answer's frames that
// have not begun (never inside the one being written), and requests keep their order; a simple
// host writes its answer whole first.
TEST(Pacing, ASectorRequestGoesAheadOfFileFramesNotBegun)
{
    const bytes image = random_image(4096, 8);
    for (const bool simple : {false, true}) {
        SCOPED_TRACE(simple ? "simple host" : "kalvo-host");
        fake_peer_clock clock;
        scripted_link link;
        link.peer.baud = PACED_BAUD;
        link.peer.whole_answers = simple;
        link.attach_here();
        peer_set_image(link.peer, image);
        write_exact(link.from_server[1], file_request(0, 3063));  // three full frames
        server_ear ear;
        const int64_t start = fake_peer_clock::now_us();
        while (ear.stream.empty() && fake_peer_clock::now_us() - start < 1000000) {
            ASSERT_EQ(peer_pump(link.peer, 100), PEER_OK);
            ear.take(link.to_server[0], fake_peer_clock::now_us());
        }
        peer_send_encoded(link.peer, encode_checked_read(5, 1));
        peer_send_encoded(link.peer, encode_checked_read(6, 2));
        ASSERT_EQ(peer_drain_output(link.peer, 10000), PEER_OK);
        ear.take(link.to_server[0], fake_peer_clock::now_us());
        std::string order;
        for (const auto& [f, at] : ear.frames())
            order += f.type == MSG_CHECKED_READ ? char('0' + f.payload[4]) : char(f.type);
        EXPECT_EQ(order, simple ? "FFF12" : "F12FF");
        EXPECT_EQ(file_bytes_in_order(ear.frames(), image), 3063u);
    }
}

// Window 1, an answer longer than the reply it comes with: the frame that would still be going
// out when the reply ends is cut to end with it, so the next request leaves at once, and the rest
// of the answer follows it.
TEST(Pacing, TheNextRequestDoesNotWaitForAFileFrame)
{
    const bytes image = random_image(4096, 9);
    scripted_link link;
    link.peer.baud = PACED_BAUD;
    server_ear ear;
    bool answered = false;
    fake_peer_clock clock([&](int64_t now) {
        ear.take(link.to_server[0], now);
        if (!answered && ear.stream.size() >= 10) {  // the first request is in
            bytes out = file_request(0, 3063);
            bytes reply(CHECKED_REPLY_BYTES, 0);
            reply[0] = CHECKED_STATUS_DATA;
            out.insert(out.end(), reply.begin(), reply.end());
            write_exact(link.from_server[1], out);
            answered = true;
        }
        return INT64_MAX;
    });
    link.attach_here();
    peer_set_image(link.peer, image);
    peer_send_encoded(link.peer, encode_checked_read(0, 1));
    peer_unit unit;
    ASSERT_EQ(peer_wait_unit(link.peer, unit, 10000), PEER_OK);
    ASSERT_EQ(unit.kind, UNIT_CHECKED);
    const int64_t reply_in = fake_peer_clock::now_us();
    peer_send_encoded(link.peer, encode_checked_read(1, 2));
    ASSERT_EQ(peer_drain_output(link.peer, 10000), PEER_OK);
    ear.take(link.to_server[0], fake_peer_clock::now_us());
    const auto frames = ear.frames();
    int64_t second_in = -1;
    for (const auto& [f, at] : frames)
        if (f.type == MSG_CHECKED_READ && f.payload[4] == 2)
            second_in = at;
    ASSERT_GE(second_in, 0);
    EXPECT_LE(double(second_in - reply_in), double(paced_us(10)) + PACED_SLACK_US);
    EXPECT_EQ(file_bytes_in_order(frames, image), 3063u);
    EXPECT_EQ(frames.back().first.type, MSG_FILE_DATA) << "the answer's rest comes after the request";
}

}  // namespace
