// SPDX-License-Identifier: Apache-2.0
// One stream counted two ways: the regrouper handing libauparse every record
// of each event, and only those counting needs (as tallyport runs). Cut into
// the same chunks, with ticks between the same reads, the counters and the
// breakdown's datagrams must be the same at every tick and at the end.
//
// Input: one byte that chooses how the rest is cut, then the stream.

#include "fuzz/stream_cuts.h"
#include "stats/classifier.h"
#include "stats/event_breakdown.h"
#include "stats/regrouper.h"
#include "stats/report.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

struct way {
    report_record counts{};
    classifier c;
    std::unique_ptr<event_breakdown> breakdown = std::make_unique<event_breakdown>();
};

void keep_datagram(const char* text, size_t len, void* out) {
    static_cast<std::string*>(out)->append(text, len).append("--\n");
}

std::string counters(const report_record& r) {
    const uint32_t values[] = {r.total_count,    r.total_failed,   r.avc_count,
                               r.fanotify_count, r.logins_success, r.logins_failed,
                               r.anomaly_count,  r.response_count};
    std::string text;
    for (const uint32_t v : values) {
        text += std::to_string(v) + " ";
    }
    return text;
}

// What the way counted since the last tick, which then starts afresh.
std::string take(way& w) {
    std::string text = counters(w.counts);
    (void)format_event_breakdown(*w.breakdown, 0, keep_datagram, &text);
    clear_event_breakdown(*w.breakdown);
    w.counts = report_record{};
    return text;
}

// The tick, at a wall clock the same for both ways.
void tick(way& w, time_t now) {
    release_old_events(w.c.regroup, w.c.au, now);
    (void)hand_over_closed_events(w.c.regroup, w.c.au, INT64_MAX);
    if (auparse_feed_has_data(w.c.au) != 0) {
        auparse_feed_age_events(w.c.au);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t cut = data[0];
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    const time_t now = time(nullptr);

    // Made once: the breakdown is large; each input starts it afresh, the
    // names given out apart.
    static way ways[2];
    for (way& w : ways) {
        check(create_classifier(w.c, w.counts));
        init_event_breakdown(*w.breakdown, breakdown_default_shown);
        w.c.breakdown = w.breakdown.get();
    }
    ways[0].c.regroup.every_record = true;
    read_in_chunks(cut, stream, left, [now](char* chunk, size_t len, size_t n) {
        for (way& w : ways) {
            feed_classifier(w.c, chunk, len);
        }
        if (n % 7 == 3) {
            for (way& w : ways) {
                tick(w, now + static_cast<time_t>(n / 7));
            }
            check(take(ways[0]) == take(ways[1]));
        }
    });
    for (way& w : ways) {
        release_all_events(w.c.regroup, w.c.au);
        (void)auparse_flush_feed(w.c.au);
    }
    check(take(ways[0]) == take(ways[1]));
    for (way& w : ways) {
        destroy_classifier(w.c);
        w.c = classifier{};
    }
    return 0;
}
