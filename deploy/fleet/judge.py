# SPDX-License-Identifier: Apache-2.0
"""The fleet's verdict: what the run saw, held to the table of faults and
to the bounds the rules allow. It asks nothing of Prometheus or the hosts:
the run gathers all it needs into one Observed as it goes."""

import dataclasses

from faults import FAULTS, expected_alerts
from sandbox.namespace import METRICS

# tallyport's series of a host in Prometheus, by its path: the file adds
# its tick's time and its interval.
SERIES = {"collectd": len(METRICS), "node": len(METRICS) + 2}


@dataclasses.dataclass
class Observed:
    """What a run saw. Times are time.monotonic(); host names as the
    instance label has them."""

    given: dict          # host -> the fault given to it
    paths: dict          # host -> the path it reports through
    bounds: dict         # alert -> (fire, clear): the latest it may, in s
    on: float            # when the faults were given
    off: float           # when they were removed
    first: dict          # (alert, host) -> first time seen firing
    cleared: dict        # (alert, host) -> since when it has been gone
    unexpected: dict     # (alert, host) fired unasked -> the phase it did
    kernel: dict         # alert on the one kernel's gauges -> hosts it fired for
    up_share: dict       # host given a fault that must stay quiet -> its scrapes up
    status: dict         # host -> its last status (host.py), in host order
    totals: dict         # host -> {counter: its total in Prometheus}
    series: dict         # host -> its series in Prometheus at the end


def series_named():
    return ", ".join("%d through %s" % (n, path) for path, n in SERIES.items())


def rounded(value):
    return "-" if value is None else "%.0f" % value


def judge(seen, result):
    """Adds to result the checks, each (name, ok, what was found), and the
    figures the table shows."""
    checks = result["checks"]
    rows = []
    for (alert, host), fault in sorted(expected_alerts(seen.given).items()):
        fire, clear = seen.bounds[alert]
        at = seen.first.get((alert, host))
        fired = None if at is None or at < seen.on else at - seen.on
        gone = seen.cleared.get((alert, host))
        gone = None if gone is None else gone - seen.off
        rows.append({"alert": alert, "host": host, "path": seen.paths[host], "fault": fault,
                     "fired_s": fired, "fire_bound_s": fire, "cleared_s": gone,
                     "clear_bound_s": clear})
        checks.append(("%s fires for %s (%s)" % (alert, host, fault),
                       fired is not None and fired <= fire,
                       "after %s s, bound %.0f s" % (rounded(fired), fire)))
        checks.append(("%s clears for %s" % (alert, host),
                       gone is not None and gone <= clear,
                       "after %s s, bound %.0f s" % (rounded(gone), clear)))
    result["alerts"] = rows
    # The kernel gauges are this machine's one kernel's, on every host: an
    # alert on them says what that kernel did (other work on the machine
    # loses records too), not what a host did, so it is shown, not judged.
    result["kernel_alerts"] = {a: sorted(i) for a, i in seen.kernel.items()}
    unexpected = sorted(seen.unexpected.items())
    result["unexpected"] = [{"alert": a, "host": i, "phase": p} for (a, i), p in unexpected]
    checks.append(("no alert for a host not given its fault", not unexpected,
                   ", ".join("%s %s (%s)" % (a, i, p) for (a, i), p in unexpected) or "none"))
    # The table gives one fault that must make nothing fire: packet loss.
    if seen.up_share:
        result["loss_host_up"] = next(iter(seen.up_share.values()))

    # tallyport asks for the state file at every tick; a stand-in that saw
    # no SIGCONT served the gauges of its first state file only.
    deaf = [h for h, s in seen.status.items() if s["sigconts"] == 0]
    checks.append(("every host's state file rewritten on SIGCONT", not deaf,
                   ", ".join(deaf[:5]) or "%d hosts, %d times each or more"
                   % (len(seen.status), min(s["sigconts"] for s in seen.status.values()))))
    whole = [h for h in seen.status if seen.series.get(h) == SERIES[seen.paths[h]]]
    checks.append(("every host's series at the end (%s)" % series_named(),
                   len(whole) == len(seen.status), "%d/%d hosts" % (len(whole), len(seen.status))))
    short = {}
    lost = {}
    for host, s in seen.status.items():
        written = s["written"]
        got = seen.totals.get(host, {})
        fault = seen.given.get(host)
        if fault is not None and seen.paths[host] in FAULTS[fault].loses_counts:
            lost[host] = {k: v - int(got.get(k, 0)) for k, v in written.items()}
            lost[host].update(fault=fault, path=seen.paths[host])
            continue
        differ = {k: (int(got.get(k, -1)), v) for k, v in written.items() if got.get(k) != v}
        if differ:
            short[host] = differ
    checks.append(("every counter's total in Prometheus = the events written",
                   not short,
                   "%d hosts whole" % (len(seen.status) - len(short) - len(lost)) +
                   ("; differ (Prometheus, written): %s" % dict(list(short.items())[:3])
                    if short else "")))
    result["lost_by_design"] = lost
    result["events_written"] = sum(s["written"]["events.total_count"]
                                   for s in seen.status.values())
