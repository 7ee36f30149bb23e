// SPDX-License-Identifier: Apache-2.0
// An event's result is all that tallyport needs of libauparse's normaliser,
// and the normaliser costs as much as the feed itself: it builds the whole
// subject, action and object of every event, and looks up the user names in
// acct= fields (on an LDAP or SSSD host, a network call for each failed
// login). So the result is found here with the cursor calls alone, for the
// shapes real events have, and every other shape goes to the normaliser.
//
// The rule was measured, through the public API only, on libauparse 3.0.9
// and 4.0.2 (the same on both but for TRUSTED_APP): every type from 1000 to
// 2999, named or not, alone and in events of several records, with each of
// some 170 field names (libaudit's own and those real records carry) before
// and after the result field, with some 90 op= values and odd values in 46
// fields, and result values of every form; then by fuzzing the two ways
// against each other (fuzz/result_rule). What the normaliser does there:
// - An event of more than one record, or a lone SYSCALL: the success= of
//   the first SYSCALL record, looked for from that record's syscall= on; an
//   event of several records without a SYSCALL has no result. libauparse
//   4.0 makes one event of a LOGIN or USER record and the SYSCALL of the
//   call that wrote it, so there the SYSCALL decides too.
// - A lone AVC or USER_AVC: the first seresult=.
// - Any other lone record: the first res=. But the normaliser looks for
//   other fields first (ses= for the user-space types, subj= for 1407-1499
//   and more), and one of those after res= hides it; so the rule takes res=
//   only as the record's last field, which is where libaudit and the kernel
//   write it.
// - success= and seresult= read as written; res= too, but a number reads as
//   0 "no", 1 "yes" and anything else "unset".
// - In an ENRICHED record, an interpretation of the same name (in any case)
//   after the 0x1D replaces the field's text.
// So these go to the normaliser, which is then right by definition:
// - lone TRUSTED_APP (3.0.9 decodes its res= as escaped text, 4.0.2 does
//   not), and lone CONFIG_CHANGE, NETFILTER_CFG, SECCOMP, FEATURE_CHANGE,
//   BPF, ANOM_PROMISCUOUS and ANOM_ABEND, whose result depends on which
//   other fields they hold and what those say (SECCOMP's is its code=;
//   ANOM_ABEND has one only with a sig=; CONFIG_CHANGE with op=add_rule or
//   remove_rule has none when its key= is the kernel's (null));
// - a res= that is not the last field or holds a number other than 0 and 1,
//   a SYSCALL without a success= after its syscall=, a record whose type
//   does not parse, and an interpretation that may replace the text.
// One shape is judged otherwise, on purpose: libauparse 4.0 keeps an event's
// EOE as its last record (3.0.9 drops it), and the regrouper ends a lone USER
// or LOGIN record with an EOE of its own (see stats/regrouper.cpp), where the
// feed as read would have completed the record alone, by ageing. So an event
// of a USER or LOGIN record and an EOE is judged as the record alone, and
// where the rule would ask the normaliser, it asks it about the record alone.
// The kernel ends an event with an EOE only after the records of its system
// call, so the shape comes from the regrouper alone.
// tests/result runs both ways over every event of the captured and
// generated streams and a sweep of those shapes. When a new libauparse
// version comes, run it there (and fuzz/run); where it fails, measure the
// shape the same way and either teach it to the rule or send it to the
// normaliser.

#include "stats/event_result.h"

#include <cstring>
#include <libaudit.h>
#include <string>
#include <strings.h>

namespace {

// Judges records alone (see ends_with_our_eoe). Made with the classifier's
// parser, before privileges go: libauparse reads the daemon's configuration
// file whenever a parser is made.
auparse_state_t* record_parser = nullptr;
event_result record_result;

// Kernel records read "no" (success=no, res=0); records that user-space
// programs write through libaudit read "failed" (res=failed).
bool is_failure(const char* result) {
    return strcmp(result, "no") == 0 || strcmp(result, "failed") == 0;
}

bool goes_to_normaliser_alone(int type) {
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
    // Anywhere, not only at the start of a name: a match too many only
    // costs a call of the normaliser. name is in lower case.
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

event_result ask_normaliser(auparse_state_t* au) {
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

void judge_record(auparse_state_t* au, auparse_cb_event_t kind, void* /*user_data*/) {
    if (kind == AUPARSE_CB_EVENT_READY) {
        record_result = normaliser_result(au);
    }
}

// The normaliser's result for the event's first record as an event by itself.
event_result ask_normaliser_about_record(auparse_state_t* au) {
    (void)auparse_first_record(au);
    const char* text = auparse_get_record_text(au);
    const char* interpretations = auparse_get_record_interpretations(au);
    std::string line = text != nullptr ? text : "";
    if (interpretations != nullptr) {
        line += '\x1d';
        line += interpretations;
    }
    line += '\n';
    record_result = event_result();
    if (record_parser != nullptr) {
        (void)auparse_feed(record_parser, line.data(), line.size());
        (void)auparse_flush_feed(record_parser);
    }
    event_result r = record_result;
    r.normalised = true;
    return r;
}

// A USER or LOGIN record and an EOE, the shape the regrouper makes of a lone
// one on libauparse 4.0. Leaves the cursor on the first record.
bool ends_with_our_eoe(auparse_state_t* au, int first_type) {
    if ((first_type != AUDIT_USER && first_type != AUDIT_LOGIN) ||
        auparse_get_num_records(au) != 2) {
        return false;
    }
    const bool eoe = auparse_next_record(au) > 0 && auparse_get_type(au) == AUDIT_EOE;
    (void)auparse_first_record(au);
    return eoe;
}

} // namespace

bool create_result_parser() {
    record_parser = auparse_init(AUSOURCE_FEED, nullptr);
    if (record_parser == nullptr) {
        return false;
    }
    auparse_add_callback(record_parser, judge_record, nullptr, nullptr);
    return true;
}

void destroy_result_parser() {
    if (record_parser != nullptr) {
        auparse_destroy(record_parser);
        record_parser = nullptr;
    }
}

event_result find_result(auparse_state_t* au) {
    event_result r;
    if (auparse_first_record(au) <= 0) {
        return ask_normaliser(au);
    }
    const int first_type = auparse_get_type(au);
    if (first_type <= 0) {
        return ask_normaliser(au);
    }
    const bool ours = ends_with_our_eoe(au, first_type);
    const auto ask = ours ? ask_normaliser_about_record : ask_normaliser;
    const char* name = "res";
    bool res = true; // res= reads numbers its own way
    const char* text = nullptr;
    if (first_type == AUDIT_SYSCALL || (auparse_get_num_records(au) > 1 && !ours)) {
        int type = first_type;
        while (type != AUDIT_SYSCALL) {
            if (auparse_next_record(au) <= 0) {
                return r;
            }
            type = auparse_get_type(au);
            // A record whose type did not parse ends 4.0.2's search.
            if (type <= 0) {
                return ask_normaliser(au);
            }
        }
        // The normaliser looks for success= after syscall=, and in real
        // records it follows at once.
        (void)auparse_first_field(au);
        if (!next_field_named(au, "syscall") || !next_field_named(au, "success")) {
            return ask_normaliser(au);
        }
        name = "success";
        res = false;
        text = auparse_get_field_str(au);
        if (text == nullptr) {
            return ask_normaliser(au);
        }
    } else {
        if (goes_to_normaliser_alone(first_type)) {
            return ask(au);
        }
        if (first_type == AUDIT_AVC || first_type == AUDIT_USER_AVC) {
            name = "seresult";
            res = false;
        }
        // The search goes on into later records, and an EOE after a
        // record the regrouper closed has no fields, unless it is made up:
        // then it must not lend the record a result.
        text = auparse_find_field(au, name);
        if (text == nullptr || auparse_get_record_num(au) != 0) {
            return r;
        }
        if (res && auparse_get_field_num(au) + 1 != auparse_get_num_fields(au)) {
            return ask(au);
        }
    }
    if (may_be_interpreted(au, name)) {
        return ask(au);
    }
    if (res && text[0] >= '0' && text[0] <= '9') {
        if (strcmp(text, "0") != 0 && strcmp(text, "1") != 0) {
            return ask(au);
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
