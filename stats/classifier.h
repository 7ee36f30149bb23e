// SPDX-License-Identifier: Apache-2.0
// Groups audit record text into events with libauparse and counts each
// complete event into the report's counters.
#pragma once

#include <auparse.h>
#include <cstddef>

extern auparse_state_t* au;

bool create_classifier();
// Hands one chunk of standard input, split anywhere, to the parser; records
// are regrouped by event on the way (see regrouper.h).
void feed_classifier(const char* data, size_t len);
// Completes events that have waited past the end-of-event time-out.
void age_classifier();
void destroy_classifier();

// libauparse's callback: counts one event when it is ready.
void handle_event(auparse_state_t* state, auparse_cb_event_t kind, void* user_data);
