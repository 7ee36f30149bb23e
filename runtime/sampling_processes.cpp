// SPDX-License-Identifier: Apache-2.0
// While the kernel's backlog is over its limit, the kernel makes any process
// that sends it an audit request wait, uninterruptibly, for up to its
// backlog_wait_time (60 s by default): under exactly the load these gauges
// are for, a status request made from the loop would stop the ticks and the
// drain. And the loop, which parses what anyone may write, holds no
// privilege. So two processes of their own sample, forked at start-up,
// each with the one capability its work needs:
// - the state reader, the plugin's child (CAP_DAC_READ_SEARCH: the state
//   file is root's, mode 0640; a signal to the daemon, the parent, within
//   its session needs no capability);
// - the kernel asker, the state reader's child (CAP_AUDIT_CONTROL, which
//   the kernel checks on every status request).
// Processes rather than threads: the plugin stays single-threaded, and the
// C library's allocator, which libauparse works hard, then takes no locks.

#include "runtime/sampling_processes.h"

#include "runtime/privileges.h"
#include "runtime/syscall_filter.h"
#include "stats/clock.h"
#include "stats/sampler.h"

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <libaudit.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What both sampling processes start from.
struct sampling_start {
    tick_schedule ticks;
    pid_t daemon; // the plugin's parent
    int audit_fd;
    user_record user;
    bool with_integrity;
    bool with_breakdown;
};

// The kernel asker, forked by the state reader while both are still root.
[[noreturn]] void run_kernel_asker(const sampling_start& start, pid_t reader, int notes) {
    if (!stay_with_parent(reader) || !become(start.user, CAP_AUDIT_CONTROL) ||
        !stay_with_parent(reader) || !load_kernel_asker_filter(start.audit_fd, notes)) {
        _exit(1);
    }
    send_ready(notes);
    ask_kernel_at_ticks(start.ticks, start.audit_fd, start.daemon, start.with_integrity,
                        start.with_breakdown, notes);
}

// The plugin's child. The stop signals stay blocked in both processes, as
// main blocked them in the plugin before this; neither keeps the daemon's
// input open, and the state reader closes the audit channel it never uses.
[[noreturn]] void run_state_reader(const sampling_start& start, pid_t plugin, const int kernel[2],
                                   const int daemon[2]) {
    if (!stay_with_parent(plugin)) {
        _exit(1);
    }
    close(STDIN_FILENO);
    close(kernel[0]);
    close(daemon[0]);
    const pid_t reader = getpid();
    const pid_t asker = fork();
    if (asker == 0) {
        close(daemon[1]);
        run_kernel_asker(start, reader, kernel[1]);
    }
    close(kernel[1]);
    close(start.audit_fd);
    if (asker < 0 || !become(start.user, CAP_DAC_READ_SEARCH) || !stay_with_parent(plugin) ||
        !load_state_reader_filter(start.daemon)) {
        _exit(1);
    }
    send_ready(daemon[1]);
    read_state_at_ticks(start.ticks, start.daemon, start.with_integrity, daemon[1]);
}

void close_pipe(const int ends[2]) {
    close(ends[0]);
    close(ends[1]);
}

} // namespace

const char* start_sampling_processes(sampling_record& s, unsigned interval, const user_record& user,
                                     bool with_integrity, bool with_breakdown) {
    const pid_t daemon = getppid();
    const int audit_fd = audit_open();
    if (audit_fd < 0) {
        return "unable to open audit socket";
    }
    // At an interval of 0 no tick ever comes, and nothing is sampled.
    if (interval == 0) {
        close(audit_fd);
        return nullptr;
    }
    int kernel[2];
    int daemon_ends[2];
    if (pipe2(kernel, O_CLOEXEC) != 0) {
        close(audit_fd);
        return "unable to make the sampling pipes";
    }
    if (pipe2(daemon_ends, O_CLOEXEC) != 0) {
        close_pipe(kernel);
        close(audit_fd);
        return "unable to make the sampling pipes";
    }
    const sampling_start start{
        schedule_ticks(interval), daemon, audit_fd, user, with_integrity, with_breakdown,
    };
    const pid_t plugin = getpid();
    s.state_reader = fork();
    if (s.state_reader == 0) {
        run_state_reader(start, plugin, kernel, daemon_ends);
    }
    close(kernel[1]);
    close(daemon_ends[1]);
    // Only the kernel asker uses the channel: the parser holds nothing.
    close(audit_fd);
    take_notes(s, start.ticks, kernel[0], daemon_ends[0]);
    if (s.state_reader < 0) {
        stop_sampling_processes(s);
        return "unable to fork the sampling processes";
    }
    return nullptr;
}

bool sampling_ready(const sampling_record& s) {
    if (s.state_reader < 0) {
        return true;
    }
    // Both have only to change their ids and load their filters.
    const int64_t deadline = monotonic_ns() + (int64_t{5} * ns_per_s);
    return await_ready(s, deadline);
}

void stop_sampling_processes(sampling_record& s) {
    if (s.state_reader > 0) {
        // The kernel asker, its child, dies with it.
        (void)kill(s.state_reader, SIGKILL);
        (void)waitpid(s.state_reader, nullptr, 0);
        s.state_reader = -1;
    }
    close_notes(s);
}
