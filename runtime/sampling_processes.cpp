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

int audit_fd = -1;
// The daemon: the plugin's parent, recorded once at start-up.
pid_t parent_pid = 0;
pid_t sampler = -1;

// The kernel asker, forked by the state reader while both are still root.
[[noreturn]] void run_kernel_asker(const tick_schedule& ticks, pid_t reader,
                                   const user_record& user, bool with_integrity, int notes) {
    if (!stay_with_parent(reader) || !become(user, CAP_AUDIT_CONTROL) ||
        !stay_with_parent(reader) || !load_kernel_asker_filter(audit_fd, notes)) {
        _exit(1);
    }
    send_ready(notes);
    ask_kernel_at_ticks(ticks, audit_fd, parent_pid, with_integrity, notes);
}

// The plugin's child. The stop signals stay blocked in both processes, as
// main blocked them in the plugin before this; neither keeps the daemon's
// input open, and the state reader closes the audit channel it never uses.
[[noreturn]] void run_state_reader(const tick_schedule& ticks, pid_t plugin,
                                   const user_record& user, bool with_integrity,
                                   const int kernel[2], const int daemon[2]) {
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
        run_kernel_asker(ticks, reader, user, with_integrity, kernel[1]);
    }
    close(kernel[1]);
    close(audit_fd);
    if (asker < 0 || !become(user, CAP_DAC_READ_SEARCH) || !stay_with_parent(plugin) ||
        !load_state_reader_filter(parent_pid)) {
        _exit(1);
    }
    send_ready(daemon[1]);
    read_state_at_ticks(ticks, parent_pid, with_integrity, daemon[1]);
}

void close_pipe(const int ends[2]) {
    close(ends[0]);
    close(ends[1]);
}

} // namespace

bool start_sampling_processes(unsigned interval, const user_record& user, bool with_integrity) {
    parent_pid = getppid();
    audit_fd = audit_open();
    if (audit_fd < 0) {
        return false;
    }
    // At an interval of 0 no tick ever comes, and nothing is sampled.
    if (interval == 0) {
        return true;
    }
    int kernel[2];
    int daemon[2];
    if (pipe2(kernel, O_CLOEXEC) != 0) {
        stop_sampling_processes();
        return false;
    }
    if (pipe2(daemon, O_CLOEXEC) != 0) {
        close_pipe(kernel);
        stop_sampling_processes();
        return false;
    }
    const tick_schedule ticks = schedule_ticks(interval);
    const pid_t plugin = getpid();
    sampler = fork();
    if (sampler == 0) {
        run_state_reader(ticks, plugin, user, with_integrity, kernel, daemon);
    }
    close(kernel[1]);
    close(daemon[1]);
    take_notes(ticks, kernel[0], daemon[0]);
    if (sampler < 0) {
        stop_sampling_processes();
        return false;
    }
    return true;
}

bool sampling_ready() {
    if (sampler < 0) {
        return true;
    }
    // Both have only to change their ids and load their filters.
    const int64_t deadline = monotonic_ns() + (int64_t{5} * ns_per_s);
    return await_ready(deadline);
}

pid_t sampling_process() {
    return sampler;
}

void stop_sampling_processes() {
    if (sampler > 0) {
        // The kernel asker, its child, dies with it.
        (void)kill(sampler, SIGKILL);
        (void)waitpid(sampler, nullptr, 0);
        sampler = -1;
    }
    close_notes();
    close(audit_fd);
    audit_fd = -1;
}
