# SPDX-License-Identifier: Apache-2.0
"""scripts/try-it, the README's first command, as a new user runs it: every
round it announces shows in its table.

Each round is a user message, a login that succeeds and one that fails, an
anomaly (res=failed) and its response, and three failed mkdir calls: 8
events, 5 of them failed. The mkdir calls are the ones that can go missing:
Linux audits a process's system calls only if auditing had ever been
enabled, since boot, when the process was made. On a freshly booted machine
try-it's own process (and this test's) is older than the daemon that first
switches auditing on, so calls made from it would never be counted, and the
rounds would show 5 events and 2 failed. try-it makes them from a process
started after the daemon; this test, run first on a fresh boot, is what
shows it."""

import os
import re
import subprocess
import unittest

from sandbox import ROOT, default_binary

COLUMNS = ["lost", "backlog", "free MB", "queue", "q max", "events", "failed", "avc", "fanotify",
           "login ok", "login bad", "anomaly", "response"]
ROW = re.compile(r"^\d\d:\d\d:\d\d((?:\s+\d+){13})$")


class TryItTest(unittest.TestCase):
    def test_every_round_shows_what_it_announces(self):
        run = subprocess.run([os.path.join(ROOT, "scripts", "try-it"), "15"], capture_output=True,
                             text=True, timeout=120,
                             env=dict(os.environ, TALLYPORT_BIN=default_binary()))
        if "not started: another" in run.stderr:
            self.skipTest(run.stderr.strip())
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)
        rows = [dict(zip(COLUMNS, map(int, m.group(1).split())))
                for m in map(ROW.match, run.stdout.splitlines()) if m]
        # A report every 2 s; a round is made after the 1st, 4th, 7th...
        # row, and counted in the next one or, if a record comes late, the
        # one after.
        self.assertGreaterEqual(len(rows), 6, run.stdout)
        for after in (1, 4):
            with self.subTest(round_after_row=after):
                counted = {name: rows[after][name] + rows[after + 1][name]
                           for name in ("events", "failed", "login ok", "login bad", "anomaly",
                                        "response")}
                self.assertEqual({"events": 8, "failed": 5, "login ok": 1, "login bad": 1,
                                  "anomaly": 1, "response": 1}, counted, run.stdout)
        # Its daemon holds the kernel's audit connection, with auditing on
        # and the rule of the mkdir calls loaded.
        self.assertRegex(run.stdout, r"(?m)^  integrity: enabled 1, rules [1-9]\d*, "
                                     r"daemon connected 1, logging suspended 0,")
        # Under a row with events, where they came from: the rule's key and
        # system call among the busiest.
        self.assertRegex(run.stdout, r"(?m)^    busiest: keys (?:\S+ \d+ )*tallyport-try-it [1-9]\d*"
                                     r"[ ;].*; syscalls (?:\S+ \d+ )*mkdir(?:at)? [1-9]")
        self.assertIn("kernel audit state put back", run.stdout)


if __name__ == "__main__":
    unittest.main()
