# SPDX-License-Identifier: Apache-2.0
"""Soak: tallyport as the plugin of the real auditd under a steady flood, with
faults at random (seeded) moments, for a bounded time. Run through
bench/soak. Not part of the test command: it takes minutes and owns the
kernel's audit connection (under the shared lock) for all of them.

The flood: user-space records through libaudit (logins that succeed and
fail among them) and syscall events of several records from an audit rule
on a child process. The faults: SIGHUP to the daemon (which passes it on)
or to tallyport; the collector stopped and started again; the daemon's
state file removed; bursts of user messages with unusual text (very long,
odd bytes, quotes, equals signs, a line feed).

Afterwards it checks: one datagram per tick while the collector was up; the
counters received add up to the events in the daemon's log (the flood
pauses around each collector outage, so that no event falls into a lost
datagram); the same tallyport process throughout; RSS flat; nothing in
the system log beyond what the faults explain.
"""

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

import sandbox
from sandbox import (AUDIT_ANOM_LOGIN_FAILURES, AUDIT_RESP_ANOMALY, AUDIT_USER, AUDIT_USER_AUTH,
                     AUDIT_USER_CMD, AUDIT_USER_LOGIN)

# Text a user-space program may put in its message.
ODD_TEXTS = [
    "x" * 6000,
    "acct=\"a=b\" op='quoted' res=failed ==== \"\"\"",
    "bytes \u00e9\u00fc\u4e2d \x01\x02\x7f \u00ff end",
    "op=login res=success' extra='1",
    "line one\nline two",
    "line\ntype=USER msg=audit(79U:1): fake",
    "msg=audit(1.2:3): res=no",
    "= = = ' ' \" \"",
]

# The child whose syscalls the rule records: a few hundred a second.
SYSCALL_CHILD = r"""
import os, sys, time
rate = float(sys.argv[1])
pause = 1.0 / rate
while True:
    os.chdir("/")
    time.sleep(pause)
"""


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.datagrams = []  # (receive time, values)
        self.up = True
        self.up_windows = []  # (start, end) the collector was up
        self.up_since = None
        self.faults = []  # (time, text)
        self.rss = []  # (time, KiB)
        self.sent_user = 0
        self.flooding = True
        self.child = None
        self.stalls = []  # what tallyport was doing when a datagram was late
        self.done = threading.Event()

    # -- collector --------------------------------------------------------
    def collector_down(self, d):
        d.stop_collector()
        self.up = False
        self.up_windows.append((self.up_since, time.monotonic()))

    def collector_up(self, d):
        d.start_collector()
        self.up = True
        self.up_since = time.monotonic()

    def take_datagrams(self, d):
        if not self.up:
            return
        while True:
            values = d.report(timeout=0.001)
            if values is None:
                return
            self.datagrams.append((time.monotonic(), values))

    # -- flood ------------------------------------------------------------
    def send_some(self, d, n):
        for _ in range(n):
            roll = self.rng.random()
            if roll < 0.3:
                d.send_user(AUDIT_USER_LOGIN, 'op=login acct="soak%d"' % self.rng.randrange(50),
                            self.rng.random() < 0.7)
            elif roll < 0.5:
                d.send_user(AUDIT_USER_AUTH, 'op=PAM:authentication acct="soak"',
                            self.rng.random() < 0.9)
            elif roll < 0.52:
                d.send_user(AUDIT_ANOM_LOGIN_FAILURES, 'op=anomaly acct="soak"', False)
            elif roll < 0.53:
                d.send_user(AUDIT_RESP_ANOMALY, 'op=lock acct="soak"', True)
            else:
                d.send_user(AUDIT_USER, "text=soak_%d" % self.sent_user)
            self.sent_user += 1

    def pause_flood(self):
        self.flooding = False
        os.kill(self.child.pid, signal.SIGSTOP)

    def resume_flood(self):
        self.flooding = True
        os.kill(self.child.pid, signal.SIGCONT)

    # -- faults -----------------------------------------------------------
    def fault(self, d, plugin_pid, deadline):
        kind = self.rng.choice(self.args.faults.split(","))
        now = time.monotonic()
        if kind == "hup-daemon":
            d.signal(signal.SIGHUP)
        elif kind == "hup-plugin":
            os.kill(plugin_pid, signal.SIGHUP)
        elif kind == "state":
            try:
                os.unlink(d.state_path)
            except FileNotFoundError:
                pass
        elif kind == "burst":
            for _ in range(self.rng.randrange(20, 200)):
                d.send_user(self.rng.choice([AUDIT_USER, AUDIT_USER_CMD, AUDIT_USER_LOGIN]),
                            self.rng.choice(ODD_TEXTS), self.rng.random() < 0.5)
                self.sent_user += 1
        elif kind == "collector":
            if deadline - now < 30:
                return
            # Quiet first, so everything sent so far is counted and received
            # (the end-of-event time-out and the hold are covered).
            self.pause_flood()
            self.wait_ticks(d, 8)
            self.faults.append((time.monotonic(), "collector stopped"))
            self.collector_down(d)
            time.sleep(self.rng.uniform(2.5, 6.0))
            self.collector_up(d)
            self.faults.append((time.monotonic(), "collector started"))
            # One whole tick with the collector up before the flood resumes.
            self.wait_ticks(d, 2)
            self.resume_flood()
            return
        self.faults.append((now, kind))

    def wait_ticks(self, d, n):
        have = len(self.datagrams)
        deadline = time.monotonic() + n * 1.0 + 5
        while len(self.datagrams) < have + n and time.monotonic() < deadline:
            time.sleep(0.05)
            self.take_datagrams(d)
            self.sample_rss()

    def watch(self):
        """A thread of its own, as the flood may block the main one: once per
        late datagram, where tallyport waits and the kernel's backlog."""
        while not self.done.wait(0.5):
            if self.up and self.datagrams:
                self.note_stall()

    def note_stall(self):
        last = max(self.datagrams[-1][0], self.up_since)
        now = time.monotonic()
        if now - last < 2.5 or (self.stalls and self.stalls[-1][0] == last):
            return
        where = {}
        for name in ("wchan", "stack"):
            try:
                with open("/proc/%d/%s" % (self.plugin_pid, name)) as f:
                    where[name] = " | ".join(f.read().split("\n")[:4])
            except OSError as e:
                where[name] = str(e)
        status = sandbox.kernel_status()
        self.stalls.append((last, now, where, status.get("backlog"), status.get("backlog_limit")))

    def sample_rss(self):
        now = time.monotonic()
        if self.rss and now - self.rss[-1][0] < 1.0:
            return
        try:
            self.rss.append((now, int(sandbox.proc_status(self.plugin_pid)["VmRSS"].split()[0])))
        except (OSError, KeyError):  # gone, or a zombie
            pass

    # -- the run ----------------------------------------------------------
    def run(self):
        a = self.args
        with sandbox.Auditd(interval=1, log_format=a.log_format,
                                   auditd_conf={"q_depth": "20000"}) as d:
            self.plugin_pid = d.wait_plugin()
            self.datagrams.append((time.monotonic(), d.wait_report()))
            self.up_since = time.monotonic()
            self.child = subprocess.Popen([sys.executable, "-c", SYSCALL_CHILD, str(a.syscalls)])
            try:
                d.add_rule("always,exit", "-F", "arch=b64", "-S", "chdir", "-F",
                           "pid=%d" % self.child.pid, "-F", "key=tallyport-soak")
                watchdog = threading.Thread(target=self.watch, daemon=True)
                watchdog.start()
                try:
                    self.loop(d)
                finally:
                    self.done.set()
                    watchdog.join()
                # The end: flood off, then ticks until nothing more is counted.
                self.pause_flood()
                self.wait_ticks(d, 8)
                log_events = d.log_events()
                pids = d.plugin_pids()
                problems = self.check(d, log_events, pids)
            finally:
                self.child.kill()
                self.child.wait()
            syslog = d.syslog(wait=0.2)
        problems += self.check_syslog(syslog)
        return problems

    def loop(self, d):
        a = self.args
        start = time.monotonic()
        deadline = start + a.seconds
        next_fault = start + self.rng.uniform(3, 2 * a.fault_every)
        step = 0.02
        while True:
            now = time.monotonic()
            if now >= deadline:
                return
            if self.flooding:
                self.send_some(d, max(1, int(a.users * step)))
            if now >= next_fault:
                self.fault(d, self.plugin_pid, deadline)
                next_fault = time.monotonic() + self.rng.uniform(0.5, 2 * a.fault_every)
            self.take_datagrams(d)
            self.sample_rss()
            time.sleep(step)

    # -- checks -----------------------------------------------------------
    def check(self, d, log_events, pids):
        problems = []
        if self.up:
            self.up_windows.append((self.up_since, time.monotonic()))
        if pids != [self.plugin_pid]:
            problems.append("the plugin changed: was %d, now %s" % (self.plugin_pid, pids))

        # One datagram per tick: within each up window, from its start to its
        # end, no two datagrams (nor an edge and a datagram) more than a tick
        # and some slack apart.
        gaps = []
        for start, end in self.up_windows:
            times = [t for t, _ in self.datagrams if start <= t <= end]
            if not times:
                problems.append("no datagram in an up window of %.1fs" % (end - start))
                continue
            gaps += [b - a for a, b in zip(times, times[1:])]
            edges = max(times[0] - start, end - times[-1])
            if edges > 1.6:
                problems.append("%.2fs without a datagram at the edge of an up window" % edges)
        if gaps and max(gaps) > 1.6:
            problems.append("a gap of %.2fs between two datagrams" % max(gaps))
            for last, seen, where, backlog, limit in self.stalls:
                near = [text for t, text in self.faults if last - 5 <= t <= seen]
                problems.append("  no datagram for %.1fs: tallyport in %s (%s); kernel backlog "
                                "%s of %s; faults just before: %s" % (
                                    seen - last, where["wchan"], where["stack"], backlog, limit,
                                    ", ".join(near) or "none"))

        counted = sum(v["events.total_count"] for _, v in self.datagrams)
        # The daemon logs its reconfiguration on SIGHUP but does not pass
        # that record to its plugins (seen on auditd 3.0.9).
        in_log = sum(1 for _, records in log_events
                     if sandbox.record_type(records[0]) != "DAEMON_CONFIG")
        self.summary = {
            "datagrams": len(self.datagrams), "gaps": gaps, "counted": counted,
            "in_log": in_log, "sent_user": self.sent_user,
            "logins": (sum(v["events.logins_success"] for _, v in self.datagrams),
                       sum(v["events.logins_failed"] for _, v in self.datagrams)),
            "lost": self.datagrams[-1][1]["kernel.lost"] - self.datagrams[0][1]["kernel.lost"],
            "max_backlog": max(v["kernel.backlog"] for _, v in self.datagrams),
            "max_depth": max(v["auditd.plugin_max_depth"] for _, v in self.datagrams),
        }
        if counted != in_log:
            types = {}
            for _, records in log_events:
                name = sandbox.record_type(records[0])
                types[name] = types.get(name, 0) + 1
            problems.append("counted %d events, the daemon's log has %d (%s)" %
                            (counted, in_log, ", ".join("%s %d" % kv for kv in sorted(types.items()))))

        # RSS flat: the last minute's peak against the first minute's.
        if len(self.rss) > 20:
            t0 = self.rss[0][0]
            first = max(k for t, k in self.rss if t - t0 <= 60)
            last = max(k for t, k in self.rss if t >= self.rss[-1][0] - 60)
            self.summary["rss"] = (first, last)
            if last - first > 64:
                problems.append("RSS grew from %d KiB to %d KiB" % (first, last))
        return problems

    def check_syslog(self, syslog):
        problems = []
        self.summary["syslog"] = syslog
        for prio, ident, text in syslog:
            if prio % 8 > 4:
                continue  # notice and below
            if ident == "tallyport" or "tallyport" in text:
                problems.append("syslog: <%d> %s: %s" % (prio, ident, text))
        return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--users", type=float, default=300, help="user records a second")
    ap.add_argument("--syscalls", type=float, default=300, help="syscall events a second")
    ap.add_argument("--fault-every", type=float, default=8, help="mean seconds between faults")
    ap.add_argument("--log-format", default="RAW")
    ap.add_argument("--faults", default="hup-daemon,hup-plugin,collector,state,burst,burst",
                    help="the faults to draw from (a name twice is drawn twice as often)")
    args = ap.parse_args()
    soak = Soak(args)
    try:
        problems = soak.run()
    except sandbox.Unavailable as e:
        print("soak: cannot run the real auditd here: %s" % e)
        return 2
    s = soak.summary
    kinds = {}
    for _, text in soak.faults:
        kinds[text] = kinds.get(text, 0) + 1
    print("soak: %.0fs, seed %d, faults: %s" % (args.seconds, args.seed,
                                               ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    print("  datagrams %d; gap between datagrams median %.3fs, max %.3fs" % (
        s["datagrams"], statistics.median(s["gaps"]), max(s["gaps"])))
    print("  events: counted %d, in the daemon's log %d (user records sent %d); logins %d/%d" % (
        s["counted"], s["in_log"], s["sent_user"], s["logins"][0], s["logins"][1]))
    print("  kernel lost %d during the run, max backlog %d, max plugin queue depth %d" % (
        s["lost"], s["max_backlog"], s["max_depth"]))
    if "rss" in s:
        print("  RSS peak first minute %d KiB, last minute %d KiB" % s["rss"])
    others = [m for m in s["syslog"] if m[0] % 8 <= 4]
    print("  syslog at notice or above: %d message(s)" % len(others))
    for prio, ident, text in others[:10]:
        print("    <%d> %s: %s" % (prio, ident, text[:160]))
    if problems:
        print("soak: FAILED")
        for p in problems:
            print("  " + p)
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
