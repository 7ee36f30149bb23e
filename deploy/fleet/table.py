# SPDX-License-Identifier: Apache-2.0
"""The fleet's result as the table the run prints: the checks, the alerts
against their bounds, and what each part cost."""

from faults import FAULTS
from judge import rounded

COLLECTORS = {"collectd": "collectd", "node": "node_exporter"}


def table(result, args):
    c = result.get("costs", {})
    out = ["", "fleet: %d hosts (%d through node_exporter), tallyport and collectd every %d s, "
               "scrape every %d s, evaluation every %d s, %.1f events/s a host, %s s healthy"
           % (args.hosts, args.node_hosts, args.interval, args.scrape, args.evaluation, args.rate,
              c.get("window_s", "-")), ""]
    out.append("%-72s %-5s %s" % ("check", "", "found"))
    for name, ok, found in result["checks"]:
        out.append("%-72s %-5s %s" % (name, "ok" if ok else "FAIL", found))
    if result.get("alerts"):
        out += ["", "%-26s %-8s %-8s %-10s %10s %10s" % ("alert", "host", "path", "fault",
                                                         "fired s", "cleared s")]
        for a in result["alerts"]:
            out.append("%-26s %-8s %-8s %-10s %4s (%3.0f) %4s (%3.0f)"
                       % (a["alert"], a["host"], a["path"], a["fault"], rounded(a["fired_s"]),
                          a["fire_bound_s"], rounded(a["cleared_s"]), a["clear_bound_s"]))
        out.append("(in brackets: the bound, the rule's for: or look-back plus the way through)")
    for a, instances in result.get("kernel_alerts", {}).items():
        out.append("%s fired for %d hosts: it reads the one kernel's gauges, alike on every "
                   "host reporting; not judged" % (a, len(instances)))
    if "loss_host_up" in result:
        out.append("the host with packet loss was up for %.0f%% of its scrapes"
                   % (100 * (result["loss_host_up"] or 0)))
    for name, lost in result.get("lost_by_design", {}).items():
        out.append("%s: %d of the events written are not in its total: %s"
                   % (name, lost["events.total_count"],
                      FAULTS[lost["fault"]].loses_counts[lost["path"]]))
    if c:
        def mm(s, unit):
            return "median %s %s, max %s" % (s.get("median"), unit, s.get("max"))
        out += ["",
                "Prometheus: %s MB resident, %s MB heap in use, %.1f%% of a core, "
                "%d series, %.0f samples/s, rules %.2f ms an evaluation"
                % (c["prometheus_rss_mb"], c["prometheus_heap_inuse_mb"],
                   100 * c["prometheus_cpu_cores"], c["prometheus_head_series"],
                   c["samples_per_s"], c["rule_eval_ms"]),
                "scrape of a host: mean %.2f ms, p99 %.2f ms, max %.2f ms"
                % (c["scrape_ms"]["mean"], c["scrape_ms"]["p99"], c["scrape_ms"]["max"])]
        for path, p in sorted(c["paths"].items()):
            collector = COLLECTORS[path]
            out += ["through %s (%d hosts measured): %.1f series a host in its job"
                    % (collector, p["hosts"], p["series_per_host"]),
                    "  tallyport, each host (%d processes): CPU a tick %s; RSS %s; PSS %s"
                    % (3 + (path == "node"), mm(p["tallyport_cpu_ms_per_tick"], "ms"),
                       mm(p["tallyport_rss_kb"], "kB"), mm(p["tallyport_pss_kb"], "kB")),
                    "  %s, each host: CPU an interval %s; RSS %s"
                    % (collector, mm(p["collector_cpu_ms_per_interval"], "ms"),
                       mm(p["collector_rss_kb"], "kB"))]
    for note in result["notes"]:
        out.append("note: " + note)
    return "\n".join(out)

