// SPDX-License-Identifier: Apache-2.0
#include "stats/classifier.h"

#include "stats/event_result.h"
#include "stats/regrouper.h"
#include "stats/report.h"

#include <ctime>
#include <libaudit.h>

auparse_state_t* au = nullptr;

namespace {

void count_by_type(int type, const event_result& result) {
    if (type == AUDIT_USER_LOGIN) {
        if (result.failed) {
            ++report.logins_failed;
        } else if (result.found) {
            ++report.logins_success;
        }
    } else if (type == AUDIT_FANOTIFY) {
        ++report.fanotify_count;
    } else if (type == AUDIT_AVC) {
        ++report.avc_count;
    } else if (type >= AUDIT_FIRST_ANOM_MSG && type <= AUDIT_LAST_ANOM_MSG) {
        ++report.anomaly_count;
    } else if (type >= AUDIT_FIRST_ANOM_RESP && type <= AUDIT_LAST_ANOM_RESP) {
        ++report.response_count;
    }
}

} // namespace

void handle_event(auparse_state_t* state, auparse_cb_event_t kind, void* /*user_data*/) {
    if (kind != AUPARSE_CB_EVENT_READY) {
        return;
    }
    ++report.total_count;
    const event_result result = find_result(state);
    if (result.failed) {
        ++report.total_failed;
    }
    (void)auparse_first_record(state);
    count_by_type(auparse_get_type(state), result);
}

bool create_classifier() {
    au = auparse_init(AUSOURCE_FEED, nullptr);
    if (au == nullptr) {
        return false;
    }
    // The second parser, which judges a lone record by itself
    // (stats/lone_record.h), is made now, before privileges go.
    if (!create_result_parser()) {
        auparse_destroy(au);
        au = nullptr;
        return false;
    }
    (void)auparse_set_eoe_timeout(5);
    auparse_add_callback(au, handle_event, nullptr, nullptr);
    return true;
}

void feed_classifier(const char* data, size_t len) {
    regroup_chunk(au, data, len, time(nullptr));
}

void age_classifier() {
    release_old_events(au, time(nullptr));
    if (auparse_feed_has_data(au) != 0) {
        auparse_feed_age_events(au);
    }
}

void destroy_classifier() {
    discard_held_events();
    auparse_destroy(au);
    au = nullptr;
    destroy_result_parser();
}
