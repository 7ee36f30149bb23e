// SPDX-License-Identifier: Apache-2.0
#include "stats/kernel_status.h"

#include "stats/clock.h"

#include <cstddef>
#include <cstdint>
#include <libaudit.h>
#include <linux/netlink.h>
#include <poll.h>

namespace {

// The next reply on audit_fd, waiting for it until deadline.
bool next_reply(int audit_fd, int64_t deadline, audit_reply& reply) {
    for (;;) {
        if (audit_get_reply(audit_fd, &reply, GET_REPLY_NONBLOCKING, 0) > 0) {
            return true;
        }
        const int64_t left = deadline - monotonic_ns();
        pollfd p{audit_fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) {
            return false;
        }
    }
}

// Asks for the status and waits until deadline for the reply to this very
// request. What came after an earlier question's wait (a status, the rest of
// a rule list) is thrown away first; the kernel's replies come from a thread
// of its own, in no set order, so one that comes later is told from this
// one's by its sequence number.
bool ask_status(int audit_fd, int64_t deadline, audit_reply& reply) {
    while (audit_get_reply(audit_fd, &reply, GET_REPLY_NONBLOCKING, 0) > 0) {
    }
    const int seq = audit_request_status(audit_fd);
    while (next_reply(audit_fd, deadline, reply)) {
        const bool ack = reply.type == NLMSG_ERROR && reply.error->error == 0;
        if (static_cast<int>(reply.nlh->nlmsg_seq) == seq && !ack) {
            return reply.type == AUDIT_GET;
        }
    }
    return false;
}

} // namespace

bool ask_backlog(int audit_fd, int64_t wait_ns, uint32_t& backlog) {
    audit_reply reply{};
    if (!ask_status(audit_fd, monotonic_ns() + wait_ns, reply)) {
        return false;
    }
    backlog = reply.status->backlog;
    return true;
}

bool ask_kernel(int audit_fd, pid_t daemon, bool with_integrity, kernel_gauges& k) {
    audit_reply reply{};
    const int64_t deadline = monotonic_ns() + (int64_t{kernel_reply_wait_ms} * 1'000'000);
    if (!ask_status(audit_fd, deadline, reply)) {
        return false;
    }
    const audit_status& s = *reply.status;
    k.lost = s.lost;
    k.backlog = s.backlog;
    if (!with_integrity) {
        return true;
    }
    k.integrity.enabled = s.enabled;
    k.integrity.failure = s.failure;
    k.integrity.backlog_limit = s.backlog_limit;
    k.integrity.rate_limit = s.rate_limit;
    k.integrity.backlog_wait_time = s.backlog_wait_time;
    // Kernels before 5.10 send the status without it.
    if (static_cast<size_t>(reply.len) >=
        NLMSG_HDRLEN + offsetof(audit_status, backlog_wait_time_actual) + sizeof(uint32_t)) {
        k.integrity.backlog_wait_time_actual = s.backlog_wait_time_actual;
        k.wait_time_actual = true;
    }
    k.integrity.daemon_connected = s.pid != 0 && static_cast<pid_t>(s.pid) == daemon ? 1 : 0;
    // One message for each rule, then the end; an error or a wait past the
    // deadline leaves the count 0.
    (void)audit_request_rules_list_data(audit_fd);
    uint32_t rules = 0;
    while (next_reply(audit_fd, deadline, reply)) {
        if (reply.type == AUDIT_LIST_RULES) {
            ++rules;
        } else if (reply.type == NLMSG_DONE) {
            k.integrity.rules = rules;
            k.rules = true;
            break;
        } else if (reply.type == NLMSG_ERROR && reply.error->error != 0) {
            break;
        }
    }
    return true;
}
