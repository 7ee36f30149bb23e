# SPDX-License-Identifier: Apache-2.0
"""One simulated host of deploy/fleet/run: tallyport under a stand-in for
its audit daemon (sandbox/standin.py) that writes the captured record
streams of tests/fixtures at the host's rate, and the collector of the
host's path: its collectd with the shipped snippet, or its node_exporter
serving the file of tallyport --textfile.

hostlink.py starts it in the host's own network, mount and UTS namespaces,
on a tree of its own over /etc/audit, /run and /dev. It takes its settings
as one JSON line and answers {"ready": ...}; then one JSON command a line,
one JSON answer each:
  {"do": "fault", "name": NAME, "on": true|false}   a fault of faults.py
  {"do": "quiet"}    writes no more records
  {"do": "status"}   what it wrote, its processes, tallyport's log lines
  {"do": "stop"}     stops tallyport and its collector, then itself
It stops the same way at the end of its input or on SIGTERM.
"""

import contextlib
import json
import os
import random
import selectors
import signal
import socket
import subprocess
import sys
import time

import switch
from faults import FAULTS
from sandbox import collectors, processes, prometheus, records
from sandbox.namespace import open_log, read_syslog
from sandbox.processes import die_with_parent
from sandbox.standin import StandIn

# A mistyped password now and then on every host, well under any surge; a
# surge is a brute force, fast enough to pass the alert's threshold within
# one tallyport interval; an anomaly and its response every half minute
# while the fault lasts.
TRICKLE_EVERY = 60.0
SURGE_EVERY = 0.2
ANOMALY_EVERY = 30.0
LOSS_PERCENT = 20
# The depth that a plugin queue filling up shows, as a share of its size.
QUEUE_FULL_SHARE = 0.95
# node_exporter's textfile directory, on the host's own /run.
TEXTFILE = "/run/node-exporter"
# The port Prometheus scrapes on each path.
PORTS = {"collectd": 9103, "node": 9100}


def pools(stream):
    """The stream's events by what they add to, each with its counts:
    background (neither a failed login nor an anomaly nor a response),
    failed_login, anomaly (anomalies and responses)."""
    found = {"background": [], "failed_login": [], "anomaly": []}
    for event in records.fixture_events(stream):
        counts = records.count_events([event])
        if counts["events.anomaly_count"] or counts["events.response_count"]:
            kind = "anomaly"
        elif counts["events.logins_failed"]:
            kind = "failed_login"
        else:
            kind = "background"
        found[kind].append((event, counts))
    for kind, events in found.items():
        if not events:
            raise ValueError("%s holds no %s event" % (stream, kind))
    return found


class SimulatedHost:
    """The host: its settings, its processes, what it writes and what is
    wrong with it now."""

    def __init__(self, settings):
        self.settings = settings
        self.name = settings["name"]
        self.interval = settings["interval"]
        self.path = settings["path"]
        self.collector_dir = "/run/collector"
        self.pools = pools(settings["stream"])
        self.next_event = dict.fromkeys(self.pools, 0)
        with open(os.path.join(records.FIXTURES, settings["state"])) as f:
            self.template = f.read()
        self.state = {"free_space": records.state_value(self.template, "free_space"),
                      "current_depth": 0,
                      "max_depth": records.state_value(self.template, "max_depth")}
        self.written = dict.fromkeys(records.COUNTERS, 0)
        self.serial = 1000
        self.writing = True
        self.faults = set()
        self.random = random.Random(settings["seed"])
        now = time.monotonic()
        # Each host starts at its own moment, so the fleet's writes spread.
        self.due = {"background": now + self.random.random() / settings["rate"],
                    "trickle": now + self.random.random() * TRICKLE_EVERY}
        self.collector = None
        self.daemon = None
        self.log = None
        self.syslog_seen = []

    # -- start-up ---------------------------------------------------------------
    def start(self):
        switch.sh(["ip", "-batch", "-"], switch.interface_up(self.settings["address"]))
        socket.sethostname(self.name)
        with open("/etc/audit/tallyport.conf", "w") as f:
            f.write("address = 127.0.0.1\nport = 8125\ninterval = %d\n" % self.interval)
        os.chmod("/etc/audit/tallyport.conf", 0o600)
        # What tallyport logs comes here, through our /dev.
        self.log = open_log("/dev")
        os.makedirs(self.collector_dir)
        args = []
        if self.path == "collectd":
            with open(os.path.join(self.collector_dir, "collectd.conf"), "w") as f:
                f.write(collectors.collectd_conf(self.collector_dir, collectors.SNIPPET,
                                                 self.interval))
        else:
            # As Debian's package makes it: root's, open to read.
            os.makedirs(TEXTFILE, 0o755)
            args = ["--textfile=" + TEXTFILE]
        self.start_collector()
        self.daemon = StandIn(self.settings["binary"], self.state_text(), args=args)
        self.daemon.start()

    def start_collector(self):
        """The path's collector, once its endpoint answers (collectd's
        statsd socket is open by then)."""
        if self.path == "collectd":
            argv = [collectors.COLLECTD, "-f", "-C",
                    os.path.join(self.collector_dir, "collectd.conf")]
        else:
            argv = collectors.node_exporter_command(
                TEXTFILE, "%s:%d" % (self.settings["address"], PORTS["node"]))
        log = open(os.path.join(self.collector_dir, "collector.log"), "ab")
        self.collector = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                          stderr=subprocess.STDOUT, cwd="/",
                                          preexec_fn=die_with_parent)
        log.close()
        url = "http://%s:%d/metrics" % ("127.0.0.1" if self.path == "collectd"
                                        else self.settings["address"], PORTS[self.path])
        deadline = time.monotonic() + 30
        while True:
            try:
                prometheus.http_get(url)
                return
            except OSError:
                if self.collector.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("%s did not start: %s" % (argv[0], self.collector_log()))
                time.sleep(0.1)

    def collector_log(self):
        with open(os.path.join(self.collector_dir, "collector.log"), errors="replace") as f:
            return f.read()[-2000:]

    def state_text(self):
        return records.daemon_state(self.template, **self.state)

    # -- records ----------------------------------------------------------------
    def write_event(self, kind):
        # A hung tallyport reads nothing; the stand-in holds no queue for it.
        if "hung" in self.faults:
            return
        events = self.pools[kind]
        event, counts = events[self.next_event[kind] % len(events)]
        self.next_event[kind] += 1
        self.serial += 1
        if self.daemon.write(records.restamp(event, time.time(), self.serial)):
            for name, n in counts.items():
                self.written[name] += n

    def write_due(self):
        """Writes what is due; returns the seconds until the next write."""
        now = time.monotonic()
        every = {"background": 1.0 / self.settings["rate"], "trickle": TRICKLE_EVERY,
                 "surge": SURGE_EVERY, "anomaly": ANOMALY_EVERY}
        kinds = {"background": "background", "trickle": "failed_login",
                 "surge": "failed_login", "anomaly": "anomaly"}
        for what in list(self.due):
            while self.writing and self.due[what] <= now:
                if what == "anomaly":
                    for _ in self.pools["anomaly"]:
                        self.write_event("anomaly")
                else:
                    self.write_event(kinds[what])
                self.due[what] += every[what]
        return max(0.0, min(self.due.values()) - now) if self.writing else None

    # -- faults -----------------------------------------------------------------
    def fault(self, name, on):
        if name not in FAULTS:
            raise ValueError("no fault %r" % name)
        if name == "space":
            # Under anything a site would alert at: half the daemon's own
            # space_left.
            self.state["free_space"] = (records.state_value(self.template, "space_left") // 2
                                        if on else
                                        records.state_value(self.template, "free_space"))
        elif name == "queue":
            size = records.state_value(self.template, "queue_size")
            self.state["current_depth"] = int(size * QUEUE_FULL_SHARE) if on else 0
            self.state["max_depth"] = max(self.state["max_depth"], self.state["current_depth"])
        elif name in ("surge", "anomaly"):
            if on:
                self.due[name] = time.monotonic()
            else:
                self.due.pop(name, None)
        elif name in ("tallyport", "stopped"):
            # Not restarted while the fault lasts; the daemon would start
            # it again at its next record, which ends the fault.
            if on:
                self.daemon.kill(signal.SIGKILL if name == "tallyport" else signal.SIGTERM)
            else:
                self.daemon.start()
        elif name == "hung":
            self.daemon.hang(on)
        elif name == "collector":
            if on:
                self.collector.kill()
                self.collector.wait()
            else:
                self.start_collector()
        elif name == "cut-off":
            self.nft("cut", on, "chain input { type filter hook input priority 0; "
                                "ip saddr %s tcp dport %d drop; }"
                                % (self.settings["prometheus"], PORTS[self.path]))
        elif name == "loss":
            self.nft("loss", on,
                     "chain input { type filter hook input priority 0; "
                     "iifname \"eth0\" numgen random mod 100 < %d drop; }\n"
                     "chain output { type filter hook output priority 0; "
                     "oifname \"eth0\" numgen random mod 100 < %d drop; }"
                     % (LOSS_PERCENT, LOSS_PERCENT))
        else:
            raise RuntimeError("host.py cannot give the fault %r" % name)
        (self.faults.add if on else self.faults.discard)(name)
        self.daemon.state = self.state_text()

    def nft(self, table, on, chains):
        if on:
            switch.sh(["nft", "-f", "-"], "table inet fleet_%s {\n%s\n}\n" % (table, chains))
        else:
            switch.sh(["nft", "delete", "table", "inet", "fleet_" + table])

    # -- the conversation ---------------------------------------------------------
    def status(self):
        read_syslog(self.log, self.syslog_seen)
        return {"written": self.written, "tallyport": self.daemon.pids(), "path": self.path,
                "collector": self.collector.pid if self.collector.poll() is None else None,
                "sigconts": self.daemon.sigconts, "faults": sorted(self.faults),
                "syslog": [m for _, who, m in self.syslog_seen if who == "tallyport"][-5:]}

    def command(self, line):
        ask = json.loads(line)
        if ask["do"] == "fault":
            self.fault(ask["name"], ask["on"])
            return {"ok": True}
        if ask["do"] == "quiet":
            self.writing = False
            return {"ok": True}
        if ask["do"] == "status":
            return self.status()
        if ask["do"] == "stop":
            return None
        raise ValueError("no command %r" % ask["do"])

    def serve(self):
        events = selectors.DefaultSelector()
        events.register(0, selectors.EVENT_READ, "command")
        events.register(self.log, selectors.EVENT_READ, "log")
        pending = b""
        while True:
            wait = self.write_due()
            for key, _ in events.select(wait):
                if key.data == "log":
                    read_syslog(self.log, self.syslog_seen)
                    del self.syslog_seen[:-20]
                    continue
                data = os.read(0, 65536)
                if not data:
                    return
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    try:
                        answer = self.command(line)
                    except (ValueError, KeyError, OSError, RuntimeError) as e:
                        answer = {"error": "%s: %s" % (self.name, e)}
                    if answer is None:
                        return
                    send_answer(answer)

    def stop(self):
        if self.daemon is not None:
            self.daemon.stop()
        if self.collector is not None:
            processes.stop(self.collector, 10)


def send_answer(answer):
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()


def main():
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    line = b""
    while not line.endswith(b"\n"):
        data = os.read(0, 65536)
        if not data:
            return
        line += data
    host = SimulatedHost(json.loads(line))
    try:
        try:
            host.start()
        except (OSError, RuntimeError, ValueError) as e:
            send_answer({"error": "%s: %s" % (host.name, e)})
            return
        send_answer({"ready": os.getpid()})
        host.serve()
    finally:
        host.stop()
        with contextlib.suppress(OSError):
            send_answer({"stopped": os.getpid()})


if __name__ == "__main__":
    main()
