// SPDX-License-Identifier: Apache-2.0
// The least any counter that normalises every event with libauparse must
// do, to measure tallyport against: read standard input in 8,970-byte
// chunks, feed them to libauparse, and per event find the result with
// auparse_normalize, where tallyport uses the cursor calls and leaves the
// normaliser the few shapes they cannot judge (stats/event_result.cpp).
//
// usage: bench_floor full|feed|read
//   full: feed, and count each event by the normaliser's result;
//   feed: feed only, no callback;
//   read: read and throw away (the pipe's own cost).
// At end of input the feed is flushed and the eight counters are printed.

#include <auparse.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <libaudit.h>
#include <unistd.h>

namespace {

struct counters {
    uint32_t total_count, total_failed, avc_count, fanotify_count, logins_success, logins_failed,
        anomaly_count, response_count;
};
counters counts;

bool is_failure(const char* result) {
    return result != nullptr && (strcmp(result, "no") == 0 || strcmp(result, "failed") == 0);
}

void count_event(auparse_state_t* au, auparse_cb_event_t kind, void* /*user_data*/) {
    if (kind != AUPARSE_CB_EVENT_READY) {
        return;
    }
    ++counts.total_count;
    (void)auparse_normalize(au, NORM_OPT_NO_ATTRS);
    const char* result = nullptr;
    if (auparse_normalize_get_results(au) == 1) {
        result = auparse_interpret_field(au);
    }
    const bool failed = is_failure(result);
    counts.total_failed += failed ? 1 : 0;
    (void)auparse_first_record(au);
    const int type = auparse_get_type(au);
    if (type == AUDIT_USER_LOGIN) {
        if (failed) {
            ++counts.logins_failed;
        } else if (result != nullptr) {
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

char buf[MAX_AUDIT_MESSAGE_LENGTH + 1];

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "full";
    const bool read_only = strcmp(mode, "read") == 0;
    const bool counting = strcmp(mode, "full") == 0;
    if (!read_only && !counting && strcmp(mode, "feed") != 0) {
        fputs("usage: bench_floor full|feed|read\n", stderr);
        return 2;
    }
    auparse_state_t* au = nullptr;
    if (!read_only) {
        au = auparse_init(AUSOURCE_FEED, nullptr);
        if (au == nullptr) {
            return 1;
        }
        (void)auparse_set_eoe_timeout(5);
        if (counting) {
            auparse_add_callback(au, count_event, nullptr, nullptr);
        }
    }
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf, MAX_AUDIT_MESSAGE_LENGTH);
        if (n <= 0) {
            break;
        }
        if (au != nullptr) {
            buf[n] = '\0';
            (void)auparse_feed(au, buf, static_cast<size_t>(n));
        }
    }
    if (au != nullptr) {
        (void)auparse_flush_feed(au);
        auparse_destroy(au);
    }
    printf("events.total_count %u\nevents.total_failed %u\nevents.avc_count %u\n"
           "events.fanotify_count %u\nevents.logins_success %u\nevents.logins_failed %u\n"
           "events.anomaly_count %u\nevents.response_count %u\n",
           counts.total_count, counts.total_failed, counts.avc_count, counts.fanotify_count,
           counts.logins_success, counts.logins_failed, counts.anomaly_count,
           counts.response_count);
    return 0;
}
