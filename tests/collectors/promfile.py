# SPDX-License-Identifier: Apache-2.0
"""tallyport's file for node_exporter (--textfile), DIR/tallyport.prom, as
the tests write it for a host that reports through node_exporter: a writer
that turns the datagrams' values into the file's families
(sandbox/families.py), in their order.

So a test gives a host on this path the same values as a host on
collectd's and asks the same queries of both. The counters of the file are
running totals since the plugin started, the gauges the tick's values, a
gauge not sampled left out; the free space and the daemon's space settings
in bytes, the kernel's wait times in seconds.
"""

import os
import time

from sandbox.families import (BREAKDOWN, INTEGRITY, INTERVAL, JIFFIES, MAIN, MEBIBYTES, PEAK,
                              TIMESTAMP)

# Its clock_getres() is the kernel's tick length.
CLOCK_MONOTONIC_COARSE = 6


def escaped(value):
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def sample(family, labels, value):
    inner = ",".join('%s="%s"' % (k, escaped(v)) for k, v in labels.items())
    return "%s%s %r\n" % (family, "{%s}" % inner if inner else "", value)


class Writer:
    """A host's tallyport writing its file into directory every tick, as
    the plugin that started at the first tick would: write(values) for the
    tick's datagram values, by name (the thirteen, and the integrity gauges
    if given), absent the names not sampled at that tick, breakdown the
    tick's (peak, {dimension: (names, other, none)}) with the real values
    as names, as sandbox.parse_breakdown gives them (the file keeps each
    value's running total from the tick it was first counted)."""

    def __init__(self, directory, interval):
        self.path = os.path.join(directory, "tallyport.prom")
        self.interval = interval
        self.totals = {}
        self.tick_length = time.clock_getres(CLOCK_MONOTONIC_COARSE)

    def add(self, key, count):
        self.totals[key] = self.totals.get(key, 0) + count
        return self.totals[key]

    def write(self, values, absent=(), breakdown=None, now=None):
        families = {}

        def put(family, kind, labels, value):
            families.setdefault(family, (kind, []))[1].append(sample(family, labels, value))

        integrity = INTEGRITY if "kernel.enabled" in values else []
        for name, family, labels, kind in MAIN[:8]:
            put(family, kind, labels, self.add(name, values[name]))
        for name, family, labels, kind in MAIN[8:] + integrity:
            if name in absent:
                continue
            value = values[name]
            if name in MEBIBYTES:
                value *= 1048576
            elif name in JIFFIES:
                value *= self.tick_length
            put(family, kind, labels, value)
        put(TIMESTAMP, "gauge", {}, time.time() if now is None else now)
        put(INTERVAL, "gauge", {}, self.interval)
        if breakdown is not None:
            peak, dims = breakdown
            if "kernel.backlog_peak" not in absent:
                put(PEAK, "gauge", {}, peak)
            for dim, family, label in BREAKDOWN:
                names, other, none = dims[dim]
                for value, count in names.items():
                    self.add((family, label, value), count)
                for bucket, count in (("other", other), ("none", none)):
                    self.add((family, "bucket", bucket), count)
            # A value once named keeps its running total in every file after.
            for key, total in self.totals.items():
                if isinstance(key, tuple):
                    family, label, value = key
                    put(family, "counter", {label: value}, total)
        text = "".join("# HELP %s %s\n# TYPE %s %s\n%s" % (f, "tallyport's " + f[10:], f, kind,
                                                             "".join(lines))
                       for f, (kind, lines) in families.items())
        temporary = os.path.join(os.path.dirname(self.path), ".tallyport.prom.tmp")
        with open(temporary, "w") as f:
            f.write(text)
        os.rename(temporary, self.path)
        return text
