# SPDX-License-Identifier: Apache-2.0
"""tallyport as the real audit daemon's plugin: the daemon starts it from its
descriptor, and what reaches the collector is checked against what the
daemon itself logged, wrote to its state file and what the kernel says."""

import os
import re
import signal
import subprocess
import time
import unittest

from sandbox import Auditd, children, kernel_status, record_type, wait_gone
from sandbox.records import COUNTERS, count_events, state_value


def summed(reports):
    return {name: sum(r[name] for r in reports) for name in COUNTERS}


def made_here_logged(events):
    """Whether the log holds every event CountersTest makes."""
    firsts = [lines[0] for _, lines in events]
    types = [record_type(line) for line in firsts]
    return (sum("text=hello" in line for line in firsts) == 4 and
            types.count("USER_LOGIN") == 6 and "ANOM_LOGIN_FAILURES" in types and
            "RESP_ANOMALY" in types and
            sum("tallyport-test" in line and t == "SYSCALL" for line, t in zip(firsts, types)) == 5)


class CountersTest(unittest.TestCase):
    def test_generated_events_reach_the_counters_and_match_the_log(self):
        for log_format in ("RAW", "ENRICHED"):
            with self.subTest(log_format=log_format):
                with Auditd(interval=1, log_format=log_format) as d:
                    reports = [d.wait_report()]
                    # Failed mkdirs of a process made after the daemon
                    # switched auditing on (the test's own would go unaudited
                    # on a freshly booted machine), and of it alone, so
                    # nothing else on the host adds to them.
                    mkdirs = d.failing_mkdirs("tallyport-test")
                    for _ in range(3):
                        d.user_message("hello")
                    # A lone one that failed: on libauparse 4.0 the regrouper
                    # closes it, and it must still count as failed.
                    d.user_message("hello", success=False)
                    for _ in range(2):
                        d.login(success=True)
                    for _ in range(4):
                        d.login(success=False)
                    d.anomaly()
                    d.response()
                    mkdirs.fail(5)
                    d.delete_rules()
                    # The kernel hands its records on in its own time, on a
                    # busy machine seconds late: first wait until the daemon
                    # has logged every event made here. Each reaches the
                    # plugin as it is logged and is counted at the latest at
                    # the tick after (a lone user record is closed at the
                    # tick; the rest end with their EOE or complete at once).
                    # Records of other processes on the host come too (an
                    # interface a parallel test makes promiscuous): one of a
                    # type without EOE completes only at libauparse's 5 s
                    # time-out, so six quiet ticks mean nothing more is coming.
                    deadline = time.monotonic() + 30
                    while not made_here_logged(d.log_events()):
                        self.assertLess(time.monotonic(), deadline, "events missing from the log")
                        reports.append(d.wait_report())
                    reports += d.reports_until_quiet(quiet=6)
                    logged = d.log_events()
                    self.assertEqual(0, d.stop())

                # The log carries the interpreted fields after 0x1D; the daemon
                # still hands its plugin the raw records.
                enriched = any("\x1d" in line for _, lines in logged for line in lines)
                self.assertEqual(log_format == "ENRICHED", enriched)
                got = summed(reports)
                want = count_events([lines for _, lines in logged])
                self.assertEqual(want, got, "log events: %s" % [
                    [record_type(line) for line in lines] for _, lines in logged])
                generated = {"events.logins_success": 2, "events.logins_failed": 4,
                             "events.anomaly_count": 1, "events.response_count": 1}
                self.assertEqual(generated, {k: got[k] for k in generated})
                # The failed user message and logins, the anomaly
                # (res=failed) and the five syscalls the rule caught; nothing
                # else here fails.
                self.assertEqual(1 + 4 + 1 + 5, got["events.total_failed"])
                ours = [record_type(lines[0]) for _, lines in logged
                        if "text=hello" in lines[0] or "tallyport-test" in lines[0]]
                self.assertEqual(4, ours.count("USER"))
                self.assertEqual(5, ours.count("SYSCALL"))
                # Besides the daemon's start, the rule's two changes and ours.
                self.assertGreaterEqual(got["events.total_count"], 4 + 2 + 4 + 1 + 1 + 5 + 3)


def df_available_mb(path):
    out = subprocess.run(["df", "--output=avail", "-BM", path], capture_output=True, text=True,
                         check=True).stdout
    return int(out.split()[-1].rstrip("M"))


def state_gauges(path):
    with open(path) as f:
        text = f.read()
    return {"auditd.free_space": state_value(text, "free_space"),
            "auditd.plugin_current_depth": state_value(text, "current_depth"),
            "auditd.plugin_max_depth": state_value(text, "max_depth")}


class GaugesTest(unittest.TestCase):
    def test_gauges_agree_with_state_file_df_and_auditctl(self):
        # A two-second interval leaves time to read the state file before the
        # next tick rewrites it.
        with Auditd(interval=2) as d:
            d.wait_report()
            # Events queue up at the daemon so the depth gauge has something to say.
            for _ in range(20):
                d.user_message("depth")
            # One message a second makes the kernel drop most of a burst and
            # count it as lost.
            lost_before = kernel_status()["lost"]
            d.kernel_setting("rate_limit", 1)
            for _ in range(30):
                d.user_message("burst")
            d.kernel_setting("rate_limit", 0)

            # A tick samples the kernel up to a few hundred milliseconds before
            # it sends; take a report sampled after the burst.
            time.sleep(0.5)
            d.discard_reports()
            values = d.wait_report()
            state = state_gauges(d.state_path)
            status = kernel_status()
            df = df_available_mb(d.log_dir)

        self.assertEqual(state, {k: values[k] for k in state})
        self.assertGreater(values["auditd.plugin_max_depth"], 0)
        # Other work on the machine moves the free space a little between the
        # daemon's sample and ours.
        self.assertAlmostEqual(df, values["auditd.free_space"], delta=64 + df // 100)
        self.assertGreater(status["lost"], lost_before)
        self.assertEqual(status["lost"], values["kernel.lost"])
        self.assertLessEqual(abs(status["backlog"] - values["kernel.backlog"]), 2)


class LifeTest(unittest.TestCase):
    def test_one_state_refresh_and_one_datagram_per_tick(self):
        with Auditd(interval=1) as d:
            d.wait_report()
            start = time.monotonic()
            last = os.stat(d.state_path).st_mtime_ns
            refreshes = datagrams = 0
            while time.monotonic() - start < 5.5:
                mtime = os.stat(d.state_path).st_mtime_ns
                if mtime != last:
                    refreshes += 1
                    last = mtime
                if d.recv(0.005) is not None:
                    datagrams += 1
        self.assertIn(datagrams, (5, 6))
        self.assertLessEqual(abs(refreshes - datagrams), 1,
                             "%d state refreshes for %d datagrams" % (refreshes, datagrams))

    def test_stopping_the_daemon_ends_the_plugin_and_restores_the_kernel(self):
        enabled_before = kernel_status()["enabled"]
        rules_before = audit_rules()
        with Auditd(interval=1) as d:
            d.wait_report()
            plugin = d.plugin_pids()
            self.assertEqual(1, len(plugin))
            # How the daemon runs its plugin, which tallyport must cope with.
            self.assertEqual(b"", read_proc(plugin[0], "environ"))
            # Paths as read from here: in a chroot, the daemon's mount
            # namespace shows them under the root's own path.
            root = os.readlink("/proc/%d/root" % d.pid)
            self.assertEqual(root, os.readlink("/proc/%d/cwd" % plugin[0]))
            fds = [os.readlink("/proc/%d/fd/%d" % (plugin[0], fd)) for fd in (0, 1, 2)]
            self.assertRegex(fds[0], r"^socket:")
            self.assertEqual([os.path.join(root, "dev/null")] * 2, fds[1:])

            d.add_rule("exit,always", "-F", "arch=b64", "-S", "mkdir", "-k", "tallyport-test")
            began = time.monotonic()
            self.assertEqual(0, d.stop(timeout=5))
            self.assertLess(time.monotonic() - began, 3)
            self.assertEqual([], d.leftovers())
            said = [m for _, who, m in d.syslog(0.2) if who == "tallyport"]
            # auditd -n leaves the kernel's audit enabled after it exits.
            self.assertEqual(1, kernel_status()["enabled"])
        # The daemon closes the stream and sends SIGTERM together; either
        # ending is orderly.
        self.assertEqual(1, len(said), said)
        self.assertIn(said[0], ("tallyport is exiting on stop request", "tallyport is exiting"))
        self.assertEqual(enabled_before, kernel_status()["enabled"])
        self.assertEqual(rules_before, audit_rules())

    def test_hangup_and_restart_after_a_crash(self):
        with Auditd(interval=1) as d:
            d.wait_report()
            first = d.plugin_pids()[0]
            d.signal(signal.SIGHUP)
            d.wait_report()
            d.wait_report()
            self.assertEqual([first], d.plugin_pids(), "SIGHUP must not stop tallyport")

            os.kill(first, signal.SIGKILL)
            time.sleep(1.5)
            # The daemon notices a dead plugin only when it next writes to it.
            self.assertEqual([], d.plugin_pids())
            d.discard_reports()
            d.user_message("wake up")
            second = d.wait_plugin(other_than=[first])
            counted = sum(r["events.total_count"] for r in d.reports_until_quiet())
            self.assertGreaterEqual(counted, 1)

            # A restarted plugin inherits the daemon's blocked signals (SIGCONT,
            # which tallyport leaves alone, shows it; SIGTERM is among them).
            # A SIGTERM of its own, with its input still open, must stop it.
            self.assertTrue(blocked_signals(second) & (1 << (signal.SIGCONT - 1)))
            os.kill(second, signal.SIGTERM)
            deadline = time.monotonic() + 3
            while d.leftovers() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual([], d.leftovers())
            said = [m for _, who, m in d.syslog(0.2) if who == "tallyport"]
            self.assertEqual(0, d.stop(timeout=5))
        self.assertNotEqual(first, second)
        self.assertEqual(["tallyport is exiting on stop request"], said)

    def test_a_sampling_process_that_dies_brings_the_plugin_back_whole(self):
        # With --integrity the kernel's limit, never 0, shows the kernel asker
        # of the plugin started again at work, as the free space shows its
        # state reader.
        interval = 1
        with Auditd(interval=interval, descriptor={"args": "--integrity"}) as d:
            d.wait_report()
            # (the process killed, as its depth below the plugin; the message)
            for which, depth, message in (
                    ("state reader", 1, "the state reader died - exiting"),
                    ("kernel asker", 2, "the kernel asker died - exiting")):
                with self.subTest(which):
                    first = d.plugin_pids()[0]
                    pids = [first]
                    for _ in range(depth):
                        pids += children(pids[-1])
                    logged = len(d.syslog())
                    d.discard_reports()
                    os.kill(pids[depth], signal.SIGKILL)
                    killed = time.monotonic()
                    # The daemon starts a plugin again once it next writes
                    # to it (3.0); events come all the time on a live host.
                    got = None
                    while got is None and time.monotonic() - killed < 2 * interval:
                        d.user_message("after a sampler died")
                        got = d.report(0.1)
                    self.assertIsNotNone(got, "no report within two intervals of the kill")
                    self.assertGreater(got["auditd.free_space"], 0)
                    self.assertGreater(got["kernel.backlog_limit"], 0)
                    self.assertNotIn(first, d.plugin_pids())
                    self.assertEqual(1, len(d.plugin_pids()))
                    said = [m for _, who, m in d.syslog(0.2)[logged:] if who == "tallyport"]
                    self.assertEqual([message], said)
                    for pid in pids:
                        self.assertTrue(wait_gone(pid, 2), "%d outlived the plugin" % pid)
            self.assertEqual(0, d.stop(timeout=5))


def read_proc(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as f:
        return f.read()


def blocked_signals(pid):
    status = read_proc(pid, "status").decode()
    return int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", status, re.M).group(1), 16)


def audit_rules():
    return subprocess.run(["auditctl", "-l"], capture_output=True, text=True,
                          check=True).stdout


if __name__ == "__main__":
    unittest.main()
