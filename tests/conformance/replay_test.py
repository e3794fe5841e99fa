#!/usr/bin/env python3
"""doc_host.py against the recorded session of docs/vectors: its frames must be the recorded bytes.

Why: session.json holds every byte a real server and host exchanged over tiny.chd. Here a fake
board plays the server's side of it back (`replay_test.py board SCENARIO`) and fails as soon as
a frame from the host differs from the recorded one, so a host that passes speaks the same bytes
as the real one: its open, its cut file answers, sector requests, flush, statistics and quit.
The scenarios also damage the server's side (a restart banner, bytes out of step, a wrong status
byte, an open error) and check the host says what went wrong.
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "..", "docs", "vectors")
HOST = os.path.join(HERE, "doc_host.py")
PLAN = "16,19+,22,20,-1,32"   # the session's sector requests, in its order
SETTLE = 0.040                # input this soon after a banner is discarded, as a server does


def load_exchanges():
    with open(os.path.join(VECTORS, "session.json")) as f:
        return json.load(f)["exchanges"]


# -- the fake board ---------------------------------------------------------------------------
class Board:
    def __init__(self, scenario):
        self.exchanges = load_exchanges()
        self.scenario = scenario
        self.inbuf = bytearray()
        self.pending = []     # host commands read while an exchange still wanted its F frames
        self.damaged = False

    def fail(self, message):
        print("board: FAIL: " + message, file=sys.stderr, flush=True)
        sys.exit(1)

    def write(self, data):
        while data:
            n = os.write(1, data)
            data = data[n:]

    def fill(self, timeout):
        readable, _, _ = select.select([0], [], [], timeout)
        if not readable:
            return False
        data = os.read(0, 65536)
        if not data:
            self.fail("the host closed the line")
        self.inbuf += data
        return True

    def read_frame(self):
        """The next host frame, sync byte to checksum, as hex."""
        deadline = time.monotonic() + 10
        while True:
            if self.inbuf and self.inbuf[0] != 0x5A:
                self.fail("host bytes out of step: %s" % self.inbuf[:16].hex())
            if len(self.inbuf) >= 4:
                size = 6 + (self.inbuf[2] | self.inbuf[3] << 8)
                if len(self.inbuf) >= size:
                    whole = bytes(self.inbuf[:size])
                    del self.inbuf[:size]
                    return whole.hex()
            if not self.fill(max(0, deadline - time.monotonic())):
                self.fail("no frame from the host for 10 s")

    def banner(self, text):
        self.write(text)
        self.pending.clear()
        end = time.monotonic() + SETTLE
        while self.fill(max(0, end - time.monotonic())):
            pass
        self.inbuf.clear()

    def play(self, exchange):
        for unit in exchange["units"][1:]:
            if unit["from"] == "server":
                data = bytes.fromhex(unit["hex"])
                if self.scenario == "status" and exchange["name"] == "unstored pregap":
                    data = b"\xd1" + data[1:]
                self.write(data)
                continue
            got = self.read_frame()
            while got[2:4] != "46":          # a command sent ahead: it waits its turn
                self.pending.append(got)
                got = self.read_frame()
            if got != unit["hex"]:
                self.fail("in %r the host sent %s..., recorded %s..."
                          % (exchange["name"], got[:40], unit["hex"][:40]))

    def run(self):
        if self.scenario != "late":      # a host started late has missed the banner
            self.banner(bytes.fromhex(self.exchanges[0]["units"][0]["hex"]))
        commands = [e for e in self.exchanges if e["units"][0]["from"] == "host"
                    and e["name"] != "open again"]   # this board keeps no cache
        while True:
            got = self.pending.pop(0) if self.pending else self.read_frame()
            exchange = next((e for e in commands if e["units"][0]["hex"] == got), None)
            if exchange is None:
                self.fail("the host sent %s, which no recorded command is" % got)
            if exchange["name"] == "audio sector" and not self.damaged:
                self.damaged = True
                if self.scenario == "banner":
                    self.banner(b"\r\nKALVO15 3N\r\n")
                    continue
                if self.scenario == "noise":
                    self.banner(b"\x00" * 12)
                    continue
            self.play(exchange)
            if exchange["name"] == "quit":
                return


# -- the tests --------------------------------------------------------------------------------
def raw_fixture(flip_sector=None):
    """A raw disc image holding the sectors the session read, the rest zero."""
    raw = bytearray(32 * 2352)
    for exchange in load_exchanges():
        for unit in exchange["units"]:
            sector = unit.get("meaning", {}).get("sector")
            if unit["unit"] == "sector" and 0 <= sector < 32:
                raw[sector * 2352:(sector + 1) * 2352] = bytes.fromhex(unit["hex"])[1:]
    if flip_sector is not None:
        raw[flip_sector * 2352 + 100] ^= 0x40
    return raw


def run_host(scenario, *options):
    command = [sys.executable, HOST, *options, os.path.join(VECTORS, "tiny.chd"), "--",
               sys.executable, os.path.abspath(__file__), "board", scenario]
    done = subprocess.run(command, stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stderr.decode()


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def raw(self, flip_sector=None):
        path = os.path.join(self.tmp.name, "disc.bin")
        with open(path, "wb") as f:
            f.write(raw_fixture(flip_sector))
        return path

    def test_host_speaks_the_recorded_bytes(self):
        cases = [  # (board scenario, host options, restarts the host reports)
            ("plain", ["--window", "4"], 0),
            ("plain", ["--window", "1"], 0),
            ("banner", [], 1),
            ("noise", [], 1),
            ("late", [], 0),
        ]
        for scenario, options, restarts in cases:
            with self.subTest(scenario=scenario, options=options):
                code, err = run_host(scenario, "--sectors", PLAN, "--raw", self.raw(), *options)
                self.assertEqual(code, 0, err)
                self.assertNotIn("board: FAIL", err)
                self.assertIn("ok: 8 sectors checked (6 against the raw image)", err)
                self.assertIn("%d restarts" % restarts, err)

    def test_host_reports_what_went_wrong(self):
        cases = [  # (board scenario, host options, words the host must say)
            ("plain", ["--raw", "FLIP22"], "sector 22 differs from the raw image from byte 100"),
            ("status", [], "sector 20: status 0xd1, but it belongs to an audio track"),
            ("plain", ["--size", "100"],
             "the open failed with error 19: the image could not be read over the line"),
        ]
        for scenario, options, words in cases:
            with self.subTest(scenario=scenario, options=options):
                options = [self.raw(22) if o == "FLIP22" else o for o in options]
                code, err = run_host(scenario, "--sectors", PLAN, *options)
                self.assertEqual(code, 1, err)
                self.assertIn("FAIL: " + words, err)


if __name__ == "__main__":
    if sys.argv[1:2] == ["board"]:
        Board(sys.argv[2]).run()
    else:
        unittest.main()
