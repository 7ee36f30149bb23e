# SPDX-License-Identifier: Apache-2.0
"""Floods the real audit daemon and shows whether tallyport keeps up.

For each log format, the real auditd runs in a private mount namespace (the
sandbox's Auditd) twice: once with a plugin that reads and throws its input
away, as the baseline, and once with tallyport. A rule catches openat from
bench/flood/load.c, and four load processes run unpaced for --seconds.
Reported per run:

  events/s   flood events the daemon logged, per second of load
  overflow   the state file's "plugin queue overflow detected"
  max depth  the state file's "max plugin queue depth used"
  counted    tallyport's total_count summed over its datagrams, against the
             events in the daemon's log over the same time
  max gap    the longest time between two datagrams (interval is 1 s)
  us/event   the plugin's CPU time per event
  B/read     bytes per read call of the plugin (all its reads)

and then tallyport's offline CPU per event, fed through a pipe as fast as it
reads, on the benchmark corpus (bench/gen.cpp) and on the flood's own log.

usage: bench/flood/flood [--seconds 6] [--rounds 3] [--formats RAW,ENRICHED]
       bench/flood/flood --capture DIR [--bytes 1500000]
--capture instead records what the daemon hands a plugin during a short
flood, cut at a line end after --bytes, gzipped as DIR/flood-raw.txt.gz and
DIR/flood-enriched.txt.gz (the fixtures of tests/regrouper).

The daemon's log goes to a tmpfs seen only inside this run's own mount
namespace (--disk: to /tmp), so that the daemon runs as fast as it can.
Run as root. Loopback only; the kernel's rules and enabled flag are put back
as found; at most one real auditd runs at a time (shared lock).
"""

import argparse
import contextlib
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from sandbox import ROOT, Auditd, Plugin, Unavailable, default_binary, reap, tasks

LOADS = 4
RULE_KEY = "tallyport-flood"
TICKS = os.sysconf("SC_CLK_TCK")


def build_helpers(work):
    """Compiles the load, the discard plugin and the corpus generator."""
    out = {}
    for name, src, cc in (("load", "flood/load.c", "cc"), ("discard", "flood/discard.c", "cc"),
                          ("gen", "gen.cpp", "c++")):
        out[name] = os.path.join(work, name)
        subprocess.run([cc, "-O2", "-o", out[name], os.path.join(ROOT, "bench", src)], check=True)
        os.chmod(out[name], 0o755)
    return out


def cpu_seconds(pid):
    """CPU time of pid and every process below it (tallyport's two sampling
    processes)."""
    total = 0
    for task in tasks(pid):
        with open(os.path.join(task, "stat")) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


def reads(pid):
    """(read calls, bytes read) of pid so far, from /proc/PID/io."""
    io = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            io[key] = int(value)
    return io["syscr"], io["rchar"]


def state_line(path, name):
    with contextlib.suppress(OSError):
        with open(path) as f:
            for line in f:
                if line.startswith(name):
                    return line.split("=", 1)[1].strip()
    return "?"


def count_flood_events(log_path):
    n = 0
    with open(log_path, "rb") as f:
        for line in f:
            if line.startswith(b"type=SYSCALL") and b'key="' + RULE_KEY.encode() + b'"' in line:
                n += 1
    return n


def logged_events(log_path):
    """Events in the daemon's log: distinct stamps with a record other than EOE."""
    stamp = re.compile(rb"msg=audit\((\d+\.\d+:\d+)\)")
    seen = set()
    with open(log_path, "rb") as f:
        for line in f:
            if line.startswith(b"type=EOE "):
                continue
            m = stamp.search(line)
            if m:
                seen.add(m.group(1))
    return len(seen)


def flood(d, helpers, seconds):
    """Runs the loads; returns (load seconds, datagrams as (time, values))."""
    d.add_rule("always,exit", "-F", "arch=b64", "-S", "openat", "-F", "exe=" + helpers["load"],
               "-F", "key=" + RULE_KEY)
    loads = [subprocess.Popen([helpers["load"], str(seconds)], stdout=subprocess.PIPE)
             for _ in range(LOADS)]
    start = time.monotonic()
    datagrams = []
    try:
        while any(p.poll() is None for p in loads):
            values = d.report(timeout=0.1) if d.collector is not None else None
            if values is not None:
                datagrams.append((time.monotonic(), values))
            elif d.collector is None:
                time.sleep(0.1)
    finally:
        for p in loads:
            if p.poll() is None:
                p.kill()
            p.communicate()
    return time.monotonic() - start, datagrams


def run_once(fmt, plugin, helpers, seconds, tallyport, keep_log=None):
    # Another run's daemon may still be on its way out; give it a moment.
    for attempt in range(10):
        try:
            return measure(fmt, plugin, helpers, seconds, tallyport, keep_log)
        except Unavailable:
            if attempt == 9:
                raise
            time.sleep(3)
    return None


def measure(fmt, plugin, helpers, seconds, tallyport, keep_log):
    with Auditd(binary=tallyport, log_format=fmt, interval=1,
                descriptor={"path": plugin},
                collector="ipv4" if plugin == tallyport else None) as d:
        ours = plugin == tallyport
        pid = d.wait_plugin()
        datagrams = []
        if ours:
            first = d.wait_report()
            datagrams.append((time.monotonic(), first))
        cpu_before = cpu_seconds(pid)
        reads_before = reads(pid)
        took, during = flood(d, helpers, seconds)
        datagrams += during
        # Let the plugin finish what is queued and age what is open.
        settle_until = time.monotonic() + 8
        while time.monotonic() < settle_until:
            values = d.report(timeout=0.2) if ours else None
            if values is not None:
                datagrams.append((time.monotonic(), values))
            elif not ours:
                time.sleep(0.2)
        cpu = cpu_seconds(pid) - cpu_before
        calls, got = (b - a for a, b in zip(reads_before, reads(pid)))
        if not ours:
            d.signal(signal.SIGCONT)  # tallyport does this at every tick
            time.sleep(0.5)
        result = {
            "rate": count_flood_events(d.log_path) / took,
            "flood_events": count_flood_events(d.log_path),
            "overflow": state_line(d.state_path, "plugin queue overflow detected"),
            "max_depth": state_line(d.state_path, "max plugin queue depth used"),
            "logged": logged_events(d.log_path),
            "cpu": cpu,
            "bytes_per_read": got / max(calls, 1),
        }
        if keep_log:
            shutil.copyfile(d.log_path, keep_log)
        if ours:
            result["counted"] = sum(v["events.total_count"] for _, v in datagrams)
            times = [t for t, _ in datagrams]
            result["max_gap"] = max(b - a for a, b in zip(times, times[1:]))
            # Only the events handled during the measured window count here.
            handled = sum(v["events.total_count"] for _, v in datagrams[1:])
            result["us_per_event"] = cpu / max(handled, 1) * 1e6
        else:
            result["us_per_event"] = cpu / max(result["flood_events"], 1) * 1e6
        return result


def offline_cost(tallyport, corpus, events):
    """tallyport's CPU per event on a stream fed through a pipe as fast as it reads."""
    with Plugin(binary=tallyport) as p:
        p.write(corpus)
        p.close_stdin()
        usage = reap(p.proc)
    return (usage.ru_utime + usage.ru_stime) / events * 1e6


def capture(fmt, helpers, out_path, limit):
    work = tempfile.mkdtemp(prefix="tallyport-capture-")
    try:
        stream = os.path.join(work, "stream")
        recorder = os.path.join(work, "record")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nexec cat >%s\n" % stream)
        os.chmod(recorder, 0o755)
        os.chmod(work, 0o755)
        with Auditd(log_format=fmt, descriptor={"path": recorder}, collector=None) as d:
            d.wait_plugin()
            flood(d, helpers, 1.0)
            time.sleep(3)
        with open(stream, "rb") as f:
            data = f.read(limit + 65536)
        cut = data.rfind(b"\n", 0, limit) + 1
        with gzip.open(out_path, "wb", compresslevel=9) as f:
            f.write(data[:cut])
        print("%s: %d bytes, %d lines -> %s (%d bytes)"
              % (fmt, cut, data[:cut].count(b"\n"), out_path, os.path.getsize(out_path)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(prog="flood", description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--formats", default="RAW,ENRICHED")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--capture", metavar="DIR")
    ap.add_argument("--bytes", type=int, default=1500000)
    ap.add_argument("--disk", action="store_true",
                    help="keep the daemon's log on disk, not on a private tmpfs")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("flood: run as root")
    if not args.disk and not os.environ.get("TALLYPORT_FLOOD_TMPFS"):
        # The daemon's log on a tmpfs that only this run sees, so that the
        # disk does not set the pace; it vanishes with the namespace.
        os.environ["TALLYPORT_FLOOD_TMPFS"] = tempfile.mkdtemp(prefix="tallyport-flood-tmpfs-")
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__)] + sys.argv[1:])
    if os.environ.get("TALLYPORT_FLOOD_TMPFS") and not args.disk:
        tmpfs = os.environ["TALLYPORT_FLOOD_TMPFS"]
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g,mode=0755", "tmpfs", tmpfs],
                       check=True)
        tempfile.tempdir = tmpfs
    tallyport = os.path.abspath(default_binary())
    work = tempfile.mkdtemp(prefix="tallyport-flood-")
    os.chmod(work, 0o755)
    try:
        helpers = build_helpers(work)
        formats = args.formats.split(",")
        if args.capture:
            for fmt in formats:
                capture(fmt, helpers, os.path.join(args.capture, "flood-%s.txt.gz" % fmt.lower()),
                        args.bytes)
            return
        print("%d load processes, %.0f s each, interval 1 s, %s" % (LOADS, args.seconds, tallyport))
        print("%-9s %-9s %9s %8s %9s %19s %8s %9s %7s"
              % ("format", "plugin", "events/s", "overflow", "max depth", "counted/logged",
                 "max gap", "us/event", "B/read"))
        for fmt in formats:
            # Rounds alternate the two plugins, as the daemon's own pace
            # drifts from run to run.
            bases, ours_runs = [], []
            log = os.path.join(work, "flood.log")
            for _ in range(args.rounds):
                bases.append(run_once(fmt, helpers["discard"], helpers, args.seconds, tallyport))
                ours_runs.append(run_once(fmt, tallyport, helpers, args.seconds, tallyport,
                                          keep_log=log))
                for name, r in (("discard", bases[-1]), ("tallyport", ours_runs[-1])):
                    counted = "%d/%d" % (r["counted"], r["logged"]) if "counted" in r else "-"
                    gap = "%.2f s" % r["max_gap"] if "max_gap" in r else "-"
                    print("%-9s %-9s %9.0f %8s %9s %19s %8s %9.1f %7.0f"
                          % (fmt, name, r["rate"], r["overflow"], r["max_depth"], counted, gap,
                             r["us_per_event"], r["bytes_per_read"]), flush=True)
            n = 200000
            corpus = subprocess.run([helpers["gen"], "--events", str(n), "--form", fmt.lower()],
                                    check=True, capture_output=True).stdout
            offline = offline_cost(tallyport, corpus, n)
            with open(log, "rb") as f:
                same = offline_cost(tallyport, f.read(), ours_runs[-1]["logged"])
            os.unlink(log)
            rate = sum(r["rate"] for r in ours_runs) / sum(r["rate"] for r in bases)
            cpu = sum(r["us_per_event"] for r in ours_runs) / len(ours_runs)
            print("%-9s rate with tallyport / discard = %.2f (rounds: %s); tallyport %.1f us/event "
                  "under the flood, offline %.1f on the benchmark corpus (x%.2f) and %.1f on the "
                  "flood's own log (x%.2f)"
                  % (fmt, rate, " ".join("%.2f" % (o["rate"] / b["rate"])
                                         for o, b in zip(ours_runs, bases)),
                     cpu, offline, cpu / offline, same, cpu / same), flush=True)
    except Unavailable as e:
        sys.exit("flood: %s" % e)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        tmpfs = os.environ.get("TALLYPORT_FLOOD_TMPFS")
        if tmpfs and not args.disk:
            subprocess.run(["umount", tmpfs])
            with contextlib.suppress(OSError):
                os.rmdir(tmpfs)


if __name__ == "__main__":
    main()
