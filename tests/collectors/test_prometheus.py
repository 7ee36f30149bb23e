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
import signal
import time
import unittest

import stack
from sandbox import families, textfile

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
        # web3 writes its file for node_exporter, fed as web1 is.
        with stack.plugin() as web1, stack.plugin() as web2, \
                stack.plugin(textfile=self.textfiles[FILE_HOST]) as web3:
            relays = {}
            for host, p in zip(HOSTS, (web1, web2)):
                relays[host] = stack.Relay(p, host, self.statsd_ports[host])
                self.addCleanup(relays[host].close)
            relays[FILE_HOST] = stack.Relay(web3, FILE_HOST)
            self.addCleanup(relays[FILE_HOST].close)
            surge = {}

            def feed(relay, values):
                # web1 and web3: a surge of failed logins and an anomaly,
                # once both are on record in Prometheus; web2: one mistyped
                # password a tick.
                if relay is relays[HOSTS[1]]:
                    relay.plugin.write(stack.records(login_failed=1, login_ok=1))
                    return
                if surge.get(relay.target[0]):
                    surge[relay.target[0]] = False
                    relay.plugin.write(stack.records(login_failed=25, anomaly=1))
                else:
                    relay.plugin.write(stack.records(login_ok=1))

            every_relay = list(relays.values())
            everyone = set(HOSTS) | {FILE_HOST}
            failed = 'tallyport_logins_total{result="failed"}'
            self.relay_until(every_relay, feed, "every host's counters in Prometheus",
                             lambda: set(self.query(failed)) == everyone)
            surge.update({HOSTS[0]: True, FILE_HOST: True})

            def fired():
                got = {name: self.alerts(name) for name in ("FailedLoginSurge",
                                                             "AuditAnomalyEvents")}
                return got if all(a.get(h) == "firing" for a in got.values()
                                  for h in (HOSTS[0], FILE_HOST)) else None

            alerts = self.relay_until(every_relay, feed, "web1's and web3's alerts", fired)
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
            for host, relay in relays.items():
                sums = {sum(d["events.logins_failed"] for d in relay.sent[:k])
                        for k in range(1, len(relay.sent) + 1)}
                self.assertIn(totals[host], sums, host)
            self.assertGreaterEqual(min(totals[HOSTS[0]], totals[FILE_HOST]), 25)

            rules = self.get("/api/v1/rules")["groups"][0]["rules"]
            self.assertEqual(len(rules), 14)
            self.assertEqual({r["name"]: r["health"] for r in rules},
                             {r["name"]: "ok" for r in rules},
                             [r.get("lastError") for r in rules])

            # web2's tallyport goes silent while its collectd still answers;
            # web3's stops, and node_exporter serves its last file.
            relays[HOSTS[1]].forwarding = False
            web3.signal(signal.SIGTERM)
            self.assertEqual(web3.wait()[0], 0)
            silent = not_reporting_expr(6)
            self.relay_until([relays[h] for h in HOSTS], feed, "web2 and web3 found not reporting",
                             lambda: len(self.query(silent)) == 2)
            self.assertEqual(self.query(silent), {HOSTS[1]: 1.0, FILE_HOST: 1.0})


# The kernel of the host, set at the source for both paths; the daemon's
# state with every value above 0 that a value of the file would take.
KERNEL = {"kernel.enabled": 2, "kernel.failure": 1, "kernel.backlog_limit": 8192,
          "kernel.rate_limit": 400, "kernel.backlog_wait_time": 15000,
          "kernel.backlog_wait_time_actual": 250, "kernel.backlog": 310, "kernel.lost": 11,
          "kernel.daemon_connected": 1, "kernel.rules": 9}
DAEMON = dict(free=80000, current=12, max_used=40, space_left=75, logging_suspended=1,
              space_action=1, admin_space_action=1, disk_error=1, queue_overflow=1,
              queueing_suspended=1)
# The events of the one tick fed, (exe, key, system call, node): a key
# named like a bucket, and program paths that the datagram names otherwise.
EVENTS = [("/usr/bin/rsync", "srv_read", 257, "db1")] * 4 + [
    ("/usr/bin/rsync", "other", 257, None), ("/usr/bin/ls", None, 59, None),
    ("/usr/bin/ls", None, 59, "db1")]
# As the datagram names the file's values.
DATAGRAM_NAMES = {("exe", "/usr/bin/rsync"): "usr_bin_rsync", ("exe", "/usr/bin/ls"): "usr_bin_ls"}
# Whose clock_getres() is the kernel's tick length.
CLOCK_MONOTONIC_COARSE = 6
WAITS = {"tallyport_kernel_backlog_wait_time_seconds": "tallyport_kernel_backlog_wait_time_jiffies",
         "tallyport_kernel_backlog_wait_time_actual_seconds_total":
         "tallyport_kernel_backlog_wait_time_actual_jiffies_total"}


def table_of_families():
    """[(family, type)] in the file's order, as sandbox/families.py has it."""
    main = []
    for _, family, _, kind in families.MAIN:
        if (family, kind) not in main:
            main.append((family, kind))
    return (main + [(families.TIMESTAMP, "gauge"), (families.INTERVAL, "gauge"),
                    (families.PEAK, "gauge")] +
            [(family, "counter") for _, family, _ in families.BREAKDOWN] +
            [(family, kind) for _, family, _, kind in families.INTEGRITY])


class NamesTest(stack.Fleet):
    """One tallyport, with --integrity, --breakdown and --textfile, reports
    each tick through both paths at once: its datagrams to collectd, its
    file to node_exporter. Each of its values is then one series of one
    name on both hosts, the collectd job's renaming against the program's
    own file, which also holds sandbox/families.py to its order."""

    HOSTS = ("127.0.0.1",)
    NODE_HOSTS = ("127.0.0.2",)

    def test_each_value_one_name_whichever_way_it_came(self):
        collectd, node = self.HOSTS[0], self.NODE_HOSTS[0]
        kernel = stack.Kernel(self.dir, **KERNEL)
        with stack.plugin(args=["--integrity", "--breakdown"], textfile=self.textfiles[node],
                          kernel=kernel) as p:
            p.write_state(stack.state(**DAEMON))
            relay = stack.Relay(p, collectd, self.statsd_ports[collectd])
            self.addCleanup(relay.close)
            p.write("".join(stack.kernel_event(exe, key, call, node_name)
                            for exe, key, call, node_name in EVENTS))
            stack.pump([relay], 2)
            with open(os.path.join(self.textfiles[node], textfile.NAME), "rb") as f:
                samples, order = textfile.parse(f.read())
            self.assertEqual(order, table_of_families())
            self.assertEqual(samples[("tallyport_events_total", None, None)], len(EVENTS))
            tick = time.clock_getres(CLOCK_MONOTONIC_COARSE)

            def collectd_name(name, labels, value, of_collectd):
                """A series of the file as the collectd job names it."""
                if name in WAITS:
                    return (WAITS[name], labels), round(value / tick)
                labels = tuple((k, DATAGRAM_NAMES.get((k, v), v)) for k, v in labels)
                if labels == (("key", "other"),):
                    # Named by its hash in the datagram: the bucket's name is taken.
                    hashed = [dict(ls)["key"] for n, ls in of_collectd
                              if n == name and re.fullmatch(r"other_[0-9a-f]{8}",
                                                            dict(ls).get("key", ""))]
                    labels = (("key", hashed[0] if hashed else "?"),)
                return (name, labels), value

            seen = {}

            def same():
                # collectd drops a gauge that no datagram refreshed.
                stack.pump([relay], 1)
                of_node = series(self.api, node)
                of_collectd = series(self.api, collectd)
                fresh = of_node.pop((families.TIMESTAMP, ()), None)
                want = dict(collectd_name(n, ls, v, of_collectd) for (n, ls), v in of_node.items()
                            if n != families.INTERVAL)
                seen.update(node=of_node, collectd=of_collectd, want=want)
                return fresh is not None and of_collectd == want and len(of_node) == len(
                    [k for k in samples if k[0] != families.TIMESTAMP])

            try:
                stack.wait_until("both hosts' series", same, 20, self.prometheus)
            except AssertionError:
                self.assertEqual(seen.get("collectd"), seen.get("want"))
                raise
            # The file's values are the tick's, with no value left out.
            self.assertEqual(seen["node"][("tallyport_kernel_rules", ())], 9)
            self.assertEqual(seen["node"][("tallyport_events_by_exe_total",
                                           (("exe", "/usr/bin/rsync"),))], 5)
            self.assertEqual(seen["node"][("tallyport_auditd_log_free_bytes", ())],
                             80000 * 1048576)


if __name__ == "__main__":
    unittest.main()
