# SPDX-License-Identifier: Apache-2.0
"""Hosts that report both ways into one Prometheus that runs the shipped
scrape jobs and alert rules: two with tallyport and their own collectd, one
whose node_exporter serves tallyport's file. The whole path from an audit
record to a query and an alert, with the hosts kept apart, and each of
tallyport's values under one name whichever way it came.

The hosts are 127.0.0.1 and 127.0.0.2 through collectd, 127.0.0.3 through
node_exporter (stack.Fleet).
"""

import os
import re
import socket
import time
import unittest

import stack
from sandbox import families

HOSTS = stack.Fleet.HOSTS
FILE_HOST = "127.0.0.3"


def not_reporting_expr(threshold):
    """The shipped TallyportNotReporting expression with another freshness
    threshold for both paths, so a test need not wait two minutes."""
    with open(os.path.join(stack.PROMETHEUS_DIR, "tallyport-alerts.yml")) as f:
        text = f.read()
    m = re.search(r"alert: TallyportNotReporting\n(?:\s+#[^\n]*\n)*\s+expr: >\n(.*?)\n\s+for:",
                  text, re.S)
    expr = " ".join(m.group(1).split())
    assert expr.count("< 120)") == 2, expr
    return expr.replace("< 120)", "< %d)" % threshold)


def series(api, instance):
    """{(name, labels): value} of tallyport's series of one host in
    Prometheus, without the scrape's labels."""
    found = {}
    for labels, value in stack.prometheus.query(
            api, '{__name__=~"tallyport_.+",instance="%s"}' % instance):
        name = labels.pop("__name__")
        for scrape in ("instance", "job", "exported_instance"):
            labels.pop(scrape, None)
        found[(name, tuple(sorted(labels.items())))] = value
    return found


class PrometheusTest(stack.Fleet):
    NODE_HOSTS = (FILE_HOST,)

    def alerts(self, name):
        return {a["labels"]["instance"]: a["state"] for a in self.get("/api/v1/alerts")["alerts"]
                if a["labels"]["alertname"] == name}

    def test_hosts_of_both_paths_from_audit_record_to_query_and_alert(self):
        # web3 reports through node_exporter what web1's tallyport sends:
        # the file that tallyport would write of it.
        with stack.plugin() as web1, stack.plugin() as web2:
            relays = {}
            for host, p in zip(HOSTS, (web1, web2)):
                relays[host] = stack.Relay(p, host, self.statsd_ports[host])
                self.addCleanup(relays[host].close)
            surge = {}
            web3 = {"writing": True}

            def feed(relay, values):
                # web1: a surge of failed logins and an anomaly, once both
                # are on record in Prometheus; web2: one mistyped password
                # a tick.
                if relay is relays[HOSTS[1]]:
                    relay.plugin.write(stack.records(login_failed=1, login_ok=1))
                    return
                if web3["writing"]:
                    self.files[FILE_HOST].write(values)
                if surge.get("due"):
                    surge["due"] = False
                    relay.plugin.write(stack.records(login_failed=25, anomaly=1))
                else:
                    relay.plugin.write(stack.records(login_ok=1))

            both = list(relays.values())
            everyone = set(HOSTS) | {FILE_HOST}
            failed = 'tallyport_logins_total{result="failed"}'
            self.relay_until(both, feed, "every host's counters in Prometheus",
                             lambda: set(self.query(failed)) == everyone)
            surge["due"] = True

            def fired():
                got = {name: self.alerts(name) for name in ("FailedLoginSurge",
                                                             "AuditAnomalyEvents")}
                return got if all(a.get(h) == "firing" for a in got.values()
                                  for h in (HOSTS[0], FILE_HOST)) else None

            alerts = self.relay_until(both, feed, "web1's and web3's alerts", fired)
            # One host's surge is that host's alone.
            self.assertEqual(alerts, {name: {HOSTS[0]: "firing", FILE_HOST: "firing"}
                                      for name in ("FailedLoginSurge", "AuditAnomalyEvents")})
            rates = self.query("rate(%s[30s])" % failed)
            self.assertGreater(rates[HOSTS[0]], 0)
            self.assertEqual(self.alerts("TallyportNotReporting"), {})

            # Every host's thirteen series under tallyport's names, the file
            # with its tick's time and interval; none of collectd's left.
            every = self.query('count by (instance) ({__name__=~"tallyport_.+"})')
            self.assertEqual(every, {HOSTS[0]: 13, HOSTS[1]: 13, FILE_HOST: 15})
            self.assertEqual(self.query('count({__name__=~"collectd_.+"})'), {})
            # The target names the host; collectd's own host name stays beside it.
            named = {r["metric"]["instance"]: r["metric"].get("exported_instance")
                     for r in self.get("/api/v1/query", query=failed)["result"]}
            self.assertEqual(named, {HOSTS[0]: "web1", HOSTS[1]: "web2", FILE_HOST: None})
            totals = self.query(failed)
            for host, relay in list(relays.items()) + [(FILE_HOST, relays[HOSTS[0]])]:
                sums = {sum(d["events.logins_failed"] for d in relay.sent[:k])
                        for k in range(1, len(relay.sent) + 1)}
                self.assertIn(totals[host], sums, host)
            self.assertGreaterEqual(totals[HOSTS[0]], 25)

            rules = self.get("/api/v1/rules")["groups"][0]["rules"]
            self.assertEqual(len(rules), 14)
            self.assertEqual({r["name"]: r["health"] for r in rules},
                             {r["name"]: "ok" for r in rules},
                             [r.get("lastError") for r in rules])

            # web2's tallyport goes silent while its collectd still answers;
            # web3's stops while node_exporter serves its last file.
            relays[HOSTS[1]].forwarding = False
            web3["writing"] = False
            silent = not_reporting_expr(6)
            self.relay_until(both, feed, "web2 and web3 found not reporting",
                             lambda: len(self.query(silent)) == 2)
            self.assertEqual(self.query(silent), {HOSTS[1]: 1.0, FILE_HOST: 1.0})


# One of each of tallyport's values, the integrity gauges and the breakdown
# among them, a breakdown value named like a bucket too: (datagram name,
# value) and how the breakdown's values are named in the file.
MAIN_VALUES = dict(zip([n for n, _, _, _ in families.MAIN + families.INTEGRITY],
                       [7, 3, 2, 1, 5, 4, 1, 2, 11, 310, 80000, 12, 40,
                        1, 1, 8192, 0, 15000, 9, 1, 25, 75, 50, 0, 0, 0, 0, 2000, 0, 0]))
BREAKDOWN = {  # dimension: ([(datagram name, file value, count)], other, none)
    "events.by_key": ([("srv_read", "srv_read", 4), ("other_4c1a2f93", "other", 1)], 1, 2),
    "events.by_syscall": ([("openat", "openat", 5)], 0, 2),
    "events.by_exe": ([("usr_bin_rsync", "/usr/bin/rsync", 5)], 0, 2),
    "events.by_node": ([("db1", "db1", 3)], 0, 4),
    "records.by_type": ([("SYSCALL", "SYSCALL", 5), ("USER_LOGIN", "USER_LOGIN", 2)], 0, 0),
}
PEAK = 700


class NamesTest(stack.Fleet):
    """A value sent through collectd and written to the file is one series
    of one name: the collectd job's renaming against the file's table."""

    HOSTS = ("127.0.0.1",)
    NODE_HOSTS = ("127.0.0.2",)

    def test_each_value_one_name_whichever_way_it_came(self):
        collectd, node = self.HOSTS[0], self.NODE_HOSTS[0]
        gauges = "".join("%s:%d|g\n" % (n, v) for n, v in MAIN_VALUES.items()
                         if not n.startswith("events."))
        counters = "".join("%s:%d|c\n" % (n, v) for n, v in MAIN_VALUES.items()
                           if n.startswith("events."))
        counters += "".join("%s.%s:%d|c\n" % (dim, name, count)
                            for dim, (names, other, none) in BREAKDOWN.items()
                            for name, count in [(n, c) for n, _, c in names]
                            + [("other", other), ("none", none)])
        gauges += "kernel.backlog_peak:%d|g\n" % PEAK
        breakdown = (PEAK, {dim: ({value: c for _, value, c in names}, other, none)
                            for dim, (names, other, none) in BREAKDOWN.items()})
        self.files[node].write(MAIN_VALUES, breakdown=breakdown, now=1e9)

        # What each path must give, from the file's table.
        want = {}
        for name, family, labels, _ in families.MAIN + families.INTEGRITY:
            value = MAIN_VALUES[name] * (1048576 if name in families.MEBIBYTES else 1)
            want[(family, tuple(labels.items()))] = value
        want[(families.PEAK, ())] = PEAK
        file_want = dict(want)
        collectd_want = dict(want)
        for dim, family, label in families.BREAKDOWN:
            names, other, none = BREAKDOWN[dim]
            for bucket, count in (("other", other), ("none", none)):
                for wanted in (file_want, collectd_want):
                    wanted[(family, (("bucket", bucket),))] = count
            for sent, value, count in names:
                file_want[(family, ((label, value),))] = count
                collectd_want[(family, ((label, sent),))] = count
        # The kernel's wait times: ticks through collectd, seconds in the file.
        tick = self.files[node].tick_length
        for name, unit in (("kernel.backlog_wait_time", ""),
                           ("kernel.backlog_wait_time_actual", "_total")):
            key = (families.FAMILY[name], ())
            del collectd_want[key]
            collectd_want[(key[0].replace("_seconds" + unit, "_jiffies" + unit), ())] = \
                MAIN_VALUES[name]
            file_want[key] = MAIN_VALUES[name] * tick
        file_want[(families.TIMESTAMP, ())] = 1e9
        file_want[(families.INTERVAL, ())] = 1

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto((gauges + counters).encode(), (collectd, self.statsd_ports[collectd]))

            def both():
                # collectd drops a gauge no datagram refreshed: a second's.
                s.sendto(gauges.encode(), (collectd, self.statsd_ports[collectd]))
                time.sleep(0.5)
                return (series(self.api, collectd) == collectd_want and
                        series(self.api, node) == file_want)

            try:
                stack.wait_until("both hosts' series", both, 20, self.prometheus)
            except AssertionError:
                self.assertEqual(series(self.api, collectd), collectd_want)
                self.assertEqual(series(self.api, node), file_want)
                raise


if __name__ == "__main__":
    unittest.main()
