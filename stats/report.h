// SPDX-License-Identifier: Apache-2.0
// What one reporting interval sends: the thirteen values, with --integrity
// the seventeen integrity gauges after them, and the datagram that carries
// them to the StatsD collector.
#pragma once

#include <cstddef>
#include <cstdint>

struct report_record {
    // Gauges, sampled at each tick.
    uint32_t backlog;
    uint32_t lost;
    uint32_t free_space;
    uint32_t plugin_current_depth;
    uint32_t plugin_max_depth;
    // Counters, added to as events complete.
    uint32_t total_count;
    uint32_t total_failed;
    uint32_t avc_count;
    uint32_t fanotify_count;
    uint32_t logins_success;
    uint32_t logins_failed;
    uint32_t anomaly_count;
    uint32_t response_count;
    // With --breakdown: the kernel backlog's peak within the interval, sent
    // first in the breakdown's datagrams, not by format_report.
    uint32_t backlog_peak;
};

// The state file's lines, in the order the daemon writes them: bit
// 1 << line of sampled_record::state_lines.
enum state_line : uint8_t {
    free_space_line,
    current_depth_line,
    max_depth_line,
    space_left_line,
    admin_space_left_line,
    logging_suspended_line,
    space_action_line,
    admin_space_action_line,
    disk_error_line,
    queue_size_line,
    queue_overflow_line,
    queueing_suspended_line,
    state_lines
};

// Which sampled values this tick's sampling found. The datagram sends 0 for
// a value that could not be sampled; the textfile leaves it out.
struct sampled_record {
    bool kernel;           // the kernel answered: lost, backlog, the peak, its status
    bool wait_time_actual; // its status held backlog_wait_time_actual (5.10 on)
    bool rules;            // its rule list came whole
    uint32_t state_lines;  // the state file's lines read whole
};

extern sampled_record sampled;

extern report_record report;

// Whether the audit trail is intact: the gauges that --integrity adds after
// the thirteen, sampled at each tick. Yes and no are 1 and 0; like the
// others, a gauge that could not be sampled is 0.
struct kernel_integrity {
    // From the kernel's status reply.
    uint32_t enabled; // 0 off, 1 on, 2 on and locked
    uint32_t failure; // what the kernel does when it cannot log: 0 silent, 1 printk, 2 panic
    uint32_t backlog_limit;
    uint32_t rate_limit;
    // As auditctl -s shows them: the longest a process waits while the
    // backlog is full, and the time waited so far.
    uint32_t backlog_wait_time;
    uint32_t backlog_wait_time_actual;
    uint32_t daemon_connected; // the kernel's audit pid is our parent, the daemon
    // From the kernel's rule list.
    uint32_t rules;
};

struct daemon_integrity {
    // From the daemon's state file.
    uint32_t space_left;       // MB
    uint32_t admin_space_left; // MB
    uint32_t logging_suspended;
    uint32_t space_action_performed;
    uint32_t admin_space_action_performed;
    uint32_t disk_error;
    uint32_t plugin_queue_size; // events
    uint32_t plugin_queue_overflow;
    uint32_t plugin_queueing_suspended;
};

struct integrity_record {
    kernel_integrity kernel;
    daemon_integrity daemon;
};

extern integrity_record integrity;

// Largest datagram: 300 bytes of fixed text and thirteen 10-digit values;
// with the integrity gauges, 384 bytes more of names and seventeen more
// values. Both fit a datagram on any link (1,432 bytes of UDP payload).
inline constexpr size_t report_max_len = 430;
inline constexpr size_t integrity_report_max_len = 1052;

// Zeroes report, integrity and sampled.
void clear_report();

// Writes the datagram text for report (and with_integrity, integrity after
// it) into buf (no NUL counted) and returns its length.
size_t format_report(char* buf, size_t size, bool with_integrity = false);

// Resolves the collector's address and port, once for the whole run, and
// creates the UDP socket that send_report sends on.
bool open_destination(const char* address, uint32_t port);
void send_report(bool with_integrity);
// Sends len bytes of text as one datagram to the same collector.
void send_datagram(const char* text, size_t len);
void close_destination();
