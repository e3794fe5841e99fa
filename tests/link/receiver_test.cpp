// The inbound frame parser, the gap fill of sector requests, and what the
// receiver loop hands on for each frame it reads.
#include "link/receiver.h"

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes frame(uint8_t type, const bytes& payload)
{
    bytes out{FRAME_SYNC, type, uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    uint32_t sum = out[1] + out[2] + out[3];
    for (uint8_t b : payload) {
        out.push_back(b);
        sum += b;
    }
    out.push_back(uint8_t(sum));
    out.push_back(uint8_t(sum >> 8));
    return out;
}

bytes operator+(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct parsed {
    uint8_t type;
    bytes payload;
    bool intact;
    bool operator==(const parsed&) const = default;
};

// Feeds the stream in pieces of the given size, as separate reads would.
std::vector<parsed> parse(const bytes& stream, size_t piece)
{
    frame_parser parser;
    std::vector<parsed> out;
    for (size_t at = 0; at < stream.size(); at += piece) {
        size_t end = std::min(stream.size(), at + piece);
        for (size_t i = at; i < end; ++i) {
            frame_event event = parser_push(parser, stream[i]);
            if (event == frame_event::none)
                continue;
            const uint8_t* p = parsed_payload(parser);
            out.push_back({parsed_type(parser), bytes(p, p + parsed_length(parser)), event == frame_event::intact});
        }
    }
    return out;
}

TEST(FrameParser, SameFramesWhateverTheReadSizes)
{
    bytes big(MAX_PAYLOAD, 0x5A);
    bytes damaged = frame(MSG_FLUSH, {7});
    damaged.back() ^= 1;
    bytes stream = bytes{0x00, 0x13, 0xFF} + frame(MSG_READ_SECTOR, {0x10, 0, 0, 0}) + bytes{0x41, 0x00} +
                   frame(MSG_FILE_DATA, {0x5A, 0x5A, 0, 0, 0x5A}) + damaged + frame(MSG_STATS, {}) + frame('U', big);
    std::vector<parsed> expected = {
        {MSG_READ_SECTOR, {0x10, 0, 0, 0}, true},
        {MSG_FILE_DATA, {0x5A, 0x5A, 0, 0, 0x5A}, true},
        {MSG_FLUSH, {7}, false},
        {MSG_STATS, {}, true},
        {'U', big, true},
    };
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(1031), stream.size()})
        EXPECT_EQ(parse(stream, piece), expected) << "read size " << piece;
}

TEST(FrameParser, LiteralFramesFromTheWire)
{
    // Sector 16 without fill flag, an empty stats request, and a checksum
    // that wraps: the covered bytes of 257 x 0xFF under 'P' sum to 65536 + 81.
    bytes wrap = bytes{0x5A, 0x50, 0x01, 0x01} + bytes(257, 0xFF) + bytes{0x51, 0x00};
    bytes stream = bytes{0x5A, 0x53, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x67, 0x00} +
                   bytes{0x5A, 0x50, 0x00, 0x00, 0x50, 0x00} + wrap;
    std::vector<parsed> got = parse(stream, stream.size());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (parsed{MSG_READ_SECTOR, {0x10, 0, 0, 0}, true}));
    EXPECT_EQ(got[1], (parsed{MSG_STATS, {}, true}));
    EXPECT_TRUE(got[2].intact);
    EXPECT_EQ(got[2].payload.size(), 257u);
}

TEST(FrameParser, OverlongLengthDropsTheFrameAndHuntsFromTheNextByte)
{
    // Length 1026: abandoned after its length field; the good frame behind it
    // is found. The 1026 frame's type byte is 'F', and it must not count as a
    // damaged chunk.
    bytes good = frame(MSG_OPEN, {0x00, 0x10, 0x00, 0x00});
    bytes stream = bytes{0x5A, MSG_FILE_DATA, 0x02, 0x04} + good;
    for (size_t piece : {size_t(1), stream.size()})
        EXPECT_EQ(parse(stream, piece), (std::vector<parsed>{{MSG_OPEN, {0x00, 0x10, 0x00, 0x00}, true}}));

    // A frame in progress swallows the bytes that make up its count, so a lost
    // byte costs the following frame too.
    bytes short_by_one = frame(MSG_READ_SECTOR, {1, 0, 0, 0});
    short_by_one.erase(short_by_one.begin() + 5);
    std::vector<parsed> got = parse(short_by_one + frame(MSG_STATS, {}) + frame(MSG_STATS, {}), 3);
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got[0].intact);
    EXPECT_EQ(got.back(), (parsed{MSG_STATS, {}, true}));
}

bytes sector_payload(int32_t sector, int flag)
{
    auto u = uint32_t(sector);
    bytes p{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    if (flag >= 0)
        p.push_back(uint8_t(flag));
    return p;
}

TEST(GapFill, SectorsEnqueuedPerRequest)
{
    constexpr int NO_FLAG_BYTE = -1;
    struct row {
        int32_t next_sector;  // receiver state before the request
        int32_t sector;
        int flag;
        std::vector<int32_t> enqueued;
        int32_t next_after;
    };
    const row rows[] = {
        {101, 103, 1, {101, 102, 103}, 104},
        {101, 105, 1, {101, 102, 103, 104, 105}, 106},
        {101, 106, 1, {106}, 107},
        {101, 101, 1, {101}, 102},
        {101, 100, 1, {100}, 101},
        {101, 90, 1, {90}, 91},
        {101, 103, 0, {103}, 104},
        {101, 103, NO_FLAG_BYTE, {103}, 104},
        {101, 103, 0x80, {101, 102, 103}, 104},
        {-1, 3, 1, {3}, 4},  // first request, or after a flush
        {0, INT32_MAX, 1, {INT32_MAX}, INT32_MIN},
        {INT32_MIN, INT32_MIN + 2, 1, {INT32_MIN + 2}, INT32_MIN + 3},
        {INT32_MAX, INT32_MIN, 1, {INT32_MIN}, INT32_MIN + 1},
        {5, -1, 1, {-1}, 0},
    };
    for (const row& r : rows) {
        bytes payload = sector_payload(r.sector, r.flag);
        sector_plan plan = plan_sector_reads(r.next_sector, payload.data(), payload.size());
        std::vector<int32_t> got(plan.sectors, plan.sectors + plan.count);
        EXPECT_EQ(got, r.enqueued) << "next " << r.next_sector << " sector " << r.sector << " flag " << r.flag;
        EXPECT_EQ(plan.next_sector, r.next_after) << "next " << r.next_sector << " sector " << r.sector;
    }
}

TEST(GapFill, ShortPayloadPlansNothing)
{
    bytes payload{1, 0, 0};
    sector_plan plan = plan_sector_reads(100, payload.data(), payload.size());
    EXPECT_EQ(plan.count, 0);
    EXPECT_EQ(plan.next_sector, 100);
}

TEST(GapFill, SequenceCarriesNextSector)
{
    // 100, then 103 with the flag: 101, 102, 103 in that order.
    std::vector<int32_t> all;
    int32_t next = -1;
    for (auto [sector, flag] : {std::pair{100, 1}, {103, 1}, {104, 1}, {200, 1}}) {
        bytes payload = sector_payload(sector, flag);
        sector_plan plan = plan_sector_reads(next, payload.data(), payload.size());
        all.insert(all.end(), plan.sectors, plan.sectors + plan.count);
        next = plan.next_sector;
    }
    EXPECT_EQ(all, (std::vector<int32_t>{100, 101, 102, 103, 104, 200}));
    EXPECT_EQ(next, 201);
}

// What the receiver handed on, one entry a call.
struct handed {
    int32_t type;
    int32_t value;
    uint8_t tag;
    bool operator==(const handed&) const = default;
};
std::vector<handed> handed_on;

const receiver_handlers recording = {
    [](int32_t type, int32_t value, uint8_t tag) { handed_on.push_back({type, value, tag}); },
    [] { handed_on.push_back({MSG_STATS, 0, 0}); },
    [](const uint8_t*, size_t length) { handed_on.push_back({MSG_FILE_DATA, int32_t(length), 0}); },
    [] { handed_on.push_back({'!', 0, 0}); },
};

// Runs the receiver loop on the stream as its descriptor 0.
receiver_end receive(const bytes& stream)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], stream.data(), stream.size()), ssize_t(stream.size()));
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    handed_on.clear();
    receiver_end end = run_receiver(recording);
    dup2(saved, 0);
    close(saved);
    return end;
}

// Each command with the fewest bytes its type needs and one byte short of
// them: a short one is dropped, longer ones read as far as needed.
TEST(Receiver, HandsOnEachCommandAndDropsPayloadsTooShortForTheirType)
{
    bytes damaged = frame(MSG_FILE_DATA, {0, 0, 0, 0, 9});
    damaged.back() ^= 1;
    bytes stream = frame(MSG_OPEN, {0x00, 0x10, 0x20, 0x00, 0xEE}) + frame(MSG_OPEN, {1, 2, 3}) +
                   frame(MSG_READ_SECTOR, {100, 0, 0}) + frame(MSG_READ_SECTOR, {100, 0, 0, 0}) +
                   frame(MSG_CHECKED_READ, {101, 0, 0, 0}) + frame(MSG_CHECKED_READ, {102, 0, 0, 0, 0x7E, 1}) +
                   frame(MSG_READ_SECTOR, {104, 0, 0, 0, 1}) + frame(MSG_FLUSH, {}) +
                   frame(MSG_READ_SECTOR, {106, 0, 0, 0, 1}) + frame(MSG_FLUSH, {0x33, 0x44}) +
                   frame(MSG_FILE_DATA, {0, 0, 0, 0, 1, 2}) + damaged + frame(MSG_STATS, {}) + frame('U', {1}) +
                   frame(MSG_QUIT, {}) + frame(MSG_STATS, {});
    EXPECT_EQ(receive(stream), receiver_end::quit);
    const std::vector<handed> expected = {
        {MSG_OPEN, 0x201000, 0},
        {MSG_READ_SECTOR, 100, 0},
        {MSG_CHECKED_READ, 102, 0x7E},
        {MSG_READ_SECTOR, 103, 0},  // the checked read counts as the previous sector
        {MSG_READ_SECTOR, 104, 0},
        {MSG_FLUSH, 0, 0},          // no tag: tag 0
        {MSG_READ_SECTOR, 106, 0},  // no gap fill after a flush
        {MSG_FLUSH, 0x33, 0},
        {MSG_FILE_DATA, 6, 0},
        {'!', 0, 0},
        {MSG_STATS, 0, 0},
    };
    EXPECT_EQ(handed_on, expected);
    EXPECT_EQ(receive(frame(MSG_STATS, {})), receiver_end::line_closed);
}

}  // namespace
