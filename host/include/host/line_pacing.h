// line_pacing.h — what a serial line of a given speed would carry, and when.
//
// A pseudo-terminal or a pipe moves bytes as fast as the processes go; with a baud rate set the
// connection holds each direction to a real line's pace with a token bucket, so timing tests
// and benchmarks see the waits the board's UART would give. Pure arithmetic on time stamps: the
// pump gathers the time and the queued bytes and carries out the answer.
#pragma once

#include "host/peer_codec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One direction of the line, 10 bits a byte.
struct token_bucket {
    double tokens = 0;
    double capacity = 0;
    int64_t stamp_us = 0;
    // Bytes known to be queued for the wire at the last stamp or transfer: while they last the
    // wire keeps sending, however late the pump wakes.
    double queued = 0;
    // Nothing is on the wire: the next bytes start at 0 tokens from the moment they are seen, so
    // no credit survives an idle gap.
    bool idle = true;
};

// The buckets hold little and start empty after every idle gap, so a paced line never carries a
// byte sooner than a real wire would.
constexpr double LINE_INBOUND_BURST = 256;
constexpr double LINE_OUTBOUND_BURST = 512;

// A bucket of the given burst whose wire starts now, empty.
token_bucket line_bucket(double capacity, int64_t now_us);
// The wire starts carrying new bytes at now_us, with no credit saved.
void line_start(token_bucket& bucket, int64_t now_us);
// Adds what the wire carried since the last stamp.
void line_refill(token_bucket& bucket, uint32_t baud, int64_t now_us);
// Microseconds before pending queued bytes may be written; 0: now. Notes them as queued.
// unit_left, when above 0, is how many of them end the unit being sent: they go as soon as
// they are carried.
int64_t line_write_wait_us(token_bucket& bucket, uint32_t baud, double pending, double unit_left = 0);
// Microseconds before the bytes the wire is carrying may be read; 0: now (or the wire is idle,
// and its first byte is awaited). unit_left, when above 0, is how many bytes end the unit being
// received: they are read as soon as they are carried.
int64_t line_read_wait_us(const token_bucket& bucket, uint32_t baud, double unit_left = 0);

// Microseconds a line of baud needs for bytes.
double line_us(double bytes, uint32_t baud);

// A file request the server made, and when it came.
struct file_request_record {
    file_range range{};
    int64_t time_us = 0;
};

// The least time a line of baud needs for one sector read queued when the file request log held
// log_from entries and answered at reply_us: the request, each file request made after it whose
// answer could have arrived before the reply began (later ones, such as a prefetch asked for
// just before the reply, did not delay it), and the reply. 0 when baud is 0.
double physical_read_us(const std::vector<file_request_record>& log, size_t log_from, int64_t reply_us,
                        uint32_t baud);
