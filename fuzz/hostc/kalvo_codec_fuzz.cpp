// Arbitrary server output through the C codec's parser, fed in pieces the first byte picks, into
// a buffer of exactly KALVO_PARSER_BUFFER bytes (AddressSanitizer sees any overrun). The units
// and the verdict must equal the C++ library's parse_units of the whole stream. The same bytes,
// read as frames to send, must decode back from their encoding, and the range answer they name
// must be the library's cut.
#include "host/peer_codec.h"
#include "kalvo_wire.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Aborts instead of using assert, so the checks still hold in a build with NDEBUG, and libFuzzer
// records the input as a crash.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The common form both parsers' units are turned into for comparison. The payload is a copy, since
// the C parser's units point into a buffer that is local to c_units.
struct seen {
    int kind;
    uint8_t type;
    bytes payload;
    bool operator==(const seen&) const = default;
};

// Each feed reports at most one unit and may take fewer bytes than offered; the rest is offered
// again on the next turn.
std::vector<seen> c_units(const uint8_t* data, size_t size, size_t piece, bool& failed)
{
    std::vector<uint8_t> buffer(KALVO_PARSER_BUFFER);
    kalvo_parser parser;
    kalvo_parser_init(&parser, buffer.data(), buffer.size());
    std::vector<seen> out;
    for (size_t at = 0; at < size && parser.error == KALVO_PARSE_OK;) {
        const size_t n = std::min(piece, size - at);
        kalvo_unit unit{};
        const size_t took = kalvo_parser_feed(&parser, data + at, n, &unit);
        check(took <= n && parser.fill <= buffer.size());
        // A feed that takes nothing without reporting an error would keep this loop running
        // forever.
        check(took > 0 || parser.error != KALVO_PARSE_OK);
        if (unit.kind != KALVO_UNIT_NONE) {
            check(unit.payload >= buffer.data() &&
                  unit.payload + unit.length <= buffer.data() + buffer.size());
            out.push_back({int(unit.kind), unit.type, bytes(unit.payload, unit.payload + unit.length)});
        }
        at += took;
    }
    failed = parser.error != KALVO_PARSE_OK;
    return out;
}

std::vector<seen> library_units(const uint8_t* data, size_t size, bool& failed)
{
    unit_parser parser;
    std::vector<peer_unit> units;
    failed = !parse_units(parser, data, size, units, 0);
    // Indexed by the library's unit kind, so the order here must follow that enum's values.
    const int kinds[] = {KALVO_UNIT_BANNER, KALVO_UNIT_FRAME, KALVO_UNIT_SECTOR, KALVO_UNIT_CHECKED};
    std::vector<seen> out;
    for (const peer_unit& u : units)
        out.push_back({kinds[u.kind], u.type, u.payload});
    return out;
}

// Reads the input as records of a type byte, a little-endian 16-bit length and the payload. Length
// bytes 34 02 (hex) give 0x0234, or 564, which is then reduced to the payload limit and cut to the
// bytes left.
void check_frames(const uint8_t* data, size_t size)
{
    bytes frame(KALVO_FRAME_MAX);
    for (size_t at = 0; at + 3 <= size;) {
        const uint8_t type = data[at];
        const size_t n = std::min<size_t>((data[at + 1] | data[at + 2] << 8) % (KALVO_MAX_PAYLOAD + 1),
                                          size - at - 3);
        const uint8_t* payload = data + at + 3;
        const size_t written = kalvo_encode_frame(type, payload, n, frame.data(), frame.size());
        check(written == n + KALVO_FRAME_OVERHEAD);
        kalvo_frame decoded{};
        check(kalvo_decode_frame(frame.data(), written, &decoded) == KALVO_FRAME_OK);
        check(decoded.type == type && decoded.length == n && decoded.size == written);
        check(std::equal(payload, payload + n, decoded.payload));
        at += 3 + n;
    }
}

// Only the file size is reduced, to below 1 MiB. Offset and length keep all 32 bits, so ranges
// past the end of the file are tried too.
void check_answer(const uint8_t* data, size_t size)
{
    if (size < 12)
        return;
    const kalvo_range range = {load_le32(data), load_le32(data + 4)};
    const uint64_t file_size = load_le32(data + 8) % (1u << 20);
    const std::vector<file_range> expected = cut_file_range({range.offset, range.length}, file_size);
    kalvo_answer answer;
    kalvo_answer_begin(&answer, range, file_size);
    kalvo_range piece{};
    for (const file_range& e : expected) {
        check(kalvo_answer_piece(&answer, &piece));
        check(piece.offset == e.offset && piece.length == e.length);
    }
    // One call beyond the expected pieces must yield nothing; for an empty cut that is the very
    // first call.
    check(!kalvo_answer_piece(&answer, &piece) && kalvo_answer_done(&answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t pieces[] = {1, 2, 3, 7, 64, 1021, 2353, size};
    // A first byte of 10 picks entry 2, pieces of 3 bytes. The last entry still counts the
    // selector byte, so it exceeds the remaining stream by one and c_units cuts it to a single
    // feed.
    const size_t piece = pieces[data[0] % std::size(pieces)];
    ++data;
    --size;
    bool c_failed = false;
    bool library_failed = false;
    check(c_units(data, size, piece, c_failed) == library_units(data, size, library_failed));
    // Needs its own statement, as the calls above set both flags.
    check(c_failed == library_failed);
    check_frames(data, size);
    check_answer(data, size);
    return 0;
}
