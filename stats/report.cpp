// SPDX-License-Identifier: Apache-2.0
#include "stats/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

report_record report;
integrity_record integrity;
sampled_record sampled;

namespace {

// Where the datagrams go, resolved at start-up.
struct destination_record {
    int sock = -1;
    sockaddr_storage addr{};
    socklen_t addrlen = 0;
};

destination_record destination;

} // namespace

void clear_report() {
    report = report_record{};
    integrity = integrity_record{};
    sampled = sampled_record{};
}

namespace {

// What snprintf wrote of the n bytes it wanted, so that the length handed
// on never reaches past the buffer.
size_t fitted(int n, size_t size) {
    if (n < 0 || size == 0) {
        return 0;
    }
    return std::min(static_cast<size_t>(n), size - 1);
}

size_t format_integrity(char* buf, size_t size) {
    const kernel_integrity& k = integrity.kernel;
    const daemon_integrity& d = integrity.daemon;
    const int n = snprintf(buf, size,
                           "kernel.enabled:%u|g\n"
                           "kernel.failure:%u|g\n"
                           "kernel.backlog_limit:%u|g\n"
                           "kernel.rate_limit:%u|g\n"
                           "kernel.backlog_wait_time:%u|g\n"
                           "kernel.backlog_wait_time_actual:%u|g\n"
                           "kernel.daemon_connected:%u|g\n"
                           "kernel.rules:%u|g\n"
                           "auditd.space_left:%u|g\n"
                           "auditd.admin_space_left:%u|g\n"
                           "auditd.logging_suspended:%u|g\n"
                           "auditd.space_action_performed:%u|g\n"
                           "auditd.admin_space_action_performed:%u|g\n"
                           "auditd.disk_error:%u|g\n"
                           "auditd.plugin_queue_size:%u|g\n"
                           "auditd.plugin_queue_overflow:%u|g\n"
                           "auditd.plugin_queueing_suspended:%u|g\n",
                           k.enabled, k.failure, k.backlog_limit, k.rate_limit, k.backlog_wait_time,
                           k.backlog_wait_time_actual, k.daemon_connected, k.rules, d.space_left,
                           d.admin_space_left, d.logging_suspended, d.space_action_performed,
                           d.admin_space_action_performed, d.disk_error, d.plugin_queue_size,
                           d.plugin_queue_overflow, d.plugin_queueing_suspended);
    return fitted(n, size);
}

} // namespace

size_t format_report(char* buf, size_t size, bool with_integrity) {
    const int n =
        snprintf(buf, size,
                 "kernel.lost:%u|g\n"
                 "kernel.backlog:%u|g\n"
                 "auditd.free_space:%u|g\n"
                 "auditd.plugin_current_depth:%u|g\n"
                 "auditd.plugin_max_depth:%u|g\n"
                 "events.total_count:%u|c\n"
                 "events.total_failed:%u|c\n"
                 "events.avc_count:%u|c\n"
                 "events.fanotify_count:%u|c\n"
                 "events.logins_success:%u|c\n"
                 "events.logins_failed:%u|c\n"
                 "events.anomaly_count:%u|c\n"
                 "events.response_count:%u|c\n",
                 report.lost, report.backlog, report.free_space, report.plugin_current_depth,
                 report.plugin_max_depth, report.total_count, report.total_failed, report.avc_count,
                 report.fanotify_count, report.logins_success, report.logins_failed,
                 report.anomaly_count, report.response_count);
    const size_t len = fitted(n, size);
    if (!with_integrity || len + 1 >= size) {
        return len;
    }
    return len + format_integrity(buf + len, size - len);
}

bool open_destination(const char* address, uint32_t port) {
    char service[16];
    snprintf(service, sizeof service, "%u", port);

    addrinfo hints{};
    // Not AI_ADDRCONFIG: it counts no loopback address, so on a host with
    // IPv4 addresses whose only IPv6 one is ::1, "::1" itself would not
    // resolve (nor 127.0.0.1 the other way round). Among a name's answers
    // getaddrinfo puts first those the host can reach.
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;

    addrinfo* found = nullptr;
    if (getaddrinfo(address, service, &hints, &found) != 0) {
        syslog(LOG_ERR, "%s", "error looking up statsd service");
        return false;
    }
    // The name is resolved once; the first answer is used for the whole run.
    destination.sock = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    memcpy(&destination.addr, found->ai_addr, found->ai_addrlen);
    destination.addrlen = found->ai_addrlen;
    freeaddrinfo(found);
    return destination.sock >= 0;
}

void send_report(bool with_integrity) {
    char text[integrity_report_max_len + 1];
    const size_t len = format_report(text, sizeof text, with_integrity);
    send_datagram(text, len);
}

void send_datagram(const char* text, size_t len) {
    // A lost datagram costs one interval's values; there is nothing to retry.
    (void)sendto(destination.sock, text, len, 0,
                 reinterpret_cast<const sockaddr*>(&destination.addr), destination.addrlen);
}

void close_destination() {
    close(destination.sock);
    destination.sock = -1;
}
