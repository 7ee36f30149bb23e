# SPDX-License-Identifier: Apache-2.0
"""The fleet's alerts: what the shipped rules are once Prometheus has
loaded them, the latest each may fire and clear on this run's intervals,
and what fires when, polled across the whole run."""

import re
import time

import central
from sandbox import families, prometheus

# How often the run asks what fires.
POLL = 2.0


def loaded_rules():
    """{alert: {"for", "age", "lookback", "keep", "kernel"}} of
    the rules Prometheus loaded from the shipped file. age: the largest age
    of a sample, time() - timestamp(...) or time() - a timestamp's value,
    that the expression still takes for fresh, which a silent host must
    pass before the for: starts; lookback: every range of the expression
    added up, the longest a value can keep it true; kernel: the rule reads
    only kernel gauges (and the file's interval, which tells the path
    alone), which are this machine's kernel's on every host."""
    rules = {}
    for rule in prometheus.alerting_rules(central.URL):
        q = rule["query"]
        names = set(re.findall(r"\b(tallyport_[a-z_]+)", q)) - {families.INTERVAL}
        rules[rule["name"]] = {
            "for": float(rule.get("duration", 0)),
            "age": max([float(n) for n in re.findall(
                r"time\(\)\s*-\s*[a-z_(]+\)?\s*<=?\s*(\d+(?:\.\d+)?)", q)] or [0]),
            "lookback": sum(prometheus.seconds(r.split(":")[0])
                            for r in re.findall(r"\[([^\]]+)\]", q)),
            "keep": float(rule.get("keepFiringFor", 0) or 0),
            "kernel": bool(names) and all(n.startswith("tallyport_kernel_") for n in names),
        }
    return rules


def bounds(args, rules):
    """{alert: (fire, clear)}: the latest the alert may fire after its fault
    is given, and clear after it is removed. A value takes one tallyport
    interval, one collectd interval and one scrape to be in Prometheus, then
    one evaluation; add one more scrape and one poll. A rule fires that much
    after its for: (and the age it allows a sample), and clears that much
    after its look-back."""
    path = 2 * args.interval + 2 * args.scrape + args.evaluation + POLL
    return {a: (r["for"] + r["age"] + path, r["lookback"] + r["keep"] + path)
            for a, r in rules.items()}


class Watch:
    """What fires when, polled every POLL seconds across the whole run.
    kernel_wide: the alerts on the one kernel's gauges, shown, not judged."""

    def __init__(self, kernel_wide):
        self.kernel_wide = kernel_wide
        self.first = {}       # (alert, instance) -> first time seen firing
        self.unexpected = {}  # (alert, instance) -> the phase it fired in
        self.kernel = {}      # alert -> instances it fired for
        self.now = set()

    def poll(self, expected, phase):
        """Notes what fires now; expected: the (alert, instance) that may.
        Returns the time it asked."""
        now = time.monotonic()
        self.now = prometheus.firing(central.URL)
        for key in self.now:
            self.first.setdefault(key, now)
            alert, instance = key
            if alert in self.kernel_wide:
                self.kernel.setdefault(alert, set()).add(instance)
            elif key not in expected:
                self.unexpected.setdefault(key, phase)
        return now
