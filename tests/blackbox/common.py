# SPDX-License-Identifier: Apache-2.0
"""What the black-box suites share: the sandbox, the preload shim and its
record, realistic audit record text and a daemon state file."""

import os
import time
import unittest

import sandbox
from sandbox import records

Plugin = sandbox.Plugin

CONFIG = sandbox.tallyport_conf(interval=1)
CONFIG_NO_TIMER = sandbox.tallyport_conf(interval=0)

COUNTERS = [name for name, kind in sandbox.METRICS if kind == "c"]
DAEMON_GAUGES = ["auditd.free_space", "auditd.plugin_current_depth", "auditd.plugin_max_depth"]
KERNEL_GAUGES = ["kernel.lost", "kernel.backlog"]


def require_binary(case):
    if not os.access(sandbox.default_binary(), os.X_OK):
        case.skipTest("tallyport binary not built at %s" % sandbox.default_binary())


def bench_tool(case, name):
    """The path of the benchmark's program name (gen or floor), which the
    build gives the suites."""
    path = os.environ.get("TALLYPORT_BENCH_" + name.upper())
    if not path or not os.access(path, os.X_OK):
        case.skipTest("bench_%s not built (TALLYPORT_BENCH_%s is not set)" % (name, name.upper()))
    return path


def shim_path(case):
    path = os.environ.get("TALLYPORT_SHIM")
    if not path or not os.path.exists(path):
        case.skipTest("preload shim not built (TALLYPORT_SHIM is not set)")
    return path


def shim_env(plugin_dir, **settings):
    """The environment that loads the shim's settings; the record goes to a
    file in plugin_dir that any user may append to."""
    log = os.path.join(plugin_dir, "shim.log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    # A sanitizer build must accept a preload ahead of its runtime.
    asan = [o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o]
    env = {"TALLYPORT_SHIM_LOG": log, "ASAN_OPTIONS": ":".join(asan)}
    for key, value in settings.items():
        env["TALLYPORT_SHIM_" + key.upper()] = str(value)
    return env


class ShimPlugin(Plugin):
    """A Plugin with the shim preloaded; shim settings go in as keywords,
    e.g. ShimPlugin(case, brk="audit_open")."""

    def __init__(self, case, brk=None, **kwargs):
        self._shim = shim_path(case)
        self._settings = {k: kwargs.pop(k) for k in list(kwargs)
                          if k in ("kernel", "hold_ms", "sigcont_ms", "read_ms")}
        if brk is not None:
            self._settings["break"] = brk
        self._extra_env = kwargs.pop("env", {})
        super().__init__(preload=self._shim, **kwargs)

    def _start(self):
        # The plugin's directory exists only now, so the record file is made here.
        self.env = dict(self._extra_env, **shim_env(self.dir, **self._settings))
        super()._start()

    def calls(self):
        """The recorded calls, one list of words per line."""
        with open(os.path.join(self.dir, "shim.log")) as f:
            return [line.split() for line in f.read().splitlines()]


def closes(calls, also=()):
    """The names of the descriptors of interest closed explicitly by the
    process that made them (a sampling process closes its copies too), in
    order, with the calls named in also among them."""
    named, closed = {}, []
    for c in calls:
        if c[0] in ("socket", "audit_open", "timerfd"):
            named[(c[1], c[2])] = c[0]
        elif c[0] == "close" and (c[1], c[2]) in named:
            closed.append(named.pop((c[1], c[2])))
        elif c[0] in also:
            closed.append(c[0])
    return closed


def counts(report):
    return {name: report[name] for name in COUNTERS}


def zero_counts(**nonzero):
    want = {name: 0 for name in COUNTERS}
    for short, value in nonzero.items():
        want["events." + short] = value
    return want


# -- audit record text ------------------------------------------------------

_serial = [int(time.time()) % 100000 * 10]


def stamp():
    """A fresh msg=audit(...) stamp: near the wall clock, since the parser
    ages events by comparing their time with it, and a serial of its own."""
    _serial[0] += 1
    now = time.time()
    return "msg=audit(%d.%03d:%d):" % (int(now), int(now * 1000) % 1000, _serial[0])


def event(*records):
    """One event: records given as (type, body) share one stamp."""
    s = stamp()
    return "".join("type=%s %s %s\n" % (t, s, body) for t, body in records)


LOGIN_OK = ("USER_LOGIN",
            "pid=2210 uid=0 auid=1000 ses=5 subj=unconfined msg='op=login id=1000 "
            "exe=\"/usr/sbin/sshd\" hostname=192.168.1.20 addr=192.168.1.20 terminal=/dev/pts/1 "
            "res=success'")
LOGIN_FAILED = ("USER_LOGIN",
                "pid=2240 uid=0 auid=4294967295 ses=4294967295 subj=unconfined msg='op=login "
                "acct=\"admin\" exe=\"/usr/sbin/sshd\" hostname=203.0.113.9 addr=203.0.113.9 "
                "terminal=ssh res=failed'")


def syscall(success="yes", exit_code=0, syscall_nr=59, comm="ls", exe="/usr/bin/ls"):
    return ("SYSCALL",
            "arch=c000003e syscall=%d success=%s exit=%d a0=55d0c6c1a2b0 a1=55d0c6c1a350 "
            "a2=55d0c6c1a370 a3=8 items=2 ppid=4000 pid=4017 auid=1000 uid=0 gid=0 euid=0 suid=0 "
            "fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts1 ses=5 comm=\"%s\" exe=\"%s\" "
            "subj=unconfined key=\"exec\"" % (syscall_nr, success, exit_code, comm, exe))


EXECVE = ("EXECVE", "argc=2 a0=\"ls\" a1=\"-l\"")
CWD = ("CWD", "cwd=\"/root\"")
PATH = ("PATH",
        "item=0 name=\"/usr/bin/ls\" inode=1835023 dev=08:01 mode=0100755 ouid=0 ogid=0 "
        "rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0")
PROCTITLE = ("PROCTITLE", "proctitle=6C73002D6C")
EOE = ("EOE", "")
AVC = ("AVC",
       "avc:  denied  { read } for  pid=3101 comm=\"httpd\" name=\"index.html\" dev=\"sda1\" "
       "ino=131090 scontext=system_u:system_r:httpd_t:s0 "
       "tcontext=unconfined_u:object_r:user_home_t:s0 tclass=file permissive=0")
FANOTIFY = ("FANOTIFY", "resp=2 fan_type=0 fan_info=0 subj_trust=2 obj_trust=2")
ANOM_LOGIN_FAILURES = ("ANOM_LOGIN_FAILURES",
                       "pid=2240 uid=0 auid=4294967295 ses=4294967295 msg='op=login "
                       "acct=\"admin\" exe=\"/usr/sbin/sshd\" hostname=203.0.113.9 "
                       "addr=203.0.113.9 terminal=ssh res=success'")
RESP_ACCT_LOCK_TIMED = ("RESP_ACCT_LOCK_TIMED",
                        "pid=2240 uid=0 auid=4294967295 ses=4294967295 msg='op=lock acct=\"admin\" "
                        "exe=\"/usr/sbin/sshd\" hostname=203.0.113.9 addr=203.0.113.9 "
                        "terminal=ssh res=success'")


def exec_event(success="yes"):
    """A command run, as the kernel reports it: five records and EOE."""
    return event(syscall(success, 0 if success == "yes" else -13), EXECVE, CWD, PATH, PROCTITLE,
                 EOE)


def logins(n):
    return "".join(event(LOGIN_OK) for _ in range(n))


# -- the daemon's state file ------------------------------------------------

def state_text(free, current, max_used):
    """The state file in the form auditd writes it on SIGCONT."""
    return records.state_text(free_space=free, current_depth=current, max_depth=max_used)


def gauges(report):
    return {name: report[name] for name in DAEMON_GAUGES}


def collect(plugin, seconds):
    """Every datagram (arrival time, values) for the next seconds."""
    got = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got
        r = plugin.report(timeout=left)
        if r is not None:
            got.append((time.monotonic(), r))


class Case(unittest.TestCase):
    def setUp(self):
        require_binary(self)

    def next_report(self, plugin, timeout=3.0):
        r = plugin.report(timeout)
        self.assertIsNotNone(r, "no datagram within %.1f s" % timeout)
        return r

    def stop(self, plugin):
        """Ends a running plugin with SIGTERM and checks it went cleanly."""
        import signal
        plugin.signal(signal.SIGTERM)
        status, err = plugin.wait(5)
        self.assertEqual((status, err), (0, ""))
