#!/usr/bin/env python3
"""A kalvo host written from docs/protocol.md and docs/vectors alone.

Why it exists: the protocol reference says it is all a host builder needs. This host is the
proof, kept small and plain (standard library only) so that a builder can read it beside the
reference. It holds a CHD file's bytes, starts the board-side command given after `--` with
pipes to its standard input and output (the line), and walks the host's states: wait for the
banner, settle, open (answering every file request), ask for sectors of each track, flush,
statistics, quit. A banner or a byte that starts no unit in mid-session is a restart: it
settles, opens again, checks the track list is the same and asks again what had no answer.

    doc_host.py [--raw DISC.bin] [--sectors 16,19+,22] IMAGE.chd -- COMMAND [ARG...]

Exit status 0 when every answer was right and the board ended cleanly, 1 otherwise.
"""
import argparse
import os
import re
import select
import struct
import subprocess
import sys
import time

SECTOR_BYTES = 2352
REPLY_BYTES = 1 + SECTOR_BYTES
MAX_CHUNK = 1021          # data bytes in one F frame
MAX_SERVER_PAYLOAD = 1024  # above this a server frame is out of step
QUIET = 0.150             # settle time after a banner or a restart
BANNER_WAIT = 3.0         # no banner by then: the server started before this host
MAX_RESTARTS = 3
BANNER = re.compile(rb"\r\nKALVO(\d+) (\d+)([FN])\r\n")
SERVER_FRAMES = b"RTExp"
SECTOR_STATUS = (0xD1, 0xA1)  # data track, audio track (or no image)

OPEN_ERRORS = {
    2: "not a CD image (a hard-disk or raw CHD?); make it with chdman createcd",
    3: "the CHD holds no track list; make it again with chdman createcd",
    12: "the board has too little free memory for this image; try a CHD with smaller hunks",
    13: "the size sent is not the file's, or the CHD is damaged (check it with chdman verify)",
    15: "not a CHD file, or its header is damaged",
    17: "this CHD needs its parent; make a standalone copy (chdman copy with -ip)",
    19: "the image could not be read over the line",
    21: "the CHD is damaged, or was damaged on the line; try again, and check it with "
        "chdman verify",
    31: "a CHD version the server does not read; convert it with a current chdman",
    37: "compressed with a codec the server does not decode; recompress with chdman's CD defaults",
}
OPEN_ERRORS[24] = OPEN_ERRORS[21]


class Failure(Exception):
    """Something a user must hear about; the host ends with status 1."""


class Restart(Exception):
    """The server restarted, or its output is out of step (treated alike)."""


def log(message):
    print("doc_host: " + message, file=sys.stderr, flush=True)


def frame(letter, payload=b""):
    body = letter.encode() + struct.pack("<H", len(payload)) + payload
    return b"\x5a" + body + struct.pack("<H", sum(body) & 0xFFFF)


class Line:
    """Both pipe ends, non-blocking: input parsed into units, output queued as whole frames."""

    def __init__(self, proc):
        self.proc = proc
        self.rfd, self.wfd = proc.stdout.fileno(), proc.stdin.fileno()
        os.set_blocking(self.rfd, False)
        os.set_blocking(self.wfd, False)
        self.inbuf = bytearray()
        self.out = []          # frames still to send; the first may be partly sent
        self.head_sent = 0

    def send(self, data):
        self.out.append(data)

    def drop_output(self):
        # A frame half written stays: cut short, it would swallow the start of the next one.
        self.out = self.out[:1] if self.head_sent else []

    def pump(self, timeout):
        """One round of reading and writing; True when bytes came in."""
        writing = [self.wfd] if self.out else []
        readable, writable, _ = select.select([self.rfd], writing, [], timeout)
        if writable:
            try:
                n = os.write(self.wfd, self.out[0][self.head_sent:self.head_sent + 65536])
            except BrokenPipeError:
                raise Failure("the board closed its input (%s)" % self.status())
            self.head_sent += n
            if self.head_sent == len(self.out[0]):
                self.out.pop(0)
                self.head_sent = 0
        if readable:
            data = os.read(self.rfd, 65536)
            if not data:
                raise Failure("the board closed the line (%s)" % self.status())
            self.inbuf += data
            return True
        return False

    def status(self):
        try:
            return "exit status %d" % self.proc.wait(1)
        except subprocess.TimeoutExpired:
            return "still running"

    def take_unit(self):
        """The next whole unit from the server as (kind, payload), or None if incomplete."""
        b = self.inbuf
        if not b:
            return None
        if b[0] in SECTOR_STATUS:
            if len(b) < REPLY_BYTES:
                return None
            unit = (b[0], bytes(b[1:REPLY_BYTES]))
            del b[:REPLY_BYTES]
            return unit
        if b[0] not in SERVER_FRAMES:
            raise Restart("a banner" if b[0] == 0x0D else "byte 0x%02x starts no unit" % b[0])
        if len(b) < 3:
            return None
        n = b[1] | b[2] << 8
        if n > MAX_SERVER_PAYLOAD:
            raise Restart("a %c frame claims %d bytes" % (b[0], n))
        if len(b) < 3 + n:
            return None
        unit = (chr(b[0]), bytes(b[3:3 + n]))
        del b[:3 + n]
        return unit


class Host:
    def __init__(self, line, image, args):
        self.line, self.image, self.args = line, image, args
        self.raw = args.raw_bytes
        self.tracks = None     # [(is_data, start, end)] from the first track list
        self.todo = None       # [(sector, gap_fill)] still to ask for
        self.inflight = []     # [sector] whose replies are owed, in request order
        self.last = None       # the last sector asked for, for the gap-fill rule
        self.tag = 0x2A        # flush tags: a fresh one each time
        self.done = set()      # the steps after serving that have been answered
        self.counts = {"requests": 0, "frames": 0, "sectors": 0, "raw": 0, "restarts": 0,
                       "asked": 0}

    # -- the line ---------------------------------------------------------------------------
    def answer(self, payload):
        if len(payload) != 8:
            raise Restart("a file request of %d bytes" % len(payload))
        offset, length = struct.unpack("<II", payload)
        end = min(offset + length, len(self.image))
        if offset + length > len(self.image):
            log("file request past the end: [%d, %d) of %d bytes" % (offset, offset + length,
                                                                     len(self.image)))
        self.counts["requests"] += 1
        # First in, first out, each request whole: queued behind earlier answers, never merged.
        for pos in range(offset, end, MAX_CHUNK):
            chunk = self.image[pos:min(pos + MAX_CHUNK, end)]
            self.line.send(frame("F", struct.pack("<I", pos) + chunk))
            self.counts["frames"] += 1

    def next_unit(self, waiting_for):
        """The next unit other than a file request (those are answered here, in every state)."""
        quiet_since = time.monotonic()
        while True:
            unit = self.line.take_unit()
            if unit and unit[0] == "R":
                self.answer(unit[1])
                continue
            if unit:
                return unit
            if self.line.pump(0.05) or self.line.out:
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since > self.args.timeout:
                # Silence with nothing to send: a lost command, or a restart whose banner was lost.
                raise Restart("nothing for %.0f s while waiting for %s" % (self.args.timeout,
                                                                          waiting_for))

    def settle(self):
        """Forget all input and wait until the line has been quiet for QUIET seconds."""
        self.line.inbuf.clear()
        start = quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < QUIET:
            if self.line.pump(0.01):
                self.line.inbuf.clear()
                quiet_since = time.monotonic()
            if time.monotonic() - start > 10:
                raise Failure("the line never went quiet after a restart")

    def wait_banner(self):
        deadline = time.monotonic() + BANNER_WAIT
        while time.monotonic() < deadline:
            found = BANNER.search(self.line.inbuf)
            if found:
                major, minor, flow = found.groups()
                log("banner: protocol %s.%s, flow control %s" % (major.decode(), minor.decode(),
                                                                 flow.decode()))
                if major != b"15":   # another major number: a protocol this host gets wrong
                    raise Failure("the server speaks protocol %s.%s, this host 15"
                                  % (major.decode(), minor.decode()))
                self.settle()
                return
            self.line.pump(0.05)
            del self.line.inbuf[:-64]   # noise at the old speed is kept only as a banner's tail
        log("no banner: the server started first; probing with a flush")
        self.line.inbuf.clear()
        try:
            self.flush(probe=True)
        except Restart as why:
            raise Failure("no server on the line: %s" % why)

    # -- the states ---------------------------------------------------------------------------
    def open_image(self):
        self.line.send(frame("O", struct.pack("<I", self.args.size)))
        while True:
            kind, payload = self.next_unit("the track list")
            if kind == "E":
                code = payload[0] if payload else -1
                text = OPEN_ERRORS.get(code, "error %d of the CHD reader" % (code - 10)
                                       if code > 10 else "unknown error")
                raise Failure("the open failed with error %d: %s" % (code, text))
            if kind == "T":
                break
            # Anything else answers a command sent before a restart that was forgotten.
            log("ignored a %r unit while opening" % (kind,))
        count = payload[0] if payload else 0
        if not 1 <= count <= 99 or len(payload) != 1 + 9 * count:
            raise Restart("a track list of %d bytes for %d tracks" % (len(payload), count))
        tracks = [struct.unpack_from("<Bii", payload, 1 + 9 * i) for i in range(count)]
        if any(d > 1 or e < s for d, s, e in tracks):   # no server sends these: out of step
            raise Restart("a track list with a flag above 1 or an end before its start")
        if self.tracks is None:
            self.tracks = tracks
            log("open: %d tracks: %s" % (count, ", ".join(
                "%s [%d, %d)" % ("data" if d else "audio", s, e) for d, s, e in tracks)))
        elif tracks != self.tracks:
            raise Failure("after the restart the track list is another: %r, was %r"
                          % (tracks, self.tracks))
        if self.todo is None:
            self.todo = self.args.plan or self.default_plan()

    def default_plan(self):
        """Every sector of every track from the start of its pregap, or both ends of long ones."""
        plan, begin, n = [], 0, self.args.per_track
        for _, _, end in self.tracks:
            sectors = list(range(begin, end))
            plan += sectors if len(sectors) <= n else sectors[:n // 2] + sectors[-(n - n // 2):]
            begin = end
        return [(s, False) for s in plan]

    def track_of(self, sector):
        # The first track whose end lies above it; sectors from the last end on: the last track.
        for track in self.tracks:
            if sector < track[2]:
                return track
        return self.tracks[-1]

    def sectors_read(self, sector, fill):
        """The sectors one request reads: a gap fill reads the skipped ones first."""
        if fill and self.last is not None and 1 <= sector - (self.last + 1) <= 4:
            return list(range(self.last + 1, sector + 1))
        return [sector]

    def serve(self):
        flushing, requeued = None, 0   # the tag of a flush sent with requests in flight
        while self.todo or self.inflight:
            while self.todo and flushing is None:
                sector, fill = self.todo[0]
                reads = self.sectors_read(sector, fill)
                if self.inflight and len(self.inflight) + len(reads) > self.args.window:
                    break
                self.todo.pop(0)
                payload = struct.pack("<i", sector) + (b"\x01" if fill else b"")
                self.line.send(frame("S", payload))
                self.inflight += reads
                self.last = sector
                self.counts["asked"] += 1
                if self.counts["asked"] == self.args.flush_after:
                    flushing, requeued = self.send_flush(), 0
            owed = ("the reply for sector %d" % self.inflight[0] if self.inflight
                    else "the flush acknowledgement")
            kind, data = self.next_unit(owed)
            if kind == "x" and flushing is not None and data[:1] == bytes([flushing]):
                # The flush dropped every request still queued: ask for them again.
                log("the flush dropped %d request(s), asked again" % len(self.inflight))
                self.todo[requeued:requeued] = [(s, False) for s in self.inflight]
                self.inflight, flushing = [], None
            elif kind in SECTOR_STATUS and self.inflight:
                sector = self.inflight.pop(0)
                if flushing is not None and not any(data[16:]):
                    # The read the flush found waiting for its hunk is answered as not served.
                    self.todo.insert(requeued, (sector, False))
                    requeued += 1
                    continue
                self.check_sector(sector, kind, data)
            elif kind == "x":
                log("ignored a stale flush acknowledgement (tag 0x%s)" % data.hex())
            else:
                raise Failure("a %r unit came while sector replies were owed" % (kind,))

    def check_sector(self, sector, status, data):
        is_data = self.track_of(sector)[0]
        if status != (0xD1 if is_data else 0xA1):
            raise Failure("sector %d: status 0x%02x, but it belongs to %s track"
                          % (sector, status, "a data" if is_data else "an audio"))
        self.counts["sectors"] += 1
        if self.raw is not None and 0 <= sector < len(self.raw) // SECTOR_BYTES:
            want = self.raw[sector * SECTOR_BYTES:(sector + 1) * SECTOR_BYTES]
            if data != want:
                at = next(i for i in range(SECTOR_BYTES) if data[i] != want[i])
                raise Failure("sector %d differs from the raw image from byte %d (0x%02x, "
                              "not 0x%02x)" % (sector, at, data[at], want[at]))
            self.counts["raw"] += 1

    def send_flush(self, empty=False):
        if empty:              # an empty payload is acknowledged with tag 0
            self.line.send(frame("X"))
            tag = 0
        else:
            tag, self.tag = self.tag, (self.tag + 1) & 0xFF   # a fresh tag for each flush
            self.line.send(frame("X", bytes([tag])))
        self.last = None       # a flush resets the gap fill
        return tag

    def flush(self, probe=False):
        if "flush" in self.done:
            return
        tag = self.send_flush(empty=probe)
        while True:
            kind, payload = self.next_unit("the flush acknowledgement")
            if kind == "x" and payload[:1] == bytes([tag]):
                break
            if kind in SECTOR_STATUS or kind in "TE":
                raise Failure("a %r unit came before the flush acknowledgement, with nothing "
                              "in flight" % (kind,))
            log("ignored a %r unit (%s) before the flush acknowledgement" % (kind, payload.hex()))
        if not probe:
            self.done.add("flush")

    def statistics(self):
        if "statistics" in self.done:
            return
        self.line.send(frame("P"))
        kind, p = self.next_unit("the statistics reply")
        if kind != "p" or len(p) != 31 or p[0] != 15:
            raise Failure("the statistics request got %r with %s" % (kind, p.hex()))
        fields = struct.unpack_from("<13H", p, 5)
        log("statistics: pins %d, set-up %d, UART %d, errno %d; decode avg %.1f ms, "
            "input lost %d, re-requests %d, cache %d MiB"
            % (p[1], p[2], p[3], p[4], fields[0] / 10, fields[4], fields[8], fields[11]))
        self.done.add("statistics")

    def quit(self):
        self.line.send(frame("Q"))
        while self.line.out:
            self.line.pump(0.05)
        self.line.proc.stdin.close()
        deadline = time.monotonic() + 10
        try:
            while time.monotonic() < deadline:   # read on, so the board never blocks writing
                self.line.pump(0.05)
                self.line.inbuf.clear()
        except Failure:                          # the line closed: the board is ending
            pass
        try:
            code = self.line.proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Failure("the board did not end after the quit")
        if code != 0:
            raise Failure("the board ended with exit status %d" % code)

    def run(self):
        self.wait_banner()
        while True:
            try:
                self.open_image()
                self.serve()
                self.flush()
                self.statistics()
                self.quit()
                return
            except Restart as why:
                self.counts["restarts"] += 1
                log("restart (%s): opening the image again" % why)
                if self.counts["restarts"] > MAX_RESTARTS:
                    raise Failure("gave up after %d restarts" % MAX_RESTARTS)
                # Forget owed answers and commands in flight; ask again, sector by sector.
                self.todo = [(s, False) for s in self.inflight] + (self.todo or [])
                self.inflight, self.last = [], None
                self.line.drop_output()
                self.settle()


def parse_sectors(text):
    """'16,19+,-1': sector numbers, '+' setting the gap-fill flag."""
    return [(int(item.rstrip("+")), item.endswith("+")) for item in text.split(",") if item]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image", help="the CHD file the board reads through the line")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- the board-side command")
    parser.add_argument("--raw", help="raw disc image to check replies against: 2,352 bytes a "
                        "sector, sector 0 at offset 0, unstored pregaps included")
    parser.add_argument("--sectors", type=parse_sectors, dest="plan",
                        help="sectors to ask for, e.g. 16,19+,22 ('+': gap fill)")
    parser.add_argument("--per-track", type=int, default=100,
                        help="without --sectors: at most this many sectors of each track")
    parser.add_argument("--window", type=int, default=4, help="sector replies owed at once (<= 7)")
    parser.add_argument("--flush-after", type=int, default=0,
                        help="also flush with requests in flight after the Nth sector request")
    parser.add_argument("--size", type=int, help="size to announce (default: the file's)")
    parser.add_argument("--timeout", type=float, default=5.0, help="silence taken as a restart")
    args = parser.parse_args()
    if args.command[:1] == ["--"]:
        args.command = args.command[1:]
    if not args.command:
        parser.error("give the board-side command after --")
    with open(args.image, "rb") as f:
        image = f.read()
    args.size = len(image) if args.size is None else args.size
    args.raw_bytes = None
    if args.raw:
        with open(args.raw, "rb") as f:
            args.raw_bytes = f.read()
    proc = subprocess.Popen(args.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    host = Host(Line(proc), image, args)
    try:
        host.run()
    except Failure as failure:
        log("FAIL: %s" % failure)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        return 1
    c = host.counts
    log("ok: %d sectors checked (%d against the raw image), %d file requests answered with "
        "%d frames, %d restarts" % (c["sectors"], c["raw"], c["requests"], c["frames"],
                                    c["restarts"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
