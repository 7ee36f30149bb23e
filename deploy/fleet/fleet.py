# SPDX-License-Identifier: Apache-2.0
"""The fleet simulation behind deploy/fleet/run: many hosts on one machine,
each with tallyport and its own collectd or, for half of them, its own
node_exporter serving tallyport's --textfile, scraped by one Prometheus
with the shipped scrape jobs and alert rules, the designs of the operations
guide ("From one host to a fleet", "Prometheus with node_exporter") at
fleet size.

This is its command line. The run script starts this process in network and
mount namespaces of its own: the network namespace becomes the switch
(switch.py), and a tmpfs over /run in the mount namespace holds every file
of the run, so that however the run ends, nothing of it stays. The run goes
as phases.py says; it prints a table (table.py) and --json writes the same
as JSON. The exit status is 0 when every check held (judge.py).

The other files: hostlink.py, the fleet's end of each host; host.py, one
host; central.py, Prometheus; faults.py, the faults and what each must make
fire; alerts.py, the rules and what fires; footprint.py, what each part
costs.
"""

import argparse
import json
import os
import sys

import phases
import switch
from faults import FAULTS
from phases import progress
from sandbox import collectors
from sandbox.namespace import default_binary
from table import table


def parse(argv):
    shipped = collectors.shipped_intervals()
    p = argparse.ArgumentParser(prog="deploy/fleet/run", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="faults:\n" + "".join(
                                    "  %-10s %s\n" % (f.name, f.what) for f in FAULTS.values()))
    p.add_argument("hosts", nargs="?", type=int, default=250, help="hosts (250)")
    p.add_argument("minutes", nargs="?", type=float, default=3,
                   help="minutes the fleet runs healthy and is measured, before the faults (3)")
    p.add_argument("--faults", default=",".join(FAULTS),
                   help="faults to give, each to a host of its own on each path: %s, or none"
                   % ",".join(FAULTS))
    p.add_argument("--node-hosts", type=int,
                   help="hosts that report through node_exporter, spread over the fleet "
                   "(half of them)")
    p.add_argument("--interval", type=int, default=10,
                   help="tallyport's interval and collectd's Interval, s (10, as shipped)")
    p.add_argument("--scrape", type=int, default=shipped[0],
                   help="Prometheus' scrape and evaluation interval, s (%d, as shipped)"
                   % shipped[0])
    p.add_argument("--rate", type=float, default=2.0, help="events a second a host writes (2)")
    p.add_argument("--json", help="also write the result as JSON to this file")
    p.add_argument("--pids", help="write every process and namespace of the run to this file "
                   "once the hosts are up")
    p.add_argument("--binary", default=default_binary(), help="the tallyport to run")
    args = p.parse_args(argv)
    args.faults = [] if args.faults == "none" else args.faults.split(",")
    for f in args.faults:
        if f not in FAULTS:
            p.error("no fault %r; there are %s" % (f, ", ".join(FAULTS)))
    if args.node_hosts is None:
        args.node_hosts = args.hosts // 2
    if not 0 <= args.node_hosts <= args.hosts:
        p.error("--node-hosts from 0 to the hosts")
    paths = [n for n in (args.hosts - args.node_hosts, args.node_hosts) if n]
    if len(set(args.faults)) != len(args.faults) or len(args.faults) > min(paths):
        p.error("each fault once, and no more faults than the hosts of each path")
    if args.hosts < 1 or args.hosts > switch.MAX_HOSTS or args.interval < 1 or args.scrape < 1:
        p.error("1 to %d hosts, intervals of a second or more" % switch.MAX_HOSTS)
    args.evaluation = args.scrape
    args.shipped = shipped
    args.binary = os.path.abspath(args.binary)
    return args


def main(argv):
    args = parse(argv)
    if not os.access(args.binary, os.X_OK):
        progress("fleet: no tallyport at %s" % args.binary)
        return 2
    missing = collectors.collectd_missing()
    for program in (collectors.PROMETHEUS, collectors.NODE_EXPORTER, "/usr/sbin/nft",
                    "/usr/bin/nsenter", "/usr/sbin/ip"):
        if not os.access(program, os.X_OK):
            missing = "%s is missing (scripts/deps installs it)" % program
    if missing:
        progress("fleet: " + missing)
        return 3
    phases.catch_signals()
    result = {"hosts": args.hosts, "faults": args.faults, "checks": [], "notes": []}
    status = 1
    try:
        switch.sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "fleet", "/run"])
        phases.run(args, result)
        status = 0 if all(ok for _, ok, _ in result["checks"]) else 1
    except phases.Interrupted as e:
        progress("fleet: interrupted (%s); everything of the run is gone" % e)
        return 130
    except RuntimeError as e:
        progress("fleet: %s" % e)
        result["error"] = str(e)
    finally:
        phases.ignore_signals()
    progress(table(result, args))
    if args.json:
        result["checks"] = [{"check": n, "ok": ok, "found": f} for n, ok, f in result["checks"]]
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1, default=str)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
