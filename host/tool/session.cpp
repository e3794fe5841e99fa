// session.cpp — one connection to the server: a real serial device or a server spawned on a
// pseudo-terminal in its sandbox, with the line shaping, the trace file and the banner.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tool.h"

namespace tool {

namespace {

constexpr int SPAWN_BANNER_MS = 5000;
constexpr int DEVICE_BANNER_MS = 0;  // a server on a real line has usually printed it long ago
constexpr int QUIT_WAIT_MS = 3000;
constexpr int DRAIN_QUIET_MS = 100;
constexpr int64_t DRAIN_MAX_US = 3000000;

bool set_device_speed(int fd, speed_t speed, bool rtscts, std::string& error)
{
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0) {
        error = std::string("tcgetattr: ") + std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (rtscts)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~tcflag_t(CRTSCTS);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    // Some drivers accept the call but keep their old speed; read it back.
    termios check {};
    if (::tcgetattr(fd, &check) != 0 || ::cfgetospeed(&check) != speed) {
        error = "the driver did not take the speed";
        return false;
    }
    return true;
}

// Replies to an earlier host that went away mid-request may still be coming; they must not be
// taken for answers to this one. Waits until the line has been quiet for a moment.
void drain_stale_input(int fd)
{
    ::tcflush(fd, TCIOFLUSH);
    int64_t give_up = peer_now_us() + DRAIN_MAX_US;
    uint8_t scrap[4096];
    while (peer_now_us() < give_up) {
        pollfd p = {fd, POLLIN, 0};
        if (peer_poll(&p, 1, int64_t(DRAIN_QUIET_MS) * 1000) <= 0)
            return;
        if (::read(fd, scrap, sizeof scrap) <= 0)
            return;
    }
}

const char* const DEVICES_HINT = "; kalvo-host devices lists the serial adapters plugged in";

// What kind of file a path is, for a --device that names something other than a serial line.
const char* file_kind(mode_t mode)
{
    return S_ISREG(mode) ? "a regular file" : S_ISDIR(mode) ? "a directory" : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket" : S_ISBLK(mode) ? "a block device" : "not a terminal";
}

int open_device(const tool_options& options, session& s, std::string& error)
{
    const std::string& path = options.device;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int why = errno;
        error = path;
        error += ": ";
        error += std::strerror(why);
        if (why == ENOENT) {
            error += " (an adapter unplugged?)";
            error += DEVICES_HINT;
        }
        return EXIT_TRANSPORT;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = path + " is " + file_kind(st.st_mode) + ", not a serial device" + DEVICES_HINT;
        return EXIT_TRANSPORT;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        if (errno == EACCES)
            error += " (serial devices belong to the dialout group: sudo adduser $USER dialout, "
                     "then log in again)";
        return EXIT_TRANSPORT;
    }
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0) {
        error = path + " is a character device but no terminal (" + std::strerror(errno) +
                "), so not a serial line" + DEVICES_HINT;
        ::close(fd);
        return EXIT_TRANSPORT;
    }
    std::string why;
    if (set_device_speed(fd, B3000000, options.rtscts, why)) {
        s.device_baud = 3000000;
    } else if (set_device_speed(fd, B2000000, options.rtscts, why)) {
        s.device_baud = 2000000;
    } else {
        error = path + ": the driver takes neither 3,000,000 nor 2,000,000 baud (" + why +
                "); the server talks at one of them";
        ::close(fd);
        return EXIT_TRANSPORT;
    }
    drain_stale_input(fd);
    s.device_fd = fd;
    if (!peer_attach(s.peer, fd, fd)) {
        error = path + ": cannot attach";
        return EXIT_TRANSPORT;
    }
    return EXIT_OK;
}

int spawn(const tool_options& options, session& s, std::string& error)
{
    spawn_options so;
    so.server_path = options.spawn;
    so.transport = SPAWN_PTY;
    spawn_result started = spawn_server(so);
    if (!started.ok) {
        error = "cannot start " + options.spawn + ": " + started.error;
        return EXIT_TRANSPORT;
    }
    s.server = started.server;
    s.spawned = true;
    if (!peer_attach(s.peer, s.server.read_fd, s.server.write_fd)) {
        error = "cannot attach to the spawned server";
        return EXIT_TRANSPORT;
    }
    return EXIT_OK;
}

void attach_trace(const tool_options& options, session& s)
{
    FILE* file = s.trace_file;
    int64_t origin = peer_now_us();
    std::string path = options.trace_path;
    s.peer.trace = [file, origin, path](const trace_record& record) {
        std::string line = format_trace(record, origin);
        if (std::fputs(line.c_str(), file) < 0 || std::fputc('\n', file) == EOF)
            note_write_error(path, errno);
    };
}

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

bool same_tracks(const std::vector<track_info>& a, const std::vector<track_info>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const track_info& x, const track_info& y) {
        return x.data == y.data && x.start == y.start && x.end == y.end;
    });
}

// A server of another major protocol version speaks a protocol this tool would get wrong: it
// must not go on (docs/protocol.md), and says both numbers.
bool speaks_our_protocol(const banner_info& banner, std::string& error)
{
    if (banner.major == BANNER_MAJOR)
        return true;
    error = "the server speaks protocol version " + std::to_string(banner.major) + " (its banner: KALVO" +
            std::to_string(banner.major) + " " + std::to_string(banner.minor) + banner.flow +
            "), this kalvo-host version " + std::to_string(BANNER_MAJOR) +
            "; use a kalvo-host made for the server's version";
    return false;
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
    if (s.peer.last_unexpected.kind == UNIT_BANNER && decode_banner(s.peer.last_unexpected, banner)) {
        s.banner = banner;
        s.have_banner = true;
    }
    s.peer.last_unexpected = peer_unit();
    peer_resync(s.peer, RESTART_QUIET_MS, RESTART_RESYNC_MS);
}

}  // namespace

int open_session(const tool_options& options, session& s, std::string& error)
{
    if (options.device.empty() == options.spawn.empty()) {
        error = "give exactly one of --device PATH and --spawn SERVER";
        return EXIT_USAGE;
    }
    if (!options.trace_path.empty()) {
        s.trace_file = std::fopen(options.trace_path.c_str(), "w");
        if (!s.trace_file) {
            error = options.trace_path + ": " + std::strerror(errno);
            return EXIT_USAGE;
        }
        s.trace_path = options.trace_path;
    }
    s.quit_at_close = options.quit;
    s.peer.baud = options.baud;
    s.peer.seed = options.seed;
    s.peer.faults.drop = options.drop;
    s.peer.faults.corrupt = options.corrupt;
    if (s.trace_file)
        attach_trace(options, s);
    s.line_name = options.spawn.empty() ? options.device : "the spawned server's pseudo-terminal";
    heard_bytes* heard = &s.heard;
    s.peer.on_bytes = [heard](const uint8_t* bytes, size_t length) {
        if (heard->count == 0)
            heard->first_us = peer_now_us();
        heard->count += length;
        const size_t room = heard_bytes::KEPT - std::min(heard_bytes::KEPT, heard->first.size());
        heard->first.append(reinterpret_cast<const char*>(bytes), std::min(room, length));
        heard->last.append(reinterpret_cast<const char*>(bytes), length);
        if (heard->last.size() > heard_bytes::KEPT)
            heard->last.erase(0, heard->last.size() - heard_bytes::KEPT);
    };
    int code = options.spawn.empty() ? open_device(options, s, error) : spawn(options, s, error);
    if (code != EXIT_OK)
        return code;

    int banner_ms = options.banner_ms >= 0 ? options.banner_ms
                    : s.spawned            ? SPAWN_BANNER_MS
                                           : DEVICE_BANNER_MS;
    if (banner_ms > 0) {
        banner_result banner = peer_wait_banner(s.peer, banner_ms);
        if (banner.status == PEER_OK) {
            s.have_banner = true;
            s.banner = banner.banner;
            if (!speaks_our_protocol(s.banner, error))
                return EXIT_TRANSPORT;
        } else if (s.spawned) {
            error = std::string("no banner from the server: ") + peer_status_name(banner.status);
            return EXIT_TRANSPORT;
        }
    }
    return EXIT_OK;
}

void close_session(session& s)
{
    // A server on a real line serves the next host after this one, unless told to quit.
    if (s.peer.internal && (s.spawned || (s.device_fd >= 0 && s.quit_at_close)))
        peer_quit(s.peer, QUIT_WAIT_MS);
    if (s.spawned) {
        wait_server(s.server, QUIT_WAIT_MS);  // then cleanup kills it if the quit went unheard
        spawn_cleanup(s.server);
        s.spawned = false;
    }
    if (s.device_fd >= 0) {
        ::close(s.device_fd);
        s.device_fd = -1;
    }
    if (s.trace_file) {
        s.peer.trace = nullptr;
        if (std::fclose(s.trace_file) != 0)
            note_write_error(s.trace_path, errno);
        s.trace_file = nullptr;
    }
}

session::~session()
{
    close_session(*this);
}

uint32_t line_baud(const tool_options& options, const session& s)
{
    return s.device_baud ? s.device_baud : options.baud;
}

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
                                                  : "bytes out of step, as a banner at the line's old "
                                                    "speed gives; the server restarted");
    settle_after_restart(s);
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

stats_result session_stats(const tool_options& options, session& s)
{
    stats_result report = peer_stats(s.peer, options.timeout_ms);
    if (report.status != PEER_OK && recover_from_restart(options, s, report.status))
        report = peer_stats(s.peer, options.timeout_ms);
    return report;
}

int check_image_first(const std::string& image)
{
    // What the header rules out is said before any traffic, in the file's own terms.
    image_problem problem = check_image_header(image);
    if (problem.local) {
        std::fprintf(stderr, "kalvo-host: %s: %s\n", image.c_str(), problem.what.c_str());
        return EXIT_USAGE;
    }
    if (!problem.what.empty())
        return report_open_error(problem.open_error, problem.what, image, true);
    return EXIT_OK;
}

int start_image_command(const tool_options& options, session& s, const std::string& image,
                        opened_image& opened, bool caller_reports_refusal)
{
    int code = check_image_first(image);
    if (code != EXIT_OK)
        return code;
    std::string error;
    code = open_session(options, s, error);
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

std::vector<int32_t> sector_range(int32_t first, int32_t end)
{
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
    return peer.counters.units_by_type[SECTOR_STATUS_DATA] + peer.counters.units_by_type[SECTOR_STATUS_AUDIO];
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
    // Batches keep the window full within each one and let the live view speak between them.
    const size_t batch = std::max<size_t>(256, options.window * 64);
    std::vector<sector_reply> replies;
    int fruitless_restarts = 0;  // restarts with no reply since: a line that only seems to restart
    struct bar_in_session {
        session& s;
        bar_in_session(session& s, progress* bar) : s(s) { s.bar = bar; }
        ~bar_in_session() { s.bar = nullptr; }
    } in_session(s, bar);
    for (size_t at = 0; at < sectors.size();) {
        size_t n = std::min(batch, sectors.size() - at);
        std::vector<int32_t> part(sectors.begin() + long(at), sectors.begin() + long(at + n));
        replies.clear();
        const uint64_t done_before = bar ? bar->done : 0;
        peer_status status;
        {
            bar_follows_replies follow(s, bar);
            status = peer_read_sectors(s.peer, part, std::max<size_t>(1, options.window), false,
                                       options.timeout_ms, replies);
        }
        if (bar)
            bar->done = done_before;
        for (size_t i = 0; i < replies.size(); ++i) {
            if (!on_reply(part[i], replies[i]))
                return PEER_OK;
        }
        at += replies.size();
        if (bar)
            progress_advance(*bar, replies.size());
        if (!replies.empty())
            fruitless_restarts = 0;
        if (status != PEER_OK) {
            // The requests in flight died with the old server; the rest are asked again.
            if (++fruitless_restarts > 2 || !recover_from_restart(options, s, status))
                return status;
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
