// SPDX-License-Identifier: Apache-2.0
// The two processes that sample for the plugin (stats/sampler.h says what
// they do): made at start-up, each confined to the one capability its work
// needs, and stopped with the plugin.
#pragma once

#include "runtime/privileges.h"
#include "stats/sampler.h"

// Records the daemon (the plugin's parent), opens the kernel audit channel
// and forks the state reader, which forks the kernel asker; each becomes user
// with its one capability and loads its filter; with_integrity samples the
// integrity gauges too, and with_breakdown the kernel's backlog between the
// ticks. Only the kernel asker keeps the channel. The plugin's side goes in
// s. Nothing is forked at an interval of 0, when no tick ever comes. The
// stop signals must already be blocked, so that the processes never run the
// plugin's handlers. nullptr once started, else what failed, as the log says
// it.
const char* start_sampling_processes(sampling_record& s, unsigned interval, const user_record& user,
                                     bool with_integrity, bool with_breakdown);
// Waits until both sampling processes are ready; false if either could not
// drop its privileges or load its filter.
bool sampling_ready(const sampling_record& s);
// Kills the state reader (the kernel asker dies with it) and closes the
// pipes.
void stop_sampling_processes(sampling_record& s);
