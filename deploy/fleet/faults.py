# SPDX-License-Identifier: Apache-2.0
"""The faults of the fleet simulation, in the one table that both ends
read: host.py gives each, and the judging (and its test) holds the alerts
and the totals to what the table says of it. A fault is a row here and
its doing in host.py; each is given to a host of each path, collectd's and
node_exporter's."""

import collections

# name: as --faults and host.py know it; what: what it does to its host;
# alerts: those that must fire for its host, and for no other, while it
# lasts; quiet_for: for a fault that must make none fire, the alert it is
# held for as long as that alert takes to fire; loses_counts: why its
# host's totals in Prometheus fall short of the events written, by
# design, by the path of the host ({} when they must be whole).
Fault = collections.namedtuple("Fault", "name what alerts quiet_for loses_counts")
# The paths a host reports through: its collectd, or its node_exporter
# serving tallyport's --textfile.
PATHS = ("collectd", "node")
# The unfinished interval, which tallyport sends nor writes at a stop.
UNFINISHED = "the stopped tallyport held those of its unfinished interval"
RESTARTED = "the file of a tallyport started again counts its totals from 0"

FAULTS = {f.name: f for f in (
    Fault("space", "free space under the threshold", {"AuditLogSpaceLow"}, None, {}),
    Fault("queue", "plugin queue depth high", {"AuditdPluginQueueFilling"}, None, {}),
    Fault("surge", "a failed-login surge", {"FailedLoginSurge"}, None, {}),
    Fault("anomaly", "anomaly events", {"AuditAnomalyEvents"}, None, {}),
    Fault("tallyport", "tallyport killed, not restarted", {"TallyportNotReporting"}, None,
          {"collectd": UNFINISHED, "node": RESTARTED}),
    Fault("stopped", "tallyport stopped (SIGTERM), not restarted", {"TallyportNotReporting"},
          None, {"collectd": UNFINISHED, "node": RESTARTED}),
    Fault("hung", "tallyport hung (SIGSTOP), then let go on", {"TallyportNotReporting"}, None,
          {}),
    Fault("collector", "its collectd or node_exporter killed", {"TallyportNotReporting"}, None,
          {"collectd": "a collectd started again counts its totals from 0"}),
    Fault("cut-off", "cut off from Prometheus", {"TallyportNotReporting"}, None, {}),
    Fault("loss", "20% packet loss on its link", set(), "TallyportNotReporting", {}),
)}


def expected_alerts(given):
    """{(alert, host): fault} of the alerts that given, {host: fault},
    must fire."""
    return {(alert, host): fault for host, fault in given.items()
            for alert in FAULTS[fault].alerts}
