// Inbound frame parser and the sector-request gap fill: the pure parts of the
// receiver, kept apart from the read loop so they can be driven byte by byte.
#pragma once

#include "link/link.h"

#include <cstddef>
#include <cstdint>

// Frame as stored: type at 0, length LE16 at 1..2, payload from 3, checksum
// LE16 in the last two bytes. The sync byte is not stored.
constexpr size_t FRAME_BYTES_MAX = MAX_PAYLOAD + 5;

struct frame_parser {
    bool collecting = false;
    size_t count = 0;
    size_t expected = 0;
    uint8_t frame[FRAME_BYTES_MAX];
};

enum class frame_event { none, intact, damaged };

// Feeds one byte. Returns intact or damaged when the byte completes a frame;
// the frame then stays readable in parser.frame until the next byte is fed.
// There is no time-out inside a frame, and an over-long length field drops
// the frame at once so the hunt for 0x5A resumes with the next byte.
inline frame_event parser_push(frame_parser& parser, uint8_t byte)
{
    if (!parser.collecting) {
        if (byte == FRAME_SYNC) {
            parser.collecting = true;
            parser.count = 0;
        }
        return frame_event::none;
    }
    parser.frame[parser.count++] = byte;
    if (parser.count == 3) {
        size_t n = load_le16(parser.frame + 1);
        if (n > MAX_PAYLOAD) {
            parser.collecting = false;
            return frame_event::none;
        }
        parser.expected = n + 5;
        return frame_event::none;
    }
    if (parser.count < 3 || parser.count < parser.expected)
        return frame_event::none;
    parser.collecting = false;
    size_t end = parser.expected;
    uint16_t carried = load_le16(parser.frame + end - 2);
    return frame_checksum(parser.frame, end - 2) == carried ? frame_event::intact : frame_event::damaged;
}

inline uint8_t parsed_type(const frame_parser& parser) { return parser.frame[0]; }
inline const uint8_t* parsed_payload(const frame_parser& parser) { return parser.frame + 3; }
inline size_t parsed_length(const frame_parser& parser) { return parser.expected - 5; }

// The sector commands one MSG_READ_SECTOR turns into, in the order they are
// enqueued: the skipped sectors since the previous request (at most
// GAP_FILL_MAX, only when the request carries a non-zero fill flag), then the
// requested sector itself.
struct sector_plan {
    int32_t sectors[GAP_FILL_MAX + 1];
    int count = 0;
    int32_t next_sector = -1;  // the receiver's next_sector after the request
};

// next_sector is -1 after start and after a flush. A payload shorter than 4
// bytes plans nothing and leaves next_sector as it was. The distance is taken
// over the full integer range, so a wrap from INT32_MAX to INT32_MIN is never
// mistaken for a small step forward.
sector_plan plan_sector_reads(int32_t next_sector, const uint8_t* payload, size_t length);
