# SPDX-License-Identifier: Apache-2.0
"""The tree a sandboxed process runs on, shared by Plugin and Auditd.

A temporary directory holds etc-audit, run and dev; inside a private mount
namespace they stand over /etc/audit, /run and /dev, and that /dev holds the
real null/zero/random/urandom and our own datagram socket as /dev/log, so
whatever the process logs comes to us. This process also listens as the
StatsD collector on loopback. Nothing of the host's is touched.
"""

import contextlib
import os
import re
import select
import shutil
import socket
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

METRICS = [
    ("kernel.lost", "g"),
    ("kernel.backlog", "g"),
    ("auditd.free_space", "g"),
    ("auditd.plugin_current_depth", "g"),
    ("auditd.plugin_max_depth", "g"),
    ("events.total_count", "c"),
    ("events.total_failed", "c"),
    ("events.avc_count", "c"),
    ("events.fanotify_count", "c"),
    ("events.logins_success", "c"),
    ("events.logins_failed", "c"),
    ("events.anomaly_count", "c"),
    ("events.response_count", "c"),
]

# The gauges that tallyport's --integrity adds after the thirteen.
INTEGRITY_METRICS = [(name, "g") for name in (
    "kernel.enabled", "kernel.failure", "kernel.backlog_limit", "kernel.rate_limit",
    "kernel.backlog_wait_time", "kernel.backlog_wait_time_actual", "kernel.daemon_connected",
    "kernel.rules", "auditd.space_left", "auditd.admin_space_left", "auditd.logging_suspended",
    "auditd.space_action_performed", "auditd.admin_space_action_performed", "auditd.disk_error",
    "auditd.plugin_queue_size", "auditd.plugin_queue_overflow",
    "auditd.plugin_queueing_suspended")]

_SYSLOG = re.compile(rb"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\[ ]+)(?:\[\d+\])?: (.*)$", re.S)


def default_binary():
    return os.environ.get("TALLYPORT_BIN", os.path.join(ROOT, "build", "tallyport"))


def tallyport_conf(interval=1):
    """tallyport.conf sending to our collector, {port} standing for its port."""
    return "address = 127.0.0.1\nport = {port}\ninterval = %d\n" % interval


def parse_datagram(data):
    """Returns the values by name; raises if the text is not exactly the
    thirteen lines in their order, or those and the integrity gauges."""
    text = data.decode("ascii")
    if not text.endswith("\n") or "\0" in text:
        raise ValueError("datagram not ended by a line feed: %r" % text)
    lines = text[:-1].split("\n")
    if len(lines) not in (len(METRICS), len(METRICS) + len(INTEGRITY_METRICS)):
        raise ValueError("datagram has %d lines: %r" % (len(lines), text))
    values = {}
    for line, (name, kind) in zip(lines, METRICS + INTEGRITY_METRICS):
        m = re.fullmatch(r"([a-z_.]+):(0|[1-9][0-9]*)\|([gc])", line)
        if not m or m.group(1) != name or m.group(3) != kind:
            raise ValueError("bad line %r, wanted %s ... |%s" % (line, name, kind))
        values[name] = int(m.group(2))
    return values


BREAKDOWN_DIMENSIONS = ("events.by_key", "events.by_syscall", "events.by_exe", "events.by_node",
                        "records.by_type")
_BREAKDOWN_LINE = re.compile(r"(events\.by_(?:key|syscall|exe|node)|records\.by_type)\."
                             r"([A-Za-z0-9_-]{1,64}):(0|[1-9][0-9]*)\|c")
_PEAK_LINE = re.compile(r"kernel\.backlog_peak:(0|[1-9][0-9]*)\|g")


def is_main_datagram(data):
    return data.startswith(b"kernel.lost:")


def parse_breakdown(datagrams):
    """The --breakdown datagrams of one tick, in the order sent, as
    (backlog peak, {dimension: (names, other, none)}), names a dict of name
    -> count in the order sent. Raises unless each datagram is at most 1,432
    bytes of whole ASCII lines and the lines come exactly as the plugin
    writes them: the peak, then each dimension's names, most events first,
    then its other and its none."""
    lines = []
    for data in datagrams:
        if len(data) > 1432 or not data.endswith(b"\n"):
            raise ValueError("breakdown datagram of %d bytes, or with a broken line: %r"
                             % (len(data), data))
        lines += data.decode("ascii").split("\n")[:-1]
    peak = _PEAK_LINE.fullmatch(lines[0]) if lines else None
    if not peak:
        raise ValueError("first breakdown line is not kernel.backlog_peak: %r" % lines[:1])
    dims = {}
    at = 1
    for dim in BREAKDOWN_DIMENSIONS:
        names = {}
        last = None
        while True:
            if at >= len(lines):
                raise ValueError("%s ends before its none line: %r" % (dim, lines))
            m = _BREAKDOWN_LINE.fullmatch(lines[at])
            if not m or m.group(1) != dim:
                raise ValueError("line %r where a %s line belongs" % (lines[at], dim))
            at += 1
            name, count = m.group(2), int(m.group(3))
            if name == "other":
                break
            if name == "none" or name in names:
                raise ValueError("%s.%s out of place or twice: %r" % (dim, name, lines))
            if last is not None and count > last:
                raise ValueError("%s names not ranked by count: %r" % (dim, lines))
            names[name] = last = count
        other = count
        m = _BREAKDOWN_LINE.fullmatch(lines[at]) if at < len(lines) else None
        if not m or m.group(1) != dim or m.group(2) != "none":
            raise ValueError("%s.other not followed by %s.none: %r" % (dim, dim, lines[at:]))
        at += 1
        dims[dim] = (names, other, int(m.group(3)))
    if at != len(lines):
        raise ValueError("lines after records.by_type.none: %r" % lines[at:])
    return int(peak.group(1)), dims


def ends_breakdown(data):
    """Whether a breakdown datagram is its tick's last."""
    return b"\nrecords.by_type.none:" in b"\n" + data


def open_collector(kind, port=0):
    """A UDP socket on loopback for kind "ipv4" or "ipv6", and its port (a
    free one unless given); (None, 0) for any other kind."""
    if kind == "ipv6":
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.bind(("::1", port))
    elif kind == "ipv4":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", port))
    else:
        return None, 0
    return sock, sock.getsockname()[1]


def open_log(dev):
    """Our own system log: a datagram socket at DEV/log, writable by all."""
    path = os.path.join(dev, "log")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    os.chmod(path, 0o666)
    return sock


def bind_commands(etc, run, dev):
    """The mounts, inside the private namespace, that put etc over
    /etc/audit, run over /run and dev over /dev, dev holding the real
    null, zero, random and urandom."""
    binds = []
    for name in ("null", "zero", "random", "urandom"):
        path = os.path.join(dev, name)
        open(path, "w").close()
        binds.append("mount --bind /dev/%s %s" % (name, path))
    # dev goes over /dev with the devices bound on it: a plain bind would
    # leave them behind and show the empty files beneath. /run last: the
    # tree itself may lie under it.
    return binds + ["mount --bind %s /etc/audit" % etc, "mount --rbind %s /dev" % dev,
                    "mount --bind %s /run" % run]


def write_file(path, data, mode):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(path, mode)


def receive(sock, timeout):
    """The next datagram on sock as raw bytes, or None after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            ready, _, _ = select.select([sock], [], [], left)
        except InterruptedError:
            continue
        if ready:
            return sock.recv(65536)


def read_syslog(sock, seen, wait=0.0):
    """Adds to seen every (priority, identity, message) waiting on the log
    socket, after waiting up to wait seconds for the first; returns a copy."""
    deadline = time.monotonic() + wait
    while True:
        left = max(0.0, deadline - time.monotonic())
        try:
            ready, _, _ = select.select([sock], [], [], left)
        except InterruptedError:
            continue
        if not ready:
            break
        m = _SYSLOG.match(sock.recv(65536))
        if m:
            seen.append((int(m.group(1)), m.group(2).decode(), m.group(3).decode(errors="replace")))
        deadline = time.monotonic()  # drain what is there, then stop
    return list(seen)


class Namespace:
    """The tree, the collector and the system log of one sandboxed run.
    A subclass makes them with _make_tree() on entering, starts its process
    with the argv of _launch(), and removes them with _remove_tree() on
    leaving.

    Attributes once made: dir (the temporary directory), etc, run and dev
    (what stands over /etc/audit, /run and /dev), collector and port (None
    and 0 without a collector), log (the system log socket).
    """

    dir = None
    collector = None
    collector_kind = None
    log = None
    port = 0

    def _make_tree(self, prefix):
        self._syslog_seen = []
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        self.etc = os.path.join(self.dir, "etc-audit")
        self.run = os.path.join(self.dir, "run")
        self.dev = os.path.join(self.dir, "dev")
        for d in (self.etc, self.run, self.dev):
            os.mkdir(d)
            os.chmod(d, 0o755)
        self.collector, self.port = open_collector(self.collector_kind)
        self.log = open_log(self.dev)

    def _launch(self, command, mounts=(), first=()):
        """The argv that runs command (shell words) on the tree, after the
        further mount commands given (those of first before the tree's own,
        while the host's /dev is still there). unshare and sh both exec, so
        the process started is command itself."""
        binds = list(first) + bind_commands(self.etc, self.run, self.dev) + list(mounts)
        return ["unshare", "--mount", "/bin/sh", "-c", " && ".join(binds) + " && exec " + command]

    def _remove_tree(self, keep=False):
        """Closes the sockets and removes the directory, unless keep."""
        for s in (self.collector, self.log):
            if s is not None:
                with contextlib.suppress(OSError):
                    s.close()
        if self.dir is not None and not keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    # -- files ------------------------------------------------------------
    @property
    def state_path(self):
        """The daemon's state file, /var/run/auditd.state inside."""
        return os.path.join(self.run, "auditd.state")

    def write_config(self, text, mode=0o600):
        """Writes tallyport.conf (text or bytes)."""
        write_file(os.path.join(self.etc, "tallyport.conf"), text, mode)

    # -- the collector ------------------------------------------------------
    def stop_collector(self):
        """Closes the collector: what tallyport sends meanwhile is lost."""
        self.collector.close()
        self.collector = None

    def start_collector(self):
        """Listens again, on the port of before."""
        self.collector, _ = open_collector(self.collector_kind, self.port)

    # -- what comes out ---------------------------------------------------
    def recv(self, timeout=3.0):
        """The next datagram as raw bytes, or None after timeout seconds."""
        return receive(self.collector, timeout)

    def report(self, timeout=3.0):
        """The next datagram parsed into its thirteen values, or None."""
        data = self.recv(timeout)
        return None if data is None else parse_datagram(data)

    def tick(self, timeout=3.0):
        """The next whole tick of a plugin run with --breakdown, as (values,
        backlog peak, dimensions; see parse_breakdown), or None when none
        came whole within timeout seconds. What is left of a tick read in
        part before is passed over."""
        deadline = time.monotonic() + timeout
        values = None
        datagrams = []
        while True:
            data = self.recv(max(0.0, deadline - time.monotonic()))
            if data is None:
                return None
            if is_main_datagram(data):
                values, datagrams = parse_datagram(data), []
            elif values is not None:
                datagrams.append(data)
                if ends_breakdown(data):
                    peak, dims = parse_breakdown(datagrams)
                    return values, peak, dims

    def syslog(self, wait=0.0):
        """Every (priority, identity, message) logged in the sandbox so far."""
        return read_syslog(self.log, self._syslog_seen, wait)
