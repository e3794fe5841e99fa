// stats.cpp — the server's statistics report, once or as a live view.
//
// The server measures most figures over the time since its previous report, so with an image the
// command first takes a report that only clears the counters, then reads the disc, then reports:
// the figures then describe the reading. In watch mode the disc is read round and round between
// reports, so the live view shows a server at work.

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <ctime>

#include "common/connection.h"
#include "common/options.h"
#include "common/output.h"
#include "tool/commands.h"
#include "tool/damage.h"
#include "tool/report.h"
#include "tool/session.h"

namespace tool {

namespace {

volatile std::sig_atomic_t interrupted = 0;
constexpr int64_t KEEP_ALIVE_US = 30000000;  // half the server's idle limit

void on_interrupt(int)
{
    interrupted = 1;
}

// Rows of the watch table between two of its headers: a screenful, as vmstat repeats its own.
int header_every()
{
    winsize ws {};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 3)
        return ws.ws_row - 2;
    return 20;
}

// The wall-clock time of a report: "11:52:03" for a person, ISO 8601 UTC for a script.
std::string time_text(bool iso)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts {};
    char text[64];
    if (iso) {
        ::gmtime_r(&now.tv_sec, &parts);
        size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    } else {
        ::localtime_r(&now.tv_sec, &parts);
        std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    }
    return text;
}

int print_report(const tool_options& options, session& s, int watch_line)
{
    stats_result report = session_stats(options, s);
    if (report.status != PEER_OK)
        return transport_failure(options, s, "statistics", report.status);
    if (options.json) {
        nlohmann::json json = stats_json(report.stats);
        json["banner"] = banner_json(s);
        json["time"] = time_text(true);
        json["schema"] = JSON_SCHEMA;
        return print_stdout(json.dump(watch_line >= 0 ? -1 : 2) + "\n");
    }
    if (watch_line < 0)
        return print_stdout(summary_connection(options, s) + stats_table(report.stats));
    std::string text;
    if (watch_line == 0)
        text = summary_connection(options, s) + STATS_ROW_LEGEND;
    if (watch_line % header_every() == 0)
        text += STATS_ROW_HEADER;
    return print_stdout(text + time_text(false) + " " + stats_row(report.stats) + "\n");
}

// Reads sectors from position on, wrapping at the disc's end, until the deadline.
peer_status read_until(const tool_options& options, session& s, int32_t disc_end,
                       int32_t& position, int64_t deadline_us, damage_watch& damage)
{
    const int32_t step = int32_t(std::max<size_t>(32, options.window * 8));
    while (peer_now_us() < deadline_us && !interrupted) {
        int32_t end = std::min(disc_end, position + step);
        peer_status status = read_sectors(options, s, sector_range(position, end), nullptr,
                                          [&damage](int32_t sector, const sector_reply& reply) {
                                              damage.note(sector, reply);
                                              return true;
                                          });
        if (status != PEER_OK)
            return status;
        position = end >= disc_end ? 0 : end;
    }
    return PEER_OK;
}

// Waits without reading a disc. The server ends after a minute without input, so a long
// interval is bridged with flushes, which change nothing but its gap-fill state.
void keep_alive_until(const tool_options& options, session& s, int64_t deadline_us)
{
    int64_t next_flush = peer_now_us() + KEEP_ALIVE_US;
    while (peer_now_us() < deadline_us && !interrupted) {
        if (peer_now_us() >= next_flush) {
            flush_result ack = peer_flush(s.peer, 0, options.timeout_ms);
            if (ack.status != PEER_OK)
                return;  // the next report finds out what happened
            next_flush = peer_now_us() + KEEP_ALIVE_US;
        }
        peer_pump(s.peer, 100);
    }
}

}  // namespace

int run_stats(const tool_options& options, const stats_options& so)
{
    damage_watch damage;
    session s;
    int32_t disc_end = 0;
    int code = EXIT_OK;
    if (so.image.empty()) {
        std::string error;
        if ((code = check_command_paths(options, {})) != EXIT_OK)
            return code;
        if ((code = open_session(options, s, error)) != EXIT_OK) {
            std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
            return code;
        }
    } else {
        image_command command;
        command.prepare = [&](std::string& why) { return damage.open(so.image, why); };
        opened_image opened;
        if ((code = open_image_command(options, so.image, command, s, opened)) != EXIT_OK)
            return code;
        if (!opened.result.tracks.empty())
            disc_end = opened.result.tracks.back().end;
        if (so.sectors > int64_t(disc_end)) {
            std::fprintf(stderr, "kalvo-host: --sectors %lld: the disc has %d sectors\n",
                         (long long)so.sectors, disc_end);
            return EXIT_USAGE;
        }
        stats_baseline(s, options);
        int32_t count = so.sectors < 0 ? disc_end : int32_t(std::min<int64_t>(so.sectors, disc_end));
        progress bar = make_progress(options, "read", uint64_t(count));
        peer_status status = read_sectors(options, s, sector_range(0, count), &bar,
                                          [&damage](int32_t sector, const sector_reply& reply) {
                                              damage.note(sector, reply);
                                              return true;
                                          });
        progress_finish(bar);
        if (status != PEER_OK)
            return transport_failure(options, s, "reading sectors", status);
    }
    if (so.watch <= 0)
        return (code = print_report(options, s, -1)) != EXIT_OK ? code : damage.report(so.image);

    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    int32_t position = 0;
    for (int n = 0; !interrupted && (so.count <= 0 || n < so.count); ++n) {
        int code = print_report(options, s, n);
        if (code != EXIT_OK)
            return code;
        if (so.count > 0 && n + 1 == so.count)
            break;
        int64_t deadline = peer_now_us() + int64_t(so.watch * 1e6);
        if (disc_end > 0) {
            peer_status status = read_until(options, s, disc_end, position, deadline, damage);
            if (status != PEER_OK)
                return transport_failure(options, s, "reading sectors", status);
        } else {
            keep_alive_until(options, s, deadline);
        }
    }
    return damage.report(so.image);
}

}  // namespace tool
