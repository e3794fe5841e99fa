// stats.cpp — the statistics reply: link throughput, decode and wait times, CPU load, input
// lost (UART overruns and commands dropped beyond the queue) and chunk-cache use over the period
// since the previous report.
//
// Runs on the request worker; counters kept by other threads are read and cleared in one atomic
// step each, so an update between the two is neither lost nor counted twice. The state of the
// previous report (its time and CPU sample) is touched by the worker alone.

#include "monitor/stats.h"

#include "disc/disc_state.h"
#include "link/link.h"
#include "platform/platform.h"
#include "remote/chunk_cache.h"
#include "remote/remote_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t DRIVER_LINE_BYTES = 256;  // longer lines are taken in pieces
constexpr size_t PROC_STAT_HEAD_BYTES = 512;

uint16_t clamped(uint64_t value) { return value >= 0xFFFF ? 0xFFFF : uint16_t(value); }

uint64_t kib_per_second(uint64_t bytes, uint64_t interval_ms)
{
    return bytes * 1000 / interval_ms / 1024;
}

uint64_t per_second(uint64_t count, uint64_t interval_ms) { return count * 1000 / interval_ms; }

// A leading decimal integer after the tag, as atoi reads it; 0 when there are no digits.
long long number_after(const char* line, const char* tag)
{
    const char* at = std::strstr(line, tag);
    return at ? std::strtoll(at + std::strlen(tag), nullptr, 10) : 0;
}

// Busy percent since the previous successful sample; an unreadable file leaves that sample.
uint32_t sample_cpu_busy(cpu_sample& previous)
{
    FILE* file = std::fopen("/proc/stat", "r");
    if (!file)
        return 0;
    char text[PROC_STAT_HEAD_BYTES];
    size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    cpu_sample current;
    if (!parse_cpu_sample(text, &current))
        return 0;
    uint32_t busy = cpu_busy_percent(previous, current);
    previous = current;
    return busy;
}

// The driver's overruns plus the commands dropped beyond the queue; unknown overruns count as
// none once a command was dropped.
uint64_t input_lost(uint32_t overruns, uint32_t dropped)
{
    if (overruns == STATS_OVERRUNS_UNKNOWN)
        return dropped ? dropped : KALVO_INPUT_LOST_UNKNOWN;
    return uint64_t(overruns) + dropped;
}

}  // namespace

uint64_t stats_interval_ms(uint64_t interval_us)
{
    return interval_us < 1000 ? 1 : interval_us / 1000;
}

bool parse_cpu_sample(const char* proc_stat_text, cpu_sample* sample)
{
    unsigned long long f[7];
    if (std::sscanf(proc_stat_text, "cpu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2],
                    &f[3], &f[4], &f[5], &f[6]) != 7)
        return false;
    sample->idle = f[3] + f[4];
    sample->total = f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6];
    return true;
}

// The kernel lets iowait go down between samples, so idle + iowait may shrink while the total
// grows: the idle time is clamped into 0..elapsed, and such an interval reads as busy.
uint32_t cpu_busy_percent(const cpu_sample& previous, const cpu_sample& current)
{
    if (current.total <= previous.total)
        return 0;
    uint64_t elapsed = current.total - previous.total;
    uint64_t idle = current.idle > previous.idle ? current.idle - previous.idle : 0;
    if (idle > elapsed)
        idle = elapsed;
    return uint32_t(100 - idle * 100 / elapsed);
}

// The serial core prints two counts of bytes lost: "oe:" (the UART's FIFO overran) and "bo:" (the
// tty's buffer was full, and the driver dropped what it had read). "fe:", "pe:" and "brk:" count
// bytes that arrived damaged, which the frame checksum catches; they are not losses.
uint32_t sum_uart_overruns(FILE* driver_file)
{
    uint64_t sum = 0;
    char line[DRIVER_LINE_BYTES];
    while (std::fgets(line, sizeof line, driver_file)) {
        if (!std::strstr(line, "rx:") || number_after(line, "rx:") < 1)
            continue;
        for (const char* tag : {"oe:", "bo:"})
            sum += uint64_t(std::max(0LL, number_after(line, tag)));
    }
    return sum >= 0xFFFF ? 0xFFFF : uint32_t(sum);
}

stats_state report_state;

namespace {

// A plain load and store: the one thread that takes the counters is the remainder's only writer.
void keep_cleared(std::atomic<uint32_t>& kib, std::atomic<uint32_t>& remainder, uint32_t bytes)
{
    const uint64_t all = uint64_t(remainder.load(std::memory_order_relaxed)) + bytes;
    kib.fetch_add(uint32_t(all / 1024), std::memory_order_relaxed);
    remainder.store(uint32_t(all % 1024), std::memory_order_relaxed);
}

}  // namespace

session_totals read_session_totals(const stats_state& s, const disc_counters& counters)
{
    session_totals t{};
    t.rx_kib = uint64_t(s.cleared_rx_kib.load(std::memory_order_relaxed)) +
               line_counts.rx_bytes.load(std::memory_order_relaxed) / 1024;
    t.tx_kib = uint64_t(s.cleared_tx_kib.load(std::memory_order_relaxed)) +
               line_counts.tx_bytes.load(std::memory_order_relaxed) / 1024;
    t.rx_any = t.rx_kib > 0 || line_counts.rx_bytes.load(std::memory_order_relaxed) > 0 ||
               s.rx_remainder.load(std::memory_order_relaxed) > 0;
    t.sectors_sent = uint64_t(s.cleared_sectors.load(std::memory_order_relaxed)) +
                     counters.sectors_sent.load(std::memory_order_relaxed);
    return t;
}

// The mini UART's driver (8250) names its file "serial" on the 6.1 kernels that boards run and
// "serial_8250" on current ones; the PL011's is "ttyAMA" on both.
static FILE* open_driver_file()
{
    if (uart_kind != UART_MINI)
        return std::fopen("/proc/tty/driver/ttyAMA", "r");
    FILE* file = std::fopen("/proc/tty/driver/serial", "r");
    return file ? file : std::fopen("/proc/tty/driver/serial_8250", "r");
}

uint32_t read_uart_overruns()
{
    FILE* file = open_driver_file();
    if (!file)
        return STATS_OVERRUNS_UNKNOWN;
    uint32_t sum = sum_uart_overruns(file);
    std::fclose(file);
    return sum;
}

stats_counters take_stats_counters(stats_state& s, disc_counters& counters)
{
    stats_counters c{};
    c.rx_bytes = line_counts.rx_bytes.exchange(0);
    c.tx_bytes = line_counts.tx_bytes.exchange(0);
    keep_cleared(s.cleared_rx_kib, s.rx_remainder, c.rx_bytes);
    keep_cleared(s.cleared_tx_kib, s.tx_remainder, c.tx_bytes);
    c.file_data_bytes = server_remote.file_data_bytes.exchange(0);
    c.resend_count = server_remote.resend_count.load();
    c.commands_dropped = counters.commands_dropped.load();
    c.chunk_bytes_used = server_chunk_cache.bytes_used.load();
    c.chunk_hits = server_chunk_cache.hits.exchange(0);
    c.chunk_misses = server_chunk_cache.misses.exchange(0);
    c.decode_count = counters.decode_count.exchange(0);
    c.decode_time_total_us = counters.decode_time_total_us.exchange(0);
    c.decode_time_max_us = counters.decode_time_max_us.exchange(0);
    c.wait_time_max_us = counters.wait_time_max_us.exchange(0);
    c.sectors_sent = counters.sectors_sent.exchange(0);
    s.cleared_sectors.fetch_add(c.sectors_sent, std::memory_order_relaxed);
    return c;
}

kalvo_stats build_stats(const stats_inputs& in)
{
    const stats_counters& c = in.counters;
    const uint64_t ms = in.interval_ms;
    uint64_t lookups = uint64_t(c.chunk_hits) + c.chunk_misses;
    kalvo_stats s{};
    s.version = uint8_t(BANNER_MAJOR);
    s.pins_set = in.pins_set;
    s.hw_status = in.hw_status;
    s.uart_kind = in.uart_kind;
    s.hw_errno = in.hw_errno;
    s.decode_avg_100us = clamped(c.decode_count ? uint64_t(c.decode_time_total_us) / c.decode_count / 100 : 0);
    s.decode_max_ms = clamped(c.decode_time_max_us / 1000);
    s.wait_max_ms = clamped(c.wait_time_max_us / 1000);
    s.cpu_busy_percent = clamped(in.cpu_busy_percent);
    s.input_lost = clamped(input_lost(in.overruns, c.commands_dropped));
    s.rx_kib_s = clamped(kib_per_second(c.rx_bytes, ms));
    s.tx_kib_s = clamped(kib_per_second(c.tx_bytes, ms));
    s.file_kib_s = clamped(kib_per_second(c.file_data_bytes, ms));
    s.resend_count = clamped(c.resend_count);
    s.sectors_per_s = clamped(per_second(c.sectors_sent, ms));
    s.decodes_per_s = clamped(per_second(c.decode_count, ms));
    s.chunk_cache_mib = clamped(c.chunk_bytes_used >> 20);
    s.chunk_hit_percent = clamped(lookups ? uint64_t(c.chunk_hits) * 100 / lookups : 0);
    return s;
}

void send_stats_report(stats_state& s, disc_counters& counters)
{
    uint64_t now = monotonic_us();
    stats_inputs in{};
    in.interval_ms = stats_interval_ms(now - s.last_stats_time_us);
    s.last_stats_time_us = now;
    in.pins_set = flow_control_pins_set() ? 1 : 0;
    in.hw_status = hw_status;
    in.uart_kind = uart_kind;
    in.hw_errno = hw_errno;
    in.cpu_busy_percent = sample_cpu_busy(s.cpu_previous);
    in.overruns = read_uart_overruns();
    in.counters = take_stats_counters(s, counters);

    const kalvo_stats stats = build_stats(in);
    uint8_t frame[KALVO_REPLY_HEAD + KALVO_STATS_BYTES];
    send_encoded_frame(frame, kalvo_encode_stats_reply(&stats, frame, sizeof frame));
}
