// stats.cpp — the server's statistics report, once or as a live view.
//
// The server measures most figures over the time since its previous report, so with an image the
// command first takes a report that only clears the counters, then reads the disc, then reports:
// the figures then describe the reading. In watch mode the disc is read round and round between
// reports, so the live view shows a server at work.

#include <cinttypes>
#include <csignal>

#include "tool.h"

namespace tool {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int)
{
    interrupted = 1;
}

int print_report(const tool_options& options, session& s, bool json_lines)
{
    stats_result report = peer_stats(s.peer, options.timeout_ms);
    if (report.status != PEER_OK)
        return transport_failure("statistics", report.status);
    if (options.json) {
        nlohmann::json json = stats_json(report.stats);
        json["banner"] = banner_json(s);
        json["schema"] = JSON_SCHEMA;
        std::printf("%s\n", json.dump(json_lines ? -1 : 2).c_str());
    } else {
        std::printf("%s\n%s", banner_text(s).c_str(), stats_table(report.stats).c_str());
    }
    std::fflush(stdout);
    return EXIT_OK;
}

// Reads sectors from position on, wrapping at the disc's end, until the deadline.
peer_status read_until(const tool_options& options, session& s, int32_t disc_end,
                       int32_t& position, int64_t deadline_us)
{
    const int32_t step = int32_t(std::max<size_t>(32, options.window * 8));
    while (peer_now_us() < deadline_us && !interrupted) {
        int32_t end = std::min(disc_end, position + step);
        peer_status status = read_sectors(options, s, sector_range(position, end), nullptr,
                                          [](int32_t, const sector_reply&) { return true; });
        if (status != PEER_OK)
            return status;
        position = end >= disc_end ? 0 : end;
    }
    return PEER_OK;
}

}  // namespace

int run_stats(const tool_options& options, const stats_options& so)
{
    session s;
    int32_t disc_end = 0;
    if (so.image.empty()) {
        std::string error;
        int code = open_session(options, s, error);
        if (code != EXIT_OK) {
            std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
            return code;
        }
    } else {
        opened_image opened;
        int code = start_image_command(options, s, so.image, opened);
        if (code != EXIT_OK)
            return code;
        if (!opened.result.tracks.empty())
            disc_end = opened.result.tracks.back().end;
        stats_baseline(s, options);
        int32_t count = so.sectors < 0 ? disc_end : int32_t(std::min<int64_t>(so.sectors, disc_end));
        progress bar = make_progress(options, "read", uint64_t(count));
        peer_status status = read_sectors(options, s, sector_range(0, count), &bar,
                                          [](int32_t, const sector_reply&) { return true; });
        progress_finish(bar);
        if (status != PEER_OK)
            return transport_failure("reading sectors", status);
    }
    if (so.watch <= 0)
        return print_report(options, s, false);

    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    int32_t position = 0;
    for (int n = 0; !interrupted && (so.count <= 0 || n < so.count); ++n) {
        int code = print_report(options, s, true);
        if (code != EXIT_OK)
            return code;
        if (so.count > 0 && n + 1 == so.count)
            break;
        int64_t deadline = peer_now_us() + int64_t(so.watch * 1e6);
        if (disc_end > 0) {
            peer_status status = read_until(options, s, disc_end, position, deadline);
            if (status != PEER_OK)
                return transport_failure("reading sectors", status);
        } else {
            while (peer_now_us() < deadline && !interrupted)
                peer_pump(s.peer, 100);
        }
    }
    return EXIT_OK;
}

}  // namespace tool
