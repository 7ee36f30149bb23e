# SPDX-License-Identifier: Apache-2.0
"""The fleet run, phase by phase: starts Prometheus and the hosts, waits
until every host's series are in Prometheus, runs the fleet healthy for a
while and measures what each part costs, gives each chosen fault to a host
of its own and holds it until its alerts fire, removes the faults and waits
for the alerts to clear, stops the writers and gathers each host's totals
for the judging. Whatever happens, every host and Prometheus are stopped."""

import os
import signal
import time

import alerts
import central
import footprint
import hostlink
import switch
from alerts import POLL
from faults import FAULTS, PATHS, expected_alerts
from judge import SERIES, Observed, judge, series_named
from sandbox import families, prometheus
from sandbox.records import COUNTERS

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def catch_signals():
    """From now on a signal that would end the run ends it in order."""
    for sig in SIGNALS:
        signal.signal(sig, on_signal)


def ignore_signals():
    """The run is stopping: nothing interrupts that."""
    for sig in SIGNALS:
        signal.signal(sig, signal.SIG_IGN)


def progress(text):
    print(text, flush=True)


def counter_totals():
    """{host: {counter: its total}} in Prometheus, by the datagram's names."""
    totals = {}
    for name in COUNTERS:
        for host, value in prometheus.by_instance(central.URL, families.selector(name)).items():
            totals.setdefault(host, {})[name] = value
    return totals


def series_per_host():
    """{host: how many of tallyport's series Prometheus holds of it}."""
    return prometheus.by_instance(central.URL, 'count by (instance) ({__name__=~"tallyport_.+"})')


def record_pids(path, server, links):
    """Every process of the run now, for the check that none stays."""
    pids = [os.getpid(), server.proc.pid]
    for h, s in hostlink.exchange(links, {"do": "status"}, 30).items():
        pids += [h.proc.pid, s["collector"]] + s["tallyport"]
    switch.record_pids(path, pids)


def assign_faults(faults, links):
    """Each fault to a host of its own on each path, spread over the
    fleet; the hosts given one."""
    chosen = []
    for path in PATHS:
        mine = [h for h in links if h.path == path]
        for k, fault in enumerate(faults if mine else ()):
            h = mine[int((k + 0.5) * len(mine) / len(faults))]
            h.fault = fault
            chosen.append(h)
    return chosen


def arrival(paths, args, checks, started):
    """Waits until every host's series are in Prometheus, or long past when
    they should be."""
    deadline = time.monotonic() + 4 * (args.interval + args.scrape) + 60
    while True:
        present = series_per_host()
        whole = sum(1 for n, path in paths.items() if present.get(n) == SERIES[path])
        if whole == len(paths) or time.monotonic() > deadline:
            break
        time.sleep(POLL)
    checks.append(("every host's series in Prometheus (%s)" % series_named(),
                   whole == len(paths), "%d/%d hosts" % (whole, len(paths))))
    progress("fleet: %d/%d hosts reporting after %.0f s"
             % (whole, len(paths), time.monotonic() - started))


def healthy(links, server, watch, args):
    """The fleet healthy for the minutes asked: nothing may fire. What each
    part cost meanwhile."""
    first = footprint.snapshot(links, server)
    end = time.monotonic() + args.minutes * 60
    while time.monotonic() < end:
        watch.poll(set(), "healthy")
        time.sleep(min(POLL, max(0.0, end - time.monotonic())))
    last = footprint.snapshot(links, server)
    progress("fleet: healthy for %.0f s, measured" % (last["at"] - first["at"]))
    return footprint.costs(first, last, args)


def faults_on(faulted, expected, watch, bounds):
    """Gives each fault until its alerts fire, or as long as they may take;
    a fault that must make none fire is held as long as its alert would
    take. Returns when they were given."""
    quiet = [FAULTS[h.fault].quiet_for for h in faulted if FAULTS[h.fault].quiet_for]
    hold = max([bounds[a][0] for a, _ in expected] + [bounds[a][0] for a in quiet] + [0])
    on = time.monotonic()
    for h in faulted:
        hostlink.exchange([h], {"do": "fault", "name": h.fault, "on": True}, 30)
    progress("fleet: faults on: %s" % ", ".join("%s %s" % (h.name, h.fault) for h in faulted))
    while True:
        now = watch.poll(expected, "faults")
        if all(k in watch.first for k in expected) and (not quiet or now - on >= hold) or \
                now - on > hold:
            return on
        time.sleep(POLL)


def faults_off(faulted, expected, watch, bounds, on):
    """Removes the faults and waits until their alerts clear, or as long as
    they may take. Returns when they were removed and {(alert, host): since
    when it has been gone}."""
    off = time.monotonic()
    for h in faulted:
        hostlink.exchange([h], {"do": "fault", "name": h.fault, "on": False}, 60)
    progress("fleet: faults off after %.0f s" % (off - on))
    limit = max([bounds[a][1] for a, _ in expected] or [0])
    cleared = {}
    while True:
        now = watch.poll(expected, "clearing")
        for k in expected:
            if k not in watch.now:
                cleared.setdefault(k, now)
            else:
                cleared.pop(k, None)
        if len(cleared) == len(expected) or now - off > limit:
            break
        time.sleep(POLL)
    progress("fleet: alerts cleared after %.0f s" % (time.monotonic() - off))
    return off, cleared


def run(args, result):
    """The whole run; adds to result what it found and its checks."""
    os.makedirs(switch.WORK)
    switch.make_switch()
    result["notes"] += hostlink.fixture_check()
    started = time.monotonic()
    paths = {hostlink.name_of(n): hostlink.path_of(n, args.hosts, args.node_hosts)
             for n in range(1, args.hosts + 1)}
    server = central.start(paths, args.scrape if args.scrape != args.shipped[0] else None)
    links = []
    try:
        links += hostlink.start_hosts(args)
        if args.pids:
            record_pids(args.pids, server, links)
        progress("fleet: %d hosts up in %.0f s" % (len(links), time.monotonic() - started))
        rules = alerts.loaded_rules()
        bounds = alerts.bounds(args, rules)
        watch = alerts.Watch({a for a, r in rules.items() if r["kernel"]})
        arrival(paths, args, result["checks"], started)
        result["costs"] = healthy(links, server, watch, args)

        faulted = assign_faults(args.faults, links)
        given = {h.name: h.fault for h in faulted}
        expected = expected_alerts(given)
        quiet = {FAULTS[f].quiet_for for f in args.faults if FAULTS[f].quiet_for}
        for a in {a for a, _ in expected} | quiet:
            if a not in rules:
                raise RuntimeError("the shipped rules have no alert %s" % a)
        on = faults_on(faulted, expected, watch, bounds)
        off, cleared = faults_off(faulted, expected, watch, bounds, on)

        # The writers stop; once the last of it is through, every total.
        hostlink.exchange(links, {"do": "quiet"}, 30)
        time.sleep(2 * args.interval + 2 * args.scrape + POLL)
        watch.poll(set(), "quiet")
        totals = counter_totals()
        status = hostlink.exchange(links, {"do": "status"}, 30)
        up = {h: prometheus.by_instance(central.URL,
                                        'avg_over_time(up{instance="%s"}[%ds])'
                                        % (h, max(60, int(off - on)))).get(h)
              for h, f in given.items() if FAULTS[f].quiet_for}
        judge(Observed(given=given, paths=paths, bounds=bounds, on=on, off=off, first=watch.first,
                       cleared=cleared, unexpected=watch.unexpected, kernel=watch.kernel,
                       up_share=up, status={h.name: status[h] for h in links},
                       totals=totals, series=series_per_host()), result)
        result["seconds"] = round(time.monotonic() - started)
    finally:
        ignore_signals()
        progress("fleet: stopping")
        hostlink.stop_hosts(links)
        central.stop(server)
