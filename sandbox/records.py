# SPDX-License-Identifier: Apache-2.0
"""The captured record streams and state files of tests/fixtures, for those
who play the daemon's part: the streams cut into their events, each event
stamped afresh, its counts worked out from its own text, and the state file
rewritten with other values.

    events = fixture_events("stream-raw.txt")    # [[record line, ...], ...]
    text = restamp(events[0], time.time(), 1)   # the event, stamped now
    count_events(events)                        # the eight counters' values
    fixture_counts()["stream-raw.txt"]          # what the fixture must give

The counts of count_events come from the records alone (the first record's
type, a failure from its success or res field), not from libauparse, so
they are a reference to hold tallyport's counters against. fixture_counts
is each fixture's own expectation, which count_events must meet.
"""

import os
import re

from sandbox.auditd import record_type, type_number
from sandbox.namespace import METRICS, ROOT

FIXTURES = os.path.join(ROOT, "tests", "fixtures")
EXPECTED = os.path.join(FIXTURES, "expected.txt")
COUNTERS = [name for name, kind in METRICS if kind == "c"]

_STAMP = re.compile(r"msg=audit\((\d+\.\d+:\d+)\)")
_FAILED = re.compile(r"\b(?:success=no|res=(?:failed|no|0))\b")


def fixture_events(name):
    """The events of a captured stream, in the order each first appears,
    each the list of its record lines (EOE included, without line feeds). An
    event that is nothing but an EOE, whose other records the daemon never
    got, is left out: libauparse makes no event of it."""
    order = []
    events = {}
    with open(os.path.join(FIXTURES, name), errors="surrogateescape") as f:
        for line in f:
            m = _STAMP.search(line)
            if not m or not line.startswith("type="):
                continue
            events.setdefault(m.group(1), []).append(line.rstrip("\n"))
            if len(events[m.group(1)]) == 1:
                order.append(m.group(1))
    return [events[key] for key in order
            if any(not line.startswith("type=EOE ") for line in events[key])]


def restamp(event, seconds, serial):
    """The event's records as stream text, every one stamped seconds (the
    wall clock) and serial: libauparse ages events by the wall clock, and
    groups records by their stamp."""
    stamp = "msg=audit(%.3f:%d)" % (seconds, serial)
    return "".join(_STAMP.sub(stamp, line, count=1) + "\n" for line in event)


def count_events(events):
    """The eight counters worked out from the events' own text (events as
    fixture_events or sandbox.events_in_log make them): the kind from the
    first record's type, a failure from its success or res field."""
    counts = dict.fromkeys(COUNTERS, 0)
    for lines in events:
        lines = [line for line in lines if not line.startswith("type=EOE ")]
        if not lines:
            continue
        first = type_number(record_type(lines[0]))
        failed = _FAILED.search(lines[0].split("\x1d")[0]) is not None
        counts["events.total_count"] += 1
        counts["events.total_failed"] += failed
        if first == 1112:  # USER_LOGIN
            counts["events.logins_failed" if failed else "events.logins_success"] += 1
        elif first == 1400:  # AVC
            counts["events.avc_count"] += 1
        elif first == 1331:  # FANOTIFY
            counts["events.fanotify_count"] += 1
        elif 2100 <= first <= 2199:  # ANOM_*
            counts["events.anomaly_count"] += 1
        elif 2200 <= first <= 2299:  # RESP_*
            counts["events.response_count"] += 1
    return counts


def fixture_counts(path=EXPECTED):
    """tests/fixtures/expected.txt as {file: {metric: value}}: one line per
    fixture, "FILE NAME=VALUE ...", "#" starting a comment. None without the
    file."""
    if not os.path.exists(path):
        return None
    counts = {}
    with open(path) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words:
                counts[words[0]] = {k: int(v) for k, v in (w.split("=", 1) for w in words[1:])}
    return counts


# The lines of the daemon's state file that its gauges come from, as 3.0
# ("free space 12050 MB") and 4.0 ("free space = 77945 MB") write them; a
# yes or no is the number 1 or 0.
_STATE_LINES = {
    "free_space": r"^(Logging partition free space(?: =)? )(\d+)",
    "current_depth": r"^(current plugin queue depth = )(\d+)",
    "max_depth": r"^(max plugin queue depth used = )(\d+)",
    "space_left": r"^(space_left setting(?: =)? )(\d+)",
    "queue_size": r"^(plugin queue size = )(\d+)",
    "logging_suspended": r"^(logging suspended = )(yes|no)",
    "space_action": r"^(file system space action performed = )(yes|no)",
    "admin_space_action": r"^(admin space action performed = )(yes|no)",
    "disk_error": r"^(disk error detected = )(yes|no)",
    "queue_overflow": r"^(plugin queue overflow detected = )(yes|no)",
    "queueing_suspended": r"^(plugin queueing suspended = )(yes|no)",
}


def state_value(text, name):
    """One number of a state file's text (a key of _STATE_LINES)."""
    m = re.search(_STATE_LINES[name], text, re.M)
    if not m:
        raise ValueError("the state file has no %s line" % name)
    word = m.group(2)
    return int(word == "yes") if word in ("yes", "no") else int(word)


def daemon_state(template, **values):
    """The state file's text with the numbers given (free_space,
    current_depth, max_depth, ...) put in its lines; the rest as it was."""
    for name, value in values.items():
        state_value(template, name)
        yes_no = _STATE_LINES[name].endswith("(yes|no)")
        text = ("yes" if value else "no") if yes_no else "%d" % value
        template = re.sub(_STATE_LINES[name], r"\g<1>" + text, template, count=1, flags=re.M)
    return template


def state_text(**values):
    """The daemon's state file as auditd 3.0.9 writes it (the captured
    tests/fixtures/auditd.state), with the numbers given put in."""
    with open(os.path.join(FIXTURES, "auditd.state")) as f:
        return daemon_state(f.read(), **values)
