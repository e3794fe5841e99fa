// check_line.h — check-host's end of the serial line: the host's frames in, the board's units out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "check/check_rules.h"

namespace tool {

struct host_frame {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    int64_t time_us = 0;
};

struct check_line {
    int in_fd = -1;
    int out_fd = -1;
    std::vector<uint8_t> in;   // the host's bytes not yet parsed
    std::vector<uint8_t> out;  // ours not yet written
    bool closed = false;
    int64_t last_in_us = 0;
    uint64_t frames = 0;
    uint64_t damaged = 0;      // frames dropped for their checksum
};

// Moves bytes both ways for at most timeout_ms; false once the line is gone.
bool line_pump(check_line& line, int timeout_ms);
// Writes whatever is queued, for at most timeout_ms.
void line_flush(check_line& line, int timeout_ms);
// The next whole frame from the host, failing the framing rules on the way. A damaged file-data
// frame sets damaged_data (the server then asks again for the rest).
bool line_next_frame(check_line& line, rule_book& book, host_frame& frame, bool& damaged_data);
// Forgets the host's bytes received so far.
size_t line_discard_input(check_line& line);

// Units towards the host, as the wire library encodes them.
void line_send_raw(check_line& line, const uint8_t* bytes, size_t length);
void line_send_banner(check_line& line);

}  // namespace tool
