// tool.h — what the kalvo-host commands share: options, the session with the server, exit codes,
// reading sectors in windows, and the readable names of protocol values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chd.h"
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

struct progress;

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

struct opened_image {
    open_result result;
    std::string error;  // transport failure or file problem, when result.status is not PEER_OK
};

// Loads the image file into the connection and opens it on the server.
opened_image open_image_on_server(const tool_options& options, session& s, const std::string& path);

// What the image's header shows the server could not open, printed: EXIT_OPEN_ERROR, or EXIT_USAGE
// when the file cannot be read here; EXIT_OK when nothing. Every image command asks it first, so
// one cause has one exit status whatever the command.
int check_image_first(const std::string& image);

// The start of every image command: the session, a statistics baseline when reports are wanted,
// and the open. Prints what went wrong. A refused image gives EXIT_OPEN_ERROR, reported here
// unless the caller reports it itself (then EXIT_OK, and opened.result.opened tells).
int start_image_command(const tool_options& options, session& s, const std::string& image,
                        opened_image& opened, bool caller_reports_refusal = false);

// The end of every command: the --stats report (into json, or printed), then json itself when
// --json. Returns code, or EXIT_TRANSPORT when the report failed.
int finish_command(const tool_options& options, session& s, nlohmann::json& json, int code);

// Terminal progress line on standard error (quiet when it is not a terminal): drawn at once,
// redrawn at least every 200 ms while sectors come or the line is waited on, never wider than the
// terminal, drawn again when the terminal's size changes. Other lines go above it
// (progress_print), as apt and cargo keep their bars at the bottom.
struct progress {
    bool enabled = false;
    bool terminal = false;  // standard error is one: the line is cleared, and sized to it
    uint64_t total = 0;
    uint64_t done = 0;
    int64_t start_us = 0;
    int64_t last_draw_us = 0;
    size_t drawn_width = 0;  // columns of the line on the screen; 0: none
    std::string label;
};
// Whether a progress display is drawn: on a terminal unless --quiet, or with --progress.
bool progress_wanted(const tool_options& options);
progress make_progress(const tool_options& options, const std::string& label, uint64_t total);
void progress_advance(progress& bar, uint64_t count);
// Redraws when 200 ms have passed or the terminal changed size (rate and time left move on).
void progress_tick(progress& bar);
// A line of text above the bar, the bar drawn again under it.
void progress_print(progress* bar, const std::string& line);
void progress_finish(progress& bar);
// Takes the bar off the screen for lines written directly; the next tick draws it again.
void progress_erase(progress* bar);
// The one line a bar is drawn as, for a width in columns (at most width characters).
std::string progress_line(const progress& bar, int64_t now_us, size_t width);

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
// A count of sectors as a structure: {"minutes", "seconds", "frames"}, as MM:SS:FF counts them.
nlohmann::json msf_json(int64_t sectors);
std::string stats_table(const server_stats& stats);
std::string stats_line(const server_stats& stats);  // one line for the live view
// stats --watch: one row a report under a header (the time comes before the row).
extern const char* const STATS_ROW_LEGEND;
extern const char* const STATS_ROW_HEADER;
std::string stats_row(const server_stats& stats);

nlohmann::json banner_json(const session& s);
std::string banner_text(const session& s);
// The server and the line, as one line: "server: KALVO protocol 15.3, ...; line: ...".
std::string connection_text(const tool_options& options, const session& s);
// With a progress display, the connection line on standard error before any transfer.
void show_connection(const tool_options& options, session& s);
// For a command's summary: the connection line and a newline, unless it was shown already.
std::string summary_connection(const tool_options& options, const session& s);

// Whether a failure shows the server restarted: a new banner, bytes that form no unit (a banner
// at the line's old speed), or on a real line silence (a banner lost whole).
bool restart_suspected(const session& s, peer_status status);

// Gets over a restart: waits until the line is quiet, opens the image again and checks its track
// list, saying so on standard error. False (and the reason printed) when that fails.
bool recover_from_restart(const tool_options& options, session& s, peer_status status);

// Gets over any fault a read ends with: a restart as above; on a spawned server, which never
// restarts unseen, a reply that failed its check or bytes out of step only wait for a quiet line.
// False when the fault is none of these or the recovery failed.
bool recover_from_fault(const tool_options& options, session& s, peer_status status);

// A statistics report, asked again once after a restart.
stats_result session_stats(const tool_options& options, session& s);

// The version of kalvo-host's JSON shapes, in every object it prints.
constexpr int JSON_SCHEMA = 2;

// With --json: every "kalvo-host: ..." message on standard error is also kept, so that a command
// that fails without printing its result can still answer a script with an error object.
void capture_failure_messages();
// After a command: the error object for its failure when it printed no result.
void report_json_failure(int code);
// A command's result object went out (finish_command).
void note_json_result();
// {"schema":2,"error":{"code":code,"message":message}} on standard output.
void print_json_error(int code, const std::string& message);

// What a failure of the line says: on a line that never answered, the same words whatever the
// command (no server answered, or what came instead, its first bytes shown); else what failed
// and how, with the last bytes when they formed no unit. The bytes go to the trace too.
std::string line_failure(const tool_options& options, session& s, const std::string& what,
                         peer_status status);
// Prints line_failure and returns EXIT_TRANSPORT.
int transport_failure(const tool_options& options, session& s, const std::string& what,
                      peer_status status);
// Bytes as a person reads them: printable runs quoted, the rest in hex ("0D 0A \"login: \"").
std::string bytes_text(const std::string& bytes);

// The commands.
int run_info(const tool_options& options, const std::string& image);
struct read_options {
    std::string out_bin;
    std::string out_cue;
    bool raw = false;  // every data track as 2,352-byte sectors
    bool keep_partial = false;   // on a failure, keep the temporary files under their partial names
    bool allow_damaged = false;  // sectors not served (a damaged hunk) still give a copy and exit 0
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
// What in an image file's header keeps the server from opening it, found before any of it
// crosses the line. what is "" when nothing does.
struct image_problem {
    std::string what;        // e.g. "not a CHD file", "uses codec cdzs, which ..."
    uint8_t open_error = 0;  // the open error the server would answer
    bool local = false;      // the file itself cannot be read here
};
image_problem check_image_header(const std::string& path);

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
    bool random_given = false;  // an explicit --random beyond the disc is refused; 500 is cut to it
    bool no_sequential = false;
};
int run_bench(const tool_options& options, const std::string& image, const bench_options& bo);
// The serial adapters under /dev/serial/by-id (KALVO_SERIAL_BY_ID names another directory).
int run_devices(const tool_options& options);

struct line_options {
    std::vector<std::string> command;  // the host under test; empty: our standard input and output
};
// A paced line (--baud, --drop, --corrupt) between a host under test and --spawn or --device;
// exits with the host's status.
int run_line(const tool_options& options, const line_options& lo);

// A CHD file on this machine, open with the CHD library (local_chd.cpp).
struct local_chd {
    FILE* stream = nullptr;
    core_file file{};
    chd_file* chd = nullptr;
    local_chd() = default;
    ~local_chd();
    local_chd(const local_chd&) = delete;
    local_chd& operator=(const local_chd&) = delete;
};
// The library's answer; CHDERR_FILE_NOT_FOUND when the file cannot be opened at all.
chd_error open_local_chd(const std::string& path, local_chd& image);

// The image's own frames, decoded here with the CHD library (damage.cpp): what a sector the
// server answered as not served should have been.
class local_image {
public:
    local_image() = default;
    local_image(const local_image&) = delete;
    local_image& operator=(const local_image&) = delete;
    bool open(const std::string& path, std::string& error);
    // The stored bytes of a frame (2,352 of sector, then subcode), or null when its hunk does not
    // decode here (a CRC or codec failure) or lies beyond the image.
    const uint8_t* frame(uint64_t index);

private:
    local_chd image;
    uint32_t hunk_bytes = 0, unit_bytes = 0, hunks = 0;
    int64_t cached_hunk = -1;
    bool cached_ok = false;
    std::vector<uint8_t> hunk;
};

// The replies of a command that reads without comparing (bench, stats) that came in the
// not-served form while their hunks do not decode on this machine either: the CHD file itself is
// damaged (damage.cpp).
class damage_watch {
public:
    bool open(const std::string& image, std::string& error);
    void note(int32_t sector, const sector_reply& reply);
    size_t count() const { return damaged; }
    // Says what was found on standard error; EXIT_DAMAGED when anything, else EXIT_OK.
    int report(const std::string& image) const;

private:
    host::disc_model own;
    size_t damaged = 0;
    std::vector<std::string> first;
};

// Outputs and inputs (output.cpp).
struct named_path {
    const char* role;  // "--out", "the image", ...
    std::string path;  // "-" is standard output
};
// Refuses (a message, EXIT_USAGE) an output that is an input or another output, compared by device
// and inode, or for a new file by its directory's and its name; standard output redirected into an
// input too.
int check_paths(const std::vector<named_path>& inputs, const std::vector<named_path>& outputs);
// Refuses an image of MAX_IMAGE_BYTES or more, with the reason.
int check_image_size(const std::string& image);
// A command's checks before any traffic: the size of the input named "the image", and the outputs
// given plus --trace against the inputs and each other; an output that is an existing regular
// file is refused unless --force.
int check_command_paths(const tool_options& options, const std::vector<named_path>& inputs,
                        std::vector<named_path> outputs = {});
// Notes a write failure (the first one is kept and printed at once).
void note_write_error(const std::string& what, int error);
bool write_failed();
// Flushes standard output; after a noted write failure, code becomes EXIT_WRITE (failures of
// other kinds keep their own code). main's last word.
int finish_output(int code);
// Prints text to standard output and flushes it; EXIT_WRITE when that fails.
int print_stdout(const std::string& text);
// The spawned server, killed by the signal handler when a signal ends the tool.
void set_signal_server(pid_t pid);

// The files of a copy, written to "TARGET.partial-XXXXXX" beside each target and renamed to the
// targets by commit; removed on destruction or a signal unless committed (or kept with
// keep_partial). "-" is standard output, and the process's standard output goes to standard error
// from then on; it and an existing target that is not a regular file (a device, a FIFO) are written
// as they are, not renamed over.
class output_files {
public:
    output_files() = default;
    ~output_files();
    output_files(const output_files&) = delete;
    output_files& operator=(const output_files&) = delete;
    // Its index, or -1. A regular file it replaces lends the new one its permission bits.
    int add(const std::string& target, std::string& error);
    void keep_partial(bool keep);
    bool write(int index, const void* bytes, size_t length);  // notes a failure
    bool commit();   // fsync, close and rename every file; notes a failure
    void discard();  // closes and removes (or keeps) what is not committed

private:
    struct output_file {
        std::string target, temp;
        int fd = -1;
        int slot = -1;
        bool is_stdout = false;
        bool is_stream = false;  // standard output or an existing file that is not regular
        bool failed = false;
    };
    std::vector<output_file> files;
    bool committed = false;
    bool keep_on_failure = false;
};

// The sector numbers from first up to (not including) end.
std::vector<int32_t> sector_range(int32_t first, int32_t end);

}  // namespace tool
