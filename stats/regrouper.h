// SPDX-License-Identifier: Apache-2.0
// Puts the records of each audit event back together before libauparse
// sees them, and hands each event over closed, so that libauparse never
// holds an unfinished event and its feed stays fast however events
// interleave or go unended; of most events, only the records that its
// counting needs.
#pragma once

#include "stats/record_line.h"

#include <auparse.h>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// libauparse's end-of-event time-out, which the classifier sets: when the
// regrouper hands an unfinished event over depends on it.
inline constexpr time_t eoe_timeout_seconds = 5;

// The record types that the breakdown's table counts, and that a record
// left out may have.
inline constexpr size_t left_out_type_numbers = 3000;

// One event whose records are kept back. Its slot is reused once it is
// handed over.
struct held_event {
    event_key key;
    std::string records; // its lines as they came, each with its line feed
    size_t taken = 0;    // what records' buffer takes
    // Its neighbours among the held events of its SECONDS, in the order
    // they began; -1 at either end.
    int older = -1;
    int newer = -1;
    // Where its lines lie in records followed by the tail (see regrouper):
    // the first ends at first_end, the first SYSCALL runs from syscall_begin
    // to syscall_end (both 0 without one, or when it is the first).
    size_t first_end = 0;
    size_t syscall_begin = 0;
    size_t syscall_end = 0;
    // What of the first SYSCALL libauparse gets when the event goes
    // trimmed: its bytes up to its success= and that field's value.
    size_t syscall_head = 0;
    bool has_syscall = false;
    // It goes to libauparse with all its records (see regrouper.cpp).
    bool whole = false;
    // With --breakdown, the types of its records after the first but for
    // its first SYSCALL and its EOE: those left out, if it goes trimmed.
    std::vector<uint16_t> later_types;
    bool lone = false; // a lone record (see stats/lone_record.h)
    bool used = false; // the slot holds an event
    bool due = false;  // closed, waiting in due to be handed over
};

// The held events of one SECONDS of the stamp, oldest and newest.
struct second_events {
    int oldest = -1;
    int newest = -1;
};

struct event_key_hash {
    size_t operator()(const event_key& key) const;
};

struct event_key_equal {
    bool operator()(const event_key& a, const event_key& b) const {
        return same_event(a, b);
    }
};

// A trimmed event handed over, and how many of its records were left out.
struct left_out_event {
    event_key key;
    size_t records = 0;
};

// What one stream's regrouping holds between chunks. What holds throughout:
// - events are slots, used or free (free_slots lists the free ones); held
//   is the number used and held_bytes what their records take: their
//   buffers' capacity, and the size of those that tail points to.
// - newest is the event begun last, while it is held and open (else -1):
//   found without the index, as nearly every record belongs to it. Every
//   other open event is in index, by its key, and in by_second, in the list
//   of its SECONDS, oldest first; a second without events is not in it.
//   due holds the events closed, as libauparse would have closed them, and
//   not yet handed over, in the order they closed; they are in neither.
// - tail points into the chunk being regrouped, and only while it is: it
//   is empty between chunks, and whenever newest is -1. It is the rest of
//   newest's records, after those in its own buffer, left in the chunk
//   until they must be copied. So an event that arrives whole and goes
//   whole is fed without a copy.
// - out is empty between calls: a trimmed event is gathered there, the
//   records kept and the EOE made for it, and fed at once.
// - partial is the start of a line whose end has not come yet, 64 KiB at
//   most; while dropping_line, the rest of a line longer than that, which
//   is no record, is dropped as it comes, and partial is empty.
// - libauparse holds no unfinished event of ours between two calls.
struct regrouper {
    std::vector<held_event> events;
    std::vector<int> free_slots;
    size_t held = 0;
    size_t held_bytes = 0;
    int newest = -1;
    std::unordered_map<event_key, int, event_key_hash, event_key_equal> index;
    std::map<long long, second_events> by_second;
    std::deque<int> due;
    const char* tail_begin = nullptr;
    const char* tail_end = nullptr;
    std::string out;
    std::string partial;
    bool dropping_line = false;
    event_key line_key; // reused for every line, to spare an allocation
    line_reader reader;
    // With --breakdown, where the records left out of the events handed
    // over are counted, by type (the breakdown's table, below
    // left_out_type_numbers); else null. The classifier sets it.
    uint32_t* left_out_types = nullptr;
    // With --breakdown, the trimmed events handed over that libauparse has
    // not handed out yet, oldest first, and the types of the records left
    // out of them, each event's in a row: they are counted as libauparse
    // hands the event out (count_left_out_records), with the records it
    // has, so that a tick counts an event's records together. libauparse
    // may hold an event it completed for a while (4.0.2 one stamped ahead
    // of the clock).
    std::deque<left_out_event> awaiting_events;
    std::deque<uint16_t> awaiting_types;
    // The event handed over trimmed last, and whether it was ended and
    // nothing was fed since that libauparse may read otherwise: then its
    // EOE, should it come, is not fed (see regrouper.cpp).
    event_key last_trimmed;
    bool last_trimmed_ended = false;
    // Hand libauparse every record, as the tests and fuzzers that compare
    // the two ways need; else only those its counting needs.
    bool every_record = false;
    // Whether libaudit names each type below left_out_type_numbers: 0 not
    // looked up yet, 1 named, 2 not.
    uint8_t type_named[left_out_type_numbers] = {};
};

// What the held events may take: their records, and held_event_cost for
// each beside them. Past it, the oldest is handed over unfinished.
inline constexpr size_t max_held_bytes = size_t{32} * 1024 * 1024;
inline constexpr size_t held_event_cost = 256;

// How long one call may spend handing closed events over: a flood closes
// tens of thousands at once, and what is left waits for the next call.
inline constexpr int64_t hand_over_budget_ns = 10'000'000;

// Takes one chunk of standard input, split anywhere, and hands au each
// event's records together once libauparse would have closed the event
// (under a flood, some of them at a later call). Lines that are no records,
// for want of a type and a stamp or for their length, are dropped.
void regroup_chunk(regrouper& g, auparse_state_t* au, const char* data, size_t len);

// Closes every held event that libauparse's ageing at the wall clock now
// would close, and every lone record (see stats/lone_record.h), so that it
// counts in this interval, and hands them over (under a flood, some at a
// later call). Called at the tick before libauparse ages its own events.
void release_old_events(regrouper& g, auparse_state_t* au, time_t now);

// Hands au closed events that are waiting, until none is left or the
// monotonic clock passes until_ns. True if some are still waiting.
bool hand_over_closed_events(regrouper& g, auparse_state_t* au, int64_t until_ns);

// Hands au everything held, closed, and an unfinished last line that is a
// record.
void release_all_events(regrouper& g, auparse_state_t* au);

// Drops everything held.
void discard_held_events(regrouper& g);

// With --breakdown, counts by type the records left out of the event
// libauparse hands out, stamped and from the node as e says, if it went
// trimmed.
void count_left_out_records(regrouper& g, const au_event_t& e);

// How many events are held; for tests.
size_t held_event_count(const regrouper& g);
