// SPDX-License-Identifier: Apache-2.0
// Whether an audit event failed, as libauparse's normaliser judges it, found
// with the cheap cursor calls for the shapes real events have.
#pragma once

#include <auparse.h>

struct event_result {
    bool found = false;  // the event has a result
    bool failed = false; // and it reads "no" or "failed"
    // Where the result field is: its record and its place in that record
    // (for the tests that compare the two ways).
    unsigned record = 0;
    unsigned field = 0;
    bool normalised = false; // the shape went to the normaliser
};

// The parser with which find_result judges a closed lone record by itself
// (see stats/lone_record.h); made before privileges are dropped. Null when
// it cannot be made.
auparse_state_t* create_result_parser();
void destroy_result_parser(auparse_state_t* record_parser);

// The event under au's cursor. Leaves the cursor anywhere. Without a
// record_parser, a closed lone record whose shape needs the normaliser has
// no result.
event_result find_result(auparse_state_t* au, auparse_state_t* record_parser);

// The same, by the normaliser: auparse_normalize and its results field. Expects the cursor where
// libauparse puts it for the callback.
event_result normaliser_result(auparse_state_t* au);
