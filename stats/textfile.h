// SPDX-License-Identifier: Apache-2.0
// With --textfile: each tick's values as the file that node_exporter's
// textfile collector serves, in the Prometheus text exposition format
// (0.0.4). Counters are totals since the plugin started, added up at each
// tick from the report; gauges are this tick's, and one that could not be
// sampled is left out (the datagram sends 0 for it). The breakdown's series
// carry each name's label and its total over the run (stats/breakdown.h).
// Writing the file is the textfile writer's (runtime/textfile_writer.h).
#pragma once

#include "stats/event_breakdown.h"
#include "stats/report.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// The report's counters since the plugin started.
struct textfile_totals {
    uint64_t events;
    uint64_t failed;
    uint64_t avc;
    uint64_t fanotify;
    uint64_t logins_success;
    uint64_t logins_failed;
    uint64_t anomaly;
    uint64_t response;
};

struct textfile_record {
    textfile_totals totals{};
    unsigned interval = 0;
    bool with_integrity = false;
    // The kernel's clock tick, in which it gives its backlog wait times.
    int64_t jiffy_ns = 0;
};

// The largest file with these options: the breakdown's shown names per
// dimension (0 without it).
size_t textfile_max_len(bool with_integrity, unsigned shown);

// Adds this tick's counters to the totals.
void add_to_totals(textfile_totals& totals, const report_record& r);

// The values of one tick: the report, its integrity gauges and what was
// sampled of them, the breakdown (nullptr without it) once the tick's
// datagrams have added to its totals, and the wall clock of the tick.
struct textfile_tick {
    const report_record& report;
    const integrity_record& integrity;
    const sampled_record& sampled;
    const event_breakdown* breakdown;
    timespec now;
};

// Writes the whole file for tick into buf and returns its length; 0 if it
// does not fit in size (which textfile_max_len leaves room for).
size_t format_textfile(const textfile_record& file, const textfile_tick& tick, char* buf,
                       size_t size);
