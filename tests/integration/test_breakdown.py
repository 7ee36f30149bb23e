# SPDX-License-Identifier: Apache-2.0
"""The --breakdown counters under the real daemon: events made for real by
processes under audit rules, and every interval's breakdown datagrams held
against an independent count of the daemon's own log (its records read
here without libauparse).

Each datagram is matched to the log's events by time: a tick's datagram
carries what the plugin counted before it was sent, so an event stamped well
before the datagram came belongs to that interval, one stamped after it to
a later one. Where an event lies too near a tick to tell, or the events
stamped before it are not as many as the plugin counted by then (the daemon
passed some on late), the intervals on both sides are compared together.
The events made here are made just after a tick, so that each burst is an
interval of its own.
"""

import collections
import ctypes
import os
import platform
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from sandbox import (BREAKDOWN_DIMENSIONS as DIMENSIONS, Auditd, ends_breakdown, is_main_datagram,
                     parse_breakdown, parse_datagram, record_type)

# Events stamped this close before a tick may still have been on their way
# to the plugin; the kernel's coarse clock may stamp a little early.
BEFORE_TICK = 0.3
AFTER_TICK = 0.01
# Seconds to wait for events that libauparse completes only by ageing.
LATE = 8
_EVENT_ID = re.compile(r"msg=audit\((\d+\.\d+):\d+\)")
# Linux's, which Python's socket module does not name.
SO_TIMESTAMP = 29

# x86_64 system call numbers, made raw so that no C library picks another
# call for them.
SYS_CHDIR, SYS_RENAME, SYS_TRUNCATE, SYS_RMDIR, SYS_LINK, SYS_UNLINK = 80, 82, 76, 84, 86, 87

# Makes failed system calls when told: "NR TIMES" makes system call NR
# TIMES times on a path that does not exist; "run TIMES HEXPATH" runs the
# program at HEXPATH once with TIMES such paths (a mkdir fails on each).
_DRIVER = r"""
import ctypes, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
missing = b"/nonexistent-tallyport/x"
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    if words[0] == "run":
        args = [b"/nonexistent-tallyport/%d" % i for i in range(int(words[1]))]
        subprocess.run([bytes.fromhex(words[2])] + args, stderr=subprocess.DEVNULL)
    else:
        for _ in range(int(words[1])):
            libc.syscall(int(words[0]), missing, missing)
    print("done", flush=True)
"""


class Driver:
    """A process of its own, made after the daemon switched auditing on
    (an older one's calls go unaudited on a freshly booted machine), whose
    failed calls and whose children's the test's rules audit."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", _DRIVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.pid = self.proc.pid
        self._answer()

    def _answer(self):
        if self.proc.stdout.readline() not in ("ready\n", "done\n"):
            raise RuntimeError("the driver process has gone")

    def call(self, number, times):
        self.proc.stdin.write("%d %d\n" % (number, times))
        self.proc.stdin.flush()
        self._answer()

    def run(self, path, times):
        """Runs the program at path (bytes) once; it fails times mkdirs."""
        self.proc.stdin.write("run %d %s\n" % (times, path.hex()))
        self.proc.stdin.flush()
        self._answer()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)
        self.proc.stdout.close()


def programs(test, names):
    """Hard links (copies where the file system refuses) of mkdir under
    names (bytes) in a directory removed after the test; their paths."""
    top = tempfile.mkdtemp(prefix="tallyport-breakdown-", dir="/var/tmp")
    test.addCleanup(shutil.rmtree, top, True)
    paths = []
    for name in names:
        path = os.path.join(top.encode(), name)
        try:
            os.link("/usr/bin/mkdir", path)
        except OSError:
            shutil.copy2("/usr/bin/mkdir", path)
        paths.append(path)
    return paths


# --- what the plugin sent ---

class Tick:
    """One tick's datagrams: when the first came, its values and breakdown."""

    def __init__(self, at, values, raw):
        self.at = at
        self.values = values
        self.raw = raw  # the breakdown datagrams, as sent
        self.peak, self.dims = parse_breakdown(raw)


def receive_stamped(sock, timeout):
    """The next datagram and when the kernel received it (SO_TIMESTAMP, so
    a datagram read late still tells when its tick was), or (None, None)."""
    ready, _, _ = select.select([sock], [], [], timeout)
    if not ready:
        return None, None
    data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(16))
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP:
            seconds, micros = struct.unpack("qq", value[:16])
            return data, seconds + micros / 1e6
    return data, time.time()


def read_tick(d, timeout=None):
    """The next whole tick: its main datagram and the breakdown datagrams
    after it, up to records.by_type.none."""
    timeout = timeout if timeout is not None else d.interval + 3
    deadline = time.monotonic() + timeout
    first = None
    raw = []
    while True:
        data, at = receive_stamped(d.collector, max(0.0, deadline - time.monotonic()))
        if data is None:
            raise AssertionError("no whole tick within %ss (got %r, %r); syslog: %s"
                                 % (timeout, first, raw, d.syslog()))
        if is_main_datagram(data):
            if first is not None:
                raise AssertionError("main datagram without its breakdown: %r %r"
                                     % (first, raw))
            first = (at, parse_datagram(data))
            continue
        if first is None:
            continue  # the rest of a tick read in part before
        raw.append(data)
        if ends_breakdown(data):
            return Tick(first[0], first[1], raw)


def check_sums(test, tick):
    """What holds in every tick, whatever the log says: each dimension sums
    to the events counted (the keys to at least that: an event may carry
    several), the record types to the records."""
    total = tick.values["events.total_count"]
    sums = {dim: sum(names.values()) + other + none
            for dim, (names, other, none) in tick.dims.items()}
    test.assertGreaterEqual(sums["events.by_key"], total, tick.raw)
    for dim in ("events.by_syscall", "events.by_exe", "events.by_node"):
        test.assertEqual(total, sums[dim], "%s in %r" % (dim, tick.raw))
    test.assertGreaterEqual(sums["records.by_type"], total, tick.raw)


# --- what the daemon logged ---

def field(line, name):
    """The value of field name in a record line as bytes: a quoted one as
    it is, a bare one decoded from hex (how the log writes any value with
    a space, a quote, a control or non-ASCII byte), None for (null) or
    none at all."""
    m = re.search(r"(?:^| )%s=(\"[^\"]*\"|\S+)" % name, line)
    if not m or m.group(1) in ("(null)", "(none)"):
        return None
    value = m.group(1)
    if value.startswith('"'):
        return value[1:-1].encode()
    try:
        return bytes.fromhex(value)
    except ValueError:
        return value.encode()


class LibAudit:
    """libaudit's table of system call names, as the plugin uses it."""

    def __init__(self):
        self.lib = ctypes.CDLL("libaudit.so.1")
        self.lib.audit_syscall_to_name.restype = ctypes.c_char_p

    def syscall_name(self, arch, number):
        machine = self.lib.audit_elf_to_machine(ctypes.c_uint(arch))
        return self.lib.audit_syscall_to_name(number, machine)


class LoggedEvent:
    """One event of the log and its values in each dimension: a list of
    values (bytes) per dimension, empty for none; records.by_type lists
    every record's type. Key and executable are the SYSCALL record's; an
    event without one takes each from the first record that has it (a
    CONFIG_CHANGE's key=, a user record's exe=)."""

    def __init__(self, lines, libaudit):
        self.lines = lines
        self.at = float(_EVENT_ID.search(lines[0]).group(1))
        syscall = next((line for line in lines if record_type(line) == "SYSCALL"), None)
        name = None
        if syscall is not None:
            key, exe = field(syscall, "key"), field(syscall, "exe")
            arch = int(re.search(r" arch=([0-9a-fA-F]+)", syscall).group(1), 16)
            number = int(re.search(r" syscall=(\d+)", syscall).group(1))
            name = libaudit.syscall_name(arch, number) or b"%d" % number
        else:
            key, exe = (next((v for v in (field(line, f) for line in lines) if v), None)
                        for f in ("key", "exe"))
        # Each key once, however often the rule names it.
        keys = list(dict.fromkeys(k for k in key.split(b"\x01") if k)) if key else []
        node = re.match(r"node=(\S+) ", lines[0])
        self.values = {
            "events.by_key": keys,
            "events.by_syscall": [name] if name else [],
            "events.by_exe": [exe] if exe else [],
            "events.by_node": [node.group(1).encode()] if node else [],
            "records.by_type": [record_type(line).encode() for line in lines],
        }


def logged_events(d):
    libaudit = LibAudit()
    return [LoggedEvent(lines, libaudit) for _, lines in d.log_events() if lines]


def blocks(ticks, events):
    """The ticks cut where no event lies near one and the events stamped
    between two cuts are as many as the ticks between them counted: a list
    of (ticks, events) whose datagrams together count exactly those events.
    The count tells a cut where events stamped well before a tick still
    reached the plugin after it (a daemon slow to pass them on) from one
    where they did not. Ticks outside every block are left out."""
    def clean(tick):
        return not any(tick.at - BEFORE_TICK <= e.at <= tick.at + AFTER_TICK for e in events)

    cuts = [i for i, tick in enumerate(ticks) if clean(tick)]
    found = []
    i = 0
    while i < len(cuts) - 1:
        a = cuts[i]
        for j in range(i + 1, len(cuts)):
            b = cuts[j]
            stamped = [e for e in events if ticks[a].at < e.at <= ticks[b].at]
            if len(stamped) == sum(t.values["events.total_count"] for t in ticks[a + 1:b + 1]):
                found.append((ticks[a + 1:b + 1], stamped))
                i = j
                break
        else:
            i += 1
    return found


# --- names ---

def mapped(value):
    """The text a value's name is made of: runs of bytes outside
    [A-Za-z0-9_-] made one '_', none at either end."""
    others = rb"[^A-Za-z0-9_-]+"
    text = re.sub(b"^%s|%s$" % (others, others), b"", value[:256])
    return re.sub(others, b"_", text).decode()


def may_name(value, name):
    """Whether name is one the value may get: its text as it is, or cut and
    suffixed with eight hex digits of a hash."""
    text = mapped(value)
    plain = (text and len(text) <= 64 and len(value) <= 256 and text not in ("other", "none"))
    return ((plain and name == text) or
            re.fullmatch(re.escape(text[:55]) + "_[0-9a-f]{8}", name) is not None)


class Names:
    """The names each dimension has given out, bound to the values seen
    behind them over the whole run: one value keeps its name, and no two
    values share one."""

    def __init__(self):
        self.of_value = collections.defaultdict(dict)
        self.of_name = collections.defaultdict(dict)

    def match(self, test, dim, values, names, spent):
        """Binds each value (bytes -> count) to the name (name -> count) it
        was sent under: each under a name it may get, with its count, and
        no name for anything else. Once the budget is spent a value without
        a name yet may have none; returns the events of those."""
        bound = self.of_value[dim]
        taken = self.of_name[dim]

        def candidates(value):
            if value in bound:
                return [bound[value]]
            return [n for n in names if n not in taken and may_name(value, n)]

        match = {}  # name -> value

        def place(value, seen):
            for name in candidates(value):
                if name in names and names[name] == values[value] and name not in seen:
                    seen.add(name)
                    if name not in match or place(match[name], seen):
                        match[name] = value
                        return True
            return False

        unnamed = 0
        for value in values:
            if not place(value, set()):
                test.assertTrue(spent and value not in bound,
                                "%s: no name for %r (%d events) among %r (names given: %r)"
                                % (dim, value, values[value], names, bound))
                unnamed += values[value]
        test.assertEqual(len(names), len(match), "%s: names for no value: %r, values %r"
                         % (dim, names, values))
        for name, value in match.items():
            bound[value] = name
            taken[name] = value
        return unnamed

    def value_of(self, dim, name, values):
        """The value behind name: the one bound to it, else the one of
        values whose own text it is."""
        if name in self.of_name[dim]:
            return self.of_name[dim][name]
        found = [v for v in values if may_name(v, name) and mapped(v) == name]
        return found[0] if len(found) == 1 else None


def compare(test, names, shown, spent, block_ticks, block_events):
    """One block's datagrams against its events in the log; spent holds the
    dimensions whose budget of names was spent by the block's end."""
    where = "ticks at %s" % [round(t.at, 3) for t in block_ticks]
    for dim in DIMENSIONS:
        values = collections.Counter()
        none = 0
        for e in block_events:
            values.update(e.values[dim])
            none += not e.values[dim]
        got = collections.Counter()
        other = got_none = 0
        for t in block_ticks:
            tick_names, tick_other, tick_none = t.dims[dim]
            got.update(tick_names)
            other += tick_other
            got_none += tick_none
        context = "%s, %s: log %r, sent %r other %d none %d" % (where, dim, values, got, other,
                                                                   got_none)
        test.assertEqual(none, got_none, context)
        test.assertEqual(sum(values.values()), sum(got.values()) + other, context)
        if len(values) <= shown:
            test.assertEqual(other, names.match(test, dim, dict(values), dict(got), dim in spent),
                             context)
            continue
        # More values than names shown: a name never says more events
        # than its value had.
        for name, count in got.items():
            value = names.value_of(dim, name, values)
            if value is not None:
                test.assertLessEqual(count, values[value], "%s: %s" % (context, name))


class Run:
    """One daemon run's ticks, read until the events made here are all in
    the log and counted."""

    def __init__(self, test, d):
        self.test = test
        self.d = d
        d.collector.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
        # Every tick since the plugin started, so that every name it gave
        # out is seen; the first ones may be waiting already.
        self.ticks = []
        self.tick()
        while select.select([d.collector], [], [], 0)[0]:
            self.tick()

    def tick(self):
        self.ticks.append(read_tick(self.d))
        check_sums(self.test, self.ticks[-1])
        # Just after a tick, so that what is made next is far from both.
        time.sleep(0.05)

    def finish(self, made, timeout=30):
        """Ticks until the log holds made(events) events of ours, then two
        more, and then while the plugin has counted fewer events than the
        log holds since the first tick, for a few seconds: a record of the
        kernel's own without an end (a crash's ANOM_ABEND, say, from
        anything on the machine) is completed by libauparse's ageing, and
        counted, some five seconds late. Returns the log's events."""
        deadline = time.monotonic() + timeout
        events = logged_events(self.d)
        while not made(events):
            self.test.assertLess(time.monotonic(), deadline, "events missing from the log")
            self.tick()
            events = logged_events(self.d)
        self.tick()
        self.tick()
        late = time.monotonic() + LATE
        events = logged_events(self.d)
        while time.monotonic() < late and self.counted() < sum(
                self.ticks[0].at < e.at <= self.ticks[-1].at for e in events):
            self.tick()
            events = logged_events(self.d)
        return events

    def counted(self):
        return sum(t.values["events.total_count"] for t in self.ticks[1:])

    def covered(self, found, events, ours):
        """Asserts that the blocks hold every event of ours in the log."""
        logged = sum(map(ours, events))
        self.test.assertEqual(logged, sum(ours(e) for _, block in found for e in block),
                              "ticks (when, events counted, events stamped since the last): %s"
                              % [(round(b.at, 3), b.values["events.total_count"],
                                  sum(a.at < e.at <= b.at for e in events))
                                 for a, b in zip(self.ticks, self.ticks[1:])])

    def compare(self, events, shown):
        """Every block against the log; returns the blocks and the names."""
        names = Names()
        given = collections.defaultdict(set)
        found = blocks(self.ticks, events)
        seen = 0
        for block_ticks, block_events in found:
            # Names are given out as they are sent.
            end = self.ticks.index(block_ticks[-1]) + 1
            for tick in self.ticks[seen:end]:
                for dim, (tick_names, _, _) in tick.dims.items():
                    given[dim].update(tick_names)
            seen = end
            spent = {dim for dim in DIMENSIONS if len(given[dim]) >= 8 * shown}
            compare(self.test, names, shown, spent, block_ticks, block_events)
        return found, names


def of(pid):
    """Whether a logged event is a failed call of process pid or of a child."""
    def test(event):
        syscall = next((line for line in event.lines if record_type(line) == "SYSCALL"), "")
        return (" success=no " in syscall and
                re.search(r" (?:ppid|pid)=%d " % pid, syscall) is not None)
    return test


class BreakdownTest(unittest.TestCase):
    def setUp(self):
        if platform.machine() != "x86_64":
            self.skipTest("the rules here name x86_64 system calls")

    def driver(self):
        driver = Driver()
        self.addCleanup(driver.close)
        return driver

    def test_keys_at_three_rates_match_the_log_interval_by_interval(self):
        rates = {b"tallyport-slow": (SYS_CHDIR, b"chdir", 5),
                 b"tallyport-medium": (SYS_RMDIR, b"rmdir", 50),
                 b"tallyport-fast": (SYS_UNLINK, b"unlink", 500)}
        rounds, messages = 3, 3
        with Auditd(interval=1, descriptor={"args": "--breakdown"}) as d:
            driver = self.driver()
            for key, (number, name, _) in rates.items():
                d.add_rule("exit,always", "-F", "arch=b64", "-S", name.decode(), "-F",
                           "success=0", "-F", "pid=%d" % driver.pid, "-k", key.decode())
            run = Run(self, d)
            bursts = []
            for _ in range(rounds):
                for number, _, times in rates.values():
                    driver.call(number, times)
                # Lone user records, which the plugin closes at the tick:
                # no key, no system call, the program in their message
                # (the interpreter the driver runs too).
                for _ in range(messages):
                    d.user_message("tallyport-breakdown")
                bursts.append(len(run.ticks))
                run.tick()
            ours = of(driver.pid)

            def made(events):
                sent = sum("text=tallyport-breakdown" in e.lines[0] for e in events)
                return sum(map(ours, events)) == rounds * 555 and sent == rounds * messages

            events = run.finish(made)
            d.delete_rules()
            self.assertEqual(0, d.stop())

        found, _ = run.compare(events, 10)
        run.covered(found, events, ours)
        exe = next(e.values["events.by_exe"][0] for e in events if ours(e))
        for at in bursts:
            # Each burst's interval on its own, as the log has it; what
            # else the machine logged then may be counted later (see
            # finish), so the blocks above hold the rest.
            stamped = collections.Counter()
            for e in events:
                if run.ticks[at - 1].at < e.at <= run.ticks[at].at:
                    stamped.update(e.values["events.by_key"])
            dims = run.ticks[at].dims
            for key, (_, name, times) in rates.items():
                self.assertEqual((times, times), (stamped[key],
                                                  dims["events.by_key"][0][mapped(key)]))
                self.assertEqual(times, dims["events.by_syscall"][0][name.decode()])
            self.assertLessEqual(555, dims["events.by_exe"][0][mapped(exe)])
            self.assertEqual(555, dims["records.by_type"][0]["SYSCALL"])
        for tick in run.ticks:
            # The end the plugin gives a lone record is no record of the log's.
            self.assertNotIn("EOE", tick.dims["records.by_type"][0])
            self.assertEqual(tick.values["events.total_count"], tick.dims["events.by_node"][2])

    def test_a_thousand_program_names_keep_the_names_within_the_budget(self):
        shown, intervals, per_interval = 3, 20, 50
        paths = programs(self, [b"prog%04d" % i for i in range(intervals * per_interval)])
        with Auditd(interval=1, descriptor={"args": "--breakdown=%d" % shown}) as d:
            driver = self.driver()
            d.add_rule("exit,always", "-F", "arch=b64", "-S", "mkdir", "-F", "success=0", "-F",
                       "ppid=%d" % driver.pid, "-k", "tallyport-many")
            run = Run(self, d)
            # Each interval, three programs that fail a dozen mkdirs each
            # (more than any other then, so named while names last) and the
            # rest one each.
            heavy = {}
            for i in range(intervals):
                batch = paths[i * per_interval:(i + 1) * per_interval]
                for j, path in enumerate(batch):
                    times = 12 - j if j < shown else 1
                    if j < shown:
                        heavy[path] = times
                    driver.run(path, times)
                run.tick()
            made = sum(heavy.values()) + len(paths) - len(heavy)
            ours = of(driver.pid)
            events = run.finish(lambda events: sum(map(ours, events)) == made, timeout=60)
            d.delete_rules()
            self.assertEqual(0, d.stop())

        found, _ = run.compare(events, shown)
        run.covered(found, events, ours)
        names = set()
        for tick in run.ticks:
            names.update(tick.dims["events.by_exe"][0])
        # The heavy programs of twenty intervals want more names than the
        # budget of 8 x 3 holds (more than enough, should a record held
        # back by libauparse make a few intervals one): it is all spent,
        # never passed. Each heavy one is named once, with all its events,
        # or counted under other.
        self.assertEqual(8 * shown, len(names), sorted(names))
        named = 0
        for path, times in heavy.items():
            counts = [t.dims["events.by_exe"][0].get(mapped(path)) for t in run.ticks]
            counts = [count for count in counts if count is not None]
            self.assertIn(counts, ([], [times]), path)
            named += bool(counts)
        self.assertLess(named, len(heavy))

    def test_hostile_keys_and_paths_get_distinct_safe_names(self):
        # Five programs whose names all map to the same text; a mkdir of
        # theirs carries two keys; the driver's own calls carry keys that
        # the log hex-encodes, two of the kernel's longest (sharing their
        # first 55 bytes), the reserved names and a key named twice.
        paths = programs(self, [b"a b", b"a:b", b"a|b", b"a\nb", b"a\xffb"])
        keyed = [(SYS_RMDIR, "rmdir", 6, ["has space:x|y"]),
                 (SYS_UNLINK, "unlink", 7, ["k" * 256]),
                 (SYS_CHDIR, "chdir", 8, ["k" * 200, "j" * 55]),
                 (SYS_RENAME, "rename", 9, ["other"]),
                 (SYS_TRUNCATE, "truncate", 10, ["none"]),
                 (SYS_LINK, "link", 11, ["twice", "twice"])]
        rounds = 2
        with Auditd(interval=1, descriptor={"args": "--breakdown"}) as d:
            driver = self.driver()
            d.add_rule("exit,always", "-F", "arch=b64", "-S", "mkdir", "-F", "success=0", "-F",
                       "ppid=%d" % driver.pid, "-k", "a", "-k", "b")
            for _, name, _, keys in keyed:
                args = ["exit,always", "-F", "arch=b64", "-S", name, "-F", "success=0", "-F",
                        "pid=%d" % driver.pid]
                for key in keys:
                    args += ["-k", key]
                d.add_rule(*args)
            run = Run(self, d)
            for _ in range(rounds):
                for times, path in enumerate(paths, 1):
                    driver.run(path, times)
                for number, _, times, _ in keyed:
                    driver.call(number, times)
                run.tick()
            ours = of(driver.pid)
            made = rounds * (15 + 6 + 7 + 8 + 9 + 10 + 11)
            events = run.finish(lambda events: sum(map(ours, events)) == made)
            d.delete_rules()
            self.assertEqual(0, d.stop())

        # Every name sent was one of [A-Za-z0-9_-]{1,64} (read_tick refuses
        # any other line). How the log writes them, which the counts below were read from.
        mine = [e for e in events if ours(e)]
        self.assertIn(["a", "b"], [[k.decode() for k in e.values["events.by_key"]]
                                   for e in mine])
        self.assertIn([b"k" * 200, b"j" * 55], [e.values["events.by_key"] for e in mine])
        found, names = run.compare(events, 10)
        run.covered(found, events, ours)
        # Each hostile value got a name of its own, kept over the run.
        exes = {path: names.of_value["events.by_exe"].get(path) for path in paths}
        self.assertEqual(len(paths), len(set(exes.values()) - {None}), exes)
        keys = names.of_value["events.by_key"]
        for _, _, _, values in keyed:
            for key in values:
                self.assertIn(key.encode(), keys)
        self.assertNotIn(keys[b"other"], ("other", "none"))
        self.assertNotIn(keys[b"none"], ("other", "none"))
        self.assertNotEqual(keys[b"k" * 256], keys[b"k" * 200])


if __name__ == "__main__":
    unittest.main()
