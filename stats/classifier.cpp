// SPDX-License-Identifier: Apache-2.0
#include "stats/classifier.h"

#include "stats/clock.h"
#include "stats/event_result.h"
#include "stats/regrouper.h"
#include "stats/report.h"

#include <ctime>
#include <libaudit.h>

namespace {

// Adds an event to at most one counter, chosen by the type of its first record. An event of any
// other type shows only in the totals that handle_event keeps.
void count_by_type(report_record& counts, int type, const event_result& result) {
    if (type == AUDIT_USER_LOGIN) {
        // A failed result is also found, so failure is tested first: res=failed sets both,
        // res=success only found. A login without a result sets neither and counts as neither.
        if (result.failed) {
            ++counts.logins_failed;
        } else if (result.found) {
            ++counts.logins_success;
        }
    } else if (type == AUDIT_FANOTIFY) {
        ++counts.fanotify_count;
    } else if (type == AUDIT_AVC) {
        ++counts.avc_count;
    } else if (type >= AUDIT_FIRST_ANOM_MSG && type <= AUDIT_LAST_ANOM_MSG) {
        ++counts.anomaly_count;
    } else if (type >= AUDIT_FIRST_ANOM_RESP && type <= AUDIT_LAST_ANOM_RESP) {
        ++counts.response_count;
    }
}

} // namespace

void handle_event(auparse_state_t* state, auparse_cb_event_t kind, void* user_data) {
    if (kind != AUPARSE_CB_EVENT_READY) {
        return;
    }
    classifier& c = *static_cast<classifier*>(user_data);
    report_record& counts = *c.counts;
    ++counts.total_count;
    const event_result result = find_result(state, c.record_parser);
    if (result.failed) {
        ++counts.total_failed;
    }
    (void)auparse_first_record(state);
    // find_result may stop on a later record, hence the rewind before the type is read. An AVC
    // followed by a SYSCALL with success=no adds to total_failed by the SYSCALL, but to avc_count
    // by its first record.
    count_by_type(counts, auparse_get_type(state), result);
    if (c.breakdown != nullptr) {
        count_event_breakdown(*c.breakdown, state);
        const au_event_t* stamp = auparse_get_timestamp(state);
        if (stamp != nullptr) {
            count_left_out_records(c.regroup, *stamp);
        }
    }
}

// On success c keeps a pointer to counts, which must outlive it. On false both parsers are null
// and nothing is left to destroy.
bool create_classifier(classifier& c, report_record& counts) {
    c.au = auparse_init(AUSOURCE_FEED, nullptr);
    if (c.au == nullptr) {
        return false;
    }
    // The second parser, which judges a lone record by itself
    // (stats/lone_record.h), is made now, before privileges go.
    c.record_parser = create_result_parser();
    if (c.record_parser == nullptr) {
        auparse_destroy(c.au);
        c.au = nullptr;
        return false;
    }
    c.counts = &counts;
    (void)auparse_set_eoe_timeout(eoe_timeout_seconds);
    auparse_add_callback(c.au, handle_event, &c, nullptr);
    return true;
}

namespace {

// The breakdown counts by type the records that the regrouper leaves out;
// set at each call, as the caller may set the breakdown at any time.
regrouper& regrouping(classifier& c) {
    // The regrouper gets the bare pointer without a length, so both sides must agree on how many
    // types the table holds.
    static_assert(left_out_type_numbers == breakdown_type_numbers);
    c.regroup.left_out_types = c.breakdown != nullptr ? c.breakdown->types : nullptr;
    return c.regroup;
}

} // namespace

void feed_classifier(classifier& c, const char* data, size_t len) {
    regroup_chunk(regrouping(c), c.au, data, len);
}

void age_classifier(classifier& c) {
    // Audit stamps are wall-clock time, so age is taken from time(), not monotonic_ns(). The
    // regrouper goes first, so that what it releases is in c.au before that is aged.
    release_old_events(regrouping(c), c.au, time(nullptr));
    if (auparse_feed_has_data(c.au) != 0) {
        auparse_feed_age_events(c.au);
    }
}

bool closed_events_waiting(const classifier& c) {
    return !c.regroup.due.empty();
}

// The budget becomes a deadline on the monotonic clock, which setting the system time does not
// move. Events may remain afterwards; closed_events_waiting tells.
void hand_over_closed(classifier& c) {
    (void)hand_over_closed_events(regrouping(c), c.au, monotonic_ns() + hand_over_budget_ns);
}

void destroy_classifier(classifier& c) {
    // Events still held are dropped uncounted, as no parser is passed to take them.
    discard_held_events(c.regroup);
    auparse_destroy(c.au);
    c.au = nullptr;
    destroy_result_parser(c.record_parser);
    c.record_parser = nullptr;
}
