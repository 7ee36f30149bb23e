# SPDX-License-Identifier: Apache-2.0
"""Two hosts, each with tallyport and its own collectd, scraped by one
Prometheus that runs the shipped scrape job and alert rules: the whole path
from an audit record to a query and an alert, with the hosts kept apart.

The hosts are 127.0.0.1 and 127.0.0.2 (stack.Fleet).
"""

import os
import re
import unittest

import stack

HOSTS = stack.Fleet.HOSTS


def not_reporting_expr(threshold):
    """The shipped TallyportNotReporting expression with another freshness
    threshold, so a test need not wait two minutes."""
    with open(os.path.join(stack.PROMETHEUS_DIR, "tallyport-alerts.yml")) as f:
        text = f.read()
    m = re.search(r"alert: TallyportNotReporting\n(?:\s+#[^\n]*\n)*\s+expr: >\n(.*?)\n\s+for:",
                  text, re.S)
    expr = " ".join(m.group(1).split())
    assert "< 120)" in expr, expr
    return expr.replace("< 120)", "< %d)" % threshold)


class PrometheusTest(stack.Fleet):
    def alerts(self, name):
        return {a["labels"]["instance"]: a["state"] for a in self.get("/api/v1/alerts")["alerts"]
                if a["labels"]["alertname"] == name}

    def test_two_hosts_from_audit_record_to_query_and_alert(self):
        with stack.plugin() as web1, stack.plugin() as web2:
            relays = {}
            for host, p in zip(HOSTS, (web1, web2)):
                relays[host] = stack.Relay(p, host, self.statsd_ports[host])
                self.addCleanup(relays[host].close)
            surge = {}

            def feed(relay, values):
                # web1: a surge of failed logins and an anomaly, once both
                # are on record in Prometheus; web2: one mistyped password
                # a tick.
                if relay is relays[HOSTS[1]]:
                    relay.plugin.write(stack.records(login_failed=1, login_ok=1))
                elif surge.get("due"):
                    surge["due"] = False
                    relay.plugin.write(stack.records(login_failed=25, anomaly=1))
                else:
                    relay.plugin.write(stack.records(login_ok=1))

            both = list(relays.values())
            failed = 'collectd_statsd_derive_total{job="tallyport",statsd="events.logins_failed"}'
            self.relay_until(both, feed, "both hosts' counters in Prometheus",
                             lambda: set(self.query(failed)) == set(HOSTS))
            surge["due"] = True

            def fired():
                got = {name: self.alerts(name) for name in ("FailedLoginSurge",
                                                             "AuditAnomalyEvents")}
                return got if all(a.get(HOSTS[0]) == "firing" for a in got.values()) else None

            alerts = self.relay_until(both, feed, "web1's alerts", fired)
            # One host's surge is that host's alone.
            self.assertEqual(alerts, {"FailedLoginSurge": {HOSTS[0]: "firing"},
                                      "AuditAnomalyEvents": {HOSTS[0]: "firing"}})
            rates = self.query("rate(%s[30s])" % failed)
            self.assertGreater(rates[HOSTS[0]], 0)
            self.assertEqual(self.alerts("TallyportNotReporting"), {})

            # Every host's thirteen series, each total its own host's sum.
            every = self.query('count by (instance) ({job="tallyport",'
                               '__name__=~"collectd_statsd_(gauge|derive_total)"})')
            self.assertEqual(every, {host: 13 for host in HOSTS})
            # The target names the host; collectd's own host name stays beside it.
            named = {r["metric"]["instance"]: r["metric"].get("exported_instance")
                     for r in self.get("/api/v1/query", query=failed)["result"]}
            self.assertEqual(named, {HOSTS[0]: "web1", HOSTS[1]: "web2"})
            totals = self.query(failed)
            for host, relay in relays.items():
                sums = {sum(d["events.logins_failed"] for d in relay.sent[:k])
                        for k in range(1, len(relay.sent) + 1)}
                self.assertIn(totals[host], sums, host)
            self.assertGreaterEqual(totals[HOSTS[0]], 25)

            rules = self.get("/api/v1/rules")["groups"][0]["rules"]
            self.assertEqual(len(rules), 14)
            self.assertEqual({r["name"]: r["health"] for r in rules},
                             {r["name"]: "ok" for r in rules},
                             [r.get("lastError") for r in rules])

            # web2's tallyport goes silent while its collectd still answers.
            relays[HOSTS[1]].forwarding = False
            silent = not_reporting_expr(6)
            self.relay_until(both, feed, "web2 found not reporting",
                             lambda: self.query(silent))
            self.assertEqual(self.query(silent), {HOSTS[1]: 1.0})


if __name__ == "__main__":
    unittest.main()
