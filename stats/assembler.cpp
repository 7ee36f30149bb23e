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
// we can read, goes through only after everything held), and its ageing at
// the tick completes events stamped 5 s before the wall clock (anything held
// 2 s, or stamped 2 s ago, is handed over just before). Memory is bounded:
// past a thousand events or 4 MiB the oldest event is handed over
// unfinished, which is correct, only slower (a flood from a few processes
// keeps a handful open; bench/flood/feedtime shows a hundred open at once
// cost nothing more).

#include "stats/assembler.h"

#include <algorithm>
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

struct event_key {
    std::string node;
    long long seconds = 0;
    long long millis = 0;
    long long serial = 0;
};

bool same_event(const event_key& a, const event_key& b) {
    return a.serial == b.serial && a.seconds == b.seconds && a.millis == b.millis &&
           a.node == b.node;
}

struct held_event {
    event_key key;
    time_t stamp = 0;    // SECONDS of the stamp
    time_t since = 0;    // wall clock when its first record came
    std::string records; // its lines as they came, each with its line feed
};

std::vector<held_event> held; // oldest first
size_t held_bytes = 0;
std::string partial;       // the start of a line whose end has not come yet
bool passing_line = false; // the rest of an over-long line goes straight through
time_t newest_stamp = 0;
event_key line_key; // reused for every line, to spare an allocation

// The types libauparse makes an event of as soon as their record comes
// (measured on libauparse 3.0.9).
bool completes_at_once(int type) {
    return (type >= 1000 && type <= 1299) || type == AUDIT_PROCTITLE ||
           (type >= 1406 && type <= 1419) || type == 2000 || (type >= 2100 && type <= 2999);
}

// libaudit's name lookup costs more than all the rest of a line's work, and
// a stream has few names, so the last ones seen are kept.
struct known_type {
    std::string name;
    int type = -1;
};
known_type known_types[16];
size_t next_known = 0;

int type_of(std::string_view name) {
    const auto* seen = std::find_if(std::begin(known_types), std::end(known_types),
                                    [name](const known_type& k) { return k.name == name; });
    if (seen != std::end(known_types)) {
        return seen->type;
    }
    char buf[64];
    if (name.size() >= sizeof buf) {
        return -1;
    }
    name.copy(buf, name.size());
    buf[name.size()] = '\0';
    known_type& k = known_types[next_known];
    next_known = (next_known + 1) % std::size(known_types);
    k.name.assign(name);
    k.type = audit_name_to_msg_type(buf);
    return k.type;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a run of digits at pos into value; false if there is none.
bool take_number(std::string_view text, size_t& pos, long long& value) {
    const size_t start = pos;
    value = 0;
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 18) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    return pos > start;
}

// Finds the event key and record type of one line. False for a line
// without a well-formed stamp.
bool parse_line(std::string_view line, event_key& key, int& type) {
    key.node.clear();
    size_t pos = 0;
    if (line.compare(0, 5, "node=") == 0) {
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            return false;
        }
        key.node.assign(line.substr(5, space - 5));
        pos = space + 1;
    }

    type = -1;
    if (line.compare(pos, 5, "type=") == 0) {
        const size_t name = pos + 5;
        const size_t name_end = line.find(' ', name);
        if (name_end != std::string_view::npos) {
            type = type_of(line.substr(name, name_end - name));
        }
    }

    constexpr std::string_view marker = "msg=audit(";
    const size_t at = line.find(marker, pos);
    if (at == std::string_view::npos) {
        return false;
    }
    size_t end = at + marker.size();
    return take_number(line, end, key.seconds) && end < line.size() && line[end++] == '.' &&
           take_number(line, end, key.millis) && end < line.size() && line[end++] == ':' &&
           take_number(line, end, key.serial) && end < line.size() && line[end] == ')';
}

void release(auparse_state_t* au, std::vector<held_event>::iterator event) {
    held_bytes -= event->records.size();
    // Moved out first: the feed calls the event callback, and the vector
    // must be consistent whatever happens there.
    const std::string records = std::move(event->records);
    held.erase(event);
    (void)auparse_feed(au, records.data(), records.size());
}

void release_stamped_before(auparse_state_t* au, time_t cutoff) {
    for (auto event = held.begin(); event != held.end();) {
        if (event->stamp <= cutoff) {
            const auto offset = event - held.begin();
            release(au, event);
            event = held.begin() + offset;
        } else {
            ++event;
        }
    }
}

void release_everything_held(auparse_state_t* au) {
    while (!held.empty()) {
        release(au, held.begin());
    }
}

// Hands over a line that cannot wait with the rest: everything held came
// before it, so that goes first, and libauparse sees it in its place.
void pass_through(auparse_state_t* au, std::string_view line) {
    release_everything_held(au);
    (void)auparse_feed(au, line.data(), line.size());
}

void take_line(auparse_state_t* au, std::string_view line, time_t now) {
    int type = -1;
    if (!parse_line(line, line_key, type)) {
        // libauparse may still read a stamp here, in its own way.
        pass_through(au, line);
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
        pass_through(au, line);
        return;
    }

    // The event a record belongs to is nearly always among the newest.
    const auto newest_first = std::find_if(held.rbegin(), held.rend(), [](const held_event& e) {
        return same_event(e.key, line_key);
    });
    auto event = newest_first == held.rend() ? held.end() : std::prev(newest_first.base());

    if (type == AUDIT_EOE || completes_at_once(type)) {
        if (event == held.end()) {
            (void)auparse_feed(au, line.data(), line.size());
        } else {
            event->records.append(line);
            held_bytes += line.size();
            release(au, event);
        }
        return;
    }

    if (event == held.end()) {
        held.push_back(held_event{line_key, stamp, now, {}});
        event = std::prev(held.end());
    }
    event->records.append(line);
    held_bytes += line.size();
    while (held.size() > max_held_events || held_bytes > max_held_bytes) {
        release(au, held.begin());
    }
}

} // namespace

void assemble_chunk(auparse_state_t* au, const char* data, size_t len, time_t now) {
    const char* p = data;
    const char* const end = data + len;
    while (p < end) {
        const auto* newline = static_cast<const char*>(memchr(p, '\n', end - p));
        const size_t n = newline != nullptr ? newline + 1 - p : end - p;
        if (passing_line) {
            (void)auparse_feed(au, p, n);
            passing_line = newline == nullptr;
        } else if (newline == nullptr) {
            partial.append(p, n);
            if (partial.size() > max_line_bytes) {
                // libauparse now holds the start of this line, so nothing
                // else may be fed until its end has gone through too.
                release_everything_held(au);
                (void)auparse_feed(au, partial.data(), partial.size());
                partial.clear();
                passing_line = true;
            }
        } else {
            std::string_view whole(p, n);
            if (!partial.empty()) {
                partial.append(p, n);
                whole = partial;
            }
            if (whole.size() > max_line_bytes) {
                pass_through(au, whole);
            } else {
                take_line(au, whole, now);
            }
            partial.clear();
        }
        p += n;
    }
}

void release_old_events(auparse_state_t* au, time_t now) {
    for (auto event = held.begin(); event != held.end();) {
        if (event->since + hold_seconds <= now || event->stamp + hold_seconds <= now) {
            const auto offset = event - held.begin();
            release(au, event);
            event = held.begin() + offset;
        } else {
            ++event;
        }
    }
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
    held_bytes = 0;
    partial.clear();
    passing_line = false;
    newest_stamp = 0;
}

size_t held_event_count() {
    return held.size();
}
