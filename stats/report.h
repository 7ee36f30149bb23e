// SPDX-License-Identifier: Apache-2.0
// The thirteen values of one reporting interval and the datagram that
// carries them to the StatsD collector.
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
};

extern report_record report;

// Largest datagram: 300 bytes of fixed text and thirteen 10-digit values.
inline constexpr size_t report_max_len = 430;

void clear_report();

// Writes the datagram text for report into buf (no NUL counted) and
// returns its length.
size_t format_report(char* buf, size_t size);

// Resolves the collector's address and port, once for the whole run, and
// creates the UDP socket that send_report sends on.
bool open_destination(const char* address, uint32_t port);
void send_report();
void close_destination();
