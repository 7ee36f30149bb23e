# SPDX-License-Identifier: Apache-2.0
"""The five gauges through the built binary: the daemon's state file and the
kernel's status reply, also when either misbehaves; and the integrity gauges
that --integrity adds."""

import contextlib
import os
import shutil
import signal
import subprocess
import threading
import time

import sandbox
from sandbox import children, records
from common import (DAEMON_GAUGES, KERNEL_GAUGES, LOGIN_OK, Case, Plugin, ShimPlugin, collect,
                    event, gauges, state_text)

STATE_PATH = "/var/run/auditd.state"  # as the plugin sees it
ERR = 11  # LOG_USER with LOG_ERR


def kernel_gauges():
    status = sandbox.kernel_status()
    return {"kernel.lost": status["lost"], "kernel.backlog": status["backlog"]}


@contextlib.contextmanager
def quiet_kernel(wait_s=20):
    """Takes the lock that tests running a real auditd hold, so the kernel's
    counts stand still while we compare; yields whether they do."""
    lock = sandbox.take_lock(wait_s)
    try:
        yield lock is not None and not sandbox.running_auditd()
    finally:
        if lock is not None:
            lock.close()


class StateFile(Case):
    def test_gauges_follow_the_state_file(self):
        with Plugin(state=state_text(81234, 3, 57)) as p:
            self.assertEqual(gauges(self.next_report(p)), dict(zip(DAEMON_GAUGES, (81234, 3, 57))))
            p.write_state(state_text(4294967295, 0, 2000))
            self.assertEqual(gauges(self.next_report(p)),
                             dict(zip(DAEMON_GAUGES, (4294967295, 0, 2000))))
            p.remove_state()
            self.assertEqual(gauges(self.next_report(p)), dict.fromkeys(DAEMON_GAUGES, 0))
            self.assertTrue(p.alive())
            self.stop(p)


class StateFileNotRegular(Case):
    def test_anything_else_reads_as_missing_and_never_holds_the_reader(self):
        # A FIFO would hold the reader in its open, /dev/zero in a read that
        # never ends; the regular file that replaces either is read at the
        # next tick.
        for kind, make in (("fifo", os.mkfifo),
                           ("link to /dev/zero", lambda path: os.symlink("/dev/zero", path))):
            with self.subTest(kind), Plugin() as p:
                make(p.state_path)
                for _ in range(2):
                    self.assertEqual(gauges(self.next_report(p)),
                                     dict.fromkeys(DAEMON_GAUGES, 0))
                p.write_state(state_text(81234, 3, 57))
                self.assertEqual(gauges(self.next_report(p)),
                                 dict(zip(DAEMON_GAUGES, (81234, 3, 57))))
                self.stop(p)


class RewritingDaemon(ShimPlugin):
    """Acts like a slow auditd on each SIGCONT: truncates the state file
    after `delay` seconds, and writes it back in two parts over 50 ms."""

    delay = 0.0

    text = state_text(70001, 4, 99).encode()

    def __enter__(self):
        self.sigcont_seen = threading.Event()
        self.done = threading.Event()
        self.rewrites = 0
        super().__enter__()
        self.writer = threading.Thread(target=self._rewrite)
        self.writer.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.writer.join(5)
        return super().__exit__(*exc)

    def _on_sigcont(self, signum, frame):
        super()._on_sigcont(signum, frame)
        self.sigcont_seen.set()

    def _rewrite(self):
        half = self.text.index(b"Number of active plugins")
        while not self.done.is_set():
            if not self.sigcont_seen.wait(0.1):
                continue
            self.sigcont_seen.clear()
            time.sleep(self.delay)
            fd = os.open(self.state_path, os.O_WRONLY | os.O_TRUNC)
            try:
                time.sleep(0.03)
                os.write(fd, self.text[:half])
                time.sleep(0.02)
                os.write(fd, self.text[half:])
            finally:
                os.close(fd)
            self.rewrites += 1


class StateFileRewritten(Case):
    def test_a_file_being_rewritten_is_read_once_complete(self):
        # The SIGCONT goes out a quarter of a second before the tick; this
        # daemon is still rewriting then, so the tick surely meets the file
        # truncated or half written.
        with RewritingDaemon(self, state=state_text(70001, 4, 99)) as p:
            p.delay = 0.22
            got = collect(p, 4.5)
            self.assertGreaterEqual(len(got), 4)
            for _, r in got:
                self.assertEqual(gauges(r), dict(zip(DAEMON_GAUGES, (70001, 4, 99))))
            self.assertGreaterEqual(p.rewrites, 3)

            # Proof that the reads did meet a half-written file.
            reads, per_tick = 0, []
            for c in p.calls():
                if c[0] == "open" and c[1] == STATE_PATH:
                    reads += 1
                elif c[0] == "send":
                    per_tick.append(reads)
                    reads = 0
            self.assertGreater(max(per_tick), 1, "state reads per tick: %r" % per_tick)
            self.stop(p)


class KernelStatus(Case):
    def test_kernel_gauges_agree_with_auditctl(self):
        if shutil.which("auditctl") is None:
            self.skipTest("auditctl not installed")
        with quiet_kernel() as quiet, Plugin() as p:
            for _ in range(2):
                before = kernel_gauges()
                r = self.next_report(p)
                after = kernel_gauges()
                if quiet:
                    self.assertEqual(before, after, "the kernel's counts moved")
                    self.assertEqual({k: r[k] for k in KERNEL_GAUGES}, after)
                else:
                    # A real auditd runs elsewhere: lost only grows, and the
                    # backlog is whatever it was at the tick.
                    self.assertLessEqual(before["kernel.lost"], r["kernel.lost"])
                    self.assertLessEqual(r["kernel.lost"], after["kernel.lost"])
            self.stop(p)

    # (the shim's kernel setting, tallyport's arguments, lost and backlog in
    # every report)
    REPLIES = [
        ("values", [], (7, 9)),  # the reply's values do reach the datagram
        ("silent", [], (0, 0)),  # no reply ever comes
        ("other", [], (0, 0)),   # a reply of another type, carrying 7 and 9
        ("stuck", [], (0, 0)),   # the kernel holds each request for 3 s
        # The rule list asked after the status must not cost a tick either.
        ("values", ["--integrity"], (7, 9)),
        ("stuck", ["--integrity"], (0, 0)),
    ]
    # ... and the daemon is asked for its state file at every tick all the same.

    def test_ticks_go_on_whatever_the_kernel_replies(self):
        for mode, args, (lost, backlog) in self.REPLIES:
            with self.subTest(mode=mode, args=args), ShimPlugin(
                    self, kernel=mode, args=args, state=state_text(500, 1, 2)) as p:
                start = time.monotonic()
                p.write(event(LOGIN_OK))
                got = collect(p, 3.6)
                self.assertEqual(len(got), 3, "datagrams in 3.6 s with interval 1")
                for i, (when, r) in enumerate(got):
                    self.assertAlmostEqual(when - start, i + 1, delta=0.4)
                    self.assertEqual((r["kernel.lost"], r["kernel.backlog"]), (lost, backlog))
                    self.assertEqual(gauges(r), dict(zip(DAEMON_GAUGES, (500, 1, 2))))
                    self.assertEqual(len(r), 13 + (17 if args else 0))
                self.assertEqual([r["events.logins_success"] for _, r in got], [1, 0, 0])
                self.assertEqual(p.sigconts, 3)
                ticks = [c[0] for c in p.calls() if c[0] in ("sigcont", "send")]
                self.assertEqual(ticks, ["sigcont", "send"] * 3)
                p.write(event(LOGIN_OK))
                self.assertEqual(self.next_report(p)["events.logins_success"], 1)
                self.stop(p)


def ticks(plugin, seconds):
    """Each tick's (arrival time, values) in the next seconds: its main
    datagram merged with the breakdown datagrams that follow it."""
    got = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        data = plugin.recv(left) if left > 0 else None
        if data is None:
            return got
        if data.startswith(b"kernel.lost:"):
            got.append((time.monotonic(), sandbox.parse_datagram(data)))
        elif got:
            for line in data.decode("ascii").splitlines():
                name, rest = line.split(":", 1)
                got[-1][1][name] = int(rest.split("|", 1)[0])


class BacklogPeak(Case):
    """The shim numbers the status requests, and makes each reply's backlog
    fall or rise with that number: the values then say which requests made
    the peak."""

    def test_the_peak_spans_the_interval_from_the_last_ticks_ask_to_this_ones(self):
        for args in (["--breakdown"], ["--breakdown", "--integrity"]):
            with self.subTest(args=args), ShimPlugin(self, kernel="falling", args=args,
                                                     state=state_text(500, 1, 2)) as p:
                got = [r for _, r in ticks(p, 4.6)]
                self.assertEqual(len(got), 4)
                backlogs = [r["kernel.backlog"] for r in got]
                # From the first sample after the start.
                self.assertEqual(got[0]["kernel.backlog_peak"], 999)
                for before, r in zip(backlogs, got[1:]):
                    # The first sample after the previous tick's ask ...
                    self.assertEqual(r["kernel.backlog_peak"], before - 1)
                    # ... and about one every 100 ms up to this one's.
                    self.assertIn(before - r["kernel.backlog"], range(9, 12))
                self.stop(p)

    def test_the_ticks_own_sample_counts(self):
        with ShimPlugin(self, kernel="rising", args=["--breakdown"],
                        state=state_text(500, 1, 2)) as p:
            got = [r for _, r in ticks(p, 3.6)]
            self.assertEqual(len(got), 3)
            for r in got:
                self.assertEqual(r["kernel.backlog_peak"], r["kernel.backlog"])
            self.stop(p)

    def test_without_the_argument_one_request_per_tick(self):
        with ShimPlugin(self, kernel="falling", state=state_text(500, 1, 2)) as p:
            got = [r for _, r in ticks(p, 3.6)]
            self.assertEqual([r["kernel.backlog"] for r in got], [999, 998, 997])
            self.assertEqual([len(r) for r in got], [13] * 3)
            self.stop(p)

    def test_a_kernel_that_holds_or_ignores_the_samples_costs_no_tick(self):
        for mode in ("stuck", "silent"):
            with self.subTest(mode), ShimPlugin(self, kernel=mode, args=["--breakdown"],
                                                state=state_text(500, 1, 2)) as p:
                start = time.monotonic()
                p.write(event(LOGIN_OK))
                got = ticks(p, 3.6)
                self.assertEqual(len(got), 3)
                for i, (when, r) in enumerate(got):
                    self.assertAlmostEqual(when - start, i + 1, delta=0.4)
                    self.assertEqual((r["kernel.backlog"], r["kernel.backlog_peak"]), (0, 0))
                self.assertEqual([r["events.logins_success"] for _, r in got], [1, 0, 0])
                self.stop(p)


class SamplingProcessDies(Case):
    def test_the_plugin_says_which_died_and_exits_1(self):
        # (the process killed, as a path down from the plugin; the message)
        for which, depth, message in (("state reader", 1, "the state reader died - exiting"),
                                      ("kernel asker", 2, "the kernel asker died - exiting")):
            with self.subTest(which), Plugin(state=state_text(500, 1, 2)) as p:
                self.next_report(p)
                pids = [p.proc.pid]
                for _ in range(depth):
                    pids += children(pids[-1])
                os.kill(pids[depth], signal.SIGKILL)
                killed = time.monotonic()
                status, err = p.wait()
                self.assertLess(time.monotonic() - killed, 0.5, "noticed late")
                self.assertEqual((status, err), (1, ""))
                self.assertEqual(p.syslog(0.5), [(ERR, "tallyport", message)])
                # Before the next tick: no report of zeros goes out.
                self.assertIsNone(p.recv(0.1), "a datagram was sent")
                for pid in pids:
                    self.assertTrue(sandbox.wait_gone(pid, 2), "%d outlived the plugin" % pid)


def loaded_rules():
    out = subprocess.run(["auditctl", "-l"], capture_output=True, text=True, check=True).stdout
    return 0 if out.strip() == "No rules" else len(out.splitlines())


class Integrity(Case):
    def test_integrity_gauges_follow_the_state_file_and_the_kernel(self):
        if shutil.which("auditctl") is None:
            self.skipTest("auditctl not installed")
        want = records.fixture_counts()
        for name in ("auditd.state", "auditd-4.0.state"):
            with open(os.path.join(records.FIXTURES, name)) as f:
                text = f.read()
            with self.subTest(state=name), quiet_kernel() as quiet, \
                    Plugin(args=["--integrity"], state=text) as p:
                r = self.next_report(p)
                status, rules = sandbox.kernel_status(), loaded_rules()
                self.stop(p)
            self.assertEqual(want[name], {k: r[k] for k in want[name]})
            # Our parent is no audit daemon.
            self.assertEqual(0, r["kernel.daemon_connected"])
            if quiet:
                kernel = {"kernel.%s" % k: status[k] for k in (
                    "enabled", "failure", "backlog_limit", "rate_limit", "backlog_wait_time",
                    "backlog_wait_time_actual") if k in status}
                kernel["kernel.rules"] = rules
                self.assertEqual(kernel, {k: r[k] for k in kernel})

    def test_without_the_argument_the_datagram_is_the_thirteen(self):
        with Plugin(state=state_text(500, 1, 2)) as p:
            self.assertEqual([name for name, _ in sandbox.METRICS], list(self.next_report(p)))
            self.stop(p)


if __name__ == "__main__":
    import unittest
    unittest.main()
