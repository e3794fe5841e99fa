// report.cpp — what kalvo-host shows a person or a script: names of protocol values, the
// statistics report as a table, a line or JSON, and the progress bar.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "chd.h"
#include "common/connection.h"
#include "common/options.h"
#include "tool/report.h"

namespace tool {

namespace {

// Turns protocol values, server statistics and session facts into strings or JSON, and keeps a
// progress line on standard error. The text functions do no output; their callers print what they
// return. A bar starts in make_progress, moves through progress_advance and progress_tick, and
// ends with progress_finish, and those calls draw through draw(), which gets its text from
// progress_line. drawn_width, kept in the bar, tells the next draw or erase how much is on the
// screen. The signal handler shares one flag with the drawing code, so a resize is acted on at the
// next tick or draw, not inside the handler.
constexpr int64_t PROGRESS_REDRAW_US = 200000;
constexpr size_t UNKNOWN_WIDTH = 80;  // a log file given --progress
// Optional pieces are admitted only while GAUGE_MIN columns remain for the gauge; what is left
// over widens it up to GAUGE_MAX.
constexpr size_t GAUGE_MIN = 10, GAUGE_MAX = 40;

// Written in a signal handler and read in normal code: volatile sig_atomic_t is the type the
// language allows for that.
volatile std::sig_atomic_t resized = 0;

void on_resize(int)
{
    // Only the flag is set here, since stdio and ioctl are not for use inside a handler;
    // progress_tick sees it and redraws.
    resized = 1;
}

size_t terminal_width()
{
    winsize ws {};
    // Some terminals answer with zero columns; that counts as unknown, so a caller never gets a
    // width of 0 and draw can divide by it.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return UNKNOWN_WIDTH;
}

std::string clock_text(double seconds)
{
    if (seconds < 0)
        seconds = 0;
    // Rounded to whole seconds before it is split, so a carry reaches the minutes: 59.6 gives 60
    // and shows as 1:00, not 0:60. 3725.4 gives 3725 and shows as 1:02:05.
    auto total = int64_t(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, total / 3600,
                      total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, total / 60, total % 60);
    return text;
}

// A pattern with one conversion leaves b unused, which printf permits. Both arguments are doubles,
// so a pattern may hold only floating-point conversions.
std::string format(const char* pattern, double a, double b = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// Takes the bar's line off the screen: the cursor goes back to where it began.
void erase(progress& bar)
{
    // Nothing is on the screen, so a second erase adds no blank line to a log file.
    if (!bar.drawn_width)
        return;
    // A file cannot be cleared: the bar's last state stays there as a finished line, and what
    // follows starts on a new one.
    if (bar.terminal)
        std::fputs("\r\033[K", stderr);
    else
        std::fputc('\n', stderr);
    bar.drawn_width = 0;
}

void draw(progress& bar, int64_t now)
{
    // Asked again at each draw, so the line fits the present width even before the resize flag is
    // looked at.
    size_t width = bar.terminal ? terminal_width() : UNKNOWN_WIDTH;
    // After a narrowing, the old line may cover several rows with the cursor on the last. 119
    // columns drawn and a new width of 50 give (119 + 49) / 50 = 3 rows: one cleared in place,
    // then two more going up. The cursor ends where the first row began, and the new line is drawn
    // from there.
    if (resized && bar.terminal) {
        resized = 0;
        // A line the narrower terminal wrapped is cleared row by row from its last.
        const size_t rows = bar.drawn_width > width ? (bar.drawn_width + width - 1) / width : 1;
        std::fputs("\r\033[K", stderr);
        for (size_t k = 1; k < rows; ++k)
            std::fputs("\033[1A\r\033[K", stderr);
        bar.drawn_width = 0;
    }
    // The last column stays free: a line that fills it makes some terminals wrap at once.
    std::string line = progress_line(bar, now, width > 1 ? width - 1 : 1);
    // Taken before the padding below, so drawn_width holds the length of the text itself and not
    // of the blanks after it.
    const size_t length = line.size();
    if (!bar.terminal && length < bar.drawn_width)
        line.resize(bar.drawn_width, ' ');  // no clearing sequence in a file: blanks cover the rest
    // In a file the first draw after an erase or a printed line is already at the start of a line,
    // so it needs no carriage return.
    std::fputs(bar.terminal ? "\r" : (bar.drawn_width ? "\r" : ""), stderr);
    std::fputs(line.c_str(), stderr);
    // Clears what a longer earlier line left to the right, after the new text is written, so the
    // bar does not flicker through an empty line.
    if (bar.terminal)
        std::fputs("\033[K", stderr);
    std::fflush(stderr);
    bar.drawn_width = length;
    bar.last_draw_us = now;
}

// The longest decode, which the server truncates to whole ms while the average has 0.1 ms: under
// an average above it, the longest lies below the next ms ("<63", never "62" beside 62.6).
std::string decode_max_text(const server_stats& st)
{
    // Compared in units of 0.1 ms: an average of 626 against a longest of 62 is 626 > 620 and
    // gives "<63"; an average of 620 still gives "62".
    if (st.decode_avg_100us <= st.decode_max_ms * 10u)
        return std::to_string(st.decode_max_ms);
    std::string text = "<";  // appended: GCC 12 for armhf takes "<" + string for an overflow
    return text += std::to_string(st.decode_max_ms + 1);
}

}  // namespace

// Gathers printable bytes in a run and puts it out, quoted, when another kind of byte or the end
// comes. Pieces are parted by one space, and empty input gives the word "nothing", so a message
// never ends in a blank.
std::string bytes_text(const std::string& bytes)
{
    std::string text, run;
    auto flush_run = [&] {
        if (run.empty())
            return;
        if (!text.empty())
            text += ' ';
        text += '"';
        text += run;
        text += '"';
        run.clear();
    };
    // Unsigned, because a negative char would be widened to FFFFFF.. by %02X and no longer fit the
    // two digits hex has room for.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            run += char(c);
            continue;
        }
        flush_run();
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", c);
        if (!text.empty())
            text += ' ';
        text += hex;
    }
    // Input that ends in printable bytes still has its last run waiting.
    flush_run();
    return text.empty() ? "nothing" : text;
}

std::string open_error_meaning(uint8_t code)
{
    if (code == OPEN_ERR_NOT_CD)
        return "not a CD image (unit size is not 2,448 bytes, or hunks are not whole frames)";
    if (code == OPEN_ERR_NO_TRACKS)
        return "no CD track metadata";
    // Codes above the base carry a libchdr error number as the difference; the base itself carries
    // none and falls through to the unknown case.
    if (code > OPEN_ERR_CHD_BASE) {
        int e = code - OPEN_ERR_CHD_BASE;
        return "CHD error " + std::to_string(e) + " (" + chd_error_string(chd_error(e)) + ")";
    }
    return "unknown open error";
}

// Returns string literals, so the pointer stays valid and can go straight to printf or into JSON.
const char* hw_status_meaning(uint8_t status)
{
    switch (status) {
    case KALVO_HW_MINI_UART_FLOW: return "flow-control pins set (mini UART)";
    case KALVO_HW_PL011_FLOW: return "flow-control pins set (PL011)";
    case KALVO_HW_PL011_FLOW_MEM: return "flow-control pins set (PL011, through /dev/mem)";
    case KALVO_HW_PL011_FLOW_DEVICE_TREE: return "flow-control pins set (PL011, by the device tree)";
    case KALVO_HW_MEM_OPEN_FAILED: return "/dev/mem could not be opened";
    case KALVO_HW_MEM_MAP_FAILED: return "/dev/mem could not be mapped";
    case KALVO_HW_UART_UNKNOWN: return "UART not recognised, pins left alone";
    case KALVO_HW_GPIOMEM_OPEN_FAILED: return "/dev/gpiomem could not be opened";
    case KALVO_HW_GPIOMEM_MAP_FAILED: return "/dev/gpiomem could not be mapped";
    case KALVO_HW_MINI_UART_PINS_NO_AUX:
        return "mini UART pins set by the device tree, but /dev/mem failed: no receive flow control";
    default: return "unknown";
    }
}

const char* uart_kind_name(uint8_t kind)
{
    switch (kind) {
    case KALVO_UART_MINI: return "mini UART (ttyS)";
    case KALVO_UART_PL011: return "PL011 (ttyAMA)";
    default: return "not recognised";
    }
}

nlohmann::json msf_json(int64_t sectors)
{
    // 75 frames make a second and 4500 a minute. 10000 sectors are 2 minutes, 133 % 60 = 13
    // seconds and 25 frames. This is a plain length: no lead-in offset is added.
    return {{"minutes", sectors / 4500}, {"seconds", sectors / 75 % 60}, {"frames", sectors % 75}};
}

nlohmann::json stats_json(const server_stats& st)
{
    // glibc returns null for a number it has no name for; that and an errno of 0 both become a
    // JSON null below.
    const char* errno_name = st.hw_errno ? ::strerrorname_np(st.hw_errno) : nullptr;
    // Values are scaled for scripts: an average of 626 becomes 62.6 ms, and 37 percent a share of
    // 0.37. An overrun count the server does not know is null, so it cannot be taken for a count.
    return {
        {"version", st.version},
        {"pins_set", st.pins_set != 0},
        {"hw_status", st.hw_status},
        {"hw_status_meaning", hw_status_meaning(st.hw_status)},
        {"uart_kind", st.uart_kind},
        {"uart_kind_name", st.uart_kind == KALVO_UART_MINI    ? "mini"
                           : st.uart_kind == KALVO_UART_PL011 ? "pl011"
                                                              : "unknown"},
        {"hw_errno", st.hw_errno},
        {"hw_errno_name", errno_name ? nlohmann::json(errno_name) : nlohmann::json()},
        {"decode_avg_ms", st.decode_avg_100us / 10.0},
        {"decode_max_ms", st.decode_max_ms},
        {"wait_max_ms", st.wait_max_ms},
        // The server reads /proc/stat: the whole board's CPU, not its own process's.
        {"board_cpu_busy_share", st.cpu_busy_percent / 100.0},
        {"uart_overruns", st.input_lost == KALVO_INPUT_LOST_UNKNOWN ? nlohmann::json() : nlohmann::json(st.input_lost)},
        {"rx_kib_per_s", st.rx_kib_s},
        {"tx_kib_per_s", st.tx_kib_s},
        {"image_kib_per_s", st.file_kib_s},
        {"resend_count", st.resend_count},
        {"sectors_per_s", st.sectors_per_s},
        {"decodes_per_s", st.decodes_per_s},
        {"chunk_cache_mib", st.chunk_cache_mib},
        {"chunk_hit_share", st.chunk_hit_percent / 100.0},
    };
}

std::string stats_table(const server_stats& st)
{
    char text[2048];
    std::string overruns = st.input_lost == KALVO_INPUT_LOST_UNKNOWN
                               ? "unknown"
                               : std::to_string(st.input_lost) + " (UART overruns, commands dropped)";
    std::snprintf(text, sizeof text,
                  "flow-control pins   %s (status %u: %s, errno %u)\n"
                  "UART                %s\n"
                  "decode              %.1f ms average, %s ms longest, %u a second\n"
                  "longest hunk wait   %u ms\n"
                  "board CPU busy      %u %%\n"
                  "input lost          %s\n"
                  "line                %u KiB/s in, %u KiB/s out\n"
                  "image data          %u KiB/s\n"
                  "re-requests         %u since start\n"
                  "sectors             %u a second\n"
                  "chunk cache         %u MiB, %u %% hits\n",
                  st.pins_set ? "set" : "not set", st.hw_status, hw_status_meaning(st.hw_status),
                  st.hw_errno, uart_kind_name(st.uart_kind), st.decode_avg_100us / 10.0,
                  decode_max_text(st).c_str(), st.decodes_per_s, st.wait_max_ms, st.cpu_busy_percent,
                  overruns.c_str(), st.rx_kib_s, st.tx_kib_s, st.file_kib_s, st.resend_count,
                  st.sectors_per_s, st.chunk_cache_mib, st.chunk_hit_percent);
    return text;
}

const char* const STATS_ROW_LEGEND =
    "sec/s dec/s: sectors and decodes a second; avg max: decode ms; wait: longest hunk wait ms;\n"
    "cpu: busy %; in out img: line in and out and image data KiB/s; rsnd: re-requests since start;\n"
    "MiB hit: chunk cache and its hits %; ovr: UART overruns (- unknown)\n";
// The widths match the format in stats_row; change both together. The row begins after nine
// columns, which belong to the time the caller prints.
const char* const STATS_ROW_HEADER =
    "    time  sec/s dec/s   avg  max wait cpu    in   out   img  rsnd  MiB hit  ovr\n";

// Gives neither the time nor a newline. The widths are minimums: a larger number pushes the later
// columns right instead of being cut.
std::string stats_row(const server_stats& st)
{
    char text[160];
    std::string overruns = st.input_lost == KALVO_INPUT_LOST_UNKNOWN ? "-" : std::to_string(st.input_lost);
    std::snprintf(text, sizeof text, "%6u %5u %5.1f %4s %4u %3u %5u %5u %5u %5u %4u %3u %4s",
                  st.sectors_per_s, st.decodes_per_s, st.decode_avg_100us / 10.0, decode_max_text(st).c_str(),
                  st.wait_max_ms, st.cpu_busy_percent, st.rx_kib_s, st.tx_kib_s, st.file_kib_s,
                  st.resend_count, st.chunk_cache_mib, st.chunk_hit_percent, overruns.c_str());
    return text;
}

std::string stats_line(const server_stats& st)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "stats: %u sectors/s, %u decodes/s (avg %.1f ms, max %s ms), wait max %u ms, "
                  "cpu %u%%, in %u KiB/s, out %u KiB/s, image %u KiB/s, resends %u, cache %u MiB "
                  "%u%% hits",
                  st.sectors_per_s, st.decodes_per_s, st.decode_avg_100us / 10.0, decode_max_text(st).c_str(),
                  st.wait_max_ms, st.cpu_busy_percent, st.rx_kib_s, st.tx_kib_s, st.file_kib_s,
                  st.resend_count, st.chunk_cache_mib, st.chunk_hit_percent);
    return text;
}

nlohmann::json banner_json(const session& s)
{
    if (!s.have_banner)
        return nullptr;
    // The flow character goes in as a one-character string, since the JSON library would store a
    // bare char as a number.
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

std::string connection_text(const tool_options& options, const session& s)
{
    std::string text = s.have_banner ? banner_text(s)
                                     : "server: answered (its banner went by at start-up, at the line's old speed)";
    // 3000000 as 3,000,000. Appended piece by piece throughout: GCC 12 for armhf takes a string
    // built with insert or a leading + for an overflow.
    auto grouped = [](uint32_t n) {
        const std::string digits = std::to_string(n);
        std::string out;
        for (size_t i = 0; i < digits.size(); ++i) {
            // A comma goes before a digit when the digits left, itself included, are a multiple of
            // three: in 3000000 that is at i = 1 (6 left) and i = 4 (3 left). i > 0 keeps one from
            // leading a number such as 200000.
            if (i > 0 && (digits.size() - i) % 3 == 0)
                out += ',';
            out += digits[i];
        }
        return out;
    };
    // A non-zero device_baud means a real device, and its speed is the session's own; without one,
    // options.baud only tells whether the pseudo-terminal is paced.
    if (s.device_baud) {
        text += "; line: ";
        text += options.device;
        text += " at ";
        text += grouped(s.device_baud);
        text += options.rtscts ? " baud, RTS/CTS" : " baud, no hardware flow control on this side";
    } else if (options.baud) {
        text += "; line: a pseudo-terminal paced at ";
        text += grouped(options.baud);
        text += " baud";
    } else {
        text += "; line: a pseudo-terminal, unpaced";
    }
    return text;
}

void show_connection(const tool_options& options, session& s)
{
    // Without a progress display the flag stays unset, so summary_connection still gives the line
    // later; between them it appears once.
    if (!progress_wanted(options) || s.connection_shown)
        return;
    std::fprintf(stderr, "%s\n", connection_text(options, s).c_str());
    s.connection_shown = true;
}

std::string summary_connection(const tool_options& options, const session& s)
{
    return s.connection_shown ? std::string() : connection_text(options, s) + "\n";
}

bool progress_wanted(const tool_options& options)
{
    // --progress wins over --quiet and over a standard error that is no terminal.
    return options.progress || (!options.quiet && ::isatty(STDERR_FILENO));
}

std::string progress_line(const progress& bar, int64_t now, size_t width)
{
    const double elapsed = double(now - bar.start_us) / 1e6;
    // In the first 0.2 s the rate would swing wildly, so it counts as 0 and the time left shows as
    // "-:--"; this also avoids a division by zero.
    const double rate = elapsed > 0.2 ? double(bar.done) / elapsed : 0;
    // With nothing to do the bar is full, which also avoids dividing by zero.
    const double share = bar.total ? double(bar.done) / double(bar.total) : 1;
    const double mib = double(RAW_SECTOR_BYTES) / (1 << 20);
    // Each piece goes in while the gauge keeps its least width, the most telling first.
    std::string head = bar.label + " [";
    std::string tail = "] " + format("%3.0f%%", 100 * share);
    // Listed by importance, not in the order shown: the index here is what the reading order below
    // refers to, so a piece added or moved changes both.
    std::vector<std::string> optional = {
        "  " + (rate > 0 ? clock_text(double(bar.total - bar.done) / rate) : std::string("-:--")) + " left",
        "  " + format("%.1f sectors/s", rate),
        "  " + std::to_string(bar.done) + "/" + std::to_string(bar.total),
        "  " + format("%.1f/%.1f MiB", double(bar.done) * mib, double(bar.total) * mib),
        "  " + format("%.2f MiB/s", rate * mib),
    };
    std::vector<bool> shown(optional.size(), false);
    size_t used = head.size() + tail.size() + GAUGE_MIN;
    // A piece that does not fit is passed over and the next ones are still tried, so a short one
    // may appear where a longer, more important one could not.
    for (size_t k = 0; k < optional.size(); ++k) {
        if (used + optional[k].size() <= width) {
            shown[k] = true;
            used += optional[k].size();
        }
    }
    // In reading order: count, MiB, rates, time left.
    for (size_t k : {2, 3, 4, 1, 0})
        if (shown[k])
            tail += optional[k];
    // Guarded because the subtraction is unsigned: a label wider than the line would give a huge
    // room. The gauge then gets one column and the cut at the end keeps the line within width.
    const size_t room = width > head.size() + tail.size() ? width - head.size() - tail.size() : 0;
    const size_t gauge_width = std::min(GAUGE_MAX, std::max<size_t>(room, 1));
    // Rounded down, so the gauge is full only at the whole: half of 25 columns gives 12 marks and
    // 13 dots.
    std::string gauge(size_t(share * double(gauge_width)), '#');
    gauge.resize(gauge_width, '.');
    std::string line = head + gauge + tail;
    if (line.size() > width)
        line.resize(width);
    return line;
}

progress make_progress(const tool_options& options, const std::string& label, uint64_t total)
{
    progress bar;
    bar.enabled = progress_wanted(options);
    bar.terminal = ::isatty(STDERR_FILENO);
    bar.total = total;
    bar.label = label;
    bar.start_us = peer_now_us();
    if (bar.enabled && bar.terminal) {
        struct sigaction sa {};
        sa.sa_handler = on_resize;
        // System calls that can be restarted go on after a resize instead of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, nullptr);
    }
    // Drawn before any work is done, so the user sees the bar while the first reply is awaited;
    // this also sets last_draw_us for the ticks.
    if (bar.enabled)
        draw(bar, bar.start_us);
    return bar;
}

void progress_tick(progress& bar)
{
    if (!bar.enabled)
        return;
    int64_t now = peer_now_us();
    // A resize does not wait for the interval, since the old line may be wrapped.
    if (now - bar.last_draw_us >= PROGRESS_REDRAW_US || (resized && bar.terminal))
        draw(bar, now);
}

void progress_advance(progress& bar, uint64_t count)
{
    // count is an increase, not a position. read_sectors puts done back to its value before the
    // batch first, so replies already shown while waiting are not counted twice.
    bar.done += count;
    // Reaching the total skips the redraw interval, or the last state seen could stop short of
    // 100%.
    if (bar.enabled && bar.done >= bar.total)
        draw(bar, peer_now_us());
    else
        progress_tick(bar);
}

void progress_print(progress* bar, const std::string& line)
{
    // With no bar the line is still printed, so callers need not ask whether one is shown.
    if (!bar || !bar->enabled) {
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    erase(*bar);
    std::fprintf(stderr, "%s\n", line.c_str());
    draw(*bar, peer_now_us());
}

// Leaves last_draw_us alone, so the bar comes back with the next tick that is due.
void progress_erase(progress* bar)
{
    if (bar && bar->enabled)
        erase(*bar);
}

void progress_finish(progress& bar)
{
    if (!bar.enabled)
        return;
    // Draws the count as it stands: a transfer that broke off keeps its real percentage.
    draw(bar, peer_now_us());
    std::fputc('\n', stderr);
    bar.drawn_width = 0;
    // Later ticks and erases do nothing, and progress_print falls back to plain lines, so the
    // finished bar stays as it is.
    bar.enabled = false;
}

}  // namespace tool
