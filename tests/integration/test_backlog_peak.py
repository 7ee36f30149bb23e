# SPDX-License-Identifier: Apache-2.0
"""kernel.backlog_peak of --breakdown under the real daemon: a burst that
the kernel holds in its backlog for a few hundred milliseconds between two
ticks, made by stopping the daemon while a process makes audited system
calls, shows in the peak of that interval, while the backlog sampled at the
ticks stays low."""

import os
import signal
import time
import unittest

from sandbox import Auditd

BREAKDOWN = {"args": "--breakdown"}
# Failed mkdir calls in the burst: a few records each, all of them waiting
# in the kernel's backlog while the daemon is stopped.
BURST_CALLS = 1000
STOPPED_S = 0.4


def next_tick(d, timeout=4.0):
    """(when it came, values with the peak) of the next whole tick."""
    got = d.tick(timeout)
    if got is None:
        raise AssertionError("no whole tick from tallyport; syslog: %s" % d.syslog())
    values, peak, _ = got
    return time.monotonic(), dict(values, **{"kernel.backlog_peak": peak})


class BacklogPeakTest(unittest.TestCase):
    def test_a_burst_between_two_ticks_shows_in_the_peak_alone(self):
        with Auditd(interval=1, descriptor=BREAKDOWN) as d:
            # Room for the whole burst: past the limit the kernel would hold
            # the process making the calls, and the kernel asker too.
            d.kernel_setting("backlog_limit", 65536)
            maker = d.failing_mkdirs("tallyport-peak")
            maker.fail(10)
            d.discard_reports()
            next_tick(d)
            _, quiet = next_tick(d)
            self.assertLess(quiet["kernel.backlog_peak"], 50, quiet)

            # Right after a tick: its next ask at a tick is 750 ms away.
            arrived, _ = next_tick(d)
            os.kill(d.pid, signal.SIGSTOP)
            try:
                maker.fail(BURST_CALLS)
                time.sleep(max(0.0, arrived + STOPPED_S - time.monotonic()))
            finally:
                os.kill(d.pid, signal.SIGCONT)
            self.assertLess(time.monotonic() - arrived, 0.6, "the burst ran into the next ask")
            _, burst = next_tick(d)
            _, after = next_tick(d)

            self.assertGreater(burst["kernel.backlog_peak"], BURST_CALLS, burst)
            for r in (burst, after):
                self.assertLess(r["kernel.backlog"], 50, r)
                self.assertLessEqual(r["kernel.backlog"], r["kernel.backlog_peak"], r)
            # The peak is the interval's own.
            self.assertLess(after["kernel.backlog_peak"], 50, after)
            self.assertEqual(0, burst["kernel.lost"] - quiet["kernel.lost"], "records lost")
            self.assertEqual(0, d.stop())


if __name__ == "__main__":
    unittest.main()
