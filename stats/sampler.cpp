#include "stats/sampler.h"

#include "stats/report.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <libaudit.h>
#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

int audit_fd = -1;

namespace {

// The kernel answers within a millisecond; a tick never waits longer than
// this for it.
constexpr int kernel_reply_wait_ms = 250;

// The daemon truncates and rewrites its state file when it gets our SIGCONT,
// so a read right after may find it half written.
constexpr long state_retry_total_ns = 100'000'000;
constexpr long state_retry_pause_ns = 2'000'000;

long elapsed_ns(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1'000'000'000L + (now.tv_nsec - since.tv_nsec);
}

struct daemon_gauges {
    unsigned free_space;
    unsigned plugin_current_depth;
    unsigned plugin_max_depth;
};

enum class state_read { missing, partial, complete };

// One pass over the file. Lines are read in pieces of at most 79 characters
// and each piece is judged on its own; the "max plugin" line ends the pass.
state_read scan_state_file(const char* path, daemon_gauges& g) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return state_read::missing;
    }
    (void)__fsetlocking(f, FSETLOCKING_BYCALLER);

    state_read outcome = state_read::partial;
    char line[80];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Logging", 7) == 0) {
            (void)sscanf(line, "Logging partition free space %u", &g.free_space);
        } else if (strncmp(line, "current plugin", 14) == 0) {
            (void)sscanf(line, "current plugin queue depth = %u", &g.plugin_current_depth);
        } else if (strncmp(line, "max plugin", 10) == 0) {
            (void)sscanf(line, "max plugin queue depth used = %u", &g.plugin_max_depth);
            outcome = state_read::complete;
            break;
        }
    }
    fclose(f);
    return outcome;
}

// Set when a tick gave up waiting, so that the late reply is thrown away
// rather than taken for the next tick's.
bool reply_overdue = false;

void discard_late_replies() {
    audit_reply stale{};
    while (audit_get_reply(audit_fd, &stale, GET_REPLY_NONBLOCKING, 0) > 0) {
    }
    reply_overdue = false;
}

} // namespace

bool open_audit_channel() {
    audit_fd = audit_open();
    return audit_fd >= 0;
}

void close_audit_channel() {
    close(audit_fd);
    audit_fd = -1;
}

void get_kernel_status() {
    if (reply_overdue) {
        discard_late_replies();
    }
    (void)audit_request_status(audit_fd);

    // Wait a bounded time rather than block the loop on the kernel.
    pollfd p{audit_fd, POLLIN, 0};
    if (poll(&p, 1, kernel_reply_wait_ms) <= 0) {
        reply_overdue = true;
        return;
    }
    audit_reply reply{};
    if (audit_get_reply(audit_fd, &reply, GET_REPLY_NONBLOCKING, 0) <= 0) {
        return;
    }
    if (reply.type == AUDIT_GET) {
        report.lost = reply.status->lost;
        report.backlog = reply.status->backlog;
    }
}

void read_daemon_state(const char* path) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const daemon_gauges before{report.free_space, report.plugin_current_depth,
                               report.plugin_max_depth};
    daemon_gauges g = before;
    for (;;) {
        g = before;
        state_read outcome = scan_state_file(path, g);
        if (outcome == state_read::missing) {
            return;
        }
        if (outcome == state_read::complete || elapsed_ns(start) >= state_retry_total_ns) {
            break;
        }
        const timespec pause{0, state_retry_pause_ns};
        nanosleep(&pause, nullptr);
    }
    report.free_space = g.free_space;
    report.plugin_current_depth = g.plugin_current_depth;
    report.plugin_max_depth = g.plugin_max_depth;
}
