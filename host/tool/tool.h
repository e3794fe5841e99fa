// tool.h — what the kalvo-host commands share: options, the session with the server, exit codes,
// reading sectors in windows, and the readable names of protocol values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/disc_model.h"
#include "host/peer.h"
#include "host/spawn.h"

namespace tool {

enum exit_code : int {
    EXIT_OK = 0,
    EXIT_MISMATCH = 1,
    EXIT_USAGE = 2,
    EXIT_TRANSPORT = 3,
    EXIT_OPEN_ERROR = 4,
};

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
    int timeout_ms = 10000;     // per answer
    int banner_ms = -1;         // -1: wait for the banner on a spawned server only
    bool quiet = false;         // no progress bar even on a terminal
    bool progress = false;      // the progress bar even when standard error is no terminal
    bool quit = false;          // send MSG_QUIT at the end on --device too (always on --spawn)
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
    int64_t next_watch_us = 0;
    bool quit_at_close = false;  // on --device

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

struct opened_image {
    open_result result;
    std::string error;  // transport failure or file problem, when result.status is not PEER_OK
};

// Loads the image file into the connection and opens it on the server.
opened_image open_image_on_server(const tool_options& options, session& s, const std::string& path);

// The start of every image command: the session, a statistics baseline when reports are wanted,
// and the open. Prints what went wrong. A refused image gives EXIT_OPEN_ERROR, reported here
// unless the caller reports it itself (then EXIT_OK, and opened.result.opened tells).
int start_image_command(const tool_options& options, session& s, const std::string& image,
                        opened_image& opened, bool caller_reports_refusal = false);

// The end of every command: the --stats report (into json, or printed), then json itself when
// --json. Returns code, or EXIT_TRANSPORT when the report failed.
int finish_command(const tool_options& options, session& s, nlohmann::json& json, int code);

// Terminal progress line on standard error (quiet when it is not a terminal).
struct progress {
    bool enabled = false;
    uint64_t total = 0;
    uint64_t done = 0;
    int64_t start_us = 0;
    int64_t last_draw_us = 0;
    std::string label;
};
progress make_progress(const tool_options& options, const std::string& label, uint64_t total);
void progress_advance(progress& bar, uint64_t count);
void progress_finish(progress& bar);

// Reads the sectors in order, window requests in flight, handing each reply to on_reply (which
// returns false to stop). Between batches it runs the live statistics view. Returns the first
// failure's status.
using reply_handler = std::function<bool(int32_t sector, const sector_reply& reply)>;
peer_status read_sectors(const tool_options& options, session& s,
                         const std::vector<int32_t>& sectors, progress* bar,
                         const reply_handler& on_reply);

// Live statistics: a report now if the watch interval has passed, printed to standard error.
void stats_watch_tick(const tool_options& options, session& s, bool force = false);

// A first report that clears the server's period counters, so the next one covers this run.
void stats_baseline(session& s, const tool_options& options);

// The report after a command (--stats): printed, or added to json as "stats".
int report_final_stats(const tool_options& options, session& s, nlohmann::json* json);

// Names of protocol values.
std::string open_error_meaning(uint8_t code);
const char* hw_status_meaning(uint8_t status);
const char* uart_kind_name(uint8_t kind);

nlohmann::json stats_json(const server_stats& stats);
std::string stats_table(const server_stats& stats);
std::string stats_line(const server_stats& stats);  // one line for the live view

nlohmann::json banner_json(const session& s);
std::string banner_text(const session& s);

// The version of kalvo-host's JSON shapes, in every object it prints.
constexpr int JSON_SCHEMA = 1;

// With --json: every "kalvo-host: ..." message on standard error is also kept, so that a command
// that fails without printing its result can still answer a script with an error object.
void capture_failure_messages();
// After a command: the error object for its failure when it printed no result.
void report_json_failure(int code);
// A command's result object went out (finish_command).
void note_json_result();
// {"schema":1,"error":{"code":code,"message":message}} on standard output.
void print_json_error(int code, const std::string& message);

// Prints a transport failure and returns EXIT_TRANSPORT.
int transport_failure(const std::string& what, peer_status status);

// The commands.
int run_info(const tool_options& options, const std::string& image);
struct read_options {
    std::string out_bin;
    std::string out_cue;
    bool raw = false;  // every data track as 2,352-byte sectors
};
int run_read(const tool_options& options, const std::string& image, const read_options& ro);

// One CD track as the image's metadata describes it.
struct image_track {
    std::string type;  // chdman's TYPE, e.g. "MODE2_FORM1"
    int frames = 0;    // stored frames, a stored pregap included
    int pregap = 0;
    bool pregap_stored = false;  // PGTYPE begins with 'V'
    int postgap = 0;
};
// Reads the CD track metadata of a local CHD file; false (error says why) when it has none.
bool read_image_tracks(const std::string& path, std::vector<image_track>& tracks, std::string& error);
// The replies the image's own decode here implies, for verify without a reference; false (error
// says why) when the file is no CD image this machine can decode.
bool load_image_model(const std::string& path, host::disc_model& model, std::string& error);
struct verify_options {
    size_t random = 0;
    size_t max_report = 20;
    bool no_sequential = false;
};
int run_verify(const tool_options& options, const std::string& image, const std::string& cue,
               const verify_options& vo);
struct stats_options {
    std::string image;      // optional: open it and read it while reporting
    int64_t sectors = -1;   // how many to read first; -1: the whole disc
    double watch = 0;
    int count = 0;          // reports in watch mode; 0: until interrupted
};
int run_stats(const tool_options& options, const stats_options& so);
struct bench_options {
    size_t random = 500;
    bool no_sequential = false;
};
int run_bench(const tool_options& options, const std::string& image, const bench_options& bo);
// The serial adapters under /dev/serial/by-id (KALVO_SERIAL_BY_ID names another directory).
int run_devices(const tool_options& options);

// The sector numbers from first up to (not including) end.
std::vector<int32_t> sector_range(int32_t first, int32_t end);

}  // namespace tool
