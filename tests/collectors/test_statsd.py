# SPDX-License-Identifier: Apache-2.0
"""The reference StatsD daemon (npm package statsd 0.9) receiving tallyport's
datagrams: its management interface must hold exactly what was sent."""

import json
import os
import re
import unittest

import stack

NODE = "/usr/bin/node"
STATSD = os.path.join(stack.ROOT, ".cache", "npm", "node_modules", "statsd")


def dump(port, command):
    """The counters or gauges of the management interface, by name."""
    text = stack.tcp_command(port, command, "END\n")
    # util.inspect of a flat object: 'name': number, ...
    return {k: float(v) for k, v in re.findall(r"'([^']+)': (-?[0-9.e+]+)", text)}


class StatsdTest(unittest.TestCase):
    def setUp(self):
        stack.require_program(NODE, "nodejs")
        if not os.path.exists(os.path.join(STATSD, "stats.js")):
            self.skipTest("statsd is missing: npm install --prefix .cache/npm --omit=optional "
                          "statsd@0.9.0")
        self.dir = self.enterContext(stack.workdir())
        self.port = stack.free_port()
        self.mgmt = stack.free_port()
        config = {
            "address": "127.0.0.1", "port": self.port,
            "mgmt_address": "127.0.0.1", "mgmt_port": self.mgmt,
            # No backend and no flush within the test: the management
            # interface shows everything received since the start.
            "backends": [], "flushInterval": 3600000,
            "automaticConfigReload": False,
        }
        path = os.path.join(self.dir, "config.js")
        with open(path, "w") as f:
            json.dump(config, f)
        self.statsd = stack.Service("statsd", [NODE, os.path.join(STATSD, "stats.js"), path],
                                    self.dir, env={"PATH": "/usr/bin:/bin"})
        self.addCleanup(self.statsd.stop)
        stack.wait_until("statsd's management port", lambda: dump(self.mgmt, "counters"), 10,
                         self.statsd)

    def test_holds_what_was_sent_counters_added_gauges_replaced(self):
        with stack.plugin() as p:
            relay, feed = stack.ticking_relay(
                self, p, self.port,
                lambda n: (dict(login_failed=n, login_ok=1, anomaly=n % 2, response=1),
                           (80000 - 100 * n, n, 2 * n)))
            stack.pump([relay], 5, feed)
        sent = relay.sent
        # Without values that change from tick to tick, adding up and
        # replacing would look the same.
        self.assertGreaterEqual(sum(1 for d in sent if d["events.logins_failed"] > 0), 3, sent)
        self.assertGreaterEqual(len({d["auditd.free_space"] for d in sent}), 3, sent)

        def received_all():
            c = dump(self.mgmt, "counters")
            return c if c.get("statsd.packets_received") == len(sent) else None

        counters = stack.wait_until("statsd to count every datagram", received_all, 5,
                                    self.statsd)
        gauges = dump(self.mgmt, "gauges")
        want = stack.expected(sent)

        self.assertEqual(counters.pop("statsd.bad_lines_seen"), 0)
        self.assertEqual(counters.pop("statsd.metrics_received"), 13 * len(sent))
        counters.pop("statsd.packets_received")
        gauges.pop("statsd.timestamp_lag", None)
        self.assertEqual(counters, {name: want[name] for name in stack.COUNTERS})
        self.assertEqual(gauges, {name: want[name] for name in stack.GAUGES})


if __name__ == "__main__":
    unittest.main()
