// SPDX-License-Identifier: Apache-2.0
// The kernel's audit status, asked on the kernel audit channel: the lost and
// backlog counts, and with --integrity the rest of the status and the number
// of rules it holds; with --breakdown the backlog alone, between the ticks.
#pragma once

#include "stats/report.h"

#include <cstdint>
#include <sys/types.h>

struct kernel_gauges {
    uint32_t lost;
    uint32_t backlog;
    uint32_t backlog_peak;      // the largest backlog since the last tick's
    kernel_integrity integrity; // asked only when asked for
    bool wait_time_actual;      // the status held it
    bool rules;                 // the rule list came whole
};

// The kernel answers within a millisecond; ask_kernel never waits longer
// than this for the whole answer.
inline constexpr int kernel_reply_wait_ms = 250;

// Asks the kernel on audit_fd for its status into k, and with_integrity for
// its rule list too, and whether its audit pid is daemon; false if no status
// came within kernel_reply_wait_ms. A rule list that does not come whole in
// that time leaves the rule count 0, as a gauge that could not be sampled.
bool ask_kernel(int audit_fd, pid_t daemon, bool with_integrity, kernel_gauges& k);

// Asks the kernel on audit_fd for its status alone, into backlog; false if
// none came within wait_ns.
bool ask_backlog(int audit_fd, int64_t wait_ns, uint32_t& backlog);
