"""Runs the tallyport binary the way the audit daemon does, with nothing of
the host's touched.

The test process is tallyport's parent (so it receives the SIGCONTs), feeds
its standard input, listens as its StatsD collector on loopback and as the
system log: tallyport runs in a private mount namespace in which temporary
directories stand over /etc/audit, /run and /dev, and that /dev holds the real
null/zero/random/urandom and our own datagram socket as /dev/log.
"""

import contextlib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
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

_SYSLOG = re.compile(rb"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\[ ]+)(?:\[\d+\])?: (.*)$", re.S)


def default_binary():
    return os.environ.get("TALLYPORT_BIN", os.path.join(ROOT, "build", "tallyport"))


def parse_datagram(data):
    """Returns the thirteen values by name; raises if the text is not exactly
    the thirteen lines in their order."""
    text = data.decode("ascii")
    if not text.endswith("\n") or "\0" in text:
        raise ValueError("datagram not ended by a line feed: %r" % text)
    lines = text[:-1].split("\n")
    if len(lines) != len(METRICS):
        raise ValueError("datagram has %d lines: %r" % (len(lines), text))
    values = {}
    for line, (name, kind) in zip(lines, METRICS):
        m = re.fullmatch(r"([a-z_.]+):(0|[1-9][0-9]*)\|([gc])", line)
        if not m or m.group(1) != name or m.group(3) != kind:
            raise ValueError("bad line %r, wanted %s ... |%s" % (line, name, kind))
        values[name] = int(m.group(2))
    return values


def open_collector(kind):
    """A UDP socket on loopback for kind "ipv4" or "ipv6", and its port;
    (None, 0) for any other kind."""
    if kind == "ipv6":
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.bind(("::1", 0))
    elif kind == "ipv4":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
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
    return binds + ["mount --bind %s /etc/audit" % etc, "mount --bind %s /run" % run,
                    "mount --bind %s /dev" % dev]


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


class Plugin:
    """One tallyport process. Use as a context manager; on leaving, the
    process is killed if it still runs and the temporary files are removed.

    config: the text of tallyport.conf, with {port} standing for the
      collector's UDP port; None leaves the file out.
    state: the text of the daemon state file, or None for no file.
    collector: "ipv4" (127.0.0.1), "ipv6" (::1) or None for no collector.
    stdin_kind: "pipe" or "socket" (the daemon hands a socket).
    preload: a shared object to load into tallyport, with env for its settings.
    user: run as this user name instead of root.
    """

    def __init__(self, config="address = 127.0.0.1\nport = {port}\ninterval = 1\n", state=None,
                 collector="ipv4", stdin_kind="pipe", preload=None, env=None, user=None,
                 binary=None):
        self.binary = binary or default_binary()
        self.config = config
        self.state = state
        self.collector_kind = collector
        self.stdin_kind = stdin_kind
        self.preload = preload
        self.env = env or {}
        self.user = user
        self.sigconts = 0
        self.proc = None
        self._stdin = None
        self._syslog_seen = []

    # -- life -------------------------------------------------------------
    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="tallyport-")
        os.chmod(self.dir, 0o755)
        self.etc = os.path.join(self.dir, "etc-audit")
        self.run = os.path.join(self.dir, "run")
        self.dev = os.path.join(self.dir, "dev")
        for d in (self.etc, self.run, self.dev):
            os.mkdir(d)
            os.chmod(d, 0o755)

        self.collector, self.port = open_collector(self.collector_kind)
        self.log = open_log(self.dev)

        if self.config is not None:
            self.write_config(self.config.replace("{port}", str(self.port)))
        if self.state is not None:
            self.write_state(self.state)

        self._old_cont = signal.signal(signal.SIGCONT, self._on_sigcont)
        self._start()
        return self

    def __exit__(self, *exc):
        self.kill()
        signal.signal(signal.SIGCONT, self._old_cont)
        for s in (self.collector, self.log, self._stdin):
            if s is not None:
                with contextlib.suppress(OSError):
                    s.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def _on_sigcont(self, signum, frame):
        self.sigconts += 1
        # As auditd does, answer with a state file written afresh.
        with contextlib.suppress(OSError):
            os.utime(self.state_path)

    def _start(self):
        binds = bind_commands(self.etc, self.run, self.dev)
        binary, preload = self.binary, self.preload
        if self.user:
            # Another user may not reach into the build tree (a clone under
            # root's own 0700 home, say): run copies from our open directory.
            binary, preload = (self._copy_in(path) for path in (binary, preload))
        launch = ["/usr/bin/env", "-i"]
        env = dict(self.env)
        # A sanitized build reads its options from the environment.
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ and k not in env:
                env[k] = os.environ[k]
        if self.preload:
            opts = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "verify_asan_link_order=0"
        for k, v in sorted(env.items()):
            launch.append("%s=%s" % (k, v))
        if preload:
            launch.append("LD_PRELOAD=%s" % preload)
        if self.user:
            launch = ["setpriv", "--reuid=%s" % self.user, "--regid=nogroup", "--clear-groups"] + launch
        launch.append(binary)
        script = " && ".join(binds) + " && exec " + " ".join(launch)

        if self.stdin_kind == "socket":
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            stdin = theirs
            self._stdin = ours
        else:
            r, w = os.pipe()
            stdin = r
            self._stdin = os.fdopen(w, "wb", buffering=0)
        # unshare and sh both exec, so tallyport's parent is this process.
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "/bin/sh", "-c", script],
            stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd="/")
        if self.stdin_kind == "socket":
            stdin.close()
        else:
            os.close(stdin)

    def _copy_in(self, path):
        if not path:
            return path
        copy = os.path.join(self.dir, os.path.basename(path))
        shutil.copy(path, copy)
        os.chmod(copy, 0o755)
        return copy

    # -- files ------------------------------------------------------------
    def write_config(self, text, mode=0o600):
        path = os.path.join(self.etc, "tallyport.conf")
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(path, mode)

    def write_state(self, text):
        """Replaces the state file in one step, as a whole."""
        path = os.path.join(self.run, "auditd.state")
        with open(path + ".new", "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.replace(path + ".new", path)

    def remove_state(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(self.run, "auditd.state"))

    @property
    def state_path(self):
        return os.path.join(self.run, "auditd.state")

    # -- standard input ---------------------------------------------------
    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        if self.stdin_kind == "socket":
            self._stdin.sendall(data)
        else:
            # A signal (our SIGCONT) can cut a large write short.
            view = memoryview(data)
            while view:
                view = view[self._stdin.write(view):]

    def close_stdin(self):
        if self.stdin_kind == "socket":
            self._stdin.shutdown(socket.SHUT_WR)
        self._stdin.close()
        self._stdin = None

    # -- what comes out ---------------------------------------------------
    def recv(self, timeout=3.0):
        """The next datagram as raw bytes, or None after timeout seconds."""
        return receive(self.collector, timeout)

    def report(self, timeout=3.0):
        """The next datagram parsed into its thirteen values, or None."""
        data = self.recv(timeout)
        return None if data is None else parse_datagram(data)

    def syslog(self, wait=0.0):
        """Every (priority, identity, message) logged so far."""
        return read_syslog(self.log, self._syslog_seen, wait)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=5.0):
        """Waits for the exit; returns (status, stderr text)."""
        _, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, err.decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            with contextlib.suppress(Exception):
                self.proc.communicate(timeout=5)
