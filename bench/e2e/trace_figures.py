#!/usr/bin/env python3
"""The figures a device host is budgeted by, from a kalvo-host trace (--trace FILE) of a run on a
paced line: the sizes and alignment of the server's file requests, how many a host owes at once,
and how long the server takes
to start a sector reply: after its request when no file data came between, else after the last
file data that reached the server before the reply began.

    kalvo-host --spawn build/src/kalvo --baud 3000000 --window 1 --trace t.txt read disc.chd \\
        --out copy.bin --cue copy.cue
    bench/e2e/trace_figures.py t.txt [--baud 3000000]

The trace stamps a unit when the pump took it whole (a reply: its last byte) or queued it (a
frame: the line then carries it after what it still has to carry). A reply's first byte left
the server one reply's line time before its stamp; a frame reached the server when the line had
carried everything queued before it and itself. The reply times below are those differences, so they hold the server's work
and the pump's wake-up, not the line. With --window 1 every reply answers the one request
before it.
"""
import argparse
import re
import statistics
import sys

UNIT = re.compile(r"^(\d+\.\d+) ([<>]) (\S+)(?: (\S+))? len=(\d+)(.*)$")


def line_s(nbytes, baud):
    return nbytes * 10.0 / baud


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100.0 * len(ordered)))]


def summary(values, unit, scale=1.0):
    if not values:
        return "none"
    return "median %.2f, 99th percentile %.2f, largest %.2f %s (%d)" % (
        statistics.median(values) * scale, percentile(values, 99) * scale, max(values) * scale,
        unit, len(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trace")
    parser.add_argument("--baud", type=int, default=3000000)
    args = parser.parse_args()

    requests = []             # (offset, length)
    owed = []                 # bytes still to send of each request answered, oldest first
    owed_high = 0
    ready, after_data = [], []
    last_request = None       # time the last S was handed to the line
    arrivals = []             # when each F sent after that S reached the server
    wire_free = 0.0           # when the host's direction of the line has carried all queued
    with open(args.trace) as f:
        for line in f:
            m = UNIT.match(line.strip())
            if not m:
                continue
            t, way, kind, status, length, rest = (float(m.group(1)), m.group(2), m.group(3),
                                                  m.group(4), int(m.group(5)), m.group(6))
            frame_bytes = length + 6
            if way == ">":  # queued at t, behind what the line still carries
                wire_free = max(wire_free, t) + line_s(frame_bytes, args.baud)
            if way == "<" and kind == "R":
                fields = dict(re.findall(r"(\w+)=(\d+)", rest))
                requests.append((int(fields["offset"]), int(fields["length"])))
                owed.append(int(fields["length"]))
                owed_high = max(owed_high, len(owed))
            elif way == ">" and kind == "S":
                last_request = wire_free
                arrivals = []
            elif way == ">" and kind == "F":
                if owed:
                    owed[0] -= length - 4
                    if owed[0] <= 0:
                        owed.pop(0)
                if last_request is not None:
                    arrivals.append(wire_free)
            elif way == "<" and kind == "sector" and last_request is not None:
                first_byte = t - line_s(1 + length, args.baud)
                # Data that reached the server after the reply began were for a later hunk.
                before = [a for a in arrivals if a <= first_byte]
                if before:
                    after_data.append(first_byte - max(before))
                else:
                    ready.append(first_byte - last_request)
                last_request = None

    lengths = [n for _, n in requests]
    aligned = sum(1 for o, _ in requests if o % 512 == 0)
    blocks = [((o + n - 1) // 512) - (o // 512) + 1 for o, n in requests]
    print("file requests: %d, %d bytes in all" % (len(requests), sum(lengths)))
    if requests:
        print("  length: smallest %d, median %d, 90th percentile %d, largest %d bytes" % (
            min(lengths), statistics.median(lengths), percentile(lengths, 90), max(lengths)))
        print("  starting on a 512-byte boundary: %d (%.0f %%); 512-byte blocks touched: "
              "median %d, largest %d" % (aligned, 100.0 * aligned / len(requests),
                                         statistics.median(blocks), max(blocks)))
    print("file requests owed at once (asked, not yet answered whole): at most %d" % owed_high)
    print("reply start after the request, hunk ready: " + summary(ready, "ms", 1000))
    print("reply start after the last file data that reached the server before it (what it waited "
          "for, or a prefetch): " + summary(after_data, "ms", 1000))


if __name__ == "__main__":
    sys.exit(main())
