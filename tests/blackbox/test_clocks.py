# SPDX-License-Identifier: Apache-2.0
"""Records of other hosts whose clocks are apart, as a daemon that receives
them hands them on, and of a host whose clock was set wrong and stepped
back: counted as promptly as those of one host on time."""

import threading
import time

from common import EOE, PATH, Case, Plugin, collect, counts, event, syscall, zero_counts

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


def login_uid(at):
    """The kernel's LOGIN record of a session, stamped at the time at, that
    no SYSCALL follows."""
    _serial[0] += 1
    return ("type=LOGIN msg=audit(%d.%03d:%d): pid=2210 uid=0 old-auid=4294967295 auid=1000 "
            "tty=(none) old-ses=4294967295 ses=5 res=1\n"
            % (int(at), int(at * 1000) % 1000, _serial[0]))


def syscall_event(at):
    """A syscall event ended by its EOE, stamped at the time at."""
    _serial[0] += 1
    stamp = "msg=audit(%d.%03d:%d):" % (int(at), int(at * 1000) % 1000, _serial[0])
    return "".join("type=%s %s %s\n" % (t, stamp, body) for t, body in (syscall(), PATH, EOE))


class ClockStepped(Case):
    def test_events_after_a_clock_stepped_back_count_in_the_interval_they_come(self):
        # The plugin's own clock cannot be stepped here; what it sees of a
        # clock set ahead and stepped back is stamps ahead of those after
        # them, by as much, and on time after the step, which is what it is
        # given: for a while, stamps ahead by the step, then the wall clock's.
        # Four times a second a syscall event and a lone LOGIN: each datagram
        # counts what was written before its interval began, and all are
        # counted by the tick after the last write.
        for name, ahead, seconds_ahead in (("two events an hour ahead", 3600, 0.5),
                                           ("10 s ahead, then back", 10, 2.0),
                                           ("an hour ahead, then back", 3600, 2.0)):
            with self.subTest(name), Plugin() as p:
                self.next_report(p)
                written = []  # (when, how many events)

                def write():
                    began = time.time()
                    for _ in range(16):
                        now = time.time()
                        at = now + (ahead if now - began < seconds_ahead else 0)
                        p.write(syscall_event(at) + login_uid(at))
                        written.append((time.monotonic(), 2))
                        time.sleep(0.25)

                writer = threading.Thread(target=write)
                writer.start()
                got = collect(p, 4.0)
                writer.join()
                got += collect(p, 1.4)
                counted = 0
                for when, r in got:
                    counted += r["events.total_count"]
                    due = sum(n for at, n in written if at < when - 1.1)
                    self.assertGreaterEqual(counted, due, "%d of %d events written over a tick "
                                            "before this datagram" % (counted, due))
                self.assertEqual(counted, sum(n for _, n in written))
                self.stop(p)


if __name__ == "__main__":
    import unittest
    unittest.main()
