// bench_e2e.cpp — the real server against the host library, timed.
//
// Three measurements, one table row each: sequential full-disc reads over an
// unpaced pseudo-terminal per codec (sectors per second and the server's CPU
// time per sector from /proc/PID/stat); the same at a paced 3,000,000 baud
// against the line's ceiling, plus random reads whose latency is compared with
// the time the line needs for the bytes each one moved; and opening a 99-track
// disc, then opening it again. A MODE1/2048 disc read many times over gives the
// server's CPU per cooked sector.

#include "host/disc_model.h"
#include "host/peer.h"
#include "host/spawn.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Serial framing costs 10 bits a byte, so this rate carries 300,000 bytes/s. With 2,353 bytes in a
// sector reply (18,824 for 8 frames) the ceiling is about 127.5 sectors/s, the figure the paced
// rows are held against.
constexpr uint32_t PACED_BAUD = 3000000;
// Shared by the whole-disc reads and the damage row. The compare part passes its own window as a
// parameter that hides this one, so --window leaves those rows alone.
size_t window = 6;  // --window; the server queues 7
constexpr int REPLY_TIMEOUT_MS = 20000;
// Null means tracing is off. Once main has opened it, it stays open for the rest of the run, since
// one session after another appends to it.
FILE* trace_file = nullptr;  // --trace: every unit of every session

// One server process and the host end that talks to it. Whoever starts a session must also end it,
// even when the start failed, because the process may already be running by then.
struct session {
    spawn_result started;
    peer_connection peer;
};

// A pty buffers some 64 KiB of the server's output, 200 ms of a 3 Mbaud
// line, where a UART driver holds about 4 KiB; small_buffer paces over pipes
// of one page each instead, so the server's writes block as they would there.
// --callgrind: the mode1 row runs the server under valgrind's callgrind and
// counts its instructions, a figure that does not move with the machine's load.
bool use_callgrind = false;
// Doubles as a switch: while it is not empty, start_session wraps the server in valgrind.
// callgrind_instructions sets it before a start and clears it afterwards, so the other rows run
// the server directly.
std::string callgrind_out;  // the output file of the session being started

// Spawns a server, attaches the host to it, loads the image and waits for the banner. A baud of 0
// means unpaced. On false the session can be half built (a live process with no banner yet), so
// callers still run the shutdown steps before they return.
bool start_session(const std::string& server, const std::string& image, uint32_t baud,
                   session& s, std::string& error, bool small_buffer = false)
{
    spawn_options options;
    options.server_path = server;
    if (!callgrind_out.empty()) {
        // Valgrind becomes the spawned program and the real server its last argument, so the rest
        // of the session code needs no special case.
        options.server_path = "/usr/bin/valgrind";
        options.args = {"--tool=callgrind", "--callgrind-out-file=" + callgrind_out, server};
    }
    if (small_buffer) {
        // Both settings belong together: the one-page buffer size is meant for the pipe transport,
        // in place of the pseudo-terminal used otherwise.
        options.transport = SPAWN_PIPES;
        options.pipe_buffer_bytes = 4096;
    }
    s.started = spawn_server(options);
    if (!s.started.ok) {
        error = s.started.error;
        return false;
    }
    // The baud and the trace hook are in place before the peer is attached, so the start-up
    // exchange already runs under them.
    s.peer.baud = baud;
    if (trace_file) {
        // The origin is captured by value because the hook outlives this block. Each session takes
        // its own, so times in a trace file with several sessions start again with each one.
        const int64_t origin = peer_now_us();
        s.peer.trace = [origin](const trace_record& r) {
            fprintf(trace_file, "%s\n", format_trace(r, origin).c_str());
        };
    }
    // Order matters here: the short circuit keeps the image from being loaded on a peer that
    // failed to attach.
    if (!peer_attach(s.peer, s.started.server.read_fd, s.started.server.write_fd) ||
        !peer_load_image(s.peer, image, &error))
        return false;
    // A server under callgrind starts many times slower, hence 60 s in place of 5 s for the
    // banner.
    const banner_result banner = peer_wait_banner(s.peer, callgrind_out.empty() ? 5000 : 60000);
    if (banner.status != PEER_OK) {
        error = std::string("banner: ") + peer_status_name(banner.status);
        return false;
    }
    return true;
}

// Asks the server to quit, gives it up to 2 s to exit, and cleans up last, when its exit has been
// waited for. Figures that come from /proc must be read before this call, while the process still
// exists.
void end_session(session& s)
{
    peer_quit(s.peer, 2000);
    wait_server(s.started.server, 2000);
    spawn_cleanup(s.started.server);
}

// utime + stime of the process, in microseconds.
int64_t cpu_us(pid_t pid)
{
    // The counters cover the threads of the whole process and advance in clock ticks. With the
    // usual 100 ticks a second one tick is 10,000 us, so short reads give a coarse figure.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses as the second field and may itself hold spaces or
    // parentheses, so counting fields is reliable only after the last closing one.
    const size_t close = text.rfind(')');
    // A process that is gone gives an empty text and ends here with 0.
    if (close == std::string::npos)
        return 0;
    // Skipping two characters passes the parenthesis and the space after it, which puts the stream
    // at field 3, the process state.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Reads past fields 3 to 13, eleven of them, so that the next two are utime (14) and stime
    // (15).
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
}

// Every cell is finished text. The verdict is decided where the row is made, and printing just
// lays the cells out.
struct row {
    std::string name, result, target, verdict;
};
// Rows gather here in the order the parts ran and are printed together by print_table at the end.
std::vector<row> table;

// Both value cells hold a formatted min / median / max, or "-" when no run of that server gave a
// sample.
struct compare_row {
    std::string name, before, after;
};
std::vector<compare_row> compare_table;

// Stores the row and echoes it to stderr as progress, which keeps stdout free for the final
// tables. The echo reads from table.back() because the arguments have been moved from by then.
void add_row(std::string name, std::string result, std::string target = "-", std::string verdict = "")
{
    table.push_back({std::move(name), std::move(result), std::move(target), std::move(verdict)});
    fprintf(stderr, "  %s: %s\n", table.back().name.c_str(), table.back().result.c_str());
}

// All values travel as double, so formats must use %f conversions and counts are cast and shown
// with %.0f. A format may use fewer than three values, as printf ignores the surplus. Text beyond
// 159 characters is cut.
std::string fmt(const char* format, double a, double b = 0, double c = 0)
{
    char text[160];
    snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The forward declaration is enough for a reference to an array of spread. The function body needs
// the complete type and so stands after it.
struct spread;
void add_compare_row(std::string name, const std::array<spread, 2>& values, const char* format);

// Takes the largest track end, whatever order the tracks come in. Callers use it as an exclusive
// bound: an end of 1,000 means sectors 0 to 999. With no tracks it is 0, and the read loops do
// nothing.
int32_t disc_end(const open_result& opened)
{
    int32_t end = 0;
    for (const track_info& t : opened.tracks)
        end = std::max(end, t.end);
    return end;
}

// The default state is a failed read with no sectors. After a read that stopped early, ok is false
// but sectors still counts the replies that came, which the failure row reports.
struct sequential_result {
    bool ok = false;
    size_t sectors = 0;
    double seconds = 0;
    double cpu_us_per_sector = 0;
    double file_bytes_per_request = 0;  // what one hunk costs the inbound direction
};

// passes > 1 reads the disc that many times over, for a CPU figure finer than
// the clock tick on a short disc.
sequential_result read_whole_disc(session& s, int passes = 1)
{
    // Opens the disc, then reads it in one call with several requests in flight. The counters are
    // sampled after the open, so its cost stays out of the per-sector figures.
    sequential_result r;
    const open_result opened = peer_open(s.peer, REPLY_TIMEOUT_MS);
    if (opened.status != PEER_OK || !opened.opened)
        return r;
    const int32_t end = disc_end(opened);
    std::vector<int32_t> sectors;
    // The passes are laid end to end in one list, so the request window stays filled across the
    // seam between two passes. A disc of 1,000 sectors read 20 times becomes 20,000 requests.
    for (int pass = 0; pass < passes; ++pass)
        for (int32_t i = 0; i < end; ++i)
            sectors.push_back(i);
    std::vector<sector_reply> replies;
    // Reserved up front so that growing the vector does not fall into the timed stretch.
    replies.reserve(sectors.size());
    const pid_t pid = s.started.server.pid;
    // CPU time and counters are sampled outside the wall-clock interval, so reading /proc does not
    // lengthen the measured seconds.
    const int64_t cpu_before = cpu_us(pid);
    const uint64_t requests_before = s.peer.counters.file_requests;
    const uint64_t bytes_before = s.peer.counters.file_bytes_served;
    const int64_t start = peer_now_us();
    const peer_status status = peer_read_sectors(s.peer, sectors, window, false, REPLY_TIMEOUT_MS, replies);
    r.seconds = (peer_now_us() - start) / 1e6;
    r.sectors = replies.size();
    // The divisor is at least 1, so a read that brought no reply gives a number and not a division
    // by zero.
    r.cpu_us_per_sector = double(cpu_us(pid) - cpu_before) / std::max<size_t>(1, r.sectors);
    // Uses the growth of both counters over the read. If 40 more requests brought 400,000 more
    // bytes, the result is 10,000 bytes a request. With no new request the divisor is 1.
    r.file_bytes_per_request = double(s.peer.counters.file_bytes_served - bytes_before) /
                               double(std::max<uint64_t>(1, s.peer.counters.file_requests - requests_before));
    r.ok = status == PEER_OK;
    return r;
}

// One row: the whole disc read passes times, unpaced, with the server's CPU per sector.
void sequential_row(const std::string& server, const std::string& image, const std::string& name, int passes)
{
    // A failure to start and a failure to read each become a row of their own, so one bad image
    // does not stop the rows after it.
    session s;
    std::string error;
    if (!start_session(server, image, 0, s, error)) {
        add_row(name, "not run: " + error);
        end_session(s);
        return;
    }
    // The session ends before the result is looked at, so both outcomes below share one shutdown.
    const sequential_result r = read_whole_disc(s, passes);
    end_session(s);
    if (!r.ok) {
        add_row(name, fmt("failed after %.0f sectors", double(r.sectors)));
        return;
    }
    add_row(name, fmt("%.0f sectors/s, %.1f us server CPU per sector (%.0f sectors)",
                      r.sectors / r.seconds, r.cpu_us_per_sector, double(r.sectors)));
}

// Each name selects one image of the same fixture set, for example disc-cdzl.chd, and each gets a
// fresh server, so no row profits from another's cached data.
void bench_codecs(const std::string& server, const std::string& fixtures)
{
    for (const char* codec : {"cdzl", "cdlz", "cdfl", "default", "none"})
        sequential_row(server, fixtures + "/chd/disc-" + codec + ".chd",
                       std::string("sequential, pty unpaced, ") + codec, 1);
}

// Damage that passes the frame checksum on 2% of the file-data frames: whole
// discs read unpaced, each by a fresh server (a server that had read the disc
// would answer it from its chunk cache), until damage_sectors sectors came.
// A damaged hunk is fetched again while the host answers; one whose every
// attempt was damaged is answered as not served. Counted per 100,000 sectors.
uint64_t damage_sectors = 100000;  // --damage-sectors

void bench_damage(const std::string& server, const std::string& fixtures)
{
    const char* name = "sequential, pty unpaced, default, 2% of file data damaged (checksum valid)";
    host::disc_model model;
    std::string error;
    // The model yields the correct reply for every sector and is loaded once, before any server
    // runs. Without it damage could not be told from good data.
    if (!model.load(fixtures + "/disc.cue", error)) {
        add_row(name, "not run: " + error);
        return;
    }
    uint64_t read = 0, not_served = 0, wrong = 0, sessions = 0;
    double seconds = 0;
    // Whole sessions are counted, so the last one can carry the total past damage_sectors. The
    // rates below divide by the sectors that came, not by the number asked for.
    while (read < damage_sectors) {
        session s;
        // Seeds run 1000, 1001, 1002 and so on: each session meets different damage, while a
        // second run of the benchmark repeats the same series.
        s.peer.seed = 1000 + sessions++;
        if (!start_session(server, fixtures + "/chd/disc-default.chd", 0, s, error)) {
            add_row(name, "not run: " + error);
            end_session(s);
            return;
        }
        // Faults begin after the banner and before the open, so start-up is undisturbed but the
        // open is exposed. The timed stretch includes that open.
        s.peer.faults.corrupt_valid = 0.02;
        const int64_t start = peer_now_us();
        const open_result opened = peer_open(s.peer, REPLY_TIMEOUT_MS);
        std::vector<int32_t> sectors;
        // An open that failed leaves the list empty. The session then adds its time but no
        // sectors.
        for (int32_t i = 0; opened.opened && i < disc_end(opened); ++i)
            sectors.push_back(i);
        std::vector<sector_reply> replies;
        peer_read_sectors(s.peer, sectors, window, false, REPLY_TIMEOUT_MS, replies);
        seconds += (peer_now_us() - start) / 1e6;
        end_session(s);
        // Replies are matched to requests by position, so replies[i] must answer sectors[i].
        // Sectors without a reply, after a read that stopped, are not judged.
        for (size_t i = 0; i < replies.size(); ++i) {
            uint8_t expected[SECTOR_REPLY_BYTES];
            // The expected buffer holds the status byte first and the sector data from index 1,
            // which is why the comparison below starts at expected + 1.
            if (!model.expected_reply(sectors[i], expected, error)) {
                add_row(name, "not run: " + error);
                return;
            }
            // A reply counts as good when both its status and every data byte match the model.
            if (replies[i].status_byte == expected[0] &&
                std::equal(replies[i].data.begin(), replies[i].data.end(), expected + 1))
                continue;
            const host::model_track& track = model.tracks()[size_t(model.track_of(sectors[i]))];
            // The conditional picks one of the two counters and the increment applies to it. A
            // reply in the not-served form is an honest refusal; any other difference is wrong
            // data, for which the target allows none.
            ++(host::is_not_served_form(sectors[i], track, replies[i].data.data()) ? not_served : wrong);
        }
        read += replies.size();
        // An open that damage failed, or a read that stopped, still counts its session.
        if (replies.size() < sectors.size() || !opened.opened)
            fprintf(stderr, "  damage: session %llu stopped after %zu sectors\n", (unsigned long long)sessions,
                    replies.size());
    }
    // The verdict avoids a division: not_served * 1e5 <= read is the same as at most 1 in 100,000.
    // With 200,000 sectors read, 2 refusals pass and 3 miss, and a single wrong sector misses
    // whatever the rest.
    add_row(name,
            fmt("%.1f not served per 100,000 sectors, %.0f wrong (%.0f sectors)", not_served * 1e5 / double(read),
                double(wrong), double(read)) +
                fmt(", %.0f sectors/s", double(read) / seconds),
            "<= 1 not served per 100,000, 0 wrong", not_served * 1e5 <= double(read) && wrong == 0 ? "ok" : "MISSED");
}

// The cost of assembling cooked sectors: a MODE1/2048 disc (2,048 stored bytes
// a sector, sync, header, EDC and ECC generated) read 20 times unpaced.
void bench_mode1_cpu(const std::string& server, const std::string& fixtures)
{
    sequential_row(server, fixtures + "/chd/iso.chd", "sequential, pty unpaced, iso (MODE1/2048) x20", 20);
}

// Instructions the server ran in a session that read the disc passes times.
uint64_t callgrind_instructions(const std::string& server, const std::string& image,
                                const std::string& work, int passes, size_t& sectors)
{
    // Must be set before start_session, which reads it. The pass count in the name keeps the two
    // runs' files apart, callgrind.1 and callgrind.6.
    callgrind_out = work + "/callgrind." + std::to_string(passes);
    session s;
    std::string error;
    bool started = start_session(server, image, 0, s, error);
    sequential_result r;
    if (started)
        r = read_whole_disc(s, passes);
    // The same steps as end_session but with a longer wait. The output file is read below, so the
    // process has to finish writing it first.
    peer_quit(s.peer, 2000);
    wait_server(s.started.server, 60000);  // callgrind writes its counts at exit
    spawn_cleanup(s.started.server);
    // The path is copied before the global is cleared. The clearing comes ahead of the early
    // return, so a failed run cannot leave valgrind switched on for later sessions.
    const std::string out = callgrind_out;
    callgrind_out.clear();
    sectors = r.sectors;
    // A result of 0 stands for failure, and the caller tests for it.
    if (!r.ok)
        return 0;
    std::ifstream in(out);
    std::string line;
    // Takes the first line that begins with either label. For "totals: 123456" the text after the
    // first space gives 123456, and stoull stops at the end of that number.
    while (std::getline(in, line))
        if (line.rfind("totals: ", 0) == 0 || line.rfind("summary: ", 0) == 0)
            return std::stoull(line.substr(line.find(' ') + 1));
    return 0;
}

// The marginal cost of a sector: two sessions that differ only in how many
// times they read the disc, so the open and the start-up cancel out.
void bench_mode1_instructions(const std::string& server, const std::string& fixtures,
                              const std::string& work)
{
    const std::string name = "iso (MODE1/2048), server instructions per sector (callgrind)";
    const std::string image = fixtures + "/chd/iso.chd";
    size_t few = 0, many = 0;
    // One pass against six: for a disc of N sectors the difference is the work of 5N sectors, with
    // the start-up, the open and the exit in both counts.
    const uint64_t ir_few = callgrind_instructions(server, image, work, 1, few);
    const uint64_t ir_many = callgrind_instructions(server, image, work, 6, many);
    // Checked before the subtraction because the counts are unsigned and their difference is the
    // divisor. Equal sector counts would divide by zero.
    if (ir_few == 0 || ir_many == 0 || many <= few) {
        add_row(name, "not run: valgrind failed");
        return;
    }
    add_row(name, fmt("%.0f instructions a sector (%.0f sectors)",
                      double(ir_many - ir_few) / double(many - few), double(many - few)));
}

// Runs one image through the paced line and compares the rate with what the line could carry. The
// small_buffer variant changes the transport and leaves the rest as it is.
void bench_paced_sequential(const std::string& server, const std::string& fixtures,
                            const char* image, bool small_buffer)
{
    session s;
    std::string error;
    const std::string name = std::string("sequential, 3 Mbaud paced, ") +
                             (small_buffer ? "4 KiB pipes" : "pty") + ", " + image;
    if (!start_session(server, fixtures + "/chd/" + image + ".chd", PACED_BAUD, s, error, small_buffer)) {
        add_row(name, "not run: " + error);
        end_session(s);
        return;
    }
    // There is no early return on a failed read. After a failed open it gives 0 sectors in 0
    // seconds, so the row shows a rate of 0 and the verdict MISSED.
    const sequential_result r = read_whole_disc(s);
    end_session(s);
    // Counts reply bytes alone: 3,000,000 / 10 / 2,353 is about 127.5 sectors/s, and the 97%
    // target about 123.7.
    const double ceiling = PACED_BAUD / 10.0 / SECTOR_REPLY_BYTES;
    // The lower bound on the seconds keeps a read that took no time from dividing by zero.
    const double rate = r.sectors / std::max(r.seconds, 1e-9);
    // Set against the 18,824 bytes of replies that an 8-frame hunk makes.
    add_row(name, fmt("%.1f sectors/s = %.1f%% of %.1f", rate, 100 * rate / ceiling, ceiling) +
                      fmt(", %.0f file bytes a request", r.file_bytes_per_request),
            ">= 97%", r.ok && rate >= 0.97 * ceiling ? "ok" : "MISSED");
}

// Waits until no file request has come for quiet_ms: the prefetch after a
// read is over.
void settle(peer_connection& peer, int quiet_ms)
{
    // A limit of 5 s ends the wait even if requests keep coming, so a server that does not fall
    // quiet delays a measurement but cannot hang it.
    const int64_t give_up = peer_now_us() + 5000000;
    uint64_t seen = peer.counters.file_requests;
    int64_t last_change = peer_now_us();
    // The quiet period starts again with each new request. For quiet_ms = 200, 200,000 us must
    // pass since the last change.
    while (peer_now_us() < give_up && peer_now_us() - last_change < quiet_ms * 1000) {
        // The host side runs in this process, so it has to be pumped while waiting. A plain sleep
        // would leave the server's file requests unanswered and its prefetch unfinished.
        peer_pump(peer, 5);
        peer_drain_output(peer, 0);
        if (peer.counters.file_requests != seen) {
            seen = peer.counters.file_requests;
            last_change = peer_now_us();
        }
    }
}

// Reads single sectors from an idle server and divides each latency by the line time of the bytes
// it needed. A ratio near 1 means the line was the limit, not the server.
void bench_paced_random(const std::string& server, const std::string& fixtures)
{
    session s;
    std::string error;
    const std::string name = "random reads, 3 Mbaud paced, pty, default";
    if (!start_session(server, fixtures + "/chd/disc-default.chd", PACED_BAUD, s, error)) {
        add_row(name, "not run: " + error);
        end_session(s);
        return;
    }
    const open_result opened = peer_open(s.peer, REPLY_TIMEOUT_MS);
    const int32_t end = disc_end(opened);
    // The fixed seed gives the same sequence of sectors in each run on the same disc.
    std::mt19937_64 rng(7);
    std::vector<double> latency_ms, ratio;
    // Lets the work started by the open finish, so the first sample begins from an idle line like
    // the later ones.
    settle(s.peer, 200);
    for (int i = 0; i < 40 && end > 0; ++i) {
        const int32_t sector = int32_t(rng() % uint64_t(end));
        // Marks where this read's requests will begin in the log, which grows over the whole
        // session.
        const size_t log_before = s.peer.file_request_log.size();
        const int64_t start = peer_now_us();
        const sector_reply reply = peer_read_sector(s.peer, sector, false, REPLY_TIMEOUT_MS);
        // A failed read ends the sampling. The samples taken so far still make a row, with their
        // number shown as n.
        if (reply.status != PEER_OK)
            break;
        // Uses the arrival time recorded in the reply, so host work between arrival and return is
        // not counted as latency.
        const double took_ms = (reply.time_us - start) / 1000.0;
        // After a settle the first file request is the demanded hunk's
        // compressed bytes; later ones are prefetch, racing the reply.
        uint64_t hunk_bytes = 0;
        // No request ahead of the reply means the server already held the hunk. hunk_bytes then
        // stays 0 and the minimum below is that of a cached read.
        if (s.peer.file_request_log.size() > log_before &&
            s.peer.file_request_log[log_before].time_us <= reply.time_us)
            hunk_bytes = s.peer.file_request_log[log_before].range.length;
        // Rounds up to whole frames: one byte beyond a full frame makes two, and 0 bytes make
        // none, so a cached read is charged no frames.
        const uint64_t data_frames = (hunk_bytes + FILE_DATA_MAX - 1) / FILE_DATA_MAX;
        // read request 10 bytes, file request 11, 10 of framing per data frame.
        const double line_bytes = 10.0 + (hunk_bytes ? 11.0 : 0.0) + double(hunk_bytes) +
                                  10.0 * double(data_frames) + SECTOR_REPLY_BYTES;
        // Ten bits a byte again. A cached read moves 10 + 2,353 = 2,363 bytes, which takes about
        // 7.9 ms at 3 Mbaud.
        const double line_ms = line_bytes * 10.0 / PACED_BAUD * 1000.0;
        latency_ms.push_back(took_ms);
        ratio.push_back(took_ms / line_ms);
        // The next sample takes the first logged request as its own hunk, which holds once the
        // prefetch after this read is over.
        settle(s.peer, 200);
    }
    end_session(s);
    if (ratio.empty()) {
        add_row(name, "failed");
        return;
    }
    // Takes its vector by value because it sorts it. For an even count it returns the upper middle
    // value, the 21st of 40, and it needs at least one value, which the check above ensures.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The median of the separate ratios, not the ratio of two medians, since each read has its own
    // minimum.
    const double m = median(ratio);
    add_row(name, fmt("median %.1f ms, %.2fx the line time of its bytes (n=%.0f)", median(latency_ms), m,
                      double(ratio.size())),
            "<= 1.5x", m <= 1.5 ? "ok" : "MISSED");
}

// Generates a cue sheet with its tracks and converts it with chdman, which must be on the PATH.
// The path in chd is set on success alone.
bool make_99_track_chd(const std::string& gendisc, const std::string& work, std::string& chd,
                       std::string& error)
{
    const std::string dir = work + "/tracks99";
    // The && chain stops at the first step that fails and hands its status to system. The option
    // -f lets chdman replace the file of an earlier run, and the single quotes keep paths with
    // spaces whole.
    const std::string command = "mkdir -p '" + dir + "' && '" + gendisc + "' --only disc --name disc99 --tracks 99 '" +
                                dir + "' >/dev/null && chdman createcd -i '" + dir +
                                "/disc99.cue' -o '" + dir + "/disc99.chd' -f >/dev/null 2>&1";
    if (system(command.c_str()) != 0) {
        error = "could not make the 99-track disc";
        return false;
    }
    chd = dir + "/disc99.chd";
    return true;
}

void bench_open(const std::string& server, const std::string& gendisc, const std::string& work)
{
    std::string chd, error;
    if (!make_99_track_chd(gendisc, work, chd, error)) {
        add_row("open, 99 tracks", "not run: " + error);
        return;
    }
    // Unpaced first, for the cost of the open itself, then paced, for the same open with the
    // line's time added. Each has a fresh server, so the first open is a cold one both times.
    for (uint32_t baud : {0u, PACED_BAUD}) {
        const std::string line = baud ? "pty 3 Mbaud paced" : "pty unpaced";
        session s;
        if (!start_session(server, chd, baud, s, error)) {
            add_row("open, 99 tracks, " + line, "not run: " + error);
            end_session(s);
            continue;
        }
        // Both opens run in one session, so the second meets a server that has opened this disc
        // before. The difference between the two rows is what it kept.
        for (const char* which : {"open", "re-open"}) {
            settle(s.peer, 100);  // the decode of hunk 0 that an open starts is not the next open's
            const open_result r = peer_open(s.peer, REPLY_TIMEOUT_MS);
            const std::string name = std::string(which) + ", 99 tracks, " + line;
            if (r.status != PEER_OK || !r.opened) {
                add_row(name, "failed");
                continue;
            }
            add_row(name, fmt("%.1f ms, %.0f file requests, %.0f bytes", r.elapsed_us / 1000.0,
                              double(r.file_requests), double(r.file_bytes)) +
                              ", " + std::to_string(r.tracks.size()) + " tracks");
        }
        end_session(s);
    }
}

// ---------------------------------------------------------------------------
// Before and after: two server binaries side by side, each measurement
// repeated, min / median / max.

constexpr int32_t COMPARE_FIRST = 1000;  // data, mode-2 and audio sectors
// Covers sectors 1000 to 1799. At the line's ceiling the read takes about 6.3 s, which sets the
// length of each compared run.
constexpr int32_t COMPARE_SECTORS = 800;
// cold_random accepts a run only when this many reads succeeded, so the percentiles rest on equal
// sample sizes.
constexpr int COLD_READS = 40;

// The samples of one measurement for one server, one for each repeat that succeeded. Failed runs
// add nothing, so the two servers can hold different numbers of values.
struct spread {
    std::vector<double> values;
    // Sorts a copy, so the values keep their order of arrival. With no values it returns 0, which
    // bench_compare treats as having no base for a ratio.
    double median() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    // The format is for a single number and is applied three times. Values 97.1, 95.0 and 98.2
    // with "%.1f" give "95.0 / 97.1 / 98.2".
    std::string text(const char* format) const
    {
        if (values.empty())
            return "-";
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        char one[64];
        std::string out;
        for (double x : {v.front(), v[v.size() / 2], v.back()}) {
            snprintf(one, sizeof one, format, x);
            out += out.empty() ? one : std::string(" / ") + one;
        }
        return out;
    }
};

// Context switches of every thread of the process.
double context_switches(pid_t pid)
{
    // Summed over the task directory because the process's own status file reports its main thread
    // alone.
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // The deleter is pclose, so the pipe is closed and the child reaped on return. A null list,
    // when popen failed, leaves the total at 0.
    std::unique_ptr<FILE, int (*)(FILE*)> list(popen(("ls " + tasks).c_str(), "r"), pclose);
    char tid[32];
    // The width of 31 leaves room for the terminator in tid. A thread that exits after being
    // listed has no status file to open and adds nothing.
    while (list && fscanf(list.get(), "%31s", tid) == 1) {
        std::ifstream status(tasks + "/" + tid + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stod(line.substr(line.find(':') + 1));
    }
    return total;
}

// Pass the field with its colon, as in "VmRSS:", because it is matched as a prefix. stod skips the
// blanks before the number and ignores the unit after it. A missing field or process gives 0.
double status_kib(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(line.find(':') + 1));
    return 0;
}

// Counts the process's CPU time (ms), context switches and system calls with
// perf while it lives; -1 each without perf.
struct perf_counts {
    // The value -1 means not measured, which keeps it apart from a true count of 0. paced_compare
    // then stays with its /proc figures or leaves the sample out.
    double cpu_ms = -1, switches = -1, syscalls = -1;
};
// Runs perf as a child attached to the server. start goes before the stretch to be counted and
// stop after it, while the server still lives; stop also reaps the child.
struct syscall_counter {
    pid_t perf = -1;
    std::string output;
    void start(pid_t pid, const std::string& work)
    {
        output = work + "/perf-" + std::to_string(pid) + ".txt";
        perf = fork();
        if (perf == 0) {
            const std::string target = std::to_string(pid);
            // The child's own output is discarded so that it does not mix with the benchmark's
            // progress and tables. The counts go to the file named by -o.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("perf", "perf", "stat", "-x,", "-e", "task-clock,context-switches,raw_syscalls:sys_enter", "-p",
                   target.c_str(), "-o", output.c_str(), nullptr);
            // Reached only when perf could not be executed. _exit leaves without flushing the
            // stdio buffers copied from the parent, which would print their text twice.
            _exit(127);
        }
        // Runs in the parent: counting must have begun before the read starts, and perf gives no
        // signal when it is ready.
        usleep(300000);  // perf attaches
    }
    perf_counts stop()
    {
        perf_counts counts;
        // Covers a failed fork and a stop without a start. It also keeps kill from being called
        // with -1, which would signal every process the user may signal.
        if (perf <= 0)
            return counts;
        // An interrupt makes perf stat write its totals and exit. The wait has to come before the
        // file is opened, or the file could still be empty.
        kill(perf, SIGINT);
        int status = 0;
        waitpid(perf, &status, 0);
        std::ifstream in(output);
        std::string line;
        while (std::getline(in, line)) {
            // Skips blank lines, comment lines and events perf could not count, whose lines begin
            // with a bracketed note. Their fields stay at -1.
            if (line.empty() || !isdigit(line[0]))
                continue;
            // With -x, the value comes first on the line, so stod stops at the comma. The
            // task-clock value is in milliseconds.
            const double value = std::stod(line);
            if (line.find("task-clock") != std::string::npos)
                counts.cpu_ms = value;
            else if (line.find("context-switches") != std::string::npos)
                counts.switches = value;
            else if (line.find("raw_syscalls:sys_enter") != std::string::npos)
                counts.syscalls = value;
        }
        return counts;
    }
};

// The syscalls and rss_full_kib fields are filled for runs with costs alone. The others keep their
// defaults, and bench_compare reads these two only for such runs.
struct compare_run {
    double percent = 0;  // of the line's ceiling
    double cpu_us = 0, switches = 0, syscalls = -1;  // per 1000 sectors
    double rss_start_kib = 0, rss_full_kib = 0;
    double file_bytes = 0;  // image bytes the host sent for the read
};

// One paced sequential read of the compare sectors; false when it failed.
bool paced_compare(const std::string& server, const std::string& image, size_t window, bool simple_host,
                   double loss, bool costs, const std::string& work, compare_run& out)
{
    // Starts a fresh server for each call, so no run finds data cached by the one before. The
    // fields of out may be partly filled on false and are then discarded by the caller.
    session s;
    std::string error;
    if (!start_session(server, image, PACED_BAUD, s, error)) {
        end_session(s);
        return false;
    }
    s.peer.whole_answers = simple_host;
    const pid_t pid = s.started.server.pid;
    // Read before the open, so it shows the server's memory with no disc data in use yet.
    out.rss_start_kib = status_kib(pid, "VmRSS:");
    const open_result opened = peer_open(s.peer, REPLY_TIMEOUT_MS);
    if (opened.status != PEER_OK || !opened.opened) {
        end_session(s);
        return false;
    }
    // Lets the open's own requests finish, so their bytes and CPU time do not count towards the
    // read.
    settle(s.peer, 100);
    // Loss begins after the open, so a lossy row measures the read and does not fail on a lost
    // open.
    s.peer.faults.drop = loss;
    syscall_counter counter;
    // Goes ahead of the /proc samples and the clock, because start sleeps for 300 ms while perf
    // attaches.
    if (costs)
        counter.start(pid, work);
    const int64_t cpu_before = cpu_us(pid);
    const double switches_before = context_switches(pid);
    std::vector<int32_t> sectors(COMPARE_SECTORS);
    for (int32_t i = 0; i < COMPARE_SECTORS; ++i)
        sectors[size_t(i)] = COMPARE_FIRST + i;
    std::vector<sector_reply> replies;
    const uint64_t served_before = s.peer.counters.file_bytes_served;
    const int64_t start = peer_now_us();
    const peer_status status = peer_read_sectors(s.peer, sectors, window, false, REPLY_TIMEOUT_MS, replies);
    out.file_bytes = double(s.peer.counters.file_bytes_served - served_before);
    const double seconds = (peer_now_us() - start) / 1e6;
    // Scales 800 sectors to 1,000, a factor of 1.25: 400 context switches become 500.
    const double per_1000 = 1000.0 / COMPARE_SECTORS;
    out.cpu_us = double(cpu_us(pid) - cpu_before) * per_1000;
    out.switches = (context_switches(pid) - switches_before) * per_1000;
    if (costs) {
        const perf_counts counts = counter.stop();
        // The figures from perf replace those from /proc where it delivered them. Its CPU time is
        // not bound to the clock tick; the factor 1000 turns ms into us.
        if (counts.cpu_ms >= 0)
            out.cpu_us = counts.cpu_ms * 1000 * per_1000;
        if (counts.switches >= 0)
            out.switches = counts.switches * per_1000;
        out.syscalls = counts.syscalls < 0 ? -1 : counts.syscalls * per_1000;
    }
    const double ceiling = PACED_BAUD / 10.0 / SECTOR_REPLY_BYTES;
    // Assumes that all 800 sectors came, which the status returned at the end confirms. If they
    // took 6.5 s, that is 123.1 sectors/s or 96.5% of the ceiling.
    out.percent = 100.0 * COMPARE_SECTORS / seconds / ceiling;
    if (costs) {
        // Every hunk and every compressed range held: the cache at its fullest for this disc.
        s.peer.baud = 0;
        // The measured values are already stored in out, so pacing and loss can be dropped for
        // this read, which serves to fill the server's memory.
        s.peer.faults.drop = 0;
        std::vector<int32_t> all(size_t(disc_end(opened)));
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = int32_t(i);
        std::vector<sector_reply> ignored;
        peer_read_sectors(s.peer, all, 4, false, REPLY_TIMEOUT_MS, ignored);
        // Has to be read before end_session, while the process still exists.
        out.rss_full_kib = status_kib(pid, "VmRSS:");
    }
    end_session(s);
    // Judges the measured read alone; the status of the filling read is not considered.
    return status == PEER_OK;
}

// Cold reads at window 1 on a fresh open, back to back as a host would make
// them; each latency over its own physical minimum.
bool cold_random(const std::string& server, const std::string& image, uint64_t seed, std::vector<double>& ratios)
{
    // Unlike bench_paced_random it does not settle between reads, so prefetch from one read can
    // still hold the line when the next begins. The ratios include that waiting.
    session s;
    std::string error;
    if (!start_session(server, image, PACED_BAUD, s, error)) {
        end_session(s);
        return false;
    }
    const open_result opened = peer_open(s.peer, REPLY_TIMEOUT_MS);
    const int32_t end = disc_end(opened);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < COLD_READS && end > 0; ++i) {
        const int32_t sector = int32_t(rng() % uint64_t(end));
        const size_t log_before = s.peer.file_request_log.size();
        const int64_t start = peer_now_us();
        const sector_reply reply = peer_read_sector(s.peer, sector, false, REPLY_TIMEOUT_MS);
        if (reply.status != PEER_OK)
            break;
        // The log position from before the read and the reply's arrival time bound the requests
        // considered for the minimum.
        ratios.push_back(double(reply.time_us - start) / physical_read_us(s.peer.file_request_log, log_before, reply.time_us, PACED_BAUD));
    }
    end_session(s);
    // A run cut short is reported as failed, and the caller then leaves its partial ratios out.
    return int(ratios.size()) == COLD_READS;
}

// Picks the nearest rank and does not interpolate. For 40 values p50 is index 20, p90 is index 35
// and p99 is index 39, the largest. An empty vector gives 0.
double percentile_of(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5))];
}

std::string compare_rows;  // --rows: only the compare rows whose names contain it

// Runs each configuration on both servers, repeats the whole set, then turns the samples into
// rows. Index 0 is the before server and index 1 the after server in every array here.
void bench_compare(const std::string& before, const std::string& after, const std::string& fixtures,
                   const std::string& work, int repeats)
{
    const std::string image = fixtures + "/chd/disc-default.chd";
    struct config {
        std::string name;
        size_t window;
        bool simple;
        double loss;
        bool costs;
    };
    std::vector<config> configs;
    // Window 4 is the one configuration with costs set. It alone runs perf and the memory read,
    // and it is the base for the lossy rows' ratios.
    for (size_t w : {1, 2, 4})
        configs.push_back({"kalvo-host, window " + std::to_string(w), w, false, 0, w == 4});
    for (size_t w : {1, 2, 4})
        configs.push_back({"simple host, window " + std::to_string(w), w, true, 0, false});
    for (double loss : {0.01, 0.03, 0.10})
        configs.push_back({fmt("%.0f%% of file frames lost, window 4", loss * 100), 4, false, loss, false});
    // A lossy row still needs the lossless window-4 read as its ratio's base.
    std::erase_if(configs, [](const config& k) {
        // Without --rows the search succeeds for every name and nothing is dropped. With it, the
        // costs configuration stays even when its name does not match, so the lookup further down
        // always finds it.
        return k.name.find(compare_rows) == std::string::npos && !(k.costs && !compare_rows.empty());
    });    const std::string servers[2] = {before, after};
    std::vector<std::array<spread, 2>> percent(configs.size()), file_bytes(configs.size());
    std::array<spread, 2> cpu, switches, syscalls, rss_start, rss_full, p50, p90, p99;
    for (int r = 0; r < repeats; ++r) {
        // The two servers take turns inside each configuration, so a slow change in the machine's
        // load falls on both alike.
        for (size_t c = 0; c < configs.size(); ++c)
            for (int which = 0; which < 2; ++which) {
                compare_run run;
                const config& k = configs[c];
                // A failed run leaves no sample. If every repeat fails, the cell shows "-".
                if (!paced_compare(servers[which], image, k.window, k.simple, k.loss, k.costs, work, run))
                    continue;
                percent[c][size_t(which)].values.push_back(run.percent);
                file_bytes[c][size_t(which)].values.push_back(run.file_bytes);
                if (k.costs) {
                    cpu[size_t(which)].values.push_back(run.cpu_us / 1000.0);
                    switches[size_t(which)].values.push_back(run.switches);
                    // Without perf the count is -1 and is kept out, so the row shows "-" and not a
                    // negative number.
                    if (run.syscalls >= 0)
                        syscalls[size_t(which)].values.push_back(run.syscalls);
                    rss_start[size_t(which)].values.push_back(run.rss_start_kib / 1024.0);
                    rss_full[size_t(which)].values.push_back(run.rss_full_kib / 1024.0);
                }
            }
        // Runs once per repeat for each server and is skipped when --rows narrows the comparison.
        for (int which = 0; which < 2 && compare_rows.empty(); ++which) {
            std::vector<double> ratios;
            // Both servers get the same seed in a repeat and so read the same sectors. The seed
            // moves on with each repeat: 11, 12, 13.
            if (!cold_random(servers[which], image, uint64_t(11 + r), ratios))
                continue;
            p50[size_t(which)].values.push_back(percentile_of(ratios, 50));
            p90[size_t(which)].values.push_back(percentile_of(ratios, 90));
            p99[size_t(which)].values.push_back(percentile_of(ratios, 99));
        }
    }
    const std::string sectors = fmt("%.0f sectors from %.0f, 3 Mbaud paced pty", COMPARE_SECTORS, COMPARE_FIRST);
    for (size_t c = 0; c < configs.size(); ++c)
        add_compare_row(configs[c].name + ", % of ceiling", percent[c], "%.1f");
    // The lossless read at window 4 (the costs row) sent each byte once.
    const size_t lossless = size_t(std::find_if(configs.begin(), configs.end(),
                                                [](const config& k) { return k.costs; }) - configs.begin());
    // Lossy configurations alone get this row. A ratio of 1.00 means that no more was sent than
    // without loss, and 1.20 that a fifth was sent again.
    for (size_t c = 0; c < configs.size(); ++c) {
        if (configs[c].loss == 0)
            continue;
        std::array<spread, 2> ratio;
        for (size_t which = 0; which < 2; ++which) {
            // Each server is measured against its own lossless median, so a difference in prefetch
            // between the two does not pass for resending. Without a base the ratio is left out.
            const double once = file_bytes[lossless][which].median();
            for (double b : file_bytes[c][which].values)
                if (once > 0)
                    ratio[which].values.push_back(b / once);
        }
        add_compare_row(configs[c].name + ", file bytes sent / image bytes read", ratio, "%.2f");
    }
    add_compare_row("cold random p50, x physical minimum", p50, "%.2f");
    add_compare_row("cold random p90, x physical minimum", p90, "%.2f");
    add_compare_row("cold random p99, x physical minimum", p99, "%.2f");
    add_compare_row("CPU ms per 1000 sectors (window 4)", cpu, "%.0f");
    add_compare_row("context switches per 1000 sectors", switches, "%.0f");
    add_compare_row("syscalls per 1000 sectors", syscalls, "%.0f");
    add_compare_row("RSS MiB at start", rss_start, "%.1f");
    add_compare_row("RSS MiB, whole disc read", rss_full, "%.1f");
    fprintf(stderr, "  (%s; %d repeats, min / median / max)\n", sectors.c_str(), repeats);
}

// Takes the servers in the fixed order before, after. The format describes one number, since
// spread::text repeats it for the three it prints.
void add_compare_row(std::string name, const std::array<spread, 2>& values, const char* format)
{
    compare_table.push_back({std::move(name), values[0].text(format), values[1].text(format)});
    fprintf(stderr, "  %s: %s | %s\n", compare_table.back().name.c_str(), compare_table.back().before.c_str(),
            compare_table.back().after.c_str());
}

// A markdown table whose columns are as wide as their widest cell.
void print_markdown(const std::vector<std::vector<std::string>>& rows)
{
    // The first row is the heading and fixes the number of columns. Every later row must have as
    // many cells, because the printing loop indexes by column.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& cells : rows)
        for (size_t i = 0; i < cells.size(); ++i)
            width[i] = std::max(width[i], cells[i].size());
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t i = 0; i < width.size(); ++i)
            printf("| %-*s ", int(width[i]), rows[r][i].c_str());
        printf("|\n");
        if (r == 0) {
            // Two dashes more than the width cover the space on each side of a cell: a column 5
            // wide gets 7 dashes, which keeps the bars aligned.
            for (size_t w : width)
                printf("|%s", std::string(w + 2, '-').c_str());
            printf("|\n");
        }
    }
    printf("\n");
}

// The comparison comes first when there is one. A table without rows is left out, heading
// included.
void print_table()
{
    if (!compare_table.empty()) {
        std::vector<std::vector<std::string>> rows{{"measurement", "before", "after"}};
        for (const compare_row& r : compare_table)
            rows.push_back({r.name, r.before, r.after});
        print_markdown(rows);
    }
    if (!table.empty()) {
        std::vector<std::vector<std::string>> rows{{"measurement", "result", "target", "verdict"}};
        for (const row& r : table)
            rows.push_back({r.name, r.result, r.target, r.verdict});
        print_markdown(rows);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"End-to-end benchmark of the server through the host library"};
    std::string server, fixtures, gendisc, work = "/tmp";
    std::vector<std::string> only;
    std::string trace_path;
    app.add_option("--trace", trace_path, "write every unit of every session to this file");
    app.add_option("--server", server, "the kalvo binary")->required();
    app.add_option("--fixtures", fixtures, "the fixture directory (disc CHDs)")->required();
    app.add_option("--gendisc", gendisc, "kalvo-gendisc, for the 99-track disc")->required();
    app.add_option("--work", work, "scratch directory");
    app.add_flag("--callgrind", use_callgrind, "also count the mode1 row's instructions under callgrind");
    // The range applies to values given on the command line. The upper bound of 7 is the number of
    // requests the server queues.
    app.add_option("--window", window, "sector requests in flight in the sequential reads")
        ->check(CLI::Range(1, 7));
    std::string before;
    int repeats = 3;
    app.add_option("--before", before, "a server binary to compare with --server (the compare part)");
    app.add_option("--repeats", repeats, "repeats of each compared measurement")->check(CLI::Range(1, 20));
    app.add_option("--rows", compare_rows, "compare only the rows whose names contain this (and the "
                                           "lossless window-4 read), without the cold random reads");
    app.add_option("--damage-sectors", damage_sectors, "sectors the damage row reads");
    app.add_option("--only", only, "codecs, mode1, paced, random, open, compare, damage")->check(
        CLI::IsMember({"codecs", "mode1", "paced", "random", "open", "compare", "damage"}));
    // On a parse error or --help this macro returns from main, so nothing below it runs with
    // required options missing.
    CLI11_PARSE(app, argc, argv);
    // Opened before any session starts, since start_session installs the trace hook only if the
    // file is there.
    if (!trace_path.empty() && !(trace_file = fopen(trace_path.c_str(), "w"))) {
        perror(trace_path.c_str());
        return 1;
    }
    // With no --only every part is wanted. Otherwise a part must be named in the list.
    auto wanted = [&](const char* part) {
        return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
    };
    // Naming compare in --only is not enough: it also needs --before. The binary given by --server
    // takes the after column.
    if (!before.empty() && wanted("compare"))
        bench_compare(before, server, fixtures, work, repeats);
    if (wanted("codecs"))
        bench_codecs(server, fixtures);
    if (wanted("mode1")) {
        bench_mode1_cpu(server, fixtures);
        if (use_callgrind)
            bench_mode1_instructions(server, fixtures, work);
    }
    if (wanted("paced")) {
        bench_paced_sequential(server, fixtures, "disc-default", false);
        bench_paced_sequential(server, fixtures, "disc-default", true);
        bench_paced_sequential(server, fixtures, "iso", false);
    }
    if (wanted("random"))
        bench_paced_random(server, fixtures);
    if (wanted("open"))
        bench_open(server, gendisc, work);
    if (wanted("damage"))
        bench_damage(server, fixtures);
    // Printed once all parts are done, so stdout holds the tables alone and can be redirected to a
    // file while progress shows on stderr.
    print_table();
    // The status is 0 also when rows say MISSED or "not run"; a script that needs the outcome has
    // to read the verdict column.
    return 0;
}
