// connection.h — the session: one connection to the server over a serial device or to a server
// spawned on a pseudo-terminal, with its trace and banner. The commands and check-host open it alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/options.h"
#include "host/peer.h"
#include "host/spawn.h"

namespace tool {

struct progress;  // the commands' display, which the live statistics print above

// What the line said lately: the raw bytes, before parsing, since the last mark.
struct heard_bytes {
    static constexpr size_t KEPT = 48;
    std::string first, last;  // the first and the last KEPT bytes
    uint64_t count = 0;
    int64_t first_us = 0;
    bool traced = false;      // already written to the trace
};

struct session {
    peer_connection peer;
    spawned_server server;
    bool spawned = false;
    int device_fd = -1;
    uint32_t device_baud = 0;   // the speed a real device was set to
    bool have_banner = false;
    banner_info banner;
    FILE* trace_file = nullptr;
    std::string trace_path;
    int64_t next_watch_us = 0;
    bool quit_at_close = false;  // on --device
    std::string image_path;      // the image open on the server, opened again after a restart
    std::vector<track_info> tracks;  // its track list, which a re-open must give again
    std::string line_name;       // the device, or "the spawned server's pseudo-terminal"
    heard_bytes heard;
    progress* bar = nullptr;     // the display the live statistics print above
    bool connection_shown = false;  // the connection line went to standard error

    session() = default;
    ~session();  // closes what is still open
    session(const session&) = delete;
    session& operator=(const session&) = delete;
};

// Connects by --device or --spawn and waits for the banner where one can be seen.
// Returns EXIT_OK, EXIT_USAGE or EXIT_TRANSPORT, with a message in error.
int open_session(const tool_options& options, session& s, std::string& error);

// Tells the server to quit (a spawned one is then reaped) and releases everything.
void close_session(session& s);

// The line's speed for ceiling figures: the device's, or --baud; 0 when unknown.
uint32_t line_baud(const tool_options& options, const session& s);

// Whether the banner's major version is ours; error names both when not (no tool may go on
// against a protocol it would get wrong).
bool speaks_our_protocol(const banner_info& banner, std::string& error);

}  // namespace tool
