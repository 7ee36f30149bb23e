// SPDX-License-Identifier: Apache-2.0
// Times libauparse's feed, as a black box, on the same events in different
// orders: as the daemon delivered them, regrouped by stats/regrouper.cpp,
// event by event, and with every tenth event kept open (all its records but
// the first moved later by a given number of records), to show what the
// feed's cost follows.
//
// usage: feedtime STREAM-FILE [DELAY ...]
// Build: c++ -O2 -std=c++17 -I. bench/flood/feedtime.cpp stats/regrouper.cpp stats/record_line.cpp
// stats/lone_record.cpp -lauparse -laudit

#include "stats/regrouper.h"

#include <auparse.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <libaudit.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

long events = 0;

void count(auparse_state_t* /*au*/, auparse_cb_event_t kind, void* /*user_data*/) {
    if (kind == AUPARSE_CB_EVENT_READY) {
        ++events;
    }
}

// Feeds text in reads of the drain's size; returns microseconds per event.
double time_feed(const std::string& text, bool regroup) {
    auparse_state_t* au = auparse_init(AUSOURCE_FEED, nullptr);
    (void)auparse_set_eoe_timeout(5);
    auparse_add_callback(au, count, nullptr, nullptr);
    regrouper g;
    events = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < text.size(); at += MAX_AUDIT_MESSAGE_LENGTH) {
        const size_t len = std::min<size_t>(MAX_AUDIT_MESSAGE_LENGTH, text.size() - at);
        if (regroup) {
            regroup_chunk(g, au, text.data() + at, len);
        } else {
            (void)auparse_feed(au, text.data() + at, len);
        }
    }
    if (regroup) {
        release_all_events(g, au);
    }
    (void)auparse_flush_feed(au);
    const auto took = std::chrono::steady_clock::now() - start;
    auparse_destroy(au);
    discard_held_events(g);
    return std::chrono::duration<double, std::micro>(took).count() / static_cast<double>(events);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line + "\n");
    }
    return lines;
}

std::string stamp_of(const std::string& line) {
    const size_t at = line.find("msg=audit(");
    return at == std::string::npos ? "" : line.substr(at, line.find(')', at) - at);
}

// Every event's records together, events in order of their first record.
std::vector<std::vector<std::string>> by_event(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> grouped;
    std::map<std::string, size_t> index;
    for (const std::string& line : lines) {
        const auto [it, fresh] = index.emplace(stamp_of(line), grouped.size());
        if (fresh) {
            grouped.emplace_back();
        }
        grouped[it->second].push_back(line);
    }
    return grouped;
}

std::string joined(const std::vector<std::vector<std::string>>& grouped) {
    std::string text;
    for (const auto& event : grouped) {
        for (const std::string& line : event) {
            text += line;
        }
    }
    return text;
}

// All records but the first of every tenth event moved `delay` records later.
std::string delayed(const std::vector<std::vector<std::string>>& grouped, size_t delay) {
    std::vector<std::string> lines;
    std::multimap<size_t, std::string> later;
    size_t n = 0;
    for (const auto& event : grouped) {
        for (size_t r = 0; r < event.size(); ++r) {
            if (n % 10 == 0 && r > 0) {
                later.emplace(lines.size() + delay, event[r]);
            } else {
                lines.push_back(event[r]);
            }
            while (!later.empty() && later.begin()->first <= lines.size()) {
                lines.push_back(later.begin()->second);
                later.erase(later.begin());
            }
        }
        ++n;
    }
    for (const auto& [at, line] : later) {
        lines.push_back(line);
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line;
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: feedtime STREAM-FILE [DELAY ...]\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string stream = buf.str();
    const auto grouped = by_event(split_lines(stream));
    const std::string in_order = joined(grouped);

    printf("%-34s %10s %8s\n", "input", "us/event", "events");
    const double as_read = time_feed(stream, false);
    printf("%-34s %10.2f %8ld\n", "as delivered", as_read, events);
    const double regrouped = time_feed(stream, true);
    printf("%-34s %10.2f %8ld\n", "as delivered, regrouped", regrouped, events);
    const double ordered = time_feed(in_order, false);
    printf("%-34s %10.2f %8ld\n", "event by event", ordered, events);
    for (int i = 2; i < argc; ++i) {
        const size_t delay = strtoul(argv[i], nullptr, 10);
        const std::string text = delayed(grouped, delay);
        char name[64];
        snprintf(name, sizeof name, "every 10th open for %zu records", delay);
        const double slow = time_feed(text, false);
        printf("%-34s %10.2f %8ld\n", name, slow, events);
        const double fixed = time_feed(text, true);
        snprintf(name, sizeof name, "  the same, regrouped");
        printf("%-34s %10.2f %8ld\n", name, fixed, events);
    }
    return 0;
}
