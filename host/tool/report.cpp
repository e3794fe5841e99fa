// report.cpp — what kalvo-host shows a person or a script: names of protocol values, the
// statistics report as a table, a line or JSON, and the progress bar.

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "chd.h"
#include "tool.h"

namespace tool {

namespace {

constexpr int64_t PROGRESS_REDRAW_US = 200000;

std::string clock_text(double seconds)
{
    if (seconds < 0)
        seconds = 0;
    auto total = int64_t(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, total / 60, total % 60);
    return text;
}

void draw(progress& bar, int64_t now)
{
    double elapsed = double(now - bar.start_us) / 1e6;
    double rate = elapsed > 0 ? double(bar.done) / elapsed : 0;
    double left = rate > 0 ? double(bar.total - bar.done) / rate : 0;
    int width = 30;
    int filled = bar.total ? int(double(bar.done) / double(bar.total) * width) : 0;
    std::string gauge(size_t(filled), '#');
    gauge.resize(size_t(width), '.');
    std::fprintf(stderr, "\r%s [%s] %" PRIu64 "/%" PRIu64 " sectors  %.1f/s  %s left ",
                 bar.label.c_str(), gauge.c_str(), bar.done, bar.total, rate,
                 clock_text(left).c_str());
    std::fflush(stderr);
    bar.last_draw_us = now;
}

}  // namespace

std::string bytes_text(const std::string& bytes)
{
    std::string text, run;
    auto flush_run = [&] {
        if (run.empty())
            return;
        text += (text.empty() ? "\"" : " \"") + run + "\"";
        run.clear();
    };
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            run += char(c);
            continue;
        }
        flush_run();
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", c);
        text += (text.empty() ? "" : " ") + std::string(hex);
    }
    flush_run();
    return text.empty() ? "nothing" : text;
}

std::string open_error_meaning(uint8_t code)
{
    if (code == OPEN_ERR_NOT_CD)
        return "not a CD image (unit size is not 2,448 bytes, or hunks are not whole frames)";
    if (code == OPEN_ERR_NO_TRACKS)
        return "no CD track metadata";
    if (code > OPEN_ERR_CHD_BASE) {
        int e = code - OPEN_ERR_CHD_BASE;
        return "CHD error " + std::to_string(e) + " (" + chd_error_string(chd_error(e)) + ")";
    }
    return "unknown open error";
}

const char* hw_status_meaning(uint8_t status)
{
    switch (status) {
    case 1: return "flow-control pins set (mini UART)";
    case 2: return "flow-control pins set (PL011)";
    case 10: return "/dev/mem could not be opened";
    case 11: return "/dev/mem could not be mapped";
    case 12: return "UART not recognised, pins left alone";
    case 13: return "/dev/gpiomem could not be opened";
    case 14: return "/dev/gpiomem could not be mapped";
    default: return "unknown";
    }
}

const char* uart_kind_name(uint8_t kind)
{
    switch (kind) {
    case 1: return "mini UART (ttyS)";
    case 2: return "PL011 (ttyAMA)";
    default: return "not recognised";
    }
}

nlohmann::json stats_json(const server_stats& st)
{
    return {
        {"version", st.version},
        {"pins_set", st.pins_set != 0},
        {"hw_status", st.hw_status},
        {"hw_status_meaning", hw_status_meaning(st.hw_status)},
        {"uart_kind", st.uart_kind},
        {"hw_errno", st.hw_errno},
        {"decode_avg_ms", st.decode_avg_100us / 10.0},
        {"decode_max_ms", st.decode_max_ms},
        {"wait_max_ms", st.wait_max_ms},
        {"cpu_busy_percent", st.cpu_busy_percent},
        {"uart_overruns", st.uart_overruns == 0xFFFF ? nlohmann::json() : nlohmann::json(st.uart_overruns)},
        {"rx_kib_per_s", st.rx_kib_s},
        {"tx_kib_per_s", st.tx_kib_s},
        {"image_kib_per_s", st.file_kib_s},
        {"resend_count", st.resend_count},
        {"sectors_per_s", st.sectors_per_s},
        {"decodes_per_s", st.decodes_per_s},
        {"chunk_cache_mib", st.chunk_cache_mib},
        {"chunk_hit_percent", st.chunk_hit_percent},
    };
}

std::string stats_table(const server_stats& st)
{
    char text[2048];
    std::string overruns = st.uart_overruns == 0xFFFF
                               ? "unknown"
                               : std::to_string(st.uart_overruns) + " (UART overruns, commands dropped)";
    std::snprintf(text, sizeof text,
                  "flow-control pins   %s (status %u: %s, errno %u)\n"
                  "UART                %s\n"
                  "decode              %.1f ms average, %u ms longest, %u a second\n"
                  "longest hunk wait   %u ms\n"
                  "CPU busy            %u %%\n"
                  "input lost          %s\n"
                  "line                %u KiB/s in, %u KiB/s out\n"
                  "image data          %u KiB/s\n"
                  "re-requests         %u since start\n"
                  "sectors             %u a second\n"
                  "chunk cache         %u MiB, %u %% hits\n",
                  st.pins_set ? "set" : "not set", st.hw_status, hw_status_meaning(st.hw_status),
                  st.hw_errno, uart_kind_name(st.uart_kind), st.decode_avg_100us / 10.0,
                  st.decode_max_ms, st.decodes_per_s, st.wait_max_ms, st.cpu_busy_percent,
                  overruns.c_str(), st.rx_kib_s, st.tx_kib_s, st.file_kib_s, st.resend_count,
                  st.sectors_per_s, st.chunk_cache_mib, st.chunk_hit_percent);
    return text;
}

std::string stats_line(const server_stats& st)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "stats: %u sectors/s, %u decodes/s (avg %.1f ms, max %u ms), wait max %u ms, "
                  "cpu %u%%, in %u KiB/s, out %u KiB/s, image %u KiB/s, resends %u, cache %u MiB "
                  "%u%% hits",
                  st.sectors_per_s, st.decodes_per_s, st.decode_avg_100us / 10.0, st.decode_max_ms,
                  st.wait_max_ms, st.cpu_busy_percent, st.rx_kib_s, st.tx_kib_s, st.file_kib_s,
                  st.resend_count, st.chunk_cache_mib, st.chunk_hit_percent);
    return text;
}

nlohmann::json banner_json(const session& s)
{
    if (!s.have_banner)
        return nullptr;
    return {{"major", s.banner.major},
            {"minor", s.banner.minor},
            {"flow", std::string(1, s.banner.flow)}};
}

std::string banner_text(const session& s)
{
    if (!s.have_banner)
        return "server: no banner seen";
    char text[160];
    std::snprintf(text, sizeof text, "server: KALVO protocol %d.%d, flow control %c (%s)",
                  s.banner.major, s.banner.minor, s.banner.flow,
                  s.banner.flow == 'F' ? "RTS/CTS pins set" : "no hardware flow control");
    return text;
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
        std::fprintf(stderr, "\nstats: %s\n", peer_status_name(report.status));
        return;
    }
    std::fprintf(stderr, "\r%s\n", stats_line(report.stats).c_str());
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

progress make_progress(const tool_options& options, const std::string& label, uint64_t total)
{
    progress bar;
    bar.enabled = options.progress || (!options.quiet && ::isatty(STDERR_FILENO));
    bar.total = total;
    bar.label = label;
    bar.start_us = peer_now_us();
    return bar;
}

void progress_advance(progress& bar, uint64_t count)
{
    bar.done += count;
    if (!bar.enabled)
        return;
    int64_t now = peer_now_us();
    if (now - bar.last_draw_us >= PROGRESS_REDRAW_US || bar.done >= bar.total)
        draw(bar, now);
}

void progress_finish(progress& bar)
{
    if (!bar.enabled)
        return;
    draw(bar, peer_now_us());
    std::fputc('\n', stderr);
}

}  // namespace tool
