// peer_pump.h — the host end of the serial link: a connection and its pump.
//
// A connection over a pair of file descriptors (a pseudo-terminal master, or two pipes) to a
// running server. One poll-based pump moves bytes both ways at once: queued outbound bytes are
// written as the descriptor accepts them while the server's output is parsed into units, and
// every MSG_FILE_REQUEST is answered from the loaded image while the caller waits for anything
// else. So the host never deadlocks against a server that is itself blocked writing.
//
// Nothing here throws on a serving path: every wait has a time-out and every outcome is a
// peer_status. Plain structs, free functions, single-threaded: a connection belongs to the
// thread that drives it.
#pragma once

#include "host/line_pacing.h"
#include "host/peer_clock.h"
#include "host/peer_codec.h"
#include "host/peer_faults.h"
#include "host/peer_trace.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum peer_status : uint8_t {
    PEER_OK = 0,
    PEER_TIMEOUT,         // the wait ran out before its unit arrived
    PEER_CLOSED,          // the server's output ended (end of file or hang-up)
    PEER_PROTOCOL_ERROR,  // the server sent bytes that form no unit, or a unit no server sends
    PEER_IO_ERROR,        // poll, read or write failed
    PEER_UNEXPECTED,      // a well-formed unit that does not answer the command
};
const char* peer_status_name(peer_status status);

struct peer_counters {
    uint64_t file_requests = 0;
    uint64_t file_bytes_served = 0;  // data bytes of MSG_FILE_DATA frames sent (damaged ones too)
    uint64_t frames_sent = 0;        // every frame queued, commands and file data
    uint64_t frames_dropped = 0;
    uint64_t frames_corrupted = 0;
    uint64_t frames_corrupted_valid = 0;
    uint64_t units_received = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_read = 0;
    std::array<uint64_t, 256> units_by_type{};  // by frame letter or sector status byte; banner at 0
};

struct peer_internal;

struct peer_connection {
    int read_fd = -1;
    int write_fd = -1;
    uint32_t baud = 0;                  // 0: unpaced; else both directions as an N-baud line (10 bits a byte)
    uint64_t seed = 1;                  // of the fault generator; takes effect at peer_attach
    peer_faults faults;
    bool report_file_requests = false;  // also hand MSG_FILE_REQUEST units to peer_wait_unit
                                        // (the commands then see them as unexpected)
    bool whole_answers = false;         // play a simple host: write each file answer whole, and
                                        // read nothing while any of it is still unwritten
    trace_sink trace;
    // Every byte read from the server, as it comes and before it is parsed: a tool shows what a
    // line said that forms no unit (a login prompt, an echo).
    std::function<void(const uint8_t* bytes, size_t length)> on_bytes;
    // Called after every round of the pump while a wait goes on, and at least every 100 ms: a
    // progress display redraws from it. It must not use the connection.
    std::function<void()> on_wait;
    peer_counters counters;
    std::vector<file_request_record> file_request_log;
    peer_unit last_unexpected;          // the unit behind the last PEER_UNEXPECTED
    std::unique_ptr<peer_internal> internal;

    peer_connection();
    ~peer_connection();
    peer_connection(peer_connection&&) noexcept;
    peer_connection& operator=(peer_connection&&) noexcept;
};

// Takes over the descriptors (made non-blocking; a terminal is made raw).
// They stay open after the connection ends: the caller closes them.
bool peer_attach(peer_connection& peer, int read_fd, int write_fd);

// The image the connection serves. A file is mapped read-only. Answers still pending for file
// requests about the previous image are dropped (the server asks again for what it still waits for).
bool peer_load_image(peer_connection& peer, const std::string& path, std::string* error);
void peer_set_image(peer_connection& peer, std::vector<uint8_t> bytes);
uint64_t peer_image_size(const peer_connection& peer);

// One round of the pump: writes what it may, reads what has come, parses,
// serves file requests. Waits at most timeout_ms for something to happen.
peer_status peer_pump(peer_connection& peer, int timeout_ms);

// The next unit from the server other than a served file request (unless
// report_file_requests is set).
peer_status peer_wait_unit(peer_connection& peer, peer_unit& out, int timeout_ms);

// Units already parsed but not yet taken by a wait.
size_t peer_units_waiting(const peer_connection& peer);

// Forgets the stream so far (units not yet taken, the unit in progress, file
// answers and bytes not yet written), then reads and discards what comes until
// the line has been quiet for quiet_ms, at most max_ms. After a server restart,
// or bytes sent at another speed, the next unit then starts on a clean boundary.
peer_status peer_resync(peer_connection& peer, int quiet_ms, int max_ms);

// Runs the pump until every queued outbound byte is written, file answers
// included.
peer_status peer_drain_output(peer_connection& peer, int timeout_ms);

// Queue bytes for the server. Raw bytes are traced as such.
void peer_send_raw(peer_connection& peer, const uint8_t* bytes, size_t length);
void peer_send_raw(peer_connection& peer, const std::vector<uint8_t>& bytes);
// A whole frame from one of the encoders of peer_codec.h, traced with its decoded fields.
void peer_send_encoded(peer_connection& peer, const std::vector<uint8_t>& frame);
void peer_send_frame(peer_connection& peer, uint8_t type, const uint8_t* payload, size_t length);
