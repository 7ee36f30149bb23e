# SPDX-License-Identifier: Apache-2.0
"""Runs tallyport in a private mount namespace, so that nothing of the
host's is touched: on its own as the audit daemon would run it (Plugin), or
as the plugin of the real `auditd -n` (Auditd). Both stand on one tree
(sandbox/namespace.py): temporary directories over /etc/audit, /run and
/dev, our own /dev/log, and a StatsD collector on loopback.

Where the real daemon cannot run, as for the many hosts of the fleet
simulation (deploy/fleet/), sandbox/standin.py plays the daemon's part for
one tallyport, with the captured streams of tests/fixtures cut into events
and counted by sandbox/records.py; sandbox/collectors.py configures collectd
and Prometheus from the shipped files under deploy/, and sandbox/prometheus.py
runs Prometheus on them and reads its API.

Everything that uses it (the Python test suites, scripts/try-it and the
benchmarks under bench/) imports it as the top-level package `sandbox`,
`from sandbox import Plugin`, with the repository root on PYTHONPATH: the
ctest registration (tests/CMakeLists.txt) and each launcher put it there.
"""

from sandbox.auditd import (AUDIT_ANOM_LOGIN_FAILURES, AUDIT_RESP_ANOMALY, AUDIT_USER,
                            AUDIT_USER_AUTH, AUDIT_USER_CMD, AUDIT_USER_LOGIN, LOCK_PATH, Auditd,
                            Unavailable, events_in_log, free_kernel_status, kernel_status,
                            record_type, running_auditd, take_lock, type_number)
from sandbox.namespace import (BREAKDOWN_DIMENSIONS, INTEGRITY_METRICS, METRICS, ROOT,
                               default_binary, ends_breakdown, is_main_datagram, parse_breakdown,
                               parse_datagram, tallyport_conf)
from sandbox.plugin import Plugin
from sandbox.processes import children, proc_status, reap, running, tasks, wait_gone

__all__ = [
    "AUDIT_ANOM_LOGIN_FAILURES", "AUDIT_RESP_ANOMALY", "AUDIT_USER", "AUDIT_USER_AUTH",
    "AUDIT_USER_CMD", "AUDIT_USER_LOGIN", "BREAKDOWN_DIMENSIONS", "INTEGRITY_METRICS", "LOCK_PATH",
    "METRICS", "ROOT", "Auditd", "Plugin", "Unavailable", "children", "default_binary",
    "ends_breakdown", "events_in_log", "free_kernel_status", "is_main_datagram", "kernel_status",
    "parse_breakdown", "parse_datagram", "proc_status", "reap", "record_type", "running",
    "running_auditd", "take_lock", "tallyport_conf", "tasks", "type_number", "wait_gone",
]
