// SPDX-License-Identifier: Apache-2.0
// Samples the health of the audit machinery at each tick: the kernel's lost
// and backlog counts, and the daemon's state file.
#pragma once

#include "runtime/privileges.h"

#include <ctime>
#include <sys/types.h>

inline constexpr const char* state_path = "/var/run/auditd.state";

// Records the daemon (the parent) and opens the kernel channel, and starts
// the two sampling processes that, every interval seconds (never, at 0) and
// a little ahead of each tick, send the daemon its SIGCONT and read its state
// file, and ask the kernel for its status; each becomes user, keeping only
// the capability its work needs. They are forked here: the stop signals must
// already be blocked, so that they never run the plugin's handlers.
bool open_audit_channel(unsigned interval, const user_record& user);
// Waits until both sampling processes have dropped their privileges and
// loaded their filters; false if either could not.
bool sampling_ready();
// The plugin's one child, which the stop kills; -1 at interval 0.
pid_t sampling_process();
void close_audit_channel();

// The tick's two steps. get_kernel_status fills report.lost and
// report.backlog from the newest kernel answer that came since the previous
// tick; get_daemon_state fills the three daemon gauges from the state file,
// read for this tick, waiting for the values as long as the reading takes.
void get_kernel_status();
void get_daemon_state();

// Fills the three daemon gauges from the state file at path once whole and
// written at or after asked, the time of the SIGCONT (CLOCK_REALTIME_COARSE;
// {} takes any whole file), waiting at most 100 ms for that; then the last
// read is taken. Missing, it leaves them.
void read_daemon_state(const char* path, const timespec& asked);
