# SPDX-License-Identifier: Apache-2.0
"""What each part of the fleet costs: two snapshots of every process's
CPU time and memory, taken at the ends of the healthy window, and the
figures of the window between them, with Prometheus' own."""

import os
import re
import statistics
import time

import central
from hostlink import exchange
from sandbox import collectors, prometheus
from sandbox.processes import proc_status


def cpu_ns(pid):
    """CPU time of the process's threads now running, in ns."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total


def memory_kb(pid):
    """(resident, proportional share) of the process, in kB."""
    rss = int(proc_status(pid)["VmRSS"].split()[0])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        pss = int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
    return rss, pss


def stat_cpu_s(pid):
    """utime + stime of the whole process, exited threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def snapshot(links, server):
    """What every process costs now: CPU so far, memory. A host whose
    tallyport or collector is not running is left out."""
    status = exchange(links, {"do": "status"}, 30)
    snap = {"at": time.monotonic(), "hosts": {}, "metrics": prometheus.own_metrics(central.URL),
            "prometheus_cpu": stat_cpu_s(server.proc.pid),
            "prometheus_kb": memory_kb(server.proc.pid)}
    for h, s in status.items():
        if not s["tallyport"] or not s["collector"]:
            continue
        try:
            t_mem = [memory_kb(p) for p in s["tallyport"]]
            snap["hosts"][h] = {"tallyport": tuple(s["tallyport"]), "collector": s["collector"],
                                "path": s["path"],
                                "t_cpu": sum(cpu_ns(p) for p in s["tallyport"]),
                                "c_cpu": cpu_ns(s["collector"]),
                                "t_rss": sum(m[0] for m in t_mem),
                                "t_pss": sum(m[1] for m in t_mem),
                                "c_rss": memory_kb(s["collector"])[0]}
        except OSError:
            pass
    return snap


def costs(first, last, args):
    """The window's figures from two snapshots; a host counts only if the
    same processes ran at both. The hosts' own by their path."""
    span = last["at"] - first["at"]
    ticks = span / args.interval
    by_path = {}
    for h, a in first["hosts"].items():
        b = last["hosts"].get(h)
        if b is None or b["tallyport"] != a["tallyport"] or b["collector"] != a["collector"]:
            continue
        mine = by_path.setdefault(a["path"], {k: [] for k in ("t_cpu", "c_cpu", "t_rss",
                                                              "t_pss", "c_rss")})
        mine["t_cpu"].append((b["t_cpu"] - a["t_cpu"]) / ticks / 1e6)
        mine["c_cpu"].append((b["c_cpu"] - a["c_cpu"]) / ticks / 1e6)
        for k in ("t_rss", "t_pss", "c_rss"):
            mine[k].append(b[k])
    m0, m1 = first["metrics"], last["metrics"]
    window = "%ds" % max(args.scrape, int(span))
    scrape = 'scrape_duration_seconds[%s]' % window
    return {
        "window_s": round(span),
        "hosts_measured": sum(len(p["t_cpu"]) for p in by_path.values()),
        "paths": {path: {"hosts": len(p["t_cpu"]),
                         "tallyport_cpu_ms_per_tick": summary(p["t_cpu"]),
                         "tallyport_rss_kb": summary(p["t_rss"]),
                         "tallyport_pss_kb": summary(p["t_pss"]),
                         "collector_cpu_ms_per_interval": summary(p["c_cpu"]),
                         "collector_rss_kb": summary(p["c_rss"]),
                         # Every series of the job: tallyport's and the scrape's.
                         "series_per_host": one(
                             'count({job="%s"})' % JOBS[path], "%s") / max(1, hosts_of(path))}
                  for path, p in by_path.items()},
        "prometheus_cpu_cores": round((last["prometheus_cpu"] - first["prometheus_cpu"]) / span,
                                      4),
        "prometheus_rss_mb": round(last["prometheus_kb"][0] / 1024, 1),
        "prometheus_heap_inuse_mb": round(m1.get("go_memstats_heap_inuse_bytes", 0) / 2**20, 1),
        "prometheus_head_series": int(m1.get("prometheus_tsdb_head_series", 0)),
        "samples_per_s": round((m1.get("prometheus_tsdb_head_samples_appended_total", 0) -
                                m0.get("prometheus_tsdb_head_samples_appended_total", 0)) / span,
                               1),
        "rule_eval_ms": round(m1.get("prometheus_rule_group_last_duration_seconds", 0) * 1e3, 2),
        "scrape_ms": {"mean": one(scrape, "avg(avg_over_time(%s))") * 1e3,
                      "p99": one(scrape, "quantile(0.99, max_over_time(%s))") * 1e3,
                      "max": one(scrape, "max(max_over_time(%s))") * 1e3},
    }


# The scrape job of each path.
JOBS = {"collectd": collectors.COLLECTD_JOB, "node": collectors.NODE_JOB}


def hosts_of(path):
    """How many targets the path's job has."""
    return one('count(up{job="%s"})' % JOBS[path], "%s")


def one(series, form):
    """The single value of the query form % series, 0 if there is none."""
    result = prometheus.query(central.URL, form % series)
    return round(result[0][1], 6) if result else 0.0


def summary(values):
    if not values:
        return {}
    return {"median": round(statistics.median(values), 3), "max": round(max(values), 3)}
