// peer_codec.cpp — the wire library's frames, parser and decoders behind owning vectors.
//
// What a byte means is decided in lib/wire/kalvo_wire.c alone; this file only moves bytes into
// and out of vectors, stamps units with their arrival time and words the parser's failures.

#include "host/peer_codec.h"

#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------
// Inbound frames.

namespace {

// Runs one of the C encoders into a vector of the largest frame and keeps what it wrote.
template <typename Encode>
std::vector<uint8_t> encoded(Encode encode)
{
    // The vector starts at the largest frame so the encoder has room, then shrinks to the length
    // the encoder returns; a return of 0 gives an empty vector.
    std::vector<uint8_t> frame(KALVO_FRAME_MAX);
    frame.resize(encode(frame.data(), frame.size()));
    return frame;
}

}  // namespace

std::vector<uint8_t> encode_frame(uint8_t type, const uint8_t* payload, size_t length)
{
    return encoded([&](uint8_t* out, size_t n) { return kalvo_encode_frame(type, payload, length, out, n); });
}

std::vector<uint8_t> encode_frame(uint8_t type, const std::vector<uint8_t>& payload)
{
    return encode_frame(type, payload.data(), payload.size());
}

std::vector<uint8_t> encode_open(uint32_t file_size)
{
    return encoded([&](uint8_t* out, size_t n) { return kalvo_encode_open(file_size, out, n); });
}

std::vector<uint8_t> read_sector_payload(int32_t sector, bool gap_fill)
{
    // The frame minus its head and checksum: what the C encoder put between them.
    const std::vector<uint8_t> frame = encode_read_sector(sector, gap_fill);
    // Four bytes of head go (sync, type, two length bytes) and two of checksum, so a 10-byte frame
    // leaves its 4-byte payload. The iterators rest on a frame of at least six bytes.
    return std::vector<uint8_t>(frame.begin() + 4, frame.end() - 2);
}

std::vector<uint8_t> encode_read_sector(int32_t sector, bool gap_fill)
{
    return encoded([&](uint8_t* out, size_t n) { return kalvo_encode_read_sector(sector, gap_fill, out, n); });
}

std::vector<uint8_t> encode_checked_read(int32_t sector, uint8_t tag)
{
    return encoded([&](uint8_t* out, size_t n) { return kalvo_encode_checked_read(sector, tag, out, n); });
}

std::vector<uint8_t> encode_flush(uint8_t tag)
{
    return encoded([&](uint8_t* out, size_t n) { return kalvo_encode_flush(tag, out, n); });
}

std::vector<uint8_t> encode_file_data(uint32_t offset, const uint8_t* data, size_t length)
{
    return encoded([&](uint8_t* out, size_t n) { return kalvo_encode_file_data(offset, data, length, out, n); });
}

// ---------------------------------------------------------------------------
// Outbound unit parser.

unit_parser::unit_parser()
{
    // The C state works in this object's own buffer, which failure_text reads later for the head
    // of a rejected frame.
    kalvo_parser_init(&state, buffer.data(), buffer.size());
}

void reset_parser(unit_parser& parser)
{
    // The C state and the flag have to be cleared together: with failed still set parse_units
    // takes no bytes, and with the old error left in the state the next feed would count as a
    // failure again.
    kalvo_parser_reset(&parser.state);
    parser.failed = false;
    parser.error.clear();
}

size_t parser_pending(const unit_parser& parser)
{
    return parser.state.fill;
}

namespace {

peer_unit library_unit(const kalvo_unit& unit, int64_t now_us)
{
    peer_unit out;
    switch (unit.kind) {
    case KALVO_UNIT_BANNER: out.kind = UNIT_BANNER; break;
    case KALVO_UNIT_SECTOR: out.kind = UNIT_SECTOR; break;
    case KALVO_UNIT_CHECKED: out.kind = UNIT_CHECKED; break;
    default: out.kind = UNIT_FRAME; break;
    }
    out.type = unit.type;
    out.payload.assign(unit.payload, unit.payload + unit.length);
    out.time_us = now_us;
    return out;
}

// The parser stopped before bad, the byte it could not take.
std::string failure_text(const unit_parser& parser, uint8_t bad)
{
    char why[64];
    switch (parser.state.error) {
    case KALVO_PARSE_BAD_START:
        snprintf(why, sizeof why, "unexpected byte 0x%02X at the start of a unit", bad);
        break;
    case KALVO_PARSE_BAD_BANNER:
        snprintf(why, sizeof why, "%s", parser.state.fill < KALVO_BANNER_MAX ? "malformed banner" : "banner too long");
        break;
    case KALVO_PARSE_TOO_LONG:
        // The type is in the first buffered byte and the length in the next two, low byte first:
        // 0x00 0x10 reads as 4096.
        snprintf(why, sizeof why, "frame '%c' with length %u", parser.buffer[0], unsigned(load_le16(&parser.buffer[1])));
        break;
    default:
        snprintf(why, sizeof why, "parser without a buffer");
        break;
    }
    return why;
}

}  // namespace

// Appends to out without clearing it, and units completed ahead of a bad byte stay there even when
// the result is false. After a failure each further call returns false and consumes nothing until
// reset_parser.
bool parse_units(unit_parser& parser, const uint8_t* bytes, size_t length,
                 std::vector<peer_unit>& out, int64_t now_us)
{
    for (size_t at = 0; at < length && !parser.failed;) {
        kalvo_unit unit{};
        // One feed yields at most one unit and says how many bytes it took, so the loop carries on
        // behind it: with 30 bytes and a unit ending after 12, the next feed gets the other 18.
        const size_t took = kalvo_parser_feed(&parser.state, bytes + at, length - at, &unit);
        if (unit.kind != KALVO_UNIT_NONE)
            out.push_back(library_unit(unit, now_us));
        if (parser.state.error != KALVO_PARSE_OK) {
            parser.failed = true;
            // This has to come before at moves on, since at + took is the refused byte. When the
            // input is used up, 0 is passed instead of reading past its end.
            parser.error = failure_text(parser, at + took < length ? bytes[at + took] : 0);
        }
        at += took;
    }
    return !parser.failed;
}

// ---------------------------------------------------------------------------
// Payload decoders.

bool decode_banner(const peer_unit& unit, banner_info& out)
{
    // A unit of another kind is turned away before the C decoder runs, which leaves out as it was.
    return unit.kind == UNIT_BANNER && kalvo_decode_banner(unit.payload.data(), unit.payload.size(), &out);
}

bool decode_track_list(const std::vector<uint8_t>& payload, std::vector<track_info>& tracks)
{
    // The first payload byte is the number of tracks and sizes the vector for the C decoder, so
    // there are at most 255; an empty payload gives it no room at all.
    tracks.assign(payload.empty() ? 0 : payload[0], track_info{});
    size_t count = 0;
    if (!kalvo_decode_track_list(payload.data(), payload.size(), tracks.data(), tracks.size(), &count)) {
        // Blank or half-filled entries must not reach a caller that overlooks the result.
        tracks.clear();
        return false;
    }
    return true;
}

bool decode_file_request(const std::vector<uint8_t>& payload, file_range& out)
{
    return kalvo_decode_file_request(payload.data(), payload.size(), &out);
}

kalvo_unit codec_unit(const peer_unit& unit)
{
    kalvo_unit out{};
    out.kind = unit.kind == UNIT_BANNER   ? KALVO_UNIT_BANNER
               : unit.kind == UNIT_SECTOR  ? KALVO_UNIT_SECTOR
               : unit.kind == UNIT_CHECKED ? KALVO_UNIT_CHECKED
                                           : KALVO_UNIT_FRAME;
    out.type = unit.type;
    out.payload = unit.payload.data();
    out.length = unit.payload.size();
    return out;
}

bool decode_checked_reply(const peer_unit& unit, checked_reply& out)
{
    const kalvo_unit c = codec_unit(unit);
    return kalvo_decode_checked_reply(&c, &out);
}

std::vector<file_range> cut_file_range(file_range range, uint64_t file_size)
{
    std::vector<file_range> pieces;
    kalvo_answer answer;
    kalvo_answer_begin(&answer, range, file_size);
    // The answer state remembers how far the cutting has come, and each call hands out the next
    // piece until it returns false; pieces keep that order.
    for (file_range piece; kalvo_answer_piece(&answer, &piece);)
        pieces.push_back(piece);
    return pieces;
}

server_stats decode_stats(const uint8_t* p)
{
    server_stats s{};
    kalvo_decode_stats(p, STATS_REPLY_BYTES, &s);
    return s;
}

// ---------------------------------------------------------------------------
// Descriptions.

std::string describe_inbound(uint8_t type, const uint8_t* p, size_t n)
{
    char text[96] = "";
    if (type == MSG_OPEN && n >= 4)
        snprintf(text, sizeof text, "size=%u", load_le32(p));
    else if (type == MSG_READ_SECTOR && n >= 4)
        snprintf(text, sizeof text, "sector=%d gap=%d", int32_t(load_le32(p)), n >= 5 && p[4] != 0);
    else if (type == MSG_CHECKED_READ && n >= 5)
        snprintf(text, sizeof text, "sector=%d tag=%u", int32_t(load_le32(p)), p[4]);
    else if (type == MSG_FLUSH)
        snprintf(text, sizeof text, "tag=%u", n ? p[0] : 0);
    else if (type == MSG_FILE_DATA && n >= 4)
        snprintf(text, sizeof text, "offset=%u data=%zu", load_le32(p), n - 4);
    return text;
}

namespace {

// A data track from 0 to 99 and an audio track from 100 to 199 give "tracks=2 D0-99 A100-199".
std::string describe_tracks(const std::vector<track_info>& tracks)
{
    std::string list = "tracks=" + std::to_string(tracks.size());
    for (const track_info& t : tracks) {
        list += t.data ? " D" : " A";
        list += std::to_string(t.start);
        list += '-';
        list += std::to_string(t.end);
    }
    return list;
}

std::string describe_frame(const peer_unit& unit)
{
    const std::vector<uint8_t>& p = unit.payload;
    char text[128] = "";
    file_range r;
    std::vector<track_info> tracks;
    // A payload that fails its decoder or size check falls through to the empty text. The track
    // list returns its own string, as its length grows with the tracks and could exceed the fixed
    // buffer.
    if (unit.type == MSG_FILE_REQUEST && decode_file_request(p, r))
        snprintf(text, sizeof text, "offset=%u length=%u", r.offset, r.length);
    else if (unit.type == MSG_TRACK_LIST && decode_track_list(p, tracks))
        return describe_tracks(tracks);
    else if ((unit.type == MSG_OPEN_ERROR || unit.type == MSG_FLUSH_ACK) && p.size() == 1)
        snprintf(text, sizeof text, "%s=%u", unit.type == MSG_OPEN_ERROR ? "code" : "tag", p[0]);
    else if (unit.type == MSG_STATS_REPLY && p.size() == STATS_REPLY_BYTES) {
        const server_stats s = decode_stats(p.data());
        snprintf(text, sizeof text, "hw=%u uart=%u sectors/s=%u resends=%u", s.hw_status,
                 s.uart_kind, s.sectors_per_s, s.resend_count);
    }
    return text;
}

}  // namespace

std::string describe_outbound(const peer_unit& unit)
{
    if (unit.kind == UNIT_SECTOR)
        return "";
    if (unit.kind == UNIT_CHECKED) {
        checked_reply reply;
        char text[64] = "check failed";
        if (decode_checked_reply(unit, reply))
            snprintf(text, sizeof text, "sector=%d tag=%u", reply.sector, reply.tag);
        return text;
    }
    if (unit.kind == UNIT_FRAME)
        return describe_frame(unit);
    banner_info b;
    char text[64] = "";
    if (decode_banner(unit, b))
        snprintf(text, sizeof text, "KALVO%d %d%c", b.major, b.minor, b.flow);
    return text;
}
