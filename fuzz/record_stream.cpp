// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes through the path standard input takes: cut into chunks as
// reads would cut them, fed to libauparse, aged as a tick would, and counted
// by handle_event, with the breakdown when the cut byte's top bit is set.
//
// Input: one byte that chooses how the rest is cut, then the stream.

#include "fuzz/stream_cuts.h"
#include "stats/classifier.h"
#include "stats/event_breakdown.h"
#include "stats/report.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// The breakdown's lines summed by dimension, in the order sent.
struct sent_sums {
    uint64_t sum[breakdown_dimensions] = {};
    size_t lines = 0;
};

constexpr std::string_view dimension_prefixes[breakdown_dimensions] = {
    "events.by_key.", "events.by_syscall.", "events.by_exe.", "events.by_node.",
    "records.by_type."};

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Each datagram: under the limit, whole lines, the gauge first, then
// "PREFIX.NAME:COUNT|c" with a safe name, the dimensions in order.
void check_datagram(const char* text, size_t len, void* context) {
    auto& sums = *static_cast<sent_sums*>(context);
    check(len > 0 && len <= breakdown_datagram_max && text[len - 1] == '\n');
    size_t dim = 0;
    for (std::string_view rest(text, len); !rest.empty();) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (sums.lines++ == 0) {
            check(line.substr(0, 20) == "kernel.backlog_peak:" &&
                  line.substr(line.size() - 2) == "|g");
            continue;
        }
        while (dim < breakdown_dimensions &&
               line.substr(0, dimension_prefixes[dim].size()) != dimension_prefixes[dim]) {
            ++dim;
        }
        check(dim < breakdown_dimensions);
        line.remove_prefix(dimension_prefixes[dim].size());
        const size_t colon = line.find(':');
        check(colon >= 1 && colon <= breakdown_name_max && colon != std::string_view::npos);
        for (size_t i = 0; i < colon; ++i) {
            check(name_byte(line[i]));
        }
        check(line.size() > colon + 3 && line.substr(line.size() - 2) == "|c");
        uint64_t n = 0;
        for (size_t i = colon + 1; i < line.size() - 2; ++i) {
            check(line[i] >= '0' && line[i] <= '9');
            n = (n * 10) + static_cast<uint64_t>(line[i] - '0');
        }
        sums.sum[dim] += n;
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

    clear_report();
    classifier c;
    check(create_classifier(c, report));
    // Made once: it is large, and clearing it starts each input afresh, the
    // names given out apart.
    static const std::unique_ptr<event_breakdown> breakdown = [] {
        auto b = std::make_unique<event_breakdown>();
        init_event_breakdown(*b, breakdown_default_shown);
        return b;
    }();
    if ((cut & 0x80) != 0) {
        clear_event_breakdown(*breakdown);
        c.breakdown = breakdown.get();
    }
    read_in_chunks(cut, stream, left, [&c](char* chunk, size_t len, size_t n) {
        feed_classifier(c, chunk, len);
        // Now and then a tick comes between two reads.
        if (n % 7 == 3) {
            age_classifier(c);
        }
    });
    age_classifier(c);

    // Whatever the text, the counts must stay consistent.
    const report_record& r = report;
    check(r.total_failed <= r.total_count);
    check(r.logins_success + r.logins_failed + r.avc_count + r.fanotify_count + r.anomaly_count +
              r.response_count <=
          r.total_count);
    check(r.lost == 0 && r.backlog == 0 && r.free_space == 0);
    if (c.breakdown != nullptr) {
        // Every event dimension sums to the events (by key, to at least that).
        sent_sums sums;
        (void)format_event_breakdown(*c.breakdown, 0, check_datagram, &sums);
        check(sums.sum[by_key] >= r.total_count);
        check(sums.sum[by_syscall] == r.total_count && sums.sum[by_exe] == r.total_count &&
              sums.sum[by_node] == r.total_count);
    }
    destroy_classifier(c);
    return 0;
}
