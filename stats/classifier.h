// SPDX-License-Identifier: Apache-2.0
// Groups audit record text into events with libauparse and counts each
// complete event into a report's counters.
#pragma once

#include "stats/event_breakdown.h"
#include "stats/regrouper.h"
#include "stats/report.h"

#include <auparse.h>
#include <cstddef>

// One stream's counting. libauparse's callback is handed the record itself,
// so it stays where it is from create_classifier to destroy_classifier.
struct classifier {
    auparse_state_t* au = nullptr; // groups records into events
    // Judges a lone record by itself (stats/lone_record.h).
    auparse_state_t* record_parser = nullptr;
    regrouper regroup; // what reaches au, see stats/regrouper.h
    report_record* counts = nullptr;
    // With --breakdown, what each event is also counted into; made and held
    // by the caller.
    event_breakdown* breakdown = nullptr;
};

// Makes c's parsers, counting into counts.
bool create_classifier(classifier& c, report_record& counts);
// Hands one chunk of standard input, split anywhere, to the parser; records
// are regrouped by event on the way (see regrouper.h).
void feed_classifier(classifier& c, const char* data, size_t len);
// Completes events that have waited past the end-of-event time-out.
void age_classifier(classifier& c);
// Whether events the regrouper closed wait to be handed over (under a flood,
// more than one call hands over), and hands some over.
bool closed_events_waiting(const classifier& c);
void hand_over_closed(classifier& c);
void destroy_classifier(classifier& c);

// libauparse's callback: counts one event when it is ready. user_data is the
// classifier.
void handle_event(auparse_state_t* state, auparse_cb_event_t kind, void* user_data);
