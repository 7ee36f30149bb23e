# SPDX-License-Identifier: Apache-2.0
"""The fleet's end of each simulated host: starting its host.py process in
namespaces of its own on the switch, and the conversation with it, one
JSON line each way (host.py says what it answers).
"""

import json
import os
import selectors
import subprocess
import time

import switch
from sandbox import records
from sandbox.namespace import bind_commands

HERE = os.path.dirname(os.path.abspath(__file__))
# Host n replays capture n modulo 4, with the state file of the same daemon.
STREAMS = [("stream-raw.txt", "auditd.state"), ("stream-enriched.txt", "auditd.state"),
           ("stream-raw-4.0.txt", "auditd-4.0.state"),
           ("stream-enriched-4.0.txt", "auditd-4.0.state")]


def name_of(n):
    return "host%03d" % n


def path_of(n, hosts, node_hosts):
    """The path host n of hosts reports through: node_hosts of them, spread
    over the fleet, through node_exporter, the others through collectd."""
    return "node" if n * node_hosts // hosts > (n - 1) * node_hosts // hosts else "collectd"


class HostLink:
    """One host as the fleet sees it: its host.py process, the log of it,
    the start of an answer not yet whole, and the fault given to it."""

    def __init__(self, n, proc, log, path="collectd"):
        self.n = n
        self.name = name_of(n)
        self.path = path
        self.proc = proc
        self.log = log
        self.pending = b""
        self.fault = None
        os.set_blocking(proc.stdout.fileno(), False)

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def take_line(self):
        """A whole answer if one came, else None; raises at the end of its
        output."""
        try:
            data = os.read(self.proc.stdout.fileno(), 65536)
        except BlockingIOError:
            data = None
        if data == b"":
            raise RuntimeError("%s ended: %s" % (self.name, switch.tail(self.log)))
        self.pending += data or b""
        if b"\n" not in self.pending:
            return None
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)


def spawn_host(n, path):
    """Host n's host.py, reporting through path, on a tree of its own over
    /etc/audit, /run and /dev, in namespaces of its own, not yet on the
    switch."""
    directory = os.path.join(switch.WORK, name_of(n))
    tree = [os.path.join(directory, d) for d in ("etc-audit", "run", "dev")]
    for d in tree:
        os.makedirs(d, 0o755)
    command = " && ".join(bind_commands(*tree) + [
        "exec /usr/bin/python3 %s" % os.path.join(HERE, "host.py")])
    log = os.path.join(directory, "host.log")
    proc = switch.spawn(switch.in_namespaces(("net", "mount", "uts"), command), log,
                        stdout=subprocess.PIPE)
    return HostLink(n, proc, log, path)


def settings(link, args):
    """What host.py is told first: who it is, and what it runs."""
    stream, state = STREAMS[(link.n - 1) % len(STREAMS)]
    return {"name": link.name, "address": switch.address_of(link.n),
            "prometheus": switch.PROMETHEUS_ADDRESS, "binary": args.binary,
            "interval": args.interval, "stream": stream, "state": state, "rate": args.rate,
            "seed": link.n, "path": link.path}


def start_hosts(args):
    """Every host, on the switch and ready."""
    links = [spawn_host(n, path_of(n, args.hosts, args.node_hosts))
             for n in range(1, args.hosts + 1)]
    for link in links:
        switch.wait_unshared(link.proc.pid)
    switch.plug([("v%04d" % link.n, link.proc.pid) for link in links])
    for link in links:
        link.send(settings(link, args))
    exchange(links, None, 60 + args.hosts * 0.5)
    return links


def no_answer(message, late):
    """What to say when the hosts late did not answer message in time: the
    first of them, and the end of its log."""
    return "no answer to %s from %s: %s" % (message, ", ".join(h.name for h in late[:5]),
                                            switch.tail(late[0].log))


def exchange(links, message, timeout):
    """Sends message to every host (None sends nothing) and returns
    {link: answer}; raises if one answers with an error or not in time."""
    if message is not None:
        for h in links:
            h.send(message)
    answers = {}
    waiting = selectors.DefaultSelector()
    for h in links:
        waiting.register(h.proc.stdout, selectors.EVENT_READ, h)
    deadline = time.monotonic() + timeout
    try:
        while len(answers) < len(links):
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(no_answer(message, [h for h in links if h not in answers]))
            for key, _ in waiting.select(left):
                h = key.data
                answer = h.take_line()
                if answer is None:
                    continue
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (answer["error"], switch.tail(h.log)))
                answers[h] = answer
                waiting.unregister(h.proc.stdout)
    finally:
        waiting.close()
    return answers


def stop_hosts(links):
    """Asks every host still there to stop; kills those that do not within
    30 s."""
    alive = [h for h in links if h.proc.poll() is None]
    for h in alive:
        try:
            h.send({"do": "stop"})
            h.proc.stdin.close()
        except OSError:
            pass
    deadline = time.monotonic() + 30
    for h in alive:
        try:
            h.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            h.proc.kill()
            h.proc.wait()


def fixture_check():
    """Every capture the hosts replay, counted from its records, must give
    its own expected counts: the hosts' bookkeeping stands on that count.
    Returns notes of what could not be held against them."""
    expected = records.fixture_counts()
    if expected is None:
        return ["no %s: the independent count is not held against the fixtures'"
                % os.path.relpath(records.EXPECTED, switch.ROOT)]
    problems = []
    for stream, _ in STREAMS:
        got = records.count_events(records.fixture_events(stream))
        want = expected.get(stream)
        if want is None:
            problems.append("%s has no line in expected.txt" % stream)
            continue
        differ = {k: (got[k], v) for k, v in want.items() if k in got and got[k] != v}
        if differ:
            raise RuntimeError("%s counted from its records differs from expected.txt: %s"
                               % (stream, differ))
    return problems
