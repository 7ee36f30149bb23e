// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes, fed alike to two parsers: each event judged by
// find_result in one and by the normaliser in the other must come out the
// same (tests/result does this for the streams and shapes we know; this
// looks for the ones we do not).
//
// Input: one byte that chooses how the rest is cut into reads, then the
// stream.

#include "stats/event_result.h"
#include "stats/lone_record.h"

#include <auparse.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <libaudit.h>
#include <string>
#include <vector>

namespace {

void check(bool holds, size_t event) {
    if (!holds) {
        fprintf(stderr, "event %zu is judged differently\n", event + 1);
        abort();
    }
}

struct judged {
    int kind;
    event_result result;
};

void note(auparse_state_t* au, const event_result& r, void* out) {
    (void)auparse_first_record(au);
    static_cast<std::vector<judged>*>(out)->push_back({auparse_get_type(au), r});
}

// The rule's parser, which judges a closed lone record by itself; made once.
auparse_state_t* record_parser() {
    static auparse_state_t* const made = create_result_parser();
    return made;
}

void judge_by_rule(auparse_state_t* au, auparse_cb_event_t kind, void* out) {
    if (kind == AUPARSE_CB_EVENT_READY) {
        note(au, find_result(au, record_parser()), out);
    }
}

void judge_by_itself(auparse_state_t* au, auparse_cb_event_t kind, void* out) {
    if (kind == AUPARSE_CB_EVENT_READY) {
        *static_cast<event_result*>(out) = normaliser_result(au);
    }
}

// A closed lone record is judged by itself (stats/lone_record.h): so is the
// reference.
event_result normalised_by_itself(auparse_state_t* au) {
    const char* text = auparse_get_record_text(au);
    std::string line = text != nullptr ? text : "";
    if (const char* interpretations = auparse_get_record_interpretations(au)) {
        line += std::string("\x1d") + interpretations;
    }
    line += "\n";
    event_result r;
    auparse_state_t* itself = auparse_init(AUSOURCE_FEED, nullptr);
    check(itself != nullptr, 0);
    auparse_add_callback(itself, judge_by_itself, &r, nullptr);
    (void)auparse_feed(itself, line.data(), line.size());
    (void)auparse_flush_feed(itself);
    auparse_destroy(itself);
    return r;
}

void judge_by_normaliser(auparse_state_t* au, auparse_cb_event_t kind, void* out) {
    if (kind == AUPARSE_CB_EVENT_READY) {
        // As the classifier used it: at the callback, before any cursor call.
        note(au, is_closed_lone_record(au) ? normalised_by_itself(au) : normaliser_result(au), out);
    }
}

size_t chunk_length(uint8_t cut, size_t n) {
    if (cut == 0) {
        return MAX_AUDIT_MESSAGE_LENGTH;
    }
    const uint32_t mixed =
        (static_cast<uint32_t>(cut) * 2654435761u) ^ static_cast<uint32_t>(n * 40503u);
    return 1 + mixed % (cut % 2 == 0 ? 64 : MAX_AUDIT_MESSAGE_LENGTH);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(record_parser() != nullptr, 0);
    if (size == 0) {
        return 0;
    }
    std::vector<judged> by_rule;
    std::vector<judged> by_normaliser;
    auparse_state_t* rule = auparse_init(AUSOURCE_FEED, nullptr);
    auparse_state_t* normaliser = auparse_init(AUSOURCE_FEED, nullptr);
    check(rule != nullptr && normaliser != nullptr, 0);
    auparse_add_callback(rule, judge_by_rule, &by_rule, nullptr);
    auparse_add_callback(normaliser, judge_by_normaliser, &by_normaliser, nullptr);
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    for (size_t n = 0; left > 0; ++n) {
        const size_t len = chunk_length(data[0], n) < left ? chunk_length(data[0], n) : left;
        (void)auparse_feed(rule, stream, len);
        (void)auparse_feed(normaliser, stream, len);
        stream += len;
        left -= len;
    }
    (void)auparse_flush_feed(rule);
    (void)auparse_flush_feed(normaliser);
    auparse_destroy(rule);
    auparse_destroy(normaliser);

    check(by_rule.size() == by_normaliser.size(), by_rule.size());
    for (size_t i = 0; i < by_rule.size(); ++i) {
        const judged& a = by_rule[i];
        const judged& b = by_normaliser[i];
        check(a.kind == b.kind && a.result.found == b.result.found &&
                  a.result.failed == b.result.failed,
              i);
        check(!a.result.found ||
                  (a.result.record == b.result.record && a.result.field == b.result.field),
              i);
    }
    return 0;
}
