// The portable C codec against the C++ host library: the same frame bytes, the same units from
// the same stream in any pieces, the same decoded payloads and the same cuts of a range.

#include "host/peer_codec.h"
#include "kalvo_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <tuple>

namespace {

using bytes = std::vector<uint8_t>;

bytes c_frame(uint8_t type, const bytes& payload)
{
    bytes out(KALVO_FRAME_MAX + 1);
    // The encoder runs before resize does, so it sees the full buffer, and the vector then shrinks
    // to the returned length. A refused frame returns 0 and leaves an empty vector, which no
    // expected frame equals.
    out.resize(kalvo_encode_frame(type, payload.data(), payload.size(), out.data(), out.size()));
    return out;
}

// The same for any encoder that takes just a buffer and its size; arguments are bound by a lambda
// at the call.
template <typename Encode>
bytes c_encoded(Encode encode)
{
    bytes out(KALVO_FRAME_MAX);
    out.resize(encode(out.data(), out.size()));
    return out;
}

TEST(CCodecFrames, KnownFramesAndTheLibraryEncoders)
{
    // The expected bytes are written out by hand, so a mistake shared by both encoders still
    // shows. The last two bytes are the sum of everything after the sync byte, low byte first: for
    // sector 16 that is 0x53 + 0x04 + 0x10 = 0x67, and for sector -1 it is 0x57 + 4 * 0xFF =
    // 0x453, stored as 53 04.
    struct case_t {
        const char* name;
        bytes c;
        bytes cpp;
        bytes expected;
    } cases[] = {
        {"stats", c_encoded(kalvo_encode_stats), encode_frame(MSG_STATS, nullptr, 0),
         {0x5A, 0x50, 0x00, 0x00, 0x50, 0x00}},
        {"quit", c_encoded(kalvo_encode_quit), encode_frame(MSG_QUIT, nullptr, 0),
         {0x5A, 0x51, 0x00, 0x00, 0x51, 0x00}},
        {"read 16", c_encoded([](uint8_t* o, size_t n) { return kalvo_encode_read_sector(16, false, o, n); }),
         encode_read_sector(16, false), {0x5A, 0x53, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x67, 0x00}},
        {"read 16 gap", c_encoded([](uint8_t* o, size_t n) { return kalvo_encode_read_sector(16, true, o, n); }),
         encode_read_sector(16, true), {0x5A, 0x53, 0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x69, 0x00}},
        {"read -1", c_encoded([](uint8_t* o, size_t n) { return kalvo_encode_read_sector(-1, false, o, n); }),
         encode_read_sector(-1, false), {0x5A, 0x53, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x53, 0x04}},
        {"flush 7", c_encoded([](uint8_t* o, size_t n) { return kalvo_encode_flush(7, o, n); }),
         encode_flush(7), {0x5A, 0x58, 0x01, 0x00, 0x07, 0x60, 0x00}},
        {"open 1000", c_encoded([](uint8_t* o, size_t n) { return kalvo_encode_open(1000, o, n); }),
         encode_open(1000), {0x5A, 0x4F, 0x04, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x3E, 0x01}},
        {"file data", c_encoded([](uint8_t* o, size_t n) {
             const uint8_t data = 0xAA;
             // The offset goes in front of the data, low byte first, and counts towards the
             // length: four bytes of offset and one of data give 5.
             return kalvo_encode_file_data(0x01020304, &data, 1, o, n);
         }),
         encode_file_data(0x01020304, bytes{0xAA}.data(), 1),
         {0x5A, 0x46, 0x05, 0x00, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xFF, 0x00}},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(c.c, c.expected) << c.name;
        EXPECT_EQ(c.cpp, c.expected) << c.name;
    }
}

TEST(CCodecFrames, RandomFramesEqualTheLibrarysAndDecodeBack)
{
    // A fixed seed makes mt19937 give the same numbers on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(19);
    for (int round = 0; round < 300; ++round) {
        // From an empty payload up to and including the largest allowed one.
        bytes payload(rng() % (KALVO_MAX_PAYLOAD + 1));
        for (uint8_t& b : payload)
            b = uint8_t(rng());
        const uint8_t type = uint8_t(rng());
        const bytes frame = c_frame(type, payload);
        ASSERT_EQ(frame, encode_frame(type, payload)) << "round " << round;

        kalvo_frame decoded{};
        ASSERT_EQ(kalvo_decode_frame(frame.data(), frame.size(), &decoded), KALVO_FRAME_OK);
        EXPECT_EQ(decoded.type, type);
        EXPECT_EQ(bytes(decoded.payload, decoded.payload + decoded.length), payload);
        EXPECT_EQ(decoded.size, frame.size());
        // One byte short must read as a frame still arriving, not as a damaged one.
        EXPECT_EQ(kalvo_decode_frame(frame.data(), frame.size() - 1, &decoded), KALVO_FRAME_INCOMPLETE);
        bytes damaged = frame;
        // The XOR value is 1 to 255, never 0, so the byte does change, and the index starts at 1
        // to leave the sync byte alone. A changed type or payload byte moves the sum by at most
        // 255, too little to wrap round to the same 16-bit checksum.
        damaged[1 + rng() % (damaged.size() - 1)] ^= uint8_t(1 + rng() % 255);
        EXPECT_NE(kalvo_decode_frame(damaged.data(), damaged.size(), &decoded), KALVO_FRAME_OK);
    }
}

TEST(CCodecFrames, ChecksumWrapsModulo65536)
{
    // 'F' + length 1025 (0x01, 0x04) + 1025 bytes of 0xFF: 261450, that is 3 * 65536 + 64842.
    const bytes data(KALVO_FILE_DATA_MAX, 0xFF);
    // Exactly the largest frame, with nothing to spare: a full load of file data has to fill it to
    // the last byte.
    bytes frame(KALVO_FRAME_MAX);
    // With this offset the four offset bytes are 0xFF too, which makes all 1,025 payload bytes
    // alike and the sum easy to work out.
    ASSERT_EQ(kalvo_encode_file_data(0xFFFFFFFF, data.data(), data.size(), frame.data(), frame.size()),
              frame.size());
    // Leaves out three bytes: the sync byte in front and the two of the stored checksum behind.
    // The remainder is 64842, or 0xFD4A, so the frame ends in 4A FD.
    EXPECT_EQ(kalvo_checksum(frame.data() + 1, frame.size() - 3), 261450 % 65536);
    EXPECT_EQ(load_le16(&frame[frame.size() - 2]), 261450 % 65536);
    EXPECT_EQ(frame, encode_file_data(0xFFFFFFFF, data.data(), data.size()));
}

TEST(CCodecFrames, LengthLimits)
{
    const bytes big(KALVO_MAX_PAYLOAD + 1, 1);
    // The 16 spare bytes make sure that a payload one byte too long is refused for its length and
    // not for want of room.
    bytes out(KALVO_FRAME_MAX + 16);
    EXPECT_EQ(kalvo_encode_frame('F', big.data(), KALVO_MAX_PAYLOAD, out.data(), out.size()),
              size_t(KALVO_FRAME_MAX));
    EXPECT_EQ(kalvo_encode_frame('F', big.data(), KALVO_MAX_PAYLOAD + 1, out.data(), out.size()), 0u);
    // Sync, type, two length bytes and two checksum bytes add 6 to the payload, so 10 bytes need
    // 16 and a buffer of 15 is one short.
    EXPECT_EQ(kalvo_encode_frame('F', big.data(), 10, out.data(), 15), 0u) << "no room";
    // File data has a lower limit than a plain payload because its offset takes four bytes of the
    // same frame.
    EXPECT_EQ(kalvo_encode_file_data(0, big.data(), KALVO_FILE_DATA_MAX + 1, out.data(), out.size()), 0u);

    // A length field of 1,026 is refused before its bytes are waited for.
    const uint8_t head[] = {0x5A, 'F', 0x02, 0x04};
    kalvo_frame decoded{};
    EXPECT_EQ(kalvo_decode_frame(head, sizeof head, &decoded), KALVO_FRAME_TOO_LONG);
    // Apart from its first byte this is a complete empty frame with the right checksum, so only
    // the sync byte can be the cause.
    const uint8_t not_sync[] = {0x5B, 'F', 0x00, 0x00, 0x46, 0x00};
    EXPECT_EQ(kalvo_decode_frame(not_sync, sizeof not_sync, &decoded), KALVO_FRAME_BAD_SYNC);
}

// ---------------------------------------------------------------------------
// The outbound stream.

struct c_unit {
    kalvo_unit_kind kind;
    uint8_t type;
    bytes payload;
    // Compares payloads by content, which lets a whole list of units be checked in one assertion.
    bool operator==(const c_unit&) const = default;
};

c_unit from_library(const peer_unit& u)
{
    // Indexed by the library's kind value, so the order must follow that enumeration, and a new
    // kind there needs an entry here.
    const kalvo_unit_kind kinds[] = {KALVO_UNIT_BANNER, KALVO_UNIT_FRAME, KALVO_UNIT_SECTOR, KALVO_UNIT_CHECKED};
    return {kinds[u.kind], u.type, u.payload};
}

// Units completed before an error are kept, so that the place where parsing stopped can be
// compared too.
struct c_parse_result {
    std::vector<c_unit> units;
    kalvo_parse_error error = KALVO_PARSE_OK;
};

// Feeds the stream in pieces of the given sizes (the last one repeats).
c_parse_result c_parse(const bytes& stream, const std::vector<size_t>& pieces)
{
    bytes buffer(KALVO_PARSER_BUFFER);
    kalvo_parser parser;
    kalvo_parser_init(&parser, buffer.data(), buffer.size());
    c_parse_result result;
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); ++k) {
        // Once the list runs out its last size is used again, and the final piece is cut to what
        // is left: with {5} a stream of 12 bytes goes in as 5, 5 and 2.
        const size_t piece = std::min(pieces[std::min(k, pieces.size() - 1)], stream.size() - at);
        size_t used = 0;
        // A feed hands back at most one unit and may leave part of the piece unread, so the same
        // piece is offered until it is used up.
        while (used < piece) {
            kalvo_unit unit{};
            const size_t took = kalvo_parser_feed(&parser, stream.data() + at + used, piece - used, &unit);
            used += took;
            // Stored before the error is looked at, so a unit reported by the same call as an
            // error would still be counted.
            if (unit.kind != KALVO_UNIT_NONE)
                result.units.push_back({unit.kind, unit.type, bytes(unit.payload, unit.payload + unit.length)});
            if (parser.error != KALVO_PARSE_OK) {
                result.error = parser.error;
                return result;
            }
            if (took == 0 && unit.kind == KALVO_UNIT_NONE)
                ADD_FAILURE() << "no progress";
        }
        at += piece;
    }
    return result;
}

// The library's parser only says whether it failed, so the causes that the C parser tells apart
// cannot be compared with it.
struct library_result {
    std::vector<c_unit> units;
    bool failed = false;
};

// The whole stream goes in with one call; only the C parser is fed in pieces, and this result is
// the reference for each way of cutting.
library_result library_parse(const bytes& stream)
{
    unit_parser parser;
    std::vector<peer_unit> units;
    library_result result;
    result.failed = !parse_units(parser, stream.data(), stream.size(), units, 0);
    for (const peer_unit& u : units)
        result.units.push_back(from_library(u));
    return result;
}

void append(bytes& to, const bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// One to eight units with nothing between them, each drawn from four forms: banner, frame, plain
// sector and checked sector.
bytes random_stream(std::mt19937& rng)
{
    const uint8_t letters[] = {'R', 'T', 'E', 'x', 'p'};
    bytes out;
    const int units = 1 + int(rng() % 8);
    for (int u = 0; u < units; ++u) {
        switch (rng() % 4) {
        case 0: {
            std::string banner = "\r\nKALVO";
            banner += std::to_string(rng() % 100);
            banner += " 3F\r\n";
            append(out, bytes(banner.begin(), banner.end()));
            break;
        }
        case 1: {
            // About one frame in four has the largest payload; the others have 0 to 39 bytes, so
            // empty frames turn up as well.
            const size_t n = rng() % 4 == 0 ? KALVO_MAX_SEND_PAYLOAD : rng() % 40;
            // Frames in this direction are a letter, a 16-bit length with the low byte first, and
            // the payload. They carry neither a sync byte nor a checksum.
            out.push_back(letters[rng() % 5]);
            out.push_back(uint8_t(n));
            out.push_back(uint8_t(n >> 8));
            for (size_t i = 0; i < n; ++i)
                out.push_back(uint8_t(rng()));
            break;
        }
        case 2:
            // A sector has no length field: the status byte alone tells the parser how many bytes
            // follow.
            out.push_back(rng() % 2 ? KALVO_SECTOR_DATA : KALVO_SECTOR_AUDIO);
            for (size_t i = 0; i < KALVO_SECTOR_BYTES; ++i)
                out.push_back(uint8_t(rng()));
            break;
        default:
            out.push_back(rng() % 2 ? KALVO_CHECKED_DATA : KALVO_CHECKED_AUDIO);
            // Starts at 1 because KALVO_CHECKED_REPLY_BYTES includes the status byte pushed just
            // before. The rest is random, the CRC's place included.
            for (size_t i = 1; i < KALVO_CHECKED_REPLY_BYTES; ++i)
                out.push_back(uint8_t(rng()));
        }
    }
    return out;
}

TEST(CCodecParser, SameUnitsAsTheLibraryInAnyPieces)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        bytes stream = random_stream(rng);
        // Every third stream gets one random byte. It may land in a payload or equal the old
        // value, so such a stream need not fail; what counts is that both parsers agree.
        if (round % 3 == 1)  // out of step somewhere: both must stop at the same unit
            stream[rng() % stream.size()] = uint8_t(rng());
        const library_result expected = library_parse(stream);
        // Single bytes, the whole stream at once, one small size repeated, and a larger first
        // piece followed by 1, 2 and then 3,000 bytes at a time. Together they cut units at many
        // different places.
        const std::vector<std::vector<size_t>> splits = {
            {1}, {stream.size()}, {size_t(1 + rng() % 7)}, {size_t(1 + rng() % 3000), 1, 2, 3000}};
        for (const auto& split : splits) {
            const c_parse_result got = c_parse(stream, split);
            // Compared for failing streams as well: the C parser must have delivered the same
            // units before it stopped.
            ASSERT_EQ(got.units, expected.units) << "round " << round << " first piece " << split[0];
            EXPECT_EQ(got.error != KALVO_PARSE_OK, expected.failed) << "round " << round;
        }
    }
}

TEST(CCodecParser, ErrorsByCause)
{
    // The units column counts what is delivered before the error. In the second row 'x', 1, 0, 9
    // is a complete frame with the one payload byte 9, and only the 'S' after it is refused. The
    // length 0x0401 is 1,025 and is refused from the three header bytes alone.
    struct case_t {
        const char* name;
        bytes stream;
        kalvo_parse_error error;
        size_t units;
    } cases[] = {
        {"unknown start", {0x00}, KALVO_PARSE_BAD_START, 0},
        {"bad start after a unit", {'x', 1, 0, 9, 'S'}, KALVO_PARSE_BAD_START, 1},
        {"banner letter", {'\r', '\n', 'K', 'A', 'X'}, KALVO_PARSE_BAD_BANNER, 0},
        {"frame of 1,025", {'p', 0x01, 0x04}, KALVO_PARSE_TOO_LONG, 0},
        {"banner of 33", [] {
             bytes b = {'\r', '\n', 'K', 'A', 'L', 'V', 'O'};
             // Digits may follow the name, so each byte fits a banner by itself; it is the length
             // without a line end that has to stop the parser.
             b.resize(KALVO_BANNER_MAX + 1, '1');
             return b;
         }(), KALVO_PARSE_BAD_BANNER, 0},
    };
    for (const case_t& c : cases) {
        const c_parse_result got = c_parse(c.stream, {1});
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_EQ(got.units.size(), c.units) << c.name;
        EXPECT_TRUE(library_parse(c.stream).failed) << c.name;
    }
    // Too little room is found at init: the error is set before a single byte has been fed.
    bytes buffer(100);
    kalvo_parser small;
    kalvo_parser_init(&small, buffer.data(), buffer.size());
    EXPECT_EQ(small.error, KALVO_PARSE_NO_BUFFER);
}

TEST(CCodecParser, LargestFrameAndTheBannerOfTheProtocol)
{
    // The length bytes 0x00, 0x04 stand for 1,024, the largest payload the server sends.
    bytes stream = {'p', 0x00, 0x04};
    stream.resize(3 + KALVO_MAX_SEND_PAYLOAD, 0x33);
    const std::string banner = "\r\nKALVO15 3F\r\n";
    append(stream, bytes(banner.begin(), banner.end()));
    // The frame takes 3 + 1,024 = 1,027 bytes. In pieces of 5 the 206th holds its last two bytes
    // and the first three of the banner, so one piece has to serve two units.
    const c_parse_result got = c_parse(stream, {5});
    ASSERT_EQ(got.error, KALVO_PARSE_OK);
    ASSERT_EQ(got.units.size(), 2u);
    EXPECT_EQ(got.units[0].payload.size(), size_t(KALVO_MAX_SEND_PAYLOAD));
    kalvo_banner info{};
    ASSERT_TRUE(kalvo_decode_banner(got.units[1].payload.data(), got.units[1].payload.size(), &info));
    EXPECT_EQ(info.major, 15);
    EXPECT_EQ(info.minor, 3);
    EXPECT_EQ(info.flow, 'F');
}

// ---------------------------------------------------------------------------
// Payload decoders.

TEST(CCodecDecoders, BannersAsTheLibraryReadsThem)
{
    // The C codec keeps to the one form; the library's sscanf also takes other white space.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"\r\nKALVO15 3F\r\n", true},   {"\r\nKALVO15 3N\r\n", true},  {"\r\nKALVO1 0N\r\n", true},
        {"\r\nKALVO15 3X\r\n", false},  {"\r\nKALVO15 F\r\n", false},  {"\r\nKALVO15  3F\r\n", false},
        {"\r\nKALVO153F\r\n", false},   {"\r\nKALVO15 3F\r", false},    {"\r\nKALVO15 3F\r\n\n", false},
        {"\r\nKALVOx 3F\r\n", false},   {"\r\nKALV", false},            {"\r\nKALVO15 3FF\r\n", false},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        // The unit is built by hand from the whole text, line ends included, so both decoders get
        // the same bytes without a parser in between.
        peer_unit unit;
        unit.kind = UNIT_BANNER;
        unit.payload.assign(text.begin(), text.end());
        kalvo_banner got{};
        // Works because c is a reference into the array; a copy would have an address of its own
        // and give no row number.
        const size_t row = size_t(&c - cases);
        ASSERT_EQ(kalvo_decode_banner(unit.payload.data(), unit.payload.size(), &got), c.ok) << "row " << row;
        banner_info expected;
        // Refused rows end here, since the library may accept a form that the C codec does not.
        if (!c.ok)
            continue;
        ASSERT_TRUE(decode_banner(unit, expected)) << "row " << row;
        EXPECT_EQ(got.major, expected.major);
        EXPECT_EQ(got.minor, expected.minor);
        EXPECT_EQ(got.flow, expected.flow);
    }
}

TEST(CCodecDecoders, TrackListsAsTheLibraryReadsThem)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 100; ++round) {
        const size_t count = rng() % 6;
        // The count byte, then nine bytes for each track: the flag, the start and the end, both
        // numbers with the low byte first.
        bytes payload = {uint8_t(count)};
        for (size_t k = 0; k < count; ++k) {
            // Mostly lists a server sends; every fifth has a random flag or end instead.
            const int32_t start = int32_t(rng() % 2000000) - 1000000;
            const bool wild = round % 5 == 4;
            // An ordinary end lies 0 to 99,999 sectors after the start. A wild one can be any
            // 32-bit value and so may come before it.
            const int32_t end = wild ? int32_t(rng()) : start + int32_t(rng() % 100000);
            payload.push_back(wild ? uint8_t(rng()) : uint8_t(rng() % 2));
            for (int32_t v : {start, end})
                for (int b = 0; b < 4; ++b)
                    payload.push_back(uint8_t(uint32_t(v) >> (8 * b)));
        }
        // With a count of 0 this leaves an empty payload or one of two bytes, so the decoders also
        // meet a list without its count byte.
        if (round % 4 == 3)
            payload.resize(payload.size() - 1 + 2 * (rng() % 2));  // one byte short or long
        std::vector<track_info> expected;
        const bool library_ok = decode_track_list(payload, expected);
        kalvo_track tracks[5];
        // No list here has more than five tracks, so 99 would show that the decoder had not set
        // the count.
        size_t got = 99;
        ASSERT_EQ(kalvo_decode_track_list(payload.data(), payload.size(), tracks, 5, &got), library_ok);
        if (!library_ok)
            continue;
        ASSERT_EQ(got, expected.size());
        for (size_t k = 0; k < got; ++k) {
            EXPECT_EQ(tracks[k].data, expected[k].data);
            EXPECT_EQ(tracks[k].start, expected[k].start);
            EXPECT_EQ(tracks[k].end, expected[k].end);
        }
        // With room for one track fewer the list must be refused as a whole, not cut to fit.
        if (count > 0) {
            EXPECT_FALSE(kalvo_decode_track_list(payload.data(), payload.size(), tracks, count - 1, &got))
                << "more tracks than room";
        }
    }
    // With a length of 0 the decoder has to refuse before it touches the null pointers.
    EXPECT_FALSE(kalvo_decode_track_list(nullptr, 0, nullptr, 0, nullptr));
}

// docs/protocol.md: a track list whose count is 0 or above 99, whose data flag is neither 0 nor
// 1, or with a track that ends before it starts is bytes out of step; no server sends one.
TEST(CCodecDecoders, TrackListsNoServerSendsAreOutOfStep)
{
    // Writes only the low four bytes of each number, low byte first: -150 becomes 6A FF FF FF.
    auto list = [](std::vector<std::array<int64_t, 3>> tracks) {
        bytes payload = {uint8_t(tracks.size())};
        for (const auto& t : tracks) {
            payload.push_back(uint8_t(t[0]));
            for (int64_t v : {t[1], t[2]})
                for (int b = 0; b < 4; ++b)
                    payload.push_back(uint8_t(uint64_t(v) >> (8 * b)));
        }
        return payload;
    };
    struct list_case {
        const char* name;
        bytes payload;
        bool in_step;
    };
    // Each of the hundred tracks is valid by itself, so only the count can be the reason to refuse
    // the list.
    const std::vector<std::array<int64_t, 3>> hundred(100, {1, 0, 10});
    // An end equal to the start is still in step. In the last row end minus start, taken in 32
    // bits, wraps to 32 and looks like a short track, so the two values have to be compared and
    // not subtracted.
    const list_case cases[] = {
        {"one data track", list({{1, 0, 1000}}), true},
        {"a track of no sectors", list({{0, 20, 20}}), true},
        {"negative, in order", list({{0, -150, -1}}), true},
        {"count 0", {0x00}, false},
        {"count 100", list(hundred), false},
        {"flag 7", list({{1, 0, 20}, {7, 22, 32}}), false},
        {"flag 2", list({{2, 0, 20}}), false},
        {"end before start", list({{1, 0, 20}, {0, 22, 21}}), false},
        {"end wrapped below start", list({{0, 0x7FFFFFF0, -0x7FFFFFF0}}), false},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.name);
        // More room than the longest list needs, so that a refusal cannot come from a full array.
        kalvo_track tracks[128];
        size_t got = 0;
        EXPECT_EQ(kalvo_decode_track_list(c.payload.data(), c.payload.size(), tracks, 128, &got), c.in_step);
        std::vector<track_info> library;
        EXPECT_EQ(decode_track_list(c.payload, library), c.in_step);
    }
}

TEST(CCodecDecoders, FileRequestStatsErrorAndFlushAck)
{
    // Offset 0x01020304 and length 0x7C, which is 124, both with the low byte first. The bytes of
    // the offset all differ, so a wrong order would show.
    const bytes request = {0x04, 0x03, 0x02, 0x01, 0x7C, 0x00, 0x00, 0x00};
    kalvo_range range{};
    ASSERT_TRUE(kalvo_decode_file_request(request.data(), request.size(), &range));
    file_range expected;
    ASSERT_TRUE(decode_file_request(request, expected));
    EXPECT_EQ(range.offset, expected.offset);
    EXPECT_EQ(range.length, expected.length);
    EXPECT_FALSE(kalvo_decode_file_request(request.data(), 7, &range));

    bytes stats(KALVO_STATS_BYTES);
    // As 37 is odd, the values repeat only after 256 bytes. A field read from the wrong place
    // therefore gets another value than the library's.
    for (size_t i = 0; i < stats.size(); ++i)
        stats[i] = uint8_t(i * 37 + 15);
    kalvo_stats s{};
    ASSERT_TRUE(kalvo_decode_stats(stats.data(), stats.size(), &s));
    const server_stats e = decode_stats(stats.data());
    // Both arrays list the fields in the same order; a new field has to go to the same position in
    // each, since std::equal pairs them by index.
    const uint16_t got16[] = {s.decode_avg_100us, s.decode_max_ms, s.wait_max_ms, s.cpu_busy_percent,
                              s.input_lost, s.rx_kib_s, s.tx_kib_s, s.file_kib_s, s.resend_count,
                              s.sectors_per_s, s.decodes_per_s, s.chunk_cache_mib, s.chunk_hit_percent};
    const uint16_t want16[] = {e.decode_avg_100us, e.decode_max_ms, e.wait_max_ms, e.cpu_busy_percent,
                               e.input_lost, e.rx_kib_s, e.tx_kib_s, e.file_kib_s, e.resend_count,
                               e.sectors_per_s, e.decodes_per_s, e.chunk_cache_mib, e.chunk_hit_percent};
    EXPECT_TRUE(std::equal(std::begin(got16), std::end(got16), std::begin(want16)));
    EXPECT_EQ(s.version, e.version);
    EXPECT_EQ(s.pins_set, e.pins_set);
    EXPECT_EQ(s.hw_status, e.hw_status);
    EXPECT_EQ(s.uart_kind, e.uart_kind);
    EXPECT_EQ(s.hw_errno, e.hw_errno);
    EXPECT_FALSE(kalvo_decode_stats(stats.data(), 30, &s));

    const uint8_t one = 12;
    uint8_t value = 0;
    EXPECT_TRUE(kalvo_decode_open_error(&one, 1, &value));
    EXPECT_EQ(value, 12);
    // The pointer is valid but the length is 0, so the length alone must decide.
    EXPECT_FALSE(kalvo_decode_open_error(&one, 0, &value));
    EXPECT_TRUE(kalvo_decode_flush_ack(&one, 1, &value));
    EXPECT_FALSE(kalvo_decode_flush_ack(nullptr, 0, &value));
}

// ---------------------------------------------------------------------------
// Range answers.

bool read_image(void* context, uint32_t offset, uint8_t* out, size_t n)
{
    const bytes& image = *static_cast<const bytes*>(context);
    // This refusal is what makes kalvo_answer_next return 0 in the failed-read test, where the
    // context is an empty vector.
    if (offset + n > image.size())
        return false;
    std::copy_n(image.begin() + offset, n, out);
    return true;
}

TEST(CCodecAnswers, CutAsTheLibraryCutsAndFramedAsItEncodes)
{
    bytes image(5000);
    // The pattern repeats only every 256 bytes, so data taken from a slightly wrong offset does
    // not match.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    // The image has 5,000 bytes. The ranges cover a full frame's 1,021 bytes and one more, a
    // length of 0, an end 40 bytes past the image, starts at and beyond its end, and two with the
    // largest length. In the last one offset plus length does not fit 32 bits.
    const kalvo_range cases[] = {{0, 124},  {0, 5000},    {0, 1021},       {0, 1022},  {100, 0},
                                 {4990, 50}, {5000, 10}, {6000, 1}, {17, 4000}, {0, 0xFFFFFFFF},
                                 {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const kalvo_range& range : cases) {
        const std::vector<file_range> expected = cut_file_range({range.offset, range.length}, image.size());
        kalvo_answer pieces;
        kalvo_answer_begin(&pieces, range, image.size());
        // A copy taken before the first piece keeps its own place: one walks the ranges, the other
        // builds the frames, and each loop turn advances both by one piece.
        kalvo_answer frames = pieces;
        kalvo_range piece{};
        size_t k = 0;
        while (kalvo_answer_piece(&pieces, &piece)) {
            // Stops at a piece too many before the expected list is read past its end; the count
            // after the loop catches a piece too few.
            ASSERT_LT(k, expected.size());
            EXPECT_EQ(piece.offset, expected[k].offset);
            EXPECT_EQ(piece.length, expected[k].length);
            bytes frame(KALVO_FRAME_MAX);
            // A refused frame returns 0 and leaves the vector empty, which then differs from the
            // library's frame.
            frame.resize(kalvo_answer_next(&frames, read_image, &image, frame.data(), frame.size()));
            EXPECT_EQ(frame, encode_file_data(piece.offset, image.data() + piece.offset, piece.length));
            ++k;
        }
        EXPECT_EQ(k, expected.size()) << range.offset << "+" << range.length;
        EXPECT_TRUE(kalvo_answer_done(&frames));
    }
}

TEST(CCodecAnswers, AFailedReadOrAShortBufferKeepsThePiece)
{
    const bytes image(3000, 0x42);
    const bytes empty;
    kalvo_answer answer;
    kalvo_answer_begin(&answer, {0, 3000}, image.size());
    bytes frame(KALVO_FRAME_MAX);
    // The answer was begun for 3,000 bytes while the callback is given an empty image, so the read
    // itself fails.
    EXPECT_EQ(kalvo_answer_next(&answer, read_image, const_cast<bytes*>(&empty), frame.data(), frame.size()), 0u);
    // Here the read could succeed, but 100 bytes cannot hold the first piece.
    EXPECT_EQ(kalvo_answer_next(&answer, read_image, const_cast<bytes*>(&image), frame.data(), 100), 0u);
    EXPECT_FALSE(kalvo_answer_done(&answer));
    EXPECT_EQ(kalvo_answer_next(&answer, read_image, const_cast<bytes*>(&image), frame.data(), frame.size()),
              size_t(KALVO_FRAME_MAX));
    // The offset follows sync, type and two length bytes. It is still 0, so neither failed call
    // moved the answer on to the next piece.
    EXPECT_EQ(load_le32(&frame[4]), 0u);
}

// ---------------------------------------------------------------------------
// Checked reads.

// A checked reply as the server sends it: status, tag, sector, the sector's bytes, CRC-32.
bytes checked_reply(bool data, uint8_t tag, int32_t sector, uint8_t fill)
{
    bytes out{uint8_t(data ? KALVO_CHECKED_DATA : KALVO_CHECKED_AUDIO), tag};
    put_le32(out, uint32_t(sector));
    // Six bytes come first: status, tag and four for the sector number. The resize keeps them and
    // fills the sector behind them.
    out.resize(6 + KALVO_SECTOR_BYTES, fill);
    // The CRC is worked out before put_le32 appends it, so it covers everything in front of it,
    // the status byte included.
    put_le32(out, kalvo_crc32(0, out.data(), out.size()));
    return out;
}

kalvo_unit unit_of(const bytes& reply)
{
    // The unit points into the reply without copying it, so the reply must outlive the unit. The
    // status byte becomes the type and the payload starts right after it.
    return {KALVO_UNIT_CHECKED, reply[0], reply.data() + 1, reply.size() - 1};
}

TEST(CCodecChecked, Crc32IsZlibsAndTheReplyDecodes)
{
    const std::string check = "123456789";
    // The usual check value of CRC-32 for the digits 1 to 9.
    EXPECT_EQ(kalvo_crc32(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
    // In pieces, continued.
    const uint32_t first = kalvo_crc32(0, reinterpret_cast<const uint8_t*>(check.data()), 4);
    // The result for the first four bytes is the start value for the other five, so a CRC can be
    // built up as the data comes in.
    EXPECT_EQ(kalvo_crc32(first, reinterpret_cast<const uint8_t*>(check.data()) + 4, 5), 0xCBF43926u);

    // The payload is the four-byte sector and then the tag, hence length 5. The checksum is 0x43 +
    // 5 + 22 + 7 = 0x65.
    EXPECT_EQ(c_encoded([](uint8_t* o, size_t n) { return kalvo_encode_checked_read(22, 7, o, n); }),
              (bytes{0x5a, 'C', 5, 0, 22, 0, 0, 0, 7, 0x65, 0}));
    EXPECT_EQ(encode_checked_read(22, 7),
              c_encoded([](uint8_t* o, size_t n) { return kalvo_encode_checked_read(22, 7, o, n); }));

    // A negative sector number checks that the sign survives the four unsigned bytes it travels
    // in.
    const bytes reply = checked_reply(false, 7, -150, 0x5a);
    ASSERT_EQ(reply.size(), size_t(KALVO_CHECKED_REPLY_BYTES));
    const c_parse_result parsed = c_parse(reply, {1});
    ASSERT_EQ(parsed.units.size(), 1u);
    EXPECT_EQ(parsed.units[0].kind, KALVO_UNIT_CHECKED);
    kalvo_checked_reply r;
    const kalvo_unit u = unit_of(reply);
    ASSERT_TRUE(kalvo_decode_checked_reply(&u, &r));
    EXPECT_EQ(std::make_tuple(r.data, r.tag, r.sector), std::make_tuple(false, uint8_t(7), -150));
    // The decoded reply points at the sector's bytes inside the received one, so it is valid only
    // as long as that buffer is.
    EXPECT_EQ(r.sector_bytes, reply.data() + 6);
    // Any byte changed, the status byte or the CRC itself included, fails the check.
    for (size_t at : {size_t(0), size_t(1), size_t(3), size_t(1000), reply.size() - 1}) {
        bytes bad = reply;
        bad[at] ^= at == 0 ? 0x70 : 0x01;  // 0xA3 becomes 0xD3: still a checked status
        const kalvo_unit b = unit_of(bad);
        EXPECT_FALSE(kalvo_decode_checked_reply(&b, &r)) << "byte " << at;
    }
}

// The tracker against what a lossy line does: requests lost, replies damaged or late.
TEST(CCodecChecked, TheTrackerProvesEveryReplyAndFindsEveryLostRequest)
{
    struct step {
        int32_t sector;  // the reply's
        int tag;         // of the reply; -1: the tag the tracker gave that sector
        bool damaged;
        kalvo_track_verdict verdict;
        std::vector<int32_t> lost;  // requests found lost by it
    };
    // Each scenario starts with requests for sectors 10 to 13 under tags 0 to 3 and plays its
    // replies in order. When 12 is answered while 11 is still open, 11 is reported lost. A damaged
    // reply makes nothing lost, and after two strays for 10 and 11 the true reply for 10 still
    // matches, so a stray does not use up the request.
    struct scenario {
        const char* name;
        std::vector<step> steps;
    } scenarios[] = {
        {"all answered", {{10, -1, false, KALVO_TRACK_MATCHED, {}}, {11, -1, false, KALVO_TRACK_MATCHED, {}},
                          {12, -1, false, KALVO_TRACK_MATCHED, {}}, {13, -1, false, KALVO_TRACK_MATCHED, {}}}},
        {"the second request lost", {{10, -1, false, KALVO_TRACK_MATCHED, {}}, {12, -1, false, KALVO_TRACK_MATCHED, {11}},
                                     {13, -1, false, KALVO_TRACK_MATCHED, {}}}},
        {"the first two lost", {{12, -1, false, KALVO_TRACK_MATCHED, {10, 11}}}},
        {"a damaged reply", {{10, -1, false, KALVO_TRACK_MATCHED, {}}, {11, -1, true, KALVO_TRACK_DAMAGED, {}}}},
        // The right sector under another tag (a request given up and asked again), or another
        // sector under the right tag: neither is taken.
        {"a late answer", {{10, 200, false, KALVO_TRACK_STRAY, {}}, {11, 0, false, KALVO_TRACK_STRAY, {}},
                           {10, -1, false, KALVO_TRACK_MATCHED, {}}}},
    };
    for (const scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        kalvo_tracker t;
        kalvo_tracker_init(&t, 0);
        for (int32_t s = 10; s < 14; ++s) {
            uint8_t frame[KALVO_FRAME_MAX];
            // The third argument is the caller's own number for the request; it has to come back
            // unchanged in the cookie when the reply matches.
            ASSERT_GT(kalvo_tracker_send(&t, s, uint32_t(s - 10), frame, sizeof frame), 0u);
            // The tag follows sync, type, two length bytes and four sector bytes, which puts it at
            // index 8.
            EXPECT_EQ(frame[8], uint8_t(s - 10));  // tags in turn from the first
        }
        for (const step& st : sc.steps) {
            bytes reply = checked_reply(true, uint8_t(st.tag < 0 ? st.sector - 10 : st.tag), st.sector, 1);
            // Changed after the CRC was added, and inside the sector's bytes, so status, tag and
            // sector number still look right and only the CRC can tell.
            if (st.damaged)
                reply[500] ^= 1;
            const kalvo_unit u = unit_of(reply);
            kalvo_checked_reply r;
            kalvo_request q;
            ASSERT_EQ(kalvo_tracker_reply(&t, &u, &r, &q), st.verdict) << "reply for " << st.sector;
            if (st.verdict == KALVO_TRACK_MATCHED) {
                EXPECT_EQ(std::make_tuple(q.sector, q.cookie), std::make_tuple(st.sector, uint32_t(st.sector - 10)));
            }
            std::vector<int32_t> lost;
            // Lost requests come out one by one until there are none. Emptying the list after each
            // step means that it holds only what this reply revealed.
            for (kalvo_request l; kalvo_tracker_lost(&t, &l);)
                lost.push_back(l.sector);
            EXPECT_EQ(lost, st.lost) << "after the reply for " << st.sector;
        }
        // Whatever is left in flight is given up at once.
        const size_t left = kalvo_tracker_in_flight(&t);
        kalvo_tracker_abandon(&t);
        EXPECT_EQ(kalvo_tracker_in_flight(&t), 0u);
        size_t lost = 0;
        for (kalvo_request l; kalvo_tracker_lost(&t, &l);)
            ++lost;
        // All earlier losses have been taken, so what comes out now is exactly the requests that
        // were still in flight.
        EXPECT_EQ(lost, left);
    }
}

TEST(CCodecChecked, TheTrackerHoldsNoMoreThanItsRoom)
{
    kalvo_tracker t;
    kalvo_tracker_init(&t, 250);  // the tags wrap
    uint8_t frame[KALVO_FRAME_MAX];
    for (int32_t s = 0; s < KALVO_TRACK_MAX; ++s)
        ASSERT_GT(kalvo_tracker_send(&t, s, 0, frame, sizeof frame), 0u);
    // With KALVO_TRACK_MAX requests open a further one is refused by a size of 0 and no frame is
    // to be sent.
    EXPECT_EQ(kalvo_tracker_send(&t, 99, 0, frame, sizeof frame), 0u);
    // Lost requests hold their room until they are taken.
    kalvo_tracker_abandon(&t);
    EXPECT_EQ(kalvo_tracker_send(&t, 99, 0, frame, sizeof frame), 0u);
    kalvo_request l;
    ASSERT_TRUE(kalvo_tracker_lost(&t, &l));
    // The oldest request comes out first, and it carries the tag given to init.
    EXPECT_EQ(l.tag, 250);
    EXPECT_GT(kalvo_tracker_send(&t, 99, 0, frame, sizeof frame), 0u);
    // The two refused sends used up no tag, so this request gets the one right after the first
    // batch. The cast wraps it as the tracker does: 255 is followed by 0.
    EXPECT_EQ(frame[8], uint8_t(250 + KALVO_TRACK_MAX));
    EXPECT_EQ(kalvo_tracker_send(&t, 100, 0, frame, 10), 0u) << "a buffer too short";
}

}  // namespace

