# SPDX-License-Identifier: Apache-2.0
"""The alerts on the integrity gauges, and on the gauges that no other test
makes fire, in the real Prometheus: web1's tallyport runs with --integrity,
web2's without, both through collectd; web3 and web4 report the same values
through node_exporter, as the file that tallyport writes of them. Each fault
of web1 fires its alert for web1 and web3 alone and clears once healed;
web2 and web4 get none of them, nor the backlog and free-space alerts at
values that are faults only against web1's own backlog_limit and space_left.

The rules run as shipped on a clock twelve times faster (stack.quicker_rules),
so that their minutes of "for" and of look-back take seconds.

The kernel's values are this host's, so the relays put the test's in
their place; the daemon's come from the state file tallyport reads. A kernel
that does not answer is the real one: web1's kernel asker is stopped.
"""

import os
import signal
import socket
import time
import unittest

import sandbox
import stack
from sandbox import processes

HOSTS = stack.Fleet.HOSTS
WEB1, WEB2 = HOSTS
# Through node_exporter: web3 as web1, web4 as web2.
WEB3, WEB4 = "127.0.0.3", "127.0.0.4"
TWIN = {WEB1: WEB3, WEB2: WEB4}

# web1 healthy: its kernel as the relay sends it (this host's own may lose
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
    sends every kernel gauge as 0 where it had none, and a kernel that
    answers has some gauge above 0 (this host's backlog_limit, at least)."""
    return any(v for name, v in values.items() if name.startswith("kernel."))


class AnsweredRelay(stack.Relay):
    """A Relay that sends web1's healthy kernel in place of this host's at
    each tick where tallyport had the kernel's answer, and what tallyport
    sent at the others."""

    def take(self):
        data = self.plugin.collector.recv(65536, socket.MSG_PEEK)
        self.override = dict(KERNEL) if answered(sandbox.parse_datagram(data)) else {}
        return super().take()


def write_twin(case, relay, values):
    """The tick's file of the host that reports through node_exporter what
    relay's host sends: the kernel gauges left out where tallyport had no
    answer from the kernel, as the file does. (Without the integrity gauges
    the datagram cannot tell; this host's kernel answers.)"""
    unanswered = "kernel.enabled" in values and not answered(values)
    kernel = [n for n in values if n.startswith("kernel.")] if unanswered else ()
    case.files[TWIN[relay.target[0]]].write(values, absent=kernel)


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
                write_twin(self, relay, values)
                relay.plugin.write_state(stack.state(**daemon[relay.target[0]]))

            set_web1(faulty=False)
            both = list(relays.values())
            rules = "tallyport_kernel_rules"
            # Long enough for web1's twelve rules to be what its last hour held.
            self.relay_until(both, feed, "web1's and web3's integrity gauges in Prometheus",
                             lambda: len(self.query("count_over_time(%s[8s]) > 6" % rules)) == 2)
            self.assertEqual(self.query(rules), {WEB1: 12.0, WEB3: 12.0})
            self.assertEqual(self.alerts(), {})

            set_web1(faulty=True)

            def all_firing():
                got = self.alerts()
                firing = all(got.get(name, {}).get(host) == "firing" for name in FAULTS
                             for host in (WEB1, WEB3))
                return got if firing else None

            self.assertEqual(self.relay_until(both, feed, "web1's and web3's alerts", all_firing,
                                              timeout=90),
                             {name: {WEB1: "firing", WEB3: "firing"} for name in FAULTS})

            set_web1(faulty=False)
            # The records lost clear last, once their ten minutes passed.
            self.relay_until(both, feed, "web1's alerts cleared", lambda: self.alerts() == {},
                             timeout=90)

    def test_a_kernel_that_does_not_answer_is_not_taken_for_one_that_says_no(self):
        watched = KERNEL_ZERO + (NOT_ANSWERING,)
        with stack.plugin(args=["--integrity"]) as web1, stack.plugin() as web2:
            relays = [AnsweredRelay(web1, WEB1, self.statsd_ports[WEB1]),
                      stack.Relay(web2, WEB2, self.statsd_ports[WEB2])]
            for relay in relays:
                self.addCleanup(relay.close)
            # web2's kernel gauges are 0 too, but it sends no integrity gauges;
            # web4's file has them, the kernel's answer.
            relays[1].override = {"kernel.lost": 0, "kernel.backlog": 0}
            started = time.monotonic()

            def feed(relay, values):
                write_twin(self, relay, values)
                relay.plugin.write_state(stack.state(**DAEMON))

            enabled = "tallyport_kernel_enabled"
            self.relay_until(relays, feed, "web1's and web3's kernel gauges in Prometheus",
                             lambda: len(self.query("count_over_time(%s[8s]) > 6" % enabled)) == 2)
            self.assertEqual(self.alerts(watched), {})

            # The kernel asker: the state reader's child, the plugin's child.
            reader = processes.children(web1.proc.pid)
            self.assertEqual(len(reader), 1, "the plugin's children")
            asker = processes.children(reader[0])
            self.assertEqual(len(asker), 1, "the state reader's children")

            def only_not_answering():
                got = self.alerts(watched)
                self.assertFalse(set(got) & set(KERNEL_ZERO), got)
                return got == {NOT_ANSWERING: {WEB1: "firing", WEB3: "firing"}}

            def held_long_enough():
                self.assertTrue(only_not_answering(), "%s no longer firing" % NOT_ANSWERING)
                return time.monotonic() > until

            held_from = len(relays[0].sent)
            os.kill(asker[0], signal.SIGSTOP)
            try:
                self.relay_until(relays, feed, "%s for web1 and web3" % NOT_ANSWERING,
                                 only_not_answering, timeout=60)
                # Held on for twice the minute of the rules on a kernel 0.
                until = time.monotonic() + 2 * 60 / self.rules_speed
                self.relay_until(relays, feed, "the hold to last", held_long_enough)
            finally:
                os.kill(asker[0], signal.SIGCONT)
            held = [answered(values) for values in relays[0].sent[held_from:]]
            # Only the tick asked before the stop may have had its answer.
            self.assertNotIn(True, held[1:])
            # Longer than any rule's look-back and "for" on a kernel gauge.
            self.assertGreater(len(held), 2 * 60 / self.rules_speed)

            self.relay_until(relays, feed, "web1's kernel answering again, alerts cleared",
                             lambda: self.query(enabled) == {WEB1: 1.0, WEB3: 1.0}
                             and self.alerts(watched) == {}, timeout=60)
            # Not one evaluation had another of them pending or firing.
            history = self.get("/api/v1/query", query='max_over_time(ALERTS{alertname=~"%s"}[%ds])'
                               % ("|".join(watched), time.monotonic() - started + 5))["result"]
            self.assertEqual({(r["metric"]["alertname"], r["metric"]["instance"]) for r in history},
                             {(NOT_ANSWERING, WEB1), (NOT_ANSWERING, WEB3)})


if __name__ == "__main__":
    unittest.main()
