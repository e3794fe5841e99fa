// The statistics payload and the kernel-file readings it is computed from.

#include "monitor/stats.h"

#include "disc/disc_state.h"
#include "link/link.h"
#include "remote/chunk_cache.h"
#include "remote/remote_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

using payload_bytes = std::array<uint8_t, STATS_REPLY_BYTES>;

payload_bytes build(const stats_inputs& in)
{
    const kalvo_stats stats = build_stats(in);
    uint8_t frame[3 + STATS_REPLY_BYTES + 1];
    std::memset(frame, 0xEE, sizeof frame);
    EXPECT_EQ(kalvo_encode_stats_reply(&stats, frame, sizeof frame), 3 + STATS_REPLY_BYTES);
    EXPECT_EQ(frame[0], MSG_STATS_REPLY);
    EXPECT_EQ(load_le16(frame + 1), STATS_REPLY_BYTES);
    EXPECT_EQ(frame[3 + STATS_REPLY_BYTES], 0xEE) << "written past the frame";
    payload_bytes out;
    std::memcpy(out.data(), frame + 3, out.size());
    return out;
}

// Reads a 16-bit value, low byte first. The payload starts with five single bytes, so the pairs
// sit at odd offsets from 5 to 29.
uint16_t field(const payload_bytes& p, size_t offset) { return uint16_t(p[offset] | p[offset + 1] << 8); }

TEST(StatsPayload, EveryByteFromKnownCounters)
{
    stats_inputs in{};
    in.pins_set = 1;
    in.hw_status = 2;
    in.uart_kind = 2;
    in.hw_errno = 0;
    in.interval_ms = 20000;
    in.cpu_busy_percent = 37;
    in.overruns = 3;
    stats_counters& c = in.counters;
    c.decode_count = 3;
    c.decode_time_total_us = 12345;   // average 4115 us: 41 in units of 100 us
    c.decode_time_max_us = 7999;      // 7 ms
    c.wait_time_max_us = 25000;       // 25 ms
    c.rx_bytes = 5000000;             // 244 KiB/s over 20 s
    c.tx_bytes = 6000000;             // 292
    c.file_data_bytes = 4000000;      // 195
    c.resend_count = 12;
    c.sectors_sent = 2550;            // 127 per second
    // 123456 is below 2^20, so it sits under the 5 MiB without carrying into it, and the division
    // to MiB has to drop it.
    c.chunk_bytes_used = 5u << 20 | 123456;  // 5 MiB
    c.chunk_hits = 2;
    c.chunk_misses = 1;               // 66 %

    // Each quotient is cut, not rounded: 6000000 bytes over 20 s are 300000 a second, or 292.97
    // KiB, sent as 292 = 36 + 1 * 256. Likewise 2550 sectors over 20 s are 127.5 and give 127, and
    // 2 hits of 3 lookups are 66.7 % and give 66.
    const payload_bytes expected = {15, 1, 2, 2, 0,
                                    41, 0, 7, 0, 25, 0, 37, 0, 3, 0,
                                    244, 0, 36, 1, 195, 0, 12, 0,
                                    127, 0, 0, 0, 5, 0, 66, 0};
    EXPECT_EQ(build(in), expected);
}

// With every counter at zero, the decode average and the hit share have zero divisors,
// decode_count and hits plus misses. Both must come out as 0. A hw_status of 12 also pins that
// input to byte 2, which the previous test cannot do because its uart_kind has the same value.
TEST(StatsPayload, NothingHappenedGivesZeros)
{
    stats_inputs in{};
    in.interval_ms = 1000;
    in.hw_status = 12;
    payload_bytes p = build(in);
    EXPECT_EQ(p[0], 15);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 12);
    for (size_t offset = 5; offset < STATS_REPLY_BYTES; offset += 2)
        EXPECT_EQ(field(p, offset), 0) << "offset " << offset;
}

// Each row changes one input of an otherwise zeroed set and checks the one field it feeds. The
// limit is tested from both sides: 65534 passes unchanged, while 70000 becomes 0xFFFF instead of
// wrapping to 4464.
TEST(StatsPayload, ValuesClampAt0xFFFF)
{
    struct clamp_case {
        const char* name;
        size_t offset;
        void (*set)(stats_inputs&);
        uint16_t value;
    };
    const clamp_case cases[] = {
        {"resends 65534", 21, [](stats_inputs& in) { in.counters.resend_count = 65534; }, 65534},
        {"resends 65535", 21, [](stats_inputs& in) { in.counters.resend_count = 65535; }, 0xFFFF},
        {"resends 70000", 21, [](stats_inputs& in) { in.counters.resend_count = 70000; }, 0xFFFF},
        {"rx rate, no overflow in the product", 15,
         [](stats_inputs& in) { in.counters.rx_bytes = 0xFFFFFFFF; }, 0xFFFF},
        {"sectors per second", 23, [](stats_inputs& in) { in.counters.sectors_sent = 70; }, 0xFFFF},
        {"decode average", 5,
         [](stats_inputs& in) {
             in.counters.decode_count = 1;
             in.counters.decode_time_total_us = 0xFFFFFFFF;
         },
         0xFFFF},
        {"decode max", 7, [](stats_inputs& in) { in.counters.decode_time_max_us = 0xFFFFFFFF; }, 0xFFFF},
        {"cache MiB", 27, [](stats_inputs& in) { in.counters.chunk_bytes_used = 0xFFFFFFFF; }, 4095},
        {"hits without overflow", 29,
         [](stats_inputs& in) {
             // The two counters add up to more than 32 bits hold, and so does a hit count
             // multiplied by 100. The exact half, 50, comes out only if the arithmetic is wider.
             in.counters.chunk_hits = 0xFFFFFFFF;
             in.counters.chunk_misses = 0xFFFFFFFF;
         },
         50},
        {"overruns unknown", 13, [](stats_inputs& in) { in.overruns = STATS_OVERRUNS_UNKNOWN; }, 0xFFFF},
    };
    for (const clamp_case& c : cases) {
        stats_inputs in{};
        // The interval divides the rates, so it cannot stay at the zero of the initializer. At 1
        // ms each count is multiplied by 1000: 70 sectors become 70000 a second, past the 16-bit
        // limit.
        in.interval_ms = 1;
        c.set(in);
        EXPECT_EQ(field(build(in), c.offset), c.value) << c.name;
    }
}

// An unknown overrun count is reported as 0xFFFF while nothing was dropped, but counts as 0 once
// there are drops to report, hence 97 and not 0xFFFF. A real count of 0xFFFF is a different input
// and stays at the limit. In the "sum clamped" row a 32-bit sum would wrap to 0xFFEF and slip
// under the clamp.
TEST(StatsPayload, InputLostIsOverrunsPlusDroppedCommands)
{
    const struct {
        const char* name;
        uint32_t overruns;
        uint32_t dropped;
        uint16_t value;
    } cases[] = {
        {"overruns only", 3, 0, 3},
        {"both", 3, 97, 100},
        {"overruns unknown, nothing dropped", STATS_OVERRUNS_UNKNOWN, 0, 0xFFFF},
        {"overruns unknown, dropped", STATS_OVERRUNS_UNKNOWN, 97, 97},
        {"overruns saturated, dropped", 0xFFFF, 1, 0xFFFF},
        {"sum clamped", 0xFFF0, 0xFFFFFFFF, 0xFFFF},
        {"dropped clamped", STATS_OVERRUNS_UNKNOWN, 70000, 0xFFFF},
    };
    for (const auto& c : cases) {
        stats_inputs in{};
        in.interval_ms = 1;
        in.overruns = c.overruns;
        in.counters.commands_dropped = c.dropped;
        EXPECT_EQ(field(build(in), 13), c.value) << c.name;
    }
}

// Microseconds are cut to whole milliseconds, then raised to at least 1, because the result is
// used as a divisor.
TEST(StatsInterval, FloorOfOneMillisecond)
{
    EXPECT_EQ(stats_interval_ms(0), 1u);
    EXPECT_EQ(stats_interval_ms(999), 1u);
    EXPECT_EQ(stats_interval_ms(1000), 1u);
    EXPECT_EQ(stats_interval_ms(1999), 1u);
    EXPECT_EQ(stats_interval_ms(2000), 2u);
    EXPECT_EQ(stats_interval_ms(20000000), 20000u);

    // Three sectors in under a millisecond count as 3000 a second.
    stats_inputs in{};
    in.interval_ms = stats_interval_ms(400);
    in.counters.sectors_sent = 3;
    EXPECT_EQ(field(build(in), 23), 3000);
}

// The first report spans the uptime, which passes 2^32 ms after 49.7 days: the interval must
// not wrap (to 0 at a multiple of it, a division by zero).
TEST(StatsInterval, FirstReportAfterSevenWeeksOfUptime)
{
    const uint64_t wrap_ms = uint64_t(1) << 32;
    // The extra 999 us are cut off, and the result needs more than 32 bits: truncated to 32, it
    // would be 0.
    EXPECT_EQ(stats_interval_ms(wrap_ms * 1000 + 999), wrap_ms);

    stats_inputs in{};
    in.interval_ms = stats_interval_ms(wrap_ms * 1000);
    in.counters.tx_bytes = 0xFFFFFFFF;
    in.counters.sectors_sent = 0xFFFFFFFF;
    payload_bytes p = build(in);
    EXPECT_EQ(field(p, 17), 0) << "4 GiB over 49.7 days: under 1 KiB/s";
    // 2^32 - 1 sectors over 2^32 ms are just under 1000 a second, and the cut makes that 999.
    EXPECT_EQ(field(p, 23), 999);
}

// The total is the sum of the fields and idle is the fourth plus the fifth: in the first text 800
// + 50 = 850 of 1000. From first to second, the total grows by 1000 and idle by 750, which leaves
// 25 % busy. The cpu0 lines must not be counted, and the third text shows that seven fields are
// enough.
TEST(CpuBusy, FromTwoProcStatTexts)
{
    const char* first = "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0\nintr 1\n";
    const char* second = "cpu  200 0 100 1500 100 50 50 0 0 0\ncpu0 1 2 3 4 5 6 7\n";
    const char* third = "cpu  867 0 100 1833 100 50 50\n";  // 333 idle of 1000: 66.7 % busy

    cpu_sample a{}, b{}, c{};
    ASSERT_TRUE(parse_cpu_sample(first, &a));
    EXPECT_EQ(a.total, 1000u);
    EXPECT_EQ(a.idle, 850u);
    ASSERT_TRUE(parse_cpu_sample(second, &b));
    ASSERT_TRUE(parse_cpu_sample(third, &c));

    EXPECT_EQ(cpu_busy_percent(a, b), 25u);
    EXPECT_EQ(cpu_busy_percent(b, c), 67u) << "busy rounds up";
    EXPECT_EQ(cpu_busy_percent(b, b), 0u) << "no time passed";
    // Against an all-zero sample the differences are the counters themselves: 150 busy of 1000 is
    // 15 %.
    EXPECT_EQ(cpu_busy_percent(cpu_sample{0, 0}, a), 15u) << "first report: since boot";
}

// iowait may go down between two samples, so idle + iowait can shrink (or grow by more than
// the elapsed total): the idle share stays within 0..100 %.
TEST(CpuBusy, IdleDeltaClampedIntoTheInterval)
{
    // In the first row idle falls by 10, which counts as 0 idle and so 100 % busy. In the third it
    // grows by 150 while the total grows by 100, which counts as fully idle. A total that goes
    // down gives 0, like an interval in which no time passed.
    const struct {
        const char* name;
        cpu_sample previous, current;
        uint32_t busy;
    } cases[] = {
        {"idle + iowait went down", {1000, 850}, {1100, 840}, 100},
        {"idle + iowait unchanged", {1000, 850}, {1100, 850}, 100},
        {"idle grew by more than the total", {1000, 850}, {1100, 1000}, 0},
        {"idle grew by exactly the total", {1000, 850}, {1100, 950}, 0},
        {"total went down", {1000, 850}, {900, 800}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpu_busy_percent(c.previous, c.current), c.busy) << c.name;
}

TEST(CpuBusy, RejectsTextWithoutSevenFields)
{
    // The sample starts with recognizable values because a failed parse must leave the caller's
    // total as it was.
    cpu_sample s{123, 45};
    for (const char* text : {"", "intr 5 6 7", "cpu  1 2 3 4 5 6\n", "cpu  x 2 3 4 5 6 7\n"}) {
        EXPECT_FALSE(parse_cpu_sample(text, &s)) << text;
        EXPECT_EQ(s.total, 123u);
    }
}

uint32_t overruns_of(const std::string& text)
{
    // fmemopen takes a non-const pointer, but mode "r" does not write through it, so the cast
    // leaves the text unchanged. The stream reads straight from the string, which has to outlive
    // it.
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    uint32_t sum = sum_uart_overruns(file);
    fclose(file);
    return sum;
}

TEST(UartInputLost, SumOverPortsThatReceived)
{
    const std::string header = "serinfo:1.0 driver revision:\n";
    const struct {
        const char* name;
        std::string text;
        uint32_t sum;
    } cases[] = {
        {"received, overruns", header + "0: uart:16550A port:000003F8 irq:4 tx:12 rx:5000 oe:3 RTS|DTR\n", 3},
        {"nothing received", header + "0: uart:16550A port:000003F8 irq:4 tx:12 rx:0 oe:3 RTS|DTR\n", 0},
        {"no oe field", header + "0: uart:16550A port:000003F8 irq:4 tx:0 rx:700 RTS|CTS\n", 0},
        {"no rx field", "0: uart:PL011 rev3 mmio:0x3F201000 irq:81 tx:0 oe:9\n", 0},
        {"several ports", header + "0: uart:A tx:1 rx:10 fe:1 oe:4\n1: uart:B tx:0 rx:0 oe:100\n"
                                   "2: uart:C tx:0 rx:1 oe:2 pe:7\n", 6},
        {"signed and spaced numbers", "0: rx: +7 oe: 5\n1: rx:-3 oe:9\n", 5},
        {"no digits after oe", "0: rx:9 oe:x\n", 0},
        {"empty file", "", 0},
        {"clamped", "0: rx:1 oe:70000\n", 0xFFFF},
        {"tty buffer overruns too", header + "0: uart:PL011 rev2 mmio:0x20201000 irq:81 tx:956813 rx:297560 oe:2 bo:5 RTS|DTR\n", 7},
        {"tty buffer overruns alone", "1: uart:16550 mmio:0x20215040 irq:53 tx:22 rx:37 bo:4 RTS|DTR\n", 4},
        {"damaged bytes are not lost", "0: uart:A tx:1 rx:10 fe:3 pe:2 brk:1\n", 0},
        {"a negative count adds nothing", "0: rx:10 oe:-5 bo:2\n", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overruns_of(c.text), c.sum) << c.name;
}

TEST(UartInputLost, LongLinesAreTakenInPieces)
{
    // A 300-character line: rx: in the first 255-byte piece, oe: only in the second.
    std::string line = "0: rx:50 " + std::string(280, '.') + " oe:8\n";
    EXPECT_EQ(overruns_of(line), 0u);
    std::string together(280, '.');
    together += " rx:50 oe:8\n";  // appended: GCC 12 warns falsely of bounds on string + literal
    EXPECT_EQ(overruns_of(together), 8u);
}

TEST(StatsCounters, TakenAndClearedExceptResendsDropsAndCacheLevel)
{
    stats_state reports;
    disc_counters disc;
    line_counts.rx_bytes = 1;
    line_counts.tx_bytes = 2;
    server_remote.file_data_bytes = 3;
    server_remote.resend_count = 4;
    server_chunk_cache.bytes_used = 5;
    server_chunk_cache.hits = 6;
    server_chunk_cache.misses = 7;
    disc.decode_count = 8;
    disc.decode_time_total_us = 9;
    disc.decode_time_max_us = 10;
    disc.wait_time_max_us = 11;
    disc.sectors_sent = 12;
    disc.commands_dropped = 13;

    stats_counters first = take_stats_counters(reports, disc);
    const uint32_t read[] = {first.rx_bytes, first.tx_bytes, first.file_data_bytes, first.resend_count,
                             first.chunk_bytes_used, first.chunk_hits, first.chunk_misses,
                             first.decode_count, first.decode_time_total_us, first.decode_time_max_us,
                             first.wait_time_max_us, first.sectors_sent};
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(read[i], i + 1) << "field " << i;

    stats_counters second = take_stats_counters(reports, disc);
    EXPECT_EQ(second.resend_count, 4u);
    EXPECT_EQ(second.chunk_bytes_used, 5u);
    EXPECT_EQ(first.commands_dropped, 13u);
    EXPECT_EQ(second.commands_dropped, 13u);
    const uint32_t cleared[] = {second.rx_bytes, second.tx_bytes, second.file_data_bytes,
                                second.chunk_hits, second.chunk_misses, second.decode_count,
                                second.decode_time_total_us, second.decode_time_max_us,
                                second.wait_time_max_us, second.sectors_sent};
    for (uint32_t value : cleared)
        EXPECT_EQ(value, 0u);
    server_remote.resend_count = 0;
    server_chunk_cache.bytes_used = 0;
}

// The admin's totals: what the reports cleared (bytes kept as KiB and a remainder below one)
// plus what is still counted.
TEST(StatsCounters, SessionTotalsAddTheClearedToTheUncleared)
{
    stats_state reports;
    disc_counters disc;
    EXPECT_FALSE(read_session_totals(reports, disc).rx_any);
    const uint32_t rx_reports[] = {1000, 1000, 100};  // 2100 bytes: 2 KiB and 52 over
    for (uint32_t bytes : rx_reports) {
        line_counts.rx_bytes = bytes;
        line_counts.tx_bytes = 3 * bytes;
        disc.sectors_sent = 5;
        take_stats_counters(reports, disc);
    }
    EXPECT_EQ(reports.rx_remainder.load(), 2100u % 1024);
    EXPECT_EQ(reports.tx_remainder.load(), 6300u % 1024);
    line_counts.rx_bytes = 1024 - 2100 % 1024;  // not yet cleared: with the remainder, one more KiB
    disc.sectors_sent = 7;
    session_totals t = read_session_totals(reports, disc);
    EXPECT_TRUE(t.rx_any);
    EXPECT_EQ(t.rx_kib, 2u) << "uncleared bytes short of a KiB count once a report clears them";
    EXPECT_EQ(t.tx_kib, 6300u / 1024);
    EXPECT_EQ(t.sectors_sent, 3u * 5 + 7);
    take_stats_counters(reports, disc);
    t = read_session_totals(reports, disc);
    EXPECT_EQ(t.rx_kib, 3u) << "the remainder carried into the next report's bytes";
    EXPECT_EQ(reports.rx_remainder.load(), 0u);
    EXPECT_EQ(t.sectors_sent, 3u * 5 + 7);
}

// A first byte counts as a host that spoke before any report clears it, and after.
TEST(StatsCounters, AnyByteReceivedIsAHostThatSpoke)
{
    stats_state reports;
    disc_counters disc;
    line_counts.rx_bytes = 1;
    EXPECT_TRUE(read_session_totals(reports, disc).rx_any);
    take_stats_counters(reports, disc);
    EXPECT_EQ(line_counts.rx_bytes.load(), 0u);
    EXPECT_TRUE(read_session_totals(reports, disc).rx_any) << "kept in the remainder";
}

}  // namespace
