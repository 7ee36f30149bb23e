# SPDX-License-Identifier: Apache-2.0
"""Measures tallyport against the least a libauparse counter must do, and
prints one table. Run through bench/run, which builds the programs first.

Side by side, repeated (median, and the spread min..max), for each corpus
(busy: bench_gen's mix; sessions: the same with ssh and cron log-ins, whose
LOGIN record comes alone) and log format:
  pipe      bench_floor read: bytes through a pipe into nothing
  feed      bench_floor feed: auparse_feed only
  floor     bench_floor full: feed, and per event the normaliser's result
  tallyport the real binary as in production: own configuration in a private
            mount namespace, a loopback collector, standard input a pipe
  breakdown the same with --breakdown
Then, once: instructions per event under callgrind for each of those streams
(the difference of two stream lengths, so start-up cancels out), of
tallyport --breakdown too, RSS growth
on the busy RAW stream from 10,000 to 1,000,000 events, and ten idle ticks
at interval 1, without and with --integrity, with --breakdown, with --textfile, and with
--breakdown=50 with and without --textfile once every name is given out. The counts tallyport sent must
equal the floor's, and the generator's where its types decide.

Last, a flood of events that never end (bench_gen --interleave 1000 --no-eoe, stamped now, 100,000
events a second by default) written to tallyport as fast as it reads, the datagrams taken as they
come: the longest gap between two, VmRSS at the start and at its peak, CPU per event, and the
counts against the generator's. libauparse's plain feed is left out there: it would hold five
seconds of such events, and take minutes.
"""

import argparse
import fcntl
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time

import sandbox
from sandbox import records

STATE = records.state_text(free_space=40832, current_depth=0, max_depth=3)
CHUNK = 1 << 20
# Microseconds between the stamps of two events, for each bench_gen corpus.
# The busy one is as fast as it always was; libauparse 4.0 holds the events
# behind a lone LOGIN for five seconds of stamps, so the sessions corpus is
# paced as a host writing 1,000 events a second, whose five seconds hold
# 5,000 events (at 20 microseconds every event of a stream would be held).
CORPORA = {"busy": 20, "sessions": 1000}


class Failure(Exception):
    pass


# -- helpers ------------------------------------------------------------
def schedstat_ns(pid):
    """CPU time its threads and those of every process below it (tallyport's
    two sampling processes) have used, in nanoseconds."""
    total = 0
    for task in sandbox.tasks(pid):
        with open(os.path.join(task, "schedstat")) as f:
            total += int(f.read().split()[0])
    return total


def rss_kib(pid, field="VmRSS"):
    return int(sandbox.proc_status(pid)[field].split()[0])


def switches(pid):
    """Voluntary and involuntary context switches of those same threads."""
    vol = invol = 0
    for task in sandbox.tasks(pid):
        # /proc/TID is each thread's own, as /proc/PID/task/TID is.
        fields = sandbox.proc_status(int(os.path.basename(task)))
        vol += int(fields["voluntary_ctxt_switches"])
        invol += int(fields["nonvoluntary_ctxt_switches"])
    return vol, invol


def pipe_fill(fd):
    buf = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
    return int.from_bytes(buf, sys.byteorder)


def write_all(fd, path, start=0, end=None):
    """Copies bytes start..end of the file at path into fd."""
    with open(path, "rb") as f:
        f.seek(start)
        left = (os.path.getsize(path) if end is None else end) - start
        while left > 0:
            data = f.read(min(CHUNK, left))
            if not data:
                break
            left -= len(data)
            view = memoryview(data)
            while view:
                # A signal (the plugin's SIGCONT) may cut a write short.
                n = os.write(fd, view)
                view = view[n:]


def reader_ns(pid):
    """CPU time of the threads of pid alone: with --breakdown, tallyport's
    kernel asker asks every 100 ms, so the tree as a whole is never idle."""
    base = "/proc/%d/task" % pid
    total = 0
    for task in os.listdir(base):
        with open(os.path.join(base, task, "schedstat")) as f:
            total += int(f.read().split()[0])
    return total


def wait_drained(fd, pid, settle=0.05):
    """Waits until the reader has taken everything from the pipe and gone idle."""
    while pipe_fill(fd) > 0:
        time.sleep(0.001)
    last = reader_ns(pid)
    while True:
        time.sleep(settle)
        now = reader_ns(pid)
        if now == last:
            return
        last = now


def wait_started(pid, binary, timeout=10.0):
    """Waits until pid runs binary (after the launcher's execs) and sleeps."""
    deadline = time.monotonic() + timeout
    # By file, not path: read from inside a chroot, the path of a process in
    # another mount namespace carries the root's own path.
    want = os.stat(binary)
    while time.monotonic() < deadline:
        try:
            exe = os.stat("/proc/%d/exe" % pid)
            if ((exe.st_dev, exe.st_ino) == (want.st_dev, want.st_ino)
                    and sandbox.proc_status(pid)["State"].startswith("S")):
                return
        except OSError:
            pass
        time.sleep(0.005)
    raise Failure("%s did not start" % binary)


def read_counts(text):
    counts = {}
    for line in text.splitlines():
        name, value = line.split()
        counts[name] = int(value)
    return counts


# -- one run of each kind -----------------------------------------------
def run_floor(args, mode, stream):
    r, w = os.pipe()
    proc = subprocess.Popen([args.floor, mode], stdin=r, stdout=subprocess.PIPE)
    os.close(r)
    try:
        wait_started(proc.pid, args.floor)
        cpu0 = schedstat_ns(proc.pid)
        t0 = time.monotonic()
        write_all(w, stream)
        # The peak since exec; ru_maxrss would count the forked launcher.
        wait_drained(w, proc.pid, settle=0.002)
        peak = rss_kib(proc.pid, "VmHWM")
        os.close(w)
        w = None
        out = proc.stdout.read()
        usage = sandbox.reap(proc)
        wall = time.monotonic() - t0
    finally:
        if w is not None:
            os.close(w)
        if proc.returncode is None:
            proc.kill()
            proc.wait()
    if proc.returncode != 0:
        raise Failure("bench_floor %s exited with %d" % (mode, proc.returncode))
    # rusage's total is the scheduler's runtime; less what start-up used.
    cpu = (usage.ru_utime + usage.ru_stime) - cpu0 / 1e9
    return {"wall": wall, "cpu": cpu, "maxrss": peak, "counts": read_counts(out.decode())}


def plugin(args, interval=1, binary=None, argv=()):
    return sandbox.Plugin(config=sandbox.tallyport_conf(interval), state=STATE,
                          binary=binary or args.tallyport, args=argv)


def collect(p, want_total, timeout):
    """Sums the counters of the datagrams until want_total events are in
    and one more datagram shows that nothing else follows."""
    sums = {}
    deadline = time.monotonic() + timeout
    datagrams = 0
    while time.monotonic() < deadline:
        values = main_datagram(p, timeout=max(0.1, deadline - time.monotonic()))
        if values is None:
            break
        datagrams += 1
        for name, kind in sandbox.METRICS:
            if kind == "c":
                sums[name] = sums.get(name, 0) + values[name]
        if sums.get("events.total_count", 0) >= want_total and values["events.total_count"] == 0:
            break
    return sums, datagrams


def stop_plugin(p):
    p.signal(signal.SIGTERM)
    usage = sandbox.reap(p.proc)
    if p.proc.returncode != 0:
        raise Failure("tallyport exited with %d" % p.proc.returncode)
    return usage


def run_tallyport(args, stream, want_total, argv=()):
    with plugin(args, argv=argv) as p:
        pid = p.proc.pid
        wait_started(pid, args.tallyport)
        cpu0 = schedstat_ns(pid)
        t0 = time.monotonic()
        write_all(p.stdin_fd, stream)
        wait_drained(p.stdin_fd, pid, settle=0.002)
        wall = time.monotonic() - t0
        counts, _ = collect(p, want_total, timeout=15)
        cpu = (schedstat_ns(pid) - cpu0) / 1e9
        peak = rss_kib(pid, "VmHWM")
        stop_plugin(p)
        errors = [m for m in p.syslog() if m[0] % 8 <= 3]
    if errors:
        raise Failure("tallyport logged errors: %r" % errors)
    return {"wall": wall, "cpu": cpu, "maxrss": peak, "counts": counts}


# -- instructions, memory, idle -----------------------------------------
def callgrind_total(path):
    with open(path) as f:
        for line in f:
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                return int(m.group(1))
    raise Failure("no total in %s" % path)


def instructions(args, what, stream, tmp):
    out = os.path.join(tmp, "callgrind.%s.%d" % (what, os.getpid()))
    valgrind = ["/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if what in ("tallyport", "breakdown"):
        # Written at the exit, by the unprivileged user tallyport runs as by then.
        open(out, "w").close()
        os.chmod(out, 0o666)
        # No tick during the run: only the stream's work is counted.
        binary = args.callgrind_tallyport or args.tallyport
        argv = ("--breakdown",) if what == "breakdown" else ()
        with plugin(args, interval=3600, binary=" ".join(valgrind + [binary]), argv=argv) as p:
            wait_started(p.proc.pid, "/usr/libexec/valgrind/callgrind-amd64-linux", timeout=60)
            write_all(p.stdin_fd, stream)
            wait_drained(p.stdin_fd, p.proc.pid, settle=0.3)
            stop_plugin(p)
    else:
        with open(stream, "rb") as f:
            subprocess.run(valgrind + [args.floor, what], stdin=f, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = callgrind_total(out)
    os.unlink(out)
    return total


def rss_growth(args, what, stream, first_end):
    """VmRSS after the first 10,000 events and after all of them, in KiB."""
    if what == "tallyport":
        with plugin(args) as p:
            pid = p.proc.pid
            wait_started(pid, args.tallyport)
            write_all(p.stdin_fd, stream, 0, first_end)
            wait_drained(p.stdin_fd, pid)
            before = rss_kib(pid)
            write_all(p.stdin_fd, stream, first_end)
            wait_drained(p.stdin_fd, pid)
            after = rss_kib(pid)
            stop_plugin(p)
        return before, after
    r, w = os.pipe()
    proc = subprocess.Popen([args.floor, what], stdin=r, stdout=subprocess.DEVNULL)
    os.close(r)
    try:
        wait_started(proc.pid, args.floor)
        write_all(w, stream, 0, first_end)
        wait_drained(w, proc.pid)
        before = rss_kib(proc.pid)
        write_all(w, stream, first_end)
        wait_drained(w, proc.pid)
        after = rss_kib(proc.pid)
    finally:
        os.close(w)
        proc.wait()
    return before, after


def main_datagram(p, timeout):
    """The next tick's main datagram, parsed, past the breakdown datagrams
    that follow each one; None if none came within timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        data = p.recv(max(0.0, deadline - time.monotonic()))
        if data is None or sandbox.is_main_datagram(data):
            return None if data is None else sandbox.parse_datagram(data)


def filling_events(tick, n):
    """n events, each of a rule key, a program and a node of its own, new
    at each tick: the breakdown gives out every name of its budget."""
    now = time.time()
    out = []
    for i in range(n):
        serial = tick * n + i + 1
        stamp = "msg=audit(%d.%03d:%d):" % (int(now), int(now * 1000) % 1000, serial)
        v = "%02d-%03d" % (tick, i)
        out.append("node=host-%s type=SYSCALL %s arch=c000003e syscall=59 success=yes exit=0 "
                   "items=1 ppid=1 pid=2 auid=0 uid=0 comm=\"p\" exe=\"/usr/lib/program-%s\" "
                   "key=\"rule-key-%s\"\nnode=host-%s type=EOE %s \n" % (v, stamp, v, v, v, stamp))
    return "".join(out)


def idle(args, seconds, argv=(), fill=False):
    """CPU and switches of idle ticks, the whole tree and the parser alone.
    fill: the breakdown's names are all given out first (its largest file)."""
    textfile = None
    if any(a == "--textfile" for a in argv):
        textfile = tempfile.mkdtemp(prefix="tallyport-bench-textfile-")
        os.chmod(textfile, 0o755)
        argv = tuple("--textfile=" + textfile if a == "--textfile" else a for a in argv)
    try:
        return idle_ticks(args, seconds, argv, fill)
    finally:
        if textfile is not None:
            subprocess.run(["rm", "-rf", textfile])


def parser_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def idle_ticks(args, seconds, argv, fill):
    with plugin(args, argv=argv) as p:
        pid = p.proc.pid
        first = main_datagram(p, timeout=5)
        if first is None:
            raise Failure("no first datagram")
        # The switches are measured only if the datagrams show them on.
        after = p.recv(0.5)
        breakdown = after is not None and after.startswith(b"kernel.backlog_peak:")
        if ("kernel.rules" in first) != ("--integrity" in argv) or \
                breakdown != any(a.startswith("--breakdown") for a in argv):
            raise Failure("the datagrams do not match the arguments %r" % (argv,))
        # 50 new names a tick at most, of a budget of 400.
        for tick in range(9 if fill else 0):
            p.write(filling_events(tick, 50))
            if main_datagram(p, timeout=3) is None:
                raise Failure("a tick sent nothing")
        if fill:
            # The one after the last names given out, and the quiet one after.
            main_datagram(p, timeout=3)
            main_datagram(p, timeout=3)
        cpu0 = schedstat_ns(pid)
        own0 = parser_ns(pid)
        vol0, invol0 = switches(pid)
        got = 0
        while got < seconds:
            if main_datagram(p, timeout=3) is None:
                raise Failure("a tick sent nothing")
            got += 1
        # Each datagram is sent at the end of its tick; the loop is asleep
        # again a moment later.
        time.sleep(0.05)
        cpu = (schedstat_ns(pid) - cpu0) / 1e9
        own = (parser_ns(pid) - own0) / 1e9
        vol, invol = switches(pid)
        stop_plugin(p)
    return {"ticks": got, "cpu": cpu, "parser": own, "voluntary": vol - vol0,
            "involuntary": invol - invol0}


# -- the table ----------------------------------------------------------
def generate(args, path, events, form, start, counts=None, corpus="busy", spacing=None,
             extra=()):
    spacing = args.spacing[corpus] if spacing is None else spacing
    cmd = [args.gen, "--events", str(events), "--seed", str(args.seed), "--form", form,
           "--corpus", corpus, "--spacing", str(spacing), "--start", str(start),
           "--nodes", str(args.nodes), "--node-lag", str(args.node_lag)] + list(extra)
    if counts:
        cmd += ["--counts", counts]
    with open(path, "wb") as f:
        subprocess.run(cmd, stdout=f, check=True)


def flood(args, tmp):
    """tallyport under a flood of events that never end, stamped as they are
    written; the datagrams are taken as they come."""
    stream = os.path.join(tmp, "flood.raw")
    counts_path = os.path.join(tmp, "flood.counts")
    generate(args, stream, args.flood_events, "raw", int(time.time()), counts_path,
             spacing=args.flood_spacing, extra=("--interleave", "1000", "--no-eoe"))
    expected = read_counts(open(counts_path).read())
    with plugin(args) as p:
        pid = p.proc.pid
        wait_started(pid, args.tallyport)
        main_datagram(p, timeout=5)
        before = rss_kib(pid)
        cpu0 = schedstat_ns(pid)
        t0 = time.monotonic()
        written = []

        def write():
            write_all(p.stdin_fd, stream)
            written.append(time.monotonic() - t0)

        writer = threading.Thread(target=write)
        writer.start()
        times, sums, peak = [], {}, before
        while True:
            values = main_datagram(p, timeout=3)
            if values is None:
                break
            times.append(time.monotonic())
            peak = max(peak, rss_kib(pid))
            for name, kind in sandbox.METRICS:
                if kind == "c":
                    sums[name] = sums.get(name, 0) + values[name]
            if not writer.is_alive() and values["events.total_count"] == 0 and \
                    sums["events.total_count"] >= expected["events.total_count"]:
                break
        writer.join()
        wall = written[0]
        cpu = (schedstat_ns(pid) - cpu0) / 1e9
        hwm = rss_kib(pid, "VmHWM")
        stop_plugin(p)
    gaps = [b - a for a, b in zip(times, times[1:])]
    return {"wall": wall, "cpu": cpu, "before": before, "peak": peak, "hwm": hwm,
            "gap": max(gaps) if gaps else None, "ticks": len(times),
            "same": all(sums.get(k) == v for k, v in expected.items())}


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt_spread(values, scale=1.0, digits=2):
    med, lo, hi = spread([v * scale for v in values])
    return "%.*f (%.*f..%.*f)" % (digits, med, digits, lo, digits, hi)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--events", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--forms", default="raw,enriched")
    ap.add_argument("--corpora", default="busy,sessions", help="comma list of: busy,sessions")
    ap.add_argument("--sessions-spacing", type=int, default=CORPORA["sessions"],
                    help="microseconds between two events of the sessions corpus: what libauparse "
                         "4.0 holds behind a lone LOGIN is five seconds of them")
    ap.add_argument("--nodes", type=int, default=0,
                    help="the events come from this many other hosts in turn (node=...)")
    ap.add_argument("--node-lag", type=int, default=0,
                    help="milliseconds each of those hosts' clocks is behind the one before")
    ap.add_argument("--callgrind-events", type=int, default=20000,
                    help="the longer of the two callgrind streams (the shorter is a fifth)")
    ap.add_argument("--rss-events", type=int, default=1000000)
    ap.add_argument("--idle-seconds", type=int, default=10)
    ap.add_argument("--flood-events", type=int, default=500000,
                    help="events of the flood of events that never end")
    ap.add_argument("--flood-spacing", type=int, default=10,
                    help="microseconds between the stamps of two events of that flood")
    ap.add_argument("--skip", default="", help="comma list of: callgrind,rss,idle,flood")
    ap.add_argument("--tallyport", help="another tallyport binary to measure (default: the build's)")
    ap.add_argument("--callgrind-tallyport",
                    help="the build's program without its system call filters, which valgrind "
                         "cannot load, for callgrind; not used with --tallyport, whose binary "
                         "callgrind then runs")
    args = ap.parse_args()
    args.spacing = dict(CORPORA, sessions=args.sessions_spacing)
    args.gen = os.path.join(args.build, "bench", "bench_gen")
    args.floor = os.path.join(args.build, "bench", "bench_floor")
    if args.tallyport or not args.callgrind_tallyport:
        args.callgrind_tallyport = None
    else:
        args.callgrind_tallyport = os.path.abspath(args.callgrind_tallyport)
    args.tallyport = os.path.abspath(args.tallyport or os.path.join(args.build, "tallyport"))
    skip = set(filter(None, args.skip.split(",")))
    forms = args.forms.split(",")
    corpora = args.corpora.split(",")
    if not set(corpora) <= set(CORPORA):
        ap.error("--corpora: only %s" % ",".join(CORPORA))
    streams = [(corpus, form) for corpus in corpora for form in forms]
    problems = []

    tmp = tempfile.mkdtemp(prefix="tallyport-bench-")
    os.chmod(tmp, 0o755)
    try:
        rows = {}
        for corpus, form in streams:
            what = "%s %s" % (corpus, form)
            stream = os.path.join(tmp, "stream." + form)
            counts_path = os.path.join(tmp, "counts." + form)
            generate(args, stream, args.events, form, int(time.time()), counts_path, corpus)
            expected = read_counts(open(counts_path).read())
            size = os.path.getsize(stream)
            print("%s: %d events, %.1f MB, %d bytes/event" %
                  (what, args.events, size / 1e6, size // args.events), flush=True)
            kinds = ("pipe", "feed", "floor", "tallyport", "breakdown")
            runs = {k: [] for k in kinds}
            for rep in range(args.repeat):
                for kind in runs:
                    # Stamped afresh for every run: libauparse's ageing at a
                    # tick completes a half-read event stamped 5 s before the
                    # wall clock, and the rest of it would make a second one.
                    generate(args, stream, args.events, form, int(time.time()), corpus=corpus)
                    if kind in ("tallyport", "breakdown"):
                        argv = ("--breakdown",) if kind == "breakdown" else ()
                        runs[kind].append(run_tallyport(args, stream, args.events, argv))
                    else:
                        mode = {"pipe": "read", "feed": "feed", "floor": "full"}[kind]
                        runs[kind].append(run_floor(args, mode, stream))
                print("  round %d of %d done" % (rep + 1, args.repeat), flush=True)
            rows[(corpus, form)] = runs
            # Every run of the floor and of tallyport must have counted the same.
            ref = runs["floor"][0]["counts"]
            for name, value in expected.items():
                if ref.get(name) != value:
                    problems.append("%s: floor %s=%s, generator %d" % (what, name, ref.get(name), value))
            for kind in ("floor", "tallyport", "breakdown"):
                for i, run in enumerate(runs.get(kind, [])):
                    if run["counts"] != ref:
                        problems.append("%s: %s run %d counted %r, floor %r" %
                                        (what, kind, i + 1, run["counts"], ref))

        instr = {}
        if "callgrind" not in skip:
            long_n = args.callgrind_events
            short_n = long_n // 5
            for corpus, form in streams:
                start = int(time.time())
                short = os.path.join(tmp, "cg-short." + form)
                long_ = os.path.join(tmp, "cg-long." + form)
                generate(args, short, short_n, form, start, corpus=corpus)
                generate(args, long_, long_n, form, start, corpus=corpus)
                kinds = ("feed", "full", "tallyport", "breakdown")
                for what in kinds:
                    a = instructions(args, what, short, tmp)
                    b = instructions(args, what, long_, tmp)
                    instr[(corpus, form, what)] = (b - a) / (long_n - short_n)
                print("  callgrind %s %s done" % (corpus, form), flush=True)

        growth = {}
        if "rss" not in skip:
            big = os.path.join(tmp, "rss.raw")
            first = os.path.join(tmp, "rss-first.raw")
            for what in ("full", "tallyport"):
                start = int(time.time())
                generate(args, first, 10000, "raw", start)
                generate(args, big, args.rss_events, "raw", start)
                growth[what] = rss_growth(args, what, big, os.path.getsize(first))
            os.unlink(big)
            print("  rss done", flush=True)

        quiet = {}
        if "idle" not in skip:
            # Without and with the integrity gauges, which add the rule list
            # to the kernel asker's questions and more lines to the state
            # reader's; and with the breakdown, whose kernel asker asks for
            # the status every 100 ms.
            # With --textfile, each tick also formats the file and hands it
            # to the writer, which writes and renames it; at the largest, with
            # every name of --breakdown=50 given out.
            for argv, fill in (((), False), (("--integrity",), False), (("--breakdown",), False),
                               (("--textfile",), False), (("--breakdown=50",), True),
                               (("--breakdown=50", "--textfile"), True)):
                quiet[(argv, fill)] = idle(args, args.idle_seconds, argv, fill)

        flooded = None
        if "flood" not in skip:
            flooded = flood(args, tmp)
            print("  flood done", flush=True)
    finally:
        subprocess.run(["rm", "-rf", tmp])

    # ---- print ----
    print()
    head = "%-9s %-9s %-9s %26s %24s %22s %12s %10s" % (
        "corpus", "form", "what", "events/s (thousands)", "CPU us/event", "vs floor (CPU)",
        "instr/event", "peak RSS")
    print(head)
    print("-" * len(head))
    cg_key = {"feed": "feed", "floor": "full", "tallyport": "tallyport", "breakdown": "breakdown"}
    for corpus, form in streams:
        runs = rows[(corpus, form)]
        for kind in runs:
            rr = runs[kind]
            rate = [args.events / r["wall"] / 1000 for r in rr]
            cpu = [r["cpu"] / args.events * 1e6 for r in rr]
            # Each run against the floor's run of the same round: the
            # machine's pace drifts between rounds more than within one.
            ratio = [r["cpu"] / f["cpu"] for r, f in zip(rr, runs["floor"])]
            ir = instr.get((corpus, form, cg_key.get(kind)))
            print("%-9s %-9s %-9s %26s %24s %22s %12s %7d KiB" % (
                corpus, form, kind, fmt_spread(rate, digits=1), fmt_spread(cpu),
                fmt_spread(ratio, digits=3) if kind != "pipe" else "",
                "%.0f" % ir if ir is not None else "",
                statistics.median(r["maxrss"] for r in rr)))
        if (corpus, form, "full") in instr and (corpus, form, "tallyport") in instr:
            print("%-9s %-9s %-9s %26s %24s %22s %12.3f" % (
                corpus, form, "", "", "", "instructions ratio:",
                instr[(corpus, form, "tallyport")] / instr[(corpus, form, "full")]))
            print("%-9s %-9s %-9s %26s %24s %22s %12.3f" % (
                corpus, form, "", "", "", "to the feed alone:",
                instr[(corpus, form, "tallyport")] / instr[(corpus, form, "feed")]))
        if (corpus, form, "breakdown") in instr:
            with_b = instr[(corpus, form, "breakdown")]
            print("%-9s %-9s %-9s %26s %24s %22s %12.0f" % (
                corpus, form, "", "", "", "with --breakdown:", with_b))
            print("%-9s %-9s %-9s %26s %24s %22s %12.3f %.3f %.3f" % (
                corpus, form, "", "", "", "to without, floor, feed:",
                with_b / instr[(corpus, form, "tallyport")],
                with_b / instr[(corpus, form, "full")], with_b / instr[(corpus, form, "feed")]))
    print()
    for what, (before, after) in growth.items():
        print("RSS %-9s after 10,000 events %6d KiB, after %d: %6d KiB, growth %+d KiB" % (
            "floor" if what == "full" else what, before, args.rss_events, after, after - before))
    for (argv, fill), q in quiet.items():
        t = q["ticks"]
        # Voluntary switches are tallyport's own sleeps (the timer, the
        # kernel's acknowledgement and reply); involuntary ones are other
        # processes taking the CPU from it.
        what = "with " + " ".join(argv) if argv else "without arguments"
        if fill:
            what += " (every name given out)"
        print("idle, interval 1, %s, %d ticks: CPU %.3f ms/tick (the parser %.3f), "
              "context switches per tick: voluntary %.1f, involuntary %.1f" % (
                  what, t, q["cpu"] / t * 1000, q["parser"] / t * 1000,
                  q["voluntary"] / t, q["involuntary"] / t))
    if flooded is not None:
        f = flooded
        print("flood of events that never end, %d events: read at %.1f thousand events/s, "
              "CPU %.2f us/event, "
              "%d datagrams, longest gap %s, VmRSS %d KiB at the start, %d at its peak (VmHWM %d), "
              "counts %s" % (
                  args.flood_events, args.flood_events / f["wall"] / 1000,
                  f["cpu"] / args.flood_events * 1e6, f["ticks"],
                  "%.2f s" % f["gap"] if f["gap"] is not None else "-", f["before"], f["peak"],
                  f["hwm"], "= generator" if f["same"] else "MISMATCH"))
        if not f["same"]:
            problems.append("flood: counts differ from the generator's")
    print("counts: tallyport = floor = generator in every run" if not problems else
          "counts: MISMATCH")
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
