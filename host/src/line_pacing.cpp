// line_pacing.cpp — token buckets for a paced line and the line time of a sector read.

#include "host/line_pacing.h"

#include <algorithm>

token_bucket line_bucket(double capacity, int64_t now_us)
{
    token_bucket bucket;
    bucket.capacity = capacity;
    bucket.stamp_us = now_us;
    return bucket;
}

void line_start(token_bucket& bucket, int64_t now_us)
{
    bucket.tokens = 0;
    bucket.stamp_us = now_us;
}

// An idle wire saves up no more than the burst; a busy one goes on sending what was queued for
// it while the pump sleeps, as a UART drains its buffer whether or not its driver's process runs,
// so a late wake-up costs no line time (the bytes then move in one catch-up transfer, none ahead
// of time).
void line_refill(token_bucket& bucket, uint32_t baud, int64_t now_us)
{
    const double rate = baud / 10.0 / 1e6;  // bytes per microsecond
    const double cap = std::max(bucket.capacity, bucket.queued);
    bucket.tokens = std::min(cap, bucket.tokens + double(now_us - bucket.stamp_us) * rate);
    bucket.stamp_us = now_us;
}

namespace {

// Microseconds until the bucket holds want tokens: moving bytes in a few hundred at a time keeps
// the system calls few, and a late wake-up loses nothing while the rest of the bucket fills.
int64_t wait_for_tokens(const token_bucket& bucket, uint32_t baud, double want)
{
    if (bucket.tokens >= want)
        return 0;
    return int64_t((want - bucket.tokens) * 10.0 * 1e6 / baud) + 1;
}

}  // namespace

// A unit's last byte goes as soon as the wire has room for it, as on the read side.
int64_t line_write_wait_us(token_bucket& bucket, uint32_t baud, double pending, double unit_left)
{
    bucket.queued = pending;
    double want = std::min(pending, bucket.capacity / 2);
    if (unit_left > 0)
        want = std::min(want, unit_left);
    return wait_for_tokens(bucket, baud, want);
}

// An idle wire is polled for its first byte, which starts the clock; the last byte of a unit is
// read as soon as the wire has carried it, so a short unit ahead of a long one is not held back
// by the long one's first few hundred bytes.
int64_t line_read_wait_us(const token_bucket& bucket, uint32_t baud, double unit_left)
{
    if (bucket.idle)
        return 0;
    double want = std::min(std::max(bucket.queued, 1.0), bucket.capacity / 2);
    if (unit_left > 0)
        want = std::min(want, unit_left);
    return wait_for_tokens(bucket, baud, want);
}

double line_us(double bytes, uint32_t baud)
{
    return bytes * 10.0 * 1e6 / baud;
}

double physical_read_us(const std::vector<file_request_record>& log, size_t log_from, int64_t reply_us,
                        uint32_t baud)
{
    if (baud == 0)
        return 0;
    // A checked read: sync, type, two length bytes, the sector, the tag, the checksum.
    double bytes = 11.0 + double(CHECKED_REPLY_BYTES);
    const double reply_start_us = double(reply_us) - line_us(double(CHECKED_REPLY_BYTES), baud);
    for (size_t i = log_from; i < log.size(); ++i) {
        const file_request_record& r = log[i];
        const double frames = double((r.range.length + FILE_DATA_MAX - 1) / FILE_DATA_MAX);
        // The 11-byte request, then 10 bytes of framing and offset per data frame.
        const double answer = 11.0 + double(r.range.length) + 10.0 * frames;
        if (double(r.time_us) + line_us(answer, baud) > reply_start_us)
            break;
        bytes += answer;
    }
    return line_us(bytes, baud);
}
