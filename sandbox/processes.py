# SPDX-License-Identifier: Apache-2.0
"""Finding the processes a sandboxed run started, always through their
parent: a name would also match the host's (a chroot shares its process
table)."""

import contextlib
import ctypes
import os
import signal
import subprocess
import time


def processes():
    """pid -> (ppid, start time) for every process but zombies."""
    procs = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            procs[int(name)] = (int(fields[1]), fields[19])
    return procs


def descendants(pid, procs):
    """Every process below pid in procs, as processes() returns them."""
    found = [kid for kid, (ppid, _) in procs.items() if ppid == pid]
    for kid in list(found):
        found += descendants(kid, procs)
    return found


def _pids_in(path):
    with open(path) as f:
        return [int(k) for k in f.read().split()]


def children(pid):
    """The children of a single-threaded process."""
    return _pids_in("/proc/%d/task/%d/children" % (pid, pid))


def proc_status(pid):
    """/proc/PID/status as a dict of field -> text."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def running(pid):
    """Whether pid is a process that has not exited (zombies have)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pid, timeout):
    """Waits up to timeout seconds for pid to exit; true if it has."""
    deadline = time.monotonic() + timeout
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return not running(pid)


def tasks(pid):
    """The threads of the process and of every process below it (tallyport's
    two sampling processes), as /proc paths."""
    base = "/proc/%d/task" % pid
    found = [os.path.join(base, t) for t in sorted(os.listdir(base))]
    for task in list(found):
        try:
            kids = _pids_in(os.path.join(task, "children"))
        except OSError:
            continue
        for kid in kids:
            with contextlib.suppress(OSError):
                found += tasks(kid)
    return found


def reap(proc):
    """Waits for the subprocess.Popen proc to exit, sets its returncode and
    returns its resource usage."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage


def stop(proc, timeout):
    """SIGTERM to the subprocess.Popen proc if it still runs, SIGKILL if it
    has not exited timeout seconds later; waits for it either way."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def die_with_parent(sig=signal.SIGKILL):
    """For preexec_fn: the child gets sig when the process that started it
    ends, however it ends. It holds across exec, not across a change of
    user."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, sig)
