# SPDX-License-Identifier: Apache-2.0
"""--textfile with the real parts: the real audit daemon runs tallyport,
Debian's node_exporter serves the directory, and the real Prometheus scrapes
it. What Prometheus holds must be what the datagrams of the same ticks add
up to, and what the daemon's own log counts."""

import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from sandbox import Auditd, prometheus, textfile
from sandbox.collectors import PROMETHEUS
from sandbox.records import COUNTERS, count_events

NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def started(command, log):
    """A process of our own, killed on leaving."""
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    try:
        yield proc
    finally:
        proc.kill()
        proc.wait(10)


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError, RuntimeError, ValueError):
            got = check()
            if got:
                return got
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class NodeExporterTest(unittest.TestCase):
    def setUp(self):
        for program in (NODE_EXPORTER, PROMETHEUS):
            if not os.access(program, os.X_OK):
                self.skipTest("%s is not installed" % program)
        self.work = tempfile.mkdtemp(prefix="tallyport-node-exporter-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.dir = os.path.join(self.work, "textfile")
        os.mkdir(self.dir)
        os.chmod(self.dir, 0o755)

    def test_prometheus_holds_what_the_datagrams_add_up_to_and_the_log_counts(self):
        node_port, prom_port = free_port(), free_port()
        with open(os.path.join(self.work, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % node_port)
        base = "http://127.0.0.1:%d" % prom_port
        log = open(os.path.join(self.work, "servers.log"), "w")
        self.addCleanup(log.close)
        node = [NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                "--collector.textfile.directory=" + self.dir,
                "--web.listen-address=127.0.0.1:%d" % node_port]
        prom = [PROMETHEUS, "--config.file=" + os.path.join(self.work, "prometheus.yml"),
                "--storage.tsdb.path=" + os.path.join(self.work, "data"),
                "--web.listen-address=127.0.0.1:%d" % prom_port, "--log.level=warn"]
        with started(node, log), started(prom, log):
            wait_until(lambda: prometheus.ready(base), 30, "Prometheus to be ready")
            # The daemon 3.0 passes its plugin two arguments at most.
            for option in ("--integrity", "--breakdown"):
                with self.subTest(option):
                    self.check_run(base, "--textfile=%s %s" % (self.dir, option))

    def check_run(self, base, args):
        with Auditd(interval=1, descriptor={"args": args}) as d:
            breakdown = "--breakdown" in args
            next_tick = (lambda t: d.tick(t)) if breakdown else (lambda t: (d.report(t), None))
            ticks = [next_tick(5)]
            for _ in range(3):
                d.user_message("textfile")
            d.login(success=True)
            d.login(success=False)
            # Until the log holds them all, then two quiet ticks.
            deadline = time.monotonic() + 30
            while sum("textfile" in lines[0] or "USER_LOGIN" in lines[0]
                      for _, lines in d.log_events()) < 5:
                self.assertLess(time.monotonic(), deadline, "events missing from the log")
                ticks.append(next_tick(5))
            quiet = 0
            while quiet < 2:
                ticks.append(next_tick(5))
                self.assertIsNotNone(ticks[-1][0], "no tick")
                quiet = quiet + 1 if ticks[-1][0]["events.total_count"] == 0 else 0
            logged = d.log_events()
            self.assertEqual(0, d.stop())
            # The last tick's datagrams; the file it wrote stays.
            while True:
                more = next_tick(0.5)
                if more is None or more[0] is None:
                    break
                ticks.append(more)
        self.assertNotIn(None, [t[0] for t in ticks])
        self.assertEqual(["tallyport.prom"], os.listdir(self.dir))
        stamp = textfile.stamp(textfile.read(self.dir))

        def scraped():
            got = prometheus.query(base, "tallyport_last_report_timestamp_seconds")
            return got and abs(got[0][1] - stamp) < 0.001

        wait_until(scraped, 20, "Prometheus to scrape the last file")

        def one(expr):
            got = prometheus.query(base, expr)
            self.assertEqual(1, len(got), (expr, got))
            return got[0][1]

        sums = {name: sum(t[0][name] for t in ticks) for name in COUNTERS}
        last = ticks[-1][0]
        self.assertEqual(count_events([lines for _, lines in logged]), sums)
        self.assertGreaterEqual(sums["events.total_count"], 5)
        want = {
            "tallyport_events_total": sums["events.total_count"],
            "tallyport_failed_events_total": sums["events.total_failed"],
            'tallyport_logins_total{result="success"}': sums["events.logins_success"],
            'tallyport_logins_total{result="failed"}': sums["events.logins_failed"],
            "tallyport_kernel_lost_records_total": last["kernel.lost"],
            "tallyport_auditd_log_free_bytes": last["auditd.free_space"] * 1048576,
            "tallyport_auditd_plugin_queue_max_depth": last["auditd.plugin_max_depth"],
            "tallyport_report_interval_seconds": 1,
            "node_textfile_scrape_error": 0,
        }
        if breakdown:
            # Each dimension that counts an event once adds up to the events.
            for family in ("tallyport_events_by_syscall_total", "tallyport_events_by_exe_total",
                           "tallyport_events_by_node_total"):
                want["sum(%s)" % family] = sums["events.total_count"]
        else:
            want.update({
                "tallyport_kernel_backlog_limit_records": last["kernel.backlog_limit"],
                "tallyport_kernel_daemon_connected": 1,
                "tallyport_auditd_plugin_queue_size": last["auditd.plugin_queue_size"],
            })
        self.assertEqual(want, {expr: one(expr) for expr in want})
        # A stopped plugin's file ages, which is what the alert reads.
        self.assertGreater(one("time() - tallyport_last_report_timestamp_seconds"), 0)


if __name__ == "__main__":
    unittest.main()
