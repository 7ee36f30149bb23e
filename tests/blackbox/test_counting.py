# SPDX-License-Identifier: Apache-2.0
"""Audit record text in on standard input, counts out in the datagram."""

import time

from common import (ANOM_LOGIN_FAILURES, AVC, CWD, EOE, FANOTIFY, LOGIN_FAILED, LOGIN_OK, PATH,
                    PROCTITLE, RESP_ACCT_LOCK_TIMED, Case, Plugin, ShimPlugin, collect, counts,
                    event, exec_event, syscall, zero_counts)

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


if __name__ == "__main__":
    import unittest
    unittest.main()
