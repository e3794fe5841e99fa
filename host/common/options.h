// options.h — what every kalvo-host command is given and answers with: the options common to all
// of them, the exit codes and the version of the JSON shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

enum exit_code : int {
    EXIT_OK = 0,
    EXIT_MISMATCH = 1,
    EXIT_USAGE = 2,
    EXIT_TRANSPORT = 3,
    EXIT_OPEN_ERROR = 4,
    EXIT_WRITE = 5,    // an output (a file, standard output, the trace, the JSON) could not be written
    EXIT_DAMAGED = 6,  // the image holds hunks that do not decode (read: no copy written)
    EXIT_RULE_FAILED = 7,  // check-host: the host under test broke a rule of the protocol
};
// A signal that ends the tool gives 128 + its number: 129 SIGHUP, 130 SIGINT, 143 SIGTERM.

// The open carries the image's size in 32 bits: images of this size or more cannot be served.
constexpr uint64_t MAX_IMAGE_BYTES = uint64_t(1) << 32;

struct tool_options {
    std::string device;
    bool rtscts = false;
    std::string spawn;
    std::string trace_path;
    uint32_t baud = 0;          // pacing of a pseudo-terminal line; 0: as fast as it goes
    double drop = 0;
    double corrupt = 0;
    uint64_t seed = 1;
    bool json = false;
    bool stats = false;         // one statistics report after the command
    double stats_watch = 0;     // seconds between live reports during the command; 0: none
    size_t window = 4;          // sector requests in flight
    int timeout_ms = 5000;      // per answer; for the open, the longest silence
    int banner_ms = -1;         // -1: wait for the banner on a spawned server only
    bool quiet = false;         // no progress bar even on a terminal
    bool progress = false;      // the progress bar even when standard error is no terminal
    bool quit = false;          // send MSG_QUIT at the end on --device too (always on --spawn)
    bool force = false;         // write over existing output files
};

// The version of kalvo-host's JSON shapes, in every object it prints.
constexpr int JSON_SCHEMA = 2;

}  // namespace tool
