# SPDX-License-Identifier: Apache-2.0
"""Runs the real audit daemon, `auditd -n`, with tallyport as its plugin,
without disturbing the host's own audit setup.

The daemon runs on the tree of sandbox/namespace.py: our /etc/audit holds
our auditd.conf, a plugins.d with only tallyport's descriptor and our
tallyport.conf; /run is ours, so are its pid and state files; the daemon's
and tallyport's syslog messages come to us through our /dev/log. The daemon
writes its log into the temporary directory. The daemon itself starts
tallyport from the descriptor; this process listens as the StatsD collector
on loopback.

The kernel's audit connection belongs to one daemon at a time, so the whole
run holds an exclusive flock on LOCK_PATH, refuses to start when another
auditd runs or the kernel already has an audit daemon registered, and puts
back the kernel's enabled flag and deletes the rules added through add_rule.

    with Auditd(interval=1, log_format="ENRICHED") as d:
        d.wait_report()                      # the first tick
        d.user_message("hello")
        d.login(success=False)
        values = d.report(timeout=3)         # dict of the thirteen values
        status = d.stop()                    # auditd's exit status
    # here the daemon and its plugin are gone and the kernel is as found

Failing to start for a reason outside the test (no auditd, lock held too
long, another daemon) raises Unavailable, a unittest.SkipTest: inside a test
it becomes a skip with that message.

What an Auditd offers, by group:
  daemon and plugin  pid, alive(), signal(sig), stop(), plugin_pids(),
                     wait_plugin(), leftovers(), daemon_output()
  events             user_message(text, success), login(success), anomaly(), response(),
                     send_user(type, text, success); failing_mkdirs(key); add_rule(*auditctl
                     -a args); kernel_setting(name, value), e.g. rate_limit
  reports            recv(), report(), wait_report(), reports_until_quiet(),
                     discard_reports(); syslog()
  files              dir, log_path, log_dir, state_path, inside(path), log_events(),
                     write_config(); events_in_log(), record_type(),
                     type_number() for reading a log
Settings of auditd.conf (q_depth, max_restarts, write_logs, ...) are given as
auditd_conf={...}; keys of the plugin's descriptor as descriptor={...}.

How auditd 3.0.9 treats the plugin, worth knowing when writing a test: it
starts it with an empty environment, cwd /, a socket on standard input and
/dev/null on standard output and error; it hands it the raw records even
with log_format ENRICHED; it forwards its SIGHUP; it restarts a dead plugin
only when it next has a record to write, and a restarted plugin inherits the
daemon's blocked signals (SIGTERM, SIGHUP, SIGCONT among them); at its stop
it sends DAEMON_END, SIGTERM and closes the socket, then exits at once.
"""

import contextlib
import ctypes
import fcntl
import os
import re
import shlex
import signal
import subprocess
import sys
import time
import unittest

from sandbox.namespace import Namespace, default_binary, tallyport_conf, write_file
from sandbox.processes import descendants, die_with_parent, processes

LOCK_PATH = "/run/lock/tallyport-auditd.lock"
AUDITD = "/usr/sbin/auditd"
AUDITCTL = "/usr/sbin/auditctl"

# Record types user space may write through libaudit.
AUDIT_USER = 1005
AUDIT_USER_AUTH = 1100
AUDIT_USER_LOGIN = 1112
AUDIT_USER_CMD = 1123
AUDIT_ANOM_LOGIN_FAILURES = 2100
AUDIT_RESP_ANOMALY = 2200

_EVENT_ID = re.compile(r"msg=audit\((\d+\.\d+:\d+)\)")
_TYPE = re.compile(r"^type=(\S+) ")
_KERNEL_SETTINGS = {"rate_limit": "-r", "backlog_limit": "-b",
                    "backlog_wait_time": "--backlog_wait_time", "failure": "-f"}

# Settings of our auditd.conf; keyword arguments to Auditd override them.
AUDITD_CONF = {
    "local_events": "yes",
    "write_logs": "yes",
    "log_group": "root",
    "log_format": "RAW",
    "flush": "INCREMENTAL_ASYNC",
    "freq": "50",
    "max_log_file": "64",
    "num_logs": "2",
    "priority_boost": "0",
    "name_format": "NONE",
    "max_log_file_action": "IGNORE",
    "space_left": "2",
    "space_left_action": "IGNORE",
    "admin_space_left": "1",
    "admin_space_left_action": "IGNORE",
    "disk_full_action": "IGNORE",
    "disk_error_action": "IGNORE",
    "use_libwrap": "no",
    "tcp_listen_queue": "5",
    "tcp_max_per_addr": "1",
    "tcp_client_max_idle": "0",
    "transport": "TCP",
    "distribute_network": "no",
    "q_depth": "2000",
    "overflow_action": "SYSLOG",
    "max_restarts": "10",
    "plugin_dir": "/etc/audit/plugins.d",
    "end_of_event_timeout": "2",
}


class Unavailable(unittest.SkipTest):
    """The real daemon cannot be run here now; the message says why."""


def available():
    """None when a real auditd can be tried here, else the reason not."""
    if os.geteuid() != 0:
        return "needs root to run the audit daemon"
    for tool in (AUDITD, AUDITCTL):
        if not os.access(tool, os.X_OK):
            return "%s is not installed (Debian package auditd)" % tool
    return None


def take_lock(timeout):
    """LOCK_PATH opened and locked, for as long as it stays open; None if
    another run still holds it after timeout seconds."""
    os.makedirs(os.path.dirname(LOCK_PATH), exist_ok=True)
    lock = open(LOCK_PATH, "a")
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() >= deadline:
                lock.close()
                return None
            time.sleep(0.2)


def running_auditd():
    """The pids of every auditd on the machine: the kernel's audit connection
    is one for all, so a daemon in a chroot or namespace counts too."""
    found = subprocess.run(["pgrep", "-x", "auditd"], capture_output=True, text=True)
    return [int(pid) for pid in found.stdout.split()]


def kernel_status():
    """`auditctl -s` as a dict of name -> int (text where not a number)."""
    out = subprocess.run([AUDITCTL, "-s"], capture_output=True, text=True, check=True).stdout
    status = {}
    for line in out.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2:
            word = parts[1].split()[0]
            status[parts[0]] = int(word) if word.isdigit() else parts[1]
    return status


def free_kernel_status():
    """kernel_status(), once it is clear that a daemon started now may have
    the kernel's audit connection: no auditd runs, no process holds the
    connection, and the audit configuration is not locked. Raises
    Unavailable otherwise. Its "enabled" is the flag to put back after."""
    found = running_auditd()
    if found:
        raise Unavailable("another auditd is running (pid %s); it owns the kernel's audit "
                          "connection, so the real daemon is not started"
                          % " ".join(map(str, found)))
    status = kernel_status()
    if status.get("pid", 0) != 0:
        raise Unavailable("process %d holds the kernel's audit connection" % status["pid"])
    if status.get("enabled") == 2:
        raise Unavailable("the kernel's audit configuration is locked (enabled 2)")
    return status


def events_in_log(path):
    """The log's records grouped into events, read straight from the file,
    without libauparse: a list of (event id, [record lines]) in the order
    each event first appears. EOE records are left out."""
    order = []
    events = {}
    with open(path, errors="replace") as f:
        for line in f:
            m = _EVENT_ID.search(line)
            if not m or not _TYPE.match(line):
                continue
            key = m.group(1)
            if key not in events:
                events[key] = []
                order.append(key)
            if not line.startswith("type=EOE "):
                events[key].append(line.rstrip("\n"))
    return [(key, events[key]) for key in order]


def record_type(line):
    """The type name of one log record line, such as "USER_LOGIN"."""
    return _TYPE.match(line).group(1)


def type_number(name):
    """The number of a record type name as the log writes it: "USER_LOGIN"
    is 1112, "UNKNOWN[1234]" is 1234. Names are looked up in libaudit's own
    table; -1 for a name it does not know."""
    m = re.fullmatch(r"UNKNOWN\[(\d+)\]", name)
    if m:
        return int(m.group(1))
    return ctypes.CDLL("libaudit.so.1").audit_name_to_msg_type(name.encode())


def _stop_with_parent():
    """Runs in the child before exec: a test killed outright (a time-out,
    say) still stops its daemon, which then stops tallyport."""
    die_with_parent(signal.SIGTERM)


class _LibAudit:
    """The few libaudit calls a test needs to make user-space records."""

    def __init__(self):
        self.lib = ctypes.CDLL("libaudit.so.1", use_errno=True)
        self.lib.audit_log_user_message.argtypes = [
            ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
            ctypes.c_char_p, ctypes.c_int]
        self.fd = self.lib.audit_open()
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "audit_open failed")

    def send(self, type_, message, success):
        rc = self.lib.audit_log_user_message(self.fd, type_, message.encode(), None, None, None,
                                             1 if success else 0)
        if rc <= 0:
            raise OSError(ctypes.get_errno(), "audit_log_user_message(%d) failed" % type_)

    def close(self):
        self.lib.audit_close(self.fd)


# Makes as many failed mkdir calls as each line it reads says, then answers.
_MKDIR_CHILD = """
import os, sys
for line in sys.stdin:
    for i in range(int(line)):
        try:
            os.mkdir("/nonexistent-tallyport/%d" % i)
        except FileNotFoundError:
            pass
    print("done", flush=True)
"""


class FailingMkdirs:
    """A process of its own that makes failed mkdir calls when asked, each
    one a SYSCALL event of the rule that Auditd.failing_mkdirs added for it."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", _MKDIR_CHILD], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    @property
    def pid(self):
        return self.proc.pid

    def fail(self, times):
        """Makes `times` failed mkdir calls and waits until they are made."""
        self.proc.stdin.write("%d\n" % times)
        self.proc.stdin.flush()
        if self.proc.stdout.readline() != "done\n":
            raise RuntimeError("the mkdir process has gone")

    def close(self):
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        self.proc.wait(timeout=5)
        self.proc.stdout.close()


class Auditd(Namespace):
    """One run of the real daemon with tallyport as its plugin. Use as a
    context manager: entering starts the daemon and waits until it has
    started its plugin; leaving stops both (SIGKILL if need be), restores the
    kernel's audit state, removes the temporary files and frees the lock.

    binary: the tallyport to name in the descriptor (TALLYPORT_BIN, else
      build/tallyport).
    interval: the tallyport.conf interval.
    log_format: "RAW" or "ENRICHED".
    config: the whole tallyport.conf text instead, {port} standing for the
      collector's port; None writes none.
    collector: "ipv4", "ipv6" or None.
    descriptor: overrides for the plugins.d descriptor's keys.
    auditd_conf: overrides for auditd.conf keys (q_depth, max_restarts, ...).
    log_fs_mb: the log directory on a file system of its own of that many
      MB (a tmpfs, seen only by the daemon and its plugin), to fill.
    wait_plugin: on entering, wait until the plugin process runs.
    lock_timeout: seconds to wait for another run to free the lock.
    """

    def __init__(self, binary=None, interval=1, log_format="RAW", config=None,
                 collector="ipv4", descriptor=None, auditd_conf=None, log_fs_mb=None,
                 wait_plugin=True, lock_timeout=300):
        self.binary = os.path.abspath(binary or default_binary())
        self.interval = interval
        self.config = config
        self.collector_kind = collector
        self.descriptor = {"active": "yes", "direction": "out", "path": self.binary,
                           "type": "always", "format": "string"}
        self.descriptor.update(descriptor or {})
        self.auditd_conf = dict(AUDITD_CONF)
        self.auditd_conf["log_format"] = log_format
        self.auditd_conf.update(auditd_conf or {})
        self.log_fs_mb = log_fs_mb
        self.wait_plugin_on_start = wait_plugin and self.descriptor["active"] == "yes"
        self.lock_timeout = lock_timeout
        self.proc = None
        self._stderr = None
        self._lock = None
        self._libaudit = None
        self._rules = []
        self._mkdir_makers = []
        self._kernel_before = {}
        self._enabled_before = None
        self._plugins_seen = {}

    # -- life -------------------------------------------------------------
    def __enter__(self):
        try:
            self._take_lock()
            self._check_free()
            self._make_files()
            self._start()
        except BaseException:
            self._cleanup()
            raise
        return self

    def __exit__(self, *exc):
        self._cleanup()
        return False

    def _take_lock(self):
        reason = available()
        if reason:
            raise Unavailable(reason)
        self._lock = take_lock(self.lock_timeout)
        if self._lock is None:
            raise Unavailable("another run of the real auditd (a test or try-it) "
                              "still holds %s after %ds" % (LOCK_PATH, self.lock_timeout))

    def _check_free(self):
        self._enabled_before = free_kernel_status().get("enabled", 0)

    def _make_files(self):
        self._make_tree("tallyport-auditd-")
        os.mkdir(os.path.join(self.etc, "plugins.d"))
        os.chmod(os.path.join(self.etc, "plugins.d"), 0o755)
        self.log_dir = os.path.join(self.dir, "log")
        os.mkdir(self.log_dir, 0o700)
        self.log_path = os.path.join(self.log_dir, "audit.log")
        self.auditd_conf["log_file"] = self.log_path

        write_file(os.path.join(self.etc, "auditd.conf"),
                   "".join("%s = %s\n" % kv for kv in self.auditd_conf.items()), 0o640)
        write_file(os.path.join(self.etc, "plugins.d", "tallyport.conf"),
                   "".join("%s = %s\n" % kv for kv in self.descriptor.items()), 0o640)
        config = self.config
        if config is None:
            config = tallyport_conf(self.interval)
        if config is not False:
            self.write_config(config.replace("{port}", str(self.port)))

    def _start(self):
        self._stderr = open(os.path.join(self.dir, "auditd.stderr"), "w+")
        # self.proc is the daemon itself. Its own session keeps a Ctrl-C at
        # our terminal from reaching it unannounced.
        self.proc = subprocess.Popen(
            self._launch("%s -n" % AUDITD, self._log_mounts()), stdin=subprocess.DEVNULL,
            stdout=self._stderr, stderr=self._stderr, cwd="/", start_new_session=True,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, preexec_fn=_stop_with_parent)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("auditd exited with %d at start-up: %s %s"
                                   % (self.proc.returncode, self.daemon_output(), self.syslog()))
            # The daemon says so in the system log once it listens, whether
            # or not it writes a log file.
            started = any(who == "auditd" and m.startswith("Init complete")
                          for _, who, m in self.syslog(wait=0.05))
            if started and (not self.wait_plugin_on_start or self.plugin_pids()):
                return
        raise RuntimeError("auditd did not start its plugin within 10s: %s %s"
                           % (self.daemon_output(), self.syslog()))

    def _log_mounts(self):
        if self.log_fs_mb is None:
            return []
        return ["mount -t tmpfs -o size=%dm,mode=0700 tallyport-log %s"
                % (self.log_fs_mb, shlex.quote(self.log_dir))]

    def stop(self, timeout=10):
        """SIGTERM to the daemon; waits for it and for every plugin process
        seen to exit. Returns the daemon's exit status. Raises if anything
        is still running after timeout seconds."""
        if self.proc is None:
            return None
        self.plugin_pids()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=timeout)
        deadline = time.monotonic() + timeout
        while self.leftovers():
            if time.monotonic() >= deadline:
                raise RuntimeError("plugin processes still running: %s" % self.leftovers())
            time.sleep(0.02)
        return status

    def _cleanup(self):
        try:
            if self.proc is not None:
                with contextlib.suppress(Exception):
                    self.stop(timeout=10)
                if self.proc.poll() is None:
                    self.proc.kill()
                    self.proc.wait()
                for pid in self.leftovers():
                    with contextlib.suppress(OSError):
                        os.kill(pid, signal.SIGKILL)
            if self._libaudit is not None:
                self._libaudit.close()
                self._libaudit = None
            while self._mkdir_makers:
                self._mkdir_makers.pop().close()
            self.delete_rules()
            for name, value in self._kernel_before.items():
                subprocess.run([AUDITCTL, _KERNEL_SETTINGS[name], str(value)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self._kernel_before = {}
            if self._enabled_before is not None:
                subprocess.run([AUDITCTL, "-e", str(self._enabled_before)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self._enabled_before = None
        finally:
            if self._stderr is not None:
                self._stderr.close()
            self._remove_tree(keep=bool(os.environ.get("TALLYPORT_KEEP_SANDBOX")))
            if self._lock is not None:
                self._lock.close()  # frees the flock
                self._lock = None

    # -- processes --------------------------------------------------------
    @property
    def pid(self):
        """The daemon's process id."""
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def plugin_pids(self):
        """The daemon's children now running (its plugins). Every one seen
        is remembered, with every process below it (tallyport's state reader
        and, below that, its kernel asker), so stop() and leftovers() can
        find them after the daemon is gone."""
        procs = processes()
        pids = [pid for pid, (ppid, _) in procs.items() if ppid == self.proc.pid]
        for pid in pids:
            for seen in [pid] + descendants(pid, procs):
                self._plugins_seen[seen] = procs[seen][1]
        return sorted(pids)

    def wait_plugin(self, timeout=10, other_than=()):
        """Waits for a plugin process (not one of other_than); returns its pid."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = [p for p in self.plugin_pids() if p not in other_than]
            if pids:
                return pids[0]
            time.sleep(0.02)
        raise AssertionError("no plugin process within %ss" % timeout)

    def leftovers(self):
        """Plugin processes seen earlier that still run (same pid and start
        time, so a reused pid does not count)."""
        procs = processes()
        return sorted(pid for pid, start in self._plugins_seen.items()
                      if pid in procs and procs[pid][1] == start)

    def signal(self, sig):
        """Sends sig to the daemon."""
        self.proc.send_signal(sig)

    def daemon_output(self):
        """What the daemon wrote to its standard output and error."""
        if self._stderr is None or self._stderr.closed:
            return ""
        self._stderr.flush()
        self._stderr.seek(0)
        return self._stderr.read()

    # -- files ------------------------------------------------------------
    # state_path and write_config (a plugin reads it at its next start) come
    # with the tree.
    def inside(self, path):
        """path as the daemon sees it, read or written from here: through
        its root, in its mount namespace (the log's own file system is only
        there)."""
        return "/proc/%d/root%s" % (self.proc.pid, path)

    def log_events(self):
        """The events of the daemon's log so far, see events_in_log."""
        return events_in_log(self.inside(self.log_path) if self.log_fs_mb else self.log_path)

    # -- making audit events ------------------------------------------------
    def _lib(self):
        if self._libaudit is None:
            self._libaudit = _LibAudit()
        return self._libaudit

    def send_user(self, type_, message, success=True):
        """One user-space record of type_ written through libaudit, as a
        login program or an intrusion detector would."""
        self._lib().send(type_, message, success)

    def user_message(self, text="tallyport test", success=True):
        self.send_user(AUDIT_USER, "text=%s" % text.replace(" ", "_"), success)

    def login(self, success=True, user="tallyport-test"):
        self.send_user(AUDIT_USER_LOGIN, "op=login acct=\"%s\"" % user, success)

    def anomaly(self):
        self.send_user(AUDIT_ANOM_LOGIN_FAILURES, "op=login acct=\"tallyport-test\"", False)

    def response(self):
        self.send_user(AUDIT_RESP_ANOMALY, "op=lock-account acct=\"tallyport-test\"", True)

    def failing_mkdirs(self, key):
        """A FailingMkdirs process under a rule, tagged key, that audits its
        failed mkdir calls and no one else's; both go on leaving.

        Linux audits a process's system calls only if auditing had ever been
        enabled, since boot, when that process was made. On a machine whose
        first daemon of the boot is this one, the calling process (and a
        test runner, and try-it) is older than that: its own calls would
        never be audited. Hence a process made now, after the daemon has
        switched auditing on."""
        maker = FailingMkdirs()
        self._mkdir_makers.append(maker)
        self.add_rule("exit,always", "-F", "arch=b64", "-S", "mkdir", "-S", "mkdirat", "-F",
                      "success=0", "-F", "pid=%d" % maker.pid, "-k", key)
        return maker

    def add_rule(self, *args):
        """`auditctl -a args...`; the rule is deleted again on leaving."""
        subprocess.run([AUDITCTL, "-a"] + list(args), check=True, capture_output=True)
        self._rules.append(list(args))

    def kernel_setting(self, name, value):
        """Changes one kernel audit setting (a key of kernel_status():
        rate_limit, backlog_limit, backlog_wait_time or failure) with
        auditctl; it is put back on leaving."""
        if name not in self._kernel_before:
            self._kernel_before[name] = kernel_status()[name]
        subprocess.run([AUDITCTL, _KERNEL_SETTINGS[name], str(value)], check=True,
                       capture_output=True)

    def delete_rules(self):
        while self._rules:
            args = self._rules.pop()
            subprocess.run([AUDITCTL, "-d"] + args, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    # -- what comes out ---------------------------------------------------
    # recv(), report() and syslog() (the daemon's messages and tallyport's
    # alike) come with the tree.
    def discard_reports(self):
        """Throws away the datagrams already waiting, so that the next one
        read was sent after this call."""
        while self.recv(0.05) is not None:
            pass

    def wait_report(self, timeout=None):
        """The next report; raises if none comes within timeout (default
        interval + 3 seconds)."""
        values = self.report(timeout if timeout is not None else self.interval + 3)
        if values is None:
            raise AssertionError("no datagram from tallyport; daemon output: %s; syslog: %s"
                                 % (self.daemon_output(), self.syslog()))
        return values

    def reports_until_quiet(self, quiet=2, limit=20):
        """Reports until `quiet` ticks in a row count no event, at most
        `limit` of them (raises past that). Events that only the end-of-event
        time-out completes are counted by then when quiet * interval covers
        it."""
        got = []
        idle = 0
        while idle < quiet:
            if len(got) >= limit:
                raise AssertionError("events still arriving after %d ticks: %s"
                                     % (limit, got[-3:]))
            got.append(self.wait_report())
            idle = idle + 1 if got[-1]["events.total_count"] == 0 else 0
        return got
