#!/usr/bin/env python3
"""doc_host.py against kalvo-host's conformance checker on tiny.chd: every rule must pass.

Why: the host is written from the protocol reference alone; passing the checker, which plays
the board and asks the hard ranges a server may, shows the reference is enough to build a
host. Each case runs the host with the checker as its board (`--device -`) and reads the
checker's JSON report. When chdman is installed, the host also compares every sector reply with
the disc chdman extracts, so replies are matched to the right requests across a restart and a
flush.

    checker_test.py KALVO_HOST [ARG...]   (the words that start kalvo-host)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGE = os.path.join(HERE, "..", "..", "docs", "vectors", "tiny.chd")
HOST = os.path.join(HERE, "doc_host.py")
KALVO_HOST = sys.argv[1:]


def msf(text):
    minutes, seconds, frames = (int(x) for x in text.split(":"))
    return (minutes * 60 + seconds) * 75 + frames


def raw_disc(tmp):
    """What a drive reads, sector 0 at offset 0: chdman's bin with unstored pregaps put back."""
    cue, bin_path = os.path.join(tmp, "disc.cue"), os.path.join(tmp, "disc.bin")
    subprocess.run(["chdman", "extractcd", "-i", IMAGE, "-o", cue, "-ob", bin_path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tracks = []  # [mode, pregap frames, INDEX 01 in the bin]
    with open(cue) as f:
        for line in f:
            words = line.split()
            if words[:1] == ["TRACK"]:
                tracks.append([words[2], 0, None])
            elif words[:1] == ["PREGAP"]:
                tracks[-1][1] = msf(words[1])
            elif words[:2] == ["INDEX", "01"]:
                tracks[-1][2] = msf(words[2])
    with open(bin_path, "rb") as f:
        data = f.read()
    raw = bytearray()
    for k, (mode, pregap, start) in enumerate(tracks):
        if pregap and mode != "AUDIO":
            return None  # a data pregap is generated sync and header: not worth modelling here
        end = tracks[k + 1][2] if k + 1 < len(tracks) else len(data) // 2352
        raw += bytes(pregap * 2352) + data[start * 2352:end * 2352]
    path = os.path.join(tmp, "raw.bin")
    with open(path, "wb") as f:
        f.write(raw)
    return path


class CheckerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.raw = raw_disc(cls.tmp) if shutil.which("chdman") else None
        if cls.raw is None:
            print("chdman is missing: sector replies are not compared with a raw disc",
                  file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_case(self, host_options, checker_options):
        report = os.path.join(self.tmp, "report.json")
        raw = ["--raw", self.raw] if self.raw else []
        command = [sys.executable, HOST, *raw, *host_options, IMAGE, "--", *KALVO_HOST,
                   "--force", "--device", "-", "check-host", IMAGE, "--report", report,
                   *checker_options]
        done = subprocess.run(command, stderr=subprocess.PIPE, timeout=120)
        err = done.stderr.decode()
        sys.stderr.write(err)
        with open(report) as f:
            return done.returncode, err, json.load(f)

    def test_every_rule_passes(self):
        cases = [  # (host options, checker options, rules that must pass, not be skipped,
                   #  sectors on the raw disc the host reads: -1 and 32 lie outside it)
            ([], [], ["restart", "flush", "stats", "quit", "end", "complete"], 32),
            (["--window", "1"], [], ["restart", "serving"], 32),
            (["--window", "7", "--flush-after", "12"], [], ["restart", "flush"], 32),
            (["--flush-after", "3"], ["--no-restart"], ["flush", "end", "complete"], 32),
            (["--sectors", "0,2+,6+,7,31,30,20,21,19+,-1,32"], [], ["restart", "serving"], 13),
        ]
        for host_options, checker_options, needed, on_disc in cases:
            with self.subTest(host=host_options, checker=checker_options):
                code, err, report = self.run_case(host_options, checker_options)
                self.assertEqual(code, 0, err)
                self.assertIn("OK: every rule passed", err)
                self.assertTrue(report["ok"])
                status = {rule["rule"]: rule["status"] for rule in report["rules"]}
                self.assertNotIn("fail", status.values(), status)
                for name in needed:
                    self.assertEqual(status.get(name), "pass", (name, status))
                if self.raw:
                    self.assertIn("(%d against the raw image)" % on_disc, err)

    def test_a_flush_with_requests_queued_drops_them(self):
        code, err, report = self.run_case(["--flush-after", "3"], ["--no-restart"])
        self.assertEqual(code, 0, err)
        dropped = re.search(r"the flush dropped (\d+) request", err)
        self.assertTrue(dropped and int(dropped.group(1)) > 0, err)
        self.assertIn("%s queued command(s) dropped" % dropped.group(1), err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
