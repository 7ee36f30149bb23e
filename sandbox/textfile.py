# SPDX-License-Identifier: Apache-2.0
"""Reads tallyport's --textfile, DIR/tallyport.prom, strictly: the
Prometheus text exposition format 0.0.4 as tallyport writes it, every family
with its HELP and TYPE first, each family once, every label value escaped as
the format says, the whole valid UTF-8 and ended by a line feed. Anything
else raises ValueError, so a torn or half-written file never reads."""

import contextlib
import os
import re
import time

NAME = "tallyport.prom"
TEMPORARY = ".tallyport.prom.tmp"

_METRIC = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
_HELP = re.compile(r"# HELP (%s) ([^\\\n]|\\\\|\\n)+" % _METRIC)
_TYPE = re.compile(r"# TYPE (%s) (counter|gauge)" % _METRIC)
_SAMPLE = re.compile(r"(%s)(?:\{([a-z_]+)=\"((?:[^\"\\\n]|\\[\\\"n])*)\"\})? "
                     r"(0|[1-9][0-9]*(?:\.[0-9]*[1-9])?|0\.[0-9]*[1-9])" % _METRIC)


def unescape(value):
    return re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), value)


def parse(data):
    """The file's samples as {(family, label name, label value): value} (no
    label: (family, None, None)), and its families and types in order as
    [(family, type)]. Raises ValueError unless the file is whole and valid."""
    text = data.decode("utf-8")  # raises on a byte that is not UTF-8
    if not text.endswith("\n"):
        raise ValueError("file not ended by a line feed: %r" % text[-80:])
    samples, families = {}, []
    help_of = None
    for line in text[:-1].split("\n"):
        m = _HELP.fullmatch(line)
        if m:
            if m.group(1) in dict(families) or help_of is not None:
                raise ValueError("HELP out of place: %r" % line)
            help_of = m.group(1)
            continue
        m = _TYPE.fullmatch(line)
        if m:
            if m.group(1) != help_of:
                raise ValueError("TYPE without its HELP: %r" % line)
            families.append((m.group(1), m.group(2)))
            help_of = None
            continue
        m = _SAMPLE.fullmatch(line)
        if not m or not families or m.group(1) != families[-1][0] or help_of is not None:
            raise ValueError("bad or misplaced line: %r" % line)
        key = (m.group(1), m.group(2), None if m.group(2) is None else unescape(m.group(3)))
        if key in samples:
            raise ValueError("series twice: %r" % line)
        number = m.group(4)
        samples[key] = float(number) if "." in number else int(number)
    if help_of is not None:
        raise ValueError("HELP without its TYPE at the end")
    for family, _ in families:
        if not any(k[0] == family for k in samples):
            raise ValueError("family without a sample: %s" % family)
    return samples, families


def read(directory):
    """The file in directory, parsed; None while there is none."""
    try:
        with open(os.path.join(directory, NAME), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    return parse(data)[0]


def stamp(samples):
    return None if samples is None else samples.get(
        ("tallyport_last_report_timestamp_seconds", None, None))


def next_file(directory, after, timeout=3.0):
    """The file once its time stamp is past after (None: any file), parsed;
    None if none came within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with contextlib.suppress(ValueError):
            samples = read(directory)
            if samples is not None and (after is None or stamp(samples) > after):
                return samples
        time.sleep(0.02)
    return None


def dimension(samples, family):
    """One breakdown family's series as {label value: total}, the buckets as
    ("bucket", "other") and ("bucket", "none")."""
    return {(v if n != "bucket" else (n, v)): value
            for (f, n, v), value in samples.items() if f == family}
