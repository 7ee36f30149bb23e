// SPDX-License-Identifier: Apache-2.0
// The sampling of the audit machinery's health at each tick: the kernel's
// lost and backlog counts and the daemon's state file. Two processes of
// their own sample, a little ahead of each tick, and pass fixed-size notes
// one way through a pipe each to the plugin, whose tick takes them; this is
// what each side does (runtime/sampling_processes.h makes the processes).
#pragma once

#include <cstdint>
#include <sys/types.h>

// The ticks the sampling keeps ahead of: first, then every `every`
// nanoseconds of CLOCK_MONOTONIC.
struct tick_schedule {
    int64_t first;
    int64_t every;
};

// Ticks every interval seconds, the first one interval from now; the loop
// arms its timer a moment later, so sampling on it stays just ahead.
tick_schedule schedule_ticks(unsigned interval);

// The number of the tick at or last before at (CLOCK_MONOTONIC ns), 1 for
// the first: the sampling processes say which tick their notes are for, and
// the plugin's tick, which comes a moment after the schedule's, works out
// which one it is.
int64_t tick_number(const tick_schedule& ticks, int64_t at);

// The first note of each sampling process says it is ready: it has become
// what it stays, and samples from now on.
void send_ready(int notes);

// The two sampling loops; neither returns. The kernel asker asks the kernel
// on audit_fd ahead of each tick, and passes the lost and backlog counts
// (with_integrity: the rest of its status, whether its audit pid is daemon,
// and how many rules it holds; sample_backlog: the backlog's peak since the
// tick before, sampled every 100 ms in between); the state reader sends
// daemon its SIGCONT ahead of each tick, reads the state file at the tick
// and passes its three gauges (with_integrity: and the integrity gauges).
[[noreturn]] void ask_kernel_at_ticks(const tick_schedule& ticks, int audit_fd, pid_t daemon,
                                      bool with_integrity, bool sample_backlog, int notes);
[[noreturn]] void read_state_at_ticks(const tick_schedule& ticks, pid_t daemon, bool with_integrity,
                                      int notes);

// The plugin's side of the sampling, which main holds: the ticks its own
// follow, the pipes' read ends, which the tick's two steps read, and the
// state reader, its one child (runtime/sampling_processes.h makes it).
struct sampling_record {
    tick_schedule ticks{};
    int kernel_notes = -1; // non-blocking; -1: none
    int daemon_notes = -1;
    pid_t state_reader = -1; // -1: none
};

// Records the schedule and the read ends in s, made non-blocking here;
// await_ready waits until deadline (CLOCK_MONOTONIC ns) for both processes'
// first notes; close_notes closes the ends.
void take_notes(sampling_record& s, const tick_schedule& ticks, int kernel_notes, int daemon_notes);
bool await_ready(const sampling_record& s, int64_t deadline);
void close_notes(sampling_record& s);

// The tick's two steps, each taking the values its process sampled for this
// tick. get_kernel_status fills report.lost, report.backlog,
// report.backlog_peak and integrity.kernel from the kernel's answer, which
// is there already; get_daemon_state fills the three daemon gauges and
// integrity.daemon from the state file, waiting for the values as long as
// the reading takes. Each says in sampled which values it found.
void get_kernel_status(const sampling_record& s);
void get_daemon_state(const sampling_record& s);
