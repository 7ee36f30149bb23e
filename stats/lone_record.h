// SPDX-License-Identifier: Apache-2.0
// The lone record rule, told once here.
//
// A lone record is a USER or LOGIN record whose event has no other record
// yet. Such a record is written inside a system call, and when that call is
// audited, its records follow with the same stamp. libauparse 4.0 waits for
// them, to make one event of all (3.0.9 makes an event of the record at
// once); when none come, it completes the record by ageing it five seconds
// later, and holds back every event behind it until then.
//
// So the regrouper holds a lone record until the next tick (or until it is
// old) and then closes it with an EOE of its own: 3.0.9 passes over that EOE,
// 4.0 keeps it as the event's second record. Either way the record counts in
// the interval it came in, and find_result judges it by itself, as the
// normaliser judges the record as an event of its own (the parser that does
// that is made with the classifier's, before privileges go). Once a record
// of the call comes, the event is no longer lone and is handed over like any
// other; records of the call that come after the tick make an event of their
// own, as they do on 3.0.9. The kernel ends an event with an EOE only after
// the records of its system call, so a USER or LOGIN record and an EOE come
// from the regrouper only.
#pragma once

#include <auparse.h>

// Whether a record of this type starts a lone record's event.
bool may_be_lone(int type);

// Whether the event under au's cursor, which is on its first record, is a
// lone record closed by the regrouper: a USER or LOGIN record and an EOE.
// Leaves the cursor on the first record.
bool is_closed_lone_record(auparse_state_t* au);
