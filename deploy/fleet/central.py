# SPDX-License-Identifier: Apache-2.0
"""The fleet's one Prometheus: the shipped scrape jobs with a target for
each host in the job of its path and the shipped alert rules as they stand, in network and mount
namespaces of its own on the switch, where an /etc/hosts of the run's
gives each host its name."""

import collections
import os
import shlex
import time

import switch
from sandbox import prometheus
from sandbox import processes

URL = "http://%s:9090" % switch.PROMETHEUS_ADDRESS


# The running Prometheus: its process and the path of its log.
Central = collections.namedtuple("Central", "proc log")


def start(paths, scrape):
    """Prometheus scraping the hosts, paths {name: path}, every scrape
    seconds (None: as shipped), once it is ready."""
    directory = os.path.join(switch.WORK, "prometheus")
    os.makedirs(directory)
    names = list(paths)
    prometheus.prepare(directory, ["%s:9103" % n for n in names if paths[n] == "collectd"],
                       scrape, None, ["%s:9100" % n for n in names if paths[n] == "node"])
    hosts = os.path.join(directory, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n%s switch\n" % switch.SWITCH_ADDRESS)
        f.writelines("%s %s\n" % (switch.address_of(i), name) for i, name in enumerate(names, 1))
    # It waits for its link before it starts.
    command = "mount --bind %s /etc/hosts && read go && exec %s" % (
        hosts, shlex.join(prometheus.command(directory, "%s:9090" % switch.PROMETHEUS_ADDRESS)))
    log = os.path.join(directory, "prometheus.log")
    central = Central(switch.spawn(switch.in_namespaces(("net", "mount"), command), log), log)
    switch.wait_unshared(central.proc.pid)
    switch.plug([("vprom", central.proc.pid)])
    switch.sh(["nsenter", "--net=/proc/%d/ns/net" % central.proc.pid, "ip", "-batch", "-"],
              switch.interface_up(switch.PROMETHEUS_ADDRESS))
    central.proc.stdin.write(b"go\n")
    central.proc.stdin.close()
    deadline = time.monotonic() + 60
    while not prometheus.ready(URL):
        if central.proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("Prometheus did not start: %s" % switch.tail(log))
        time.sleep(0.2)
    return central


def stop(central):
    processes.stop(central.proc, 20)
