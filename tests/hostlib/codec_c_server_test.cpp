// The real server driven with nothing but the C codec for framing: the test does its own poll,
// read and write, parses the server's output with kalvo_parser_feed, answers file requests with
// kalvo_answer_next, and checks the sectors of the raw first track against the source disc.

#include "kalvo_wire.h"
#include "server_start.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

namespace {

using bytes = std::vector<uint8_t>;

// A file that cannot be opened comes back as an empty vector and not as an error, so the test
// checks the sizes before it uses either file.
bytes read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool read_image(void* context, uint32_t offset, uint8_t* out, size_t n)
{
    const bytes& image = *static_cast<const bytes*>(context);
    // Widened before the addition: in 32 bits an offset of 0xFFFFFFFF plus 124 would wrap to 123
    // and pass the check.
    if (uint64_t(offset) + n > image.size())
        return false;
    memcpy(out, image.data() + offset, n);
    return true;
}

// Holds its own copy of the payload, so a queued unit stays valid however the parser goes on to
// use its buffer.
struct c_unit {
    kalvo_unit_kind kind;
    uint8_t type;
    bytes payload;
};

// A host in a few lines: outbound bytes queue while the output is read, so neither side waits
// on the other; file requests are answered as they come and never reach the caller.
struct c_host {
    int read_fd;
    int write_fd;
    const bytes& image;
    // The constructor hands this memory to the parser and later feeds pass no buffer, so it must
    // not be resized, nor the host copied, while the parser is in use.
    bytes buffer = bytes(KALVO_PARSER_BUFFER);
    kalvo_parser parser{};
    bytes outbound;
    std::vector<c_unit> units;
    // Counted in answer(); next() reads it as a sign that the server is still at work, and the
    // test as proof that the image was asked for.
    size_t file_requests = 0;

    c_host(int in, int out, const bytes& img) : read_fd(in), write_fd(out), image(img)
    {
        kalvo_parser_init(&parser, buffer.data(), buffer.size());
    }

    // For the encoders that need no arguments; those with arguments go to queue() inside a lambda
    // that binds them.
    void send(size_t (*encode)(uint8_t*, size_t)) { queue(encode); }
    template <typename Encode>
    void queue(Encode encode)
    {
        uint8_t frame[KALVO_FRAME_MAX];
        const size_t n = encode(frame, sizeof frame);
        ASSERT_GT(n, 0u);
        outbound.insert(outbound.end(), frame, frame + n);
    }

    // The range is cut against the image size given to kalvo_answer_begin. Each kalvo_answer_next
    // then writes one frame, and 0 ends the loop, whether the range is done or a read has failed.
    void answer(const kalvo_unit& unit)
    {
        kalvo_range range{};
        ASSERT_TRUE(kalvo_decode_file_request(unit.payload, unit.length, &range));
        ++file_requests;
        kalvo_answer answer;
        kalvo_answer_begin(&answer, range, image.size());
        uint8_t frame[KALVO_FRAME_MAX];
        while (size_t n = kalvo_answer_next(&answer, read_image, const_cast<bytes*>(&image), frame, sizeof frame))
            outbound.insert(outbound.end(), frame, frame + n);
    }

    void take(const uint8_t* data, size_t n)
    {
        size_t at = 0;
        // One feed reports at most one unit and may stop before the end of the data, so the rest
        // is fed again until the whole chunk is consumed.
        while (at < n) {
            kalvo_unit unit{};
            at += kalvo_parser_feed(&parser, data + at, n - at, &unit);
            ASSERT_EQ(parser.error, KALVO_PARSE_OK);
            if (unit.kind == KALVO_UNIT_FRAME && unit.type == KALVO_MSG_FILE_REQUEST)
                answer(unit);
            else if (unit.kind != KALVO_UNIT_NONE)
                units.push_back({unit.kind, unit.type, bytes(unit.payload, unit.payload + unit.length)});
        }
    }

    // One round of both directions, waiting at most timeout_ms.
    void pump(int timeout_ms)
    {
        // Writability is asked for only while something is queued. An idle pipe is nearly always
        // writable, and poll would then return at once instead of waiting for output.
        pollfd fds[2] = {{read_fd, POLLIN, 0}, {write_fd, short(outbound.empty() ? 0 : POLLOUT), 0}};
        ASSERT_GE(poll(fds, 2, timeout_ms), 0);
        if (fds[1].revents & POLLOUT) {
            // The descriptor does not block, so a write may take only part of the queue. Just the
            // accepted bytes are erased, and a failed write leaves them all for the next round.
            const ssize_t n = write(write_fd, outbound.data(), outbound.size());
            if (n > 0)
                outbound.erase(outbound.begin(), outbound.begin() + n);
        }
        // A closed far end may show up as a hangup alone. It is read as well, so that the read
        // returns 0 and the assertion reports the end.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            uint8_t chunk[4096];
            const ssize_t n = read(read_fd, chunk, sizeof chunk);
            ASSERT_GT(n, 0) << "the server's output ended";
            take(chunk, size_t(n));
        }
    }

    // The next unit other than a file request; pumps for at most ten seconds of silence.
    c_unit next()
    {
        auto quiet_since = std::chrono::steady_clock::now();
        while (units.empty()) {
            // Written bytes shrink the queue and an answered request raises the count. A changed
            // sum restarts the ten seconds, so a long open is not given up while the server keeps
            // asking for data.
            const size_t before = outbound.size() + file_requests;
            pump(100);
            // A fatal assertion leaves only the function it stands in, here pump() or one it
            // calls, so the loop has to look for the failure itself.
            if (::testing::Test::HasFatalFailure())
                return {};
            if (outbound.size() + file_requests != before)
                quiet_since = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(10)) {
                ADD_FAILURE() << "no unit from the server";
                return {};
            }
        }
        c_unit unit = std::move(units.front());
        // Units leave in the order they arrived; others parsed from the same chunk wait here for
        // later calls.
        units.erase(units.begin());
        return unit;
    }
};

TEST(CCodecServer, OpenReadFlushStatsQuit)
{
    const char* server_path = getenv("KALVO_SERVER");
    const char* fixtures = getenv("KALVO_FIXTURES");
    ASSERT_TRUE(server_path && fixtures) << "KALVO_SERVER and KALVO_FIXTURES must be set";
    const bytes disc = read_whole(std::string(fixtures) + "/disc.bin");
    const bytes image = read_whole(std::string(fixtures) + "/chd/disc-default.chd");
    // Sector 23 is the furthest one compared below, so more than 50 sectors keep each memcmp
    // inside the disc.
    ASSERT_GT(disc.size(), 50u * KALVO_SECTOR_BYTES);
    ASSERT_FALSE(image.empty());

    spawn_result started = start_sandboxed_server();
    if (!started.ok)
        GTEST_SKIP() << "no sandbox for the server: " << started.error;
    spawned_server& server = started.server;
    // pump() offers the whole queue in one write. If that blocked, the test could wait for the
    // server to read while the server waited for its own output to be drained.
    for (int fd : {server.read_fd, server.write_fd})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    c_host host(server.read_fd, server.write_fd, image);

    const c_unit banner = host.next();
    ASSERT_EQ(banner.kind, KALVO_UNIT_BANNER);
    kalvo_banner info{};
    ASSERT_TRUE(kalvo_decode_banner(banner.payload.data(), banner.payload.size(), &info));
    EXPECT_EQ(std::make_tuple(info.major, info.minor, info.flow), std::make_tuple(15, 3, 'N'));
    // The server discards its input until it has switched the line speed.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    const uint32_t size = uint32_t(image.size());
    host.queue([size](uint8_t* out, size_t n) { return kalvo_encode_open(size, out, n); });
    const c_unit tracks = host.next();
    ASSERT_EQ(tracks.kind, KALVO_UNIT_FRAME);
    ASSERT_EQ(tracks.type, KALVO_MSG_TRACK_LIST) << "open error " << int(tracks.payload.empty() ? 0 : tracks.payload[0]);
    kalvo_track list[8];
    size_t count = 0;
    ASSERT_TRUE(kalvo_decode_track_list(tracks.payload.data(), tracks.payload.size(), list, 8, &count));
    ASSERT_EQ(count, 5u);
    EXPECT_TRUE(list[0].data);
    EXPECT_EQ(list[0].start, 0);
    // The requests were answered inside next() and never returned as units, so only this count
    // shows that the open read the image through the host.
    EXPECT_GT(host.file_requests, 0u);

    // Single reads, then a gap-filled jump from 20 to 23 that answers 21 and 22 as well.
    const struct {
        int32_t sector;
        bool gap_fill;
        std::vector<int32_t> replies;
    } reads[] = {{16, false, {16}}, {0, false, {0}}, {20, true, {20}}, {23, true, {21, 22, 23}}};
    for (const auto& r : reads) {
        // Capturing r by reference is fine because queue() runs the encoder before it returns.
        host.queue([&r](uint8_t* out, size_t n) { return kalvo_encode_read_sector(r.sector, r.gap_fill, out, n); });
        for (int32_t expected : r.replies) {
            const c_unit reply = host.next();
            ASSERT_EQ(reply.kind, KALVO_UNIT_SECTOR) << "sector " << expected;
            EXPECT_EQ(reply.type, KALVO_SECTOR_DATA);
            ASSERT_EQ(reply.payload.size(), size_t(KALVO_SECTOR_BYTES));
            // The first track starts at sector 0, as checked above, so a sector number times the
            // sector size is its place in the raw disc.
            EXPECT_EQ(0, memcmp(reply.payload.data(), disc.data() + size_t(expected) * KALVO_SECTOR_BYTES,
                                KALVO_SECTOR_BYTES))
                << "sector " << expected;
        }
    }

    host.queue([](uint8_t* out, size_t n) { return kalvo_encode_flush(9, out, n); });
    const c_unit ack = host.next();
    uint8_t tag = 0;
    ASSERT_EQ(ack.type, KALVO_MSG_FLUSH_ACK);
    ASSERT_TRUE(kalvo_decode_flush_ack(ack.payload.data(), ack.payload.size(), &tag));
    EXPECT_EQ(tag, 9);

    host.send(kalvo_encode_stats);
    const c_unit stats = host.next();
    ASSERT_EQ(stats.type, KALVO_MSG_STATS_REPLY);
    kalvo_stats decoded{};
    ASSERT_TRUE(kalvo_decode_stats(stats.payload.data(), stats.payload.size(), &decoded));
    EXPECT_EQ(decoded.version, 15);
    EXPECT_EQ(decoded.uart_kind, 0);

    host.send(kalvo_encode_quit);
    // The quit frame is only queued so far and has to be pumped out. The loop ends once the queue
    // is empty, since a further read could meet the end of the output, which pump() counts as a
    // failure.
    while (!host.outbound.empty() && !::testing::Test::HasFatalFailure())
        host.pump(100);
    const exit_result done = wait_server(server, 10000);
    EXPECT_TRUE(done.exited);
    EXPECT_EQ(done.code, 0);
    spawn_cleanup(server);
}

}  // namespace
