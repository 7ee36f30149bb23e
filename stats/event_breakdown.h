// SPDX-License-Identifier: Apache-2.0
// With --breakdown: each interval's events by rule key, system call,
// executable and node, and its records by type (stats/breakdown.h counts
// and names them), taken from the record text of each event as it
// completes.
//
// What an event counts under:
// - key: the key= of its SYSCALL record; a hex-encoded value that holds
//   several keys joined by AUDIT_KEY_SEPARATOR counts once under each
//   (empty ones and repeats left out); absent or (null) is none.
// - syscall: its SYSCALL record's syscall= by name for the record's arch=
//   (libaudit's table), the number itself where the table has no name;
//   none without a SYSCALL record.
// - exe: its SYSCALL record's exe=, hex decoded and unquoted.
// - node: the node= its first record starts with.
// An event without a SYSCALL record takes key= and exe= from the first of
// its records that has each (USER_* records carry exe= in their message,
// CONFIG_CHANGE carries key=), which is what the administrator tuning the
// rules or the PAM stack looks for. Within a record the last such field
// counts: libaudit adds exe= after the program's own text of the message.
// A record counts under its type's name as ausearch -m spells it,
// UNKNOWN[N] for a number libaudit does not name, the records being those
// of the events libauparse hands over: those libauparse is given, and those
// the regrouper leaves out of a trimmed event, which it counts into types
// (stats/regrouper.h). End-of-event records (EOE) are not counted:
// libauparse hands an event over without its EOE when a PROCTITLE ends it
// and with it otherwise, and the regrouper makes one of its own to close a
// lone record (stats/lone_record.h) or a trimmed event, so counting them
// would say
// more about the parser than about the host.
//
// Per event the cost is a walk over the records libauparse has of it and a
// few searches of the SYSCALL record's text; record types and system calls,
// a few dozen values each, are tallied in small tables and handed to their
// dimensions once per interval, with their counts.
#pragma once

#include "stats/breakdown.h"

#include <auparse.h>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum breakdown_dimension_index : uint8_t {
    by_key,
    by_syscall,
    by_exe,
    by_node,
    by_type,
    breakdown_dimensions
};

// Record types as libaudit numbers them, below 3000; any other number goes
// to its dimension at once.
inline constexpr size_t breakdown_type_numbers = 3000;
// Distinct (arch, syscall) pairs tallied per interval; pairs past that go to
// their dimension at once.
inline constexpr size_t breakdown_syscall_tallies = 128;
// A record of the kernel's or the daemon's is at most 8,970 bytes
// (MAX_AUDIT_MESSAGE_LENGTH), so a hex value decodes to less than half of
// that; of a longer one, in a line made up, the first this many bytes count.
inline constexpr size_t breakdown_decoded_max = 4608;

struct syscall_tally {
    uint32_t arch;
    uint32_t number;
    uint32_t count; // 0: free
};

struct event_breakdown {
    breakdown_dimension dims[breakdown_dimensions];
    uint32_t types[breakdown_type_numbers];
    syscall_tally syscalls[breakdown_syscall_tallies];
    uint32_t syscalls_used;
    char decoded[breakdown_decoded_max];
};

// Sets every dimension up with shown names; the one set-up (the record is
// about 1.3 MB: made once, before the system call filter).
void init_event_breakdown(event_breakdown& b, unsigned shown);

// Counts the event under au's cursor. Leaves the cursor anywhere.
void count_event_breakdown(event_breakdown& b, auparse_state_t* au);

// Hands the interval's tables to their dimensions and formats the
// datagrams: first "kernel.backlog_peak:N|g", then the five dimensions in
// the order above. Returns the number of datagrams.
size_t format_event_breakdown(event_breakdown& b, uint32_t backlog_peak, breakdown_sender send,
                              void* context);

// Starts the next interval.
void clear_event_breakdown(event_breakdown& b);

// Where the values of the last key= and of the last exe= field of a
// record's text start (npos for none), as the breakdown reads a SYSCALL
// record's, and the value that starts there: so the regrouper keeps them in
// a SYSCALL record it shortens.
void find_key_and_exe(std::string_view text, size_t& key, size_t& exe);
std::string_view field_value(std::string_view text, size_t start);
