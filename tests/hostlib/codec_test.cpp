// The host's view of the byte formats: inbound frame encoding, the outbound
// unit parser fed in arbitrary pieces, and the payload decoders.

#include "host/peer_codec.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using bytes = std::vector<uint8_t>;

// Each expected frame is written out byte by byte: sync 0x5A, type, 16-bit little-endian payload
// length, payload, then a 16-bit little-endian sum of everything between the sync byte and the sum
// itself. For "read 16" that is 0x53 + 0x04 + 0x10 = 0x67; for "read -1" the four 0xFF bytes carry
// into the high byte, giving 0x0453.
TEST(FrameEncoding, KnownFrames)
{
    struct case_t {
        const char* name;
        bytes frame;
        bytes expected;
    } cases[] = {
        {"empty stats", encode_frame(MSG_STATS, nullptr, 0), {0x5A, 0x50, 0x00, 0x00, 0x50, 0x00}},
        {"empty flush", encode_frame(MSG_FLUSH, nullptr, 0), {0x5A, 0x58, 0x00, 0x00, 0x58, 0x00}},
        {"read 16", encode_read_sector(16, false),
         {0x5A, 0x53, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x67, 0x00}},
        {"read 16 gap", encode_read_sector(16, true),
         {0x5A, 0x53, 0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x69, 0x00}},
        {"read -1", encode_read_sector(-1, false),
         {0x5A, 0x53, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x53, 0x04}},
        {"flush 7", encode_flush(7), {0x5A, 0x58, 0x01, 0x00, 0x07, 0x60, 0x00}},
        {"open 1000", encode_open(1000), {0x5A, 0x4F, 0x04, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x3E, 0x01}},
        {"file data", encode_file_data(0x01020304, bytes{0xAA}.data(), 1),
         {0x5A, 0x46, 0x05, 0x00, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xFF, 0x00}},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(c.frame, c.expected) << c.name;
}

TEST(FrameEncoding, ChecksumWrapsModulo65536)
{
    // 'F' + length 1025 (0x01, 0x04) + 1025 bytes of 0xFF: 70 + 5 + 261375 = 261450,
    // which is 3 * 65536 + 64842.
    const bytes data(1021, 0xFF);
    // An offset of 0xFFFFFFFF encodes as four more 0xFF bytes, so with the 1021 data bytes the
    // whole 1025-byte payload is 0xFF.
    const bytes frame = encode_file_data(0xFFFFFFFF, data.data(), data.size());
    // 1 sync + 1 type + 2 length + 1025 payload + 2 checksum.
    ASSERT_EQ(frame.size(), 1031u);
    EXPECT_EQ(load_le16(&frame[2]), 1025);
    // The range leaves out the sync byte and the two checksum bytes. The 0u start value makes
    // std::accumulate add in unsigned int; a 16-bit one would wrap and hide the full sum.
    const uint32_t sum = std::accumulate(frame.begin() + 1, frame.end() - 2, 0u);
    EXPECT_EQ(sum, 261450u);
    EXPECT_EQ(load_le16(&frame[frame.size() - 2]), 261450 % 65536);
}

// The server's output for a short session: banner, a file request, a track
// list, a data and an audio sector reply around a flush acknowledgement, and
// a statistics reply.
bytes sample_output()
{
    const std::string banner = "\r\nKALVO15 3N\r\n";
    bytes out(banner.begin(), banner.end());
    // Outbound frames carry no sync byte and no checksum: type, 16-bit length (8), then offset 0
    // and length 0x7C = 124, both 32-bit little-endian.
    const bytes request = {0x52, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C, 0x00, 0x00, 0x00};
    out.insert(out.end(), request.begin(), request.end());
    // The length 10 is one count byte plus 9 bytes for the track: a data flag, then start 0 and
    // end 0x03E8 = 1000.
    const bytes tracks = {0x54, 0x0A, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00};
    out.insert(out.end(), tracks.begin(), tracks.end());
    // A sector reply has no length field. Its status byte alone tells the parser that exactly
    // RAW_SECTOR_BYTES follow, so one miscounted byte would put every later unit out of step.
    out.push_back(SECTOR_STATUS_DATA);
    for (size_t i = 0; i < RAW_SECTOR_BYTES; ++i)
        out.push_back(uint8_t(i * 7));  // includes 0x52, 0xD1, 0x0D ... as data
    out.insert(out.end(), {0x78, 0x01, 0x00, 0x2A});
    out.push_back(SECTOR_STATUS_AUDIO);
    out.insert(out.end(), RAW_SECTOR_BYTES, 0xA1);
    out.insert(out.end(), {MSG_STATS_REPLY, uint8_t(STATS_REPLY_BYTES), 0x00});
    for (uint8_t i = 0; i < STATS_REPLY_BYTES; ++i)
        out.push_back(i);
    return out;
}

// The expectations follow the order in which sample_output() appends its units, so the two must
// change together. The function returns void because the ASSERT macros need that, and a failed one
// leaves only this function, not the calling test.
void expect_sample_units(const std::vector<peer_unit>& units)
{
    ASSERT_EQ(units.size(), 7u);
    banner_info banner;
    ASSERT_TRUE(decode_banner(units[0], banner));
    EXPECT_EQ(banner.major, 15);
    EXPECT_EQ(banner.minor, 3);
    EXPECT_EQ(banner.flow, 'N');

    file_range range;
    ASSERT_EQ(units[1].type, MSG_FILE_REQUEST);
    ASSERT_TRUE(decode_file_request(units[1].payload, range));
    EXPECT_EQ(range.offset, 0u);
    EXPECT_EQ(range.length, 124u);

    std::vector<track_info> tracks;
    ASSERT_EQ(units[2].type, MSG_TRACK_LIST);
    ASSERT_TRUE(decode_track_list(units[2].payload, tracks));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_TRUE(tracks[0].data);
    EXPECT_EQ(tracks[0].start, 0);
    EXPECT_EQ(tracks[0].end, 1000);

    EXPECT_EQ(units[3].kind, UNIT_SECTOR);
    EXPECT_EQ(units[3].type, SECTOR_STATUS_DATA);
    ASSERT_EQ(units[3].payload.size(), RAW_SECTOR_BYTES);
    // The last byte is checked against the fill pattern, which shows that the payload is neither
    // shifted nor cut short.
    EXPECT_EQ(units[3].payload[RAW_SECTOR_BYTES - 1], uint8_t((RAW_SECTOR_BYTES - 1) * 7));

    EXPECT_EQ(units[4].type, MSG_FLUSH_ACK);
    EXPECT_EQ(units[4].payload, bytes{0x2A});
    EXPECT_EQ(units[5].kind, UNIT_SECTOR);
    EXPECT_EQ(units[5].type, SECTOR_STATUS_AUDIO);
    EXPECT_EQ(units[6].type, MSG_STATS_REPLY);
    EXPECT_EQ(units[6].payload.size(), STATS_REPLY_BYTES);
}

TEST(UnitParser, SameUnitsWhateverThePieces)
{
    const bytes out = sample_output();
    // A piece of 1 splits every header and payload, while out.size() delivers all units in one
    // call. The parser must therefore keep a half-read unit between calls, and units gathers the
    // results of all of them.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(11), size_t(1000), out.size()}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        unit_parser parser;
        std::vector<peer_unit> units;
        for (size_t at = 0; at < out.size(); at += piece)
            ASSERT_TRUE(parse_units(parser, out.data() + at, std::min(piece, out.size() - at), units, 0))
                << parser.error;
        // The sample ends on a unit boundary, so nothing may be left half-read.
        EXPECT_EQ(parser_pending(parser), 0u);
        expect_sample_units(units);
    }
}

// Units completed before the bad byte are still delivered: in the first case the acknowledgement
// counts as one unit although 0x42 fails in the same call. The over-long frame announces 0x0401 =
// 1025 bytes, and is refused on its header alone, with no payload sent.
TEST(UnitParser, RejectsBytesThatFormNoUnit)
{
    struct case_t {
        const char* name;
        bytes stream;
        size_t units_before;
    } cases[] = {
        {"unknown leading byte", {0x78, 0x01, 0x00, 0x00, 0x42}, 1},
        {"inbound sync byte", {0x5A, 0x50, 0x00, 0x00}, 0},
        {"frame longer than the server may send", {0x54, 0x01, 0x04}, 0},
        {"not our banner", {'\r', '\n', 'H', 'E', 'L', 'L', 'O'}, 0},
        {"banner that never ends", {'\r', '\n', 'K', 'A', 'L', 'V', 'O'}, 0},
    };
    // Index 4 is the banner that never ends, so a row inserted above it would send these digits to
    // the wrong case. With 47 bytes and no closing line end, the parser has to give up instead of
    // waiting for more.
    cases[4].stream.insert(cases[4].stream.end(), 40, '1');
    for (const case_t& c : cases) {
        unit_parser parser;
        std::vector<peer_unit> units;
        EXPECT_FALSE(parse_units(parser, c.stream.data(), c.stream.size(), units, 0)) << c.name;
        EXPECT_TRUE(parser.failed) << c.name;
        EXPECT_FALSE(parser.error.empty()) << c.name;
        EXPECT_EQ(units.size(), c.units_before) << c.name;
        // Sticky: later good bytes are not taken as a fresh start.
        const bytes ack = {0x78, 0x01, 0x00, 0x00};
        EXPECT_FALSE(parse_units(parser, ack.data(), ack.size(), units, 0)) << c.name;
    }
}

TEST(UnitParser, LargestFrameIsAccepted)
{
    // The length bytes spell 0x0400 = 1024, which has to equal MAX_SEND_PAYLOAD for the frame to
    // be complete. The payload is all 0x5A, a byte refused at the start of a unit but plain data
    // here.
    bytes frame = {MSG_TRACK_LIST, 0x00, 0x04};
    frame.insert(frame.end(), MAX_SEND_PAYLOAD, 0x5A);
    unit_parser parser;
    std::vector<peer_unit> units;
    ASSERT_TRUE(parse_units(parser, frame.data(), frame.size(), units, 0)) << parser.error;
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].payload.size(), MAX_SEND_PAYLOAD);
}

TEST(Decoders, BannerLetters)
{
    struct case_t {
        std::string text;
        bool ok;
        char flow;
    } cases[] = {
        {"\r\nKALVO15 3F\r\n", true, 'F'},
        {"\r\nKALVO15 3N\r\n", true, 'N'},
        {"\r\nKALVO15 3X\r\n", false, 0},
        {"\r\nKALVO15 3F\r\nxx", false, 0},
    };
    for (const case_t& c : cases) {
        peer_unit unit;
        // The unit is built by hand, so the decoder's own checks are tested without the parser: an
        // unknown flow letter and bytes after the closing line end are both refused.
        unit.kind = UNIT_BANNER;
        unit.payload.assign(c.text.begin(), c.text.end());
        banner_info banner;
        EXPECT_EQ(decode_banner(unit, banner), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(banner.flow, c.flow);
        }
    }
}

// A valid payload is exactly 1 + 9 * count bytes. The second call claims two tracks but brings 10
// bytes where 19 are needed, and the empty one lacks even the count.
TEST(Decoders, TrackListLengthMustMatchCount)
{
    std::vector<track_info> tracks;
    EXPECT_FALSE(decode_track_list({}, tracks));
    EXPECT_FALSE(decode_track_list({0x02, 0x01, 0, 0, 0, 0, 0xE8, 0x03, 0, 0}, tracks));
    // No tracks is no list a server sends: out of step.
    EXPECT_FALSE(decode_track_list({0x00}, tracks));
    // None of the refused payloads may leave a track behind, not even the complete first one of
    // the short list.
    EXPECT_TRUE(tracks.empty());
    // Two tracks, the second audio from -150 to -1: negative numbers too.
    bytes two = {0x02, 0x01, 0, 0, 0, 0, 0xE9, 0x03, 0, 0, 0x00, 0x6A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(decode_track_list(two, tracks));
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_FALSE(tracks[1].data);
    // 6A FF FF FF is 0xFFFFFF6A, which is -150 as a signed 32-bit number.
    EXPECT_EQ(tracks[1].start, -150);
    EXPECT_EQ(tracks[1].end, -1);
}

TEST(Decoders, StatsFieldsAtTheirOffsets)
{
    std::array<uint8_t, STATS_REPLY_BYTES> raw{};
    raw[0] = 15;
    raw[1] = 1;
    raw[2] = 2;
    raw[3] = 2;
    raw[4] = 0;
    // Thirteen 16-bit little-endian fields follow the five single bytes. Low byte k + 1 and high
    // byte 0x10 * k give each field its own value, so swapped fields or swapped bytes show up;
    // field 3 reads 0x3004.
    for (size_t k = 0; k < 13; ++k) {
        raw[5 + 2 * k] = uint8_t(k + 1);
        raw[6 + 2 * k] = uint8_t(0x10 * k);
    }
    const server_stats s = decode_stats(raw.data());
    EXPECT_EQ(s.version, 15);
    EXPECT_EQ(s.pins_set, 1);
    EXPECT_EQ(s.hw_status, 2);
    EXPECT_EQ(s.uart_kind, 2);
    // Listed in wire order, because the loop below matches each value to its field by index alone.
    const uint16_t values[] = {s.decode_avg_100us, s.decode_max_ms,    s.wait_max_ms,
                               s.cpu_busy_percent, s.input_lost,    s.rx_kib_s,
                               s.tx_kib_s,         s.file_kib_s,       s.resend_count,
                               s.sectors_per_s,    s.decodes_per_s,    s.chunk_cache_mib,
                               s.chunk_hit_percent};
    for (size_t k = 0; k < 13; ++k)
        EXPECT_EQ(values[k], (k + 1) | (0x10 * k) << 8) << "field " << k;
}

// The range is clipped to the file first and then cut: 3000 bytes become 1021 + 1021 + 958, and
// 1000 bytes at 4900 of 5000 become 100. A zero length or a start past the end gives no pieces at
// all, not an empty one.
TEST(FileRanges, CutIntoAscendingPiecesOfAtMost1021)
{
    struct case_t {
        file_range range;
        uint64_t file_size;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {{0, 0}, 5000, {}},
        {{0, 124}, 5000, {124}},
        {{10, 1021}, 5000, {1021}},
        {{10, 1022}, 5000, {1021, 1}},
        {{0, 3000}, 5000, {1021, 1021, 958}},
        {{4900, 1000}, 5000, {100}},  // clipped at the end of the file
        {{6000, 10}, 5000, {}},
    };
    for (const case_t& c : cases) {
        const std::vector<file_range> pieces = cut_file_range(c.range, c.file_size);
        ASSERT_EQ(pieces.size(), c.lengths.size()) << c.range.offset << "+" << c.range.length;
        // Each piece must begin where the one before it ended, so the running offset catches gaps
        // and overlaps as well as wrong order.
        uint32_t offset = c.range.offset;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].offset, offset);
            EXPECT_EQ(pieces[i].length, c.lengths[i]);
            offset += pieces[i].length;
        }
    }
}

}  // namespace
