# SPDX-License-Identifier: Apache-2.0
"""The fleet's network and namespaces: the run's own network namespace is
the switch, a bridge with one veth to each host and to Prometheus, each of
which has network and mount namespaces of its own.

Every process of the run is started here: in a session of its own, so that
a Ctrl-C reaches the run alone, which stops the rest in order, and killed
when the run ends, however it ends. The namespaces, the bridge and the veths
then go with the last process in them.
"""

import os
import subprocess
import time

from sandbox.processes import die_with_parent

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NET = "10.87"
PREFIX = 16
SWITCH_ADDRESS = NET + ".0.1"
PROMETHEUS_ADDRESS = NET + ".0.2"
BRIDGE = "fleet0"
# Where every file of the run lives: the run's mount namespace has a tmpfs
# over /run.
WORK = "/run/fleet"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PYTHONPATH": ROOT, "LANG": "C.UTF-8"}
HOSTS_PER_NET = 250
MAX_HOSTS = HOSTS_PER_NET * 254


def address_of(n):
    """Host n's address (from 1): 10.87.1.1 on, 250 to a /24."""
    return "%s.%d.%d" % (NET, 1 + (n - 1) // HOSTS_PER_NET, 1 + (n - 1) % HOSTS_PER_NET)


def sh(argv, stdin=""):
    """Runs a command to its end; its output, or RuntimeError with what it
    said if it failed."""
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, env=ENV)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), done.stderr.strip()))
    return done.stdout


def make_switch():
    sh(["ip", "-batch", "-"], "link set lo up\nlink add %s type bridge\n"
       "addr add %s/%d dev %s\nlink set %s up\n"
       % (BRIDGE, SWITCH_ADDRESS, PREFIX, BRIDGE, BRIDGE))


def interface_up(address):
    """The ip -batch lines that give a namespace its loopback and its end
    of the veth, eth0, at address."""
    return "link set lo up\naddr add %s/%d dev eth0\nlink set eth0 up\n" % (address, PREFIX)


def plug(links):
    """Joins each process in links, [(veth name, pid)], to the switch: a
    veth named so on the bridge, eth0 in the process's network namespace."""
    lines = []
    for veth, pid in links:
        lines += ["link add %s type veth peer name eth0 netns %d" % (veth, pid),
                  "link set %s master %s" % (veth, BRIDGE), "link set %s up" % veth]
    sh(["ip", "-batch", "-"], "\n".join(lines) + "\n")


def spawn(argv, log_path, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL):
    """A process of the run, its standard error appended to log_path."""
    with open(log_path, "ab") as log:
        return subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=log, cwd="/",
                                env=ENV, start_new_session=True, preexec_fn=die_with_parent)


def in_namespaces(kinds, command):
    """The argv that runs the shell command in new namespaces of kinds
    (net, mount, uts), mounts private to them."""
    return (["unshare"] + ["--" + k for k in kinds] +
            ["--propagation", "private", "/bin/sh", "-c", command])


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
    """The end of a log, or nothing if there is none."""
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:]
    except OSError:
        return ""


def record_pids(path, pids):
    """Writes every process of pids that runs and every namespace they run
    in that the run made, for a check that none stays: "PID START" lines,
    then "ns KIND:[INODE]" lines."""
    kinds = ("net", "mnt", "uts")
    # Only those made for the run, not those it was started in.
    outside = {os.readlink("/proc/%d/ns/%s" % (os.getppid(), kind)) for kind in kinds}
    lines = []
    namespaces = set()
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                start = f.read().rsplit(")", 1)[1].split()[19]
            lines.append("%d %s\n" % (pid, start))
            for kind in kinds:
                namespaces.add(os.readlink("/proc/%d/ns/%s" % (pid, kind)))
        except OSError:
            pass
    with open(path, "w") as f:
        f.writelines(lines + ["ns %s\n" % ns for ns in sorted(namespaces - outside)])
