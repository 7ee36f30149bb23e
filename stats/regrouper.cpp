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
// events early enough. It completes an unfinished event once a record stamped
// its end-of-event time-out later arrives (5 s, as the classifier sets it; by
// SECONDS alone, and whatever the nodes of the two: measured on 3.0.9 and
// 4.0.2). So anything stamped 2 s before the newest stamp of its node, or 5 s
// before the newest of any node, is handed over first, and a line that comes
// later than that goes through after everything held. Per node, because the
// hosts whose records a daemon receives keep clocks of their own, a second or
// two apart, and judged against the newest of all, the lines of the one behind
// would all go through; on 4.0 a lone record among them then holds back every
// event behind it (stats/lone_record.h). Across nodes no earlier than
// libauparse itself: a host 5 s behind has its events split there as read. A
// newest stamp ahead (one record stamped ahead, or a clock set back) would
// make every line after it late; so one that no line has come within reach of
// for 3 s of wall clock gives way, once everything held is handed over, to the
// stamp of the line that finds it so. Lines that are merely late come among
// others on time, which keep it standing. Its ageing at the tick completes
// events stamped 5 s before the wall clock, whatever their node (anything held
// 2 s, or stamped 2 s ago, is handed over just before). Memory is bounded:
// past a thousand events or 4 MiB the oldest event is handed over unfinished,
// which is correct, if slower (a flood from a few processes keeps a handful
// open; bench/flood/feedtime shows a hundred open at once cost nothing more).
//
// libauparse in turn is left at most two thousand events handed over
// unfinished that have neither ended nor aged; past that the oldest is closed
// with an EOE of our own, for it would complete thousands in one call that
// takes seconds. Events that never end reach that under a flood, and count as
// they would have, only sooner; other events reach it only when more than
// three thousand are open at once, or two thousand for over two seconds (then
// all are handed over), and then a record of an event that comes after it was
// closed makes an event of its own.
//
// What is no record is dropped here, so that whatever comes in, libauparse
// costs what the records cost. A line without a type and a stamp we can
// read is none: libauparse 3.0.9 would keep about 1.2 kB of many such lines
// for as long as it runs, and make events of some. Nor is a line longer than any the
// kernel or the daemon writes: libauparse holds a line until its line feed,
// at a cost that grows with the square of its length.

#include "stats/regrouper.h"

#include "stats/lone_record.h"
#include "stats/record_line.h"

#include <algorithm>
#include <cstdint>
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
// more enriched) is no record: it is dropped whole, as it comes.
constexpr size_t max_line_bytes = size_t{64} * 1024;
constexpr time_t hold_seconds = 2;
constexpr time_t stale_seconds = 3;
// How many events handed over unfinished libauparse may hold before the
// oldest is closed: it completes events in bulk, in single calls whose time
// grows with their number, so that under a flood of events that never end
// one such call, not ours to bound, made ticks seconds late.
constexpr size_t max_handed_open = 2048;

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

void flush_direct(regrouper& g, auparse_state_t* au) {
    const char* const begin = g.direct_begin;
    const char* const end = g.direct_end;
    // Emptied first, as the feed calls the event callback.
    g.direct_begin = g.direct_end = nullptr;
    if (begin != end) {
        (void)auparse_feed(au, begin, end - begin);
    }
}

// Feeds text after everything fed or gathered before it; in_chunk says it
// lies in the current chunk, so it may join the run.
void feed(regrouper& g, auparse_state_t* au, const char* text, size_t len, bool in_chunk) {
    if (in_chunk && g.direct_begin != nullptr && text == g.direct_end) {
        g.direct_end = text + len;
        return;
    }
    flush_direct(g, au);
    if (in_chunk) {
        g.direct_begin = text;
        g.direct_end = text + len;
    } else {
        (void)auparse_feed(au, text, len);
    }
}

// Copies the newest event's records out of the chunk into its own buffer.
void settle_tail(regrouper& g) {
    if (g.tail_begin != nullptr) {
        g.held.back().records.append(g.tail_begin, g.tail_end - g.tail_begin);
        g.tail_begin = g.tail_end = nullptr;
    }
}

void append(regrouper& g, std::vector<held_event>::iterator event, std::string_view line,
            bool in_chunk) {
    g.held_bytes += line.size();
    if (in_chunk && event == std::prev(g.held.end())) {
        if (g.tail_begin != nullptr && g.tail_end != line.data()) {
            settle_tail(g);
        }
        if (g.tail_begin == nullptr) {
            g.tail_begin = line.data();
        }
        g.tail_end = line.data() + line.size();
    } else {
        if (event == std::prev(g.held.end())) {
            settle_tail(g);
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

// Notes an event handed over unfinished, and closes the oldest of those past
// max_handed_open.
void note_handed_open(regrouper& g, auparse_state_t* au, event_key key) {
    g.handed_open.push_back(std::move(key));
    if (g.handed_open.size() > max_handed_open) {
        const std::string eoe = end_of(g.handed_open.front());
        g.handed_open.pop_front();
        feed(g, au, eoe.data(), eoe.size(), false);
    }
}

void release(regrouper& g, auparse_state_t* au, std::vector<held_event>::iterator event) {
    const std::string eoe = event->lone ? end_of(event->key) : std::string();
    const bool ended = event->ended;
    event_key key = std::move(event->key);
    const char* in_chunk_begin = nullptr;
    const char* in_chunk_end = nullptr;
    if (event == std::prev(g.held.end())) {
        std::swap(in_chunk_begin, g.tail_begin);
        std::swap(in_chunk_end, g.tail_end);
    }
    g.held_bytes -= event->records.size() + (in_chunk_end - in_chunk_begin);
    // Moved out first: the feed calls the event callback, and the vector
    // must be consistent whatever happens there.
    std::string records = std::move(event->records);
    g.held.erase(event);
    if (!records.empty()) {
        feed(g, au, records.data(), records.size(), false);
    }
    if (in_chunk_begin != nullptr) {
        feed(g, au, in_chunk_begin, in_chunk_end - in_chunk_begin, true);
    }
    if (!eoe.empty()) {
        feed(g, au, eoe.data(), eoe.size(), false);
    } else if (!ended) {
        note_handed_open(g, au, std::move(key));
    }
    if (records.capacity() <= max_line_bytes) {
        records.clear();
        g.spare = std::move(records);
    }
}

// An event handed over unfinished has come to its end in libauparse.
void forget_handed_open(regrouper& g, const event_key& key) {
    const auto newest_first =
        std::find_if(g.handed_open.rbegin(), g.handed_open.rend(),
                     [&key](const event_key& open) { return same_event(open, key); });
    if (newest_first != g.handed_open.rend()) {
        g.handed_open.erase(std::prev(newest_first.base()));
    }
}

// Hands over, oldest first, every held event for which due(event) holds.
template <typename Due> void release_if(regrouper& g, auparse_state_t* au, Due due) {
    for (auto event = g.held.begin(); event != g.held.end();) {
        if (due(*event)) {
            const auto offset = event - g.held.begin();
            release(g, au, event);
            event = g.held.begin() + offset;
        } else {
            ++event;
        }
    }
}

// Of node's events, or of every node's when node is null.
void release_stamped_before(regrouper& g, auparse_state_t* au, const std::string* node,
                            time_t cutoff) {
    release_if(g, au, [node, cutoff](const held_event& e) {
        return e.stamp <= cutoff && (node == nullptr || e.key.node == *node);
    });
}

void release_everything_held(regrouper& g, auparse_state_t* au) {
    while (!g.held.empty()) {
        release(g, au, g.held.begin());
    }
}

// Hands over a line that cannot wait with the rest: everything held came
// before it, so that goes first, and libauparse sees it in its place.
void pass_through(regrouper& g, auparse_state_t* au, std::string_view line, bool in_chunk) {
    release_everything_held(g, au);
    feed(g, au, line.data(), line.size(), in_chunk);
}

// The newest stamp of node's lines, or null past the first max_node_stamps
// nodes.
newest_stamp* newest_of(regrouper& g, const std::string& node) {
    if (g.last_node < g.nodes.size() && g.nodes[g.last_node].node == node) {
        return &g.nodes[g.last_node].newest;
    }
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        if (g.nodes[i].node == node) {
            g.last_node = i;
            return &g.nodes[i].newest;
        }
    }
    if (g.nodes.size() == max_node_stamps) {
        return nullptr;
    }
    g.last_node = g.nodes.size();
    g.nodes.push_back(node_stamp{node, newest_stamp{}});
    return &g.nodes.back().newest;
}

enum class standing : uint8_t { newer, on_time, late, gave_way };

// Where a line stamped stamp stands against newest, which it keeps: newer
// takes its place, on time is less than margin before it, late is more. A
// stamp that no line has come within margin of for stale_seconds gives way,
// as does one last come near at a wall clock now passed (it went back, and
// the host's stamps with it).
standing judge(newest_stamp& newest, time_t stamp, time_t margin, time_t now) {
    if (stamp > newest.seconds) {
        newest = {stamp, now};
        return standing::newer;
    }
    if (stamp + margin > newest.seconds) {
        newest.near = now;
        return standing::on_time;
    }
    if (now >= newest.near && now - newest.near < stale_seconds) {
        return standing::late;
    }
    newest = {stamp, now};
    return standing::gave_way;
}

// Whether a line of node, stamped stamp, is late: its event may be waiting
// in libauparse, which must first see what is held, as that may complete it.
// Hands over first what the line's stamp makes old.
bool late(regrouper& g, auparse_state_t* au, const std::string& node, time_t stamp, time_t now) {
    newest_stamp* const own = newest_of(g, node);
    const standing by_node =
        own != nullptr ? judge(*own, stamp, hold_seconds, now) : standing::on_time;
    const standing by_any = judge(g.any_node, stamp, eoe_timeout_seconds, now);
    if (by_node == standing::gave_way || by_any == standing::gave_way) {
        release_everything_held(g, au);
    }
    if (by_node == standing::newer) {
        release_stamped_before(g, au, &node, stamp - hold_seconds);
    }
    if (by_any == standing::newer) {
        release_stamped_before(g, au, nullptr, stamp - eoe_timeout_seconds);
    }
    return by_node == standing::late || by_any == standing::late;
}

// in_chunk: line lies in the current chunk (it was not pieced together).
void take_line(regrouper& g, auparse_state_t* au, std::string_view line, bool in_chunk,
               time_t now) {
    int type = -1;
    event_key& line_key = g.line_key;
    if (!read_record_line(g.reader, line, line_key, type)) {
        return; // no record
    }
    const auto stamp = static_cast<time_t>(line_key.seconds);
    if (late(g, au, line_key.node, stamp, now)) {
        pass_through(g, au, line, in_chunk);
        return;
    }

    // The event a record belongs to is nearly always among the newest.
    const auto newest_first =
        std::find_if(g.held.rbegin(), g.held.rend(),
                     [&line_key](const held_event& e) { return same_event(e.key, line_key); });
    auto event = newest_first == g.held.rend() ? g.held.end() : std::prev(newest_first.base());

    if (type == AUDIT_EOE || completes_at_once(type)) {
        if (!g.handed_open.empty()) {
            forget_handed_open(g, line_key);
        }
        if (event == g.held.end()) {
            feed(g, au, line.data(), line.size(), in_chunk);
        } else {
            append(g, event, line, in_chunk);
            event->lone = false; // its own end has come
            event->ended = true;
            release(g, au, event);
        }
        return;
    }

    if (event == g.held.end()) {
        settle_tail(g);
        g.held.push_back(held_event{line_key, stamp, now, std::move(g.spare), may_be_lone(type)});
        g.spare.clear();
        event = std::prev(g.held.end());
    } else {
        event->lone = false;
    }
    append(g, event, line, in_chunk);
    while (g.held.size() > max_held_events || g.held_bytes > max_held_bytes) {
        release(g, au, g.held.begin());
    }
}

} // namespace

void regroup_chunk(regrouper& g, auparse_state_t* au, const char* data, size_t len, time_t now) {
    const char* p = data;
    const char* const end = data + len;
    while (p < end) {
        const auto* newline = static_cast<const char*>(memchr(p, '\n', end - p));
        const size_t n = newline != nullptr ? newline + 1 - p : end - p;
        if (g.dropping_line) {
            g.dropping_line = newline == nullptr;
        } else if (g.partial.size() + n > max_line_bytes) {
            // Longer than any record: none of it is fed.
            g.partial.clear();
            g.dropping_line = newline == nullptr;
        } else if (newline == nullptr) {
            g.partial.append(p, n);
        } else {
            std::string_view whole(p, n);
            const bool in_chunk = g.partial.empty();
            if (!in_chunk) {
                g.partial.append(p, n);
                whole = g.partial;
            }
            take_line(g, au, whole, in_chunk, now);
            g.partial.clear();
        }
        p += n;
    }
    settle_tail(g);
    flush_direct(g, au);
}

void release_old_events(regrouper& g, auparse_state_t* au, time_t now) {
    release_if(g, au, [now](const held_event& e) {
        return e.since + hold_seconds <= now || e.stamp + hold_seconds <= now || e.lone;
    });
    // What libauparse ages now needs closing no more.
    while (!g.handed_open.empty() && g.handed_open.front().seconds + eoe_timeout_seconds <= now) {
        g.handed_open.pop_front();
    }
}

void release_all_events(regrouper& g, auparse_state_t* au) {
    release_everything_held(g, au);
    if (!g.partial.empty()) {
        // The last line, unfinished, goes through if it is a record, ended
        // here; should the rest of it come after all, that is dropped.
        int type = -1;
        if (read_record_line(g.reader, g.partial, g.line_key, type)) {
            g.partial += '\n';
            (void)auparse_feed(au, g.partial.data(), g.partial.size());
        }
        g.partial.clear();
        g.dropping_line = true;
    }
}

void discard_held_events(regrouper& g) {
    g.held.clear();
    g.direct_begin = g.direct_end = g.tail_begin = g.tail_end = nullptr;
    g.held_bytes = 0;
    g.handed_open.clear();
    g.partial.clear();
    g.dropping_line = false;
    g.nodes.clear();
    g.last_node = 0;
    g.any_node = newest_stamp{};
}

size_t held_event_count(const regrouper& g) {
    return g.held.size();
}
