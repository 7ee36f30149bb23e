// SPDX-License-Identifier: Apache-2.0
// An event's result is all that tallyport needs of libauparse's normaliser,
// and the normaliser costs as much as the feed itself: it builds the whole
// subject, action and object of every event, and looks up the user names in
// acct= fields (on an LDAP or SSSD host, a network call for each failed
// login). So the result is found here with the cursor calls, for the shapes
// real events have, and every other shape goes to the normaliser.
//
// Where the normaliser finds the result (measured on libauparse 3.0.9 and
// 4.0.2; how, and how to check a new version: tests/result/README.md):
// - An event of more than one record, or a SYSCALL by itself: the success=
//   of the first SYSCALL record, looked for from that record's syscall= on;
//   an event of several records without a SYSCALL has no result.
// - An AVC or USER_AVC by itself: the first seresult=.
// - Any other record by itself: the first res=. But the normaliser looks for
//   other fields first (ses= for the user-space types, subj= for 1407-1499
//   and more), and one of those after res= hides it; so the rule takes res=
//   as the record's last field, which is where libaudit and the kernel write
//   it, and sends any other place to the normaliser.
// - success= and seresult= read as written; res= too, but a number reads as
//   0 "no", 1 "yes" and anything else "unset".
// - In an ENRICHED record, an interpretation of the same name (in any case)
//   after the 0x1D replaces the field's text.
// So these go to the normaliser, which is then right by definition:
// - TRUSTED_APP by itself (3.0.9 decodes its res= as escaped text, 4.0.2
//   does not), and CONFIG_CHANGE, NETFILTER_CFG, SECCOMP, FEATURE_CHANGE,
//   BPF, ANOM_PROMISCUOUS and ANOM_ABEND by themselves, whose result depends
//   on which other fields they hold and what those say;
// - a res= that is not the last field or holds a number other than 0 and 1,
//   a SYSCALL without a success= after its syscall=, a record whose type
//   does not parse, and an interpretation that may replace the text.
// A lone record that the regrouper closed is judged by itself (see
// stats/lone_record.h).

#include "stats/event_result.h"

#include "stats/lone_record.h"

#include <cstring>
#include <libaudit.h>
#include <string>
#include <strings.h>

namespace {

// Kernel records read "no" (success=no, res=0); records that user-space
// programs write through libaudit read "failed" (res=failed).
bool is_failure(const char* result) {
    return strcmp(result, "no") == 0 || strcmp(result, "failed") == 0;
}

bool goes_to_normaliser_by_itself(int type) {
    switch (type) {
    case AUDIT_TRUSTED_APP:
    case AUDIT_CONFIG_CHANGE:
    case AUDIT_NETFILTER_CFG:
    case AUDIT_SECCOMP:
    case AUDIT_FEATURE_CHANGE:
    case AUDIT_BPF:
    case AUDIT_ANOM_PROMISCUOUS:
    case AUDIT_ANOM_ABEND:
        return true;
    default:
        return false;
    }
}

// Whether the record's interpretations (ENRICHED) may hold one for name.
bool may_be_interpreted(auparse_state_t* au, const char* name) {
    const char* text = auparse_get_record_interpretations(au);
    if (text == nullptr) {
        return false;
    }
    // Anywhere, not just at the start of a name: a match too many costs a
    // call of the normaliser, no more. name is in lower case.
    const size_t len = strlen(name);
    const char first[] = {name[0], static_cast<char>(name[0] - 'a' + 'A'), '\0'};
    for (text = strpbrk(text, first); text != nullptr; text = strpbrk(text + 1, first)) {
        if (strncasecmp(text, name, len) == 0 && text[len] == '=') {
            return true;
        }
    }
    return false;
}

// Moves the cursor on to the field called name in its record; false if
// there is none from the cursor on.
bool next_field_named(auparse_state_t* au, const char* name) {
    do {
        const char* field = auparse_get_field_name(au);
        if (field != nullptr && strcmp(field, name) == 0) {
            return true;
        }
    } while (auparse_next_field(au) > 0);
    return false;
}

// The normaliser's result for the whole event.
event_result ask_normaliser_about_event(auparse_state_t* au) {
    // Each record keeps its own field cursor, and the normaliser searches a
    // record from there on (which is why asking it twice about one event can
    // change its answer). So every record goes back to its first field, as
    // the callback found them.
    if (auparse_first_record(au) > 0) {
        do {
            (void)auparse_first_field(au);
        } while (auparse_next_record(au) > 0);
    }
    (void)auparse_first_record(au);
    event_result r = normaliser_result(au);
    r.normalised = true;
    return r;
}

// The record parser's callback; user_data is where the answer goes, if
// anywhere.
void judge_record(auparse_state_t* au, auparse_cb_event_t kind, void* user_data) {
    if (kind == AUPARSE_CB_EVENT_READY && user_data != nullptr) {
        *static_cast<event_result*>(user_data) = normaliser_result(au);
    }
}

// The normaliser's result for the event's first record as an event of its
// own, by record_parser.
event_result ask_normaliser_about_record(auparse_state_t* au, auparse_state_t* record_parser) {
    (void)auparse_first_record(au);
    const char* text = auparse_get_record_text(au);
    const char* interpretations = auparse_get_record_interpretations(au);
    std::string line = text != nullptr ? text : "";
    if (interpretations != nullptr) {
        line += '\x1d';
        line += interpretations;
    }
    line += '\n';
    event_result r;
    if (record_parser != nullptr) {
        // The answer comes back into r, and the parser is left pointing
        // nowhere.
        auparse_add_callback(record_parser, judge_record, &r, nullptr);
        (void)auparse_feed(record_parser, line.data(), line.size());
        (void)auparse_flush_feed(record_parser);
        auparse_add_callback(record_parser, judge_record, nullptr, nullptr);
    }
    r.normalised = true;
    return r;
}

// by_itself: the first record is judged as an event of its own, by
// record_parser.
event_result ask_normaliser(auparse_state_t* au, auparse_state_t* record_parser, bool by_itself) {
    return by_itself ? ask_normaliser_about_record(au, record_parser)
                     : ask_normaliser_about_event(au);
}

// The result field is under the cursor and reads text; name is its name,
// numbered: a number reads as res= reads it.
event_result read_result(auparse_state_t* au, const char* name, const char* text, bool numbered,
                         auparse_state_t* record_parser, bool by_itself) {
    if (may_be_interpreted(au, name)) {
        return ask_normaliser(au, record_parser, by_itself);
    }
    event_result r;
    if (numbered && text[0] >= '0' && text[0] <= '9') {
        if (strcmp(text, "0") != 0 && strcmp(text, "1") != 0) {
            return ask_normaliser(au, record_parser, by_itself);
        }
        r.failed = text[0] == '0';
    } else {
        r.failed = is_failure(text);
    }
    r.found = true;
    r.record = auparse_get_record_num(au);
    r.field = auparse_get_field_num(au);
    return r;
}

// An event of several records, or a SYSCALL by itself: the success= of its
// first SYSCALL record. The cursor is on the first record, of first_type.
event_result syscall_result(auparse_state_t* au, int first_type) {
    for (int type = first_type; type != AUDIT_SYSCALL;) {
        if (auparse_next_record(au) <= 0) {
            return {};
        }
        type = auparse_get_type(au);
        // A record whose type did not parse ends 4.0.2's search.
        if (type <= 0) {
            return ask_normaliser_about_event(au);
        }
    }
    // The normaliser looks for success= after syscall=, and in real records
    // it follows at once.
    (void)auparse_first_field(au);
    if (!next_field_named(au, "syscall") || !next_field_named(au, "success")) {
        return ask_normaliser_about_event(au);
    }
    const char* text = auparse_get_field_str(au);
    if (text == nullptr) {
        return ask_normaliser_about_event(au);
    }
    return read_result(au, "success", text, false, nullptr, false);
}

// The first record, of type, by itself: its seresult= or its res=. The
// cursor is on it.
event_result record_result(auparse_state_t* au, int type, auparse_state_t* record_parser,
                           bool by_itself) {
    if (goes_to_normaliser_by_itself(type)) {
        return ask_normaliser(au, record_parser, by_itself);
    }
    const bool avc = type == AUDIT_AVC || type == AUDIT_USER_AVC;
    const char* name = avc ? "seresult" : "res";
    // The search goes on into later records, and an EOE after a lone record
    // the regrouper closed has no fields, unless it is made up: then it must
    // not lend the record a result.
    const char* text = auparse_find_field(au, name);
    if (text == nullptr || auparse_get_record_num(au) != 0) {
        return {};
    }
    if (!avc && auparse_get_field_num(au) + 1 != auparse_get_num_fields(au)) {
        return ask_normaliser(au, record_parser, by_itself);
    }
    return read_result(au, name, text, !avc, record_parser, by_itself);
}

} // namespace

// Made with the classifier's parser, before privileges go: libauparse reads
// the daemon's configuration file whenever a parser is made.
auparse_state_t* create_result_parser() {
    auparse_state_t* record_parser = auparse_init(AUSOURCE_FEED, nullptr);
    if (record_parser != nullptr) {
        auparse_add_callback(record_parser, judge_record, nullptr, nullptr);
    }
    return record_parser;
}

void destroy_result_parser(auparse_state_t* record_parser) {
    if (record_parser != nullptr) {
        auparse_destroy(record_parser);
    }
}

event_result find_result(auparse_state_t* au, auparse_state_t* record_parser) {
    if (auparse_first_record(au) <= 0) {
        return ask_normaliser_about_event(au);
    }
    const int type = auparse_get_type(au);
    if (type <= 0) {
        return ask_normaliser_about_event(au);
    }
    if (is_closed_lone_record(au)) {
        return record_result(au, type, record_parser, true);
    }
    if (type == AUDIT_SYSCALL || auparse_get_num_records(au) > 1) {
        return syscall_result(au, type);
    }
    return record_result(au, type, record_parser, false);
}

event_result normaliser_result(auparse_state_t* au) {
    event_result r;
    (void)auparse_normalize(au, NORM_OPT_NO_ATTRS);
    // Without a results field the cursor stays on some other field, whose
    // text must not be mistaken for a result.
    if (auparse_normalize_get_results(au) != 1) {
        return r;
    }
    r.record = auparse_get_record_num(au);
    r.field = auparse_get_field_num(au);
    const char* text = auparse_interpret_field(au);
    if (text != nullptr) {
        r.found = true;
        r.failed = is_failure(text);
    }
    return r;
}
