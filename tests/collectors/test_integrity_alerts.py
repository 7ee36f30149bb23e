# SPDX-License-Identifier: Apache-2.0
"""The alerts on the integrity gauges, and on the gauges that no other test
makes fire, in the real Prometheus: web1's tallyport runs with --integrity,
web2's without, both through collectd; web3 and web4 run as they do, with
--textfile, through node_exporter, and go through the same. Each fault of
web1 and web3 fires its alert for them alone and clears once healed; web2
and web4 get none of them, nor the backlog and free-space alerts at values
that are faults only against web1's own backlog_limit and space_left.

The rules run as shipped on a clock twelve times faster (stack.quicker_rules),
so that their minutes of "for" and of look-back take seconds.

Each twin's kernel values are set at the source (stack.Kernel), the daemon's
in the state file tallyport reads. A kernel that does not answer is the real
one: web1's and web3's kernel askers are stopped.
"""

import os
import signal
import time
import unittest

import stack
from sandbox import processes

HOSTS = stack.Fleet.HOSTS
WEB1, WEB2 = HOSTS
# Through node_exporter: web3 as web1, web4 as web2.
WEB3, WEB4 = "127.0.0.3", "127.0.0.4"
TWIN = {WEB1: WEB3, WEB2: WEB4}

# web1 healthy: its kernel as the shim gives it (this host's own may lose
# records to other tests meanwhile), its state file's values.
KERNEL = {"kernel.enabled": 1, "kernel.daemon_connected": 1, "kernel.rules": 12,
          "kernel.backlog_limit": 1000, "kernel.backlog": 10, "kernel.lost": 0}
DAEMON = dict(free=80000, current=0, max_used=3, space_left=5000)
# web1's faults, each an alert. The backlog and the free space are above
# and below the fixed thresholds, but past web1's own. The last two are the
# rules on the thirteen's gauges that no other test makes fire.
FAULTS = {
    "AuditingDisabled": ({"kernel.enabled": 0}, {}),
    "AuditDaemonDisconnected": ({"kernel.daemon_connected": 0}, {}),
    "AuditRulesGone": ({"kernel.rules": 3}, {}),
    "AuditBacklogHigh": ({"kernel.backlog": 900}, {}),
    "AuditLogSpaceLow": ({}, {"free": 5500}),
    "AuditLoggingSuspended": ({}, {"logging_suspended": 1}),
    "AuditDiskError": ({}, {"disk_error": 1}),
    "AuditdPluginQueueOverflow": ({}, {"queue_overflow": 1}),
    "AuditRecordsLost": ({"kernel.lost": 5}, {}),
    "AuditdPluginQueueFilling": ({}, {"current": 1700, "max_used": 1700}),
}
# web2 and web4 send no integrity gauges; these values alert only against
# web1's limits.
WEB2_KERNEL = {"kernel.backlog": 900, "kernel.lost": 0}
WEB2_DAEMON = dict(free=5500, current=0, max_used=3)
# The alerts on a kernel 0, and the one on a kernel that does not answer.
KERNEL_ZERO = ("AuditingDisabled", "AuditRulesGone", "AuditDaemonDisconnected")
NOT_ANSWERING = "AuditKernelNotAnswering"


def answered(values):
    """Whether tallyport had the kernel's status at the tick of values: it
    sends every kernel gauge as 0 where it had none, and the test's kernel
    has its backlog_limit above 0."""
    return values["kernel.backlog_limit"] > 0


def kernel_asker(plugin):
    """The kernel asker: the child of the state reader, the plugin's child
    that has one (the textfile writer has none)."""
    asker = [grandchild for child in processes.children(plugin.proc.pid)
             for grandchild in processes.children(child)]
    assert len(asker) == 1, "the plugin's grandchildren: %r" % asker
    return asker[0]


class IntegrityAlertsTest(stack.Fleet):
    NODE_HOSTS = (WEB3, WEB4)
    rules_speed = 12

    def alerts(self, names=FAULTS):
        """{alert: {instance: state}} of the alerts named."""
        out = {}
        for a in self.get("/api/v1/alerts")["alerts"]:
            if a["labels"]["alertname"] in names:
                out.setdefault(a["labels"]["alertname"], {})[a["labels"]["instance"]] = a["state"]
        return out

    def plugins(self):
        """web1 to web4's tallyports, their twins' kernels one, their relays
        by host, and what each host's state file holds, by host."""
        self.kernels = {WEB1: stack.Kernel(self.dir, **KERNEL),
                        WEB2: stack.Kernel(self.dir, **WEB2_KERNEL)}
        relays, self.daemon = {}, {}
        for host, args in ((WEB1, ["--integrity"]), (WEB2, []), (WEB3, ["--integrity"]),
                           (WEB4, [])):
            source = {v: k for k, v in TWIN.items()}.get(host, host)
            p = self.enterContext(stack.plugin(args=args, kernel=self.kernels[source],
                                               textfile=self.textfiles.get(host)))
            relays[host] = stack.Relay(p, host, self.statsd_ports.get(host))
            self.addCleanup(relays[host].close)
        return relays

    def feed(self, relay, values):
        host = relay.target[0]
        source = {v: k for k, v in TWIN.items()}.get(host, host)
        relay.plugin.write_state(stack.state(**self.daemon[source]))

    def test_each_fault_fires_for_its_host_and_clears(self):
        relays = self.plugins()
        every = list(relays.values())

        def set_web1(faulty):
            kernel, self.daemon[WEB1] = dict(KERNEL), dict(DAEMON)
            for k, state in (FAULTS.values() if faulty else ()):
                kernel.update(k)
                self.daemon[WEB1].update(state)
            self.kernels[WEB1].update(kernel)

        self.daemon[WEB2] = dict(WEB2_DAEMON)
        set_web1(faulty=False)
        rules = "tallyport_kernel_rules"
        # Long enough for web1's twelve rules to be what its last hour held.
        self.relay_until(every, self.feed, "web1's and web3's integrity gauges in Prometheus",
                         lambda: len(self.query("count_over_time(%s[8s]) > 6" % rules)) == 2)
        self.assertEqual(self.query(rules), {WEB1: 12.0, WEB3: 12.0})
        self.assertEqual(self.alerts(), {})

        set_web1(faulty=True)

        def all_firing():
            got = self.alerts()
            firing = all(got.get(name, {}).get(host) == "firing" for name in FAULTS
                         for host in (WEB1, WEB3))
            return got if firing else None

        self.assertEqual(self.relay_until(every, self.feed, "web1's and web3's alerts",
                                          all_firing, timeout=90),
                         {name: {WEB1: "firing", WEB3: "firing"} for name in FAULTS})

        set_web1(faulty=False)
        # The records lost clear last, once their ten minutes passed.
        self.relay_until(every, self.feed, "web1's alerts cleared", lambda: self.alerts() == {},
                         timeout=90)

    def test_a_kernel_that_does_not_answer_is_not_taken_for_one_that_says_no(self):
        watched = KERNEL_ZERO + (NOT_ANSWERING,)
        relays = self.plugins()
        every = list(relays.values())
        # web2's kernel gauges are 0 too, but it sends no integrity gauges;
        # web4's file has them, the kernel's answer.
        self.kernels[WEB2].set(**{"kernel.lost": 0, "kernel.backlog": 0})
        self.daemon.update({WEB1: dict(DAEMON), WEB2: dict(DAEMON)})
        started = time.monotonic()

        enabled = "tallyport_kernel_enabled"
        self.relay_until(every, self.feed, "web1's and web3's kernel gauges in Prometheus",
                         lambda: len(self.query("count_over_time(%s[8s]) > 6" % enabled)) == 2)
        self.assertEqual(self.alerts(watched), {})
        askers = [kernel_asker(relays[host].plugin) for host in (WEB1, WEB3)]

        def only_not_answering():
            got = self.alerts(watched)
            self.assertFalse(set(got) & set(KERNEL_ZERO), got)
            return got == {NOT_ANSWERING: {WEB1: "firing", WEB3: "firing"}}

        def held_long_enough():
            self.assertTrue(only_not_answering(), "%s no longer firing" % NOT_ANSWERING)
            return time.monotonic() > until

        held_from = {host: len(relays[host].sent) for host in (WEB1, WEB3)}
        for asker in askers:
            os.kill(asker, signal.SIGSTOP)
        try:
            self.relay_until(every, self.feed, "%s for web1 and web3" % NOT_ANSWERING,
                             only_not_answering, timeout=60)
            # Held on for twice the minute of the rules on a kernel 0.
            until = time.monotonic() + 2 * 60 / self.rules_speed
            self.relay_until(every, self.feed, "the hold to last", held_long_enough)
        finally:
            for asker in askers:
                os.kill(asker, signal.SIGCONT)
        for host, since in held_from.items():
            held = [answered(values) for values in relays[host].sent[since:]]
            # Only the tick asked before the stop may have had its answer.
            self.assertNotIn(True, held[1:], host)
            # Longer than any rule's look-back and "for" on a kernel gauge.
            self.assertGreater(len(held), 2 * 60 / self.rules_speed, host)

        self.relay_until(every, self.feed, "web1's kernel answering again, alerts cleared",
                         lambda: self.query(enabled) == {WEB1: 1.0, WEB3: 1.0}
                         and self.alerts(watched) == {}, timeout=60)
        # Not one evaluation had another of them pending or firing.
        history = self.get("/api/v1/query", query='max_over_time(ALERTS{alertname=~"%s"}[%ds])'
                           % ("|".join(watched), time.monotonic() - started + 5))["result"]
        self.assertEqual({(r["metric"]["alertname"], r["metric"]["instance"]) for r in history},
                         {(NOT_ANSWERING, WEB1), (NOT_ANSWERING, WEB3)})


if __name__ == "__main__":
    unittest.main()
