# SPDX-License-Identifier: Apache-2.0
"""Real collectors on loopback, started and stopped by the test, with
tallyport in front of them.

tallyport runs under the sandbox's Plugin and sends to the Plugin's
own socket; a Relay takes each datagram from there, keeps it and forwards the
same bytes to the collector. The test so knows every value that reached the
collector, including the kernel gauges, which are live values of this host.

A host that reports through node_exporter instead runs tallyport with
--textfile into the directory that its node_exporter serves; its datagrams
still come to the test, which so knows its ticks.

Where a test must give a host kernel values that this machine's kernel does
not have, it gives them at the source: the black-box tests' preloaded shim
puts a Kernel's values in the kernel's status reply, and its rule list.
"""

import contextlib
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import sandbox
from sandbox import collectors, families, processes, prometheus
from sandbox.prometheus import http_get
from sandbox.records import state_text

ROOT = sandbox.ROOT
DEPLOY = os.path.join(ROOT, "deploy")
METRICS = sandbox.METRICS
GAUGES = [name for name, kind in METRICS if kind == "g"]
COUNTERS = [name for name, kind in METRICS if kind == "c"]
INTEGRITY = [name for name, _ in sandbox.INTEGRITY_METRICS]


def state(free, current, max_used, **more):
    """The state file as the daemon writes it, with these three gauges and
    the other numbers given (names of sandbox.records.daemon_state)."""
    return state_text(free_space=free, current_depth=current, max_depth=max_used, **more)


# One record per event, as sshd and pam write them through libaudit; each
# is a whole event for libauparse, so it is counted at the next tick.
_RECORDS = {
    "login_failed": "type=USER_LOGIN msg=audit({t}:{s}): pid=4411 uid=0 auid=4294967295 "
                    "ses=4294967295 msg='op=login acct=\"mallory\" exe=\"/usr/sbin/sshd\" "
                    "hostname=? addr=192.0.2.7 terminal=ssh res=failed'\n",
    "login_ok": "type=USER_LOGIN msg=audit({t}:{s}): pid=4412 uid=0 auid=1000 ses=7 "
                "msg='op=login id=1000 exe=\"/usr/sbin/sshd\" hostname=? addr=192.0.2.8 "
                "terminal=ssh res=success'\n",
    "anomaly": "type=ANOM_LOGIN_FAILURES msg=audit({t}:{s}): pid=4411 uid=0 auid=4294967295 "
               "ses=4294967295 msg='op=anom-login-failures acct=\"mallory\" "
               "exe=\"/usr/sbin/sshd\" hostname=? addr=192.0.2.7 terminal=ssh res=success'\n",
    "response": "type=RESP_ACCT_LOCK msg=audit({t}:{s}): pid=4411 uid=0 auid=4294967295 "
                "ses=4294967295 msg='op=resp-acct-lock acct=\"mallory\" "
                "exe=\"/usr/sbin/sshd\" hostname=? addr=192.0.2.7 terminal=ssh res=success'\n",
    # Kernel events, whole once their EOE record is read.
    "avc": "type=AVC msg=audit({t}:{s}): avc:  denied  {{ read }} for  pid=812 comm=\"cat\" "
           "name=\"shadow\" dev=\"sda1\" ino=1311 scontext=system_u:system_r:httpd_t:s0 "
           "tcontext=system_u:object_r:shadow_t:s0 tclass=file permissive=0\n"
           "type=EOE msg=audit({t}:{s}): \n",
    "fanotify": "type=FANOTIFY msg=audit({t}:{s}): resp=2 fan_type=0 fan_info=0 subj_trust=2 "
                "obj_trust=2\ntype=EOE msg=audit({t}:{s}): \n",
}
_serial = [1000]


def records(**counts):
    """Record text for counts[kind] events of each kind, stamped now."""
    out = []
    for kind, n in counts.items():
        for _ in range(n):
            _serial[0] += 1
            out.append(_RECORDS[kind].format(t="%.3f" % time.time(), s=_serial[0]))
    return "".join(out)


def kernel_event(exe, key=None, syscall=59, node=None, paths=1, proctitle=True):
    """One system call event as the kernel writes it, stamped now: its
    SYSCALL record of exe (a path, or None for none), key (None: none) and
    system call number, paths PATH records, a PROCTITLE record and the EOE;
    node: the node= that the daemon's name_format puts before each record."""
    _serial[0] += 1
    stamp = "msg=audit(%.3f:%d):" % (time.time(), _serial[0])
    head = "node=%s " % node if node else ""
    out = [head + "type=SYSCALL %s arch=c000003e syscall=%d success=yes exit=0 a0=3 a1=1 a2=0 "
           "a3=0 items=%d ppid=900 pid=901 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 "
           "sgid=0 fsgid=0 tty=pts0 ses=3 comm=\"w\" %ssubj=unconfined key=%s\n"
           % (stamp, syscall, paths, 'exe="%s" ' % exe if exe else "",
              '"%s"' % key if key else "(null)")]
    out += [head + "type=PATH %s item=%d name=\"/srv/f\" inode=9 dev=08:01 mode=0100644 ouid=0 "
            "ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 "
            "cap_frootid=0\n" % (stamp, i) for i in range(paths)]
    if proctitle:
        out.append(head + "type=PROCTITLE %s proctitle=77\n" % stamp)
    out.append(head + "type=EOE %s \n" % stamp)
    return "".join(out)


def expected(sent):
    """What a collector that adds counters up and keeps the last gauge holds
    after the datagrams in sent."""
    values = {name: sent[-1][name] for name in GAUGES}
    for name in COUNTERS:
        values[name] = sum(d[name] for d in sent)
    return values


def collectd_expected(sent):
    """expected(sent) as collectd serves it: the free space and the space
    settings in bytes, as the shipped snippet scales them."""
    return {name: v * 1048576 if name in families.MEBIBYTES else v
            for name, v in expected(sent).items()}


def require_program(path, package):
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("%s is missing: install the Debian package %s" % (path, package))


def free_port(host="127.0.0.1"):
    """A port free for both TCP and UDP on host."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind((host, 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind((host, port))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port")


class Service:
    """One collector process, its output in a log file, stopped by stop(),
    or killed when the test ends without stopping it (a timeout kills the
    test). Start it from the test's main thread: it is killed when the
    thread that started it ends."""

    def __init__(self, name, argv, workdir, env=None):
        self.name = name
        self.log_path = os.path.join(workdir, name + ".log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, cwd=workdir, env=env,
                                     start_new_session=True,
                                     preexec_fn=processes.die_with_parent)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def check_alive(self):
        if self.proc.poll() is not None:
            raise AssertionError("%s exited with %s:\n%s" % (self.name, self.proc.returncode,
                                                             self.log()))

    def stop(self):
        processes.stop(self.proc, 10)
        self._log.close()


def wait_until(what, check, timeout, service=None):
    """Calls check until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        if service is not None:
            service.check_alive()
        try:
            last = check()
        except OSError as e:
            last = e
        else:
            if last:
                return last
        if time.monotonic() > deadline:
            extra = "\n--- %s log ---\n%s" % (service.name, service.log()) if service else ""
            raise AssertionError("timed out waiting for %s (last: %r)%s" % (what, last, extra))
        time.sleep(0.2)


def tcp_command(port, command, end, timeout=3.0):
    """Sends one command line, returns the text up to end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(command.encode() + b"\n")
        data = b""
        while end.encode() not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode()


class Relay:
    """Forwards what one Plugin sends to a collector port and keeps it;
    with no port, keeps it only (a plugin that reports through its file)."""

    def __init__(self, plugin, host, port=None):
        self.plugin = plugin
        self.target = (host, port)
        self.sent = []
        self.taken = 0
        self.forwarding = True
        self._out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def close(self):
        self._out.close()

    def take(self):
        """The next datagram's values; None for one of --breakdown, which
        is passed on as it is and not counted as a tick."""
        data = self.plugin.collector.recv(65536)
        if not sandbox.is_main_datagram(data):
            if self.forwarding and self.target[1] is not None:
                self._out.sendto(data, self.target)
            return None
        values = sandbox.parse_datagram(data)
        self.taken += 1
        if self.forwarding:
            if self.target[1] is not None:
                self._out.sendto(data, self.target)
            self.sent.append(values)
        return values


def ticking_relay(case, plugin, port, each_tick):
    """A Relay from plugin to the collector at 127.0.0.1:port, closed with
    the test case, and the on_datagram for pump that, after the n-th
    datagram, gives the plugin each_tick(n): (record counts for records(),
    (free, current, max_used) for its state file)."""
    relay = Relay(plugin, "127.0.0.1", port)
    case.addCleanup(relay.close)

    def feed(relay, values):
        counts, gauges = each_tick(relay.taken)
        plugin.write(records(**counts))
        plugin.write_state(state(*gauges))

    return relay, feed


def pump(relays, datagrams, on_datagram=None, timeout=None):
    """Relays until each relay has taken `datagrams` more; on_datagram
    (relay, values) runs after each datagram, to feed the next interval."""
    goal = {id(r): r.taken + datagrams for r in relays}
    deadline = time.monotonic() + (timeout or 3.0 * datagrams + 5.0)
    while any(r.taken < goal[id(r)] for r in relays):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("tallyport sent %s datagrams, wanted %s"
                                 % ([r.taken for r in relays], list(goal.values())))
        by_sock = {r.plugin.collector: r for r in relays}
        try:
            ready, _, _ = select.select(list(by_sock), [], [], left)
        except InterruptedError:
            continue
        for sock in ready:
            relay = by_sock[sock]
            values = relay.take()
            if values is not None and on_datagram is not None:
                on_datagram(relay, values)


@contextlib.contextmanager
def workdir():
    path = tempfile.mkdtemp(prefix="tallyport-collectors-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


# The kernel's values that the shim sets, in the order of its file.
KERNEL_VALUES = ("kernel.enabled", "kernel.failure", "kernel.backlog_limit", "kernel.rate_limit",
                 "kernel.backlog_wait_time", "kernel.backlog_wait_time_actual", "kernel.backlog",
                 "kernel.lost", "kernel.daemon_connected", "kernel.rules")


def require_shim():
    shim = os.environ.get("TALLYPORT_SHIM")
    if not shim or not os.path.exists(shim):
        raise unittest.SkipTest("the preloaded shim is not built (TALLYPORT_SHIM, as ctest sets it)")
    return shim


class Kernel:
    """The kernel's values of one host (or of two, each a plugin that maps
    the file): set(**values) by datagram name, the others the kernel's own.
    The file is rewritten in place, so that the plugins' mapping of it sees
    each change at their next status reply."""

    def __init__(self, directory, **values):
        fd, self.path = tempfile.mkstemp(prefix="kernel-", dir=directory)
        os.close(fd)
        self.set(**values)

    def set(self, **values):
        unknown = set(values) - set(KERNEL_VALUES)
        if unknown:
            raise KeyError(unknown)
        data = struct.pack("<%dq" % len(KERNEL_VALUES), *[values.get(n, -1) for n in KERNEL_VALUES])
        with open(self.path, "r+b") as f:
            f.write(data)

    def update(self, values):
        self.set(**values)


def plugin(interval=1, args=(), textfile=None, kernel=None, kernel_mode=None):
    """A tallyport whose datagrams go to the test, for a Relay to pass on;
    with --textfile=textfile if given, the kernel's values those of kernel
    (a Kernel) if given, or the shim's TALLYPORT_SHIM_KERNEL mode."""
    env = {}
    if kernel is not None:
        env["TALLYPORT_SHIM_KERNEL_VALUES"] = kernel.path
    if kernel_mode is not None:
        env["TALLYPORT_SHIM_KERNEL"] = kernel_mode
    args = list(args) + (["--textfile=" + textfile] if textfile else [])
    return sandbox.Plugin(config=sandbox.tallyport_conf(interval), state=state(80000, 0, 0),
                          args=args, preload=require_shim() if env else None, env=env)


# -- collectd ---------------------------------------------------------------

COLLECTD = collectors.COLLECTD
COLLECTD_PLUGINS = collectors.COLLECTD_PLUGINS


def require_collectd():
    missing = collectors.collectd_missing()
    if missing:
        raise unittest.SkipTest(missing)


def start_collectd(directory, hostname, host, statsd_port, prometheus_port, forward_to=None):
    """collectd in the foreground with the shipped snippet, its ports moved
    to the test's and its endpoint bound to host. forward_to: the port of a
    central collectd on 127.0.0.1, to which the snippet's network sketch,
    made live, sends."""
    with open(os.path.join(DEPLOY, "collectd", "tallyport.conf")) as f:
        snippet = f.read()
    edits = [('  Host "127.0.0.1"\n  Port "8125"', '  Host "%s"\n  Port "%d"' % (host, statsd_port)),
             ('  Port "9103"', '  Host "%s"\n  Port "%d"' % (host, prometheus_port))]
    if forward_to is not None:
        edits += [('#<LoadPlugin network>\n#  FlushInterval 10\n#</LoadPlugin>\n#<Plugin network>\n'
                   '#  Server "metrics.example.org" "25826"\n#</Plugin>',
                   '<LoadPlugin network>\n  FlushInterval 1\n</LoadPlugin>\n<Plugin network>\n'
                   '  Server "127.0.0.1" "%d"\n</Plugin>' % forward_to)]
    for old, new in edits:
        if old not in snippet:
            raise AssertionError("deploy/collectd/tallyport.conf no longer holds %r" % old)
        snippet = snippet.replace(old, new)
    return _run_collectd(directory, hostname, snippet,
                         "http://%s:%d/metrics" % (host, prometheus_port))


def start_central_collectd(directory, network_port, prometheus_port):
    """A central collectd that receives from others and serves it all."""
    body = ('LoadPlugin network\n<Plugin network>\n  Listen "127.0.0.1" "%d"\n</Plugin>\n'
            'LoadPlugin write_prometheus\n<Plugin write_prometheus>\n  Host "127.0.0.1"\n'
            '  Port "%d"\n</Plugin>\n' % (network_port, prometheus_port))
    return _run_collectd(directory, "central", body,
                         "http://127.0.0.1:%d/metrics" % prometheus_port)


def _run_collectd(directory, hostname, body, url):
    include = os.path.join(directory, "tallyport.conf")
    with open(include, "w") as f:
        f.write(body)
    main = os.path.join(directory, "collectd.conf")
    with open(main, "w") as f:
        f.write(collectors.collectd_conf(directory, include, 1, hostname))
    service = Service("collectd-" + hostname, [COLLECTD, "-f", "-C", main], directory)
    try:
        wait_until("collectd's endpoint", lambda: http_get(url) is not None, 10, service)
    except BaseException:
        service.stop()
        raise
    return service, url


def collectd_values(text):
    """The tallyport metrics on a write_prometheus page: {name: (value, labels)}."""
    out = {}
    for line in text.splitlines():
        for family in ("collectd_statsd_gauge{", "collectd_statsd_derive_total{"):
            if line.startswith(family):
                labels_text, rest = line[len(family):].split("} ", 1)
                labels = dict(part.split("=", 1) for part in labels_text.split(","))
                labels = {k: v.strip('"') for k, v in labels.items()}
                out[labels["statsd"]] = (float(rest.split()[0]), family[:-1], labels)
    return out


# -- node_exporter --------------------------------------------------------------


def require_node_exporter():
    missing = collectors.node_exporter_missing()
    if missing:
        raise unittest.SkipTest(missing)


def start_node_exporter(directory, host, port):
    """node_exporter serving the textfile directory `directory`/textfile on
    host:port; its log in directory. The directory is root's and open to
    read, as Debian's is, for tallyport's writer to write in."""
    textfile = os.path.join(directory, "textfile")
    os.makedirs(textfile, exist_ok=True)
    os.chmod(textfile, 0o755)
    url = "http://%s:%d/metrics" % (host, port)
    service = Service("node_exporter-" + host, collectors.node_exporter_command(
        textfile, "%s:%d" % (host, port)), directory)
    try:
        wait_until("node_exporter's endpoint", lambda: http_get(url) is not None, 10, service)
    except BaseException:
        service.stop()
        raise
    return service, textfile


# -- Prometheus ---------------------------------------------------------------

PROMETHEUS = collectors.PROMETHEUS
PROMETHEUS_DIR = collectors.PROMETHEUS_DIR


def quicker_rules(text, factor):
    """The alert rules with every duration (of a range, a subquery's step
    and a "for") divided by factor, in milliseconds: the same rules, on a
    clock that runs factor times faster."""
    def scaled(m):
        return "%dms" % round(int(m.group(1)) * prometheus.UNITS[m.group(2)] * 1000 / factor)

    duration = re.compile(r"(\d+)(ms|s|m|h)\b")
    text = re.sub(r"\[[^\]\[]*\]", lambda m: duration.sub(scaled, m.group(0)), text)
    return re.sub(r"(?m)^(\s+for: )(.*)$", lambda m: m.group(1) + duration.sub(scaled, m.group(2)),
                  text)


class Fleet(unittest.TestCase):
    """Two hosts, each with its own collectd, scraped by one Prometheus that
    runs the shipped scrape jobs and alert rules, for the whole test class;
    and the hosts of NODE_HOSTS, each a node_exporter serving the directory
    self.textfiles[host], in which the test's tallyport for that host writes
    its file (plugin(textfile=...)).

    The hosts are 127.0.0.1, 127.0.0.2 and so on, so the jobs' relabelling
    (instance = the target's host) gives them different names, as it does in
    a fleet. prometheus_args: more command-line arguments for Prometheus.
    """

    HOSTS = ("127.0.0.1", "127.0.0.2")
    NODE_HOSTS = ()
    prometheus_args = ()
    # Runs the rules' clock this many times faster (quicker_rules).
    rules_speed = 1

    @classmethod
    def setUpClass(cls):
        require_collectd()
        require_program(PROMETHEUS, "prometheus")
        if cls.NODE_HOSTS:
            require_node_exporter()
        cls.dir = cls.enterClassContext(workdir())
        cls.statsd_ports = {}
        targets = []
        for n, host in enumerate(cls.HOSTS, 1):
            sub = os.path.join(cls.dir, "host%d" % n)
            os.mkdir(sub)
            cls.statsd_ports[host] = free_port(host)
            exposed = free_port(host)
            collectd, _ = start_collectd(sub, "web%d" % n, host, cls.statsd_ports[host], exposed)
            cls.addClassCleanup(collectd.stop)
            targets.append("%s:%d" % (host, exposed))
        cls.textfiles = {}
        node_targets = []
        for n, host in enumerate(cls.NODE_HOSTS, len(cls.HOSTS) + 1):
            sub = os.path.join(cls.dir, "host%d" % n)
            os.mkdir(sub)
            exposed = free_port(host)
            exporter, textfile = start_node_exporter(sub, host, exposed)
            cls.addClassCleanup(exporter.stop)
            cls.textfiles[host] = textfile
            node_targets.append("%s:%d" % (host, exposed))
        cls._start_prometheus(targets, node_targets)

    @classmethod
    def _start_prometheus(cls, targets, node_targets=()):
        rules = None
        if cls.rules_speed != 1:
            with open(collectors.RULES) as f:
                rules = quicker_rules(f.read(), cls.rules_speed)
        prometheus.prepare(cls.dir, targets, 1, rules, node_targets)
        address = "127.0.0.1:%d" % free_port()
        cls.api = "http://" + address
        cls.prometheus = Service("prometheus", prometheus.command(cls.dir, address) +
                                 list(cls.prometheus_args), cls.dir)
        cls.addClassCleanup(cls.prometheus.stop)
        wait_until("Prometheus to be ready", lambda: prometheus.ready(cls.api), 30,
                   cls.prometheus)

    def get(self, path, **params):
        return prometheus.api(self.api, path, **params)

    def query(self, expr):
        """{instance: value} of an instant query."""
        return prometheus.by_instance(self.api, expr)

    def relay_until(self, relays, feed, what, check, timeout=30):
        """Keeps relaying, a datagram a second, until check() is true."""
        def step():
            pump(relays, 1, feed)
            return check()
        return wait_until(what, step, timeout, self.prometheus)
