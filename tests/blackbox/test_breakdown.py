# SPDX-License-Identifier: Apache-2.0
"""--breakdown: the datagrams after the main one of each tick, from record
text on standard input to a collector on loopback."""

import os
import threading
import time

import sandbox

from common import (EOE, LOGIN_OK, Case, Plugin, collect, event, exec_event, syscall,
                    zero_counts, counts)
from test_counting import allowed_growth_kib, vmrss_kib

EVENT_DIMENSIONS = sandbox.BREAKDOWN_DIMENSIONS[:4]


class Tick:
    """One tick's datagrams: the main one's values, and the breakdown's,
    parsed once the tick is whole."""

    def __init__(self, main):
        self.main = main
        self.datagrams = []
        self.peak = None
        self.dims = {}

    def values(self, dim):
        """A dimension's counts by name, other and none among them."""
        names, other, none = self.dims[dim]
        return dict(names, other=other, none=none)

    def sum(self, dim):
        return sum(self.values(dim).values())


class Datagrams:
    """The plugin's datagrams in order, one that was read too far given back."""

    def __init__(self, plugin):
        self.plugin = plugin
        self.back = []

    def next(self, timeout):
        return self.back.pop() if self.back else self.plugin.recv(timeout=timeout)


def read_ticks(case, d, seconds, until=None):
    """The ticks whose main datagram comes within seconds, or, with until,
    until until(ticks) holds once a tick is whole (its breakdown in). Each
    tick's breakdown must have the form the plugin writes (see
    sandbox.parse_breakdown), its counters summing to the events."""
    ticks = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        # Past the deadline, only what is left of the last tick's breakdown.
        data = d.next(max(left, 0.2))
        if data is None:
            if left <= 0 or (until and ticks and until(ticks)):
                break
            continue
        if sandbox.is_main_datagram(data):
            if left <= 0 or (until and ticks and until(ticks)):
                d.back.append(data)
                break
            ticks.append(Tick(sandbox.parse_datagram(data)))
            continue
        case.assertTrue(ticks, "a breakdown datagram before any main one")
        ticks[-1].datagrams.append(data)
    for tick in ticks:
        check_tick(case, tick)
    return ticks


def check_tick(case, tick):
    if not tick.datagrams:
        return
    tick.peak, tick.dims = sandbox.parse_breakdown(tick.datagrams)
    total = tick.main["events.total_count"]
    case.assertGreaterEqual(tick.sum("events.by_key"), total)
    for dim in EVENT_DIMENSIONS[1:]:
        case.assertEqual(tick.sum(dim), total, dim)


def user_cmd(serial, seconds, exe_field):
    return ("type=USER_CMD msg=audit(%d.000:%d): pid=1 uid=0 auid=0 ses=1 msg='cwd=\"/\" %s "
            "terminal=pts/0 res=success'\n" % (seconds, serial, exe_field))


class Breakdown(Case):
    def test_a_heavy_hitter_among_many_distinct_executables_is_always_sent(self):
        # Every seventh event is sshd's, 100,000 others each from an
        # executable of its own: in any stretch of the stream sshd holds more
        # than 1/N (N = 10) of the events, so every interval but a tiny one
        # must name it, however the ticks fall.
        others = 100000
        lines = []
        now = int(time.time())
        for i in range(others + others // 6):
            exe = '"/usr/sbin/sshd"' if i % 7 == 0 else '"/opt/app/bin/tool-%d"' % i
            lines.append(user_cmd(i + 1, now, "exe=" + exe))
        text = "".join(lines).encode()
        with Plugin(config=sandbox.tallyport_conf(interval=2), args=["--breakdown"]) as p:
            d = Datagrams(p)
            read_ticks(self, d, 3, until=lambda t: len(t) >= 1)
            p.write(text)
            ticks = read_ticks(self, d, 60, until=lambda t: sum(
                x.main["events.total_count"] for x in t) >= len(lines) and
                t[-1].main["events.total_count"] == 0)
            self.assertEqual(sum(t.main["events.total_count"] for t in ticks), len(lines))
            busiest = max(t.main["events.total_count"] for t in ticks)
            self.assertGreater(busiest, 10000)
            for t in ticks:
                total = t.main["events.total_count"]
                exes = t.values("events.by_exe")
                if total >= 70:
                    self.assertIn("usr_sbin_sshd", exes, "an interval of %d events" % total)
                    self.assertGreater(exes["usr_sbin_sshd"] * 10, total)
                self.assertLessEqual(len(exes), 12)
                self.assertEqual(t.values("records.by_type").get("USER_CMD", 0), total)
            self.stop(p)

    def test_a_million_distinct_executables_leave_the_memory_as_it_was(self):
        chunk_events = 20000
        serial = [0]

        def chunk(n):
            now = int(time.time())
            out = []
            for _ in range(n):
                serial[0] += 1
                out.append(user_cmd(serial[0], now, 'exe="/srv/%07d/run"' % serial[0]))
            return "".join(out).encode()

        # AddressSanitizer keeps 256 MiB of what is freed back, and libauparse
        # frees a little for every event: held to 8 MiB, it fits the allowance.
        asan = [o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8") if o]
        with Plugin(args=["--breakdown=50"], env={"ASAN_OPTIONS": ":".join(asan)}) as p:
            d = Datagrams(p)
            read_ticks(self, d, 3, until=lambda t: len(t) >= 1)
            # The names' budget and libauparse's buffers filled first.
            p.write(chunk(chunk_events))
            read_ticks(self, d, 5, until=lambda t: len(t) >= 2)
            before = vmrss_kib(p)
            done = threading.Event()

            def pour():
                for _ in range(1000000 // chunk_events):
                    p.write(chunk(chunk_events))
                done.set()

            writer = threading.Thread(target=pour)
            writer.start()
            ticks = []
            try:
                while not done.is_set():
                    ticks += read_ticks(self, d, 0.5)
            finally:
                writer.join(120)
            ticks += read_ticks(self, d, 10, until=lambda t: t and
                                t[-1].main["events.total_count"] == 0)
            grown = vmrss_kib(p) - before
            self.assertEqual(sum(t.main["events.total_count"] for t in ticks), 1000000)
            # Counted across intervals, so that the sketch was cleared on the
            # way; a fast machine takes them all in two.
            self.assertGreaterEqual(len([t for t in ticks if t.main["events.total_count"]]), 2)
            self.assertLess(grown, allowed_growth_kib(), "VmRSS grew by %d KiB" % grown)
            self.stop(p)

    def test_hostile_values_give_only_safe_names(self):
        now = int(time.time())
        hostile = [
            'key=61016201630164', 'key=' + "61" * 300, 'key="' + "k" * 256 + '"',
            'key="' + "q" * 300 + '"', 'key=206120623A637C640A65', 'key="a:b|c"',
            'key=FFFE00C328', 'key=0101', 'key="other"', 'key="none"', 'key=""',
        ]
        exes = ['exe=2F746D702F6120623A637C640A65', 'exe="/tmp/x:y|z"',
                'exe="/tmp/\xff\xfe"', 'exe=' + "2F" * 600, 'exe="' + "/" * 70 + '"',
                'exe=C3A9C3A90A', 'exe="-"', 'exe=(null)']
        text = b""
        serial = 0
        for i, key in enumerate(hostile * 2):
            serial += 1
            body = ("arch=c000003e syscall=%d success=yes exit=0 items=0 ppid=1 pid=2 uid=0 "
                    "comm=\"x\" %s %s" % ([257, 59, 999999, 4294967295][i % 4],
                                          exes[i % len(exes)], key))
            stamp = "msg=audit(%d.000:%d):" % (now, serial)
            node = ["", "node=a:b|c ", "node=\xff\xfe ", "node=" + "n" * 80 + " "][i % 4]
            text += ("%stype=SYSCALL %s %s\n%stype=EOE %s \n" %
                     (node, stamp, body, node, stamp)).encode("latin-1")
        text += ("type=A:B|C msg=audit(%d.000:%d): pid=1 res=success\n" %
                 (now, serial + 1)).encode()
        text += event(LOGIN_OK).encode()
        with Plugin(args=["--integrity", "--breakdown=50"]) as p:
            d = Datagrams(p)
            read_ticks(self, d, 3, until=lambda t: len(t) >= 1)
            p.write(text)
            ticks = read_ticks(self, d, 5, until=lambda t: sum(
                x.main["events.total_count"] for x in t) >= 2 * len(hostile) + 2)
            got = [t for t in ticks if t.main["events.total_count"]]
            self.assertEqual(sum(t.main["events.total_count"] for t in got),
                             2 * len(hostile) + 2)
            keys = {}
            for t in got:
                self.assertIn("kernel.rules", t.main)
                for name, v in t.values("events.by_key").items():
                    keys[name] = keys.get(name, 0) + v
            # Several keys in one value count once each.
            self.assertEqual(keys.get("a", 0), 2)
            self.assertGreater(sum(keys.values()), 2 * len(hostile) + 2)
            self.stop(p)

    def test_without_it_each_tick_sends_the_main_datagram_alone(self):
        for args in ([], ["--integrity"]):
            with self.subTest(args=args), Plugin(args=args) as p:
                first = p.recv()
                self.assertIsNotNone(first)
                p.write(exec_event("yes") + event(LOGIN_OK))
                got = []
                deadline = time.monotonic() + 3.5
                while time.monotonic() < deadline:
                    data = p.recv(timeout=deadline - time.monotonic())
                    if data is not None:
                        got.append(data)
                # Each datagram is the whole report of its tick (parse_datagram
                # takes the thirteen lines, with the integrity gauges or
                # without, and nothing else), and a tick sends one.
                reports = [sandbox.parse_datagram(d) for d in got]
                self.assertEqual(len(reports[0]) > 13, bool(args))
                self.assertEqual(sum(r["events.total_count"] for r in reports), 2)
                self.assertLessEqual(len(got), 5)
                self.stop(p)

    def test_the_main_datagram_is_the_same_with_it(self):
        with Plugin(args=["--breakdown"]) as p:
            d = Datagrams(p)
            read_ticks(self, d, 3, until=lambda t: len(t) >= 1)
            p.write(exec_event("no") + event(LOGIN_OK) +
                    event(syscall("yes", 0, 2, "cat", "/usr/bin/cat"), EOE))
            ticks = read_ticks(self, d, 4, until=lambda t: sum(
                x.main["events.total_count"] for x in t) >= 3)
            self.assertEqual({k: sum(counts(t.main)[k] for t in ticks)
                              for k in counts(ticks[0].main)},
                             zero_counts(total_count=3, total_failed=1, logins_success=1))
            seen = {}
            for t in ticks:
                for d in t.dims:
                    for name, v in t.values(d).items():
                        seen[(d, name)] = seen.get((d, name), 0) + v
            self.assertEqual(seen[("events.by_exe", "usr_bin_ls")], 1)
            self.assertEqual(seen[("events.by_exe", "usr_sbin_sshd")], 1)
            self.assertEqual(seen[("events.by_key", "exec")], 2)
            self.assertEqual(seen[("events.by_syscall", "execve")], 1)
            self.assertEqual(seen[("events.by_syscall", "open")], 1)
            self.assertEqual(seen[("records.by_type", "USER_LOGIN")], 1)
            self.assertEqual(seen[("records.by_type", "SYSCALL")], 2)
            self.assertEqual(seen[("records.by_type", "PROCTITLE")], 1)
            self.stop(p)
