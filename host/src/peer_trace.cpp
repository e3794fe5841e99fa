// peer_trace.cpp — the trace line format: time, direction, type, length, fields, fault.

#include "host/peer_trace.h"

#include <algorithm>
#include <cstdio>

namespace {

// Turns a trace record into one line of text: format_trace assembles it and asks type_text for the
// type word, while raw_fields separately renders leading bytes as hex.
std::string type_text(const trace_record& record)
{
    // A fault of "raw" is a marker that overrides kind and type, so format_trace never prints it
    // in brackets.
    if (record.fault == "raw")
        return "raw";
    if (record.kind == UNIT_BANNER)
        return "banner";
    if (record.kind == UNIT_SECTOR)
        return record.type == SECTOR_STATUS_DATA ? "sector D1" : "sector A1";
    if (record.kind == UNIT_CHECKED)
        return record.type == CHECKED_STATUS_DATA ? "sector D3" : "sector A3";
    // Space is left out, so 0x41 gives "A" but 0x20 gives "0x20" and stays visible between the
    // separators.
    if (record.type >= 0x21 && record.type < 0x7F)
        return std::string(1, char(record.type));
    char hex[16];
    snprintf(hex, sizeof hex, "0x%02X", record.type);
    return hex;
}

}  // namespace

std::string format_trace(const trace_record& record, int64_t origin_us)
{
    const int64_t t = record.time_us - origin_us;
    char head[64];
    // Zero padding keeps the fraction readable: 1500 us after the origin prints as 0.001500.
    snprintf(head, sizeof head, "%lld.%06lld %c ", (long long)(t / 1000000),
             (long long)(t % 1000000), record.direction == TRACE_TO_SERVER ? '>' : '<');
    std::string line = head + type_text(record);
    line += " len=" + std::to_string(record.length);
    if (!record.fields.empty())
        line += " " + record.fields;
    if (!record.fault.empty() && record.fault != "raw")
        line += " [" + record.fault + "]";
    return line;
}

std::string raw_fields(const uint8_t* bytes, size_t length)
{
    std::string head;
    char hex[4];
    // With 17 bytes, 16 are shown and " ..." follows; zero length gives an empty string.
    for (size_t i = 0; i < std::min<size_t>(length, 16); ++i) {
        snprintf(hex, sizeof hex, "%02X", bytes[i]);
        if (i)
            head += ' ';
        head += hex;
    }
    if (length > 16)
        head += " ...";
    return head;
}
