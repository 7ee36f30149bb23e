# SPDX-License-Identifier: Apache-2.0
"""The alerts on the integrity gauges in the real Prometheus: web1's
tallyport runs with --integrity, web2's without. Each fault of web1 fires
its alert for web1 alone and clears once healed; web2 gets none of them,
nor the backlog and free-space alerts at values that are faults only
against web1's own backlog_limit and space_left.

The rules run as shipped on a clock twelve times faster (stack.quicker_rules),
so that their minutes of "for" and of look-back take seconds.

The kernel's values are this host's, so the relays put the test's in
their place; the daemon's come from the state file tallyport reads.
"""

import unittest

import stack

HOSTS = stack.Fleet.HOSTS
WEB1, WEB2 = HOSTS

# web1 healthy: its kernel as the relay sends it, its state file's values.
KERNEL = {"kernel.enabled": 1, "kernel.daemon_connected": 1, "kernel.rules": 12,
          "kernel.backlog_limit": 1000, "kernel.backlog": 10}
DAEMON = dict(free=80000, current=0, max_used=3, space_left=5000)
# web1's faults, each an alert. The backlog and the free space are above
# and below the fixed thresholds, but past web1's own.
FAULTS = {
    "AuditingDisabled": ({"kernel.enabled": 0}, {}),
    "AuditDaemonDisconnected": ({"kernel.daemon_connected": 0}, {}),
    "AuditRulesGone": ({"kernel.rules": 3}, {}),
    "AuditBacklogHigh": ({"kernel.backlog": 900}, {}),
    "AuditLogSpaceLow": ({}, {"free": 5500}),
    "AuditLoggingSuspended": ({}, {"logging_suspended": 1}),
    "AuditDiskError": ({}, {"disk_error": 1}),
    "AuditdPluginQueueOverflow": ({}, {"queue_overflow": 1}),
}
# web2 sends no integrity gauges; these values alert only against web1's limits.
WEB2_KERNEL = {"kernel.backlog": 900}
WEB2_DAEMON = dict(free=5500, current=0, max_used=3)


class IntegrityAlertsTest(stack.Fleet):
    rules_speed = 12

    def alerts(self):
        """{alert: {instance: state}} of the alerts above."""
        out = {}
        for a in self.get("/api/v1/alerts")["alerts"]:
            if a["labels"]["alertname"] in FAULTS:
                out.setdefault(a["labels"]["alertname"], {})[a["labels"]["instance"]] = a["state"]
        return out

    def test_each_fault_fires_for_its_host_and_clears(self):
        with stack.plugin(args=["--integrity"]) as web1, stack.plugin() as web2:
            relays = {}
            for host, p in zip(HOSTS, (web1, web2)):
                relays[host] = stack.Relay(p, host, self.statsd_ports[host])
                self.addCleanup(relays[host].close)
            relays[WEB2].override = dict(WEB2_KERNEL)
            daemon = {WEB1: dict(DAEMON), WEB2: dict(WEB2_DAEMON)}

            def set_web1(faulty):
                relays[WEB1].override = dict(KERNEL)
                daemon[WEB1] = dict(DAEMON)
                for kernel, state in (FAULTS.values() if faulty else ()):
                    relays[WEB1].override.update(kernel)
                    daemon[WEB1].update(state)

            def feed(relay, values):
                relay.plugin.write_state(stack.state(**daemon[relay.target[0]]))

            set_web1(faulty=False)
            both = list(relays.values())
            rules = 'collectd_statsd_gauge{job="tallyport",statsd="kernel.rules"}'
            # Long enough for web1's twelve rules to be what its last hour held.
            self.relay_until(both, feed, "web1's integrity gauges in Prometheus",
                             lambda: self.query("count_over_time(%s[8s]) > 6" % rules))
            self.assertEqual(self.query(rules), {WEB1: 12.0})
            self.assertEqual(self.alerts(), {})

            set_web1(faulty=True)

            def all_firing():
                got = self.alerts()
                firing = all(got.get(name, {}).get(WEB1) == "firing" for name in FAULTS)
                return got if firing else None

            self.assertEqual(self.relay_until(both, feed, "web1's alerts", all_firing, timeout=90),
                             {name: {WEB1: "firing"} for name in FAULTS})

            set_web1(faulty=False)
            self.relay_until(both, feed, "web1's alerts cleared", lambda: self.alerts() == {},
                             timeout=60)


if __name__ == "__main__":
    unittest.main()
