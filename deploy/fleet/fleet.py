# SPDX-License-Identifier: Apache-2.0
"""The fleet simulation behind deploy/fleet/run: many hosts on one machine,
each with tallyport and its own collectd, scraped by one Prometheus with the
shipped scrape job and alert rules, the design of the operations guide
("From one host to a fleet") at fleet size.

The run script starts this process in a network and a mount namespace of
its own. Its network namespace is the switch: the bridge BRIDGE with
SWITCH_ADDRESS, and one veth to each host and to Prometheus, each of which
has a network, mount (and, for hosts, UTS) namespace of its own (host.py).
Its mount namespace holds a tmpfs over /run, where every file of the run
lives. Every process it starts dies with it (PR_SET_PDEATHSIG), and the
namespaces, the bridge, the veths and the tmpfs go with the last process in
them: however the run ends, nothing of it stays.

What it does, in order: starts Prometheus and the hosts, waits until every
host's thirteen series are in Prometheus, runs the fleet healthy for a while
and measures what each part costs, gives each chosen fault to a host of its
own and holds it until its alerts fire, removes the faults and waits for
the alerts to clear, stops the writers and compares each host's counter
totals in Prometheus with the events its stand-in wrote. It prints a table;
--json writes the same as JSON. The exit status is 0 when every check held.
"""

import argparse
import json
import os
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from sandbox import collectors, processes, records
from sandbox.namespace import METRICS, bind_commands, default_binary
from sandbox.processes import die_with_parent, proc_status

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
NET = "10.87"
PREFIX = 16
SWITCH_ADDRESS = NET + ".0.1"
PROMETHEUS_ADDRESS = NET + ".0.2"
PROMETHEUS_URL = "http://%s:9090" % PROMETHEUS_ADDRESS
BRIDGE = "fleet0"
WORK = "/run/fleet"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PYTHONPATH": ROOT, "LANG": "C.UTF-8"}

# Host n replays capture n modulo 4, with the state file of the same daemon.
STREAMS = [("stream-raw.txt", "auditd.state"), ("stream-enriched.txt", "auditd.state"),
           ("stream-raw-4.0.txt", "auditd-4.0.state"),
           ("stream-enriched-4.0.txt", "auditd-4.0.state")]

# Each fault host.py can give, what it is, and the alerts that must name its
# host (and no other) while it lasts.
FAULTS = {
    "space": ("free space under the threshold", {"AuditLogSpaceLow"}),
    "queue": ("plugin queue depth high", {"AuditdPluginQueueFilling"}),
    "surge": ("a failed-login surge", {"FailedLoginSurge"}),
    "anomaly": ("anomaly events", {"AuditAnomalyEvents"}),
    "tallyport": ("tallyport killed, not restarted", {"TallyportNotReporting"}),
    "collectd": ("collectd killed", {"TallyportNotReporting"}),
    "cut-off": ("cut off from Prometheus", {"TallyportNotReporting"}),
    "loss": ("20% packet loss on its link", set()),
}
# A killed process takes counts with it: its host's totals in Prometheus
# fall short of what was written, by design.
LOSES_COUNTS = {"tallyport": "the killed tallyport held those of its unfinished interval",
                "collectd": "a collectd started again counts its totals from 0"}
SERIES = len(METRICS)
POLL = 2.0


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def say(text):
    print(text, flush=True)


def sh(argv, stdin=""):
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, env=ENV)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), done.stderr.strip()))
    return done.stdout


def spawn(argv, log_path, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL):
    """A process of the run: its own session (a Ctrl-C reaches this process
    alone, which stops the rest in order) and gone when this process is."""
    with open(log_path, "ab") as log:
        return subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=log, cwd="/",
                                env=ENV, start_new_session=True, preexec_fn=die_with_parent)


def wait_unshared(pid, timeout=30):
    """Waits until pid runs in a network namespace other than ours."""
    ours = os.readlink("/proc/self/ns/net")
    deadline = time.monotonic() + timeout
    while True:
        try:
            if os.readlink("/proc/%d/ns/net" % pid) != ours:
                return
        except OSError as e:
            raise RuntimeError("process %d ended before its namespaces were made" % pid) from e
        if time.monotonic() > deadline:
            raise RuntimeError("process %d did not make its namespaces" % pid)
        time.sleep(0.01)


def tail(path, size=1500):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:]
    except OSError:
        return ""


# -- Prometheus ---------------------------------------------------------------


def http(path, timeout=10, **params):
    url = PROMETHEUS_URL + path + ("?" + urllib.parse.urlencode(params) if params else "")
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def api(path, **params):
    reply = json.loads(http(path, **params))
    if reply["status"] != "success":
        raise RuntimeError("Prometheus: %s" % reply)
    return reply["data"]


def query(expr):
    """[(labels, value)] of an instant query."""
    return [(r["metric"], float(r["value"][1]))
            for r in api("/api/v1/query", query=expr)["result"]]


def by_instance(expr):
    return {labels.get("instance"): value for labels, value in query(expr)}


def own_metrics():
    """Prometheus' own /metrics, each name summed over its labels."""
    found = {}
    for line in http("/metrics").splitlines():
        m = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{.*\})? (\S+)$", line)
        if m:
            found[m.group(1)] = found.get(m.group(1), 0.0) + float(m.group(2))
    return found


def firing():
    """{(alert, instance)} of the alerts firing now."""
    return {(a["labels"]["alertname"], a["labels"].get("instance"))
            for a in api("/api/v1/alerts")["alerts"] if a["state"] == "firing"}


def seconds(text):
    units = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800, "y": 31536000}
    return sum(float(n) * units[u] for n, u in re.findall(r"(\d+(?:\.\d+)?)(ms|[smhdwy])", text))


def loaded_rules():
    """{alert: {"for", "age", "lookback", "keep", "kernel"}} of the rules
    Prometheus loaded from the shipped file. age: the largest age of a
    sample, time() - timestamp(...), that the expression still takes for
    fresh, which a silent host must pass before the for: starts; lookback:
    every range of the expression added up, the longest a value can keep it
    true; kernel: the rule reads only kernel gauges, which are this
    machine's kernel's on every host."""
    rules = {}
    for group in api("/api/v1/rules")["groups"]:
        for rule in group["rules"]:
            if rule.get("type") != "alerting":
                continue
            q = rule["query"]
            names = re.findall(r'statsd="([^"]+)"', q)
            rules[rule["name"]] = {
                "for": float(rule.get("duration", 0)),
                "age": max([float(n) for n in re.findall(
                    r"time\(\)\s*-\s*timestamp\(.*?\)\)?\s*<=?\s*(\d+(?:\.\d+)?)", q)] or [0]),
                "lookback": sum(seconds(r.split(":")[0]) for r in re.findall(r"\[([^\]]+)\]", q)),
                "keep": float(rule.get("keepFiringFor", 0) or 0),
                "kernel": bool(names) and all(n.startswith("kernel.") for n in names),
                "health": rule.get("health"),
            }
    return rules


class Prometheus:
    def __init__(self, names, scrape):
        self.dir = os.path.join(WORK, "prometheus")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write(collectors.prometheus_config(["%s:9103" % n for n in names], scrape))
        # The rules as shipped, read from the file by Prometheus itself.
        shutil.copy(collectors.RULES, self.dir)
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s switch\n" % SWITCH_ADDRESS)
            f.writelines("%s %s\n" % (address_of(i), name) for i, name in enumerate(names, 1))
        command = ("mount --bind %s /etc/hosts && read go && exec %s --config.file=%s "
                   "--storage.tsdb.path=%s --web.listen-address=%s:9090 --log.level=warn"
                   % (hosts, collectors.PROMETHEUS, os.path.join(self.dir, "prometheus.yml"),
                      os.path.join(self.dir, "data"), PROMETHEUS_ADDRESS))
        self.log = os.path.join(self.dir, "prometheus.log")
        self.proc = spawn(["unshare", "--net", "--mount", "--propagation", "private",
                           "/bin/sh", "-c", command], self.log)
        wait_unshared(self.proc.pid)
        sh(["ip", "link", "add", "vprom", "type", "veth", "peer", "name", "eth0", "netns",
            str(self.proc.pid)])
        sh(["ip", "link", "set", "vprom", "master", BRIDGE, "up"])
        sh(["nsenter", "--net=/proc/%d/ns/net" % self.proc.pid, "ip", "-batch", "-"],
           "link set lo up\naddr add %s/%d dev eth0\nlink set eth0 up\n"
           % (PROMETHEUS_ADDRESS, PREFIX))
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.close()
        deadline = time.monotonic() + 60
        while True:
            try:
                http("/-/ready", timeout=2)
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("Prometheus did not start: %s" % tail(self.log))
                time.sleep(0.2)

    def stop(self):
        processes.stop(self.proc, 20)


# -- hosts --------------------------------------------------------------------


def address_of(n):
    """Host n's address (from 1): 10.87.1.1 on, 250 to a /24."""
    return "%s.%d.%d" % (NET, 1 + (n - 1) // 250, 1 + (n - 1) % 250)


class Host:
    """One simulated host: its host.py process and the line conversation
    with it."""

    def __init__(self, n, args):
        self.n = n
        self.name = "host%03d" % n
        self.address = address_of(n)
        self.fault = None
        self.dir = os.path.join(WORK, self.name)
        self.stream, self.state = STREAMS[(n - 1) % len(STREAMS)]
        tree = [os.path.join(self.dir, d) for d in ("etc-audit", "run", "dev")]
        for d in tree:
            os.makedirs(d, 0o755)
        command = " && ".join(bind_commands(*tree) + [
            "exec /usr/bin/python3 %s" % os.path.join(HERE, "host.py")])
        self.log = os.path.join(self.dir, "host.log")
        self.proc = spawn(["unshare", "--net", "--mount", "--uts", "--propagation", "private",
                           "/bin/sh", "-c", command], self.log, stdout=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.pending = b""
        self.settings = {"name": self.name, "address": self.address, "prefix": PREFIX,
                         "prometheus": PROMETHEUS_ADDRESS, "binary": args.binary,
                         "interval": args.interval, "stream": self.stream, "state": self.state,
                         "rate": args.rate, "seed": n}
        self.status = {}

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def take_line(self):
        """A whole answer if one came, else None; raises at the end of its
        output."""
        try:
            data = os.read(self.proc.stdout.fileno(), 65536)
        except BlockingIOError:
            data = None
        if data == b"":
            raise RuntimeError("%s ended: %s" % (self.name, tail(self.log)))
        self.pending += data or b""
        if b"\n" not in self.pending:
            return None
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)


def exchange(hosts, message, timeout):
    """Sends message to every host (None sends nothing) and returns
    {host: answer}; raises if one answers with an error or not in time."""
    if message is not None:
        for h in hosts:
            h.send(message)
    answers = {}
    waiting = selectors.DefaultSelector()
    for h in hosts:
        waiting.register(h.proc.stdout, selectors.EVENT_READ, h)
    deadline = time.monotonic() + timeout
    while len(answers) < len(hosts):
        left = deadline - time.monotonic()
        if left <= 0:
            late = [h.name for h in hosts if h not in answers]
            raise RuntimeError("no answer to %s from %s: %s" % (message, ", ".join(late[:5]),
                                                                tail(late and hosts[0].log)))
        for key, _ in waiting.select(left):
            h = key.data
            answer = h.take_line()
            if answer is None:
                continue
            if "error" in answer:
                raise RuntimeError("%s: %s" % (answer["error"], tail(h.log)))
            answers[h] = answer
            waiting.unregister(h.proc.stdout)
    waiting.close()
    return answers


def start_hosts(args):
    hosts = []
    for n in range(1, args.hosts + 1):
        hosts.append(Host(n, args))
    links = []
    for h in hosts:
        wait_unshared(h.proc.pid)
        v = "v%04d" % h.n
        links += ["link add %s type veth peer name eth0 netns %d" % (v, h.proc.pid),
                  "link set %s master %s" % (v, BRIDGE), "link set %s up" % v]
    sh(["ip", "-batch", "-"], "\n".join(links) + "\n")
    for h in hosts:
        h.send(h.settings)
    exchange(hosts, None, 60 + args.hosts * 0.5)
    return hosts


def stop_hosts(hosts):
    alive = [h for h in hosts if h.proc.poll() is None]
    for h in alive:
        try:
            h.send({"do": "stop"})
            h.proc.stdin.close()
        except OSError:
            pass
    deadline = time.monotonic() + 30
    for h in alive:
        try:
            h.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            h.proc.kill()
            h.proc.wait()


# -- footprint ----------------------------------------------------------------


def cpu_ns(pid):
    """CPU time of the process's threads now running, in ns."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total


def memory_kb(pid):
    rss = int(proc_status(pid)["VmRSS"].split()[0])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        pss = int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
    return rss, pss


def stat_cpu_s(pid):
    """utime + stime of the whole process, exited threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def footprint(hosts, prometheus):
    """What every process costs now: CPU so far, memory."""
    status = exchange(hosts, {"do": "status"}, 30)
    snap = {"at": time.monotonic(), "hosts": {}, "metrics": own_metrics(),
            "prometheus_cpu": stat_cpu_s(prometheus.proc.pid),
            "prometheus_kb": memory_kb(prometheus.proc.pid)}
    for h, s in status.items():
        h.status = s
        if not s["tallyport"] or not s["collectd"]:
            continue
        try:
            t_mem = [memory_kb(p) for p in s["tallyport"]]
            snap["hosts"][h] = {"tallyport": tuple(s["tallyport"]), "collectd": s["collectd"],
                                "t_cpu": sum(cpu_ns(p) for p in s["tallyport"]),
                                "c_cpu": cpu_ns(s["collectd"]),
                                "t_rss": sum(m[0] for m in t_mem),
                                "t_pss": sum(m[1] for m in t_mem),
                                "c_rss": memory_kb(s["collectd"])[0]}
        except OSError:
            pass
    return snap


def costs(first, last, hosts, args):
    """The window's figures from two footprints."""
    span = last["at"] - first["at"]
    ticks = span / args.interval
    t_cpu, c_cpu, t_rss, t_pss, c_rss = [], [], [], [], []
    for h, a in first["hosts"].items():
        b = last["hosts"].get(h)
        if b is None or b["tallyport"] != a["tallyport"] or b["collectd"] != a["collectd"]:
            continue
        t_cpu.append((b["t_cpu"] - a["t_cpu"]) / ticks / 1e6)
        c_cpu.append((b["c_cpu"] - a["c_cpu"]) / ticks / 1e6)
        t_rss.append(b["t_rss"])
        t_pss.append(b["t_pss"])
        c_rss.append(b["c_rss"])
    m0, m1 = first["metrics"], last["metrics"]
    window = "%ds" % max(args.scrape, int(span))
    scrape = 'scrape_duration_seconds{job="tallyport"}[%s]' % window
    series = query('count({job="tallyport"})')
    return {
        "window_s": round(span),
        "hosts_measured": len(t_cpu),
        "tallyport_cpu_ms_per_tick": summary(t_cpu),
        "tallyport_rss_kb": summary(t_rss),
        "tallyport_pss_kb": summary(t_pss),
        "collectd_cpu_ms_per_interval": summary(c_cpu),
        "collectd_rss_kb": summary(c_rss),
        "prometheus_cpu_cores": round((last["prometheus_cpu"] - first["prometheus_cpu"]) / span,
                                      4),
        "prometheus_rss_mb": round(last["prometheus_kb"][0] / 1024, 1),
        "prometheus_heap_inuse_mb": round(m1.get("go_memstats_heap_inuse_bytes", 0) / 2**20, 1),
        "prometheus_head_series": int(m1.get("prometheus_tsdb_head_series", 0)),
        "tallyport_job_series": int(series[0][1]) if series else 0,
        "samples_per_s": round((m1.get("prometheus_tsdb_head_samples_appended_total", 0) -
                                m0.get("prometheus_tsdb_head_samples_appended_total", 0)) / span,
                               1),
        "rule_eval_ms": round(m1.get("prometheus_rule_group_last_duration_seconds", 0) * 1e3, 2),
        "scrape_ms": {"mean": one(query("avg(avg_over_time(%s))" % scrape)) * 1e3,
                      "p99": one(query("quantile(0.99, max_over_time(%s))" % scrape)) * 1e3,
                      "max": one(query("max(max_over_time(%s))" % scrape)) * 1e3},
    }


def one(result):
    return round(result[0][1], 6) if result else 0.0


def summary(values):
    if not values:
        return {}
    return {"median": round(statistics.median(values), 3), "max": round(max(values), 3)}


# -- alerts -------------------------------------------------------------------


class Watch:
    """What fires when, polled every POLL seconds across the whole run."""

    def __init__(self, rules, kernel_wide):
        self.rules = rules
        self.kernel_wide = kernel_wide
        self.first = {}      # (alert, instance) -> first time seen firing
        self.last = {}       # (alert, instance) -> last time seen firing
        self.unexpected = {}  # (alert, instance) -> the phase it fired in
        self.kernel = {}     # alert -> instances it fired for
        self.now = set()

    def poll(self, expected, phase):
        now = time.monotonic()
        self.now = firing()
        for key in self.now:
            self.first.setdefault(key, now)
            self.last[key] = now
            alert, instance = key
            if alert in self.kernel_wide:
                self.kernel.setdefault(alert, set()).add(instance)
            elif key not in expected:
                self.unexpected.setdefault(key, phase)
        return now


def delays(args, rules):
    """How long a fault may take to show, and the alert to clear: a value
    takes one tallyport interval, one collectd interval and one scrape to be
    in Prometheus, then one evaluation; add one more scrape and one poll. A
    rule fires that much after its for: (and the age it allows a sample),
    and clears that much after its look-back."""
    path = 2 * args.interval + 2 * args.scrape + args.evaluation + POLL
    fire = {a: r["for"] + r["age"] + path for a, r in rules.items()}
    clear = {a: r["lookback"] + r["keep"] + path for a, r in rules.items()}
    return fire, clear


# -- the run ------------------------------------------------------------------


def fixture_check():
    """Every capture the hosts replay, counted from its records, must give
    its own expected counts: the hosts' bookkeeping stands on that count."""
    expected = records.fixture_counts()
    problems = []
    if expected is None:
        return ["no %s: the independent count is not held against the fixtures'"
                % os.path.relpath(records.EXPECTED, ROOT)]
    for stream, _ in STREAMS:
        got = records.count_events(records.fixture_events(stream))
        want = expected.get(stream)
        if want is None:
            problems.append("%s has no line in expected.txt" % stream)
            continue
        differ = {k: (got[k], v) for k, v in want.items() if k in got and got[k] != v}
        if differ:
            raise RuntimeError("%s counted from its records differs from expected.txt: %s"
                               % (stream, differ))
    return problems


def assign_faults(faults, hosts):
    """Each fault to a host of its own, spread over the fleet."""
    chosen = []
    for k, fault in enumerate(faults):
        h = hosts[int((k + 0.5) * len(hosts) / len(faults))]
        h.fault = fault
        chosen.append(h)
    return chosen


def counter_totals():
    totals = {}
    for labels, value in query('collectd_statsd_derive_total{job="tallyport"}'):
        totals.setdefault(labels["instance"], {})[labels["statsd"]] = value
    return totals


def series_per_host():
    return by_instance('count by (instance) ({job="tallyport", '
                       '__name__=~"collectd_statsd_(gauge|derive_total)"})')


def run(args, result, pids_file):
    os.makedirs(WORK)
    sh(["ip", "-batch", "-"], "link set lo up\nlink add %s type bridge\n"
       "addr add %s/%d dev %s\nlink set %s up\n"
       % (BRIDGE, SWITCH_ADDRESS, PREFIX, BRIDGE, BRIDGE))
    result["notes"] += fixture_check()
    started = time.monotonic()
    names = ["host%03d" % n for n in range(1, args.hosts + 1)]
    prometheus = Prometheus(names, args.scrape if args.scrape != args.shipped[0] else None)
    hosts = []
    try:
        hosts += start_hosts(args)
        if pids_file:
            write_pids(pids_file, prometheus, hosts)
        say("fleet: %d hosts up in %.0f s" % (len(hosts), time.monotonic() - started))
        rules = loaded_rules()
        result["rules"] = rules
        kernel_wide = {a for a, r in rules.items() if r["kernel"]}
        watch = Watch(rules, kernel_wide)
        fire, clear = delays(args, rules)
        checks = result["checks"]

        # Every host's series, through Prometheus.
        deadline = time.monotonic() + 4 * (args.interval + args.scrape) + 60
        while True:
            present = series_per_host()
            whole = sum(1 for n in names if present.get(n) == SERIES)
            if whole == len(names) or time.monotonic() > deadline:
                break
            time.sleep(POLL)
        checks.append(("every host's %d series in Prometheus" % SERIES, whole == len(names),
                       "%d/%d hosts" % (whole, len(names))))
        say("fleet: %d/%d hosts reporting after %.0f s"
            % (whole, len(names), time.monotonic() - started))

        # Healthy: nothing may fire; what each part costs.
        first = footprint(hosts, prometheus)
        end = time.monotonic() + args.minutes * 60
        while time.monotonic() < end:
            watch.poll(set(), "healthy")
            time.sleep(min(POLL, max(0.0, end - time.monotonic())))
        last = footprint(hosts, prometheus)
        result["costs"] = costs(first, last, hosts, args)
        say("fleet: healthy for %.0f s, measured" % (last["at"] - first["at"]))

        # The faults, each on a host of its own, until their alerts fire.
        faulted = assign_faults(args.faults, hosts)
        expected = {(a, h.name): h.fault for h in faulted for a in FAULTS[h.fault][1]}
        for a, _ in expected:
            if a not in rules:
                raise RuntimeError("the shipped rules have no alert %s" % a)
        t_on = time.monotonic()
        for h in faulted:
            exchange([h], {"do": "fault", "name": h.fault, "on": True}, 30)
        say("fleet: faults on: %s" % ", ".join("%s %s" % (h.name, h.fault) for h in faulted))
        hold = max([fire[a] for a, _ in expected] +
                   [fire["TallyportNotReporting"] if "loss" in args.faults else 0])
        while True:
            now = watch.poll(expected, "faults")
            # The host with packet loss is watched for as long as an alert
            # on it would take.
            if all(k in watch.first for k in expected) and \
                    ("loss" not in args.faults or now - t_on >= hold) or now - t_on > hold:
                break
            time.sleep(POLL)

        # The faults removed, until their alerts clear.
        t_off = time.monotonic()
        for h in faulted:
            exchange([h], {"do": "fault", "name": h.fault, "on": False}, 60)
        say("fleet: faults off after %.0f s" % (t_off - t_on))
        limit = max([clear[a] for a, _ in expected] or [0])
        cleared = {}
        while True:
            now = watch.poll(expected, "clearing")
            for k in expected:
                if k not in watch.now:
                    cleared.setdefault(k, now)
                else:
                    cleared.pop(k, None)
            if len(cleared) == len(expected) or now - t_off > limit:
                break
            time.sleep(POLL)
        say("fleet: alerts cleared after %.0f s" % (time.monotonic() - t_off))

        # The writers stop; once the last of it is through, every total.
        exchange(hosts, {"do": "quiet"}, 30)
        time.sleep(2 * args.interval + 2 * args.scrape + POLL)
        watch.poll(set(), "quiet")
        totals = counter_totals()
        status = exchange(hosts, {"do": "status"}, 30)
        present = series_per_host()
        judge(result, args, hosts, faulted, expected, watch, fire, clear, t_on, t_off, cleared,
              totals, status, present)
        result["seconds"] = round(time.monotonic() - started)
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        say("fleet: stopping")
        stop_hosts(hosts)
        prometheus.stop()


def judge(result, args, hosts, faulted, expected, watch, fire, clear, t_on, t_off, cleared,
          totals, status, present):
    checks = result["checks"]
    alerts = []
    for (alert, name), fault in sorted(expected.items()):
        at = watch.first.get((alert, name))
        fired = None if at is None or at < t_on else at - t_on
        gone = cleared.get((alert, name))
        gone = None if gone is None else gone - t_off
        row = {"alert": alert, "host": name, "fault": fault, "fired_s": fired,
               "fire_bound_s": fire[alert], "cleared_s": gone, "clear_bound_s": clear[alert]}
        alerts.append(row)
        checks.append(("%s fires for %s (%s)" % (alert, name, fault),
                       fired is not None and fired <= fire[alert],
                       "after %s s, bound %.0f s" % (rounded(fired), fire[alert])))
        checks.append(("%s clears for %s" % (alert, name),
                       gone is not None and gone <= clear[alert],
                       "after %s s, bound %.0f s" % (rounded(gone), clear[alert])))
    result["alerts"] = alerts
    # The kernel gauges are this machine's one kernel's, on every host: an
    # alert on them says what that kernel did (other work on the machine
    # loses records too), not what a host did, so it is shown, not judged.
    result["kernel_alerts"] = {a: sorted(i) for a, i in watch.kernel.items()}
    result["unexpected"] = [{"alert": a, "host": i, "phase": p}
                            for (a, i), p in sorted(watch.unexpected.items())]
    checks.append(("no alert for a host not given its fault", not watch.unexpected,
                   ", ".join("%s %s (%s)" % (a, i, p)
                             for (a, i), p in sorted(watch.unexpected.items())) or "none"))
    for h in faulted:
        if h.fault == "loss":
            up = by_instance('avg_over_time(up{job="tallyport",instance="%s"}[%ds])'
                             % (h.name, max(60, int(t_off - t_on))))
            result["loss_host_up"] = up.get(h.name)

    # tallyport asks for the state file at every tick; a stand-in that saw
    # no SIGCONT served the gauges of its first state file only.
    deaf = [h.name for h in hosts if status[h]["sigconts"] == 0]
    checks.append(("every host's state file rewritten on SIGCONT", not deaf,
                   ", ".join(deaf[:5]) or "%d hosts, %d times each or more"
                   % (len(hosts), min(s["sigconts"] for s in status.values()))))
    names = [h.name for h in hosts]
    whole = [n for n in names if present.get(n) == SERIES]
    checks.append(("every host's %d series at the end" % SERIES, len(whole) == len(names),
                   "%d/%d hosts" % (len(whole), len(names))))
    short = {}
    lost = {}
    for h in hosts:
        written = status[h]["written"]
        got = totals.get(h.name, {})
        differ = {k: (int(got.get(k, -1)), v) for k, v in written.items() if got.get(k) != v}
        if h.fault in LOSES_COUNTS:
            lost[h.name] = {k: v - int(got.get(k, 0)) for k, v in written.items()}
            lost[h.name]["fault"] = h.fault
        elif differ:
            short[h.name] = differ
    checks.append(("every counter's total in Prometheus = the events written",
                   not short,
                   "%d hosts whole" % (len(hosts) - len(short) - len(lost)) +
                   ("; differ (Prometheus, written): %s" % dict(list(short.items())[:3])
                    if short else "")))
    result["lost_by_design"] = lost
    result["events_written"] = sum(s["written"]["events.total_count"] for s in status.values())


def rounded(value):
    return "-" if value is None else "%.0f" % value


def write_pids(path, prometheus, hosts):
    """Every process and namespace of the run, for a check that none stays:
    "PID START" lines, then "ns KIND:[INODE]" lines."""
    def start_of(pid):
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    pids = [os.getpid(), prometheus.proc.pid]
    status = exchange(hosts, {"do": "status"}, 30)
    for h, s in status.items():
        pids += [h.proc.pid, s["collectd"]] + s["tallyport"]
    lines = []
    namespaces = set()
    # Only those made for the run, not those it was started in.
    outside = {os.readlink("/proc/%d/ns/%s" % (os.getppid(), kind))
               for kind in ("net", "mnt", "uts")}
    for pid in pids:
        try:
            lines.append("%d %s\n" % (pid, start_of(pid)))
            for kind in ("net", "mnt", "uts"):
                namespaces.add(os.readlink("/proc/%d/ns/%s" % (pid, kind)))
        except OSError:
            pass
    namespaces -= outside
    with open(path, "w") as f:
        f.writelines(lines + ["ns %s\n" % ns for ns in sorted(namespaces)])


def table(result, args):
    c = result.get("costs", {})
    out = ["", "fleet: %d hosts, tallyport and collectd every %d s, scrape every %d s, "
               "evaluation every %d s, %.1f events/s a host, %s s healthy"
           % (args.hosts, args.interval, args.scrape, args.evaluation, args.rate,
              c.get("window_s", "-")), ""]
    out.append("%-58s %-5s %s" % ("check", "", "found"))
    for name, ok, found in result["checks"]:
        out.append("%-58s %-5s %s" % (name, "ok" if ok else "FAIL", found))
    if result.get("alerts"):
        out += ["", "%-26s %-8s %-10s %10s %10s" % ("alert", "host", "fault", "fired s",
                                                    "cleared s")]
        for a in result["alerts"]:
            out.append("%-26s %-8s %-10s %4s (%3.0f) %4s (%3.0f)"
                       % (a["alert"], a["host"], a["fault"], rounded(a["fired_s"]),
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
                   % (name, lost["events.total_count"], LOSES_COUNTS[lost["fault"]]))
    if c:
        def mm(s, unit):
            return "median %s %s, max %s" % (s.get("median"), unit, s.get("max"))
        out += ["",
                "Prometheus: %s MB resident, %s MB heap in use, %.1f%% of a core, "
                "%d series (%d of the job), %.0f samples/s, rules %.2f ms an evaluation"
                % (c["prometheus_rss_mb"], c["prometheus_heap_inuse_mb"],
                   100 * c["prometheus_cpu_cores"], c["prometheus_head_series"],
                   c["tallyport_job_series"], c["samples_per_s"], c["rule_eval_ms"]),
                "scrape of a host: mean %.2f ms, p99 %.2f ms, max %.2f ms"
                % (c["scrape_ms"]["mean"], c["scrape_ms"]["p99"], c["scrape_ms"]["max"]),
                "tallyport, each host (3 processes): CPU a tick %s; RSS %s; PSS %s"
                % (mm(c["tallyport_cpu_ms_per_tick"], "ms"), mm(c["tallyport_rss_kb"], "kB"),
                   mm(c["tallyport_pss_kb"], "kB")),
                "collectd, each host: CPU an interval %s; RSS %s"
                % (mm(c["collectd_cpu_ms_per_interval"], "ms"), mm(c["collectd_rss_kb"], "kB"))]
    for note in result["notes"]:
        out.append("note: " + note)
    return "\n".join(out)


def parse(argv):
    shipped = collectors.shipped_intervals()
    p = argparse.ArgumentParser(prog="deploy/fleet/run", description=__doc__.split("\n\n")[0])
    p.add_argument("hosts", nargs="?", type=int, default=250, help="hosts (250)")
    p.add_argument("minutes", nargs="?", type=float, default=3,
                   help="minutes the fleet runs healthy and is measured, before the faults (3)")
    p.add_argument("--faults", default=",".join(FAULTS),
                   help="faults to give, each to a host of its own: %s, or none"
                   % ",".join(FAULTS))
    p.add_argument("--interval", type=int, default=10,
                   help="tallyport's interval and collectd's Interval, s (10, as shipped)")
    p.add_argument("--scrape", type=int, default=shipped[0],
                   help="Prometheus' scrape and evaluation interval, s (%d, as shipped)"
                   % shipped[0])
    p.add_argument("--rate", type=float, default=2.0, help="events a second a host writes (2)")
    p.add_argument("--json", help="also write the result as JSON to this file")
    p.add_argument("--pids", help="write every process and namespace of the run to this file "
                   "once the hosts are up")
    p.add_argument("--binary", default=default_binary(), help="the tallyport to run")
    args = p.parse_args(argv)
    args.faults = [] if args.faults == "none" else args.faults.split(",")
    for f in args.faults:
        if f not in FAULTS:
            p.error("no fault %r; there are %s" % (f, ", ".join(FAULTS)))
    if len(set(args.faults)) != len(args.faults) or len(args.faults) > args.hosts:
        p.error("each fault once, and no more faults than hosts")
    if args.hosts < 1 or args.hosts > 250 * 254 or args.interval < 1 or args.scrape < 1:
        p.error("1 to %d hosts, intervals of a second or more" % (250 * 254))
    args.evaluation = args.scrape
    args.shipped = shipped
    args.binary = os.path.abspath(args.binary)
    return args


def main(argv):
    args = parse(argv)
    if not os.access(args.binary, os.X_OK):
        say("fleet: no tallyport at %s: build it first" % args.binary)
        return 2
    missing = collectors.collectd_missing()
    for program in (collectors.PROMETHEUS, "/usr/sbin/nft", "/usr/bin/nsenter", "/usr/sbin/ip"):
        if not os.access(program, os.X_OK):
            missing = "%s is missing (scripts/deps installs it)" % program
    if missing:
        say("fleet: " + missing)
        return 3
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    result = {"hosts": args.hosts, "faults": args.faults, "checks": [], "notes": []}
    status = 1
    try:
        sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "fleet", "/run"])
        run(args, result, args.pids)
        status = 0 if all(ok for _, ok, _ in result["checks"]) else 1
    except Interrupted as e:
        say("fleet: interrupted (%s); everything of the run is gone" % e)
        return 130
    except RuntimeError as e:
        say("fleet: %s" % e)
        result["error"] = str(e)
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
    say(table(result, args))
    if args.json:
        result["checks"] = [{"check": n, "ok": ok, "found": f} for n, ok, f in result["checks"]]
        for k in ("rules",):
            result.pop(k, None)
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1, default=str)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
