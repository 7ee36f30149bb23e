// SPDX-License-Identifier: Apache-2.0
// Why this exists: libauparse's feed costs time in proportion to the number
// of events it holds, and it holds every event that has started but not
// finished, together with the finished events queued behind them. Records
// normally arrive event by event, so it holds one or two. But when the
// kernel's backlog is full, a process waits between the records of its own
// event and the records of thousands of other events land in between; the
// feed then costs twenty times more per event (timed on a captured flood:
// ~60 us against ~3 us), the plugin falls behind, and the daemon's queue and
// the kernel's backlog stay full.
//
// So records are held here, grouped by their event's node and
// msg=audit(SECONDS.MILLIS:SERIAL) stamp, until the event is complete: its
// EOE record, or a record of a type that libauparse completes at once. Then
// the whole event goes to libauparse in one piece. libauparse sees each
// event's records in the order they came; only records of different events
// are reordered, and it groups records by their stamp, so the events and
// counts are those of feeding the stream as read. The two places where
// libauparse itself looks across events are kept intact by releasing held
// events early enough: it completes an unfinished event once a record
// stamped 5 s later arrives (anything stamped 2 s before the newest stamp is
// handed over first, and a line that comes later than that, or has no stamp
// we can read, goes through after everything held), and its ageing at
// the tick completes events stamped 5 s before the wall clock (anything held
// 2 s, or stamped 2 s ago, is handed over just before). Memory is bounded:
// past a thousand events or 4 MiB the oldest event is handed over
// unfinished, which is correct, if slower (a flood from a few processes
// keeps a handful open; bench/flood/feedtime shows a hundred open at once
// cost nothing more).

#include "stats/regrouper.h"

#include "stats/lone_record.h"
#include "stats/record_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <libaudit.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t max_held_events = 1024;
constexpr size_t max_held_bytes = size_t{4} * 1024 * 1024;
// A line longer than this (the daemon's lines are below 9 KB raw, somewhat
// more enriched) is not held: it goes straight through as it comes.
constexpr size_t max_line_bytes = size_t{64} * 1024;
constexpr time_t hold_seconds = 2;

struct held_event {
    event_key key;
    time_t stamp = 0;    // SECONDS of the stamp
    time_t since = 0;    // wall clock when its first record came
    std::string records; // its lines as they came, each with its line feed
    bool lone = false;   // a lone record (see stats/lone_record.h)
};

std::vector<held_event> held; // oldest first
size_t held_bytes = 0;
// Within a chunk, bytes bound for libauparse in the order they came are
// gathered into one run and fed as one piece, and the newest held event's
// latest records stay where they are in the chunk until they must be
// copied, so an event that arrives whole is fed without a copy. Both point
// into the current chunk only, and are empty between chunks.
const char* direct_begin = nullptr; // the run not yet fed
const char* direct_end = nullptr;
const char* tail_begin = nullptr; // held.back()'s records continue here
const char* tail_end = nullptr;
std::string spare;         // a released event's buffer, kept for the next
std::string partial;       // the start of a line whose end has not come yet
bool passing_line = false; // the rest of an over-long line goes straight through
time_t newest_stamp = 0;
event_key line_key; // reused for every line, to spare an allocation

// The types libauparse makes an event of as soon as their record comes:
// from AUDIT_GET to AUDIT_LAST_DAEMON (the kernel's commands, user space's
// messages and the daemon's own) but for the two that may be lone (see
// stats/lone_record.h), PROCTITLE, NetLabel's, AUDIT_KERNEL, and from the
// anomalies to the last user-space message. Measured, for every type
// libaudit names, by feeding a record by itself and then the same record
// followed by a SYSCALL of its stamp: on 3.0.9 these and USER and LOGIN; on
// 4.0.2 these and no others. When a new library version comes, measure
// again and run the regrouping tests.
bool completes_at_once(int type) {
    return (type >= AUDIT_GET && type <= AUDIT_LAST_DAEMON && !may_be_lone(type)) ||
           type == AUDIT_PROCTITLE ||
           (type >= AUDIT_MAC_UNLBL_ALLOW && type <= AUDIT_MAC_CALIPSO_DEL) ||
           type == AUDIT_KERNEL || (type >= AUDIT_FIRST_ANOM_MSG && type <= AUDIT_LAST_USER_MSG2);
}

void flush_direct(auparse_state_t* au) {
    const char* const begin = direct_begin;
    const char* const end = direct_end;
    // Emptied first, as the feed calls the event callback.
    direct_begin = direct_end = nullptr;
    if (begin != end) {
        (void)auparse_feed(au, begin, end - begin);
    }
}

// Feeds text after everything fed or gathered before it; in_chunk says it
// lies in the current chunk, so it may join the run.
void feed(auparse_state_t* au, const char* text, size_t len, bool in_chunk) {
    if (in_chunk && direct_begin != nullptr && text == direct_end) {
        direct_end = text + len;
        return;
    }
    flush_direct(au);
    if (in_chunk) {
        direct_begin = text;
        direct_end = text + len;
    } else {
        (void)auparse_feed(au, text, len);
    }
}

// Copies the newest event's records out of the chunk into its own buffer.
void settle_tail() {
    if (tail_begin != nullptr) {
        held.back().records.append(tail_begin, tail_end - tail_begin);
        tail_begin = tail_end = nullptr;
    }
}

void append(std::vector<held_event>::iterator event, std::string_view line, bool in_chunk) {
    held_bytes += line.size();
    if (in_chunk && event == std::prev(held.end())) {
        if (tail_begin != nullptr && tail_end != line.data()) {
            settle_tail();
        }
        if (tail_begin == nullptr) {
            tail_begin = line.data();
        }
        tail_end = line.data() + line.size();
    } else {
        if (event == std::prev(held.end())) {
            settle_tail();
        }
        event->records.append(line);
    }
}

// The EOE that ends a held event for libauparse.
std::string end_of(const event_key& key) {
    char stamp[96];
    (void)snprintf(stamp, sizeof stamp, "type=EOE msg=audit(%lld.%03lld:%lld): \n", key.seconds,
                   key.millis, key.serial);
    return key.node.empty() ? stamp : "node=" + key.node + " " + stamp;
}

void release(auparse_state_t* au, std::vector<held_event>::iterator event) {
    const std::string eoe = event->lone ? end_of(event->key) : std::string();
    const char* in_chunk_begin = nullptr;
    const char* in_chunk_end = nullptr;
    if (event == std::prev(held.end())) {
        std::swap(in_chunk_begin, tail_begin);
        std::swap(in_chunk_end, tail_end);
    }
    held_bytes -= event->records.size() + (in_chunk_end - in_chunk_begin);
    // Moved out first: the feed calls the event callback, and the vector
    // must be consistent whatever happens there.
    std::string records = std::move(event->records);
    held.erase(event);
    if (!records.empty()) {
        feed(au, records.data(), records.size(), false);
    }
    if (in_chunk_begin != nullptr) {
        feed(au, in_chunk_begin, in_chunk_end - in_chunk_begin, true);
    }
    if (!eoe.empty()) {
        feed(au, eoe.data(), eoe.size(), false);
    }
    if (records.capacity() <= max_line_bytes) {
        records.clear();
        spare = std::move(records);
    }
}

// Hands over, oldest first, every held event for which due(event) holds.
template <typename Due> void release_if(auparse_state_t* au, Due due) {
    for (auto event = held.begin(); event != held.end();) {
        if (due(*event)) {
            const auto offset = event - held.begin();
            release(au, event);
            event = held.begin() + offset;
        } else {
            ++event;
        }
    }
}

void release_stamped_before(auparse_state_t* au, time_t cutoff) {
    release_if(au, [cutoff](const held_event& e) { return e.stamp <= cutoff; });
}

void release_everything_held(auparse_state_t* au) {
    while (!held.empty()) {
        release(au, held.begin());
    }
}

// Hands over a line that cannot wait with the rest: everything held came
// before it, so that goes first, and libauparse sees it in its place.
void pass_through(auparse_state_t* au, std::string_view line, bool in_chunk) {
    release_everything_held(au);
    feed(au, line.data(), line.size(), in_chunk);
}

// in_chunk: line lies in the current chunk (it was not pieced together).
void take_line(auparse_state_t* au, std::string_view line, bool in_chunk, time_t now) {
    int type = -1;
    if (!read_record_line(line, line_key, type)) {
        // libauparse may still read a stamp here, in its own way.
        pass_through(au, line, in_chunk);
        return;
    }
    const auto stamp = static_cast<time_t>(line_key.seconds);
    if (stamp > newest_stamp) {
        newest_stamp = stamp;
        release_stamped_before(au, newest_stamp - hold_seconds);
    }
    if (stamp + hold_seconds <= newest_stamp) {
        // A straggler: what was held of its event has gone already, and its
        // event may be waiting in libauparse, which must first see the newer
        // stamps that came before this line, as they may complete it.
        pass_through(au, line, in_chunk);
        return;
    }

    // The event a record belongs to is nearly always among the newest.
    const auto newest_first = std::find_if(held.rbegin(), held.rend(), [](const held_event& e) {
        return same_event(e.key, line_key);
    });
    auto event = newest_first == held.rend() ? held.end() : std::prev(newest_first.base());

    if (type == AUDIT_EOE || completes_at_once(type)) {
        if (event == held.end()) {
            feed(au, line.data(), line.size(), in_chunk);
        } else {
            append(event, line, in_chunk);
            event->lone = false; // its own end has come
            release(au, event);
        }
        return;
    }

    if (event == held.end()) {
        settle_tail();
        held.push_back(held_event{line_key, stamp, now, std::move(spare), may_be_lone(type)});
        spare.clear();
        event = std::prev(held.end());
    } else {
        event->lone = false;
    }
    append(event, line, in_chunk);
    while (held.size() > max_held_events || held_bytes > max_held_bytes) {
        release(au, held.begin());
    }
}

} // namespace

void regroup_chunk(auparse_state_t* au, const char* data, size_t len, time_t now) {
    const char* p = data;
    const char* const end = data + len;
    while (p < end) {
        const auto* newline = static_cast<const char*>(memchr(p, '\n', end - p));
        const size_t n = newline != nullptr ? newline + 1 - p : end - p;
        if (passing_line) {
            feed(au, p, n, true);
            passing_line = newline == nullptr;
        } else if (newline == nullptr) {
            partial.append(p, n);
            if (partial.size() > max_line_bytes) {
                // libauparse now holds the start of this line, so nothing
                // else may be fed until its end has gone through too.
                release_everything_held(au);
                feed(au, partial.data(), partial.size(), false);
                partial.clear();
                passing_line = true;
            }
        } else {
            std::string_view whole(p, n);
            const bool in_chunk = partial.empty();
            if (!in_chunk) {
                partial.append(p, n);
                whole = partial;
            }
            if (whole.size() > max_line_bytes) {
                pass_through(au, whole, in_chunk);
            } else {
                take_line(au, whole, in_chunk, now);
            }
            partial.clear();
        }
        p += n;
    }
    settle_tail();
    flush_direct(au);
}

void release_old_events(auparse_state_t* au, time_t now) {
    release_if(au, [now](const held_event& e) {
        return e.since + hold_seconds <= now || e.stamp + hold_seconds <= now || e.lone;
    });
}

void release_all_events(auparse_state_t* au) {
    release_everything_held(au);
    if (!partial.empty()) {
        (void)auparse_feed(au, partial.data(), partial.size());
        partial.clear();
        passing_line = true;
    }
}

void discard_held_events() {
    held.clear();
    direct_begin = direct_end = tail_begin = tail_end = nullptr;
    held_bytes = 0;
    partial.clear();
    passing_line = false;
    newest_stamp = 0;
}

size_t held_event_count() {
    return held.size();
}
