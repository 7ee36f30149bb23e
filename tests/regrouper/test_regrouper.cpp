// SPDX-License-Identifier: Apache-2.0
// Regrouping records into whole events must not change what is counted:
// every stream is fed both ways, through the classifier's regrouper and
// straight to libauparse as read, and the events completed must be the same.

#include "stats/classifier.h"
#include "stats/event_breakdown.h"
#include "stats/event_result.h"
#include "stats/regrouper.h"
#include "stats/report.h"
#include "tests/fixtures.h"

#include <algorithm>
#include <auparse.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <gtest/gtest.h>
#include <libaudit.h>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ---- running a stream both ways ----------------------------------------

// What libauparse completed, one line per event (see note_event): whole, and
// as its counting sees it.
std::vector<std::string> completed;
std::vector<std::string> counted;

// The event's node, stamp and record types, then the usual counting. EOE
// records are left out: libauparse 4.0 keeps one as the event's last record,
// and the regrouper adds one to close a lone USER or LOGIN record. What
// counting sees of it is its node, its stamp, its first type and its result:
// the regrouper hands libauparse the records that decide them, and a record
// of the call that closes nothing leaves the rest alike. (The result is
// found again after the counting, which finds it first, as it runs.)
void note_event(auparse_state_t* state, auparse_cb_event_t kind, void* user_data) {
    handle_event(state, kind, user_data);
    if (kind == AUPARSE_CB_EVENT_READY) {
        const au_event_t* e = auparse_get_timestamp(state);
        std::string text = std::string(e->host != nullptr ? e->host : "-") + " " +
                           std::to_string(e->sec) + "." + std::to_string(e->milli) + ":" +
                           std::to_string(e->serial);
        std::string head = text;
        if (auparse_first_record(state) > 0) {
            head += " " + std::to_string(auparse_get_type(state));
            do {
                if (auparse_get_type(state) != AUDIT_EOE) {
                    text += " " + std::to_string(auparse_get_type(state));
                }
            } while (auparse_next_record(state) > 0);
        }
        const event_result result = find_result(state, nullptr);
        head += result.found ? (result.failed ? " failed" : " ok") : " none";
        completed.push_back(text);
        counted.push_back(head);
    }
}

std::string counters_text() {
    return "total " + std::to_string(report.total_count) + " failed " +
           std::to_string(report.total_failed) + " avc " + std::to_string(report.avc_count) +
           " fanotify " + std::to_string(report.fanotify_count) + " logins " +
           std::to_string(report.logins_success) + "/" + std::to_string(report.logins_failed) +
           " anomaly " + std::to_string(report.anomaly_count) + " response " +
           std::to_string(report.response_count);
}

void keep_datagram(const char* text, size_t len, void* out) {
    static_cast<std::string*>(out)->append(text, len).append("--\n");
}

// What has been completed so far: the counters, the events, sorted (the
// order in which libauparse hands out events differs between the stream as
// read and regrouped), what counting saw of them in the order they came,
// and the breakdown's datagrams.
struct snapshot {
    std::string counters;
    std::vector<std::string> events;
    std::vector<std::string> counted;
    std::string breakdown;
};

snapshot take_snapshot(event_breakdown* breakdown) {
    std::vector<std::string> events = completed;
    std::sort(events.begin(), events.end());
    snapshot s{counters_text(), events, counted, {}};
    if (breakdown != nullptr) {
        (void)format_event_breakdown(*breakdown, 0, keep_datagram, &s.breakdown);
        clear_event_breakdown(*breakdown);
    }
    return s;
}

// Where the reads end, and after which reads a tick runs.
struct read_plan {
    std::vector<size_t> ends;
    std::vector<bool> tick_after;
};

// Where a USER or LOGIN record is followed at once by a record of its stamp,
// the start of the record of the call it was written in, and the end of that
// second record. A tick in between splits the two (stats/lone_record.h); the
// kernel writes them microseconds apart, so the plans never tick there.
std::vector<std::pair<size_t, size_t>> user_records_in_calls(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> found;
    const auto stamp_at = [&text](size_t line) {
        const size_t at = text.find("msg=audit(", line);
        return text.substr(at, text.find(')', at) - at);
    };
    for (size_t line = 0; line < text.size();) {
        const size_t next = text.find('\n', line) + 1;
        if (next == 0 || next >= text.size()) {
            break;
        }
        const size_t type = text.find("type=", line);
        if (type < next &&
            (text.compare(type, 10, "type=USER ") == 0 ||
             text.compare(type, 11, "type=LOGIN ") == 0) &&
            text.find("msg=audit(", next) < text.find('\n', next) &&
            stamp_at(line) == stamp_at(next)) {
            found.emplace_back(line, text.find('\n', next) + 1);
        }
        line = next;
    }
    return found;
}

read_plan random_plan(const std::string& text, unsigned seed) {
    const size_t size = text.size();
    const auto no_tick = user_records_in_calls(text);
    std::mt19937 rng(seed);
    read_plan plan;
    size_t at = 0;
    while (at < size) {
        const unsigned pick = rng() % 10;
        const size_t len = pick < 6   ? 1 + rng() % 200
                           : pick < 9 ? 1 + rng() % MAX_AUDIT_MESSAGE_LENGTH
                                      : MAX_AUDIT_MESSAGE_LENGTH;
        at = std::min(size, at + len);
        plan.ends.push_back(at);
        const bool inside = std::any_of(no_tick.begin(), no_tick.end(), [at](const auto& r) {
            return at > r.first && at < r.second;
        });
        plan.tick_after.push_back(rng() % 40 == 0 && !inside);
    }
    return plan;
}

// How a stream reaches libauparse: as read, straight to it; regrouped, with
// every record; regrouped, with only those counting needs (as tallyport runs).
enum class way { as_read, every_record, trimmed };

// Feeds text read by read, ticking where the plan says, then completes
// everything left; returns what was completed at each tick and at the end.
// Regrouped, with_breakdown counts the breakdown too.
std::vector<snapshot> run(const std::string& text, const read_plan& plan, way how,
                          bool with_breakdown = true) {
    clear_report();
    completed.clear();
    counted.clear();
    // As read, the classifier's own parser is fed, past its regrouper.
    classifier c;
    EXPECT_TRUE(create_classifier(c, report));
    auparse_add_callback(c.au, note_event, &c, nullptr);
    std::unique_ptr<event_breakdown> breakdown;
    if (how != way::as_read && with_breakdown) {
        breakdown = std::make_unique<event_breakdown>();
        init_event_breakdown(*breakdown, breakdown_default_shown);
        c.breakdown = breakdown.get();
    }
    c.regroup.every_record = how == way::every_record;

    std::vector<snapshot> seen;
    size_t at = 0;
    for (size_t i = 0; i < plan.ends.size(); ++i) {
        const size_t len = plan.ends[i] - at;
        if (how != way::as_read) {
            feed_classifier(c, text.data() + at, len);
        } else {
            (void)auparse_feed(c.au, text.data() + at, len);
        }
        at = plan.ends[i];
        if (plan.tick_after[i]) {
            if (how != way::as_read) {
                release_old_events(c.regroup, c.au, time(nullptr));
                (void)hand_over_closed_events(c.regroup, c.au, INT64_MAX);
            }
            if (auparse_feed_has_data(c.au) != 0) {
                auparse_feed_age_events(c.au);
            }
            seen.push_back(take_snapshot(breakdown.get()));
        }
    }
    if (how != way::as_read) {
        release_all_events(c.regroup, c.au);
    }
    (void)auparse_flush_feed(c.au);
    seen.push_back(take_snapshot(breakdown.get()));
    destroy_classifier(c);
    return seen;
}

// Reports the first point where the stream as read and regrouped with every
// record differ, with the events that only one of them completed.
void expect_same(const std::vector<snapshot>& direct, const std::vector<snapshot>& regrouped,
                 bool each_tick) {
    ASSERT_EQ(direct.size(), regrouped.size());
    const size_t first = each_tick ? 0 : direct.size() - 1;
    for (size_t i = first; i < direct.size(); ++i) {
        const snapshot& d = direct[i];
        const snapshot& r = regrouped[i];
        if (d.events == r.events && d.counters == r.counters) {
            continue;
        }
        std::vector<std::string> only_direct;
        std::vector<std::string> only_regrouped;
        std::set_difference(d.events.begin(), d.events.end(), r.events.begin(), r.events.end(),
                            std::back_inserter(only_direct));
        std::set_difference(r.events.begin(), r.events.end(), d.events.begin(), d.events.end(),
                            std::back_inserter(only_regrouped));
        std::string detail;
        for (size_t k = 0; k < only_direct.size() && k < 5; ++k) {
            detail += "\n  only as read: " + only_direct[k];
        }
        for (size_t k = 0; k < only_regrouped.size() && k < 5; ++k) {
            detail += "\n  only regrouped: " + only_regrouped[k];
        }
        ADD_FAILURE() << (i + 1 == direct.size() ? "at the end" : "at tick " + std::to_string(i))
                      << ": as read " << d.counters << " (" << d.events.size()
                      << " events), regrouped " << r.counters << " (" << r.events.size()
                      << " events)" << detail;
        return;
    }
    EXPECT_GT(direct.back().events.size(), 0U);
}

// Regrouped with every record and with only those counting needs, the
// counters, what counting saw of each event and the breakdown are the same
// at every tick. The events are compared sorted: between ticks a flood's
// closed events are handed over 10 ms at a time, so where one run's hand-
// over stops, and which event comes first, depends on how fast it runs.
void expect_same_counting(const std::vector<snapshot>& whole,
                          const std::vector<snapshot>& trimmed) {
    ASSERT_EQ(whole.size(), trimmed.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        const snapshot& w = whole[i];
        const snapshot& t = trimmed[i];
        const std::string at =
            i + 1 == whole.size() ? "at the end" : "at tick " + std::to_string(i);
        ASSERT_EQ(w.counters, t.counters) << at;
        std::vector<std::string> w_counted = w.counted;
        std::vector<std::string> t_counted = t.counted;
        std::sort(w_counted.begin(), w_counted.end());
        std::sort(t_counted.begin(), t_counted.end());
        const auto differ =
            std::mismatch(w_counted.begin(), w_counted.end(), t_counted.begin(), t_counted.end());
        ASSERT_TRUE(differ.first == w_counted.end() && differ.second == t_counted.end())
            << at << ": every record "
            << (differ.first != w_counted.end() ? *differ.first : "(no more)") << ", trimmed "
            << (differ.second != t_counted.end() ? *differ.second : "(no more)");
        ASSERT_EQ(w.breakdown, t.breakdown) << at;
    }
}

// What the regrouper drops as no record: a line longer than 64 KiB, or one
// that does not start with type= and a name (after its node=), or has no
// well-formed msg=audit(SECONDS.MILLIS:SERIAL) stamp.
bool is_record(std::string_view line) {
    if (line.compare(0, 5, "node=") == 0) {
        line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
    }
    const size_t marker = line.find("msg=audit(");
    if (line.size() > 64 * 1024 || line.compare(0, 5, "type=") != 0 ||
        line.compare(0, 6, "type= ") == 0 || marker == std::string_view::npos) {
        return false;
    }
    size_t at = marker + 10;
    for (const char after : {'.', ':', ')'}) {
        const size_t digits = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            ++at;
        }
        if (at == digits || at == line.size() || line[at] != after) {
            return false;
        }
        ++at;
    }
    return true;
}

// The text without the lines that are no record, and the plan for it: a
// read that ended within a dropped line ends where that line was.
std::pair<std::string, read_plan> records_only(const std::string& text, const read_plan& plan) {
    std::string kept;
    read_plan kept_plan{{}, plan.tick_after};
    size_t end = 0;
    for (size_t line = 0; line < text.size();) {
        const size_t next = std::min(text.find('\n', line), text.size() - 1) + 1;
        const bool record = is_record(std::string_view(text).substr(line, next - line));
        for (; end < plan.ends.size() && plan.ends[end] <= next; ++end) {
            kept_plan.ends.push_back(kept.size() + (record ? plan.ends[end] - line : 0));
        }
        if (record) {
            kept.append(text, line, next - line);
        }
        line = next;
    }
    for (; end < plan.ends.size(); ++end) {
        kept_plan.ends.push_back(kept.size());
    }
    return {kept, kept_plan};
}

// As read, the reference is fed what the regrouper keeps.
std::vector<snapshot> run_as_read(const std::string& text, const read_plan& plan) {
    const auto [kept, kept_plan] = records_only(text, plan);
    return run(kept, kept_plan, way::as_read);
}

void expect_regroup_matches(const std::string& text, const read_plan& plan, bool each_tick) {
    const std::vector<snapshot> whole = run(text, plan, way::every_record);
    expect_same(run_as_read(text, plan), whole, each_tick);
    expect_same_counting(whole, run(text, plan, way::trimmed));
}

// ---- a generated corpus --------------------------------------------------

struct corpus_options {
    bool enriched;
    bool nodes;   // records from two nodes whose stamps collide
    time_t start; // stamp of the first event
    unsigned seed;
    bool long_lines; // now and then a line longer than any read
    bool garbage;    // now and then a line that is no record
    int events;
    int writers;  // events open at once, about
    int ms_steps; // the stamp clock moves 0 to ms_steps - 1 ms a record
    // Now and then a USER or LOGIN record followed by the records of the
    // audited call it was written in. A tick between the two splits them
    // (stats/lone_record.h); the feed as read splits them the same way when
    // the tick ages the record, which it does to old stamps only.
    bool user_in_calls = false;
    int lag_ms = 0;         // beta's clock is behind alpha's by this much
    int more_nodes = 0;     // also this many nodes, more than are judged apart, clocks apart
    bool one_ahead = false; // midway, one event an hour ahead of its node's clock
    bool unended = true;    // some kernel events never see their EOE
    // No EOE and no PROCTITLE at all, as a kernel before 3.x writes: every
    // kernel event of several records is left unfinished.
    bool no_eoe = false;
};

struct generator {
    const corpus_options& opt;
    std::mt19937 rng;
    long long ms; // stamp clock, milliseconds
    unsigned serial = 100;
    std::string out;

    unsigned pick(unsigned n) {
        return rng() % n;
    }

    // The stamp clock of a node: alpha's and the local host's are ms.
    long long clock_of(const std::string& node) const {
        if (node == "beta") {
            return ms - opt.lag_ms;
        }
        return node.size() > 1 && node[0] == 'n' ? ms - (std::stoll(node.substr(1)) * 97 % 3000)
                                                 : ms;
    }

    std::string stamp_of(long long at, unsigned number) const {
        char buf[64];
        snprintf(buf, sizeof buf, "msg=audit(%lld.%03lld:%u):", at / 1000, at % 1000, number);
        return buf;
    }

    // One record line: type, stamp, fields, and in the enriched format the
    // interpreted fields after a 0x1d separator.
    std::string record(const std::string& node, const char* type, const std::string& stamp,
                       const std::string& fields, const char* enriched = "") const {
        std::string line = node.empty() ? "" : "node=" + node + " ";
        line += std::string("type=") + type + " " + stamp + " " + fields;
        if (opt.enriched && enriched[0] != '\0') {
            line += std::string("\x1d") + enriched;
        }
        return line + "\n";
    }

    std::string syscall(const std::string& node, const std::string& stamp, bool ok) const {
        return record(node, "SYSCALL", stamp,
                      std::string("arch=c000003e syscall=257 success=") + (ok ? "yes" : "no") +
                          " exit=" + (ok ? "3" : "-2") +
                          " a0=ffffff9c a1=55d2a0c0 a2=0 a3=0 items=1 ppid=811 pid=812 auid=1000 "
                          "uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 "
                          "comm=\"load\" exe=\"/usr/local/bin/load\" key=\"flood\"",
                      "ARCH=x86_64 SYSCALL=openat AUID=\"alice\" UID=\"root\" GID=\"root\" "
                      "EUID=\"root\" SUID=\"root\" FSUID=\"root\" EGID=\"root\" SGID=\"root\" "
                      "FSGID=\"root\"");
    }

    std::string path(const std::string& node, const std::string& stamp, int item,
                     size_t name_len = 12) const {
        return record(node, "PATH", stamp,
                      "item=" + std::to_string(item) + " name=\"/tmp/" +
                          std::string(name_len, 'f') +
                          "\" nametype=UNKNOWN cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 "
                          "cap_frootid=0",
                      "OUID=\"root\" OGID=\"root\"");
    }

    std::string user(const std::string& node, const char* type, const std::string& stamp,
                     const char* res) const {
        return record(node, type, stamp,
                      std::string("pid=900 uid=0 auid=1000 ses=3 msg='op=login id=1000 "
                                  "exe=\"/usr/sbin/sshd\" hostname=client addr=192.0.2.7 "
                                  "terminal=ssh res=") +
                          res + "'",
                      "UID=\"root\" AUID=\"alice\" ID=\"alice\"");
    }

    // The records of one kernel event, in the order the kernel sends them,
    // in one of several shapes, some of which never see their EOE.
    std::deque<std::string> kernel_event(const std::string& node, const std::string& s) {
        const bool ok = pick(3) != 0;
        const std::string cwd = record(node, "CWD", s, "cwd=\"/root\"");
        const std::string title = record(node, "PROCTITLE", s, "proctitle=6C6F6164");
        const std::string eoe = record(node, "EOE", s, "");
        if (opt.user_in_calls && pick(8) == 0) {
            const std::string first =
                pick(2) == 0 ? user(node, "USER", s, pick(2) == 0 ? "success" : "failed")
                             : record(node, "LOGIN", s,
                                      "pid=812 uid=0 old-auid=4294967295 auid=1000 tty=(none) "
                                      "old-ses=4294967295 ses=3 res=1");
            return {first + syscall(node, s, true), title, eoe};
        }
        unsigned shape = pick(opt.long_lines ? 12 : 7);
        if (!opt.unended && (shape == 3 || shape == 4)) {
            shape = 0;
        }
        switch (shape) {
        case 0: // no PROCTITLE
            return {syscall(node, s, ok), path(node, s, 0), eoe};
        case 1: // an AVC opens the event
            return {record(node, "AVC", s,
                           "avc:  denied  { read } for  pid=812 comm=\"load\" name=\"x\" "
                           "dev=\"vda1\" ino=9 scontext=u:r:t:s0 tcontext=u:o:t:s0 tclass=file "
                           "permissive=0"),
                    syscall(node, s, false), title, eoe};
        case 2:
            return {record(node, "FANOTIFY", s, "resp=2"),
                    syscall(node, s, ok),
                    cwd,
                    path(node, s, 0),
                    title,
                    eoe};
        case 3: // never ended: only a later stamp or ageing completes it
            return {syscall(node, s, ok), cwd, path(node, s, 0)};
        case 4: // a kernel anomaly: one record, no EOE
            return {record(node, "ANOM_ABEND", s,
                           "auid=1000 uid=0 gid=0 ses=3 pid=812 comm=\"load\" "
                           "exe=\"/usr/local/bin/load\" sig=11 res=1")};
        case 5: // a record after the EOE
            return {syscall(node, s, ok), eoe, path(node, s, 1)};
        case 6: // a record after the PROCTITLE
            return {syscall(node, s, ok), title, path(node, s, 0), eoe};
        case 7: // a line too long to hold
            return {syscall(node, s, ok), path(node, s, 0, 70000), title, eoe};
        case 8: // long, but held
            return {syscall(node, s, ok), cwd, path(node, s, 0, 9000), title, eoe};
        default:
            return {syscall(node, s, ok), cwd, path(node, s, 0), path(node, s, 1), title, eoe};
        }
    }

    // A record that is an event of its own, or a line that is no record.
    std::string single(const std::string& node) {
        const std::string s = stamp_of(clock_of(node), serial++);
        // No call's records follow these: the regrouper closes them itself.
        switch (pick(24)) {
        case 0:
            return user(node, "USER", s, "success");
        case 1:
            return user(node, "USER", s, "failed");
        case 2:
            return record(node, "LOGIN", s,
                          "pid=812 uid=0 old-auid=4294967295 auid=1000 tty=(none) "
                          "old-ses=4294967295 ses=3 res=0");
        default:
            break;
        }
        switch (pick(opt.garbage ? 10 : 6)) {
        case 0:
            return user(node, "USER_LOGIN", s, "success");
        case 1:
            return user(node, "USER_LOGIN", s, "failed");
        case 2:
            return user(node, "ANOM_LOGIN_FAILURES", s, "failed");
        case 3:
            return user(node, "RESP_ACCT_LOCK", s, "success");
        case 4:
            return user(node, "UNKNOWN[2099]", s, "success");
        case 5:
            return record(node, "EOE", s, ""); // a lone EOE
        case 6:
            return "this line is not an audit record\n";
        case 7:
            return record(node, "SYSCALL", "msg=audit(12x.3:4):", "arch=c000003e");
        case 8:
            return record(node, "UNKNOWN[1999]", s, "x=1");
        default:
            return user(node, "USER_AUTH", s, "failed");
        }
    }
};

// Leaves out the EOE and PROCTITLE records of an event's lines.
void without_ends(std::deque<std::string>& lines) {
    std::deque<std::string> kept;
    for (const std::string& line : lines) {
        const size_t type = line.find("type=");
        if (line.compare(type, 9, "type=EOE ") != 0 &&
            line.compare(type, 15, "type=PROCTITLE ") != 0) {
            kept.push_back(line);
        }
    }
    lines.swap(kept);
}

// Writers interleave their events record by record; writer 0 is slow, so
// its events stay open for seconds of stamp time while the others run on.
std::string generate_corpus(const corpus_options& opt) {
    generator g{opt, std::mt19937(opt.seed), static_cast<long long>(opt.start) * 1000, 100, {}};
    const int writers = opt.writers;
    std::vector<std::deque<std::string>> pending(static_cast<size_t>(writers));
    int started = 0;
    bool ahead_done = false;
    for (;;) {
        bool busy = started < opt.events;
        for (const auto& p : pending) {
            busy = busy || !p.empty();
        }
        if (!busy) {
            break;
        }
        g.ms += g.pick(static_cast<unsigned>(opt.ms_steps));
        std::string node = opt.nodes ? (g.pick(2) == 0 ? "alpha" : "beta") : "";
        if (opt.more_nodes > 0 && g.pick(4) == 0) {
            node = "n" + std::to_string(g.pick(static_cast<unsigned>(opt.more_nodes)));
        }
        if (g.pick(10) == 0 && started < opt.events) {
            g.out += g.single(node);
            ++started;
            continue;
        }
        if (opt.nodes && g.pick(30) == 0 && started < opt.events) {
            // The same stamp on two nodes, records alternating.
            const std::string s = g.stamp_of(g.ms, g.serial++);
            g.out += g.syscall("alpha", s, true) + g.syscall("beta", s, false) +
                     g.path("beta", s, 0) + g.path("alpha", s, 0);
            if (!opt.no_eoe) {
                g.out += g.record("alpha", "EOE", s, "") + g.record("beta", "EOE", s, "");
            }
            started += 2;
            continue;
        }
        const auto w = g.pick(50) == 0 ? 0 : 1 + g.pick(static_cast<unsigned>(writers) - 1);
        if (pending[w].empty()) {
            if (started >= opt.events) {
                continue;
            }
            const bool ahead = opt.one_ahead && !ahead_done && started >= opt.events / 2;
            ahead_done = ahead_done || ahead;
            pending[w] = g.kernel_event(
                node, g.stamp_of(g.clock_of(node) + (ahead ? 3600000 : 0), g.serial++));
            if (opt.no_eoe) {
                without_ends(pending[w]);
            }
            ++started;
        }
        g.out += pending[w].front();
        pending[w].pop_front();
    }
    return g.out;
}

// ---- the cases --------------------------------------------------------------

// The two ways agree at every tick only if ageing completes the same events
// in both, which holds when every event is long past the time-out; near the
// clock it depends on the second a tick falls in.
bool stamped_long_ago(const std::string& text) {
    const time_t long_ago = time(nullptr) - 60;
    const std::string marker = "msg=audit(";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        if (strtoll(text.c_str() + at + marker.size(), nullptr, 10) > long_ago) {
            return false;
        }
    }
    return true;
}

// Streams the real daemon handed a plugin during a flood (bench/flood/flood
// --capture), records of hundreds of events between those of one.
TEST(RegroupMatchesFeedAsRead, CapturedFloods) {
#ifndef TALLYPORT_HAVE_ZLIB
    GTEST_SKIP() << "built without zlib (Debian zlib1g-dev), which the gzipped captures need";
#endif
    for (const char* name : {"flood-raw.txt.gz", "flood-enriched.txt.gz"}) {
        SCOPED_TRACE(name);
        const std::string text = read_gzip(std::string(TALLYPORT_REGROUPER_FIXTURES "/") + name);
        ASSERT_GT(text.size(), 0U);
        for (unsigned seed : {1U, 2U}) {
            SCOPED_TRACE(seed);
            expect_regroup_matches(text, random_plan(text, seed), stamped_long_ago(text));
        }
    }
}

// The samples of the real daemons (tests/fixtures), 3.0.9 and 4.0.2, RAW and
// ENRICHED: logins, denials and the records of every call, as hosts write
// them.
TEST(RegroupMatchesFeedAsRead, CapturedStreams) {
    for (const char* name : {"stream-raw.txt", "stream-enriched.txt", "stream-raw-4.0.txt",
                             "stream-enriched-4.0.txt"}) {
        SCOPED_TRACE(name);
        const std::string text = read_file(fixture_path(name));
        ASSERT_GT(text.size(), 0U);
        for (unsigned seed : {1U, 2U}) {
            SCOPED_TRACE(seed);
            expect_regroup_matches(text, random_plan(text, seed), stamped_long_ago(text));
        }
    }
}

// libauparse 3.0.9 completes a lone USER record as it comes; 4.0 ages it,
// by the time it came, five seconds on. The regrouper closes it at the tick
// on both (stats/lone_record.h), so on 4.0 it is counted ticks before the
// feed as read counts it, and the two ways can be compared at the end only.
bool lone_user_records_complete_at_once() {
    auparse_state_t* state = auparse_init(AUSOURCE_FEED, nullptr);
    int events = 0;
    auparse_add_callback(
        state, [](auparse_state_t*, auparse_cb_event_t, void* n) { ++*static_cast<int*>(n); },
        &events, nullptr);
    const std::string text = "type=USER msg=audit(1700000000.100:1): pid=1 msg='res=success'\n";
    (void)auparse_feed(state, text.data(), text.size());
    auparse_destroy(state);
    return events > 0;
}

TEST(RegroupMatchesFeedAsRead, GeneratedCorpus) {
    // Old stamps: every tick ages everything open (on 3.0.9, which ages by
    // stamp), so the two ways must agree at each tick. Stamps ahead of the
    // clock are never aged, so the events still open differ between ticks
    // and only the end is compared.
    const time_t old = 1700000000;
    const time_t ahead = time(nullptr) + 86400;
    struct corpus_case {
        const char* name;
        corpus_options opt;
        bool each_tick;
    };
    const corpus_case cases[] = {
        {"raw", {false, false, old, 11, true, true, 3000, 6, 4, true}, true},
        {"enriched", {true, false, old, 12, true, true, 3000, 6, 4, true}, true},
        {"raw, two nodes", {false, true, old, 13, true, true, 3000, 6, 4, true}, true},
        {"enriched, two nodes", {true, true, old, 14, true, true, 3000, 6, 4, true}, true},
        {"raw, stamps ahead", {false, false, ahead, 15, true, true, 3000, 6, 4}, false},
        {"enriched, two nodes, stamps ahead",
         {true, true, ahead, 16, true, true, 3000, 6, 4},
         false},
        // Clocks that differ: a second and a half; four and a half, where
        // libauparse begins to complete one node's events at another's later
        // records; one event an hour ahead of the rest; a hundred more nodes,
        // their clocks up to three seconds apart.
        {"raw, two nodes 1.5 s apart",
         {false, true, old, 41, true, true, 3000, 6, 4, true, 1500},
         true},
        {"enriched, two nodes 4.5 s apart",
         {true, true, old, 42, true, true, 3000, 6, 4, true, 4500},
         true},
        {"raw, one event an hour ahead",
         {false, false, old, 43, true, true, 3000, 6, 4, true, 0, 0, true},
         true},
        {"enriched, a hundred more nodes, one event an hour ahead",
         {true, true, old, 44, true, true, 3000, 6, 4, true, 1200, 100, true},
         true},
        // Twelve hundred events open at once, all in one second, which no
        // tick ages, and all ended.
        {"raw, 1200 open at once",
         {false, false, ahead, 17, false, false, 6000, 1200, 1, false, 0, 0, false, false},
         false},
        // A kernel that writes no EOE: every event of several records is
        // unfinished, and thousands are open at once, their records coming
        // back after those of thousands of others; the stamps move half a
        // millisecond a record, so that many stay open until a record
        // stamped five seconds later closes them, some before all their
        // records came. Ahead of the clock (only records close events) and
        // long ago (every tick ages everything).
        {"raw, no EOE, 4000 open at once",
         {false, false, ahead, 18, false, false, 20000, 4000, 2, false, 0, 0, false, true, true},
         false},
        {"enriched, two nodes, no EOE, 3000 open at once, stamped long ago",
         {true, true, old, 19, false, true, 12000, 3000, 2, true, 0, 0, false, true, true},
         true},
    };
    const bool at_once = lone_user_records_complete_at_once();
    for (const corpus_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = generate_corpus(c.opt);
        for (unsigned seed : {21U, 22U}) {
            SCOPED_TRACE(seed);
            expect_regroup_matches(text, random_plan(text, seed), c.each_tick && at_once);
        }
    }
}

// Two reads, split at every byte of a short interleaved stream, with its
// EOEs and without (its stamps a second apart a record, so that records
// stamped five seconds later close events midway).
TEST(RegroupMatchesFeedAsRead, SplitAtEveryByte) {
    const corpus_options streams[] = {
        {true, true, 1700000000, 31, false, true, 20, 6, 4},
        {false, true, 1700000000, 32, false, false, 20, 6, 2000, true, 0, 0, false, true, true},
    };
    for (const corpus_options& opt : streams) {
        SCOPED_TRACE(opt.no_eoe ? "without EOE" : "with EOE");
        const std::string text = generate_corpus(opt);
        for (size_t at = 0; at <= text.size(); ++at) {
            const read_plan plan{{at, text.size()}, {false, false}};
            const std::vector<snapshot> direct = run_as_read(text, plan);
            const std::vector<snapshot> whole = run(text, plan, way::every_record, false);
            const std::vector<snapshot> trimmed = run(text, plan, way::trimmed, false);
            if (direct.back().events != whole.back().events ||
                whole.back().counted != trimmed.back().counted) {
                ADD_FAILURE() << "split at byte " << at;
                expect_same(direct, whole, false);
                expect_same_counting(whole, trimmed);
                break;
            }
        }
    }
}

// What the regrouper's timing rests on: what closes an unfinished event in
// libauparse. A record stamped its time-out (5 s, as the classifier sets it)
// later closes it, by SECONDS alone, whatever the nodes and types of the two,
// judged by that record's own stamp, whether the record begins an event or
// joins one; an EOE that finds no event closes nothing. Stamps are a day
// ahead of the clock, so that the ageing call at the end only hands out what
// was closed. Should a new library version change any of this,
// stats/regrouper.cpp must follow it.
TEST(LibauparseClosing, WhatClosesAnUnfinishedEvent) {
    const long long t = (static_cast<long long>(time(nullptr)) + 86400) * 1000; // milliseconds
    struct record {
        const char* node;
        long long ms;
        unsigned serial;
        const char* type;
    };
    struct closing_case {
        const char* name;
        std::vector<record> records;
        uint32_t closed;
    };
    const closing_case cases[] = {
        {"5 s later, same node", {{"a", t + 500, 1, "SYSCALL"}, {"a", t + 5500, 2, "SYSCALL"}}, 1},
        {"5 s later, another node",
         {{"a", t + 500, 1, "SYSCALL"}, {"b", t + 5500, 2, "SYSCALL"}},
         1},
        {"5 s later, a node after the local host",
         {{"", t + 500, 1, "SYSCALL"}, {"b", t + 5500, 2, "SYSCALL"}},
         1},
        {"4.001 s later, in the fifth second after",
         {{"a", t + 999, 1, "SYSCALL"}, {"b", t + 5000, 2, "SYSCALL"}},
         1},
        {"4.999 s later, in the fourth second after",
         {{"a", t, 1, "SYSCALL"}, {"b", t + 4999, 2, "SYSCALL"}},
         0},
        {"by a record of a type completed at once",
         {{"", t, 1, "SYSCALL"}, {"", t + 5000, 2, "USER_LOGIN"}},
         2},
        {"by a record joining its own event",
         {{"", t + 6000, 1, "SYSCALL"}, {"", t, 2, "SYSCALL"}, {"", t + 6000, 1, "PATH"}},
         1},
        {"by the EOE that ends its own event",
         {{"", t + 6000, 1, "SYSCALL"}, {"", t, 2, "SYSCALL"}, {"", t + 6000, 1, "EOE"}},
         2},
        {"not by an EOE that finds no event", {{"", t, 1, "SYSCALL"}, {"", t + 6000, 2, "EOE"}}, 0},
        // Closed by t + 10 s, the first event goes; the one begun after it,
        // stamped t + 3 s, is 7 s behind the newest but only 1 s behind the
        // record that follows it, and stays open.
        {"by the record's own stamp, not by the newest seen",
         {{"", t, 1, "SYSCALL"},
          {"", t + 10000, 2, "SYSCALL"},
          {"", t + 3000, 3, "SYSCALL"},
          {"", t + 4000, 4, "SYSCALL"}},
         1},
    };
    for (const closing_case& c : cases) {
        SCOPED_TRACE(c.name);
        report_record counts{};
        classifier plain;
        ASSERT_TRUE(create_classifier(plain, counts));
        for (const record& r : c.records) {
            char text[160];
            (void)snprintf(text, sizeof text, "%s%s%stype=%s msg=audit(%lld.%03lld:%u): x=1\n",
                           r.node[0] != '\0' ? "node=" : "", r.node, r.node[0] != '\0' ? " " : "",
                           r.type, r.ms / 1000, r.ms % 1000, r.serial);
            (void)auparse_feed(plain.au, text, strlen(text));
        }
        auparse_feed_age_events(plain.au);
        EXPECT_EQ(counts.total_count, c.closed);
        destroy_classifier(plain);
    }
}

// Its ageing closes what is stamped 5 s or more before the wall clock, by
// SECONDS; a flush closes what is open as it stands, adding no record, and
// the feed goes on after it as before.
TEST(LibauparseClosing, AgeingAndFlush) {
    const auto t = static_cast<long long>(time(nullptr));
    std::vector<std::string> seen;
    classifier plain;
    report_record counts{};
    ASSERT_TRUE(create_classifier(plain, counts));
    auparse_add_callback(
        plain.au,
        [](auparse_state_t* au, auparse_cb_event_t kind, void* out) {
            if (kind == AUPARSE_CB_EVENT_READY) {
                static_cast<std::vector<std::string>*>(out)->push_back(
                    std::to_string(auparse_get_timestamp(au)->serial) + "/" +
                    std::to_string(auparse_get_num_records(au)));
            }
        },
        &seen, nullptr);
    const auto feed = [&plain](long long sec, unsigned serial, const char* type) {
        const std::string text = "type=" + std::string(type) + " msg=audit(" + std::to_string(sec) +
                                 ".999:" + std::to_string(serial) + "): x=1\n";
        (void)auparse_feed(plain.au, text.data(), text.size());
    };
    feed(t - 5, 1, "SYSCALL");
    feed(t - 3, 2, "SYSCALL");
    auparse_feed_age_events(plain.au);
    EXPECT_EQ(seen, (std::vector<std::string>{"1/1"}));
    feed(t - 3, 2, "PATH");
    (void)auparse_flush_feed(plain.au);
    feed(t - 3, 2, "CWD");
    feed(t - 3, 3, "SYSCALL");
    feed(t - 3, 3, "EOE");
    (void)auparse_flush_feed(plain.au);
    EXPECT_EQ(seen, (std::vector<std::string>{"1/1", "2/2", "2/1", "3/2"}));
    destroy_classifier(plain);
}

// ---- holding and releasing -------------------------------------------------

struct held_fixture : testing::Test {
    classifier counting;
    void SetUp() override {
        clear_report();
        ASSERT_TRUE(create_classifier(counting, report));
    }
    void TearDown() override {
        destroy_classifier(counting);
    }
    // In reads no longer than the drain's, or than read_size.
    void feed(const std::string& text, size_t read_size = MAX_AUDIT_MESSAGE_LENGTH) {
        for (size_t at = 0; at < text.size(); at += read_size) {
            const size_t len = std::min<size_t>(read_size, text.size() - at);
            regroup_chunk(counting.regroup, counting.au, text.data() + at, len);
        }
    }
    size_t held() const {
        return held_event_count(counting.regroup);
    }
    // The tick, at the wall clock now as the regrouper sees it (libauparse
    // ages by the real one).
    void tick(time_t now) {
        release_old_events(counting.regroup, counting.au, now);
        (void)hand_over_closed_events(counting.regroup, counting.au, INT64_MAX);
        if (auparse_feed_has_data(counting.au) != 0) {
            auparse_feed_age_events(counting.au);
        }
    }
    void start_afresh() {
        destroy_classifier(counting);
        clear_report();
        ASSERT_TRUE(create_classifier(counting, report));
    }
};

std::string line(const char* type, time_t sec, unsigned serial, const char* rest = "x=1") {
    return std::string("type=") + type + " msg=audit(" + std::to_string(sec) +
           ".500:" + std::to_string(serial) + "): " + rest + "\n";
}

TEST_F(held_fixture, WhichRecordsAreHeld) {
    // Far ahead of the clock, so nothing here is old.
    const time_t s = time(nullptr) + 86400;
    struct held_case {
        const char* name;
        std::string text;
        size_t held;
    };
    const held_case cases[] = {
        {"a syscall waits for its end", line("SYSCALL", s, 1), 1},
        {"and is let go at its EOE", line("SYSCALL", s, 1) + line("PATH", s, 1) + line("EOE", s, 1),
         0},
        {"or at its PROCTITLE", line("SYSCALL", s, 1) + line("PROCTITLE", s, 1), 0},
        {"a login is an event by itself", line("USER_LOGIN", s, 1), 0},
        {"a user message waits for its call's records", line("USER", s, 1), 1},
        {"and goes at their EOE", line("USER", s, 1) + line("SYSCALL", s, 1) + line("EOE", s, 1),
         0},
        {"so does a LOGIN", line("LOGIN", s, 1), 1},
        {"so are anomalies", line("ANOM_LOGIN_FAILURES", s, 1), 0},
        {"a kernel anomaly waits", line("ANOM_ABEND", s, 1), 1},
        {"a type without a name waits", line("UNKNOWN[1999]", s, 1), 1},
        {"a lone EOE is not held", line("EOE", s, 1), 0},
        {"a line without a stamp is dropped, and lets nothing go",
         line("SYSCALL", s, 1) + "type=SYSCALL msg=audit(): x=1\n", 1},
        {"events by stamp", line("SYSCALL", s, 1) + line("SYSCALL", s, 2) + line("EOE", s, 1), 1},
        {"and by node",
         "node=a " + line("SYSCALL", s, 1) + "node=b " + line("SYSCALL", s, 1) + "node=a " +
             line("EOE", s, 1),
         1},
        {"half a line is not yet a record", line("SYSCALL", s, 1).substr(0, 30), 0},
        {"a record 5 s later lets older events go",
         line("SYSCALL", s, 1) + line("SYSCALL", s + 4, 2) + line("SYSCALL", s + 5, 3), 2},
        {"whether it begins an event or joins one",
         line("SYSCALL", s + 5, 1) + line("SYSCALL", s, 2) + line("PATH", s + 5, 1), 1},
        {"but not an EOE that finds no event", line("SYSCALL", s, 1) + line("EOE", s + 5, 2, ""),
         1},
        {"a record stamped behind others lets nothing go",
         line("SYSCALL", s + 10, 2) + line("SYSCALL", s + 7, 3), 2},
        {"so is a line too long to be a record",
         line("SYSCALL", s, 1) + line("EOE", s, 1, std::string(70000, 'n').c_str()), 1},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.text);
        EXPECT_EQ(held(), c.held);
        discard_held_events(counting.regroup);
    }
}

// Lines that are no record, for want of a stamp or for their length, never
// reach libauparse, which would count some and keep memory for each; the
// records around them count as ever, however the reads fall.
TEST_F(held_fixture, WhatIsNoRecordIsDropped) {
    const time_t s = time(nullptr) + 86400;
    const auto login = [s](size_t size = 0) {
        std::string text = line("USER_LOGIN", s, 1, "pid=1 uid=0 msg='op=login acct=a res=failed'");
        if (size > text.size()) {
            text.insert(text.find("acct=a") + 6, size - text.size(), 'a');
        }
        return text;
    };
    const auto unfinished = [](std::string text) {
        text.pop_back();
        return text;
    };
    struct drop_case {
        const char* name;
        std::string text;
        uint32_t counted;
    };
    const drop_case cases[] = {
        {"a record", login(), 1},
        {"an unfinished last record", unfinished(login()), 1},
        {"no stamp", "this line is not an audit record\n" + login(), 1},
        {"a stamp that does not parse",
         "type=SYSCALL msg=audit(12x.3:4): arch=c000003e\n" + login(), 1},
        {"a stamp cut short", "x msg=audit(79U\n" + login(), 1},
        {"a stamp without a type", "x msg=audit(1703250000.121:4102): \n" + login(), 1},
        {"a stamp after an empty type", "type= msg=audit(10.20:0): t\n" + login(), 1},
        {"a stamp after a node without a type",
         "node=alpha msg=audit(1703250000.121:4102): \n" + login(), 1},
        {"a stamp without its end",
         "type=USER_LOGIN msg=audit(1700000000.100:7 res=failed\n" + login(), 1},
        {"a node without a record", "node=alpha\n" + login(), 1},
        {"an empty line", "\n" + login(), 1},
        {"an unfinished last line without a stamp", login() + "no stamp", 1},
        {"a record of 64 KiB", login(64 * 1024), 1},
        {"a line one byte longer", login(64 * 1024 + 1) + login(), 1},
        {"an unfinished line one byte longer", unfinished(login(64 * 1024 + 2)), 0},
        {"a line of 1 MiB", login(1024 * 1024) + login(), 1},
    };
    for (const drop_case& c : cases) {
        for (size_t read_size : {size_t{100}, size_t{MAX_AUDIT_MESSAGE_LENGTH}, c.text.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(read_size));
            clear_report();
            feed(c.text, read_size);
            release_all_events(counting.regroup, counting.au);
            (void)auparse_flush_feed(counting.au);
            EXPECT_EQ(report.total_count, c.counted);
            EXPECT_EQ(report.logins_failed, c.counted);
            discard_held_events(counting.regroup);
        }
    }
}

// A lone LOGIN and a USER_LOGIN of node, stamped at ms: an ssh log-in as a
// host without system call rules writes it.
std::string log_in(const std::string& node, long long ms, unsigned serial) {
    const std::string stamp = "msg=audit(" + std::to_string(ms / 1000) + "." +
                              std::to_string(1000 + ms % 1000).substr(1) + ":";
    const std::string prefix = node.empty() ? "" : "node=" + node + " ";
    return prefix + "type=LOGIN " + stamp + std::to_string(serial) +
           "): pid=1 uid=0 old-auid=4294967295 auid=0 tty=(none) old-ses=4294967295 ses=3 "
           "res=1\n" +
           prefix + "type=USER_LOGIN " + stamp + std::to_string(serial + 1) +
           "): pid=1 uid=0 auid=0 ses=3 msg='op=login id=0 exe=\"/usr/sbin/sshd\" "
           "terminal=ssh res=success'\n";
}

// Two hosts whose clocks are apart log in every quarter of a second, the one
// behind just after the one ahead. Each LOGIN waits for the tick, to be closed
// there, and everything is counted at each tick. The stamps are far ahead of
// the real clock, which libauparse ages by, so that a LOGIN it were handed
// unclosed (4.0 waits for more of its event, holding back all behind it) would
// stay uncounted.
TEST_F(held_fixture, ClocksApartCountAtEachTick) {
    const long long start_ms = (static_cast<long long>(time(nullptr)) + 86400) * 1000;
    for (const long long lag_ms : {500, 1200, 1500, 2000, 3000}) {
        SCOPED_TRACE("lag " + std::to_string(lag_ms) + " ms");
        start_afresh();
        time_t last_tick = start_ms / 1000;
        size_t written = 0;
        size_t lone = 0;
        bool told = false; // of the first LOGIN not held only
        for (unsigned k = 0; k < 16; ++k) {
            const long long ms = start_ms + 250LL * k;
            const time_t now = ms / 1000;
            if (now > last_tick) {
                tick(now);
                last_tick = now;
                lone = 0;
                ASSERT_EQ(report.total_count, written) << "at the tick of " << now;
            }
            feed(log_in("ahead", ms, 4 * k) + log_in("behind", ms - lag_ms, 4 * k + 2));
            written += 4;
            lone += 2;
            if (!told && held() != lone) {
                ADD_FAILURE() << "write " << k << ": " << held() << " held of " << lone
                              << " LOGINs since the tick";
                told = true;
            }
        }
        tick(last_tick + 1);
        EXPECT_EQ(report.total_count, 64U);
    }
}

// A clock set wrong and stepped back: events stamped ahead of those after
// them, by an hour or by less. Each quarter of a second a syscall event ended
// by its EOE and a lone LOGIN, and at each second a tick: everything written
// before a tick is counted there, on either library (4.0 on its own would
// hold a LOGIN it were handed unclosed until its ageing, and everything
// behind it). The stamps are a day ahead of the real clock, by which
// libauparse ages, so that only what is handed over closed counts.
TEST_F(held_fixture, ClockStepsCountAtEachTick) {
    const long long start_ms = (static_cast<long long>(time(nullptr)) + 86400) * 1000;
    struct step_case {
        const char* name;
        int ahead_events;  // events first stamped an hour ahead of the clock
        long long back_ms; // after two seconds, the clock steps back this far
    };
    const step_case cases[] = {
        {"two events an hour ahead, then on time", 2, 0},
        {"stepped back 10 s", 0, 10000},
        {"stepped back an hour", 0, 3600000},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        unsigned serial = 1;
        size_t written = 0;
        const auto write = [&](long long stamp_ms) {
            const auto sec = static_cast<time_t>(stamp_ms / 1000);
            feed(line("SYSCALL", sec, serial, "arch=c000003e syscall=2 success=yes") +
                 line("PATH", sec, serial) + line("EOE", sec, serial, "") +
                 line("LOGIN", sec, serial + 1,
                      "pid=1 uid=0 old-auid=4294967295 auid=0 ses=3 res=1"));
            serial += 2;
            written += 2;
        };
        for (int k = 0; k < c.ahead_events; ++k) {
            write(start_ms + 3600000);
        }
        long long clock_ms = start_ms;
        time_t last_tick = start_ms / 1000;
        for (unsigned k = 0; k < 24; ++k, clock_ms += 250) {
            if (k == 8) {
                clock_ms -= c.back_ms;
                last_tick = clock_ms / 1000 - 1;
            }
            const time_t now = clock_ms / 1000;
            if (now > last_tick) {
                tick(now);
                last_tick = now;
                EXPECT_EQ(report.total_count, written) << "at the tick of " << now;
            }
            write(clock_ms);
        }
        tick(last_tick + 1);
        EXPECT_EQ(report.total_count, written);
    }
}

// At the tick, what libauparse's ageing would close: stamped 5 s or more
// before the wall clock (the regrouper's, here; the events are long past the
// real one).
TEST_F(held_fixture, TickHandsOverWhatLibauparseWouldAge) {
    feed(line("SYSCALL", 1000, 1) + line("SYSCALL", 1001, 2) + line("PATH", 1001, 2));
    tick(1005);
    EXPECT_EQ(held(), 1U);
    EXPECT_EQ(report.total_count, 1U);
    tick(1006);
    EXPECT_EQ(held(), 0U);
    EXPECT_EQ(report.total_count, 2U) << "the second event's two records are one event";
}

// A lone record that no call's records follow counts at the next tick, on
// either library (libauparse 4.0 on its own would wait five seconds to age
// it, and hold back the events behind it as long), with its own result.
TEST_F(held_fixture, LoneUserRecordCountsAtTheTick) {
    const time_t s = time(nullptr);
    feed(line("USER", s, 1, "pid=1 uid=0 msg='text=hello res=success'") +
         line("USER", s, 2, "pid=1 uid=0 msg='op=PAM:session_open res=failed'") +
         line("LOGIN", s, 3, "pid=1 uid=0 old-auid=4294967295 auid=0 ses=3 res=0") +
         line("USER_LOGIN", s, 4, "pid=1 uid=0 msg='op=login res=failed'"));
    age_classifier(counting);
    EXPECT_EQ(report.total_count, 4U);
    EXPECT_EQ(report.total_failed, 3U);
    EXPECT_EQ(report.logins_failed, 1U);
    EXPECT_EQ(held(), 0U);
}

// With the records of the call it was written in, a USER record is one event
// on libauparse 4.0 and two on 3.0.9: the count is the library's own.
TEST_F(held_fixture, UserRecordWithItsCallGroupsAsTheLibraryDoes) {
    const time_t s = time(nullptr);
    feed(line("USER", s, 1, "pid=1 uid=0 msg='text=hello res=success'") +
         line("SYSCALL", s, 1, "arch=c000003e syscall=44 success=yes exit=60") +
         line("EOE", s, 1, ""));
    age_classifier(counting);
    const bool library_4 = TALLYPORT_AUPARSE_VERSION[0] >= '4';
    EXPECT_EQ(report.total_count, library_4 ? 1U : 2U) << "libauparse " TALLYPORT_AUPARSE_VERSION;
}

// Events that never end wait for their records, however many: a record that
// comes back to the first of four thousand open events joins it, as in the
// feed as read. libauparse holds none of them meanwhile.
TEST_F(held_fixture, UnfinishedEventsWaitForTheirRecords) {
    const time_t s = time(nullptr) + 86400;
    for (unsigned serial = 1; serial <= 4000; ++serial) {
        feed(line("SYSCALL", s, serial));
    }
    EXPECT_EQ(held(), 4000U);
    EXPECT_EQ(auparse_feed_has_data(counting.au), 0);
    feed(line("PATH", s, 1) + line("EOE", s, 1, ""));
    release_all_events(counting.regroup, counting.au);
    (void)auparse_flush_feed(counting.au);
    EXPECT_EQ(report.total_count, 4000U);
}

// Past its bound the regrouper hands over the oldest event unfinished, and a
// record of it that comes after makes an event of its own; the newest wait.
TEST_F(held_fixture, PastItsBoundTheOldestEventGoes) {
    const time_t s = time(nullptr) + 86400;
    const std::string path = "item=0 name=\"/" + std::string(8000, 'f') + "\"";
    const unsigned events = 5000; // about 40 MB of records
    for (unsigned serial = 1; serial <= events; ++serial) {
        feed(line("PATH", s + serial / 1000, serial, path.c_str()));
        ASSERT_LE(held() * (path.size() + held_event_cost), max_held_bytes);
    }
    const size_t kept = held();
    EXPECT_GT(kept, 3000U);
    EXPECT_EQ(report.total_count, events - kept);
    feed(line("CWD", s, 1) + line("CWD", s + events / 1000, events));
    release_all_events(counting.regroup, counting.au);
    (void)auparse_flush_feed(counting.au);
    EXPECT_EQ(report.total_count, events + 1);
}

// Which records libauparse needs of an event, measured: every type from 1000
// to 2999, named or not, first in an event of several, in its midst, and as
// the record that ends it (EOE or PROCTITLE after it, or none), stamped
// long ago and a day ahead, counted with every record and trimmed. A type
// that libauparse completed at once on one release only, or that it grouped
// otherwise than the regrouper, would count apart here.
TEST(TrimmedMatchesEveryRecord, EveryTypeInEveryPlace) {
    const time_t ahead = time(nullptr) + 86400;
    for (const time_t sec : {time_t{1700000000}, ahead}) {
        std::string text;
        unsigned serial = 1;
        const auto add = [&text, &serial, sec](std::initializer_list<std::string> types) {
            for (const std::string& type : types) {
                const char* rest = type == "SYSCALL" ? "arch=c000003e syscall=2 success=no exit=-2 "
                                                       "exe=\"/bin/x\" key=\"k\""
                                   : type == "EOE"   ? ""
                                                     : "pid=1 uid=0 name=\"/x\" res=success";
                text += line(type.c_str(), sec, serial, rest);
            }
            ++serial;
        };
        for (int type = 1000; type < 3000; ++type) {
            char name[32];
            const char* known = audit_msg_type_to_name(type);
            (void)snprintf(name, sizeof name, "UNKNOWN[%d]", type);
            const std::string t = known != nullptr ? known : name;
            add({t, "SYSCALL", "CWD", "EOE"});
            add({"SYSCALL", t, "PATH", "EOE"});
            add({"AVC", "SYSCALL", t});
            add({"SYSCALL", "PATH", t, "PROCTITLE"});
        }
        const read_plan plan{{text.size()}, {true}};
        SCOPED_TRACE(sec == ahead ? "a day ahead" : "long ago");
        expect_same_counting(run(text, plan, way::every_record), run(text, plan, way::trimmed));
    }
}

// libauparse leaves out a first AVC or USER_AVC record whose list of
// accesses is long (it ends at " }", or at the line's end), and the event
// counts as its next record's kind.
TEST(TrimmedMatchesEveryRecord, AccessListsOfEveryLength) {
    std::string text;
    unsigned serial = 1;
    for (const char* type : {"AVC", "USER_AVC"}) {
        for (const size_t n :
             {10, 127, 128, 129, 240, 250, 251, 252, 253, 254, 255, 256, 300, 2000}) {
            const std::string tail =
                " for  pid=1 comm=\"x\" name=\"" + std::string(300, 'n') + "\"";
            for (const std::string& end : {" }" + tail, "}" + tail, std::string()}) {
                const std::string list = "avc:  denied  { " + std::string(n, 'r') + end;
                text += line(type, 1700000000, serial, list.c_str());
                text += line("SYSCALL", 1700000000, serial,
                             "arch=c000003e syscall=2 success=no exit=-13");
                text += line("EOE", 1700000000, serial, "");
                ++serial;
            }
        }
    }
    const read_plan plan{{text.size()}, {true}};
    expect_same_counting(run(text, plan, way::every_record), run(text, plan, way::trimmed));
}

} // namespace
