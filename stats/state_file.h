// SPDX-License-Identifier: Apache-2.0
// The audit daemon's state file, which it rewrites when it gets a SIGCONT:
// the three gauges tallyport reads from it, and with --integrity the state
// of the daemon's logging and plugin queue.
#pragma once

#include "stats/report.h"

#include <cstdint>
#include <ctime>

inline constexpr const char* state_path = "/var/run/auditd.state";

struct daemon_gauges {
    uint32_t free_space;
    uint32_t plugin_current_depth;
    uint32_t plugin_max_depth;
    daemon_integrity integrity; // read only when asked for
    uint32_t lines_read;        // bit 1 << state_line for each line read whole
};

// The longest read_daemon_state waits for a whole, fresh file.
inline constexpr int64_t state_wait_ns = 100'000'000;

// The gauges of the state file at path once it is whole and was written at
// or after asked, the time of the SIGCONT (CLOCK_REALTIME_COARSE; {} takes
// any whole file), waiting at most state_wait_ns for that; then the last
// read is taken. A missing file, anything but a regular file (refused
// without blocking), and a line that does not scan, give 0.
//
// The three are read up to the "max plugin" line, and a file is whole once
// it has been read, its line feed included. with_integrity reads on, for the
// lines that follow it too, and a file is whole once its "plugin queueing
// suspended" line, the last of them in 3.0 and 4.0, has been read.
daemon_gauges read_daemon_state(const char* path, const timespec& asked,
                                bool with_integrity = false);
