# SPDX-License-Identifier: Apache-2.0
"""Audit record text in on standard input, counts out in the datagram."""

import random
import subprocess
import threading
import time

import sandbox

from common import (ANOM_LOGIN_FAILURES, AVC, CWD, EOE, FANOTIFY, LOGIN_FAILED, LOGIN_OK, PATH,
                    PROCTITLE, RESP_ACCT_LOCK_TIMED, Case, Plugin, ShimPlugin, bench_tool, collect,
                    counts, event, exec_event, syscall, zero_counts)

ENRICHED_LOGIN_FAILED = ("USER_LOGIN", LOGIN_FAILED[1] + "\x1dUID=\"root\" AUID=\"unset\"")
ENRICHED_AVC_SYSCALL = ("SYSCALL", syscall("no", -13, 257, "httpd", "/usr/sbin/httpd")[1]
                        + "\x1dARCH=x86_64 SYSCALL=openat AUID=\"unset\" UID=\"apache\"")


class Counting(Case):
    # (what, record text (made when the case runs), counts in the next report)
    CASES = [
        ("login that succeeded", lambda: event(LOGIN_OK),
         zero_counts(total_count=1, logins_success=1)),
        ("login that failed", lambda: event(LOGIN_FAILED),
         zero_counts(total_count=1, total_failed=1, logins_failed=1)),
        ("login that failed, enriched", lambda: event(ENRICHED_LOGIN_FAILED),
         zero_counts(total_count=1, total_failed=1, logins_failed=1)),
        ("denied read: AVC, SYSCALL, PROCTITLE, EOE",
         lambda: event(AVC, syscall("no", -13, 257, "httpd", "/usr/sbin/httpd"), PROCTITLE, EOE),
         zero_counts(total_count=1, total_failed=1, avc_count=1)),
        ("denied read, enriched",
         lambda: event(AVC, ENRICHED_AVC_SYSCALL, PROCTITLE, EOE),
         zero_counts(total_count=1, total_failed=1, avc_count=1)),
        ("AVC as the second record only",
         lambda: event(syscall("no", -13, 257, "httpd", "/usr/sbin/httpd"), AVC, PROCTITLE, EOE),
         zero_counts(total_count=1, total_failed=1)),
        ("command run: six records ending in EOE", lambda: exec_event("yes"),
         zero_counts(total_count=1)),
        ("command refused", lambda: exec_event("no"),
         zero_counts(total_count=1, total_failed=1)),
        ("file access decided by fanotify",
         lambda: event(FANOTIFY, syscall("no", -1, 257, "cat", "/usr/bin/cat"), CWD, PATH, EOE),
         zero_counts(total_count=1, total_failed=1, fanotify_count=1)),
        ("anomaly", lambda: event(ANOM_LOGIN_FAILURES),
         zero_counts(total_count=1, anomaly_count=1)),
        ("anomaly response", lambda: event(RESP_ACCT_LOCK_TIMED),
         zero_counts(total_count=1, response_count=1)),
        ("several kinds in one write",
         lambda: event(LOGIN_OK) + event(LOGIN_FAILED) + exec_event("no") + event(LOGIN_OK)
         + event(AVC, syscall("yes"), EOE),
         zero_counts(total_count=5, total_failed=2, logins_success=2, logins_failed=1,
                     avc_count=1)),
    ]

    def test_each_kind_of_event_is_counted_in_the_next_report(self):
        with Plugin() as p:
            self.next_report(p)
            for what, text, want in self.CASES:
                with self.subTest(what):
                    p.write(text())
                    self.assertEqual(counts(self.next_report(p)), want)
            # Counts are per interval.
            self.assertEqual(counts(self.next_report(p)), zero_counts())
            self.stop(p)


class Stream(Case):
    def test_records_split_at_odd_places_count_once(self):
        text = (event(AVC, syscall("no", -13, 257, "httpd", "/usr/sbin/httpd"), PROCTITLE, EOE)
                + event(LOGIN_FAILED) + exec_event("yes")).encode()
        # Inside "type=", inside the stamp, just before and after a line
        # feed, and one byte from the end.
        first_nl = text.index(b"\n")
        cuts = sorted({1, 3, 17, 29, first_nl, first_nl + 1, len(text) // 2, len(text) - 1})
        with Plugin() as p:
            self.next_report(p)
            for a, b in zip([0] + cuts, cuts + [len(text)]):
                p.write(text[a:b])
                time.sleep(0.04)  # each piece its own read
            got = collect(p, 2.3)
            total = {k: sum(counts(r)[k] for _, r in got) for k in counts(got[0][1])}
            self.assertEqual(total, zero_counts(total_count=3, total_failed=2, avc_count=1,
                                                logins_failed=1))
            self.stop(p)

    def test_burst_larger_than_one_read(self):
        text = ("".join(exec_event("yes") for _ in range(40))
                + "".join(event(LOGIN_FAILED) + event(LOGIN_OK) for _ in range(30)))
        self.assertGreater(len(text), 4 * 8970)
        with Plugin() as p:
            self.next_report(p)
            p.write(text)
            self.assertEqual(counts(self.next_report(p)),
                             zero_counts(total_count=100, total_failed=30, logins_success=30,
                                         logins_failed=30))
            self.stop(p)

    def test_event_without_end_is_counted_once_it_times_out(self):
        with Plugin() as p:
            self.next_report(p)
            # A syscall event whose EOE never comes.
            p.write(event(syscall("no", -2, 257, "cat", "/usr/bin/cat"), CWD, PATH))
            written = time.monotonic()
            got = collect(p, 8.2)
            counted = [(when - written, r) for when, r in got if r["events.total_count"] != 0]
            self.assertEqual(len(counted), 1, "reports that counted it: %r" % counted)
            after, r = counted[0]
            self.assertGreater(after, 4.5, "completed before the end-of-event time-out")
            self.assertEqual(counts(r), zero_counts(total_count=1, total_failed=1))
            self.stop(p)

    def test_input_in_the_wake_up_of_a_tick_counts_in_the_next_report(self):
        # The shim holds the plugin after its first datagram until the next
        # tick is due, so the timer and our input wake it up together.
        with ShimPlugin(self, hold_ms=1500) as p:
            self.next_report(p)
            p.write(event(LOGIN_OK))
            self.assertEqual(counts(self.next_report(p)), zero_counts())
            self.assertEqual(counts(self.next_report(p)),
                             zero_counts(total_count=1, logins_success=1))
            self.stop(p)

    def test_interleaved_events_without_end_count_as_the_plain_feed_does(self):
        # A busy kernel that writes no EOE: ten thousand events, those of
        # several records all unfinished, their records interleaved so that
        # nearly every one comes after records of other events, some more
        # than five seconds of stamps after their first. Stamped over six
        # seconds from just ahead of now, so that no tick ages an event while
        # the stream is still being written: written in pieces of 1 to 20,000
        # bytes over a second or two, the events are then those of
        # libauparse's plain feed given the same bytes, whatever the pieces
        # and the ticks, and so must the total be, run after run.
        gen, floor = bench_tool(self, "gen"), bench_tool(self, "floor")
        for run in range(2):
            with self.subTest(run=run), Plugin() as p:
                self.next_report(p)
                start = int(time.time()) + 1
                stream = subprocess.run(
                    [gen, "--events", "10000", "--seed", "7", "--interleave", "2000", "--no-eoe",
                     "--spacing", "600", "--start", str(start)],
                    check=True, capture_output=True).stdout
                rng = random.Random(run)
                at = 0
                while at < len(stream):
                    size = rng.randint(1, 200) if rng.random() < 0.2 else rng.randint(1, 20000)
                    p.write(stream[at:at + size])
                    at += size
                    time.sleep(0.002)
                self.assertLess(time.time(), start + 4.5, "written too slowly to compare")
                plain = subprocess.run([floor, "full"], input=stream, check=True,
                                       capture_output=True).stdout.decode()
                want = int(plain.split("events.total_count ")[1].split()[0])
                # The datagrams wait in the collector's socket; the last
                # events are aged five seconds after their stamps.
                got = [r for _, r in collect(p, max(1.5, start + 6 + 8 - time.time()))]
                self.assertEqual(sum(r["events.total_count"] for r in got), want)
                self.assertEqual(got[-1]["events.total_count"], 0, "events still uncounted")
                self.stop(p)


def vmrss_kib(plugin):
    return int(sandbox.proc_status(plugin.proc.pid)["VmRSS"].split()[0])


def sanitized_build():
    """Whether the binary runs under AddressSanitizer, whose allocator keeps
    freed memory back for a while."""
    with open(sandbox.default_binary(), "rb") as f:
        return b"__asan_init" in f.read()


def allowed_growth_kib():
    """What the parser's resident size may grow by while it reads what is no
    record: 4 MiB, or 64 MiB for a build under AddressSanitizer. Either is far
    below what feeding such lines to libauparse costs (hundreds of MiB)."""
    return 65536 if sanitized_build() else 4096


def printable_garbage(size, seed):
    """size bytes of printable ASCII, a line feed about every 256."""
    table = (bytes(range(32, 127)) * 3)[:255] + b"\n"
    return random.Random(seed).randbytes(size).translate(table)


class NotRecords(Case):
    """What the daemon never writes: lines without a type and a readable
    stamp, and a line longer than any record. They are not counted, the parser keeps
    nothing of them, and the reports keep their time meanwhile."""

    NOT_RECORDS = [
        b"this line is not an audit record\n",
        b"type=SYSCALL msg=audit(12x.3:4): arch=c000003e syscall=59\n",
        b"x msg=audit(79U\n",
        b"x msg=audit(1703250000.121:4102): \n",
        b"type=USER_LOGIN msg=audit(): pid=1 res=failed\n",
        b"node=alpha type=SYSCALL msg=audit(1700000000.100 x=1\n",
        b"\n",
    ]

    def pour_and_watch(self, p, chunks):
        """Writes the chunks from another thread while collecting the
        datagrams; returns them and the seconds the writing took."""
        done = threading.Event()
        took = [None]

        def pour():
            started = time.monotonic()
            for chunk in chunks():
                p.write(chunk)
            took[0] = time.monotonic() - started
            done.set()

        writer = threading.Thread(target=pour)
        writer.start()
        got = []
        try:
            deadline = time.monotonic() + 60
            while not done.is_set() and time.monotonic() < deadline:
                r = p.report(timeout=0.2)
                if r is not None:
                    got.append((time.monotonic(), r))
        finally:
            writer.join(60)
        self.assertIsNotNone(took[0], "the writing did not end")
        return got, took[0]

    def check_input(self, what, chunks):
        with Plugin() as p:
            first = self.next_report(p)
            got = [(time.monotonic(), first)]
            before = vmrss_kib(p)
            during, took = self.pour_and_watch(p, chunks)
            # The end of its last line, and a record that counts.
            p.write(b"\n" + event(LOGIN_FAILED).encode())
            got += during + collect(p, 2.3)
            grown = vmrss_kib(p) - before
            counted = [counts(r) for _, r in got]
            total = {k: sum(c[k] for c in counted) for k in counted[0]}
            self.assertEqual(total, zero_counts(total_count=1, total_failed=1, logins_failed=1),
                             what)
            self.assertLess(grown, allowed_growth_kib(),
                            "%s: VmRSS grew by %d KiB" % (what, grown))
            gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
            self.assertLess(max(gaps), 1.5, "%s: reports %.1f s apart (written in %.1f s)"
                            % (what, max(gaps), took))
            self.stop(p)

    def test_lines_without_a_type_and_a_stamp(self):
        lines = b"".join(self.NOT_RECORDS)
        repeat = 500000 // len(self.NOT_RECORDS)
        self.check_input("500,000 lines that are no record",
                         lambda: (lines * 5000 for _ in range(repeat // 5000 + 1)))

    def test_printable_garbage(self):
        self.check_input("printable garbage",
                         lambda: (printable_garbage(1 << 20, n) for n in range(32)))

    def test_a_line_longer_than_any_record(self):
        # Without a line feed until the end: 64 MiB of one line.
        piece = b"type=PATH msg=audit(1700000000.100:7): name=" + b"n" * (1 << 20)
        self.check_input("a 64 MiB line",
                         lambda: [piece] + [b"n" * (1 << 20)] * 63 + [b"\n"])


if __name__ == "__main__":
    import unittest
    unittest.main()
