// service_log.cpp — the admin's lines and the service manager's status, from the counters the
// serving threads keep (a relaxed increment each, on paths that are rare).
//
// Nothing here runs on a serving thread after start-up: the writer thread samples the counters
// every few seconds (the tick) and writes the end line when the process ends. Faults are summed
// between lines, so a line that fails for hours gives one line a minute, not one a frame. A board
// without a host restarts every minute; only the first of those silent restarts is a line, the
// later ones are counted in a record that survives the restarts (the unit's runtime directory)
// and shown in the status.

#include "monitor/service_log.h"

#include "disc/disc_state.h"
#include "link/link.h"
#include "monitor/stats.h"
#include "platform/meminfo.h"
#include "platform/platform.h"
#include "remote/chunk_cache.h"
#include "remote/remote_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr int TICK_PERIOD_S = 5;
constexpr int32_t FAULT_LINE_INTERVAL_S = 60;
constexpr size_t TEXT_BYTES = 200;
constexpr const char* SILENT_RECORD_NAME = "silent-restarts";

// Set at start-up by the main thread, before the writer thread runs the tick; then the writer
// thread's alone (the tick and the end line both run there).
struct service_log_state {
    // Set by service_log_line_and_pins, then only read: the start, and the counters the lines
    // are made from.
    int32_t started_s = 0;
    const stats_state* reports = nullptr;
    const disc_counters* counters = nullptr;
    // The silent restarts so far, as in the record at silent_path ("" outside a unit with a
    // runtime directory); cleared once a host speaks, and then host_announced is set.
    silent_record silent{};
    std::string silent_path;
    bool host_announced = false;
    // The driver's overruns when serving began (STATS_OVERRUNS_UNKNOWN when unreadable), and the
    // totals the last fault line covered; last_fault_line_s is that line's time once
    // fault_line_written.
    uint32_t overruns_at_start = STATS_OVERRUNS_UNKNOWN;
    fault_counts faults_reported{};
    int32_t last_fault_line_s = 0;
    bool fault_line_written = false;
    // The last STATUS= text the service manager took; the same text is not sent again.
    char status_sent[TEXT_BYTES] = "";
};
service_log_state log_state;

// "EACCES: Permission denied"
std::string errno_words(int error)
{
    const char* name = strerrorname_np(error);
    return std::string(name ? name : "errno " + std::to_string(error)) + ": " + std::strerror(error);
}

void append(char* out, size_t size, size_t& used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void append(char* out, size_t size, size_t& used, const char* format, ...)
{
    if (used >= size)
        return;
    va_list arguments;
    va_start(arguments, format);
    int n = std::vsnprintf(out + used, size - used, format, arguments);
    va_end(arguments);
    if (n > 0)
        used = std::min(size - 1, used + size_t(n));
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

std::string device_name()
{
    char name[64];
    ssize_t n = readlink("/proc/self/fd/0", name, sizeof name - 1);
    if (n < 1)
        return "standard input (no name)";
    name[n] = '\0';
    return name;
}

// The record of silent restarts: "IDLE_ENDS SINCE_S". Missing or unreadable means none.
void load_silent_record()
{
    const char* dir = std::getenv("RUNTIME_DIRECTORY");
    if (!dir || dir[0] != '/')
        return;
    log_state.silent_path = std::string(dir) + "/" + SILENT_RECORD_NAME;
    FILE* file = std::fopen(log_state.silent_path.c_str(), "r");
    if (!file)
        return;
    unsigned ends = 0;
    int since = 0;
    if (std::fscanf(file, "%u %d", &ends, &since) == 2)
        log_state.silent = {ends, since};
    std::fclose(file);
}

// Written whole under a temporary name, then renamed: a restart never reads half a record.
void store_silent_record()
{
    if (log_state.silent_path.empty())
        return;
    if (log_state.silent.idle_ends == 0) {
        unlink(log_state.silent_path.c_str());
        return;
    }
    const std::string temporary = log_state.silent_path + ".new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file)
        return;
    const silent_record& silent = log_state.silent;
    const bool written = std::fprintf(file, "%u %d\n", silent.idle_ends, int(silent.since_s)) > 0;
    if (std::fclose(file) == 0 && written)
        std::rename(temporary.c_str(), log_state.silent_path.c_str());
    else
        unlink(temporary.c_str());
}

fault_counts current_faults()
{
    fault_counts f{};
    const uint32_t overruns = uart_kind != 0 ? read_uart_overruns() : STATS_OVERRUNS_UNKNOWN;
    if (overruns != STATS_OVERRUNS_UNKNOWN && log_state.overruns_at_start != STATS_OVERRUNS_UNKNOWN &&
        overruns >= log_state.overruns_at_start)
        f.overruns = overruns - log_state.overruns_at_start;
    f.damaged = line_counts.frames_damaged.load(std::memory_order_relaxed);
    f.rerequests = server_remote.resend_count.load(std::memory_order_relaxed);
    f.dropped = log_state.counters->commands_dropped.load(std::memory_order_relaxed);
    f.unserved = log_state.counters->sectors_unserved.load(std::memory_order_relaxed);
    return f;
}

session_totals session_totals_now()
{
    return read_session_totals(*log_state.reports, *log_state.counters);
}

fault_counts fault_difference(const fault_counts& now, const fault_counts& before)
{
    return {now.overruns - before.overruns, now.damaged - before.damaged,
            now.rerequests - before.rerequests, now.dropped - before.dropped,
            now.unserved - before.unserved};
}

void log_faults_due(int32_t now)
{
    if (log_state.fault_line_written && now - log_state.last_fault_line_s < FAULT_LINE_INTERVAL_S)
        return;
    const fault_counts total = current_faults();
    char text[TEXT_BYTES];
    if (!describe_faults(fault_difference(total, log_state.faults_reported), text, sizeof text))
        return;
    const int32_t span =
        log_state.fault_line_written ? now - log_state.last_fault_line_s : now - log_state.started_s;
    journal_line(JOURNAL_WARNING, "faults the host does not see, in the last %d s: %s", int(span), text);
    log_state.faults_reported = total;
    log_state.last_fault_line_s = now;
    log_state.fault_line_written = true;
}

void announce_host_after_silence(int32_t now)
{
    if (log_state.host_announced || log_state.silent.idle_ends == 0 || !session_totals_now().rx_any)
        return;
    log_state.host_announced = true;
    journal_line(JOURNAL_NOTICE, "a host spoke, after %u silent restart%s (%d min without one)",
                 log_state.silent.idle_ends, plural(log_state.silent.idle_ends),
                 int((now - log_state.silent.since_s) / 60));
    log_state.silent = {};
    store_silent_record();
}

void send_status(int32_t now)
{
    const session_totals totals = session_totals_now();
    const status_snapshot s{totals.rx_any, log_state.counters->served_track_count.load(std::memory_order_relaxed),
                            totals.sectors_sent, log_state.silent, now};
    char text[TEXT_BYTES];
    status_text(s, text, sizeof text);
    if (std::strcmp(text, log_state.status_sent) == 0)
        return;
    char message[TEXT_BYTES + 8];
    std::snprintf(message, sizeof message, "STATUS=%s", text);
    if (notify_send(message))
        std::memcpy(log_state.status_sent, text, sizeof log_state.status_sent);
}

// The status goes first: a host that speaks between the two readings is then announced in the
// same tick as the status that says it is connected, never after the status alone.
void tick()
{
    const int32_t now = monotonic_seconds();
    send_status(now);
    announce_host_after_silence(now);
    log_faults_due(now);
}

const char* reason_words(end_reason reason)
{
    switch (reason) {
    case END_QUIT: return "the host sent quit";
    case END_LINE_CLOSED: return "the line closed";
    case END_READ_FAILED: return "a read of the line failed";
    case END_IDLE: return "no input for a minute";
    case END_SIGNAL: return "signal";
    case END_WRITE_FAILED: return "the line could not be written";
    default: return "start-up failed";
    }
}

// The first idle end without a host is news; the later ones only count.
void silent_idle_end(int32_t now)
{
    if (log_state.silent.idle_ends == 0) {
        log_state.silent.since_s = log_state.started_s;
        journal_line(JOURNAL_NOTICE,
                     "no host spoke for %d s; restarting to wait again (later silent restarts "
                     "are counted in the status, not logged)", int(now - log_state.started_s));
    }
    ++log_state.silent.idle_ends;
    store_silent_record();
}

void end_line(end_reason reason, int signal_number)
{
    if (reason == END_STARTUP_FAILED)
        return;  // its reason is logged already
    const int32_t now = monotonic_seconds();
    const session_totals t = session_totals_now();
    if (reason == END_IDLE && !t.rx_any)
        return silent_idle_end(now);
    if (t.rx_any) {
        announce_host_after_silence(now);  // a host that ends before the next tick is news too
        log_state.silent = {};
        store_silent_record();
    }
    char why[64];
    if (reason == END_SIGNAL)
        std::snprintf(why, sizeof why, "signal SIG%s", sigabbrev_np(signal_number) ? sigabbrev_np(signal_number) : "?");
    else
        std::snprintf(why, sizeof why, "%s", reason_words(reason));
    const journal_level level =
        reason == END_READ_FAILED || reason == END_WRITE_FAILED ? JOURNAL_WARNING : JOURNAL_INFO;
    const int32_t lasted = now - log_state.started_s;
    if (!t.rx_any) {
        journal_line(level, "ended (%s) after %d s, no host having spoken", why, int(lasted));
        return;
    }
    char faults[TEXT_BYTES];
    if (!describe_faults(current_faults(), faults, sizeof faults))
        std::snprintf(faults, sizeof faults, "no faults");
    const uint32_t opened = log_state.counters->opens_succeeded.load(std::memory_order_relaxed);
    const uint32_t failed = log_state.counters->opens_failed.load(std::memory_order_relaxed);
    journal_line(level,
                 "session ended (%s) after %d s: %u open%s (%u failed), %llu sector%s sent, "
                 "%llu KiB in, %llu KiB out; %s",
                 why, int(lasted), opened + failed, plural(opened + failed), failed,
                 (unsigned long long)t.sectors_sent, plural(t.sectors_sent),
                 (unsigned long long)t.rx_kib, (unsigned long long)t.tx_kib, faults);
}

const char* uart_words(uint8_t kind)
{
    if (kind == UART_PL011)
        return "the PL011 UART (\"ttyAMA\" in its name)";
    if (kind == UART_MINI)
        return "the mini UART (\"ttyS\" in its name)";
    return "not a BCM283x UART (neither \"ttyS\" nor \"ttyAMA\" in its name)";
}

const char* lock_words(memory_lock locked)
{
    if (locked == MEMORY_LOCKED_ALL)
        return "all memory locked";
    if (locked == MEMORY_LOCKED_CURRENT)
        return "only the memory in use locked (memlock limit)";
    return "memory not locked";
}

}  // namespace

bool describe_flow_control(uint8_t status, uint8_t error, char* out, size_t size)
{
    // What each outcome means; a failed call's errno follows in brackets.
    static const struct {
        uint8_t status;
        bool on;
        bool with_errno;
        const char* words;
    } outcomes[] = {
        {HW_PL011_FLOW, true, false, "flow control on: PL011 RTS/CTS on GPIO 17/16, set through /dev/gpiomem"},
        {HW_PL011_FLOW_MEM, true, false,
         "flow control on: PL011 RTS/CTS on GPIO 17/16, set through /dev/mem (no /dev/gpiomem)"},
        {HW_PL011_FLOW_DEVICE_TREE, true, false,
         "flow control on: PL011 RTS/CTS on GPIO 17/16, set by the device tree (an overlay)"},
        {HW_MINI_UART_FLOW, true, false,
         "flow control on: mini UART receive flow control, RTS on GPIO 17, set through /dev/mem"},
        {HW_UART_UNKNOWN, false, false, "flow control off: not a BCM283x UART, so no pins to set"},
        {HW_MEM_OPEN_FAILED, false, true, "flow control off: /dev/mem could not be opened"},
        {HW_MEM_MAP_FAILED, false, true, "flow control off: /dev/mem could not be mapped"},
        {HW_GPIOMEM_OPEN_FAILED, false, true, "flow control off: /dev/gpiomem could not be opened"},
        {HW_GPIOMEM_MAP_FAILED, false, true, "flow control off: /dev/gpiomem could not be mapped"},
        {HW_MINI_UART_PINS_NO_AUX, false, true,
         "flow control off: mini UART RTS pin set by the device tree, but its receive flow control "
         "needs the AUX register (/dev/mem)"},
    };
    for (const auto& o : outcomes) {
        if (o.status != status)
            continue;
        if (o.with_errno)
            std::snprintf(out, size, "%s (%s)", o.words, errno_words(error).c_str());
        else
            std::snprintf(out, size, "%s", o.words);
        return o.on;
    }
    std::snprintf(out, size, "flow control off: pin set-up status %u", unsigned(status));
    return false;
}

bool describe_faults(const fault_counts& f, char* out, size_t size)
{
    size_t used = 0;
    out[0] = '\0';
    const struct {
        uint32_t count;
        const char* one;
        const char* many;
    } parts[] = {
        {f.overruns, "UART overrun", "UART overruns"},
        {f.damaged, "damaged frame", "damaged frames"},
        {f.rerequests, "re-request of file data", "re-requests of file data"},
        {f.dropped, "dropped command", "dropped commands"},
        {f.unserved, "sector not served (zeros sent)", "sectors not served (zeros sent)"},
    };
    for (const auto& p : parts)
        if (p.count > 0)
            append(out, size, used, "%s%u %s", used ? ", " : "", p.count, p.count == 1 ? p.one : p.many);
    return used > 0;
}

void status_text(const status_snapshot& s, char* out, size_t size)
{
    if (s.tracks > 0)
        std::snprintf(out, size, "serving disc of %d track%s, %llu sector%s served", int(s.tracks),
                      plural(uint64_t(s.tracks)), (unsigned long long)s.sectors_sent,
                      plural(s.sectors_sent));
    else if (s.host_spoke)
        std::snprintf(out, size, "a host is connected, no disc open");
    else if (s.silent.idle_ends > 0)
        std::snprintf(out, size, "no host for %d minute%s (%u silent restart%s)",
                      int((s.now_s - s.silent.since_s) / 60), plural(uint64_t((s.now_s - s.silent.since_s) / 60)),
                      s.silent.idle_ends, plural(s.silent.idle_ends));
    else
        std::snprintf(out, size, "waiting for a host");
}

int service_log_line_and_pins(const stats_state& reports, const disc_counters& counters)
{
    // From here a signal's end has its line too.
    log_state.started_s = monotonic_seconds();
    log_state.reports = &reports;
    log_state.counters = &counters;
    journal_set_end_line(end_line);
    const bool known = uart_kind != 0;
    journal_line(known ? JOURNAL_INFO : JOURNAL_WARNING, "kalvo %s on %s: %s", KALVO_VERSION,
                 device_name().c_str(), uart_words(uart_kind));
    char flow[TEXT_BYTES];
    const bool flow_on = describe_flow_control(hw_status, hw_errno, flow, sizeof flow);
    journal_line(flow_on || !known ? JOURNAL_INFO : JOURNAL_WARNING, "%s", flow);
    if (!run_by_service_manager())
        return 0;
    if (!termios_saved) {
        journal_line(JOURNAL_ERR, "cannot start: standard input is not a terminal, so not a UART");
        return EXIT_NO_LINE;
    }
    if (known && !flow_on) {
        journal_line(JOURNAL_ERR, "cannot start: without flow control the UART overruns at "
                                  "3,000,000 baud; see the flow-control line above");
        return EXIT_NO_PINS;
    }
    return 0;
}

void service_log_serving()
{
    const bool fallback = line_baud_asked != 3000000;
    journal_line(line_baud_read_back == line_baud_asked && !fallback ? JOURNAL_INFO : JOURNAL_WARNING,
                 "line speed %u baud set, %u read back%s", line_baud_asked, line_baud_read_back,
                 fallback ? " (3000000 refused by the driver)" : "");
    const uint64_t available = read_mem_available_bytes();
    journal_line(JOURNAL_INFO, "memory: %llu MiB available, chunk cache up to %u MiB, %s",
                 (unsigned long long)(available >> 20), chunk_budget_from_available(available) >> 20,
                 lock_words(memory_locked));

    load_silent_record();
    log_state.overruns_at_start = uart_kind != 0 ? read_uart_overruns() : STATS_OVERRUNS_UNKNOWN;
    log_state.faults_reported = current_faults();

    const status_snapshot s{false, 0, 0, log_state.silent, log_state.started_s};
    char text[TEXT_BYTES];
    status_text(s, text, sizeof text);
    char message[TEXT_BYTES + 16];
    std::snprintf(message, sizeof message, "READY=1\nSTATUS=%s", text);
    if (notify_send(message))
        std::memcpy(log_state.status_sent, text, sizeof log_state.status_sent);
    journal_set_tick(tick, TICK_PERIOD_S);
}
