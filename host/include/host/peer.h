// peer.h — the host end of the serial link.
//
// A connection over a pair of file descriptors (a pseudo-terminal master, or
// two pipes) to a running server. One poll-based pump moves bytes both ways at
// once: queued outbound bytes are written as the descriptor accepts them while
// the server's output is parsed into units, and every MSG_FILE_REQUEST is
// answered from the loaded image while the caller waits for anything else. So
// the host never deadlocks against a server that is itself blocked writing.
//
// Nothing here throws on a serving path: every wait has a time-out and every
// outcome is a peer_status. Plain structs, free functions, single-threaded:
// a connection belongs to the thread that drives it.
#pragma once

#include "link/protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Little-endian helpers.

// Loads come from link/protocol.h (load_le16, load_le32); these append.
inline void put_le16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put_le32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(v >> shift));
}

// CLOCK_MONOTONIC in microseconds; every time stamp of this library uses it.
int64_t peer_now_us();

// ---------------------------------------------------------------------------
// Results.

enum peer_status : uint8_t {
    PEER_OK = 0,
    PEER_TIMEOUT,         // the wait ran out before its unit arrived
    PEER_CLOSED,          // the server's output ended (end of file or hang-up)
    PEER_PROTOCOL_ERROR,  // the server sent bytes that form no unit
    PEER_IO_ERROR,        // poll, read or write failed
    PEER_UNEXPECTED,      // a well-formed unit that does not answer the command
};
const char* peer_status_name(peer_status status);

// ---------------------------------------------------------------------------
// Inbound frames (host to server): sync, type, LE16 length, payload, LE16
// checksum over type, length and payload.

std::vector<uint8_t> encode_frame(uint8_t type, const uint8_t* payload, size_t length);
std::vector<uint8_t> encode_frame(uint8_t type, const std::vector<uint8_t>& payload);
std::vector<uint8_t> encode_open(uint32_t file_size);
// The sector number, then the gap-fill flag byte when it is set.
std::vector<uint8_t> read_sector_payload(int32_t sector, bool gap_fill);
std::vector<uint8_t> encode_read_sector(int32_t sector, bool gap_fill);
std::vector<uint8_t> encode_flush(uint8_t tag);
std::vector<uint8_t> encode_file_data(uint32_t offset, const uint8_t* data, size_t length);

// ---------------------------------------------------------------------------
// Outbound units (server to host): the banner line, frames (type, LE16
// length, payload) and unframed 2,353-byte sector replies.

enum unit_kind : uint8_t { UNIT_BANNER, UNIT_FRAME, UNIT_SECTOR };

struct peer_unit {
    unit_kind kind = UNIT_FRAME;
    uint8_t type = 0;              // frame letter, sector status byte, 0 for the banner
    std::vector<uint8_t> payload;  // frame payload, the 2,352 raw sector bytes, or the banner text
    int64_t time_us = 0;           // when its last byte was read
};

// State lasts across feeds, so the output may arrive in any pieces.
struct unit_parser {
    std::vector<uint8_t> pending;  // bytes of the unit in progress
    size_t expected = 0;           // its full size once known, else 0
    bool failed = false;           // sticky: the stream is out of step
    std::string error;
};

// Appends every unit that completes to out. Returns false (and sets
// parser.failed) at the first byte that cannot start or continue a unit:
// unknown leading byte, a malformed banner, a frame longer than
// MAX_SEND_PAYLOAD.
bool parse_units(unit_parser& parser, const uint8_t* bytes, size_t length,
                 std::vector<peer_unit>& out, int64_t now_us);

struct banner_info {
    int major = 0;
    int minor = 0;
    char flow = 0;  // 'F' or 'N'
};
bool decode_banner(const peer_unit& unit, banner_info& out);

struct track_info {
    bool data = false;  // false for audio
    int32_t start = 0;
    int32_t end = 0;
};
bool decode_track_list(const std::vector<uint8_t>& payload, std::vector<track_info>& tracks);

struct file_range {
    uint32_t offset = 0;
    uint32_t length = 0;
};
bool decode_file_request(const std::vector<uint8_t>& payload, file_range& out);

// The pieces in which a range is served: ascending, each at most FILE_DATA_MAX
// bytes, clipped at the end of a file of file_size bytes.
std::vector<file_range> cut_file_range(file_range range, uint64_t file_size);

// MSG_STATS_REPLY, every field by name (offsets in the comments).
struct server_stats {
    uint8_t version = 0;            // 0: always 15
    uint8_t pins_set = 0;           // 1
    uint8_t hw_status = 0;          // 2
    uint8_t uart_kind = 0;          // 3
    uint8_t hw_errno = 0;           // 4
    uint16_t decode_avg_100us = 0;  // 5
    uint16_t decode_max_ms = 0;     // 7
    uint16_t wait_max_ms = 0;       // 9
    uint16_t cpu_busy_percent = 0;  // 11
    uint16_t uart_overruns = 0;     // 13: input lost, UART overruns plus commands dropped
                                    // beyond the queue; 0xFFFF unknown (and none dropped)
    uint16_t rx_kib_s = 0;          // 15
    uint16_t tx_kib_s = 0;          // 17
    uint16_t file_kib_s = 0;        // 19
    uint16_t resend_count = 0;      // 21
    uint16_t sectors_per_s = 0;     // 23
    uint16_t decodes_per_s = 0;     // 25
    uint16_t chunk_cache_mib = 0;   // 27
    uint16_t chunk_hit_percent = 0; // 29
};
server_stats decode_stats(const uint8_t* payload);  // STATS_REPLY_BYTES bytes

// ---------------------------------------------------------------------------
// Trace: every unit in both directions, decoded.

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

// ---------------------------------------------------------------------------
// The connection.

// Applied to every MSG_FILE_DATA frame the connection sends; may be changed
// between calls.
struct peer_faults {
    double drop = 0;           // probability a frame is not sent at all
    double corrupt = 0;        // a payload byte flipped, checksum left stale
    double corrupt_valid = 0;  // a data byte flipped and the checksum recomputed
    bool silent = false;       // answer no file request (they are still counted)
};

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

struct file_request_record {
    file_range range;
    int64_t time_us = 0;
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
void peer_send_frame(peer_connection& peer, uint8_t type, const uint8_t* payload, size_t length);

// ---------------------------------------------------------------------------
// Commands. Each sends its frame and waits for its answer, serving file
// requests meanwhile.

struct banner_result {
    peer_status status = PEER_TIMEOUT;
    banner_info banner;
};
// Waits for the banner, then pumps for settle_ms more: the server discards
// its input until it has switched the line speed.
banner_result peer_wait_banner(peer_connection& peer, int timeout_ms, int settle_ms = 50);

struct open_result {
    peer_status status = PEER_TIMEOUT;
    bool opened = false;        // MSG_TRACK_LIST came (else MSG_OPEN_ERROR)
    uint8_t error_code = 0;     // of MSG_OPEN_ERROR
    std::vector<track_info> tracks;
    std::vector<uint8_t> payload;
    int64_t elapsed_us = 0;
    uint64_t file_requests = 0;  // made during this open
    uint64_t file_bytes = 0;     // served during this open
};
// Announces the size of the loaded image. timeout_ms is the longest silence:
// the open fails with PEER_TIMEOUT once nothing has been read or written for
// that long, however long a busy open takes.
open_result peer_open(peer_connection& peer, int timeout_ms);
open_result peer_open_size(peer_connection& peer, uint32_t announced_size, int timeout_ms);

struct sector_reply {
    peer_status status = PEER_TIMEOUT;
    uint8_t status_byte = 0;  // SECTOR_STATUS_DATA or SECTOR_STATUS_AUDIO
    std::array<uint8_t, RAW_SECTOR_BYTES> data{};
    int64_t time_us = 0;      // arrival
};
sector_reply peer_read_sector(peer_connection& peer, int32_t sector, bool gap_fill, int timeout_ms);

// Sends one request per sector, keeping at most window in flight, and
// collects one reply per request in order (timeout_ms per reply). Stops at the
// first failure, whose status it returns; out holds the replies that came.
// Keep window at 7 or less: the server queues 7 commands; beyond them it reads
// on only while it fetches image data, holds 4,096 more and drops the rest.
// With gap_fill, a request that fills a gap has more than one reply; use
// peer_wait_sector for those.
peer_status peer_read_sectors(peer_connection& peer, const std::vector<int32_t>& sectors,
                              size_t window, bool gap_fill, int timeout_ms,
                              std::vector<sector_reply>& out);

// Takes one sector reply (for requests sent by hand, or gap-fill extras).
sector_reply peer_wait_sector(peer_connection& peer, int timeout_ms);

struct flush_result {
    peer_status status = PEER_TIMEOUT;
    uint8_t tag = 0;
    std::vector<peer_unit> before;  // units that came ahead of the acknowledgement
};
flush_result peer_flush(peer_connection& peer, uint8_t tag, int timeout_ms);

struct stats_result {
    peer_status status = PEER_TIMEOUT;
    std::array<uint8_t, STATS_REPLY_BYTES> raw{};
    server_stats stats;
};
stats_result peer_stats(peer_connection& peer, int timeout_ms);

// The least time a line of baud needs for one sector read queued when the
// file request log held log_from entries and answered at reply_us: the request,
// each file request made after it whose answer could have arrived before the
// reply began (later ones, such as a prefetch asked for just before the
// reply, did not delay it), and the reply. 0 when baud is 0.
double physical_read_us(const peer_connection& peer, size_t log_from, int64_t reply_us, uint32_t baud);

// Sends MSG_QUIT and waits until it is written.
peer_status peer_quit(peer_connection& peer, int timeout_ms);
