// Samples the health of the audit machinery at each tick: the kernel's lost
// and backlog counts, and the daemon's state file.
#pragma once

#include <ctime>

inline constexpr const char* state_path = "/var/run/auditd.state";

// Records the daemon (the parent) and opens the kernel channel, and starts
// the process that, every interval seconds (never, at 0) and a little ahead
// of each tick, sends the daemon its SIGCONT and asks the kernel for its
// status. The process is forked here: the stop signals must already be
// blocked, so that it never runs the plugin's handlers.
bool open_audit_channel(unsigned interval);
void close_audit_channel();

// The tick's two steps, in this order. get_kernel_status fills report.lost
// and report.backlog from the newest kernel answer that came since the
// previous tick, and sends the daemon this tick's SIGCONT if the asking
// process could not. read_daemon_state fills the three daemon gauges from
// the state file at path once the daemon has rewritten it for that SIGCONT.
void get_kernel_status();
void read_daemon_state(const char* path);
// The same with the time of the SIGCONT given (CLOCK_REALTIME_COARSE; {}
// takes any whole file): the file is taken once whole and written at or
// after asked, waiting at most 100 ms for that; then the last read is taken.
void read_daemon_state(const char* path, const timespec& asked);
