#!/usr/bin/env python3
"""doc_host.py through kalvo-host's paced line at 3,000,000 baud: with file-data frames lost,
against the real server (every sector compared with the disc chdman extracts), and against the
checker with checked reads, whose rules must all pass (without faults: the checker judges every byte the host's,
and a frame the line damaged fails its checksum rule).

Why: a host written from the reference alone must hold at the line's real speed and under
loss, and `kalvo-host line` is how a builder tries that without a board. The line's own report
also shows it paced: no faster than the line carries.

    line_test.py KALVO_SERVER KALVO_HOST [ARG...]   (the words that start kalvo-host)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from checker_test import HOST, IMAGE, raw_disc

SERVER = sys.argv[1]
KALVO_HOST = sys.argv[2:]
BAUD = 3000000


class PacedLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.raw = raw_disc(cls.tmp) if shutil.which("chdman") else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_host(self, far, line_options, host_options=()):
        raw = ["--raw", self.raw] if self.raw else []
        command = [sys.executable, HOST, *host_options, *raw, IMAGE, "--", *KALVO_HOST, *far, "--baud", str(BAUD),
                   *line_options, "line"]
        done = subprocess.run(command, stderr=subprocess.PIPE, timeout=120)
        err = done.stderr.decode()
        sys.stderr.write(err)
        if "no sandbox" in err or "unshare" in err:
            self.skipTest("the server's sandbox cannot be made here")
        self.assertEqual(done.returncode, 0, err)
        carried = re.search(r"line: (\d+) bytes to the server, (\d+) to the host in ([\d.]+) s", err)
        self.assertTrue(carried, err)
        to_host, seconds = int(carried.group(2)), float(carried.group(3))
        # No faster than the line: every byte to the host took its 10 bits.
        self.assertGreaterEqual(seconds, to_host * 10 / BAUD * 0.95, err)
        return err

    def test_the_real_server_through_a_lossy_line(self):
        err = self.run_host(["--spawn", SERVER], ["--drop", "0.05", "--seed", "7"])
        dropped = re.search(r"(\d+) file-data frames dropped", err)
        self.assertTrue(dropped and int(dropped.group(1)) > 0, err)
        if self.raw:
            self.assertIn("(32 against the raw image)", err)

    def test_the_checker_through_a_paced_line(self):
        report = os.path.join(self.tmp, "report.json")
        script = os.path.join(self.tmp, "checker.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec %s --device - check-host %s --report %s 2>%s\n" % (
                " ".join("'%s'" % w for w in KALVO_HOST), IMAGE, report, report + ".txt"))
        os.chmod(script, 0o755)
        # Checked reads: the checker drops a sector request, which a host matching replies by
        # order alone cannot tell.
        self.run_host(["--spawn", script], [], ["--checked"])
        with open(report) as f:
            result = json.load(f)
        with open(report + ".txt") as f:
            text = f.read()
        self.assertTrue(result["ok"], text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
