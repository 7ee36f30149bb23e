# SPDX-License-Identifier: Apache-2.0
"""The running plugin seen from its parent: one SIGCONT and one datagram per
tick, the signals, the end of its input, interval 0, the destination forms
and a flood of input."""

import json
import signal
import socket
import subprocess
import sys
import threading
import time

from common import (CONFIG, CONFIG_NO_TIMER, COUNTERS, DAEMON_GAUGES, Case, Plugin, ShimPlugin,
                    closes, collect, logins, syscall)
from sandbox import children, wait_gone
from test_counting import sanitized_build, vmrss_kib

INFO = 14  # LOG_USER with LOG_INFO
WARNING = 12


class Ticks(Case):
    def test_one_sigcont_then_one_datagram_per_tick(self):
        with ShimPlugin(self) as p:
            start = time.monotonic()
            got = collect(p, 3.6)
            self.assertEqual(len(got), 3, "datagrams in 3.6 s with interval 1")
            for i, (when, values) in enumerate(got):
                self.assertAlmostEqual(when - start, i + 1, delta=0.35)
                # The kernel's two gauges are its own; they are compared
                # with auditctl elsewhere.
                self.assertEqual({k: values[k] for k in COUNTERS + DAEMON_GAUGES},
                                 dict.fromkeys(COUNTERS + DAEMON_GAUGES, 0))
            self.assertEqual(p.sigconts, 3)
            ticks = [c[0] for c in p.calls() if c[0] in ("sigcont", "send")]
            self.assertEqual(ticks, ["sigcont", "send"] * 3)
            self.stop(p)

    def test_the_sampling_processes_end_with_the_plugin(self):
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal.Signals(how).name), Plugin() as p:
                self.next_report(p)
                reader = children(p.proc.pid)
                self.assertEqual(len(reader), 1, "one child, the state reader")
                asker = children(reader[0])
                self.assertEqual(len(asker), 1, "one below it, the kernel asker")
                p.signal(how)
                p.wait(5)
                for name, pid in (("the state reader", reader[0]), ("the kernel asker", asker[0])):
                    self.assertTrue(wait_gone(pid, 2), name + " outlived the plugin")

    def test_sighup_changes_nothing(self):
        with Plugin() as p:
            self.next_report(p)
            # A new file would send elsewhere, were it read again.
            p.write_config("address = 127.0.0.1\nport = 9\ninterval = 5\n")
            sent = time.monotonic()
            p.signal(signal.SIGHUP)
            got = collect(p, 2.4)
            self.assertEqual(len(got), 2)
            self.assertLess(got[0][0] - sent, 1.2)
            self.assertTrue(p.alive())
            self.assertEqual(p.syslog(0.1), [])
            self.stop(p)


class Stopping(Case):
    def test_sigterm_stops_at_once_without_a_last_datagram(self):
        for what, config in (("interval 1", CONFIG), ("interval 0", CONFIG_NO_TIMER)):
            with self.subTest(what), ShimPlugin(self, config=config) as p:
                if config == CONFIG:
                    self.next_report(p)
                else:
                    time.sleep(0.8)
                p.write(logins(3))  # counted, never sent
                time.sleep(0.2)
                p.signal(signal.SIGTERM)
                sent = time.monotonic()
                status, err = p.wait()
                self.assertLess(time.monotonic() - sent, 0.5)
                self.assertEqual((status, err), (0, ""))
                said = [] if config == CONFIG else [
                    (WARNING, "tallyport", "interval is 0: no datagram will be sent")]
                self.assertEqual(p.syslog(0.3),
                                 said + [(INFO, "tallyport", "tallyport is exiting on stop request")])
                self.assertIsNone(p.recv(0.3), "a datagram was sent at the stop")

                # The audit channel at start-up (only the kernel asker keeps
                # it); at the stop the timer, the parsers (the feed's and the
                # one that judges a lone record by itself), then the socket.
                self.assertEqual(closes(p.calls(), also=("auparse_destroy",)),
                                 ["audit_open", "timerfd", "auparse_destroy", "auparse_destroy",
                                  "socket"])

    def test_sigterm_while_input_keeps_coming(self):
        # The shim slows the reads down, so input is waiting at every
        # wake-up: the stop must not wait for a quiet moment.
        with ShimPlugin(self, config=CONFIG_NO_TIMER, read_ms=2) as p:
            time.sleep(0.5)
            done = threading.Event()

            def pour():
                chunk = logins(4000).encode()  # more than the pipe holds
                try:
                    while not done.is_set():
                        p.write(chunk)
                except OSError:
                    pass

            writer = threading.Thread(target=pour)
            writer.start()
            try:
                time.sleep(0.5)
                p.signal(signal.SIGTERM)
                try:
                    status, err = p.wait(timeout=1.0)
                except subprocess.TimeoutExpired:
                    self.fail("still running 1 s after SIGTERM")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(p.syslog(0.3),
                                 [(WARNING, "tallyport", "interval is 0: no datagram will be sent"),
                                  (INFO, "tallyport", "tallyport is exiting on stop request")])
            finally:
                done.set()
                writer.join(5)

    def test_end_of_input_ends_the_plugin(self):
        for kind in ("pipe", "socket"):
            with self.subTest(kind), Plugin(stdin_kind=kind) as p:
                self.next_report(p)
                p.write(logins(2))  # counted, never sent
                time.sleep(0.1)
                p.close_stdin()
                closed = time.monotonic()
                status, err = p.wait()
                self.assertLess(time.monotonic() - closed, 0.5)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(p.syslog(0.3), [(INFO, "tallyport", "tallyport is exiting")])
                self.assertIsNone(p.recv(0.3), "a datagram was sent at the end")


class NoTimer(Case):
    def test_interval_0_reads_input_and_never_reports(self):
        with Plugin(config=CONFIG_NO_TIMER) as p:
            # Far more than the pipe holds: it only all goes in if read.
            data = logins(6000).encode()
            self.assertGreater(len(data), 1 << 20)
            writer = threading.Thread(target=p.write, args=(data,))
            writer.start()
            writer.join(15)
            self.assertFalse(writer.is_alive(), "standard input is not being read")
            self.assertIsNone(p.recv(2.5))
            self.assertEqual(p.sigconts, 0)
            self.stop(p)


# Run in a network namespace of its own, set up by the shell words given:
# one plugin sending to argv[1] and its collector of kind argv[2]; prints
# whether a datagram came, and what was logged.
IN_NAMESPACE = """
import json, sys
from sandbox import Plugin
config = "address = %s\\nport = {port}\\ninterval = 1\\n" % sys.argv[1]
with Plugin(config=config, collector=sys.argv[2]) as p:
    came = p.recv(2.5) is not None
    print(json.dumps([came, [m for _, _, m in p.syslog(0.2)]]))
"""


class Destinations(Case):
    def first_family(self, name):
        found = socket.getaddrinfo(name, 8125, socket.AF_UNSPEC, socket.SOCK_DGRAM, 0,
                                   socket.AI_NUMERICSERV)
        return found[0][0]

    def test_loopback_addresses_whatever_else_the_host_has(self):
        # The loopback addresses are the host's own whichever families its
        # other addresses are of: none at all, IPv4 only, IPv6 only (on a
        # link that is down, so nothing is ever sent there).
        link = "ip link add tp0 type veth peer name tp1"
        hosts = [("only loopback", "true"),
                 ("IPv4 beside loopback", link + " && ip addr add 192.0.2.1/24 dev tp0"),
                 ("IPv6 beside loopback", link + " && ip addr add 2001:db8::1/64 dev tp0 nodad")]
        for host, setup in hosts:
            for address, kind in (("::1", "ipv6"), ("127.0.0.1", "ipv4")):
                with self.subTest(host=host, address=address):
                    script = ("ip link set lo up && { %s || exit 77; } && exec %s -c '%s' %s %s"
                              % (setup, sys.executable, IN_NAMESPACE, address, kind))
                    done = subprocess.run(["unshare", "--net", "/bin/sh", "-c", script],
                                          capture_output=True, text=True, timeout=30)
                    if done.returncode == 77:
                        self.skipTest("cannot make a link here: %s" % done.stderr.strip())
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(json.loads(done.stdout), [True, []])

    def test_host_name_and_ipv6_address(self):
        for address in ("localhost", "::1"):
            with self.subTest(address):
                try:
                    family = self.first_family(address)
                except socket.gaierror as e:
                    self.skipTest("%s does not resolve here: %s" % (address, e))
                kind = "ipv6" if family == socket.AF_INET6 else "ipv4"
                config = "address = %s\nport = {port}\ninterval = 1\n" % address
                with Plugin(config=config, collector=kind) as p:
                    self.assertEqual(self.next_report(p)["events.total_count"], 0)
                    p.write(logins(1))
                    self.assertEqual(self.next_report(p)["events.total_count"], 1)
                    self.stop(p)


class Flood(Case):
    def check_held_memory(self, before, peak):
        """The regrouper's bound, 32 MiB, and what indexes it. Under
        AddressSanitizer, which pads every block and keeps 256 MiB of freed
        ones back, the figure tells nothing of the plugin's own."""
        if not sanitized_build():
            self.assertLess(peak - before, 40 * 1024,
                            "VmRSS %d KiB, %d at the start" % (peak, before))

    def test_ticks_keep_time_under_a_flood_and_nothing_is_lost(self):
        with Plugin() as p:
            self.next_report(p)
            written = [0]
            done = threading.Event()

            # Each write is larger than the pipe holds, so it is always full.
            def pour():
                chunk = logins(4000).encode()
                while not done.is_set():
                    p.write(chunk)
                    written[0] += 4000

            writer = threading.Thread(target=pour)
            started = time.monotonic()
            writer.start()
            try:
                during = collect(p, 3.3)
            finally:
                done.set()
                writer.join(10)
            flood_s = time.monotonic() - started
            self.assertGreaterEqual(len(during), 3, "ticks during %.1f s of flood" % flood_s)
            gaps = [b[0] - a[0] for a, b in zip(during, during[1:])]
            for gap in gaps:
                self.assertAlmostEqual(gap, 1.0, delta=0.4)
            self.assertGreater(sum(r["events.total_count"] for _, r in during[:-1]), 0)

            # Once the writer stops, what is still queued is read; every
            # event is counted exactly once.
            after = collect(p, 2.5)
            total = sum(r["events.total_count"] for _, r in during + after)
            self.assertEqual(total, written[0])
            self.assertEqual(after[-1][1]["events.total_count"], 0, "input still queued")
            self.stop(p)

    def test_ticks_keep_time_under_a_flood_of_events_that_never_end(self):
        # SYSCALL records of distinct events and no EOE, all stamped with one
        # second a minute ahead, so that none ends or ages out while the
        # test runs: the regrouper holds them up to its bound of 32 MiB, then
        # hands the oldest over, one for each that comes. The ticks keep
        # time, and what the plugin holds stays within that bound.
        with Plugin() as p:
            self.next_report(p)
            before = vmrss_kib(p)
            done = threading.Event()
            body = syscall()[1]
            second = int(time.time()) + 60
            serials = iter(range(1, 10**9))

            def pour():
                try:
                    while not done.is_set():
                        p.write("".join("type=SYSCALL msg=audit(%d.000:%d): %s\n"
                                        % (second, next(serials), body) for _ in range(1000)))
                except OSError:
                    pass

            writer = threading.Thread(target=pour)
            writer.start()
            during = []
            peak = before
            try:
                while len(during) < 10:
                    during += collect(p, 0.5)
                    peak = max(peak, vmrss_kib(p))
            finally:
                done.set()
                writer.join(10)
            for (a, _), (b, _) in zip(during, during[1:]):
                self.assertAlmostEqual(b - a, 1.0, delta=0.3)
            self.assertGreater(next(serials), 200000, "too few events to reach the bound")
            self.check_held_memory(before, peak)
            self.stop(p)

    def test_ticks_keep_time_and_count_all_under_a_flood_of_events_stamped_now(self):
        # The same events stamped as a kernel stamps them, at the wall clock:
        # each is held until a record stamped five seconds later comes, then
        # handed to libauparse closed, so that it never gathers thousands,
        # which it would complete in one call of seconds. What the plugin
        # holds stays within the regrouper's bound.
        with Plugin() as p:
            self.next_report(p)
            before = vmrss_kib(p)
            body = syscall()[1]
            written = [0]

            def pour():
                started = time.monotonic()
                try:
                    while written[0] < 200000 and time.monotonic() - started < 8:
                        now = time.time()
                        p.write("".join("type=SYSCALL msg=audit(%d.%03d:%d): %s\n"
                                        % (now, now * 1000 % 1000, written[0] + i, body)
                                        for i in range(1000)))
                        written[0] += 1000
                except OSError:
                    pass

            writer = threading.Thread(target=pour)
            writer.start()
            got = []
            peak = before
            while writer.is_alive():
                got += collect(p, 0.5)
                peak = max(peak, vmrss_kib(p))
            writer.join()
            # Every event is counted within a few ticks of the last write.
            got += collect(p, 7.5)
            self.assertGreaterEqual(written[0], 20000)
            gaps = [b - a for (a, _), (b, _) in zip(got, got[1:])]
            self.assertTrue(all(abs(gap - 1.0) <= 0.3 for gap in gaps),
                            "gaps between datagrams, %d events: %s"
                            % (written[0], ["%.2f" % g for g in gaps]))
            self.assertEqual(sum(r["events.total_count"] for _, r in got), written[0])
            self.assertEqual(got[-1][1]["events.total_count"], 0, "events still uncounted")
            self.check_held_memory(before, peak)
            self.stop(p)


if __name__ == "__main__":
    import unittest
    unittest.main()
