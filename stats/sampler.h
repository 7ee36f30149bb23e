// Samples the health of the audit machinery at each tick: the kernel's lost
// and backlog counts, and the daemon's state file.
#pragma once

#include <ctime>

inline constexpr const char* state_path = "/var/run/auditd.state";

extern int audit_fd;

// Opens the kernel channel and starts the process that, every interval
// seconds (never, at 0) and a little ahead of each tick, sends the daemon its
// SIGCONT and asks the kernel for its status.
bool open_audit_channel(unsigned interval);
void close_audit_channel();

// Fills report.lost and report.backlog from the newest kernel answer that
// came since the previous call.
void get_kernel_status();
// After get_kernel_status: true, with the time it was sent
// (CLOCK_REALTIME_COARSE), if the SIGCONT for this tick has gone to the daemon.
bool daemon_asked_this_tick(timespec& when);
// Fills the three daemon gauges from the state file at path, once the file
// is whole and written at or after asked (CLOCK_REALTIME_COARSE, taken just
// before the SIGCONT that asks the daemon for it; {} takes any whole file),
// waiting at most 100 ms for that; then the last read is taken.
void read_daemon_state(const char* path, const timespec& asked);
