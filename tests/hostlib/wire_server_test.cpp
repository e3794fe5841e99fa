// The wire library's server side: the units the server and the checker send, against the worked
// examples of docs/protocol.md, read back by the host side's parser and decoders, and refused
// whole where they do not fit.

#include "kalvo_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using encoder = std::function<size_t(uint8_t* out, size_t capacity)>;

// Runs an encoder on a buffer of the given capacity and trims the buffer to the size returned. An
// encoder that refuses returns 0, so a refusal shows as an empty vector.
bytes encoded(const encoder& encode, size_t capacity = KALVO_REPLY_FRAME_MAX)
{
    bytes out(capacity);
    out.resize(encode(out.data(), out.size()));
    return out;
}

// The one unit the bytes hold, as a host's parser cuts it; kind NONE when they hold anything else.
kalvo_unit parse_one(const bytes& stream, bytes& buffer)
{
    // The buffer belongs to the caller because the returned unit refers to its payload by pointer
    // and is decoded after this function has ended. Each call overwrites the buffer, so decode one
    // unit before parsing the next with the same buffer.
    buffer.assign(KALVO_PARSER_BUFFER, 0);
    kalvo_parser parser;
    kalvo_parser_init(&parser, buffer.data(), buffer.size());
    kalvo_unit unit{};
    // A single feed is enough to tell: it hands out one unit at most, so bytes behind that unit
    // stay untaken and the counts differ.
    const size_t taken = kalvo_parser_feed(&parser, stream.data(), stream.size(), &unit);
    if (taken != stream.size() || parser.error != KALVO_PARSE_OK)
        unit.kind = KALVO_UNIT_NONE;
    return unit;
}

// Ends are exclusive, so sectors 20 and 21 belong to neither range. The worked track list below
// holds these numbers as 0x14, 0x16 and 0x20.
const kalvo_track two_tracks[] = {{true, 0, 20}, {false, 22, 32}};

// A different value in every field, so a field written at the wrong offset shows.
kalvo_stats distinct_stats()
{
    kalvo_stats s{};
    // One counter runs through both lists, so the word fields go on where the byte fields stopped.
    uint16_t next = 1;
#define FILL_BYTE(name) s.name = uint8_t(next++);
// Both bytes of a word hold its counter value, such as 0x1212 for 18. A word read one byte off
// mixes two neighbours, 0x1312 for instance, and is noticed.
#define FILL_WORD(name) s.name = uint16_t(0x0101 * next++);
    // The list macros apply the given macro to their fields, so a field added to a list is filled
    // here without a change. The fill macros bring their own semicolons.
    KALVO_STATS_BYTE_FIELDS(FILL_BYTE)
    KALVO_STATS_WORD_FIELDS(FILL_WORD)
#undef FILL_BYTE
#undef FILL_WORD
    return s;
}

TEST(WireServerSide, WorkedExamplesOfTheProtocol)
{
    // The fields left at zero give the 0x00 bytes between 0x0f (version 15), 0x0a (status 10) and
    // 0x02 (errno 2) in the expected reply.
    kalvo_stats stats{};
    stats.version = KALVO_BANNER_MAJOR;
    stats.hw_status = 10;
    stats.hw_errno = 2;
    // Multi-byte numbers are little-endian: offset 9716 is 0x25F4 and travels as f4 25 00 00. The
    // length in a frame's header counts the payload alone, so two tracks give 0x13, one count byte
    // and twice nine bytes, in a unit of 22.
    const struct {
        const char* name;
        encoder encode;
        bytes expected;  // the whole unit, or its first bytes
        size_t size;
    } cases[] = {
        {"file request", [](uint8_t* o, size_t c) { return kalvo_encode_file_request({9716, 16}, o, c); },
         {0x52, 0x08, 0x00, 0xf4, 0x25, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}, 11},
        {"track list", [](uint8_t* o, size_t c) { return kalvo_encode_track_list(two_tracks, 2, o, c); },
         {0x54, 0x13, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
          0x00, 0x16, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00}, 22},
        {"open error", [](uint8_t* o, size_t c) { return kalvo_encode_open_error(19, o, c); },
         {0x45, 0x01, 0x00, 0x13}, 4},
        {"flush acknowledgement", [](uint8_t* o, size_t c) { return kalvo_encode_flush_ack(0x2a, o, c); },
         {0x78, 0x01, 0x00, 0x2a}, 4},
        {"statistics reply", [&](uint8_t* o, size_t c) { return kalvo_encode_stats_reply(&stats, o, c); },
         {0x70, KALVO_STATS_BYTES, 0x00, 0x0f, 0x00, 0x0a, 0x00, 0x02}, KALVO_REPLY_HEAD + KALVO_STATS_BYTES},
        {"banner, no flow control", [](uint8_t* o, size_t c) { return kalvo_encode_banner('N', o, c); },
         {'\r', '\n', 'K', 'A', 'L', 'V', 'O', '1', '5', ' ', '3', 'N', '\r', '\n'}, 14},
        {"empty reply frame", [](uint8_t* o, size_t c) { return kalvo_encode_reply_frame('x', nullptr, 0, o, c); },
         {0x78, 0x00, 0x00}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes unit = encoded(c.encode);
        // Has to be fatal, because the next line takes a prefix of the unit. That prefix is the
        // whole unit except for the statistics reply, of which the first eight bytes are listed.
        ASSERT_EQ(unit.size(), c.size);
        EXPECT_EQ(bytes(unit.begin(), unit.begin() + long(c.expected.size())), c.expected);
        // Short by one byte: nothing at all, not a cut unit.
        EXPECT_EQ(encoded(c.encode, c.size - 1).size(), 0u);
    }
}

TEST(WireServerSide, EveryUnitReadsBackThroughTheHostSide)
{
    bytes buffer;
    kalvo_range range{};
    uint8_t byte = 0;
    // The offset lies 256 bytes below 4 GiB, so offset plus length does not fit in 32 bits. The
    // codec must carry both numbers unchanged; clipping to the file is left to whoever answers the
    // request.
    const kalvo_unit request = parse_one(encoded([](uint8_t* o, size_t c) {
        return kalvo_encode_file_request({0xFFFFFF00u, 1021}, o, c);
    }), buffer);
    ASSERT_EQ(request.kind, KALVO_UNIT_FRAME);
    ASSERT_TRUE(kalvo_decode_file_request(request.payload, request.length, &range));
    EXPECT_EQ(range.offset, 0xFFFFFF00u);
    EXPECT_EQ(range.length, 1021u);

    const kalvo_unit error = parse_one(encoded([](uint8_t* o, size_t c) {
        return kalvo_encode_open_error(KALVO_OPEN_ERROR_CHD_BASE + 5, o, c);
    }), buffer);
    ASSERT_TRUE(kalvo_decode_open_error(error.payload, error.length, &byte));
    // The literal pins the base at 10: code 15 stands for base plus 5.
    EXPECT_EQ(byte, 15);

    // A tag with all bits set would come back negative if it passed through a signed byte.
    const kalvo_unit ack = parse_one(encoded([](uint8_t* o, size_t c) { return kalvo_encode_flush_ack(0xFF, o, c); }),
                                     buffer);
    ASSERT_TRUE(kalvo_decode_flush_ack(ack.payload, ack.length, &byte));
    EXPECT_EQ(byte, 0xFF);

    const kalvo_stats sent = distinct_stats();
    kalvo_stats got{};
    const kalvo_unit stats = parse_one(encoded([&](uint8_t* o, size_t c) {
        return kalvo_encode_stats_reply(&sent, o, c);
    }), buffer);
    ASSERT_EQ(stats.type, KALVO_MSG_STATS_REPLY);
    ASSERT_TRUE(kalvo_decode_stats(stats.payload, stats.length, &got));
    // Comparing the whole struct covers the fields of both lists at once. As the values differ,
    // two fields swapped on one side show as well.
    EXPECT_EQ(std::memcmp(&sent, &got, sizeof sent), 0);

    kalvo_banner banner{};
    const kalvo_unit line = parse_one(encoded([](uint8_t* o, size_t c) { return kalvo_encode_banner('F', o, c); }),
                                      buffer);
    ASSERT_EQ(line.kind, KALVO_UNIT_BANNER);
    ASSERT_TRUE(kalvo_decode_banner(line.payload, line.length, &banner));
    EXPECT_EQ(banner.major, KALVO_BANNER_MAJOR);
    EXPECT_EQ(banner.minor, KALVO_BANNER_MINOR);
    EXPECT_EQ(banner.flow, 'F');
}

TEST(WireServerSide, TrackListsUpToACdsAndNoMore)
{
    // One track more than a list may hold, for the refusal further down. Track 3, for example, is
    // audio from 300 to 350, so an entry that lands in the wrong place is noticed.
    std::vector<kalvo_track> tracks(KALVO_MAX_TRACKS + 1);
    for (size_t k = 0; k < tracks.size(); ++k)
        tracks[k] = {k % 2 == 0, int32_t(100 * k), int32_t(100 * k + 50)};
    bytes buffer;
    const bytes full = encoded([&](uint8_t* o, size_t c) {
        return kalvo_encode_track_list(tracks.data(), KALVO_MAX_TRACKS, o, c);
    });
    // The longest list has to fill its maximum exactly; a smaller result would mean the limit and
    // the encoder disagree.
    ASSERT_EQ(full.size(), KALVO_REPLY_HEAD + KALVO_TRACK_LIST_MAX_BYTES);
    const kalvo_unit unit = parse_one(full, buffer);
    kalvo_track back[KALVO_MAX_TRACKS];
    size_t count = 0;
    ASSERT_TRUE(kalvo_decode_track_list(unit.payload, unit.length, back, KALVO_MAX_TRACKS, &count));
    ASSERT_EQ(count, size_t(KALVO_MAX_TRACKS));
    for (size_t k = 0; k < count; ++k) {
        EXPECT_EQ(back[k].data, tracks[k].data) << k;
        EXPECT_EQ(back[k].start, tracks[k].start) << k;
        EXPECT_EQ(back[k].end, tracks[k].end) << k;
    }
    // One track too many is refused whole and not cut down to the maximum.
    EXPECT_EQ(encoded([&](uint8_t* o, size_t c) {
        return kalvo_encode_track_list(tracks.data(), tracks.size(), o, c);
    }).size(), 0u);
    // The doubled capacity leaves ample room, so the refusal can only come from the payload limit,
    // which is exceeded by one byte.
    EXPECT_EQ(encoded([](uint8_t* o, size_t c) {
        static const uint8_t big[KALVO_MAX_SEND_PAYLOAD + 1] = {};
        return kalvo_encode_reply_frame('R', big, sizeof big, o, c);
    }, 2 * KALVO_REPLY_FRAME_MAX).size(), 0u);
}

TEST(WireServerSide, ACheckedReplyFramedAroundItsSectorDecodes)
{
    for (const bool data : {true, false}) {
        SCOPED_TRACE(data ? "data" : "audio");
        // The reply is built in place: the sector goes in behind the space kept for the head, then
        // the head is written, and the seal comes last.
        bytes reply(KALVO_CHECKED_REPLY_BYTES);
        for (size_t i = 0; i < KALVO_SECTOR_BYTES; ++i)
            reply[KALVO_CHECKED_HEAD_BYTES + i] = uint8_t(i * 7);
        // A tag with its top bit set and a negative sector show whether sign and width survive the
        // trip.
        kalvo_encode_checked_head(data, 0x81, -150, reply.data());
        // The checksum covers the head and the sector, so it can be computed only once both are in
        // place. The bytes the seal adds are not part of it.
        kalvo_seal_checked_reply(reply.data(),
                                 kalvo_crc32(0, reply.data(), KALVO_CHECKED_HEAD_BYTES + KALVO_SECTOR_BYTES));
        EXPECT_EQ(reply[0], data ? KALVO_CHECKED_DATA : KALVO_CHECKED_AUDIO);
        bytes buffer;
        const kalvo_unit unit = parse_one(reply, buffer);
        kalvo_checked_reply got{};
        ASSERT_TRUE(kalvo_decode_checked_reply(&unit, &got));
        EXPECT_EQ(got.data, data);
        EXPECT_EQ(got.tag, 0x81);
        EXPECT_EQ(got.sector, -150);
        EXPECT_EQ(std::memcmp(got.sector_bytes, reply.data() + KALVO_CHECKED_HEAD_BYTES, KALVO_SECTOR_BYTES), 0);
        EXPECT_EQ(kalvo_sector_status(data), data ? KALVO_SECTOR_DATA : KALVO_SECTOR_AUDIO);
    }
}

// The frame a host encoder made, as the server's decoder of its type reads it back.
kalvo_frame inbound(const encoder& encode, bytes& storage)
{
    // The storage is the caller's because the frame's payload is read after this function returns.
    // The next call replaces it, so each frame is decoded before another one is made.
    storage = encoded(encode, KALVO_FRAME_MAX);
    kalvo_frame frame{};
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure
    // the frame is still returned, and the caller's decoder check follows.
    EXPECT_EQ(kalvo_decode_frame(storage.data(), storage.size(), &frame), KALVO_FRAME_OK);
    return frame;
}

TEST(WireServerSide, WhatAHostEncodesTheServerDecodes)
{
    bytes storage;
    // Four different bytes with the top bit set, so a wrong byte order or a signed conversion
    // changes the value.
    kalvo_frame f = inbound([](uint8_t* o, size_t c) { return kalvo_encode_open(0x89ABCDEF, o, c); }, storage);
    uint32_t size = 0;
    ASSERT_TRUE(kalvo_decode_open(f.payload, f.length, &size));
    EXPECT_EQ(size, 0x89ABCDEFu);

    for (const bool fill : {false, true}) {
        f = inbound([fill](uint8_t* o, size_t c) { return kalvo_encode_read_sector(-150, fill, o, c); }, storage);
        kalvo_read_request read{};
        ASSERT_TRUE(kalvo_decode_read_sector(f.payload, f.length, &read));
        EXPECT_EQ(read.sector, -150);
        EXPECT_EQ(read.gap_fill, fill);
    }

    // 300000 is 0x493E0 and needs more than 16 bits, so a sector cut to two bytes would not come
    // back.
    f = inbound([](uint8_t* o, size_t c) { return kalvo_encode_checked_read(300000, 0xFE, o, c); }, storage);
    kalvo_checked_request checked{};
    ASSERT_TRUE(kalvo_decode_checked_read(f.payload, f.length, &checked));
    EXPECT_EQ(checked.sector, 300000);
    EXPECT_EQ(checked.tag, 0xFE);

    f = inbound([](uint8_t* o, size_t c) { return kalvo_encode_flush(0x42, o, c); }, storage);
    // This decoder returns the tag itself and has no way to report failure: a flush without
    // payload reads as tag 0, also when the pointer is null.
    EXPECT_EQ(kalvo_decode_flush(f.payload, f.length), 0x42);
    EXPECT_EQ(kalvo_decode_flush(nullptr, 0), 0);

    // A piece of the largest size, so the frame is tested at its upper limit; the bytes after the
    // first three are zero.
    const uint8_t data[KALVO_FILE_DATA_MAX] = {1, 2, 3};
    f = inbound([&](uint8_t* o, size_t c) { return kalvo_encode_file_data(77, data, sizeof data, o, c); }, storage);
    kalvo_file_data piece{};
    ASSERT_TRUE(kalvo_decode_file_data(f.payload, f.length, &piece));
    EXPECT_EQ(piece.offset, 77u);
    ASSERT_EQ(piece.length, sizeof data);
    EXPECT_EQ(std::memcmp(piece.data, data, sizeof data), 0);
}

// A payload shorter than its type needs is refused, as the server ignores such a frame; one byte
// more is read as the full one.
TEST(WireServerSide, ShortInboundPayloadsAreRefused)
{
    // The rows below read up to one byte more than the least payload, so this array must be longer
    // than the largest least size: six bytes allow for five.
    const uint8_t p[6] = {1, 0, 0, 0, 1, 9};
    kalvo_read_request read{};
    kalvo_checked_request checked{};
    kalvo_file_data piece{};
    uint32_t size = 0;
    struct row {
        uint8_t type;
        std::function<bool(size_t)> decode;
    };
    const row rows[] = {
        {KALVO_MSG_OPEN, [&](size_t n) { return kalvo_decode_open(p, n, &size); }},
        {KALVO_MSG_READ_SECTOR, [&](size_t n) { return kalvo_decode_read_sector(p, n, &read); }},
        {KALVO_MSG_CHECKED_READ, [&](size_t n) { return kalvo_decode_checked_read(p, n, &checked); }},
        {KALVO_MSG_FILE_DATA, [&](size_t n) { return kalvo_decode_file_data(p, n, &piece); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(1, char(r.type)));
        const size_t least = kalvo_inbound_least_payload(r.type);
        // Fatal because least - 1 below would wrap around to a huge length if least were 0.
        ASSERT_GT(least, 0u);
        EXPECT_FALSE(r.decode(least - 1));
        EXPECT_TRUE(r.decode(least));
        EXPECT_TRUE(r.decode(least + 1));
    }
    // Zero is the answer both for a type that needs no payload and for an unknown one, so it
    // cannot be used to tell whether a type exists.
    EXPECT_EQ(kalvo_inbound_least_payload(KALVO_MSG_STATS), 0u);
    EXPECT_EQ(kalvo_inbound_least_payload('?'), 0u);
}

}  // namespace
