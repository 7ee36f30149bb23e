# SPDX-License-Identifier: Apache-2.0
"""The integrity gauges of --integrity under the real daemon: each signal is
provoked for real (auditing switched off, rules added and deleted, the log's
file system filled, the plugin's queue overflowed) and what reaches the
collector is compared with what auditctl and the state file say at the same
moment."""

import os
import re
import signal
import subprocess
import time
import unittest

from sandbox import AUDIT_USER, Auditd, kernel_status

INTEGRITY = {"args": "--integrity"}

# The state file's lines behind the daemon's integrity gauges, read here
# without tallyport's parser; 3.0 writes "space_left setting 75 MB", 4.0
# "space_left setting = 75 MB".
STATE_LINES = {
    "auditd.space_left": r"space_left setting(?: =)? (\d+) MB",
    "auditd.admin_space_left": r"admin_space_left setting(?: =)? (\d+) MB",
    "auditd.logging_suspended": r"logging suspended = (yes|no)",
    "auditd.space_action_performed": r"file system space action performed = (yes|no)",
    "auditd.admin_space_action_performed": r"admin space action performed = (yes|no)",
    "auditd.disk_error": r"disk error detected = (yes|no)",
    "auditd.plugin_queue_size": r"plugin queue size = (\d+)",
    "auditd.plugin_queue_overflow": r"plugin queue overflow detected = (yes|no)",
    "auditd.plugin_queueing_suspended": r"plugin queueing suspended = (yes|no)",
}
KERNEL_FIELDS = ("enabled", "failure", "backlog_limit", "rate_limit", "backlog_wait_time",
                 "backlog_wait_time_actual")


def state_integrity(path):
    """The values of STATE_LINES in the state file; 0 for a line it lacks
    (while logging is suspended the daemon leaves out its space lines)."""
    # The daemon may be rewriting the file: read it again until it is whole.
    for _ in range(50):
        with open(path) as f:
            text = f.read()
        if re.search(r"^plugin queueing suspended = ", text, re.M):
            break
        time.sleep(0.02)
    else:
        raise AssertionError("the state file stays incomplete: %r" % text)
    values = {}
    for name, pattern in STATE_LINES.items():
        m = re.search("^" + pattern + "$", text, re.M)
        word = m.group(1) if m else "0"
        values[name] = int(word) if word.isdigit() else int(word == "yes")
    return values


def loaded_rules():
    out = subprocess.run(["auditctl", "-l"], capture_output=True, text=True, check=True).stdout
    return 0 if out.strip() == "No rules" else len(out.splitlines())


def kernel_integrity():
    """What auditctl says now, under the names of the datagram."""
    status = kernel_status()
    values = {"kernel." + k: status[k] for k in KERNEL_FIELDS if k in status}
    values["kernel.rules"] = loaded_rules()
    return values


def auditctl(*args):
    subprocess.run(["auditctl"] + list(args), check=True, capture_output=True)


def fresh_report(d):
    """A report sampled after this call: a tick samples a few hundred
    milliseconds before it sends."""
    time.sleep(0.5)
    d.discard_reports()
    return d.wait_report()


def report_when(d, done, what, timeout=60, between=None):
    """The first report for which done(report) holds; between() runs before
    each wait (to make the events the daemon must write)."""
    deadline = time.monotonic() + timeout
    while True:
        if between:
            between()
        r = d.wait_report()
        if done(r):
            return r
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %ds; last report %s; state file %s; the "
                                 "daemon said %s" % (what, timeout, r, state_integrity(d.state_path),
                                                     [m for _, who, m in d.syslog(0.1)
                                                      if who == "auditd"]))


def pick(report, names):
    return {k: report[k] for k in names}


class KernelTest(unittest.TestCase):
    def test_enabled_rules_limits_and_connection_follow_auditctl(self):
        with Auditd(interval=1, descriptor=INTEGRITY) as d:
            r = fresh_report(d)
            now = kernel_integrity()
            self.assertEqual(now, pick(r, now))
            self.assertEqual(1, r["kernel.enabled"])
            self.assertEqual(1, r["kernel.daemon_connected"])
            rules_before = r["kernel.rules"]

            for step in ("rules added", "limits changed", "auditing off", "auditing on",
                         "rules deleted"):
                with self.subTest(step):
                    if step == "rules added":
                        for call in ("mkdir", "rmdir"):
                            d.add_rule("exit,always", "-F", "arch=b64", "-S", call,
                                       "-k", "tallyport-integrity")
                    elif step == "limits changed":
                        d.kernel_setting("backlog_limit", 4321)
                        d.kernel_setting("rate_limit", 777)
                    elif step == "auditing off":
                        auditctl("-e", "0")
                    elif step == "auditing on":
                        auditctl("-e", "1")
                    else:
                        d.delete_rules()
                    r = fresh_report(d)
                    now = kernel_integrity()
                    self.assertEqual(now, pick(r, now))
                    self.assertEqual(1, r["kernel.daemon_connected"])
                    want = {"rules added": ("kernel.rules", rules_before + 2),
                            "limits changed": ("kernel.backlog_limit", 4321),
                            "auditing off": ("kernel.enabled", 0),
                            "auditing on": ("kernel.enabled", 1),
                            "rules deleted": ("kernel.rules", rules_before)}[step]
                    self.assertEqual(want[1], r[want[0]])
            self.assertEqual(0, d.stop())


def free_mb(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // (1024 * 1024)


def fill(path, leave_mb):
    """Grows the file at path until its file system has leave_mb MB free."""
    with open(path, "ab") as f:
        while free_mb(os.path.dirname(path)) > leave_mb:
            f.write(b"\0" * (256 * 1024))
            f.flush()


class DiskTest(unittest.TestCase):
    def daemon_acts(self, d, flag, threshold_mb, write_some):
        """The first report with flag set, once the daemon has acted on its
        free space falling to threshold_mb."""
        try:
            return report_when(d, lambda r: r[flag] == 1, flag, between=write_some)
        except AssertionError:
            # Once, on a loaded two-core machine, 3.0.9 wrote on to 3 MB left
            # without acting or saying so, its own state file agreeing: the
            # daemon's fault, not a value tallyport got wrong. What tallyport
            # reports must still be the file's.
            r = fresh_report(d)
            state = state_integrity(d.state_path)
            self.assertEqual(state, pick(r, STATE_LINES))
            if state[flag] == 0 and 0 < r["auditd.free_space"] <= threshold_mb:
                self.skipTest("auditd did not act on its free space (%d MB left): %s"
                              % (r["auditd.free_space"], r))
            raise

    def test_a_filling_log_partition_makes_the_daemon_act_then_suspend_logging(self):
        # SYSLOG at 12 MB left, SUSPEND at 6 MB, on a 32 MB file system of
        # the log's own. A two-second interval leaves time to read the state
        # file before the next tick rewrites it.
        conf = {"space_left": "12", "space_left_action": "SYSLOG",
                "admin_space_left": "6", "admin_space_left_action": "SUSPEND"}
        with Auditd(interval=2, descriptor=INTEGRITY, auditd_conf=conf, log_fs_mb=32) as d:
            filler = d.inside(os.path.join(d.log_dir, "filler"))
            r = fresh_report(d)
            self.assertEqual(state_integrity(d.state_path), pick(r, STATE_LINES))
            self.assertEqual((12, 6, 0, 0, 0), (
                r["auditd.space_left"], r["auditd.admin_space_left"],
                r["auditd.logging_suspended"], r["auditd.space_action_performed"],
                r["auditd.admin_space_action_performed"]))

            # The daemon looks at its free space as it writes, 4.0 only now
            # and then: each wait gives it plenty to write.
            def write_some():
                for _ in range(200):
                    d.user_message("filling " + "x" * 900)

            fill(filler, leave_mb=9)
            r = self.daemon_acts(d, "auditd.space_action_performed", 12, write_some)
            self.assertEqual(state_integrity(d.state_path), pick(r, STATE_LINES))
            self.assertEqual(0, r["auditd.logging_suspended"])
            self.assertLessEqual(r["auditd.free_space"], 12)

            fill(filler, leave_mb=3)
            r = self.daemon_acts(d, "auditd.logging_suspended", 6, write_some)
            self.assertEqual(state_integrity(d.state_path), pick(r, STATE_LINES))
            self.assertEqual(1, r["auditd.admin_space_action_performed"])
            # A suspended daemon stops saying its free space and settings.
            self.assertEqual((0, 0, 0), (r["auditd.free_space"], r["auditd.space_left"],
                                         r["auditd.admin_space_left"]))
            self.assertEqual(0, r["auditd.disk_error"])
            # The kernel and tallyport still get every event; the log none.
            logged = len(d.log_events())
            d.discard_reports()
            d.user_message("after suspend")
            counted = sum(x["events.total_count"] for x in d.reports_until_quiet())
            self.assertGreaterEqual(counted, 1)
            self.assertEqual(logged, len(d.log_events()))
            self.assertEqual(0, d.stop())


class QueueTest(unittest.TestCase):
    def test_the_first_report_after_a_stop_says_the_queue_overflowed(self):
        with Auditd(interval=1, descriptor=INTEGRITY, auditd_conf={"q_depth": "64"}) as d:
            r = fresh_report(d)
            self.assertEqual((64, 0), (r["auditd.plugin_queue_size"],
                                       r["auditd.plugin_queue_overflow"]))
            plugin = d.plugin_pids()[0]
            os.kill(plugin, signal.SIGSTOP)
            try:
                # The socket to the plugin fills first, then the daemon's
                # queue, and the daemon drops what does not fit.
                state = {}
                deadline = time.monotonic() + 30
                while state.get("auditd.plugin_queue_overflow") != 1:
                    self.assertLess(time.monotonic(), deadline, "no overflow: %s" % state)
                    for _ in range(500):
                        d.send_user(AUDIT_USER, "text=pour")
                    # The plugin's state reader asks for the file at its ticks.
                    time.sleep(1.2)
                    state = state_integrity(d.state_path)
            finally:
                d.discard_reports()
                os.kill(plugin, signal.SIGCONT)
            r = d.wait_report()
            self.assertEqual(1, r["auditd.plugin_queue_overflow"])
            self.assertEqual(state_integrity(d.state_path), pick(r, STATE_LINES))
            # Nothing in the kernel's view says so.
            self.assertEqual(1, r["kernel.enabled"])
            self.assertEqual(0, d.stop())


if __name__ == "__main__":
    unittest.main()
