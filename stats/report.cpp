// SPDX-License-Identifier: Apache-2.0
#include "stats/report.h"

#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

report_record report;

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
}

size_t format_report(char* buf, size_t size) {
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
    return n < 0 ? 0 : static_cast<size_t>(n);
}

bool open_destination(const char* address, uint32_t port) {
    char service[16];
    snprintf(service, sizeof service, "%u", port);

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;

    addrinfo* found = nullptr;
    if (getaddrinfo(address, service, &hints, &found) != 0) {
        syslog(LOG_ERR, "%s", "error looking up statsd service\n");
        return false;
    }
    // The name is resolved once; the first answer is used for the whole run.
    destination.sock = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    memcpy(&destination.addr, found->ai_addr, found->ai_addrlen);
    destination.addrlen = found->ai_addrlen;
    freeaddrinfo(found);
    return destination.sock >= 0;
}

void send_report() {
    char text[512];
    const size_t len = format_report(text, sizeof text);
    // A lost datagram costs one interval's values; there is nothing to retry.
    (void)sendto(destination.sock, text, len, 0,
                 reinterpret_cast<const sockaddr*>(&destination.addr), destination.addrlen);
}

void close_destination() {
    close(destination.sock);
    destination.sock = -1;
}
