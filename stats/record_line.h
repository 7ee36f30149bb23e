// SPDX-License-Identifier: Apache-2.0
// One line of audit record text as the regrouper sees it: which event it
// belongs to and what type of record it is.
#pragma once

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

// Finds the event key and record type (-1 when libaudit knows no such name)
// of one line. False for a line without a well-formed stamp.
bool read_record_line(std::string_view line, event_key& key, int& type);
