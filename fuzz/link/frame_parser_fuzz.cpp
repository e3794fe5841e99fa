// Arbitrary line input through the inbound frame parser and the sector gap
// fill. Checks that cutting the input into reads changes nothing, that every
// frame reported intact really carries its checksum, and that a sector
// request plans between one and GAP_FILL_MAX + 1 ascending commands ending
// with the requested sector.
#include "link/receiver.h"

#include <cstdlib>
#include <vector>

namespace {

// One reported frame, cut down to what two runs must agree on; the payload is kept only as a byte
// sum.
struct seen {
    uint8_t type;
    size_t length;
    uint32_t payload_sum;
    frame_event event;
    bool operator==(const seen&) const = default;
};

void check_plan(int32_t next, const uint8_t* payload, size_t length)
{
    sector_plan plan = plan_sector_reads(next, payload, length);
    if (length < 4) {
        if (plan.count != 0 || plan.next_sector != next)
            std::abort();
        return;
    }
    if (plan.count < 1 || plan.count > GAP_FILL_MAX + 1)
        std::abort();
    // The top byte is widened first: shifting an int holding 0x80 or more left by 24 would leave
    // its range.
    int32_t sector = int32_t(payload[0] | payload[1] << 8 | payload[2] << 16 | uint32_t(payload[3]) << 24);
    // The increment is done unsigned so that sector 2147483647 wraps to -2147483648 instead of
    // overflowing.
    if (plan.sectors[plan.count - 1] != sector || plan.next_sector != int32_t(uint32_t(sector) + 1))
        std::abort();
    for (int i = 1; i < plan.count; ++i)
        if (plan.sectors[i] != plan.sectors[i - 1] + 1)
            std::abort();
    // Extra commands are allowed only as a fill that starts at the expected sector, and only when
    // a nonzero fifth payload byte asks for it.
    if (plan.count > 1 && (plan.sectors[0] != next || length < 5 || payload[4] == 0))
        std::abort();
}

std::vector<seen> run(const uint8_t* data, size_t size, size_t piece)
{
    frame_parser parser;
    std::vector<seen> out;
    int32_t next = -1;
    for (size_t at = 0; at < size; at += piece) {
        for (size_t i = at; i < size && i < at + piece; ++i) {
            frame_event event = parser_push(parser, data[i]);
            if (event == frame_event::none)
                continue;
            size_t length = parsed_length(parser);
            // This bound must hold before length is used to index the frame below.
            if (length > MAX_PAYLOAD)
                std::abort();
            const uint8_t* frame = parser.frame;
            // The checksum follows three header bytes and the payload, low byte first: with length
            // 2 it sits at bytes 5 and 6 and covers bytes 0 to 4.
            uint16_t carried = uint16_t(frame[length + 3] | frame[length + 4] << 8);
            if ((frame_checksum(frame, length + 3) == carried) != (event == frame_event::intact))
                std::abort();
            uint32_t sum = 0;
            for (size_t k = 0; k < length; ++k)
                sum += parsed_payload(parser)[k];
            out.push_back({parsed_type(parser), length, sum, event});
            if (event == frame_event::intact && parsed_type(parser) == MSG_READ_SECTOR) {
                check_plan(next, parsed_payload(parser), length);
                // Planned again from the same state to carry the expected sector forward; a
                // payload under four bytes leaves it unchanged.
                next = plan_sector_reads(next, parsed_payload(parser), length).next_sector;
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Gives 1 to 29; a piece of 0 would keep the loop in run from advancing.
    size_t piece = 1 + data[0] % 29;
    if (run(data, size, size) != run(data, size, piece))
        std::abort();
    return 0;
}
