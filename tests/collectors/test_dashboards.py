# SPDX-License-Identifier: Apache-2.0
"""The shipped dashboards against the real stack: the Grafana dashboard
(deploy/grafana/tallyport.json) and the Prometheus console
(deploy/prometheus/consoles/tallyport.html), served by the Prometheus of
stack.Fleet while both hosts' tallyport feed it.

web1 runs tallyport with --integrity, web2 without, web3 with it but sends
what tallyport sends while its kernel does not answer. Every query of both
must return series of tallyport's metrics for the host asked for, their
thresholds must be those of the alert rules Prometheus runs (a host's own
where the rule has one), the row "Is the audit trail intact?" must show each
signal's state, and the console, drawn by headless Chromium, must hold a
graph per panel and say each signal's state now. The
screenshot goes to $TALLYPORT_SCREENSHOT (an absolute path), by default
tallyport-console.png beside the tallyport binary. The README shows
docs/tallyport-console.png; to take it anew:
  TALLYPORT_SCREENSHOT=$PWD/docs/tallyport-console.png ctest -L collectors -R dashboards
"""

import html.parser
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import threading
import unittest
import urllib.parse

import stack

GRAFANA = os.path.join(stack.DEPLOY, "grafana", "tallyport.json")
HOSTS = stack.Fleet.HOSTS + ("127.0.0.3",)
HOST = HOSTS[0]
THIRTEEN = {name for name, _ in stack.METRICS}
NAMES = THIRTEEN | set(stack.INTEGRITY)
# web3's kernel gauges: all 0, as at every tick the kernel does not answer.
UNANSWERED = dict.fromkeys(sorted(n for n in NAMES if n.startswith("kernel.")), 0)
# Grafana's names for the colours the console draws each severity in.
SEVERITY_COLOURS = {"critical": "red", "warning": "orange"}
# Stands in for Grafana's $__rate_interval: four scrapes of 1 s would do.
RATE_INTERVAL = "30s"
WINDOW = (1280, 1520)
TICKS = 50


def queue_depth(tick):
    """A burst in the plugin queue, up to its q_depth of 2000, at tick 30."""
    return max(0, 2000 - 150 * abs(tick - 30))


# web1's kernel, as its relay sends it; its own backlog_limit and its
# daemon's space_left, against which its alerts' thresholds are 1600 and 1099.
LIMITS = {"kernel.backlog_limit": 2000, "auditd.space_left": 75}
# web2 sends neither: the fixed 6553 and 1024.
THRESHOLDS = {"AuditBacklogHigh": {HOSTS[0]: 1600, HOSTS[1]: 6553},
              "AuditLogSpaceLow": {HOSTS[0]: 75 + 1024, HOSTS[1]: 1024}}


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


# What the row "Is the audit trail intact?" shows by then, 1 intact, 0
# broken, -1 not to be told: for web1 all intact but the plugin queue; for
# web3 the kernel does not answer, and its three signals cannot say.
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


class Feeder(threading.Thread):
    """Relays both hosts' datagrams and feeds each tick's records and state
    file, until stopped: the page and the queries see live series, gauges
    included (collectd drops one that no datagram refreshed)."""

    def __init__(self, relays):
        super().__init__(daemon=True)
        self.relays = relays
        self.stopping = threading.Event()
        self.error = None

    def feed(self, relay, values):
        n = relay.taken  # this datagram's tick, counting from 1
        if relay is self.relays[0]:
            counts, state, relay.override = scene(n)
        else:  # web2 and web3, whose override stays UNANSWERED
            counts, state = {"login_ok": 1}, dict(free=80000, current=0, max_used=3)
        relay.plugin.write(stack.records(**counts))
        relay.plugin.write_state(stack.state(**state))

    def run(self):
        try:
            while not self.stopping.is_set():
                stack.pump(self.relays, 1, self.feed)
        except Exception as e:  # noqa: BLE001 - handed to the test by stop()
            self.error = e

    def stop(self):
        self.stopping.set()
        self.join(10)
        if self.error is not None:
            raise self.error


class Page(html.parser.HTMLParser):
    """The console's panels: [{title, graph: attributes of div.tp-graph,
    queries: attributes of each span.tp-query, lines: paths drawn, states:
    {signal: its state now} as a drawn row of states says}], the host links
    and the body's attributes."""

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
                                "states": {}})
        elif tag == "h2" and self.panels:
            self._in_title = True
        elif tag == "div" and ("tp-graph" in classes or "tp-states" in classes):
            self.panels[-1]["graph"] = attrs
        elif tag == "div" and "tp-row" in classes:
            self.rows.append("")
        elif tag == "span" and "tp-query" in classes:
            self.panels[-1]["queries"].append(attrs)
        elif "tp-line" in classes:
            self.panels[-1]["lines"] += 1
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
        if self._text == "name":
            self._signal = data
        elif self._text == "now":
            self.panels[-1]["states"][self._signal] = data
        elif self._in_title:
            self.panels[-1]["title"] += data
        elif self.rows and self.rows[-1] == "":
            self.rows[-1] = data.strip()


def grafana_expr(expr, host):
    """A query of the dashboard as Grafana sends it for one host: a
    multi-value variable is a regex, its value escaped."""
    escaped = re.sub(r"([\\.^$*+?()\[\]{}|])", r"\\\\\1", host)
    return expr.replace("$host", escaped).replace("$__rate_interval", RATE_INTERVAL)


def console_expr(expr, host):
    """A query of the console as its script sends it."""
    quoted = host.replace("\\", "\\\\").replace('"', '\\"')
    return expr.replace("$host", quoted).replace("$__rate_interval", RATE_INTERVAL)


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
    prometheus_args = (
        "--web.console.templates=" + os.path.join(stack.PROMETHEUS_DIR, "consoles"),
        "--web.console.libraries=" + os.path.join(stack.PROMETHEUS_DIR, "console_libraries"))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        relays = []
        for host, args in zip(HOSTS, (["--integrity"], [], ["--integrity"])):
            plugin = cls.enterClassContext(stack.plugin(args=args))
            relays.append(stack.Relay(plugin, host, cls.statsd_ports[host]))
            cls.addClassCleanup(relays[-1].close)
        relays[2].override = dict(UNANSWERED)
        cls.feeder = Feeder(relays)
        cls.feeder.start()
        cls.addClassCleanup(cls.feeder.stop)
        every = ('count by (instance) ({job="tallyport",'
                 '__name__=~"collectd_statsd_(gauge|derive_total)"}) == bool %d'
                 % len(NAMES))

        def ready():
            if cls.feeder.error is not None:
                raise cls.feeder.error
            if min(r.taken for r in cls.feeder.relays) < TICKS:
                return False
            reply = json.loads(stack.http_get(cls.api + "/api/v1/query?" +
                                              urllib.parse.urlencode({"query": every})))
            # web1 and web3 with their integrity gauges, web2 with the thirteen.
            got = {r["metric"]["instance"]: r["value"][1] for r in reply["data"]["result"]}
            return got == {HOSTS[0]: "1", HOSTS[1]: "0", HOSTS[2]: "1"}

        stack.wait_until("%d ticks of both hosts in Prometheus" % TICKS, ready, TICKS * 2 + 30,
                         cls.prometheus)
        with open(GRAFANA) as f:
            cls.grafana = json.load(f)
        cls.panels = [p for p in cls.grafana["panels"] if p["type"] != "row"]
        cls.console_url = cls.api + "/consoles/tallyport.html"
        cls.console = Page(stack.http_get(cls.console_url + "?instance=" + HOST))

    def run_query(self, expr):
        """Result of an instant query: [(labels, value)]."""
        return [(r["metric"], float(r["value"][1]))
                for r in self.get("/api/v1/query", query=expr)["result"]]

    def assert_host_series(self, expr):
        """expr returns series, all of HOST and of tallyport's metrics; the
        metric names they carry are returned."""
        result = self.run_query(expr)
        self.assertTrue(result, "no series for %s" % expr)
        self.assertEqual({labels.get("instance") for labels, _ in result}, {HOST}, expr)
        names = {labels.get("statsd") for labels, _ in result}
        self.assertLessEqual(names, NAMES, expr)
        self.assertTrue(all(math.isfinite(v) for _, v in result), result)
        return names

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
        self.assertEqual(sorted(values), sorted(HOSTS))
        # Every metric of the thirteen, and each one an alert rule reads.
        rules = self.get("/api/v1/rules")["groups"][0]["rules"]
        wanted = THIRTEEN | {name for r in rules for name in re.findall(r'statsd="([^"]+)"',
                                                                       r["query"])}

        shown = set()
        for panel in self.panels:
            for target in panel["targets"]:
                with self.subTest(grafana=panel["title"], ref=target["refId"]):
                    shown |= self.assert_host_series(grafana_expr(target["expr"], HOST))
        with self.subTest("every metric on a Grafana panel"):
            self.assertLessEqual(wanted, shown)

        shown = set()
        for panel in self.console.panels:
            for q in panel["queries"]:
                with self.subTest(console=panel["title"], legend=q.get("data-legend")):
                    shown |= self.assert_host_series(console_expr(q["data-expr"], HOST))
        with self.subTest("every metric on a console graph"):
            self.assertLessEqual(wanted, shown)

        # The console's server-side queries: its list of hosts and the host
        # it shows when none is asked for.
        self.assertEqual(self.console.hosts, sorted(HOSTS))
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
            web1, web3 = STATES[signal]
            for host, want in ((HOST, [web1]), (HOSTS[1], []), (HOSTS[2], [web3])):
                with self.subTest(signal=signal, host=host):
                    for expr in (grafana_expr(target["expr"], host),
                                 console_expr(q["data-expr"], host)):
                        self.assertEqual([v for _, v in self.run_query(expr)], want, expr)
        self.assertEqual(len(console[0]["queries"]), len(STATES))

    def test_thresholds_are_those_of_the_alert_rules(self):
        rules = self.get("/api/v1/rules")["groups"][0]["rules"]
        graphed = {p["graph"].get("data-alert"): p for p in self.console.panels}
        states = [q for p in self.console.panels for q in p["queries"] if "data-alert" in q]
        checked = set()
        for rule in rules:
            name, severity = rule["name"], rule["labels"]["severity"]
            metric = re.search(r'statsd="([^"]+)"', rule["query"]).group(1)
            panels = [p for p in self.panels if re.search(r"\b%s\b" % name, p["description"])]
            if name == "TallyportNotReporting":
                self.assertEqual(panels, [])
                continue
            with self.subTest(grafana=name):
                self.assertEqual(len(panels), 1, "panels naming %s" % name)
                self.assertTrue(any(metric in t["expr"] for t in panels[0]["targets"]))
            if panels[0]["type"] == "state-timeline":
                # A state per signal: the alert and its severity named.
                with self.subTest(grafana=name):
                    self.assertRegex(panels[0]["description"], r"\b%s\b, %s" % (name, severity))
                with self.subTest(console=name):
                    mine = [q for q in states if q["data-alert"] == name]
                    self.assertEqual(len(mine), 1)
                    self.assertIn(metric, mine[0]["data-expr"])
                    self.assertEqual(mine[0]["data-severity"], severity)
            elif name in THRESHOLDS:
                self.assert_host_thresholds(rule, panels[0], graphed[name])
            else:
                self.assert_fixed_threshold(rule, metric, panels[0], graphed[name])
            checked.add(name)
        self.assertEqual(checked, {r["name"] for r in rules} - {"TallyportNotReporting"})

    def assert_fixed_threshold(self, rule, metric, panel, graph):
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
            self.assertTrue(any(metric in q["data-expr"] for q in graph["queries"]))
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
            with self.subTest(name, host=host):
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

        url, drawn = draw(HOST)
        self.assertEqual([p["title"] for p in drawn.panels], [p["title"] for p in self.panels])
        for panel, served in zip(drawn.panels, self.console.panels):
            with self.subTest(panel["title"]):
                graph = panel["graph"]
                self.assertEqual(graph.get("data-state"), "drawn", graph)
                # A line for each series, at least one for each query.
                self.assertEqual(panel["lines"], int(graph["data-series"]))
                self.assertGreaterEqual(panel["lines"], len(served["queries"]))
        # Each signal's state now, in words, for web1 and for web3.
        for host, column, page in ((HOST, 0, drawn), (HOSTS[2], 1, draw(HOSTS[2])[1])):
            with self.subTest("states now", host=host):
                row = [p for p in page.panels if "tp-states" in p["graph"]["class"]][0]
                self.assertEqual(row["states"], {
                    signal: NOW_WORDS.get(values[column]) or BROKEN_WORDS[signal]
                    for signal, values in STATES.items()})

        build = os.path.dirname(os.path.abspath(stack.sandbox.default_binary()))
        shot = os.environ.get("TALLYPORT_SCREENSHOT") or os.path.join(build,
                                                                      "tallyport-console.png")
        if os.path.exists(shot):
            os.unlink(shot)
        code, out, err = self.chromium(chromium, os.path.join(work, "shot"),
                                       "--virtual-time-budget=15000", "--hide-scrollbars",
                                       "--window-size=%d,%d" % WINDOW, "--screenshot=" + shot,
                                       url)
        self.assertEqual(code, 0, err[-2000:])
        self.assertEqual(png_size(shot), WINDOW)
        print("\nscreenshot: %s" % shot)


if __name__ == "__main__":
    unittest.main()
