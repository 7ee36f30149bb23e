# SPDX-License-Identifier: Apache-2.0
"""The collectors of the operations guide's fleet, configured from the
shipped files under deploy/: collectd's main configuration around the
shipped snippet, node_exporter reading a textfile directory, and the shipped
prometheus.yml with the targets and intervals of a run. The alert rules are
never edited: they are read as shipped.
"""

import os
import re
import subprocess

from sandbox.namespace import ROOT

DEPLOY = os.path.join(ROOT, "deploy")
SNIPPET = os.path.join(DEPLOY, "collectd", "tallyport.conf")
PROMETHEUS_DIR = os.path.join(DEPLOY, "prometheus")
RULES = os.path.join(PROMETHEUS_DIR, "tallyport-alerts.yml")
COLLECTD = "/usr/sbin/collectd"
COLLECTD_PLUGINS = "/usr/lib/collectd"
PROMETHEUS = "/usr/bin/prometheus"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
# The scrape jobs of the shipped prometheus.yml: a host's collectd, a host's
# node_exporter.
COLLECTD_JOB = "tallyport"
NODE_JOB = "node"


def collectd_missing():
    """Why collectd with the snippet's two plugins cannot run here, or None."""
    if not os.access(COLLECTD, os.X_OK):
        return "%s is missing: install the Debian package collectd-core" % COLLECTD
    for name in ("statsd", "write_prometheus"):
        path = os.path.join(COLLECTD_PLUGINS, name + ".so")
        if not os.path.exists(path):
            return "collectd has no %s plugin (%s)" % (name, path)
    # collectd-core does not depend on write_prometheus's libraries.
    ldd = subprocess.run(["ldd", os.path.join(COLLECTD_PLUGINS, "write_prometheus.so")],
                         capture_output=True, text=True).stdout
    missing = [line.split()[0] for line in ldd.splitlines() if "not found" in line]
    if missing:
        return ("collectd's write_prometheus cannot load without %s: install the Debian "
                "packages libmicrohttpd12 and libprotobuf-c1" % ", ".join(missing))
    return None


def node_exporter_missing():
    """Why node_exporter cannot run here, or None."""
    if not os.access(NODE_EXPORTER, os.X_OK):
        return "%s is missing: install the Debian package prometheus-node-exporter" % NODE_EXPORTER
    return None


def node_exporter_command(directory, address):
    """node_exporter with its textfile collector alone, reading directory
    and listening on address (HOST:PORT): what a host serves of tallyport's
    file, without the host's own series or the exporter's."""
    return [NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
            "--collector.textfile.directory=" + directory, "--web.disable-exporter-metrics",
            "--web.listen-address=" + address, "--log.level=warn"]


def collectd_conf(directory, include, interval, hostname=None):
    """collectd.conf for a collectd whose files are all in directory, that
    logs to its standard output and includes the snippet at include. Without
    a hostname collectd takes the system's, as on a host."""
    name = 'Hostname "%s"\n' % hostname if hostname else ""
    return ('%sFQDNLookup false\nBaseDir "%s"\nPIDFile "%s/collectd.pid"\n'
            'PluginDir "%s"\nTypesDB "/usr/share/collectd/types.db"\nInterval %s\n'
            'LoadPlugin logfile\n<Plugin logfile>\n  LogLevel info\n  File stdout\n'
            '</Plugin>\nInclude "%s"\n'
            % (name, directory, directory, COLLECTD_PLUGINS, interval, include))


def prometheus_config(targets, interval=None, node_targets=()):
    """The shipped prometheus.yml with its example targets replaced: the
    collectd job's by targets, the node_exporter job's by node_targets
    (HOST:PORT), and its scrape and evaluation intervals by interval
    (seconds) if given."""
    with open(os.path.join(PROMETHEUS_DIR, "prometheus.yml")) as f:
        config = f.read()

    def listed(job, hosts):
        return (re.compile(r"(  - job_name: %s\n(?:    .*\n)*?)      - targets:\n(?:          - .*\n)+"
                           % job),
                lambda m: m.group(1) + "      - targets:%s\n" % (
                    "".join("\n          - %s" % t for t in hosts) if hosts else " []"))
    edits = [listed(COLLECTD_JOB, targets), listed(NODE_JOB, node_targets)]
    if interval is not None:
        edits += [(r"scrape_interval: 15s", "scrape_interval: %ss" % interval),
                  (r"evaluation_interval: 15s", "evaluation_interval: %ss" % interval)]
    for old, new in edits:
        config, n = re.subn(old, new, config)
        if n != 1:
            raise ValueError("deploy/prometheus/prometheus.yml no longer has %s" % old)
    return config


def shipped_intervals():
    """The scrape and evaluation intervals of the shipped prometheus.yml, in
    seconds."""
    with open(os.path.join(PROMETHEUS_DIR, "prometheus.yml")) as f:
        config = f.read()
    return tuple(int(re.search(r"%s: (\d+)s" % key, config).group(1))
                 for key in ("scrape_interval", "evaluation_interval"))
