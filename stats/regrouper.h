// SPDX-License-Identifier: Apache-2.0
// Puts the records of each audit event back together before libauparse
// sees them, so that its feed stays fast when events interleave.
#pragma once

#include <auparse.h>
#include <cstddef>
#include <ctime>

// Takes one chunk of standard input, split anywhere, and hands au each
// event's records together once the event is complete. now is the wall
// clock, used to time how long an event has been held.
void regroup_chunk(auparse_state_t* au, const char* data, size_t len, time_t now);

// Hands au every event held for two seconds or stamped two seconds before
// now, and every lone record (see stats/lone_record.h), closed so that it
// counts in this interval. Called at the tick before libauparse ages its own events.
void release_old_events(auparse_state_t* au, time_t now);

// Hands au everything held and any unfinished last line.
void release_all_events(auparse_state_t* au);

// Drops everything held.
void discard_held_events();

// How many events are held; for tests.
size_t held_event_count();
