# SPDX-License-Identifier: Apache-2.0
"""The fleet simulation, deploy/fleet/run, small enough for every test run:
twelve hosts, each in namespaces of its own with tallyport and, for half of
them, collectd, for the other half node_exporter serving tallyport's file;
one Prometheus with the shipped rules; and on a host of each path the five
ways a host can go silent that TallyportNotReporting means to cover, its
tallyport killed, stopped and hung among them. The run judges itself (its
exit status and its JSON), and the test holds its alerts and totals to the
run's own table of faults, and each way of going silent to one bound on
both paths; it also holds it to leaving nothing behind, when it ends by
itself and when it is interrupted or killed. A host that answers late is
named, with its own log."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import sandbox
import stack
from sandbox import collectors

FLEET = os.path.join(stack.ROOT, "deploy", "fleet")
sys.path.insert(0, FLEET)
import faults  # noqa: E402  (the run's own modules, beside its script)
import hostlink  # noqa: E402

RUN = os.path.join(FLEET, "run")
SMALL = ["--interval", "1", "--scrape", "2"]
# The ways a host can go silent.
SILENT = ["tallyport", "stopped", "hung", "collector", "cut-off"]
HOSTS = 12


def require_fleet(case):
    if os.geteuid() != 0:
        case.skipTest("the fleet needs root for its namespaces")
    missing = collectors.collectd_missing()
    if missing:
        case.skipTest(missing)
    for path, package in ((collectors.PROMETHEUS, "prometheus"), ("/usr/sbin/nft", "nftables"),
                          ("/usr/bin/nsenter", "util-linux"), ("/usr/sbin/ip", "iproute2")):
        stack.require_program(path, package)
    if not os.access(sandbox.default_binary(), os.X_OK):
        case.skipTest("tallyport is not built at %s" % sandbox.default_binary())


def ticks_since_boot():
    """Now, in the clock ticks that /proc/PID/stat counts a start in."""
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) * os.sysconf("SC_CLK_TCK")


def leftovers(pids_file, ended):
    """What of a run that ended at ended (ticks_since_boot) is still there:
    its processes (same pid and start time) and any process in its
    namespaces: each of its hosts, and its Prometheus, runs in a network
    and a mount namespace of the run's. The kernel gives a freed
    namespace's number to the next one made anywhere, so a process that
    has one of those numbers for its mount namespace alone, or that was
    made after the run ended, is another test's."""
    with open(pids_file) as f:
        lines = [line.split() for line in f]
    started = {int(pid): start for pid, start in (w for w in lines if w[0] != "ns")}
    namespaces = {w[1] for w in lines if w[0] == "ns"}
    found = []
    for pid, (_, start) in sandbox.processes.processes().items():
        if started.get(pid) == start:
            found.append("process %d" % pid)
        try:
            ns = [os.readlink("/proc/%d/ns/%s" % (pid, kind)) for kind in ("net", "mnt")]
        except OSError:
            continue
        if all(n in namespaces for n in ns) and int(start) <= ended:
            found.append("process %d in %s" % (pid, " and ".join(ns)))
    return found


def wait_nothing_left(pids_file, ended, timeout=20):
    deadline = time.monotonic() + timeout
    while leftovers(pids_file, ended) and time.monotonic() < deadline:
        time.sleep(0.2)
    return leftovers(pids_file, ended)


class FleetTest(unittest.TestCase):
    def setUp(self):
        require_fleet(self)
        self.dir = self.enterContext(tempfile.TemporaryDirectory(prefix="tallyport-fleet-test-"))
        self.pids = os.path.join(self.dir, "pids")

    def test_hosts_of_both_paths_and_the_ways_of_going_silent(self):
        out = os.path.join(self.dir, "result.json")
        run = subprocess.run([RUN, str(HOSTS), "0.5", "--faults", ",".join(SILENT),
                              "--json", out, "--pids", self.pids] + SMALL,
                             capture_output=True, text=True, timeout=720)
        ended = ticks_since_boot()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # The run's table, for whatever fails below.
        sys.stderr.write(run.stdout)
        with open(out) as f:
            result = json.load(f)
        self.assertEqual([c for c in result["checks"] if not c["ok"]], [])
        # Each silent host named by the alert, no other host, and cleared,
        # on both paths.
        fired = {(a["alert"], a["fault"], a["path"]) for a in result["alerts"]
                 if a["fired_s"] is not None and a["cleared_s"] is not None}
        expected = {(alert, f, path) for f in SILENT for alert in faults.FAULTS[f].alerts
                    for path in faults.PATHS}
        # What TallyportNotReporting means to cover: every way of going silent.
        self.assertEqual({(a, f) for a, f, _ in expected},
                         {("TallyportNotReporting", f) for f in SILENT})
        self.assertEqual(fired, expected)
        self.assertEqual(len({a["host"] for a in result["alerts"]}), 2 * len(SILENT))
        self.assertEqual(result["unexpected"], [])
        # A tallyport killed, stopped or hung is told as soon on either
        # path: within the one bound of the rule, which the run checked.
        bound = {a["fire_bound_s"] for a in result["alerts"]}
        self.assertEqual(len(bound), 1, result["alerts"])
        fired_s = {(a["fault"], a["path"]): a["fired_s"] for a in result["alerts"]}
        for f in ("tallyport", "stopped", "hung"):
            # The same 120 s and for: on each path; a scrape and a tick apart.
            self.assertLessEqual(abs(fired_s[(f, "node")] - fired_s[(f, "collectd")]),
                                 sum(int(v) for v in SMALL[1::2]) * 2, (f, fired_s))
        # The healthy hosts, those cut off and those hung lost nothing on
        # the way; those whose stopped process took counts with it, or whose
        # collectd started again from 0, did, by design.
        losing = {(f, path) for f in SILENT for path in faults.FAULTS[f].loses_counts}
        self.assertEqual({(lost["fault"], lost["path"])
                          for lost in result["lost_by_design"].values()}, losing)
        whole = [c for c in result["checks"] if c["check"].startswith("every counter")]
        self.assertEqual(whole[0]["found"], "%d hosts whole" % (HOSTS - len(losing)))
        self.assertGreater(result["events_written"], HOSTS * 60)
        self.assertGreater(result["costs"]["hosts_measured"], 0)
        self.assertEqual(wait_nothing_left(self.pids, ended), [])
        self.assertFalse(os.path.exists("/run/fleet"))

    def test_a_run_interrupted_or_killed_leaves_nothing(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGKILL, -signal.SIGKILL)):
            with self.subTest(signal=sig.name):
                run = subprocess.Popen([RUN, "3", "10", "--faults", "none", "--pids", self.pids]
                                       + SMALL, stdout=subprocess.PIPE, text=True)
                try:
                    seen = []
                    for line in run.stdout:
                        seen.append(line)
                        if " hosts up " in line:
                            break
                    self.assertTrue(seen and " hosts up " in seen[-1], "".join(seen))
                    # As Ctrl-C does: the run's children are in sessions of
                    # their own, so the signal reaches the run alone.
                    os.kill(run.pid, sig)
                    self.assertEqual(run.wait(timeout=60), status)
                    ended = ticks_since_boot()
                finally:
                    if run.poll() is None:
                        run.kill()
                        run.wait()
                    run.stdout.close()
                self.assertEqual(wait_nothing_left(self.pids, ended), [])


class LateHostTest(unittest.TestCase):
    """Hosts that do not answer in time are named, and the log shown is
    the first late host's, not the first host's."""

    def host(self, n, answers):
        log = os.path.join(self.dir, "host%d.log" % n)
        with open(log, "w") as f:
            f.write("the log of host %d\n" % n)
        answer = "read line && echo '{\"ok\": true}' && "
        # The shell keeps the answers' pipe open while cat reads on.
        script = (answer if answers else "") + "cat >/dev/null"
        proc = subprocess.Popen(["sh", "-c", script], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stdin.close)
        return hostlink.HostLink(n, proc, log)

    def test_the_late_host_is_named_with_its_own_log(self):
        for answering, late, shown in (((True, False, False), "host002, host003", 2),
                                       ((False, True), "host001", 1)):
            with self.subTest(answering=answering):
                self.dir = self.enterContext(tempfile.TemporaryDirectory())
                links = [self.host(n, a) for n, a in enumerate(answering, 1)]
                with self.assertRaises(RuntimeError) as raised:
                    hostlink.exchange(links, {"do": "status"}, 1)
                self.assertIn("from %s: the log of host %d\n" % (late, shown),
                              str(raised.exception))
                self.assertEqual(str(raised.exception).count("the log of"), 1)


if __name__ == "__main__":
    unittest.main()
