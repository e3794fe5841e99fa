// peer_trace.h — every unit the host library sends or reads, as one line of text.
//
// The connection hands a record to its trace sink for each frame it queues and each unit it
// parses; tools and tests print them with format_trace to see the line's traffic in order.
#pragma once

#include "host/peer_codec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum trace_direction : uint8_t { TRACE_TO_SERVER, TRACE_FROM_SERVER };

struct trace_record {
    int64_t time_us = 0;
    trace_direction direction = TRACE_TO_SERVER;
    unit_kind kind = UNIT_FRAME;
    uint8_t type = 0;       // frame letter or sector status byte; 0 for banner / raw bytes
    size_t length = 0;      // payload length (sector: 2,352; raw: bytes)
    std::string fields;     // decoded fields, e.g. "offset=0 length=124"
    std::string fault;      // "", "dropped", "corrupt", "corrupt-valid"; "raw" for peer_send_raw
                            // (fields then shows the first bytes in hex)
};
using trace_sink = std::function<void(const trace_record&)>;

// One line, without a newline, e.g. "0.617862 > S len=4 sector=16 gap=0" or
// "0.649123 < R len=8 offset=50098 length=16545": seconds since origin_us,
// '>' towards the server, '<' from it.
std::string format_trace(const trace_record& record, int64_t origin_us);

// The fields of a raw record: the first 16 bytes in hex, "..." when there are more.
std::string raw_fields(const uint8_t* bytes, size_t length);
