"""Two hosts, each with tallyport and its own collectd, scraped by one
Prometheus that runs the shipped scrape job and alert rules: the whole path
from an audit record to a query and an alert, with the hosts kept apart.

The hosts are 127.0.0.1 and 127.0.0.2, so the job's relabelling (instance =
the target's host) gives them different names, as it does in a fleet.
"""

import json
import os
import re
import shutil
import unittest
import urllib.parse

import stack

PROMETHEUS = "/usr/bin/prometheus"
SHIPPED = os.path.join(stack.DEPLOY, "prometheus")
HOSTS = ("127.0.0.1", "127.0.0.2")


def not_reporting_expr(threshold):
    """The shipped TallyportNotReporting expression with another freshness
    threshold, so a test need not wait two minutes."""
    with open(os.path.join(SHIPPED, "tallyport-alerts.yml")) as f:
        text = f.read()
    m = re.search(r"alert: TallyportNotReporting\n(?:\s+#.*\n)*\s+expr: >\n(.*?)\n\s+for:", text,
                  re.S)
    expr = " ".join(m.group(1).split())
    assert "< 120)" in expr, expr
    return expr.replace("< 120)", "< %d)" % threshold)


class PrometheusTest(unittest.TestCase):
    def setUp(self):
        stack.require_collectd()
        stack.require_program(PROMETHEUS, "prometheus")
        self.dir = self.enterContext(stack.workdir())
        self.statsd_ports = {}
        targets = []
        for n, host in enumerate(HOSTS, 1):
            sub = os.path.join(self.dir, "host%d" % n)
            os.mkdir(sub)
            self.statsd_ports[host] = stack.free_port(host)
            exposed = stack.free_port(host)
            collectd, _ = stack.start_collectd(sub, "web%d" % n, host, self.statsd_ports[host],
                                               exposed)
            self.addCleanup(collectd.stop)
            targets.append("%s:%d" % (host, exposed))
        self.start_prometheus(targets)

    def start_prometheus(self, targets):
        with open(os.path.join(SHIPPED, "prometheus.yml")) as f:
            config = f.read()
        listed = re.compile(r"(      - targets:\n)(?:          - .*\n)+")
        edits = ((r"scrape_interval: 15s", "scrape_interval: 1s"),
                 (r"evaluation_interval: 15s", "evaluation_interval: 1s"),
                 (listed, r"\g<1>" + "".join("          - %s\n" % t for t in targets)))
        for old, new in edits:
            config, n = re.subn(old, new, config)
            self.assertEqual(n, 1, "deploy/prometheus/prometheus.yml no longer has %s" % old)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write(config)
        shutil.copy(os.path.join(SHIPPED, "tallyport-alerts.yml"), self.dir)
        port = stack.free_port()
        self.api = "http://127.0.0.1:%d" % port
        self.prometheus = stack.Service(
            "prometheus",
            [PROMETHEUS, "--config.file=" + os.path.join(self.dir, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"], self.dir)
        self.addCleanup(self.prometheus.stop)
        stack.wait_until("Prometheus to be ready", lambda: stack.http_get(self.api + "/-/ready"),
                         30, self.prometheus)

    def get(self, path, **params):
        url = self.api + path + ("?" + urllib.parse.urlencode(params) if params else "")
        reply = json.loads(stack.http_get(url))
        self.assertEqual(reply["status"], "success", reply)
        return reply["data"]

    def query(self, expr):
        """{instance: value} of an instant query."""
        return {r["metric"].get("instance"): float(r["value"][1])
                for r in self.get("/api/v1/query", query=expr)["result"]}

    def alerts(self, name):
        return {a["labels"]["instance"]: a["state"] for a in self.get("/api/v1/alerts")["alerts"]
                if a["labels"]["alertname"] == name}

    def relay_until(self, relays, feed, what, check, timeout=30):
        """Keeps relaying, a datagram a second, until check() is true."""
        def step():
            stack.pump(relays, 1, feed)
            return check()
        return stack.wait_until(what, step, timeout, self.prometheus)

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
            self.assertEqual(len(rules), 7)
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
