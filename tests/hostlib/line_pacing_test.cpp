// A paced line's token buckets: no byte sooner than the wire would carry it, no credit kept over
// an idle gap, and no line time lost to a pump that wakes late.

#include "host/line_pacing.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t BAUD = 3000000;  // 300 bytes a millisecond

TEST(LinePacing, WritesWaitForTheWire)
{
    struct case_t {
        const char* name;
        int64_t since_start_us;  // since the wire started carrying the queued bytes
        double pending;
        int64_t wait_us;
    } cases[] = {
        {"nothing carried yet: half the burst first", 0, 1000, 427},
        {"a short frame waits for itself only", 0, 10, 34},
        {"half the burst carried", 427, 1000, 0},
        {"an idle gap saves no more than the burst", 10000000, 5000, 0},
    };
    for (const case_t& c : cases) {
        token_bucket bucket = line_bucket(LINE_INBOUND_BURST, 0);
        line_refill(bucket, BAUD, c.since_start_us);
        EXPECT_EQ(line_write_wait_us(bucket, BAUD, c.pending), c.wait_us) << c.name;
        EXPECT_LE(bucket.tokens, LINE_INBOUND_BURST) << c.name;
    }
}

TEST(LinePacing, ABusyWireCatchesUpAfterALateWakeUp)
{
    token_bucket bucket = line_bucket(LINE_INBOUND_BURST, 0);
    line_write_wait_us(bucket, BAUD, 30000);  // 100 ms of bytes queued
    line_refill(bucket, BAUD, 50000);         // the pump slept 50 ms
    EXPECT_DOUBLE_EQ(bucket.tokens, 15000) << "what the wire carried meanwhile, burst or not";
    line_start(bucket, 60000);
    EXPECT_EQ(bucket.tokens, 0) << "a new start keeps no credit";
}

TEST(LinePacing, ReadsOfAnIdleWireWaitForItsFirstByte)
{
    token_bucket bucket = line_bucket(LINE_OUTBOUND_BURST, 0);
    EXPECT_EQ(line_read_wait_us(bucket, BAUD), 0) << "an idle wire is polled at once";
    bucket.idle = false;
    bucket.queued = 2353;
    EXPECT_EQ(line_read_wait_us(bucket, BAUD), 854) << "a sector reply: half the burst first";
    line_refill(bucket, BAUD, 854);
    EXPECT_EQ(line_read_wait_us(bucket, BAUD), 0);
}

TEST(LinePacing, AUnitsLastByteMovesAsSoonAsItIsCarried)
{
    token_bucket in = line_bucket(LINE_OUTBOUND_BURST, 0);
    in.idle = false;
    in.queued = 11 + 2362;  // a file request, then a checked reply
    EXPECT_EQ(line_read_wait_us(in, BAUD, 11), 37) << "the request, not half the burst";
    EXPECT_EQ(line_read_wait_us(in, BAUD, 5000), 854) << "a long unit still moves in pieces";
    token_bucket out = line_bucket(LINE_INBOUND_BURST, 0);
    EXPECT_EQ(line_write_wait_us(out, BAUD, 10 + 1031, 10), 34) << "a request ahead of a file frame";
    EXPECT_EQ(line_write_wait_us(out, BAUD, 10 + 1031), 427);
}

TEST(LinePacing, PhysicalReadCountsTheAnswersAheadOfTheReply)
{
    // One checked read at 3 Mbaud: 11 + 2,362 bytes, 7,910 us.
    const double alone = line_us(11 + 2362, BAUD);
    EXPECT_DOUBLE_EQ(physical_read_us({}, 0, 100000, BAUD), alone);
    // A 2,042-byte request answered long before the reply adds its 11 + 2,042 + 2 x 10 bytes.
    const std::vector<file_request_record> log = {{{0, 2042}, 0}, {{4096, 100}, 99000}};
    EXPECT_DOUBLE_EQ(physical_read_us(log, 0, 100000, BAUD), alone + line_us(11 + 2042 + 20, BAUD))
        << "the second came too late to delay the reply";
    EXPECT_EQ(physical_read_us(log, 0, 100000, 0), 0);
}

}  // namespace
