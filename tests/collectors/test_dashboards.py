# SPDX-License-Identifier: Apache-2.0
"""The shipped dashboards against the real stack: the Grafana dashboard
(deploy/grafana/tallyport.json) and the Prometheus console
(deploy/prometheus/consoles/tallyport.html), served by the Prometheus of
stack.Fleet while hosts of both paths feed it.

Through collectd: web1 runs tallyport with --integrity, web2 without, web3
with it on a kernel that does not answer; web1 and web2 also send the
datagrams of --breakdown, made up here. Through node_exporter, web4, web5
and web6 run tallyport as web1, web3 and web2 do, on the same kernel and
daemon, with --textfile, and web4 and web6 with --breakdown too, fed the
events that make the breakdown of their twin's datagrams: their file has
the programs' paths as they are (/usr/bin/rsync, not usr_bin_rsync).
Every query of both must return series of tallyport's metrics for the host
asked for, their thresholds must be those of the alert rules Prometheus runs
(a host's own where the rule has one), the row "Is the audit trail intact?"
must show each signal's state, the row "Why is it busy?" each host's
noisiest names first, and the console, drawn by headless Chromium, must
hold a graph per panel, say each signal's state now and list the noisiest
names. The screenshot, web1 beside web4, goes to $TALLYPORT_SCREENSHOT (an
absolute path), by default tallyport-console.png beside the tallyport
binary. The README shows docs/tallyport-console.png; to take it anew:
  TALLYPORT_SCREENSHOT=$PWD/docs/tallyport-console.png ctest -L collectors -R dashboards
"""

import html
import html.parser
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest
import urllib.parse

import stack
from sandbox import families, textfile

GRAFANA = os.path.join(stack.DEPLOY, "grafana", "tallyport.json")
HOSTS = stack.Fleet.HOSTS + ("127.0.0.3",)
HOST = HOSTS[0]
# Through node_exporter, each as a host of collectd's: web4 as web1, web5 as
# web3, web6 as web2.
NODE_HOSTS = ("127.0.0.4", "127.0.0.5", "127.0.0.6")
TWIN = {HOSTS[0]: NODE_HOSTS[0], HOSTS[2]: NODE_HOSTS[1], HOSTS[1]: NODE_HOSTS[2]}
ALL = HOSTS + NODE_HOSTS
NAMES = {name for name, _ in stack.METRICS} | set(stack.INTEGRITY)
# The families of the thirteen (both logins in one).
THIRTEEN = {f for _, f, _, _ in families.MAIN}
# The kernel gauges, which a kernel that does not answer leaves out of the file.
KERNEL_GAUGES = sorted(n for n in NAMES if n.startswith("kernel."))
# Grafana's names for the colours the console draws each severity in.
SEVERITY_COLOURS = {"critical": "red", "warning": "orange"}
# Stand in for Grafana's $__rate_interval (four scrapes of 1 s would do)
# and its $__range, which holds the whole run.
RATE_INTERVAL = "30s"
RANGE = "1h"
# Two consoles side by side.
WINDOW = (2560, 2460)
TICKS = 50


def queue_depth(tick):
    """A burst in the plugin queue, up to its q_depth of 2000, at tick 30."""
    return max(0, 2000 - 150 * abs(tick - 30))


# web1's kernel, as the shim gives it; its own backlog_limit and its
# daemon's space_left, against which its alerts' thresholds are 1600 and 1099.
LIMITS = {"kernel.backlog_limit": 2000, "auditd.space_left": 75}
# web2 sends neither: the fixed 6553 and 1024 MB; web4 and web6 as they.
MB = 1048576
THRESHOLDS = {"AuditBacklogHigh": {HOSTS[0]: 1600, HOSTS[1]: 6553},
              "AuditLogSpaceLow": {HOSTS[0]: (75 + 1024) * MB, HOSTS[1]: 1024 * MB}}
for _limits in THRESHOLDS.values():
    _limits.update({TWIN[h]: v for h, v in list(_limits.items())})


def scene(tick):
    """What web1 goes through at each tick (a datagram a second): a steady
    trickle of logins and denials, a burst in the plugin queue that
    overflows it, a rise in the kernel backlog, the log partition filling,
    and a password-guessing surge that an anomaly and an account lock
    follow. Returns (record counts, state file values, kernel values)."""
    counts = {"login_ok": 1 + tick % 2, "avc": 2 if tick % 5 == 0 else 0,
              "fanotify": 1 if tick % 10 == 3 else 0,
              "login_failed": 4 if 18 <= tick < 26 else int(tick % 7 == 0),
              "anomaly": int(tick == 26), "response": int(tick == 27)}
    state = dict(free=1500 - 10 * tick, current=queue_depth(tick),
                 max_used=max(queue_depth(t) for t in range(tick + 1)),
                 space_left=LIMITS["auditd.space_left"], queue_overflow=int(tick >= 30))
    # The host's own kernel may be losing records to other tests: not here.
    kernel = {"kernel.lost": 0, "kernel.enabled": 1, "kernel.daemon_connected": 1,
              "kernel.rules": 25, "kernel.backlog_limit": LIMITS["kernel.backlog_limit"],
              "kernel.backlog": max(0, 1800 - 120 * abs(tick - 36))}
    return counts, state, kernel


def burst(tick):
    """web1's backup, under a rule that watches what it reads."""
    return 40 if 28 <= tick < 44 else 0


def every(n, count, at=0):
    return lambda tick: count if tick % n == at else 0


def at(count, tick):
    return count(tick) if callable(count) else count


# As tallyport names /opt/vendor/agent/libexec/collector-plugins/inventory-scanner-helper
# in its datagram: cut to 64 characters, the last nine a hash; too long for
# the console's bars, as is the path itself in the file.
LONG_PATH = "/opt/vendor/agent/libexec/collector-plugins/inventory-scanner-helper"
LONG_NAME = "opt_vendor_agent_libexec_collector-plugins_inventory-sc_5f0e2b9c"
# The programs' paths, as the file has them, of the datagram's names.
PATHS = {LONG_NAME: LONG_PATH, "usr_bin_python3_11": "/usr/bin/python3.11",
         "usr_lib_systemd_systemd": "/usr/lib/systemd/systemd"}

# The breakdown that web1 and web2 send at each tick, after their datagram:
# for each dimension its names, noisiest first over any minute, with the
# count of each at a tick (a number or a function of the tick), then the
# counts of other and none. A dimension sends at most ten names at a tick;
# web1's programs are twelve over the run, of which the bars show ten, and
# web2's outrank them all; of web1's six keys, the keys over time show five.
BREAKDOWN = {
    HOSTS[0]: {
        "events.by_key": ([("file_access", lambda t: 20 + burst(t)), ("exec", 8), ("identity", 3),
                           ("time-change", every(2, 2)), ("mounts", every(4, 1)),
                           ("perm_mod", every(8, 1, 5))], 1, 4),
        "events.by_syscall": ([("openat", lambda t: 20 + burst(t)), ("execve", 8),
                               ("connect", 3)], 0, 5),
        "events.by_exe": ([("usr_bin_rsync", lambda t: 18 + burst(t)), ("usr_sbin_sshd", 10),
                           ("usr_bin_sudo", 8), ("usr_sbin_cron", 7), ("usr_bin_bash", 6),
                           ("usr_lib_systemd_systemd", 5), ("usr_bin_python3_11", 4),
                           (LONG_NAME, 3), ("usr_sbin_logrotate", 2),
                           ("usr_bin_find", every(2, 2)), ("usr_bin_ls", every(4, 1, 1)),
                           ("usr_bin_cat", every(4, 1, 3))], 2, 3),
        "events.by_node": ([("db1", 12), ("db2", 4)], 0, lambda t: 30 + burst(t)),
        "records.by_type": ([("PATH", lambda t: 60 + 2 * burst(t)),
                             ("SYSCALL", lambda t: 30 + burst(t)), ("PROCTITLE", 20),
                             ("USER_LOGIN", 3), ("AVC", every(2, 1))], 0, 0),
    },
    HOSTS[1]: {
        "events.by_key": ([("exec", 40), ("file_access", 5)], 0, 2),
        "events.by_syscall": ([("execve", 40), ("openat", 5)], 0, 2),
        "events.by_exe": ([("usr_bin_make", 60), ("usr_bin_gcc-12", 30), ("usr_bin_ld", 20)], 0, 1),
        "events.by_node": ([], 0, 47),
        "records.by_type": ([("SYSCALL", 45), ("EXECVE", 40)], 0, 0),
    },
}
DIMENSIONS = tuple(BREAKDOWN[HOST])
SHOWN = 10  # the top of a dimension's bars, the names tallyport sends by default
TOP_KEYS = 5  # keys over time


def backlog_peak(host, tick):
    """web1's peak follows its backlog, and a burst at ticks 12 and 13 that
    the backlog at the ticks misses; web2's stays low."""
    if host == HOSTS[1]:
        return 30 + 20 * (tick % 3)
    backlog = scene(tick)[2]["kernel.backlog"]
    return 1900 if tick in (12, 13) else backlog + 150 * (backlog > 0)


def breakdown_datagrams(host, tick):
    """What tallyport --breakdown sends of a tick: the peak first, then each
    dimension's names by count, other and none, in datagrams of at most
    1,432 bytes."""
    lines = ["kernel.backlog_peak:%d|g\n" % backlog_peak(host, tick)]
    for dim, (names, other, none) in BREAKDOWN[host].items():
        counts = sorted(((at(c, tick), n) for n, c in names if at(c, tick) > 0), reverse=True)
        assert len(counts) <= SHOWN
        for count, name in counts + [(at(other, tick), "other"), (at(none, tick), "none")]:
            lines.append("%s.%s:%d|c\n" % (dim, name, count))
    out = [""]
    for line in lines:
        if len(out[-1]) + len(line) > 1432:
            out.append("")
        out[-1] += line
    return [d.encode() for d in out]


def source(host):
    """The host through collectd whose values host reports: itself, or the
    one whose twin it is."""
    return {twin: h for h, twin in TWIN.items()}.get(host, host)


def reported(host, dim, name):
    """A breakdown name of the datagram as host reports it: as it is through
    collectd, the value itself in the file (a program's path)."""
    if host in HOSTS or dim != "events.by_exe":
        return name
    return PATHS.get(name) or "/" + name.replace("_", "/")


# The system calls of the breakdown, by number.
SYSCALLS = {"openat": 257, "execve": 59, "connect": 42}


def breakdown_events(host, tick):
    """The events that give the twin's real tallyport the breakdown of its
    source's datagrams at a tick: system call events with the keys, system
    calls, programs and nodes, as many of each as the datagrams count, then
    events of the daemon's with the programs and nodes left over; two PATH
    records each, and a PROCTITLE for the first twenty."""
    dims = {dim: [reported(host, dim, n) for n, c in names for _ in range(at(c, tick))]
            for dim, (names, _, _) in BREAKDOWN[source(host)].items()}
    calls, keys = dims["events.by_syscall"], dims["events.by_key"]
    kernel = max(len(calls), len(keys))
    calls += calls[-1:] * (kernel - len(calls))
    total = max(kernel, len(dims["events.by_exe"]), len(dims["events.by_node"]))

    def of(dim, i):
        return dims[dim][i] if i < len(dims[dim]) else None

    out = []
    for i in range(total):
        exe, node = of("events.by_exe", i), of("events.by_node", i)
        if i < kernel:
            out.append(stack.kernel_event(exe, of("events.by_key", i), SYSCALLS[calls[i]], node,
                                          paths=2, proctitle=i < 20))
        else:
            stack._serial[0] += 1
            out.append("%stype=USER_CMD msg=audit(%.3f:%d): pid=77 uid=0 auid=1000 ses=3 "
                       "msg='cwd=\"/\" cmd=6D616B65 %sterminal=pts/0 res=success'\n"
                       % ("node=%s " % node if node else "", time.time(), stack._serial[0],
                          'exe="%s" ' % exe if exe else ""))
    return "".join(out)


def breakdown_series(host, textfiles):
    """How many series a host's breakdown makes in Prometheus: the peak, and
    each dimension's names, other and none (through node_exporter, those
    its file has now)."""
    if host in NODE_HOSTS:
        samples = textfile.read(textfiles[host]) or {}
        return sum(1 for f, _, _ in samples if f == families.PEAK or f in {
            family for _, family, _ in families.BREAKDOWN})
    return 1 + sum(len(names) + 2 for names, _, _ in BREAKDOWN[host].values())


def top_names(host, dim):
    """The names a panel of bars shows for host, in their order: for a host
    through node_exporter those of its file, by their totals."""
    if host in NODE_HOSTS:
        return DashboardTest.ranking[host][dim][:SHOWN] + ["other", "none"]
    return ([reported(host, dim, n) for n, _ in BREAKDOWN[source(host)][dim][0][:SHOWN]] +
            ["other", "none"])


def uncut(shown, host, dim):
    """The name of a bar whose name was cut to fit, its middle gone."""
    head, cut, tail = shown.partition("\u2026")
    if not cut:
        return shown
    names = [n for n in top_names(host, dim) if n.startswith(head) and n.endswith(tail)]
    return names[0] if len(names) == 1 else shown


def with_breakdown(hosts):
    return [h for h in hosts if source(h) in BREAKDOWN]


# What the row "Is the audit trail intact?" shows by then, 1 intact, 0
# broken, -1 not to be told: for web1 all intact but the plugin queue; for
# web3 the kernel does not answer, and its three signals cannot say. So for
# their twins; web2 runs without --integrity, and shows nothing, but its
# twin web6 whether its kernel answers, which the file says of every host.
STATES = {  # signal: (web1, web3)
    "kernel answers": (1, 0),
    "auditing enabled": (1, -1),
    "rules loaded": (1, -1),
    "auditd holds the connection": (1, -1),
    "logging": (1, 1),
    "disk": (1, 1),
    "space_left action": (1, 1),
    "admin_space_left action": (1, 1),
    "plugin queue": (0, 1),
    "queueing to plugins": (1, 1),
}
# The console's words for each state now, and for the 0 of these signals.
NOW_WORDS = {1: "intact", -1: "not answering"}
BROKEN_WORDS = {"kernel answers": "not answering: AuditKernelNotAnswering",
                "plugin queue": "broken: AuditdPluginQueueOverflow"}


def states_of(host):
    """{signal: [its value]} of the row for host; [] where it shows none."""
    if source(host) == HOSTS[1]:
        return {signal: [1] if signal == "kernel answers" and host in NODE_HOSTS else []
                for signal in STATES}
    column = 0 if source(host) == HOSTS[0] else 1
    return {signal: [values[column]] for signal, values in STATES.items()}


class Feeder(threading.Thread):
    """Relays the hosts' datagrams and feeds each tick's records and state
    file, until stopped: the page and the queries see live series, gauges
    included (collectd drops one that no datagram refreshed). A host and
    its twin get the same records, state file and kernel; the twin also
    the events of its source's breakdown."""

    def __init__(self, relays, kernel):
        super().__init__(daemon=True)
        self.relays = relays
        self.kernel = kernel
        self.stopping = threading.Event()
        self.error = None
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def feed(self, relay, values):
        n = relay.taken  # this datagram's tick, counting from 1
        host = relay.target[0]
        if source(host) == HOST:
            counts, state, kernel = scene(n)
            if host == HOST:
                self.kernel.update(kernel)
        else:
            counts, state = {"login_ok": 1}, dict(free=80000, current=0, max_used=3)
        relay.plugin.write(stack.records(**counts))
        relay.plugin.write_state(stack.state(**state))
        if host in BREAKDOWN:
            for data in breakdown_datagrams(host, n):
                self.out.sendto(data, relay.target)
        elif source(host) in BREAKDOWN:
            relay.plugin.write(breakdown_events(host, n))

    def run(self):
        try:
            while not self.stopping.is_set():
                stack.pump(self.relays, 1, self.feed)
        except Exception as e:  # noqa: BLE001 - handed to the test by stop()
            self.error = e

    def stop(self):
        self.stopping.set()
        self.join(10)
        self.out.close()
        if self.error is not None:
            raise self.error


class Page(html.parser.HTMLParser):
    """The console's panels: [{title, graph: attributes of div.tp-graph,
    queries: attributes of each span.tp-query, lines: paths drawn, states:
    {signal: its state now} as a drawn row of states says, names: of the
    bars drawn, in order}], the host links and the body's attributes."""

    def __init__(self, text):
        super().__init__()
        self.panels, self.hosts, self.body, self.rows = [], [], {}, []
        self._in_title = False
        self._text = None  # "name" or "now" inside a drawn row of states
        self._signal = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        classes = (attrs.get("class") or "").split()
        if tag == "body":
            self.body = attrs
        elif tag == "section" and "tp-panel" in classes:
            self.panels.append({"title": "", "graph": None, "queries": [], "lines": 0,
                                "states": {}, "names": []})
        elif tag == "h2" and self.panels:
            self._in_title = True
        elif tag == "div" and {"tp-graph", "tp-states", "tp-bars"} & set(classes):
            self.panels[-1]["graph"] = attrs
        elif tag == "div" and "tp-row" in classes:
            self.rows.append("")
        elif tag == "span" and "tp-query" in classes:
            self.panels[-1]["queries"].append(attrs)
        elif "tp-line" in classes:
            self.panels[-1]["lines"] += 1
        elif tag == "text" and "tp-name" in classes:
            self._text = "bar"
        elif tag == "text" and "tp-states" in ((self.panels[-1]["graph"] or {}).get("class", "")
                                               if self.panels else ""):
            self._text = "now" if "tp-now" in classes else "name"
        elif tag == "a" and "tp-host" in classes:
            query = urllib.parse.parse_qs(urllib.parse.urlparse(attrs["href"]).query)
            self.hosts.append(query["instance"][0])

    def handle_endtag(self, tag):
        if tag == "h2":
            self._in_title = False
        elif tag == "text":
            self._text = None

    def handle_data(self, data):
        if self._text == "bar":
            self.panels[-1]["names"].append(data)
        elif self._text == "name":
            self._signal = data
        elif self._text == "now":
            self.panels[-1]["states"][self._signal] = data
        elif self._in_title:
            self.panels[-1]["title"] += data
        elif self.rows and self.rows[-1] == "":
            self.rows[-1] = data.strip()


def grafana_expr(expr, *hosts):
    """A query of the dashboard as Grafana sends it for these hosts: a
    multi-value variable is a regex, each value escaped."""
    escaped = [re.sub(r"([\\.^$*+?()\[\]{}|])", r"\\\\\1", host) for host in hosts]
    value = escaped[0] if len(hosts) == 1 else "(%s)" % "|".join(escaped)
    return (expr.replace("$host", value).replace("$__rate_interval", RATE_INTERVAL)
            .replace("$__range", RANGE))


def console_expr(expr, host):
    """A query of the console as its script sends it."""
    quoted = host.replace("\\", "\\\\").replace('"', '\\"')
    return (expr.replace("$host", quoted).replace("$__rate_interval", RATE_INTERVAL)
            .replace("$__range", RANGE))


def alert_threshold(rule):
    """(comparison, number) of a rule that holds one metric to one number,
    or None."""
    m = re.fullmatch(r"[^<>]*([<>])\s*(-?[0-9.]+)\s*", rule["query"])
    return (m.group(1), float(m.group(2))) if m and "bool" not in m.group(0) else None


def find_chromium():
    path = os.environ.get("TALLYPORT_CHROMIUM") or shutil.which("chromium") or "chromium"
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("%s is missing: install the Debian package chromium (or set "
                                "TALLYPORT_CHROMIUM to a Chromium program)" % path)
    return path


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is no PNG" % path)
    return struct.unpack(">II", head[16:24])


class DashboardTest(stack.Fleet):
    HOSTS = HOSTS
    NODE_HOSTS = NODE_HOSTS
    # A host's breakdown in its file: {host: {dimension: {name: total}}}
    # (the buckets as ("bucket", name)), and its names by their totals.
    totals = {}
    ranking = {}
    prometheus_args = (
        "--web.console.templates=" + os.path.join(stack.PROMETHEUS_DIR, "consoles"),
        "--web.console.libraries=" + os.path.join(stack.PROMETHEUS_DIR, "console_libraries"))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        relays = []
        kernel = stack.Kernel(cls.dir)
        # web3 and web5: the kernel does not answer.
        runs = {HOSTS[0]: (["--integrity"], {"kernel": kernel}), HOSTS[1]: ([], {}),
                HOSTS[2]: (["--integrity"], {"kernel_mode": "silent"})}
        for host in ALL:
            args, settings = runs[source(host)]
            if host in NODE_HOSTS:
                settings = dict(settings, textfile=cls.textfiles[host])
                args = args + ["--breakdown"] * (source(host) in BREAKDOWN)
            plugin = cls.enterClassContext(stack.plugin(args=args, **settings))
            relays.append(stack.Relay(plugin, host, cls.statsd_ports.get(host)))
            cls.addClassCleanup(relays[-1].close)
        cls.feeder = Feeder(relays, kernel)
        cls.feeder.start()
        cls.addClassCleanup(cls.feeder.stop)
        broken_down = '__name__=~"tallyport_(events|records)_by_.+|%s"' % families.PEAK
        every = ('count by (instance) ({__name__=~"tallyport_.+",%s})'
                 % broken_down.replace("=~", "!~"))
        every_broken_down = 'count by (instance) ({%s})' % broken_down
        # web1 and web3 with their integrity gauges, web2 with the thirteen;
        # the file of each, with its tick's time and interval, and without
        # the ten kernel gauges of a kernel that does not answer; web1 and
        # web2 and their twins with every name of their breakdown.
        whole = {HOSTS[0]: len(NAMES), HOSTS[1]: len(stack.METRICS), HOSTS[2]: len(NAMES)}
        whole.update({TWIN[h]: n + 2 - (len(KERNEL_GAUGES) if h == HOSTS[2] else 0)
                      for h, n in whole.items()})

        def counts(expr):
            reply = json.loads(stack.http_get(cls.api + "/api/v1/query?" +
                                              urllib.parse.urlencode({"query": expr})))
            return {r["metric"]["instance"]: int(r["value"][1]) for r in reply["data"]["result"]}

        want = (whole, {})
        seen = []

        def ready():
            if cls.feeder.error is not None:
                raise cls.feeder.error
            if min(r.taken for r in cls.feeder.relays) < TICKS:
                return False
            want[1].update({h: breakdown_series(h, cls.textfiles) for h in with_breakdown(ALL)})
            seen[:] = [(counts(every), counts(every_broken_down))]
            return seen[0] == want

        try:
            stack.wait_until("%d ticks of every host in Prometheus" % TICKS, ready,
                             TICKS * 2 + 30, cls.prometheus)
        except AssertionError as e:
            raise AssertionError("%s\nseries by host: %s, wanted %s" % (e, seen, want)) from None
        # Each file's names by their totals, most first.
        cls.ranking = {}
        for host in with_breakdown(NODE_HOSTS):
            samples = textfile.read(cls.textfiles[host])
            cls.totals[host] = {dim: textfile.dimension(samples, family)
                                for dim, family, _ in families.BREAKDOWN}
            cls.ranking[host] = {dim: sorted((n for n in names if isinstance(n, str)),
                                             key=lambda n, names=names: -names[n])
                                 for dim, names in cls.totals[host].items()}
        with open(GRAFANA) as f:
            cls.grafana = json.load(f)
        cls.panels = [p for p in cls.grafana["panels"] if p["type"] != "row"]
        cls.console_url = cls.api + "/consoles/tallyport.html"
        cls.console = Page(stack.http_get(cls.console_url + "?instance=" + HOST))

    def run_query(self, expr):
        """Result of an instant query: [(labels, value)]."""
        return [(r["metric"], float(r["value"][1]))
                for r in self.get("/api/v1/query", query=expr)["result"]]

    def assert_host_series(self, expr, host):
        """expr returns series, all of host, with finite values; the
        families it names are returned."""
        result = self.run_query(expr)
        self.assertTrue(result, "no series for %s" % expr)
        self.assertEqual({labels.get("instance") for labels, _ in result}, {host}, expr)
        self.assertTrue(all(math.isfinite(v) for _, v in result), result)
        return set(re.findall(r"\btallyport_[a-z_]*[a-z]\b", expr))

    def test_grafana_dashboard_imports_as_is(self):
        d = self.grafana
        self.assertIsNone(d["id"])
        variables = {v["name"]: v for v in d["templating"]["list"]}
        self.assertEqual((variables["datasource"]["type"], variables["datasource"]["query"]),
                         ("datasource", "prometheus"))
        # Nothing may name a data source of the Grafana it was made on.
        source = {"type": "prometheus", "uid": "${datasource}"}
        self.assertEqual(variables["host"]["datasource"], source)
        cells = set()
        for panel in d["panels"]:
            with self.subTest(panel["title"]):
                if panel["type"] != "row":
                    self.assertEqual(panel["datasource"], source)
                    self.assertEqual({json.dumps(t["datasource"]) for t in panel["targets"]},
                                     {json.dumps(source)})
                    refs = [t["refId"] for t in panel["targets"]]
                    self.assertEqual(len(refs), len(set(refs)))
                    for t in panel["targets"]:
                        self.assertIn('instance=~"$host"', t["expr"])
                g = panel["gridPos"]
                self.assertLessEqual(g["x"] + g["w"], 24)
                mine = {(x, y) for x in range(g["x"], g["x"] + g["w"])
                        for y in range(g["y"], g["y"] + g["h"])}
                self.assertFalse(cells & mine, "panels overlap")
                cells |= mine
        self.assertEqual(len({p["id"] for p in d["panels"]}), len(d["panels"]))

    def test_every_query_returns_the_hosts_series(self):
        host_query = self.grafana["templating"]["list"][1]["query"]
        m = re.fullmatch(r"label_values\((.+), (\w+)\)", host_query)
        values = self.get("/api/v1/label/%s/values" % m.group(2), **{"match[]": m.group(1)})
        self.assertEqual(sorted(values), sorted(ALL))
        # Every family of the thirteen, each one an alert rule reads, the
        # backlog peak and every dimension of the breakdown; each query for
        # web1 and for web4, its twin through node_exporter.
        rules = self.get("/api/v1/rules")["groups"][0]["rules"]
        wanted = THIRTEEN | {f for r in rules for f in re.findall(r"\btallyport_[a-z_]*[a-z]\b",
                                                                   r["query"])}
        wanted -= {families.TIMESTAMP}  # the rule on silent hosts has no panel
        wanted |= {families.PEAK} | {family for _, family, _ in families.BREAKDOWN}

        for host in (HOST, TWIN[HOST]):
            shown = set()
            for panel in self.panels:
                for target in panel["targets"]:
                    with self.subTest(grafana=panel["title"], ref=target["refId"], host=host):
                        shown |= self.assert_host_series(grafana_expr(target["expr"], host),
                                                         host)
            with self.subTest("every family on a Grafana panel"):
                self.assertLessEqual(wanted, shown)

            shown = set()
            for panel in self.console.panels:
                for q in panel["queries"]:
                    with self.subTest(console=panel["title"], legend=q.get("data-legend"),
                                      host=host):
                        shown |= self.assert_host_series(console_expr(q["data-expr"], host),
                                                         host)
            with self.subTest("every family on a console graph"):
                self.assertLessEqual(wanted, shown)

        # The console's server-side queries: its list of hosts and the host
        # it shows when none is asked for.
        self.assertEqual(self.console.hosts, sorted(ALL))
        self.assertEqual(Page(stack.http_get(self.console_url)).body["data-host"], HOST)
        self.assertEqual([p["title"] for p in self.console.panels],
                         [p["title"] for p in self.panels])
        self.assertEqual(self.console.rows,
                         [p["title"] for p in self.grafana["panels"] if p["type"] == "row"])

    def test_audit_trail_row_shows_each_signals_state(self):
        grafana = [p for p in self.panels if p["type"] == "state-timeline"]
        console = [p for p in self.console.panels if "tp-states" in p["graph"]["class"]]
        self.assertEqual(len(grafana), 1)
        self.assertEqual(len(console), 1)
        for target, q in zip(grafana[0]["targets"], console[0]["queries"]):
            signal = q["data-legend"]
            self.assertEqual(target["legendFormat"], "{{instance}} " + signal)
            for host in ALL:
                with self.subTest(signal=signal, host=host):
                    for expr in (grafana_expr(target["expr"], host),
                                 console_expr(q["data-expr"], host)):
                        self.assertEqual([v for _, v in self.run_query(expr)],
                                         states_of(host)[signal], expr)
        self.assertEqual(len(console[0]["queries"]), len(STATES))

    def bars(self):
        """The row's lists of bars: [(dimension, Grafana panel, console panel)]."""
        grafana = [p for p in self.panels if p["type"] == "bargauge"]
        console = [p for p in self.console.panels if "tp-bars" in p["graph"]["class"]]
        self.assertEqual(len(grafana), len(console))
        dimension = {family: dim for dim, family, _ in families.BREAKDOWN}
        out = []
        for panel, page in zip(grafana, console):
            dims = {dimension[f] for f in re.findall(r"\btallyport_[a-z_]+_total\b",
                                                     panel["targets"][0]["expr"])}
            self.assertEqual(len(dims), 1, panel["title"])
            self.assertIn(dimension.get(re.search(r"\btallyport_[a-z_]+_total\b",
                                                  page["queries"][0]["data-expr"]).group(0)),
                          dims, page["title"])
            out.append((dims.pop(), panel, page))
        self.assertEqual(sorted(dim for dim, _, _ in out), sorted(DIMENSIONS))
        return out

    def ranked(self, host, dim, names):
        """names as their order tells them apart: for a host through
        node_exporter each name's total in its file, since names of one
        total may come in either order; the buckets as they are."""
        if host not in NODE_HOSTS:
            return names
        return [self.totals[host][dim].get(n, n) for n in names]

    def shown(self, exprs, names, dim):
        """{instance: [name of each series, in order]} of instant queries
        run one after the other, as a panel of bars lists them, each list
        ranked(); names gives each query's name for a series (a label or a
        fixed name)."""
        out = {}
        for expr, name in zip(exprs, names):
            for labels, _ in self.run_query(expr):
                out.setdefault(labels["instance"], []).append(labels.get(name, name))
        return {host: self.ranked(host, dim, got) for host, got in out.items()}

    def test_busy_row_lists_the_noisiest_names_first(self):
        for dim, panel, page in self.bars():
            grafana = [t["expr"] for t in panel["targets"]]
            legends = [re.fullmatch(r"\{\{instance\}\} (\{\{(\w+)\}\}|\w+)", t["legendFormat"])
                       for t in panel["targets"]]
            grafana_names = [m.group(2) or m.group(1) for m in legends]
            console = [q["data-expr"] for q in page["queries"]]
            console_names = [q.get("data-legend") or q["data-label"] for q in page["queries"]]
            want = {h: self.ranked(h, dim, top_names(h, dim)) for h in with_breakdown(ALL)}
            for host in ALL:
                with self.subTest(dim, host=host):
                    mine = {host: want[host]} if host in want else {}
                    self.assertEqual(self.shown([grafana_expr(e, host) for e in grafana],
                                                grafana_names, dim), mine)
                    self.assertEqual(self.shown([console_expr(e, host) for e in console],
                                                console_names, dim), mine)
            # All hosts at once: each its own noisiest, not the fleet's.
            with self.subTest(dim, host="all"):
                self.assertEqual(self.shown([grafana_expr(e, *ALL) for e in grafana],
                                            grafana_names, dim), want)

        # The keys over time: each host's five noisiest over the range.
        want = {h: set(top_names(h, "events.by_key")[:-2][:TOP_KEYS]) for h in with_breakdown(ALL)}
        keys = [p for p in self.panels
                if p["type"] == "timeseries" and "by_key" in p["targets"][0]["expr"]]
        page = [p for p in self.console.panels if p["title"] == keys[0]["title"]]
        self.assertEqual((len(keys), len(page)), (1, 1))
        for expr, hosts in ((grafana_expr(keys[0]["targets"][0]["expr"], *ALL), want),
                            (console_expr(page[0]["queries"][0]["data-expr"], HOST),
                             {HOST: want[HOST]})):
            with self.subTest("keys over time", expr=expr):
                got = {}
                for labels, _ in self.run_query(expr):
                    got.setdefault(labels["instance"], set()).add(labels["key"])
                self.assertEqual(got, hosts)

    def test_thresholds_are_those_of_the_alert_rules(self):
        rules = self.get("/api/v1/rules")["groups"][0]["rules"]
        graphed = {}
        for p in self.console.panels:
            graphed.setdefault(p["graph"].get("data-alert"), []).append(p)
        states = [q for p in self.console.panels for q in p["queries"] if "data-alert" in q]
        checked = set()
        for rule in rules:
            name, severity = rule["name"], rule["labels"]["severity"]
            metrics = set(re.findall(r"\btallyport_[a-z_]*[a-z]\b", rule["query"]))
            panels = [p for p in self.panels if re.search(r"\b%s\b" % name, p["description"])]
            if name == "TallyportNotReporting":
                self.assertEqual(panels, [])
                continue
            with self.subTest(grafana=name):
                # The backlog's peak is drawn against the backlog's threshold too.
                self.assertEqual(len(panels), 1 + (name == "AuditBacklogHigh"),
                                 "panels naming %s" % name)
                for panel in panels:
                    self.assertTrue(any(m in t["expr"] for t in panel["targets"] for m in metrics))
            if panels[0]["type"] == "state-timeline":
                # A state per signal: the alert and its severity named.
                with self.subTest(grafana=name):
                    self.assertRegex(panels[0]["description"], r"\b%s\b, %s" % (name, severity))
                with self.subTest(console=name):
                    mine = [q for q in states if q["data-alert"] == name]
                    self.assertEqual(len(mine), 1)
                    self.assertTrue(any(m in mine[0]["data-expr"] for m in metrics))
                    self.assertEqual(mine[0]["data-severity"], severity)
            elif name in THRESHOLDS:
                self.assertEqual(len(graphed[name]), len(panels))
                for panel, graph in zip(panels, graphed[name]):
                    self.assert_host_thresholds(rule, panel, graph)
            else:
                self.assertEqual(len(graphed[name]), 1)
                self.assert_fixed_threshold(rule, metrics, panels[0], graphed[name][0])
            checked.add(name)
        self.assertEqual(checked, {r["name"] for r in rules} - {"TallyportNotReporting"})

    def assert_fixed_threshold(self, rule, metrics, panel, graph):
        op, value = alert_threshold(rule)
        with self.subTest(grafana=rule["name"]):
            steps = panel["fieldConfig"]["defaults"]["thresholds"]["steps"]
            at = [i for i, s in enumerate(steps) if s["value"] == value]
            self.assertEqual(len(at), 1, steps)
            # Above: the step from the number on; below: the one under it.
            alerting = steps[at[0]] if op == ">" else steps[at[0] - 1]
            self.assertEqual(alerting["color"], SEVERITY_COLOURS[rule["labels"]["severity"]], steps)
        with self.subTest(console=rule["name"]):
            attrs = graph["graph"]
            self.assertTrue(any(m in q["data-expr"] for q in graph["queries"] for m in metrics))
            self.assertEqual(float(attrs["data-above" if op == ">" else "data-below"]), value)
            self.assertNotIn("data-below" if op == ">" else "data-above", attrs)
            self.assertEqual(attrs["data-severity"], rule["labels"]["severity"])

    def assert_host_thresholds(self, rule, panel, graph):
        """The rule's threshold for each host is a series of the panel,
        drawn dashed in the severity's colour."""
        name = rule["name"]
        colour = SEVERITY_COLOURS[rule["labels"]["severity"]]
        targets = [t for t in panel["targets"] if t["legendFormat"] == "{{instance}} " + name]
        queries = [q for q in graph["queries"] if q.get("data-style") == "threshold"]
        self.assertEqual((len(targets), len(queries)), (1, 1), name)
        for host, want in THRESHOLDS[name].items():
            with self.subTest(name, panel=panel["title"], host=host):
                for expr in (grafana_expr(targets[0]["expr"], host),
                             console_expr(queries[0]["data-expr"], host)):
                    self.assertEqual([v for _, v in self.run_query(expr)], [want], expr)
                legend = "%s %s" % (host, name)
                styled = [o["properties"] for o in panel["fieldConfig"]["overrides"]
                          if re.fullmatch(o["matcher"]["options"], legend)]
                self.assertEqual(len(styled), 1, legend)
                props = {p["id"]: p["value"] for p in styled[0]}
                self.assertEqual(props["custom.lineStyle"]["fill"], "dash")
                self.assertEqual(props["color"]["fixedColor"], colour)
        self.assertEqual(graph["graph"]["data-severity"], rule["labels"]["severity"])

    def chromium(self, chromium, profile, *args):
        """One headless run; its processes are ended with it."""
        argv = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, *args]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        env = dict(os.environ, HOME=profile)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=90)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def test_console_drawn_by_chromium(self):
        chromium = find_chromium()
        work = self.enterContext(stack.workdir())
        code, out, err = self.chromium(chromium, os.path.join(work, "probe"), "--dump-dom",
                                       "about:blank")
        if code != 0 or "<body" not in out:
            self.skipTest("chromium cannot run here (exit %s): %s" % (code, err[-800:]))

        def draw(host):
            # A minute of datagrams a second, each interval five of them.
            url = "%s?instance=%s&range=1m&interval=5s" % (self.console_url, host)
            code, out, err = self.chromium(chromium, os.path.join(work, "dom-" + host),
                                           "--virtual-time-budget=15000", "--dump-dom", url)
            self.assertEqual(code, 0, err[-2000:])
            return url, Page(out)

        urls, pages = {}, {}
        for host in (HOST, TWIN[HOST], HOSTS[2], TWIN[HOSTS[2]]):
            urls[host], pages[host] = draw(host)
        # Every panel drawn, for a host of each path.
        for host in (HOST, TWIN[HOST]):
            drawn = pages[host]
            self.assertEqual([p["title"] for p in drawn.panels], [p["title"] for p in self.panels])
            for panel, served in zip(drawn.panels, self.console.panels):
                with self.subTest(panel["title"], host=host):
                    graph = panel["graph"]
                    self.assertEqual(graph.get("data-state"), "drawn", graph)
                    # A line for each series, at least one for each query.
                    self.assertEqual(panel["lines"], int(graph["data-series"]))
                    self.assertGreaterEqual(panel["lines"], len(served["queries"]))
        # Each signal's state now, in words, for web1 and web3 and their twins.
        for host, column in ((HOST, 0), (TWIN[HOST], 0), (HOSTS[2], 1), (TWIN[HOSTS[2]], 1)):
            with self.subTest("states now", host=host):
                row = [p for p in pages[host].panels if "tp-states" in p["graph"]["class"]][0]
                self.assertEqual(row["states"], {
                    signal: NOW_WORDS.get(values[column]) or BROKEN_WORDS[signal]
                    for signal, values in STATES.items()})
        # The noisiest names of the last minute, in order, as each path has
        # them; web3 and web5 send none.
        for dim, _, served in self.bars():
            for host in (HOST, TWIN[HOST]):
                with self.subTest("bars", dimension=dim, host=host):
                    bars = [p for p in pages[host].panels if p["title"] == served["title"]]
                    self.assertEqual(len(bars[0]["names"]), len(top_names(host, dim)))
                    for name, shown in zip(top_names(host, dim), bars[0]["names"]):
                        if name not in (LONG_NAME, LONG_PATH):
                            self.assertEqual(self.ranked(host, dim, [uncut(shown, host, dim)]),
                                             self.ranked(host, dim, [name]))
                            continue
                        # Cut to fit: its middle goes, its end (a hash) stays.
                        head, cut, tail = shown.partition("\u2026")
                        self.assertTrue(cut and head and name.startswith(head), shown)
                        self.assertEqual(tail, name[-9:])
            for host in (HOSTS[2], TWIN[HOSTS[2]]):
                bars = [p for p in pages[host].panels if p["title"] == served["title"]]
                self.assertEqual(bars[0]["graph"].get("data-state"), "empty")

        # web1 beside web4: a host of each path.
        build = os.path.dirname(os.path.abspath(stack.sandbox.default_binary()))
        shot = os.environ.get("TALLYPORT_SCREENSHOT") or os.path.join(build,
                                                                      "tallyport-console.png")
        if os.path.exists(shot):
            os.unlink(shot)
        both = os.path.join(work, "both.html")
        with open(both, "w") as f:
            f.write('<!doctype html><html><body style="margin: 0; display: flex">%s</body></html>'
                    % "".join('<iframe src="%s" style="border: 0; width: 50%%; height: %dpx">'
                              '</iframe>' % (html.escape(urls[h]), WINDOW[1])
                              for h in (HOST, TWIN[HOST])))
        code, out, err = self.chromium(chromium, os.path.join(work, "shot"),
                                       "--virtual-time-budget=30000", "--hide-scrollbars",
                                       "--window-size=%d,%d" % WINDOW, "--screenshot=" + shot,
                                       "file://" + both)
        self.assertEqual(code, 0, err[-2000:])
        self.assertEqual(png_size(shot), WINDOW)
        print("\nscreenshot: %s" % shot)


if __name__ == "__main__":
    unittest.main()
