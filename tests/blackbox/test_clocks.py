# SPDX-License-Identifier: Apache-2.0
"""Records of other hosts whose clocks are apart, as a daemon that receives
them hands them on: counted as promptly as those of one host."""

import time

from common import Case, Plugin, collect, counts, zero_counts

_serial = [int(time.time()) % 100000 * 10]


def log_in(node, at):
    """An ssh log-in on node as a host without system call rules writes it:
    a LOGIN that no SYSCALL follows, then a USER_LOGIN, stamped at the time
    at of that host's clock."""
    records = ""
    for kind, body in (
            ("LOGIN", "pid=2210 uid=0 old-auid=4294967295 auid=1000 tty=(none) "
                      "old-ses=4294967295 ses=5 res=1"),
            ("USER_LOGIN", "pid=2210 uid=0 auid=1000 ses=5 msg='op=login id=1000 "
                           "exe=\"/usr/sbin/sshd\" hostname=192.168.1.20 addr=192.168.1.20 "
                           "terminal=ssh res=success'")):
        _serial[0] += 1
        records += "node=%s type=%s msg=audit(%d.%03d:%d): %s\n" % (
            node, kind, int(at), int(at * 1000) % 1000, _serial[0], body)
    return records


class ClocksApart(Case):
    def test_two_hosts_apart_are_counted_within_a_tick_of_the_last_write(self):
        for lag in (0.5, 1.2, 1.5, 2.0, 3.0):
            with self.subTest(lag=lag), Plugin() as p:
                self.next_report(p)
                # Both log in every quarter of a second for four seconds,
                # the one whose clock is behind just after the other.
                for _ in range(16):
                    now = time.time()
                    p.write(log_in("ahead", now) + log_in("behind", now - lag))
                    time.sleep(0.25)
                # Everything is counted by the first tick after the last
                # write; what a report holds is what its interval counted.
                got = collect(p, 1.4)
                total = {k: sum(counts(r)[k] for _, r in got) for k in counts(got[0][1])}
                self.assertEqual(total, zero_counts(total_count=64, logins_success=32),
                                 "clocks %.1f s apart" % lag)
                self.stop(p)


if __name__ == "__main__":
    import unittest
    unittest.main()
