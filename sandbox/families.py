# SPDX-License-Identifier: Apache-2.0
"""tallyport's names in Prometheus: the families of its file for
node_exporter (--textfile, tallyport(8)), which the collectd job of the
shipped prometheus.yml also gives collectd's series, each with the
datagram name it stands for.
"""

# (datagram name, family, labels, type)
MAIN = [
    ("events.total_count", "tallyport_events_total", {}, "counter"),
    ("events.total_failed", "tallyport_failed_events_total", {}, "counter"),
    ("events.avc_count", "tallyport_avc_events_total", {}, "counter"),
    ("events.fanotify_count", "tallyport_fanotify_events_total", {}, "counter"),
    ("events.logins_success", "tallyport_logins_total", {"result": "success"}, "counter"),
    ("events.logins_failed", "tallyport_logins_total", {"result": "failed"}, "counter"),
    ("events.anomaly_count", "tallyport_anomaly_events_total", {}, "counter"),
    ("events.response_count", "tallyport_response_events_total", {}, "counter"),
    ("kernel.lost", "tallyport_kernel_lost_records_total", {}, "counter"),
    ("kernel.backlog", "tallyport_kernel_backlog_records", {}, "gauge"),
    ("auditd.free_space", "tallyport_auditd_log_free_bytes", {}, "gauge"),
    ("auditd.plugin_current_depth", "tallyport_auditd_plugin_queue_depth", {}, "gauge"),
    ("auditd.plugin_max_depth", "tallyport_auditd_plugin_queue_max_depth", {}, "gauge"),
]
INTEGRITY = [
    ("kernel.enabled", "tallyport_kernel_enabled", {}, "gauge"),
    ("kernel.failure", "tallyport_kernel_failure_mode", {}, "gauge"),
    ("kernel.backlog_limit", "tallyport_kernel_backlog_limit_records", {}, "gauge"),
    ("kernel.rate_limit", "tallyport_kernel_rate_limit_records_per_second", {}, "gauge"),
    ("kernel.backlog_wait_time", "tallyport_kernel_backlog_wait_time_seconds", {}, "gauge"),
    ("kernel.backlog_wait_time_actual", "tallyport_kernel_backlog_wait_time_actual_seconds_total",
     {}, "counter"),
    ("kernel.daemon_connected", "tallyport_kernel_daemon_connected", {}, "gauge"),
    ("kernel.rules", "tallyport_kernel_rules", {}, "gauge"),
    ("auditd.space_left", "tallyport_auditd_space_left_bytes", {}, "gauge"),
    ("auditd.admin_space_left", "tallyport_auditd_admin_space_left_bytes", {}, "gauge"),
    ("auditd.logging_suspended", "tallyport_auditd_logging_suspended", {}, "gauge"),
    ("auditd.space_action_performed", "tallyport_auditd_space_action_performed", {}, "gauge"),
    ("auditd.admin_space_action_performed", "tallyport_auditd_admin_space_action_performed", {},
     "gauge"),
    ("auditd.disk_error", "tallyport_auditd_disk_error", {}, "gauge"),
    ("auditd.plugin_queue_size", "tallyport_auditd_plugin_queue_size", {}, "gauge"),
    ("auditd.plugin_queue_overflow", "tallyport_auditd_plugin_queue_overflowed", {}, "gauge"),
    ("auditd.plugin_queueing_suspended", "tallyport_auditd_plugin_queueing_suspended", {},
     "gauge"),
]
# The datagram's breakdown dimension, its family and the label of its values.
BREAKDOWN = [
    ("events.by_key", "tallyport_events_by_key_total", "key"),
    ("events.by_syscall", "tallyport_events_by_syscall_total", "syscall"),
    ("events.by_exe", "tallyport_events_by_exe_total", "exe"),
    ("events.by_node", "tallyport_events_by_node_total", "node"),
    ("records.by_type", "tallyport_records_by_type_total", "type"),
]
PEAK = "tallyport_kernel_backlog_peak_records"
TIMESTAMP = "tallyport_last_report_timestamp_seconds"
INTERVAL = "tallyport_report_interval_seconds"
# Sent in MB, written in bytes.
MEBIBYTES = {"auditd.free_space", "auditd.space_left", "auditd.admin_space_left"}


def selector(name):
    """The PromQL selector of a datagram name's series, of the main values
    and the integrity gauges."""
    for datagram, family, labels, _ in MAIN + INTEGRITY:
        if datagram == name:
            return family + ("{%s}" % ",".join('%s="%s"' % kv for kv in labels.items())
                             if labels else "")
    raise KeyError(name)
