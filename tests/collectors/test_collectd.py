# SPDX-License-Identifier: Apache-2.0
"""collectd with the shipped snippet (deploy/collectd/tallyport.conf):
tallyport's datagrams in through the statsd plugin, out on the
write_prometheus endpoint, the free space in bytes."""

import os
import socket
import time
import unittest

import stack


def matches_after(page, sent, first):
    """The k (>= first) such that the page holds the state after the first k
    datagrams of sent: gauges as datagram k sent them, counters as the total
    of datagrams 1..k. None if there is none."""
    found = stack.collectd_values(page)
    if set(found) != set(stack.GAUGES + stack.COUNTERS):
        return None
    for k in range(len(sent), first - 1, -1):
        want = stack.collectd_expected(sent[:k])
        if all(found[name][0] == want[name] for name in want):
            return k
    return None


class Endpoint(unittest.TestCase):
    """Sets self.port (where the host's collectd takes datagrams), self.url
    (the endpoint to read) and self.collectd (whose log tells what went
    wrong)."""

    def run_plugin(self, p):
        return stack.ticking_relay(
            self, p, self.port,
            lambda n: (dict(login_failed=n, login_ok=n % 2, anomaly=1), (90000 - 10 * n, n, 3 * n)))

    def relay_until_matched(self, relay, feed, first):
        """collectd dispatches once a second, so its endpoint trails by a
        datagram or two; relaying goes on meanwhile, since a gauge that no
        datagram refreshes is dropped."""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            stack.pump([relay], 1, feed)
            page = stack.http_get(self.url)
            if matches_after(page, relay.sent, first) is not None:
                return
        self.fail("the endpoint never held what was sent:\n%s\nsent: %s\n%s"
                  % (page, relay.sent, self.collectd.log()))


class CollectdTest(Endpoint):
    def setUp(self):
        stack.require_collectd()
        self.dir = self.enterContext(stack.workdir())
        self.port = stack.free_port()
        self.collectd, self.url = stack.start_collectd(self.dir, "web1", "127.0.0.1", self.port,
                                                       stack.free_port())
        self.addCleanup(self.collectd.stop)

    def test_gauges_as_sent_counters_as_running_totals(self):
        with stack.plugin() as p:
            relay, feed = self.run_plugin(p)
            stack.pump([relay], 4, feed)
            sent = relay.sent
            self.assertGreaterEqual(sum(1 for d in sent if d["events.logins_failed"] > 0), 3)
            self.relay_until_matched(relay, feed, 4)
            page = stack.http_get(self.url)
        found = stack.collectd_values(page)
        for name in stack.GAUGES:
            self.assertEqual(found[name][1], "collectd_statsd_gauge", name)
        for name in stack.COUNTERS:
            self.assertEqual(found[name][1], "collectd_statsd_derive_total", name)
        self.assertEqual({labels["instance"] for _, _, labels in found.values()}, {"web1"})

    def test_gauges_go_and_totals_stay_when_tallyport_stops_sending(self):
        # What the alert on a host that stopped reporting relies on.
        with stack.plugin() as p:
            relay, feed = self.run_plugin(p)
            stack.pump([relay], 3, feed)
            self.relay_until_matched(relay, feed, 3)
            relay.forwarding = False
            totals = stack.expected(relay.sent)

            def only_counters():
                found = stack.collectd_values(stack.http_get(self.url))
                return found if set(found) == set(stack.COUNTERS) else None

            found = stack.wait_until("the gauges to leave the endpoint", only_counters, 10,
                                     self.collectd)
        self.assertEqual({name: v for name, (v, _, _) in found.items()},
                         {name: totals[name] for name in stack.COUNTERS})

    def test_largest_values_kept_exactly(self):
        # Thirteen values of 2^32 - 1 make the longest datagram tallyport
        # sends; twice that overflows a 32-bit total, and the free space in
        # bytes is past 2^52.
        top = 2**32 - 1
        data = "".join("%s:%d|%s\n" % (name, top, kind) for name, kind in stack.METRICS).encode()
        self.assertEqual(len(data), 430)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _ in range(2):
                s.sendto(data, ("127.0.0.1", self.port))
        want = dict.fromkeys(stack.GAUGES, top) | dict.fromkeys(stack.COUNTERS, 2 * top)
        want["auditd.free_space"] = top * 1048576

        seen = []

        def exposed():
            # The two may land in two collectd intervals: wait for the second.
            seen.append({n: v for n, (v, _, _) in
                         stack.collectd_values(stack.http_get(self.url)).items()})
            return seen[-1] == want

        try:
            stack.wait_until("the values on the endpoint", exposed, 10, self.collectd)
        except AssertionError:
            self.assertEqual(seen[-1], want)
            raise


class ForwardedTest(Endpoint):
    """The snippet's network sketch made live: the host's collectd sends to
    a central collectd, which serves every host under its own name."""

    def setUp(self):
        stack.require_collectd()
        self.dir = self.enterContext(stack.workdir())
        for sub in ("central", "web1"):
            os.mkdir(os.path.join(self.dir, sub))
        network = stack.free_port()
        self.collectd, self.url = stack.start_central_collectd(
            os.path.join(self.dir, "central"), network, stack.free_port())
        self.addCleanup(self.collectd.stop)
        self.port = stack.free_port()
        host, _ = stack.start_collectd(os.path.join(self.dir, "web1"), "web1", "127.0.0.1",
                                       self.port, stack.free_port(), forward_to=network)
        self.addCleanup(host.stop)

    def test_central_collectd_holds_what_the_host_sent_under_its_name(self):
        with stack.plugin() as p:
            relay, feed = self.run_plugin(p)
            stack.pump([relay], 3, feed)
            self.relay_until_matched(relay, feed, 3)
            found = stack.collectd_values(stack.http_get(self.url))
        self.assertEqual({labels["instance"] for _, _, labels in found.values()}, {"web1"})


if __name__ == "__main__":
    unittest.main()
