// SPDX-License-Identifier: Apache-2.0
// Puts the records of each audit event back together before libauparse
// sees them, so that its feed stays fast when events interleave.
#pragma once

#include "stats/record_line.h"

#include <auparse.h>
#include <cstddef>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

struct held_event {
    event_key key;
    time_t stamp = 0;    // SECONDS of the stamp
    time_t since = 0;    // wall clock when its first record came
    std::string records; // its lines as they came, each with its line feed
    bool lone = false;   // a lone record (see stats/lone_record.h)
    bool ended = false;  // its EOE, or a record that ends it, has come
};

// The newest SECONDS of a stamp among some lines, and the wall clock when a
// line last came near it; one that none has come near for a while gives way
// (see regrouper.cpp).
struct newest_stamp {
    time_t seconds = 0;
    time_t near = 0;
};

struct node_stamp {
    std::string node;
    newest_stamp newest;
};

// Nodes past these are judged against the newest stamp of any node alone,
// which is all that libauparse's own rule needs; their events are only held
// a little longer.
inline constexpr size_t max_node_stamps = 64;

// libauparse's end-of-event time-out, which the classifier sets: the
// regrouper's judgement of late lines depends on it.
inline constexpr time_t eoe_timeout_seconds = 5;

// What one stream's regrouping holds between chunks. What holds throughout:
// - held is the events whose records are kept back, oldest first;
//   held_bytes is the size of all their records, those that tail points to
//   included.
// - direct and tail point into the chunk being regrouped, and only while it
//   is: both are empty between chunks. direct is a run of bytes bound for
//   libauparse, in the order they came, not yet fed: it is fed as one
//   piece. tail is the rest of held.back()'s records, after those in its
//   own buffer, left in the chunk until they must be copied; it is empty
//   whenever held is. So an event that arrives whole is fed without a copy.
// - partial is the start of a line whose end has not come yet, 64 KiB at
//   most; while dropping_line, the rest of a line longer than that, which
//   is no record, is dropped as it comes, and partial is empty.
// - nodes holds the newest stamp of each of the first max_node_stamps
//   nodes read (the local host's lines have the empty name), any_node the
//   newest of all, each since it last gave way; no event is held that is
//   stamped hold_seconds before its node's, or libauparse's time-out before
//   any_node's (see regrouper.cpp).
// - handed_open is the events handed over unfinished whose end we have not
//   seen and that libauparse has not aged, oldest first; past two thousand the
//   oldest is closed with an EOE of ours and let go (had libauparse
//   completed it after all, an EOE alone makes nothing).
struct regrouper {
    std::vector<held_event> held;
    size_t held_bytes = 0;
    const char* direct_begin = nullptr;
    const char* direct_end = nullptr;
    const char* tail_begin = nullptr;
    const char* tail_end = nullptr;
    std::string spare; // a released event's buffer, kept for the next
    std::deque<event_key> handed_open;
    std::string partial;
    bool dropping_line = false;
    std::vector<node_stamp> nodes; // at most max_node_stamps
    size_t last_node = 0;          // where the last line's node was found
    newest_stamp any_node;
    event_key line_key; // reused for every line, to spare an allocation
    line_reader reader;
};

// Takes one chunk of standard input, split anywhere, and hands au each
// event's records together once the event is complete. Lines that are no
// records, for want of a type and a stamp or for their length, are
// dropped. now is the wall clock, used to time how long an event has been
// held.
void regroup_chunk(regrouper& g, auparse_state_t* au, const char* data, size_t len, time_t now);

// Hands au every event held for two seconds or stamped two seconds before
// now, and every lone record (see stats/lone_record.h), closed so that it
// counts in this interval. Called at the tick before libauparse ages its own events.
void release_old_events(regrouper& g, auparse_state_t* au, time_t now);

// Hands au everything held and an unfinished last line that is a record.
void release_all_events(regrouper& g, auparse_state_t* au);

// Drops everything held.
void discard_held_events(regrouper& g);

// How many events are held; for tests.
size_t held_event_count(const regrouper& g);
