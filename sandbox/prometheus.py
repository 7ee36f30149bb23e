# SPDX-License-Identifier: Apache-2.0
"""Prometheus as the collectors tests and the fleet simulation run it: the
files and command line of one that loads the shipped scrape job and alert
rules, and the few calls of its HTTP API that both read it through. One
client for both, so that what the API answers is read one way.

Each call takes the server's base URL, http://HOST:PORT.
"""

import json
import os
import re
import urllib.parse
import urllib.request

from sandbox import collectors

# A Prometheus duration's units, in seconds.
UNITS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800, "y": 31536000}


def seconds(text):
    """A Prometheus duration (1m30s) in seconds."""
    return sum(float(n) * UNITS[u] for n, u in re.findall(r"(\d+(?:\.\d+)?)(ms|[smhdwy])", text))


def prepare(directory, targets, interval=None, rules=None, node_targets=()):
    """Writes the shipped prometheus.yml with targets and node_targets
    (HOST:PORT of collectd's and of node_exporter's endpoints) and, if given,
    interval (collectors.prometheus_config) into directory, and beside it
    the alert rules: the text rules, or the shipped file."""
    with open(os.path.join(directory, "prometheus.yml"), "w") as f:
        f.write(collectors.prometheus_config(targets, interval, node_targets))
    if rules is None:
        with open(collectors.RULES) as f:
            rules = f.read()
    with open(os.path.join(directory, os.path.basename(collectors.RULES)), "w") as f:
        f.write(rules)


def command(directory, address):
    """The command line of a Prometheus on the files prepare() wrote in
    directory, its data there too, listening on address (HOST:PORT)."""
    return [collectors.PROMETHEUS, "--config.file=" + os.path.join(directory, "prometheus.yml"),
            "--storage.tsdb.path=" + os.path.join(directory, "data"),
            "--web.listen-address=" + address, "--log.level=warn"]


def http_get(url, timeout=2.0):
    """The body of a GET as text; collectd's write_prometheus endpoint too."""
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def ready(base, timeout=2.0):
    """Whether the server says it is ready to serve."""
    try:
        http_get(base + "/-/ready", timeout)
    except OSError:
        return False
    return True


def api(base, path, timeout=10.0, **params):
    """The data of an API call; RuntimeError if it did not succeed."""
    url = base + path + ("?" + urllib.parse.urlencode(params) if params else "")
    reply = json.loads(http_get(url, timeout))
    if reply["status"] != "success":
        raise RuntimeError("Prometheus: %s" % reply)
    return reply["data"]


def query(base, expr):
    """[(labels, value)] of an instant query."""
    return [(r["metric"], float(r["value"][1]))
            for r in api(base, "/api/v1/query", query=expr)["result"]]


def by_instance(base, expr):
    """{instance: value} of an instant query."""
    return {labels.get("instance"): value for labels, value in query(base, expr)}


def firing(base):
    """{(alert, instance)} of the alerts firing now."""
    return {(a["labels"]["alertname"], a["labels"].get("instance"))
            for a in api(base, "/api/v1/alerts")["alerts"] if a["state"] == "firing"}


def alerting_rules(base):
    """The alerting rules loaded, as the API gives them."""
    return [rule for group in api(base, "/api/v1/rules")["groups"] for rule in group["rules"]
            if rule.get("type") == "alerting"]


def own_metrics(base):
    """The server's own /metrics, each name summed over its labels."""
    found = {}
    for line in http_get(base + "/metrics", 10.0).splitlines():
        m = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{.*\})? (\S+)$", line)
        if m:
            found[m.group(1)] = found.get(m.group(1), 0.0) + float(m.group(2))
    return found
