// peer_codec.cpp — the byte formats of the link as the host sees them.
//
// Encoding of inbound frames, the parser that splits the server's output into
// units (banner, frames, sector replies), decoders of the reply payloads and
// the trace line format. No I/O here, so all of it is testable on bytes.

#include "host/peer.h"

#include <cstdio>
#include <cstring>
#include <ctime>

int64_t peer_now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

const char* peer_status_name(peer_status status)
{
    switch (status) {
    case PEER_OK: return "ok";
    case PEER_TIMEOUT: return "timeout";
    case PEER_CLOSED: return "closed";
    case PEER_PROTOCOL_ERROR: return "protocol error";
    case PEER_IO_ERROR: return "i/o error";
    case PEER_UNEXPECTED: return "unexpected unit";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// Inbound frames.

std::vector<uint8_t> encode_frame(uint8_t type, const uint8_t* payload, size_t length)
{
    std::vector<uint8_t> frame;
    frame.reserve(length + 6);
    frame.push_back(FRAME_SYNC);
    frame.push_back(type);
    put_le16(frame, uint16_t(length));
    if (length)
        frame.insert(frame.end(), payload, payload + length);
    put_le16(frame, frame_checksum(frame.data() + 1, length + 3));
    return frame;
}

std::vector<uint8_t> encode_frame(uint8_t type, const std::vector<uint8_t>& payload)
{
    return encode_frame(type, payload.data(), payload.size());
}

std::vector<uint8_t> encode_open(uint32_t file_size)
{
    std::vector<uint8_t> payload;
    put_le32(payload, file_size);
    return encode_frame(MSG_OPEN, payload);
}

std::vector<uint8_t> read_sector_payload(int32_t sector, bool gap_fill)
{
    std::vector<uint8_t> payload;
    put_le32(payload, uint32_t(sector));
    if (gap_fill)
        payload.push_back(1);
    return payload;
}

std::vector<uint8_t> encode_read_sector(int32_t sector, bool gap_fill)
{
    return encode_frame(MSG_READ_SECTOR, read_sector_payload(sector, gap_fill));
}

std::vector<uint8_t> encode_flush(uint8_t tag)
{
    return encode_frame(MSG_FLUSH, &tag, 1);
}

std::vector<uint8_t> encode_file_data(uint32_t offset, const uint8_t* data, size_t length)
{
    std::vector<uint8_t> payload;
    payload.reserve(4 + length);
    put_le32(payload, offset);
    if (length)
        payload.insert(payload.end(), data, data + length);
    return encode_frame(MSG_FILE_DATA, payload);
}

// ---------------------------------------------------------------------------
// Outbound unit parser.

namespace {

constexpr char BANNER_PREFIX[] = "\r\nKALVO";
constexpr size_t BANNER_MAX = 32;
constexpr size_t FRAME_HEADER_BYTES = 3;

bool is_frame_letter(uint8_t b)
{
    return b == MSG_FILE_REQUEST || b == MSG_TRACK_LIST || b == MSG_OPEN_ERROR ||
           b == MSG_FLUSH_ACK || b == MSG_STATS_REPLY;
}

bool parser_fail(unit_parser& parser, std::string why)
{
    parser.failed = true;
    parser.error = std::move(why);
    return false;
}

void emit_unit(unit_parser& parser, std::vector<peer_unit>& out, int64_t now_us)
{
    peer_unit unit;
    unit.time_us = now_us;
    const uint8_t first = parser.pending[0];
    if (first == '\r') {
        unit.kind = UNIT_BANNER;
        unit.payload = std::move(parser.pending);
    } else if (first == SECTOR_STATUS_DATA || first == SECTOR_STATUS_AUDIO) {
        unit.kind = UNIT_SECTOR;
        unit.type = first;
        unit.payload.assign(parser.pending.begin() + 1, parser.pending.end());
    } else {
        unit.kind = UNIT_FRAME;
        unit.type = first;
        unit.payload.assign(parser.pending.begin() + FRAME_HEADER_BYTES, parser.pending.end());
    }
    out.push_back(std::move(unit));
    parser.pending.clear();
    parser.expected = 0;
}

// Banner bytes one at a time: it ends at the "\r\n" after the prefix.
bool feed_banner_byte(unit_parser& parser, uint8_t b, std::vector<peer_unit>& out, int64_t now_us)
{
    parser.pending.push_back(b);
    const size_t n = parser.pending.size();
    const size_t prefix = sizeof BANNER_PREFIX - 1;
    if (n <= prefix) {
        if (b != uint8_t(BANNER_PREFIX[n - 1]))
            return parser_fail(parser, "malformed banner");
        return true;
    }
    if (n > BANNER_MAX)
        return parser_fail(parser, "banner too long");
    if (b == '\n' && parser.pending[n - 2] == '\r')
        emit_unit(parser, out, now_us);
    return true;
}

bool start_unit(unit_parser& parser, uint8_t b)
{
    if (b == '\r' || is_frame_letter(b)) {
        parser.expected = 0;  // banner: by content; frame: once the length is in
        return true;
    }
    if (b == SECTOR_STATUS_DATA || b == SECTOR_STATUS_AUDIO) {
        parser.expected = SECTOR_REPLY_BYTES;
        return true;
    }
    char why[64];
    snprintf(why, sizeof why, "unexpected byte 0x%02X at the start of a unit", b);
    return parser_fail(parser, why);
}

}  // namespace

bool parse_units(unit_parser& parser, const uint8_t* bytes, size_t length,
                 std::vector<peer_unit>& out, int64_t now_us)
{
    size_t i = 0;
    while (i < length) {
        if (parser.failed)
            return false;
        if (parser.pending.empty() && !start_unit(parser, bytes[i]))
            return false;
        const uint8_t first = parser.pending.empty() ? bytes[i] : parser.pending[0];
        if (first == '\r') {
            if (!feed_banner_byte(parser, bytes[i++], out, now_us))
                return false;
            continue;
        }
        if (parser.expected == 0) {  // a frame header still incomplete
            parser.pending.push_back(bytes[i++]);
            if (parser.pending.size() < FRAME_HEADER_BYTES)
                continue;
            const size_t n = load_le16(parser.pending.data() + 1);
            if (n > MAX_SEND_PAYLOAD) {
                char why[64];
                snprintf(why, sizeof why, "frame '%c' with length %zu", first, n);
                return parser_fail(parser, why);
            }
            parser.expected = FRAME_HEADER_BYTES + n;
        } else {
            const size_t take = std::min(parser.expected - parser.pending.size(), length - i);
            parser.pending.insert(parser.pending.end(), bytes + i, bytes + i + take);
            i += take;
        }
        if (parser.pending.size() == parser.expected)
            emit_unit(parser, out, now_us);
    }
    return !parser.failed;
}

// ---------------------------------------------------------------------------
// Payload decoders.

bool decode_banner(const peer_unit& unit, banner_info& out)
{
    if (unit.kind != UNIT_BANNER)
        return false;
    std::string text(unit.payload.begin(), unit.payload.end());
    int major = 0, minor = 0, consumed = 0;
    char flow = 0;
    if (sscanf(text.c_str(), "\r\nKALVO%d %d%c\r\n%n", &major, &minor, &flow, &consumed) != 3)
        return false;
    if (size_t(consumed) != text.size() || (flow != 'F' && flow != 'N'))
        return false;
    out = {major, minor, flow};
    return true;
}

bool decode_track_list(const std::vector<uint8_t>& payload, std::vector<track_info>& tracks)
{
    tracks.clear();
    if (payload.empty() || payload.size() != 1 + 9 * size_t(payload[0]))
        return false;
    for (size_t k = 0; k < payload[0]; ++k) {
        const uint8_t* entry = payload.data() + 1 + 9 * k;
        tracks.push_back({entry[0] != 0, int32_t(load_le32(entry + 1)), int32_t(load_le32(entry + 5))});
    }
    return true;
}

bool decode_file_request(const std::vector<uint8_t>& payload, file_range& out)
{
    if (payload.size() != 8)
        return false;
    out = {load_le32(payload.data()), load_le32(payload.data() + 4)};
    return true;
}

std::vector<file_range> cut_file_range(file_range range, uint64_t file_size)
{
    std::vector<file_range> pieces;
    uint64_t offset = range.offset;
    const uint64_t end = std::min<uint64_t>(uint64_t(range.offset) + range.length, file_size);
    while (offset < end) {
        const uint64_t n = std::min<uint64_t>(end - offset, FILE_DATA_MAX);
        pieces.push_back({uint32_t(offset), uint32_t(n)});
        offset += n;
    }
    return pieces;
}

server_stats decode_stats(const uint8_t* p)
{
    server_stats s;
    s.version = p[0];
    s.pins_set = p[1];
    s.hw_status = p[2];
    s.uart_kind = p[3];
    s.hw_errno = p[4];
    uint16_t* fields[] = {&s.decode_avg_100us, &s.decode_max_ms,  &s.wait_max_ms,
                          &s.cpu_busy_percent, &s.uart_overruns,  &s.rx_kib_s,
                          &s.tx_kib_s,         &s.file_kib_s,     &s.resend_count,
                          &s.sectors_per_s,    &s.decodes_per_s,  &s.chunk_cache_mib,
                          &s.chunk_hit_percent};
    for (size_t k = 0; k < std::size(fields); ++k)
        *fields[k] = load_le16(p + 5 + 2 * k);
    return s;
}

// ---------------------------------------------------------------------------
// Trace lines.

std::string format_trace(const trace_record& record, int64_t origin_us)
{
    const int64_t t = record.time_us - origin_us;
    char head[64];
    snprintf(head, sizeof head, "%lld.%06lld %c ", (long long)(t / 1000000),
             (long long)(t % 1000000), record.direction == TRACE_TO_SERVER ? '>' : '<');
    std::string line = head;
    if (record.fault == "raw")
        line += "raw";
    else if (record.kind == UNIT_BANNER)
        line += "banner";
    else if (record.kind == UNIT_SECTOR)
        line += record.type == SECTOR_STATUS_DATA ? "sector D1" : "sector A1";
    else if (record.type >= 0x21 && record.type < 0x7F)
        line += char(record.type);
    else {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%02X", record.type);
        line += hex;
    }
    line += " len=" + std::to_string(record.length);
    if (!record.fields.empty())
        line += " " + record.fields;
    if (!record.fault.empty() && record.fault != "raw")
        line += " [" + record.fault + "]";
    return line;
}
