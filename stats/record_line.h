// SPDX-License-Identifier: Apache-2.0
// One line of audit record text as the regrouper sees it: which event it
// belongs to and what type of record it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// An event is known by its node and its msg=audit(SECONDS.MILLIS:SERIAL).
struct event_key {
    std::string node;
    long long seconds = 0;
    long long millis = 0;
    long long serial = 0;
};

bool same_event(const event_key& a, const event_key& b);

// What read_record_line remembers from one line to the next of a stream, to
// spare work; it changes no answer. libaudit's name lookup costs more than
// all the rest of a line's work, and a stream has few names, so the names
// seen are kept in a small table, looked for in the few slots after one
// picked by a name's length and letters (when those are all taken, the
// first is replaced). And most lines carry the stamp of the line before,
// most of the rest that of the event before but for the serial, so the
// stamp text last read is kept with what it read as.
struct line_reader {
    struct known_type {
        char name[32] = {};
        size_t size = 0; // 0: an empty slot
        int type = -1;
        bool plain = false; // holds no '(', so no stamp either
    };
    known_type types[64];
    struct {
        char text[64] = {}; // ending with its ')'
        size_t size = 0;
        size_t serial_at = 0; // where the serial starts in text
        long long seconds = 0;
        long long millis = 0;
        long long serial = 0;
    } last_stamp;
};

// Finds the event key and record type (-1 when libaudit knows no such name)
// of one line. False for a line that is no record: one that does not start
// with type= and a name (after its node=, if any), or has no well-formed
// stamp.
bool read_record_line(line_reader& reader, std::string_view line, event_key& key, int& type);
