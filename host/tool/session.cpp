// session.cpp — what the image commands do over the session: the image opened on the server,
// sectors read in windows, the statistics asked along the way, a server's restart got over, a
// failed line told.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/image_tracks.h"
#include "common/json_failure.h"
#include "tool/report.h"
#include "tool/session.h"

namespace tool {

namespace {

// Prints an open error and returns EXIT_OPEN_ERROR (with --json it becomes the error object).
// One found in the header here is named with the image, before any traffic.
int report_open_error(uint8_t code, const std::string& meaning, const std::string& image, bool found_here)
{
    if (found_here)
        std::fprintf(stderr, "kalvo-host: %s: %s\n", image.c_str(), meaning.c_str());
    else
        std::fprintf(stderr, "kalvo-host: open error %u: %s\n", code, meaning.c_str());
    return EXIT_OPEN_ERROR;
}

// %g drops needless zeros: 3000 gives "3 s" and 1500 gives "1.5 s".
std::string seconds_text(int ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

const char* const LINE_HINT =
    "; check the speed (the server talks at 3,000,000 baud, or 2,000,000), the wiring (TX to RX, RX "
    "to TX, a common ground), --rtscts (RTS/CTS wired, and set alike on both ends) and that the "
    "server runs on the board (systemctl status kalvo@ttyAMA0)";

// Only a server's bytes would start with anything else: 0x5A begins every frame the host sends.
bool looks_echoed(const heard_bytes& heard)
{
    return !heard.first.empty() && uint8_t(heard.first[0]) == FRAME_SYNC;
}

std::string heard_text(const std::string& bytes, uint64_t count)
{
    return "got " + std::to_string(count) + (count == 1 ? " byte: " : " bytes: ") + bytes_text(bytes) +
           (count > bytes.size() ? " ..." : "");
}

// The bytes behind a failure, once, as a raw record of the trace: what the server sent formed no
// unit, so the trace holds nothing else of it. On a line that answered before, the last bytes are
// the ones that went wrong.
void trace_heard(session& s)
{
    if (!s.peer.trace || s.heard.count == 0 || s.heard.traced)
        return;
    s.heard.traced = true;
    const bool answered = s.peer.counters.units_received > 0;
    const std::string& bytes = answered ? s.heard.last : s.heard.first;
    const bool more = s.heard.count > bytes.size();
    s.peer.trace({answered ? peer_now_us() : s.heard.first_us, TRACE_FROM_SERVER, UNIT_FRAME, 0,
                  bytes.size(),
                  (answered && more ? "... " : "") + bytes_text(bytes) + (!answered && more ? " ..." : ""),
                  "raw"});
}

constexpr int RESTART_QUIET_MS = 150;    // the new server's switch and input flush are over
constexpr int RESTART_RESYNC_MS = 1000;  // a banner at any speed is over long before
constexpr int OPEN_ATTEMPTS = 2;         // a restart may come just as the open is sent
constexpr int FLUSH_ATTEMPTS = 3;        // before the open after a fault

bool same_tracks(const std::vector<track_info>& a, const std::vector<track_info>& b)
{
    // With both ends given, std::equal also returns false for lists of different lengths and does
    // not read past the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const track_info& x, const track_info& y) {
        return x.data == y.data && x.start == y.start && x.end == y.end;
    });
}


// Whether the unit that broke off the last command is the banner of a server that speaks
// another major version; error says so.
bool restarted_in_another_version(const session& s, std::string& error)
{
    banner_info banner;
    return s.peer.last_unexpected.kind == UNIT_BANNER && decode_banner(s.peer.last_unexpected, banner) &&
           !speaks_our_protocol(banner, error);
}

// Forgets what the old server said and waits for the new one to listen.
void settle_after_restart(session& s)
{
    banner_info banner;
    // A banner that came in place of an answer is kept before the unit is cleared, so later output
    // names the server now running.
    if (s.peer.last_unexpected.kind == UNIT_BANNER && decode_banner(s.peer.last_unexpected, banner)) {
        s.banner = banner;
        s.have_banner = true;
    }
    // Both restart tests look at the kind of this unit; a banner left here could count as a second
    // restart.
    s.peer.last_unexpected = peer_unit();
    peer_resync(s.peer, RESTART_QUIET_MS, RESTART_RESYNC_MS);
}

// A server that did not restart (bytes were lost on the line) still carries out what it had
// queued, and a sector waiting for file data whose request went by unread waits for the next
// re-request: their answers would come before the open's. A flush drops the queue, and its
// acknowledgement (a new server answers it too) ends what belongs to the time before the fault;
// file requests are answered meanwhile. A flush sent before a new server listens is lost, so it
// goes again each second, with a fresh tag; without any acknowledgement the open follows all the
// same.
void flush_stale_commands(const tool_options& options, session& s)
{
    const int attempt_ms = std::min(options.timeout_ms, RESTART_RESYNC_MS);
    for (int attempt = 0; attempt < FLUSH_ATTEMPTS; ++attempt)
        if (peer_flush(s.peer, peer_fresh_flush_tag(s.peer), attempt_ms).status == PEER_OK)
            return;
}

// What the image's header shows the server could not open, printed: EXIT_OPEN_ERROR, or EXIT_USAGE
// when the file cannot be read here; EXIT_OK when nothing. Said in the file's own terms.
int check_image_first(const std::string& image)
{
    image_problem problem = check_image_header(image);
    if (problem.local) {
        std::fprintf(stderr, "kalvo-host: %s: %s\n", image.c_str(), problem.what.c_str());
        return EXIT_USAGE;
    }
    if (!problem.what.empty())
        return report_open_error(problem.open_error, problem.what, image, true);
    return EXIT_OK;
}

// The session, a statistics baseline when reports are wanted, and the open (open_image_command).
int open_on_server(const tool_options& options, session& s, const std::string& image,
                   opened_image& opened, bool caller_reports_refusal)
{
    std::string error;
    int code = open_session(options, s, error);
    if (code != EXIT_OK) {
        std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
        return code;
    }
    if (options.stats || options.stats_watch > 0)
        stats_baseline(s, options);
    opened = open_image_on_server(options, s, image);
    if (opened.result.status != PEER_OK) {
        std::fprintf(stderr, "kalvo-host: %s\n", opened.error.c_str());
        return EXIT_TRANSPORT;
    }
    show_connection(options, s);
    if (opened.result.opened) {
        s.image_path = image;
        s.tracks = opened.result.tracks;
    } else if (!caller_reports_refusal) {
        return report_open_error(opened.result.error_code, open_error_meaning(opened.result.error_code), image,
                                 false);
    }
    return EXIT_OK;
}

}  // namespace

opened_image open_image_on_server(const tool_options& options, session& s, const std::string& path)
{
    opened_image out;
    std::string error;
    if (!peer_load_image(s.peer, path, &error)) {
        out.result.status = PEER_IO_ERROR;
        out.error = path + ": " + error;
        return out;
    }
    // The time-out is for silence: an open of a big image over a slow line takes as long as the
    // header, the map and the metadata need to cross it.
    s.heard = heard_bytes();
    for (int attempt = 1;; ++attempt) {
        out.result = peer_open(s.peer, options.timeout_ms);
        const bool restarted = (out.result.status == PEER_PROTOCOL_ERROR &&
                                s.peer.counters.units_received > 0) ||
                               (out.result.status == PEER_UNEXPECTED &&
                                s.peer.last_unexpected.kind == UNIT_BANNER);
        if (restarted_in_another_version(s, out.error))
            return out;
        if (!restarted || attempt == OPEN_ATTEMPTS)
            break;
        std::fprintf(stderr, "kalvo-host: %s during the open, as a server that restarts gives; "
                             "opening %s again\n",
                     out.result.status == PEER_UNEXPECTED ? "a new banner" : "bytes out of step",
                     path.c_str());
        settle_after_restart(s);
    }
    if (out.result.status != PEER_OK)
        out.error = line_failure(options, s, "open", out.result.status);
    return out;
}

bool restart_suspected(const session& s, peer_status status)
{
    // A line that never answered has no server to restart: it is silent, or something else talks.
    if (s.peer.counters.units_received == 0)
        return false;
    if (status == PEER_UNEXPECTED)
        return s.peer.last_unexpected.kind == UNIT_BANNER;
    return !s.spawned && (status == PEER_PROTOCOL_ERROR || status == PEER_TIMEOUT);
}

bool recover_from_restart(const tool_options& options, session& s, peer_status status)
{
    if (!restart_suspected(s, status))
        return false;
    std::string other_version;
    if (restarted_in_another_version(s, other_version)) {
        std::fprintf(stderr, "\rkalvo-host: %s\n", other_version.c_str());
        return false;
    }
    const bool banner = status == PEER_UNEXPECTED;
    progress_erase(s.bar);
    std::fprintf(stderr, "kalvo-host: %s; ", banner ? "the server restarted (a new banner)"
                                              : status == PEER_TIMEOUT
                                                  ? "no answer; perhaps the server restarted"
                                                  : "bytes out of step (lost or damaged on the line, or "
                                                    "a restarted server's banner at the line's old speed)");
    settle_after_restart(s);
    flush_stale_commands(options, s);
    if (s.image_path.empty()) {
        std::fprintf(stderr, "going on\n");
        return true;
    }
    std::fprintf(stderr, "opening %s again\n", s.image_path.c_str());
    opened_image again = open_image_on_server(options, s, s.image_path);
    if (again.result.status != PEER_OK) {
        std::fprintf(stderr, "kalvo-host: %s\n", again.error.c_str());
        return false;
    }
    if (!again.result.opened) {
        std::fprintf(stderr, "kalvo-host: open error %u: %s\n", again.result.error_code,
                     open_error_meaning(again.result.error_code).c_str());
        return false;
    }
    if (!same_tracks(again.result.tracks, s.tracks)) {
        std::fprintf(stderr, "kalvo-host: the restarted server lists other tracks\n");
        return false;
    }
    std::fprintf(stderr, "kalvo-host: %s open again, going on\n", s.image_path.c_str());
    return true;
}

bool recover_from_fault(const tool_options& options, session& s, peer_status status)
{
    if (restart_suspected(s, status))
        return recover_from_restart(options, s, status);
    if (status != PEER_PROTOCOL_ERROR)
        return false;
    progress_erase(s.bar);
    std::fprintf(stderr, "kalvo-host: a reply failed its check (bytes lost or damaged on the line); "
                         "asking again for what had no proven reply\n");
    peer_resync(s.peer, RESTART_QUIET_MS, RESTART_RESYNC_MS);
    flush_stale_commands(options, s);
    return true;
}

// Asks once more after a recovery, and only once; a second failure goes back to the caller.
stats_result session_stats(const tool_options& options, session& s)
{
    stats_result report = peer_stats(s.peer, options.timeout_ms);
    if (report.status != PEER_OK && recover_from_restart(options, s, report.status))
        report = peer_stats(s.peer, options.timeout_ms);
    return report;
}

void stats_watch_tick(const tool_options& options, session& s, bool force)
{
    if (options.stats_watch <= 0 && !force)
        return;
    int64_t now = peer_now_us();
    if (!force && now < s.next_watch_us)
        return;
    s.next_watch_us = now + int64_t(options.stats_watch * 1e6);
    stats_result report = session_stats(options, s);
    if (report.status != PEER_OK) {
        progress_print(s.bar, "kalvo-host: live statistics: " + line_failure(options, s, "report", report.status));
        return;
    }
    progress_print(s.bar, stats_line(report.stats));
}

void stats_baseline(session& s, const tool_options& options)
{
    peer_stats(s.peer, options.timeout_ms);  // its figures cover the time before this run
    s.next_watch_us = peer_now_us() + int64_t(options.stats_watch * 1e6);
}

int report_final_stats(const tool_options& options, session& s, nlohmann::json* json)
{
    stats_result report = session_stats(options, s);
    if (report.status != PEER_OK)
        return transport_failure(options, s, "statistics", report.status);
    if (json)
        (*json)["stats"] = stats_json(report.stats);
    else
        std::printf("\nserver statistics\n%s", stats_table(report.stats).c_str());
    return EXIT_OK;
}

int open_image_command(const tool_options& options, const std::string& image,
                       const image_command& command, session& s, opened_image& opened)
{
    std::vector<named_path> inputs = {{"the image", image}};
    inputs.insert(inputs.end(), command.inputs.begin(), command.inputs.end());
    int code = check_command_paths(options, inputs, command.outputs);
    if (code != EXIT_OK)
        return code;
    std::string error;
    if (command.check && !command.check(error))
        return refuse(error);
    if ((code = check_image_first(image)) != EXIT_OK)
        return code;
    if (command.prepare && !command.prepare(error))
        return refuse(error);
    return open_on_server(options, s, image, opened, command.reports_refusal);
}

// The statistics come before the dump because they are added to the same object. If they fail,
// their code replaces the command's own and no JSON is printed.
int finish_command(const tool_options& options, session& s, nlohmann::json& json, int code)
{
    if (options.stats) {
        int stats_code = report_final_stats(options, s, options.json ? &json : nullptr);
        if (stats_code != EXIT_OK)
            return stats_code;
    }
    if (options.json) {
        json["schema"] = JSON_SCHEMA;
        std::printf("%s\n", json.dump(2).c_str());
        note_json_result();
    }
    return code;
}

// The end is not included: 5 and 8 give 5, 6 and 7. An end at or below first gives an empty list.
std::vector<int32_t> sector_range(int32_t first, int32_t end)
{
    // The test below keeps a negative difference from turning into a huge size_t, for which
    // reserve would throw.
    std::vector<int32_t> sectors;
    if (end > first)
        sectors.reserve(size_t(end - first));
    for (int32_t s = first; s < end; ++s)
        sectors.push_back(s);
    return sectors;
}

namespace {

uint64_t sector_units(const peer_connection& peer)
{
    const auto& by_type = peer.counters.units_by_type;
    return by_type[SECTOR_STATUS_DATA] + by_type[SECTOR_STATUS_AUDIO] + by_type[CHECKED_STATUS_DATA] +
           by_type[CHECKED_STATUS_AUDIO];
}

// While a batch is waited on, the bar follows the replies as they are parsed.
struct bar_follows_replies {
    peer_connection& peer;
    bar_follows_replies(session& s, progress* bar) : peer(s.peer)
    {
        if (!bar || !bar->enabled)
            return;
        const uint64_t base = bar->done, seen = sector_units(peer);
        peer_connection* line = &peer;
        peer.on_wait = [bar, base, seen, line] {
            bar->done = std::min(bar->total, base + (sector_units(*line) - seen));
            progress_tick(*bar);
        };
    }
    ~bar_follows_replies() { peer.on_wait = nullptr; }
};

}  // namespace

peer_status read_sectors(const tool_options& options, session& s,
                         const std::vector<int32_t>& sectors, progress* bar,
                         const reply_handler& on_reply)
{
    // The live view speaks between batches, each of which lets the window run dry; without it the
    // window stays full to the end.
    const size_t batch = options.stats_watch > 0 ? std::max<size_t>(256, options.window * 64) : sectors.size();
    int fruitless_restarts = 0;  // restarts with no reply since: a line that only seems to restart
    struct bar_in_session {
        session& s;
        bar_in_session(session& s, progress* bar) : s(s) { s.bar = bar; }
        ~bar_in_session() { s.bar = nullptr; }
    } in_session(s, bar);
    for (size_t at = 0; at < sectors.size();) {
        size_t n = std::min(batch, sectors.size() - at);
        std::vector<int32_t> part(sectors.begin() + long(at), sectors.begin() + long(at + n));
        const uint64_t done_before = bar ? bar->done : 0;
        bool stopped = false;
        checked_read_result read;
        {
            bar_follows_replies follow(s, bar);
            read = peer_read_checked(s.peer, part, options.window, options.timeout_ms,
                                     [&](size_t i, const sector_reply& reply) {
                                         stopped = !on_reply(part[i], reply);
                                         return !stopped;
                                     });
        }
        if (bar) {
            bar->done = done_before;
            progress_advance(*bar, read.delivered);
        }
        if (stopped)
            return PEER_OK;
        at += read.delivered;
        if (read.delivered > 0)
            fruitless_restarts = 0;
        if (read.status != PEER_OK) {
            // The requests in flight died with the old server, or the stream lost step: nothing
            // after the last reply handed over is kept, and the rest is asked again.
            if (++fruitless_restarts > 2 || !recover_from_fault(options, s, read.status))
                return read.status;
            continue;
        }
        stats_watch_tick(options, s);
    }
    return PEER_OK;
}

std::string line_failure(const tool_options& options, session& s, const std::string& what,
                         peer_status status)
{
    trace_heard(s);
    const bool never_answered = s.peer.counters.units_received == 0;
    const bool device = !options.device.empty();
    const std::string hint = device ? LINE_HINT : "";
    const std::string within = " within " + seconds_text(options.timeout_ms);
    if (never_answered && status == PEER_TIMEOUT && s.heard.count == 0)
        return (device ? "no kalvo server answered on " + options.device : "the server did not answer") +
               within + hint;
    if (never_answered && (status == PEER_TIMEOUT || status == PEER_PROTOCOL_ERROR)) {
        std::string said = "what came on " + s.line_name + " is not a kalvo server's answer (" +
                           heard_text(s.heard.first, s.heard.count) + ")";
        if (looks_echoed(s.heard))
            said += "; it begins with the bytes sent, coming back: an echoing line (a terminal "
                    "with echo on at the other end) or TX wired to RX";
        else if (s.heard.first.find("login") != std::string::npos)
            said += "; a login prompt: a getty holds the board's UART (sudo systemctl disable --now "
                    "serial-getty@ttyAMA0, and no console= for it in cmdline.txt)";
        return said + hint;
    }
    std::string text = what + ": " + peer_status_name(status);
    if (status == PEER_UNEXPECTED)
        text += " (" + describe_outbound(s.peer.last_unexpected) + ")";
    else if (status == PEER_PROTOCOL_ERROR)
        text += " (the last bytes: " + bytes_text(s.heard.last) + ")";
    return text;
}

int transport_failure(const tool_options& options, session& s, const std::string& what,
                      peer_status status)
{
    std::fprintf(stderr, "kalvo-host: %s\n", line_failure(options, s, what, status).c_str());
    return EXIT_TRANSPORT;
}

}  // namespace tool
