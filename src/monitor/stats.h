// Statistics report: answers MSG_STATS with MSG_STATS_REPLY (its fields: kalvo_wire.h).
//
// send_stats_report gathers the readings; the pure functions below turn them into the report,
// so that the arithmetic and the kernel-file parsing can be checked on their own.
#pragma once

#include "kalvo_wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct disc_counters;

// The aggregate "cpu" line of /proc/stat: total of its seven first fields and idle + iowait.
struct cpu_sample {
    uint64_t total;
    uint64_t idle;
};

// What one report leaves for the next and for the admin's totals. The request worker sends the
// reports; the service log's writer thread reads the totals.
struct stats_state {
    // Request worker only: the time of the previous report (0 before the first, which so spans
    // the whole uptime) and its CPU sample (an unreadable /proc/stat leaves the one before).
    uint64_t last_stats_time_us = 0;
    cpu_sample cpu_previous{0, 0};
    // atomic: written by the request worker as its reports clear the counters, read by the
    // service log. KiB, so 32 bits (the atomics these boards have without a lock) hold
    // terabytes; the bytes short of a KiB wait in the remainders, each below 1024.
    std::atomic<uint32_t> cleared_rx_kib{0};
    std::atomic<uint32_t> cleared_tx_kib{0};
    std::atomic<uint32_t> rx_remainder{0};
    std::atomic<uint32_t> tx_remainder{0};
    std::atomic<uint32_t> cleared_sectors{0};
};

// The server's instance. main hands it to the worker's report and to the service log; nothing
// else names it.
extern stats_state report_state;

// Reads the counters, clearing those the report covers, and sends the reply. Request worker only.
void send_stats_report(stats_state& s, disc_counters& counters);

// One reading of every counter the report uses. take_stats_counters clears each counter that
// the report covers in the same atomic step as its reading, and adds what it cleared to the
// totals in s; resend_count and commands_dropped (since start) and chunk_bytes_used (a level)
// are only read.
struct stats_counters {
    uint32_t rx_bytes;
    uint32_t tx_bytes;
    uint32_t file_data_bytes;
    uint32_t resend_count;
    uint32_t commands_dropped;
    uint32_t chunk_bytes_used;
    uint32_t chunk_hits;
    uint32_t chunk_misses;
    uint32_t decode_count;
    uint32_t decode_time_total_us;
    uint32_t decode_time_max_us;
    uint32_t wait_time_max_us;
    uint32_t sectors_sent;
};
stats_counters take_stats_counters(stats_state& s, disc_counters& counters);

// Since start, for the admin's lines: what the reports cleared and what they have not yet.
struct session_totals {
    bool rx_any;  // a byte was received
    uint64_t rx_kib;
    uint64_t tx_kib;
    uint64_t sectors_sent;
};
session_totals read_session_totals(const stats_state& s, const disc_counters& counters);

// The receive overruns of the serial driver file of the UART kind (clamped at 0xFFFF), or
// STATS_OVERRUNS_UNKNOWN when it cannot be read.
uint32_t read_uart_overruns();

// Everything one report is computed from.
struct stats_inputs {
    uint8_t pins_set;  // 1 when the flow-control pins were switched
    uint8_t hw_status;
    uint8_t uart_kind;
    uint8_t hw_errno;
    uint64_t interval_ms;  // at least 1; 64-bit, since the first report spans the whole uptime
    uint32_t cpu_busy_percent;
    uint32_t overruns;  // STATS_OVERRUNS_UNKNOWN when the driver file cannot be read
    stats_counters counters;
};
// Apart from every sum the driver file gives, which clamps at 0xFFFF.
constexpr uint32_t STATS_OVERRUNS_UNKNOWN = UINT32_MAX;

// The report: the bytes as they stand, every word clamped to 0xFFFF. The input lost is the
// driver's receive overruns plus the commands dropped beyond the queue; 0xFFFF while the
// overruns are unknown and nothing was dropped, the dropped count when they are unknown.
kalvo_stats build_stats(const stats_inputs& in);

// Milliseconds of an interval in microseconds, with a floor of 1 so that rates stay finite.
uint64_t stats_interval_ms(uint64_t interval_us);

// Reads the aggregate "cpu" line of /proc/stat.
bool parse_cpu_sample(const char* proc_stat_text, cpu_sample* sample);
// Busy percent between two samples, 0 to 100, rounding up; 0 when no time passed.
uint32_t cpu_busy_percent(const cpu_sample& previous, const cpu_sample& current);

// Bytes the driver lost ("oe:" plus "bo:") over the lines of a serial driver file whose "rx:"
// count is at least 1.
uint32_t sum_uart_overruns(FILE* driver_file);
