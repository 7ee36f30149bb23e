// SPDX-License-Identifier: Apache-2.0
// Why this exists: libauparse's feed costs time in proportion to the number
// of events it holds, and it holds every event that has started but not
// finished, together with the finished events queued behind them. Records
// normally arrive event by event, so it holds one or two. But when the
// kernel's backlog is full, a process waits between the records of its own
// event and the records of thousands of other events land in between; the
// feed then costs twenty times more per event (timed on a captured flood:
// ~60 us against ~3 us), the plugin falls behind, and the daemon's queue and
// the kernel's backlog stay full. A kernel that writes no EOE leaves every
// event of several records unfinished, and libauparse then holds five
// seconds of them and completes them in bulk, in single calls of seconds.
//
// So records are held here, grouped by their event's node and
// msg=audit(SECONDS.MILLIS:SERIAL) stamp, until the moment libauparse would
// close the event itself, and then the event goes to libauparse, closed,
// in one piece (whole, or trimmed: below). libauparse sees each event's records in the order
// they came; only records of different events are reordered, and it groups
// records by their stamp, so the events it makes are those of feeding it
// the stream as read. What closes an event in libauparse (measured on 3.0.9
// and 4.0.2, alike; tests/regrouper pins it):
// - its EOE, or a record of a type it completes at once (completes_at_once;
//   3.0.9 also completes a type libaudit has no name for, which is held here
//   as 4.0.2 holds it: fed together, its records make the same events);
// - any record stamped its end-of-event time-out later (5 s, as the
//   classifier sets it): by SECONDS alone, whatever the nodes and the
//   types of the two, and whether the record begins an event or joins one,
//   but for an EOE that finds no event, which libauparse passes over. Each
//   record is judged by its own stamp, not by the newest seen: a record
//   stamped behind others closes only what is 5 s behind it;
// - its ageing at the tick: stamped 5 s or more before the wall clock.
// Nothing else: libauparse holds twenty thousand unfinished events without
// closing any. So each held event is handed over at the same record or tick
// as libauparse would close it, and a record that comes after that makes an
// event of its own there as here. An event that ended goes as it came; one
// unfinished goes with a flush of the feed, which completes it as it stands,
// as the time-out does (an EOE of ours would join it as a record). Since
// libauparse then holds nothing between calls, the flush closes that event
// alone, nothing is completed in bulk, and a stamp far ahead of the others
// (a clock set wrong, then stepped back) holds back only its own event.
//
// An event closed leaves the index at once, so that a later record of it
// makes an event of its own, and waits in due to be handed over. A flood of
// events that never end closes tens of thousands in one second, whose hand-
// over in one call made a tick 0.3 s late under the sanitizers; so a call
// hands over for hand_over_budget_ns at most, and the loop hands over the
// rest whenever it has nothing else to do.
//
// A lone USER or LOGIN record is closed at the next tick instead, with an
// EOE of ours (stats/lone_record.h).
//
// libauparse parses every field of every record it is given, and of an event
// of several records its counting needs only the first record's type (the
// kind), the success= of its first SYSCALL (the result), and that it is of
// several (stats/event_result.cpp); a PATH, CWD, PROCTITLE or EXECVE record
// costs it as much as the SYSCALL record. So such an event goes trimmed:
// the first record as its node, type and stamp alone, the first SYSCALL up
// to its success= (with --breakdown, and the values of its last exe= and
// key=, which the breakdown reads with its arch= and syscall=), and an EOE of
// ours, which keeps it of several and closes it; the types of the records
// left out are kept here and counted for the breakdown as libauparse hands
// the event out (count_left_out_records). libauparse makes the same
// events of it, finds the same result and the breakdown reads the same
// values, as tests/regrouper and fuzz/trimmed_stream hold on both releases.
// It goes whole where that could change, measured on 3.0.9 and 4.0.2 (the
// regrouping tests sweep every type in every place):
// - it has no SYSCALL (the breakdown would read key= and exe= elsewhere), or
//   a record of a type libaudit does not name, or a USER or LOGIN record,
//   which 3.0.9 completes at once and 4.0.2 groups with its call's records;
// - its first SYSCALL does not read as the kernel writes it (arch=, syscall=,
//   success= first; no interpretation that may be called success), and the
//   result rule would ask the normaliser, which looks at every record;
// - a line of it that libauparse may read otherwise than the regrouper
//   (read_alike): its stamp not after its type name, a NUL, or a ')' or a
//   '\'' after its stamp. libauparse 3.0.9 read a NUL as part of the lines
//   around it and left some records out of their events whole.
// An unended trimmed event is flushed after its EOE, as it is with every
// record, and an EOE that finds no event still goes to libauparse, but for
// the kernel's EOE after a trimmed event that a PROCTITLE ended: a line
// libauparse read otherwise may have left an event open there, which those
// close. Each event goes in calls of its own (see feed).
//
// Memory is bounded: past max_held_bytes (records, and held_event_cost for
// each event) the event of the oldest second that began first is handed
// over unfinished. Only a flood of events that never end, stamped within
// five seconds, comes near it; a record of such an event that comes after
// that makes an event of its own, where the plain feed would have counted
// it with its event.
//
// What is no record is dropped here, so that whatever comes in, libauparse
// costs what the records cost. A line without a type and a stamp we can
// read is none: libauparse 3.0.9 would keep about 1.2 kB of many such lines
// for as long as it runs, and make events of some. Nor is a line longer than
// any the kernel or the daemon writes: libauparse holds a line until its
// line feed, at a cost that grows with the square of its length.

#include "stats/regrouper.h"

#include "stats/clock.h"
#include "stats/event_breakdown.h"
#include "stats/lone_record.h"
#include "stats/record_line.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <libaudit.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

namespace {

// A line longer than this (the daemon's lines are below 9 KB raw, somewhat
// more enriched) is no record: it is dropped whole, as it comes.
constexpr size_t max_line_bytes = size_t{64} * 1024;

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

// Whether libaudit names the type. 3.0.9 completes a record whose type name
// it cannot read at once, 4.0.2 holds it; numbers that libaudit does not
// name, which no daemon writes, are kept out with them.
bool named(regrouper& g, int type) {
    const size_t number = type > 0 ? static_cast<size_t>(type) : left_out_type_numbers;
    if (number >= left_out_type_numbers) {
        return false;
    }
    uint8_t& known = g.type_named[number];
    if (known == 0) {
        known = audit_msg_type_to_name(type) != nullptr ? 1 : 2;
    }
    return known == 1;
}

// Whether a record of this type may be left out of its event, or stand
// first in a trimmed one: one that libauparse groups alike on both releases
// (not USER or LOGIN, which 3.0.9 completes at once, see
// stats/lone_record.h) and that the breakdown's table counts.
bool may_trim_around(regrouper& g, int type) {
    return named(g, type) && !may_be_lone(type);
}

// Where "): " first stands in the n bytes at p, or null: memchr is many times
// faster than memmem, and a record holds few ')'.
const char* find_stamp_end(const char* p, size_t n) {
    const char* const end = p + n;
    for (const char* q = p; (q = static_cast<const char*>(memchr(q, ')', end - q))) != nullptr;
         ++q) {
        if (end - q >= 3 && q[1] == ':' && q[2] == ' ') {
            return q;
        }
    }
    return nullptr;
}

// Whether libauparse reads the line as the regrouper does, so that a record
// of it may be left out or shortened: its stamp follows its type name, as
// the kernel and the daemon write every record, "[node=NODE ]type=NAME
// msg=audit(...): ", and it holds no NUL (libauparse reads lines as C
// strings), and after its stamp no "): " and no '\''. Else libauparse may
// read another stamp or type, or none, or leave the record out of its event
// (3.0.9 did so with some records that hold "): " and "msg='" past their
// stamp, which no kernel record does), and the record's event goes whole.
bool read_alike(std::string_view line) {
    size_t name = 0;
    if (line.compare(0, 5, "node=") == 0) {
        name = line.find(' ') + 1;
    }
    name += 5; // "type="
    const size_t name_end = line.find(' ', name);
    constexpr std::string_view marker = "msg=audit(";
    if (name_end == std::string_view::npos || line.find('(', name) < name_end ||
        line.compare(name_end + 1, marker.size(), marker) != 0) {
        return false;
    }
    const size_t stamp_end = line.find(')', name_end);
    if (stamp_end == std::string_view::npos) {
        return false;
    }
    const char* const rest = line.data() + stamp_end + 1;
    const size_t rest_size = line.size() - stamp_end - 1;
    return memchr(line.data(), '\0', line.size()) == nullptr &&
           memchr(rest, '\'', rest_size) == nullptr && find_stamp_end(rest, rest_size) == nullptr;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Whether p starts with at least one byte that is in, then then; moves p
// past both.
bool skip_run(const char*& p, const char* end, bool (*in)(char), std::string_view then) {
    const char* q = p;
    while (q < end && in(*q)) {
        ++q;
    }
    if (q == p || static_cast<size_t>(end - q) < then.size() ||
        memcmp(q, then.data(), then.size()) != 0) {
        return false;
    }
    p = q + then.size();
    return true;
}

// Whether a SYSCALL record reads as the kernel writes it, so that the result
// rule takes its success= without the normaliser (stats/event_result.cpp),
// which would look at the records left out: "): arch=HEX syscall=N
// [per=HEX] success=WORD" from its stamp on, and no interpretation that may
// be called success (in any case) after the 0x1D of an ENRICHED record. The
// length of the line up to the end of WORD, or 0 where not.
size_t plain_result_head(std::string_view line) {
    const char* p = line.data();
    const char* const end = p + line.size();
    const char* const stamp_end = find_stamp_end(p, line.size());
    if (stamp_end == nullptr) {
        return 0;
    }
    p = stamp_end + 3;
    if (static_cast<size_t>(end - p) < 5 || memcmp(p, "arch=", 5) != 0) {
        return 0;
    }
    p += 5;
    if (!skip_run(p, end, is_hex, " syscall=") || !skip_run(p, end, is_digit, " ")) {
        return 0;
    }
    if (static_cast<size_t>(end - p) >= 4 && memcmp(p, "per=", 4) == 0) {
        p += 4;
        if (!skip_run(p, end, is_hex, " ")) {
            return 0;
        }
    }
    if (static_cast<size_t>(end - p) < 8 || memcmp(p, "success=", 8) != 0) {
        return 0;
    }
    p += 8;
    const char* word = p;
    while (p < end && *p >= 'a' && *p <= 'z') {
        ++p;
    }
    if (p == word || (p < end && *p != ' ' && *p != '\n' && *p != '\x1d')) {
        return 0;
    }
    const size_t head = p - line.data();
    const void* interpreted = memchr(p, '\x1d', end - p);
    if (interpreted == nullptr) {
        return head;
    }
    // Any "success=", in any case: the names of the interpretations end at
    // their '='.
    const char* const from = static_cast<const char*>(interpreted);
    for (const char* q = from; (q = static_cast<const char*>(memchr(q, '=', end - q))) != nullptr;
         ++q) {
        if (q - from >= 7 && strncasecmp(q - 7, "success", 7) == 0) {
            return 0;
        }
    }
    return head;
}

// Whether line, the first record of its event, is an AVC or USER_AVC whose
// list of accesses ("{ read write }", ended by " }") runs long. Both 3.0.9
// and 4.0.2 leave such a first record out of its event when the list holds
// about 256 bytes or more, or never ends, so that the event counts as its
// next record's kind: it goes whole, for libauparse to judge as it would.
// Real lists are a few words.
bool long_access_list(int type, std::string_view line) {
    if (type != AUDIT_AVC && type != AUDIT_USER_AVC) {
        return false;
    }
    const size_t open = line.find('{');
    if (open == std::string_view::npos) {
        return false;
    }
    constexpr size_t longest_trimmed = 128;
    const size_t close = line.find(" }", open);
    return (close == std::string_view::npos ? line.size() : close) - open > longest_trimmed;
}

// Each event goes to libauparse in calls of its own: libauparse hands out
// an event it finished at its next call, and of several finished in one
// call, it hands out first those stamped first. One at a time, events come
// out in the order they were handed over, whatever records they hold, so
// the breakdown's sketches see them in the same order with every record or
// with only those counting needs.
void feed(auparse_state_t* au, std::string_view text) {
    if (!text.empty()) {
        (void)auparse_feed(au, text.data(), text.size());
    }
}

// What out keeps once fed: more, a flood's events let go.
constexpr size_t out_kept_bytes = size_t{64} * 1024;

// Feeds what out holds of one event.
void feed_out(regrouper& g, auparse_state_t* au) {
    feed(au, g.out);
    g.out.clear();
    if (g.out.capacity() > out_kept_bytes) {
        std::string().swap(g.out);
    }
}

// Adds text to an event's own buffer; what the buffer takes is what counts
// against the bound.
void keep(regrouper& g, int slot, std::string_view text) {
    held_event& e = g.events[slot];
    e.records.append(text);
    g.held_bytes += e.records.capacity() - e.taken;
    e.taken = e.records.capacity();
}

// Copies the newest event's records out of the chunk into its own buffer.
void settle_tail(regrouper& g) {
    if (g.tail_begin != nullptr) {
        const std::string_view tail(g.tail_begin, g.tail_end - g.tail_begin);
        g.tail_begin = g.tail_end = nullptr;
        g.held_bytes -= tail.size();
        keep(g, g.newest, tail);
    }
}

// Notes what a line of type, at offset among its event's lines, tells of
// how the event may go to libauparse; alike: libauparse reads it as the
// regrouper does.
void note_line(regrouper& g, held_event& e, size_t offset, std::string_view line, int type,
               bool alike) {
    if (offset == 0) {
        e.first_end = line.size();
        e.has_syscall = type == AUDIT_SYSCALL;
        e.syscall_head = e.has_syscall ? plain_result_head(line) : 0;
        e.whole = !may_trim_around(g, type) || !alike || (e.has_syscall && e.syscall_head == 0) ||
                  long_access_list(type, line);
        return;
    }
    if (e.whole) {
        return;
    }
    if (!may_trim_around(g, type) || !alike) {
        e.whole = true;
    } else if (type == AUDIT_SYSCALL && !e.has_syscall) {
        e.has_syscall = true;
        e.syscall_begin = offset;
        e.syscall_end = offset + line.size();
        e.syscall_head = plain_result_head(line);
        e.whole = e.syscall_head == 0;
    } else if (g.left_out_types != nullptr && type != AUDIT_EOE) {
        e.later_types.push_back(static_cast<uint16_t>(type));
    }
}

void append(regrouper& g, int slot, std::string_view line, bool in_chunk, int type, bool alike) {
    held_event& e = g.events[slot];
    const size_t offset = e.records.size() + (g.tail_end - g.tail_begin);
    note_line(g, e, slot == g.newest ? offset : e.records.size(), line, type, alike);
    if (slot != g.newest) {
        keep(g, slot, line);
        return;
    }
    if (in_chunk) {
        if (g.tail_begin != nullptr && g.tail_end != line.data()) {
            settle_tail(g);
        }
        if (g.tail_begin == nullptr) {
            g.tail_begin = line.data();
        }
        g.tail_end = line.data() + line.size();
        g.held_bytes += line.size();
    } else {
        settle_tail(g);
        keep(g, slot, line);
    }
}

int find_event(const regrouper& g, const event_key& key) {
    if (g.newest >= 0 && same_event(g.events[g.newest].key, key)) {
        return g.newest;
    }
    if (g.index.empty()) {
        return -1;
    }
    const auto found = g.index.find(key);
    return found == g.index.end() ? -1 : found->second;
}

// Puts an event that is no longer the newest in the index and at the end of
// its second's list.
void file_event(regrouper& g, int slot) {
    held_event& e = g.events[slot];
    g.index.emplace(e.key, slot);
    second_events& second = g.by_second[e.key.seconds];
    e.older = second.newest;
    e.newer = -1;
    if (second.newest >= 0) {
        g.events[second.newest].newer = slot;
    } else {
        second.oldest = slot;
    }
    second.newest = slot;
}

void unfile_event(regrouper& g, int slot) {
    const held_event& e = g.events[slot];
    g.index.erase(e.key);
    const auto second = g.by_second.find(e.key.seconds);
    if (e.older >= 0) {
        g.events[e.older].newer = e.newer;
    } else {
        second->second.oldest = e.newer;
    }
    if (e.newer >= 0) {
        g.events[e.newer].older = e.older;
    } else {
        second->second.newest = e.older;
    }
    if (second->second.oldest < 0) {
        g.by_second.erase(second);
    }
}

int begin_event(regrouper& g, const event_key& key, bool lone) {
    if (g.newest >= 0) {
        settle_tail(g);
        file_event(g, g.newest);
    }
    int slot = 0;
    if (g.free_slots.empty()) {
        slot = static_cast<int>(g.events.size());
        g.events.emplace_back();
    } else {
        slot = g.free_slots.back();
        g.free_slots.pop_back();
    }
    held_event& e = g.events[slot];
    e.key = key;
    e.taken = 0;
    e.syscall_begin = e.syscall_end = 0;
    e.later_types.clear();
    e.lone = lone;
    e.used = true;
    g.newest = slot;
    ++g.held;
    return slot;
}

// The EOE that closes a lone record for libauparse.
std::string end_of(const event_key& key) {
    char stamp[96];
    (void)snprintf(stamp, sizeof stamp, "type=EOE msg=audit(%lld.%03lld:%lld): \n", key.seconds,
                   key.millis, key.serial);
    return key.node.empty() ? stamp : "node=" + key.node + " " + stamp;
}

// Once nothing is held, what a flood grew is given back.
void shrink_when_empty(regrouper& g) {
    constexpr size_t kept_slots = 64;
    if (g.held == 0 && g.events.size() > kept_slots) {
        std::vector<held_event>().swap(g.events);
        std::vector<int>().swap(g.free_slots);
        decltype(g.index)().swap(g.index);
    }
}

// Gathers the EOE that closes a trimmed event, with the node and the stamp
// of its first line as they are written there.
void add_end_of(regrouper& g, std::string_view first) {
    const size_t type = first.compare(0, 5, "node=") == 0 ? first.find(' ') + 1 : 0;
    const size_t stamp = first.find("msg=audit(", type);
    const size_t stamp_end = first.find(')', stamp);
    g.out.append(first, 0, type);
    g.out.append("type=EOE ");
    g.out.append(first, stamp, stamp_end + 1 - stamp);
    g.out.append(": \n");
}

// Gathers the first record of a trimmed event, when it is not its SYSCALL,
// as its node, its type and its stamp: of a record before the SYSCALL of an
// event of several, counting takes its type alone, and the breakdown its
// node.
void add_head_of(regrouper& g, std::string_view first) {
    const size_t stamp_end = first.find(')', first.find("msg=audit("));
    g.out.append(first, 0, stamp_end + 1);
    g.out.append(": \n");
}

// Gathers the SYSCALL of a trimmed event up to its success=, and with
// --breakdown the values of its last exe= and key=, which the breakdown
// reads with its arch= and syscall= (stats/event_breakdown.h).
void add_syscall_of(regrouper& g, std::string_view syscall, size_t head) {
    g.out.append(syscall, 0, head);
    if (g.left_out_types != nullptr) {
        // Its text, as libauparse gives it: without its line feed, nor the
        // interpretations after a 0x1D.
        std::string_view text = syscall;
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        const void* interpreted = memchr(text.data(), '\x1d', text.size());
        if (interpreted != nullptr) {
            text = text.substr(0, static_cast<const char*>(interpreted) - text.data());
        }
        size_t key = 0;
        size_t exe = 0;
        find_key_and_exe(text, key, exe);
        if (exe != std::string_view::npos) {
            g.out.append(" exe=").append(field_value(text, exe));
        }
        if (key != std::string_view::npos) {
            g.out.append(" key=").append(field_value(text, key));
        }
    }
    g.out += '\n';
}

// Counts the left-out records of the oldest trimmed event awaiting its hand-
// out, and forgets it.
void count_oldest_awaiting(regrouper& g) {
    for (size_t n = g.awaiting_events.front().records; n > 0; --n) {
        if (g.left_out_types != nullptr) {
            ++g.left_out_types[g.awaiting_types.front()];
        }
        g.awaiting_types.pop_front();
    }
    g.awaiting_events.pop_front();
}

// How many trimmed events may await their hand-out; past that many the
// oldest is counted as it stands. libauparse hands an event out at its next
// call or soon after: one that waited so long went out unlike itself.
constexpr size_t awaiting_events_max = 4096;

// Keeps the types of a trimmed event's left-out records until libauparse
// hands the event out.
void await_hand_out(regrouper& g, const event_key& key, const std::vector<uint16_t>& types) {
    if (g.awaiting_events.size() >= awaiting_events_max) {
        count_oldest_awaiting(g);
    }
    left_out_event& a = g.awaiting_events.emplace_back();
    a.key = key;
    a.records = types.size();
    for (const uint16_t type : types) {
        g.awaiting_types.push_back(type);
    }
}

// Hands an event over: ended, its records close it in libauparse; else a
// lone record is closed with an EOE of ours and any other event with a
// flush, which closes it alone, libauparse holding nothing else open. A
// trimmed event goes as its first record, its first SYSCALL and an EOE of
// ours, and the types of the records left out await its hand-out.
void release(regrouper& g, auparse_state_t* au, int slot, bool ended) {
    held_event& e = g.events[slot];
    const char* in_chunk_begin = nullptr;
    const char* in_chunk_end = nullptr;
    if (slot == g.newest) {
        std::swap(in_chunk_begin, g.tail_begin);
        std::swap(in_chunk_end, g.tail_end);
        g.newest = -1;
    } else if (!e.due) {
        unfile_event(g, slot);
    }
    e.due = false;
    const size_t size = e.records.size() + (in_chunk_end - in_chunk_begin);
    const bool trimmed = !g.every_record && !e.whole && e.has_syscall && e.first_end < size;
    if (trimmed && g.left_out_types != nullptr && !e.later_types.empty()) {
        await_hand_out(g, e.key, e.later_types);
    }
    const std::string eoe = !ended && e.lone ? end_of(e.key) : std::string();
    // Moved out first: the feed calls the event callback, and the record
    // must be consistent whatever happens there.
    std::string records;
    records.swap(e.records);
    const size_t first_end = e.first_end;
    const size_t syscall_begin = e.syscall_begin;
    const size_t syscall_end = e.syscall_end;
    const size_t syscall_head = e.syscall_head;
    e.used = false;
    g.free_slots.push_back(slot);
    --g.held;
    g.held_bytes -= e.taken + (in_chunk_end - in_chunk_begin);
    if (trimmed) {
        // A line lies whole in the event's buffer or whole in the chunk.
        const std::string_view kept(records);
        const std::string_view tail(in_chunk_begin, in_chunk_end - in_chunk_begin);
        const auto line_at = [&kept, &tail](size_t begin, size_t end) {
            return begin < kept.size() ? kept.substr(begin, end - begin)
                                       : tail.substr(begin - kept.size(), end - begin);
        };
        const std::string_view first = line_at(0, first_end);
        if (syscall_end > 0) {
            add_head_of(g, first);
            add_syscall_of(g, line_at(syscall_begin, syscall_end), syscall_head);
        } else {
            add_syscall_of(g, first, syscall_head);
        }
        add_end_of(g, first);
        g.last_trimmed = e.key;
        g.last_trimmed_ended = ended;
        feed_out(g, au);
    } else {
        // It may hold a line that libauparse reads otherwise.
        g.last_trimmed_ended = false;
        feed(au, records);
        feed(au, {in_chunk_begin, static_cast<size_t>(in_chunk_end - in_chunk_begin)});
        feed(au, eoe);
    }
    // A trimmed event is closed by its EOE, but the flush also closes
    // whatever else libauparse may hold open (of a line it read otherwise
    // than the regrouper, see read_alike), as it does with every record.
    if (!ended && eoe.empty()) {
        (void)auparse_flush_feed(au);
    }
    shrink_when_empty(g);
}

// Closes a held event, unfinished, as libauparse would: a later record of
// it makes an event of its own. It is handed over from due.
void close_event(regrouper& g, int slot) {
    if (slot == g.newest) {
        settle_tail(g);
        g.newest = -1;
    } else {
        unfile_event(g, slot);
    }
    g.events[slot].due = true;
    g.due.push_back(slot);
}

// Closes every open event stamped at cutoff or before.
void close_stamped_by(regrouper& g, long long cutoff) {
    while (!g.by_second.empty() && g.by_second.begin()->first <= cutoff) {
        close_event(g, g.by_second.begin()->second.oldest);
    }
    if (g.newest >= 0 && g.events[g.newest].key.seconds <= cutoff) {
        close_event(g, g.newest);
    }
}

// The held event that goes first past the bound: one closed already, or
// of the oldest second the first begun.
int oldest_event(const regrouper& g) {
    if (!g.due.empty()) {
        return g.due.front();
    }
    return g.by_second.empty() ? g.newest : g.by_second.begin()->second.oldest;
}

bool over_bound(const regrouper& g) {
    return g.held_bytes + (g.held * held_event_cost) > max_held_bytes;
}

// in_chunk: line lies in the current chunk (it was not pieced together).
void take_line(regrouper& g, auparse_state_t* au, std::string_view line, bool in_chunk) {
    int type = -1;
    const event_key& key = g.line_key;
    if (!read_record_line(g.reader, line, g.line_key, type)) {
        return; // no record
    }
    int event = find_event(g, key);
    const bool alike = read_alike(line);
    // A line read otherwise, fed now, may open an event in libauparse that
    // an EOE of that stamp closes.
    g.last_trimmed_ended = g.last_trimmed_ended && alike;
    if (type == AUDIT_EOE && event < 0) {
        // libauparse passes over it, and judges no stamp by it; but it may
        // close an event libauparse holds open, of a line it read otherwise;
        // not the EOE of the event trimmed last, which one of ours closed,
        // when nothing that could open one was fed since (as the kernel
        // writes it, right after the PROCTITLE).
        if (!g.last_trimmed_ended || !same_event(key, g.last_trimmed)) {
            feed(au, line);
        }
        return;
    }
    // What libauparse would close at this record is closed first; never the
    // record's own event, of the same stamp.
    const long long cutoff = key.seconds - eoe_timeout_seconds;
    if ((!g.by_second.empty() && g.by_second.begin()->first <= cutoff) ||
        (g.newest >= 0 && g.events[g.newest].key.seconds <= cutoff)) {
        close_stamped_by(g, cutoff);
    }

    if (type == AUDIT_EOE || completes_at_once(type)) {
        if (event < 0) {
            feed(au, line);
        } else {
            append(g, event, line, in_chunk, type, alike);
            release(g, au, event, true);
        }
        return;
    }
    if (event < 0) {
        event = begin_event(g, key, may_be_lone(type));
    } else {
        g.events[event].lone = false;
    }
    append(g, event, line, in_chunk, type, alike);
    while (over_bound(g)) {
        const int oldest = oldest_event(g);
        if (g.events[oldest].due) {
            g.due.pop_front();
        }
        release(g, au, oldest, false);
    }
}

} // namespace

size_t event_key_hash::operator()(const event_key& key) const {
    // In unsigned arithmetic: a stamp's numbers may have 18 digits each.
    auto h = static_cast<size_t>(key.serial) * 0x9e3779b97f4a7c15ULL;
    h ^= (static_cast<size_t>(key.seconds) * 1000) + static_cast<size_t>(key.millis) + (h << 6) +
         (h >> 2);
    if (!key.node.empty()) {
        h ^= std::hash<std::string>()(key.node) + (h << 6) + (h >> 2);
    }
    return h;
}

void regroup_chunk(regrouper& g, auparse_state_t* au, const char* data, size_t len) {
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
            take_line(g, au, whole, in_chunk);
            g.partial.clear();
        }
        p += n;
    }
    settle_tail(g);
    if (!g.due.empty()) {
        (void)hand_over_closed_events(g, au, monotonic_ns() + hand_over_budget_ns);
    }
}

void release_old_events(regrouper& g, auparse_state_t* au, time_t now) {
    close_stamped_by(g, static_cast<long long>(now) - eoe_timeout_seconds);
    for (size_t slot = 0; slot < g.events.size(); ++slot) {
        const held_event& e = g.events[slot];
        if (e.used && e.lone && !e.due) {
            close_event(g, static_cast<int>(slot));
        }
    }
    if (!g.due.empty()) {
        (void)hand_over_closed_events(g, au, monotonic_ns() + hand_over_budget_ns);
    }
}

bool hand_over_closed_events(regrouper& g, auparse_state_t* au, int64_t until_ns) {
    // The clock is read every few events: each costs microseconds.
    constexpr unsigned between_clock_reads = 32;
    for (unsigned n = 1; !g.due.empty(); ++n) {
        const int slot = g.due.front();
        g.due.pop_front();
        release(g, au, slot, false);
        if (n % between_clock_reads == 0 && monotonic_ns() >= until_ns) {
            break;
        }
    }
    return !g.due.empty();
}

void release_all_events(regrouper& g, auparse_state_t* au) {
    (void)hand_over_closed_events(g, au, INT64_MAX);
    while (g.held > 0) {
        release(g, au, oldest_event(g), false);
    }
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
    std::vector<held_event>().swap(g.events);
    g.free_slots.clear();
    g.held = 0;
    g.held_bytes = 0;
    g.newest = -1;
    g.index.clear();
    g.by_second.clear();
    g.due.clear();
    g.tail_begin = g.tail_end = nullptr;
    std::string().swap(g.out);
    g.last_trimmed_ended = false;
    g.awaiting_events.clear();
    g.awaiting_types.clear();
    g.partial.clear();
    g.dropping_line = false;
}

namespace {

bool is_stamped(const event_key& key, const au_event_t& e) {
    return key.serial == static_cast<long long>(e.serial) &&
           key.millis == static_cast<long long>(e.milli) &&
           key.seconds == static_cast<long long>(e.sec) &&
           key.node == (e.host != nullptr ? e.host : "");
}

} // namespace

void count_left_out_records(regrouper& g, const au_event_t& e) {
    // The event handed out is nearly always the oldest awaiting, or one
    // that went whole and awaits nothing.
    if (g.awaiting_events.empty()) {
        return;
    }
    if (is_stamped(g.awaiting_events.front().key, e)) {
        count_oldest_awaiting(g);
        return;
    }
    size_t first = g.awaiting_events.front().records;
    for (size_t i = 1; i < g.awaiting_events.size(); ++i) {
        const left_out_event& a = g.awaiting_events[i];
        if (is_stamped(a.key, e)) {
            const auto begin = g.awaiting_types.begin() + static_cast<std::ptrdiff_t>(first);
            const auto end = begin + static_cast<std::ptrdiff_t>(a.records);
            if (g.left_out_types != nullptr) {
                for (auto type = begin; type != end; ++type) {
                    ++g.left_out_types[*type];
                }
            }
            g.awaiting_types.erase(begin, end);
            g.awaiting_events.erase(g.awaiting_events.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
        first += a.records;
    }
}

size_t held_event_count(const regrouper& g) {
    return g.held;
}
