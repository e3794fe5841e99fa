// peer_codec.h — the byte formats of the link as the host sees them, for C++ callers.
//
// The bytes themselves are the wire library's (lib/wire/kalvo_wire.h): every frame the host
// library writes and every unit it reads passes through it, so each end-to-end run exercises the
// code a microcontroller host builds on. This layer adds owning vectors, time stamps and the
// readable descriptions of frames that traces print. No I/O: all of it is testable on bytes.
#pragma once

#include "kalvo_wire.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Loads come from the wire library (load_le16, load_le32); these append.
inline void put_le16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put_le32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(v >> shift));
}

// ---------------------------------------------------------------------------
// Inbound frames (host to server): sync, type, LE16 length, payload, LE16 checksum over type,
// length and payload. Each is empty when the payload passes MAX_PAYLOAD bytes.

std::vector<uint8_t> encode_frame(uint8_t type, const uint8_t* payload, size_t length);
std::vector<uint8_t> encode_frame(uint8_t type, const std::vector<uint8_t>& payload);
std::vector<uint8_t> encode_open(uint32_t file_size);
// The sector number, then the gap-fill flag byte when it is set.
std::vector<uint8_t> read_sector_payload(int32_t sector, bool gap_fill);
std::vector<uint8_t> encode_read_sector(int32_t sector, bool gap_fill);
std::vector<uint8_t> encode_checked_read(int32_t sector, uint8_t tag);
std::vector<uint8_t> encode_flush(uint8_t tag);
std::vector<uint8_t> encode_file_data(uint32_t offset, const uint8_t* data, size_t length);

// ---------------------------------------------------------------------------
// Outbound units (server to host): the banner line, frames (type, LE16 length, payload) and
// unframed 2,353-byte sector replies.

// UNIT_CHECKED: the answer to a checked read (decode_checked_reply proves it).
enum unit_kind : uint8_t { UNIT_BANNER, UNIT_FRAME, UNIT_SECTOR, UNIT_CHECKED };

struct peer_unit {
    unit_kind kind = UNIT_FRAME;
    uint8_t type = 0;              // frame letter, sector status byte, 0 for the banner
    std::vector<uint8_t> payload;  // frame payload, the 2,352 raw sector bytes, a checked reply
                                   // after its status byte, or the banner text
    int64_t time_us = 0;           // when its last byte was read
};

// State lasts across feeds, so the output may arrive in any pieces. The C parser keeps a pointer
// to the buffer beside it, so a parser stays where it was made.
struct unit_parser {
    kalvo_parser state;
    std::array<uint8_t, KALVO_PARSER_BUFFER> buffer;
    bool failed = false;  // sticky: the stream is out of step
    std::string error;

    unit_parser();
    unit_parser(const unit_parser&) = delete;
    unit_parser& operator=(const unit_parser&) = delete;
};

// Forgets the unit in progress and any failure (after a server restart).
void reset_parser(unit_parser& parser);
// Bytes of the unit in progress.
size_t parser_pending(const unit_parser& parser);

// Appends every unit that completes to out. Returns false (and sets parser.failed) at the first
// byte that cannot start or continue a unit: an unknown leading byte, a malformed banner, a frame
// longer than MAX_SEND_PAYLOAD.
bool parse_units(unit_parser& parser, const uint8_t* bytes, size_t length,
                 std::vector<peer_unit>& out, int64_t now_us);

// The wire library's payload shapes serve as they are.
using banner_info = kalvo_banner;  // major, minor, flow ('F' or 'N')
using track_info = kalvo_track;    // data (false for audio), start, end
using file_range = kalvo_range;    // offset, length

bool decode_banner(const peer_unit& unit, banner_info& out);
bool decode_track_list(const std::vector<uint8_t>& payload, std::vector<track_info>& tracks);
bool decode_file_request(const std::vector<uint8_t>& payload, file_range& out);
// A checked reply whose CRC-32 holds; sector_bytes points into unit.
using checked_reply = kalvo_checked_reply;  // data, tag, sector, sector_bytes
bool decode_checked_reply(const peer_unit& unit, checked_reply& out);
// The wire library's unit over a library unit's bytes, for its decoders and the reply tracker.
kalvo_unit codec_unit(const peer_unit& unit);

// The pieces in which a range is served: ascending, each at most FILE_DATA_MAX bytes, clipped at
// the end of a file of file_size bytes.
std::vector<file_range> cut_file_range(file_range range, uint64_t file_size);

// MSG_STATS_REPLY, every field by name: the wire library's struct.
using server_stats = kalvo_stats;
server_stats decode_stats(const uint8_t* payload);  // STATS_REPLY_BYTES bytes

// ---------------------------------------------------------------------------
// Descriptions for traces: the decoded fields of a frame, e.g. "sector=16 gap=0" or
// "offset=0 length=124"; "" when there is nothing to decode.

std::string describe_inbound(uint8_t type, const uint8_t* payload, size_t length);
std::string describe_outbound(const peer_unit& unit);
