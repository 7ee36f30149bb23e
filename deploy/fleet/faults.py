# SPDX-License-Identifier: Apache-2.0
"""The faults of the fleet simulation, in the one table that both ends
read: host.py gives each, and the judging (and its test) holds the alerts
and the totals to what the table says of it. A fault is a row here and
its doing in host.py."""

import collections

# name: as --faults and host.py know it; what: what it does to its host;
# alerts: those that must fire for its host, and for no other, while it
# lasts; quiet_for: for a fault that must make none fire, the alert it is
# held for as long as that alert takes to fire; loses_counts: why its
# host's totals in Prometheus fall short of the events written, by
# design, or None when they must be whole.
Fault = collections.namedtuple("Fault", "name what alerts quiet_for loses_counts")

FAULTS = {f.name: f for f in (
    Fault("space", "free space under the threshold", {"AuditLogSpaceLow"}, None, None),
    Fault("queue", "plugin queue depth high", {"AuditdPluginQueueFilling"}, None, None),
    Fault("surge", "a failed-login surge", {"FailedLoginSurge"}, None, None),
    Fault("anomaly", "anomaly events", {"AuditAnomalyEvents"}, None, None),
    Fault("tallyport", "tallyport killed, not restarted", {"TallyportNotReporting"}, None,
          "the killed tallyport held those of its unfinished interval"),
    Fault("collectd", "collectd killed", {"TallyportNotReporting"}, None,
          "a collectd started again counts its totals from 0"),
    Fault("cut-off", "cut off from Prometheus", {"TallyportNotReporting"}, None, None),
    Fault("loss", "20% packet loss on its link", set(), "TallyportNotReporting", None),
)}


def expected_alerts(given):
    """{(alert, host): fault} of the alerts that given, {host: fault},
    must fire."""
    return {(alert, host): fault for host, fault in given.items()
            for alert in FAULTS[fault].alerts}
