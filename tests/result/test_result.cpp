// SPDX-License-Identifier: Apache-2.0
// find_result must judge every event as libauparse's normaliser does. Each
// stream goes to two parsers, fed alike, so that they make the same events in
// the same order: one judges each event by find_result, the other by the
// normaliser as tallyport's classifier always did. Each way judges each event
// once (the normaliser asked twice about one event can answer differently),
// and the first event where the two differ in kind, verdict or the field
// they took fails the test.

#include "stats/classifier.h"
#include "stats/event_result.h"
#include "stats/lone_record.h"
#include "stats/report.h"
#include "tests/fixtures.h"

#include <auparse.h>
#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libaudit.h>
#include <pwd.h>
#include <string>
#include <vector>

// ---- a counted name service ---------------------------------------------

// Every user and group lookup of this process, libauparse's included, comes
// here first (the program's own definitions come before the C library's)
// and is counted on its way on.
namespace {
int name_lookups = 0;

template <typename F> F next_definition(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" {
passwd* getpwnam(const char* name) {
    ++name_lookups;
    static const auto real = next_definition<passwd* (*)(const char*)>("getpwnam");
    return real(name);
}
passwd* getpwuid(uid_t uid) {
    ++name_lookups;
    static const auto real = next_definition<passwd* (*)(uid_t)>("getpwuid");
    return real(uid);
}
group* getgrnam(const char* name) {
    ++name_lookups;
    static const auto real = next_definition<group* (*)(const char*)>("getgrnam");
    return real(name);
}
group* getgrgid(gid_t gid) {
    ++name_lookups;
    static const auto real = next_definition<group* (*)(gid_t)>("getgrgid");
    return real(gid);
}
int getpwnam_r(const char* name, passwd* pwd, char* buf, size_t len, passwd** result) {
    ++name_lookups;
    static const auto real =
        next_definition<int (*)(const char*, passwd*, char*, size_t, passwd**)>("getpwnam_r");
    return real(name, pwd, buf, len, result);
}
int getpwuid_r(uid_t uid, passwd* pwd, char* buf, size_t len, passwd** result) {
    ++name_lookups;
    static const auto real =
        next_definition<int (*)(uid_t, passwd*, char*, size_t, passwd**)>("getpwuid_r");
    return real(uid, pwd, buf, len, result);
}
int getgrnam_r(const char* name, group* grp, char* buf, size_t len, group** result) {
    ++name_lookups;
    static const auto real =
        next_definition<int (*)(const char*, group*, char*, size_t, group**)>("getgrnam_r");
    return real(name, grp, buf, len, result);
}
int getgrgid_r(gid_t gid, group* grp, char* buf, size_t len, group** result) {
    ++name_lookups;
    static const auto real =
        next_definition<int (*)(gid_t, group*, char*, size_t, group**)>("getgrgid_r");
    return real(gid, grp, buf, len, result);
}
}

namespace {

// ---- judging both ways ---------------------------------------------------

// One event as one way judged it.
struct judged {
    int kind = 0; // the first record's type, which decides what is counted
    event_result result;
    std::string field_name; // of the result field, when found
    std::string records;    // the event's records, for the failure message
};

void note(auparse_state_t* au, const event_result& r, std::deque<judged>* out) {
    judged j;
    j.result = r;
    if (r.found && auparse_goto_record_num(au, r.record) > 0 &&
        auparse_goto_field_num(au, r.field) > 0) {
        const char* name = auparse_get_field_name(au);
        j.field_name = name != nullptr ? name : "";
    }
    if (auparse_first_record(au) > 0) {
        j.kind = auparse_get_type(au);
        do {
            // Left out: an EOE carries nothing, and the one the regrouper
            // adds is not in the reference (see the sweep).
            if (auparse_get_type(au) != AUDIT_EOE) {
                const char* text = auparse_get_record_text(au);
                j.records += std::string("\n    ") + (text != nullptr ? text : "(no text)");
            }
        } while (auparse_next_record(au) > 0);
    }
    out->push_back(std::move(j));
}

void judge_by_normaliser(auparse_state_t* au, auparse_cb_event_t kind, void* out) {
    if (kind == AUPARSE_CB_EVENT_READY) {
        // As the classifier used it: at the callback, before any cursor call.
        note(au, normaliser_result(au), static_cast<std::deque<judged>*>(out));
    }
}

struct tally {
    size_t events = 0;
    size_t normalised = 0; // of them, sent on by the rule
    size_t found = 0;
    size_t failed = 0;
};

struct both_ways {
    std::string stream; // its name, for the failure message
    auparse_state_t* rule = nullptr;
    auparse_state_t* normaliser = nullptr;
    auparse_state_t* record_parser = nullptr; // the rule's, for a lone record
    std::deque<judged> by_rule;
    std::deque<judged> by_normaliser;
    tally seen;
    bool differed = false;
};

void judge_by_rule(auparse_state_t* au, auparse_cb_event_t kind, void* ways) {
    if (kind == AUPARSE_CB_EVENT_READY) {
        auto* b = static_cast<both_ways*>(ways);
        note(au, find_result(au, b->record_parser), &b->by_rule);
    }
}

void start(both_ways* b, const std::string& stream) {
    b->stream = stream;
    b->rule = auparse_init(AUSOURCE_FEED, nullptr);
    b->normaliser = auparse_init(AUSOURCE_FEED, nullptr);
    ASSERT_NE(b->rule, nullptr);
    ASSERT_NE(b->normaliser, nullptr);
    auparse_add_callback(b->rule, judge_by_rule, b, nullptr);
    auparse_add_callback(b->normaliser, judge_by_normaliser, &b->by_normaliser, nullptr);
    b->record_parser = create_result_parser();
    ASSERT_NE(b->record_parser, nullptr);
}

std::string describe(const judged& j) {
    std::string text = "type " + std::to_string(j.kind) + ", ";
    if (!j.result.found) {
        text += "no result";
    } else {
        text += std::string(j.result.failed ? "failed" : "not failed") + " by record " +
                std::to_string(j.result.record) + " field " + std::to_string(j.result.field) +
                " (" + j.field_name + ")";
    }
    return text + (j.result.normalised ? ", from the normaliser" : "");
}

bool same(const judged& a, const judged& b) {
    if (a.kind != b.kind || a.result.found != b.result.found ||
        a.result.failed != b.result.failed) {
        return false;
    }
    return !a.result.found || (a.result.record == b.result.record &&
                               a.result.field == b.result.field && a.field_name == b.field_name);
}

// Compares the events both ways have judged so far.
void compare(both_ways* b) {
    while (!b->by_rule.empty() && !b->by_normaliser.empty()) {
        const judged& r = b->by_rule.front();
        const judged& n = b->by_normaliser.front();
        if (!b->differed && (!same(r, n) || r.records != n.records)) {
            b->differed = true;
            ADD_FAILURE() << b->stream << ", event " << b->seen.events + 1
                          << ":\n  rule:       " << describe(r) << "\n  normaliser: " << describe(n)
                          << "\n  records:" << n.records;
        }
        ++b->seen.events;
        b->seen.normalised += r.result.normalised ? 1 : 0;
        b->seen.found += r.result.found ? 1 : 0;
        b->seen.failed += r.result.failed ? 1 : 0;
        b->by_rule.pop_front();
        b->by_normaliser.pop_front();
    }
}

void feed(both_ways* b, const char* data, size_t len) {
    (void)auparse_feed(b->rule, data, len);
    (void)auparse_feed(b->normaliser, data, len);
    compare(b);
}

// The rule's parser gets rule_text, the normaliser's reference_text.
void feed_each(both_ways* b, const std::string& rule_text, const std::string& reference_text) {
    (void)auparse_feed(b->rule, rule_text.data(), rule_text.size());
    (void)auparse_feed(b->normaliser, reference_text.data(), reference_text.size());
    compare(b);
}

tally finish(both_ways* b) {
    (void)auparse_flush_feed(b->rule);
    (void)auparse_flush_feed(b->normaliser);
    compare(b);
    EXPECT_EQ(b->by_rule.size(), b->by_normaliser.size()) << b->stream << ": event counts differ";
    auparse_destroy(b->rule);
    auparse_destroy(b->normaliser);
    destroy_result_parser(b->record_parser);
    return b->seen;
}

// Feeds text in reads as large as the daemon's.
tally judge_text(const std::string& stream, const std::string& text) {
    both_ways b;
    start(&b, stream);
    for (size_t at = 0; at < text.size(); at += MAX_AUDIT_MESSAGE_LENGTH) {
        feed(&b, text.data() + at, std::min<size_t>(MAX_AUDIT_MESSAGE_LENGTH, text.size() - at));
    }
    return finish(&b);
}

// ---- the streams -----------------------------------------------------------

// Events the real daemon handed a plugin: the samples of tests/fixtures
// (auditd 3.0.9 and 4.0.2, each read by this machine's library) and the
// floods of tests/regrouper. None of them may need the normaliser.
TEST(ResultRule, AgreesOnCapturedStreams) {
    for (const char* name : {"stream-raw.txt", "stream-enriched.txt", "stream-raw-4.0.txt",
                             "stream-enriched-4.0.txt"}) {
        const tally t = judge_text(name, read_file(fixture_path(name)));
        auto want = expected_values(name);
        EXPECT_EQ(t.events, want["events.total_count"]) << name;
        EXPECT_EQ(t.failed, want["events.total_failed"]) << name;
        EXPECT_EQ(t.normalised, 0U) << name;
    }
#ifdef TALLYPORT_HAVE_ZLIB
    for (const char* name : {"flood-raw.txt.gz", "flood-enriched.txt.gz"}) {
        const std::string text = read_gzip(std::string(TALLYPORT_REGROUPER_FIXTURES "/") + name);
        ASSERT_FALSE(text.empty()) << name;
        const tally t = judge_text(name, text);
        EXPECT_GT(t.events, 1000U) << name;
        EXPECT_EQ(t.normalised, 0U) << name;
    }
#else
    GTEST_SKIP() << "the floods need zlib (Debian zlib1g-dev)";
#endif
}

// The benchmark's corpora, RAW and ENRICHED, from its own generator, paced as
// bench/bench.py paces them. The sessions corpus is shorter: libauparse 4.0
// holds five seconds of it behind each lone LOGIN, about 0.1 ms an event,
// and its first 10,000 events hold eight sessions of both kinds.
TEST(ResultRule, AgreesOnBenchmarkCorpora) {
    struct corpus {
        const char* name;
        unsigned events;
        const char* spacing;
    };
    for (const corpus& c : {corpus{"busy", 200000, "20"}, corpus{"sessions", 10000, "1000"}}) {
        for (const char* form : {"raw", "enriched"}) {
            const std::string what = std::string(c.name) + " " + form;
            SCOPED_TRACE(what);
            const std::string command = std::string(TALLYPORT_BENCH_GEN) + " --events " +
                                        std::to_string(c.events) +
                                        " --seed 1 --start 1700000000 --corpus " + c.name +
                                        " --spacing " + c.spacing + " --form " + form;
            FILE* gen = popen(command.c_str(), "r");
            ASSERT_NE(gen, nullptr);
            both_ways b;
            start(&b, "bench_gen " + what);
            std::vector<char> buf(MAX_AUDIT_MESSAGE_LENGTH);
            size_t n = 0;
            while ((n = fread(buf.data(), 1, buf.size(), gen)) > 0) {
                feed(&b, buf.data(), n);
            }
            EXPECT_EQ(pclose(gen), 0);
            const tally t = finish(&b);
            EXPECT_EQ(t.events, c.events);
            EXPECT_GT(t.failed, c.events / 5);
            EXPECT_EQ(t.normalised, 0U);
        }
    }
}

// ---- every type in every shape ---------------------------------------------

constexpr int swept_type = -1; // in a shape: the type being swept
constexpr int no_type = -2;    // in a shape: a line without type=

struct record_shape {
    int type;
    std::string body;
};

struct event_shape {
    const char* name;
    std::vector<record_shape> records;
};

const char* const syscall_no =
    "arch=c000003e syscall=257 success=no exit=-2 a0=ffffff9c a1=7ffd2c a2=80000 a3=0 items=1 "
    "ppid=1 pid=4242 auid=54321 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 "
    "tty=(none) ses=3 comm=\"cat\" exe=\"/usr/bin/cat\" subj=unconfined key=(null)";
const char* const syscall_yes =
    "arch=c000003e syscall=44 success=yes exit=60 a0=4 a1=7fff2c a2=3c a3=0 items=0 ppid=1 "
    "pid=4242 auid=54321 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=(none) "
    "ses=3 comm=\"auditctl\" exe=\"/usr/sbin/auditctl\" key=(null)";
const char* const interpreted_ids = "\x1d"
                                    "ARCH=x86_64 SYSCALL=openat AUID=\"ghost\" UID=\"root\"";
const char* const eoe = "";
const char* const path = "item=0 name=\"/etc/shadow\" inode=9 dev=fd:00 mode=0100640 ouid=0 "
                         "ogid=42 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0";

// The shapes whose results differ, found by measuring (see
// stats/event_result.cpp): where the result is and how it reads, in records
// as libaudit and the kernel write them and in hand-made ones.
// clang-format off
const std::vector<event_shape> event_shapes = {
    // One record, as user-space programs write them through libaudit.
    {"user, res=success", {{swept_type, "pid=4242 uid=0 auid=54321 ses=3 subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"ghost\" exe=\"/usr/sbin/sshd\" hostname=192.0.2.7 addr=192.0.2.7 terminal=ssh res=success'"}}},
    {"user, res=failed", {{swept_type, "pid=4242 uid=0 auid=4294967295 ses=4294967295 subj=unconfined msg='op=login acct=\"ghost\" exe=\"/usr/sbin/sshd\" hostname=? addr=192.0.2.7 terminal=ssh res=failed'"}}},
    {"user, enriched", {{swept_type, "pid=4242 uid=0 auid=54321 ses=3 msg='op=login id=54321 exe=\"/usr/sbin/sshd\" hostname=? addr=? terminal=ssh res=failed'\x1dUID=\"root\" AUID=\"ghost\" ID=\"ghost\""}}},
    {"user, no res", {{swept_type, "pid=4242 uid=0 auid=54321 ses=3 msg='text=hello exe=\"/usr/bin/logger\" hostname=? addr=? terminal=pts/0'"}}},
    {"user avc", {{swept_type, "pid=1 uid=0 auid=4294967295 ses=4294967295 subj=system_u:system_r:init_t:s0 msg='avc:  denied  { status } for auid=54321 uid=0 gid=0 path=\"/x\" cmdline=\"systemctl\" scontext=u:r:t:s0 tcontext=u:r:t:s0 tclass=system permissive=0 exe=\"/usr/lib/systemd/systemd\" sauid=0 hostname=? addr=? terminal=?'"}}},
    // One record, as the kernel writes them.
    {"kernel, res=1", {{swept_type, "auid=54321 ses=3 subj=unconfined op=add_rule key=\"tp\" list=4 res=1"}}},
    {"kernel, a rule without a key", {{swept_type, "auid=4294967295 ses=4294967295 subj=unconfined op=remove_rule dir=\"/etc/tp\" key=(null) list=4 res=1"}}},
    {"kernel, res=0", {{swept_type, "pid=4242 uid=0 auid=54321 ses=3 subj=unconfined op=set res=0"}}},
    {"kernel, no res", {{swept_type, "pid=4242 uid=0 auid=54321 ses=3 op=set old=1 new=0"}}},
    {"kernel, enriched", {{swept_type, "auid=54321 ses=3 op=add_rule key=\"tp\" list=4 res=0\x1d" "AUID=\"ghost\""}}},
    {"avc denied", {{swept_type, "avc:  denied  { read } for  pid=4242 comm=\"cat\" name=\"shadow\" dev=\"vda1\" ino=9 scontext=u:r:t:s0 tcontext=u:o:t:s0 tclass=file permissive=0"}}},
    {"avc granted", {{swept_type, "avc:  granted  { setenforce } for  pid=4242 comm=\"setenforce\" scontext=u:r:t:s0 tcontext=u:o:t:s0 tclass=security"}}},
    {"abend", {{swept_type, "auid=54321 uid=54321 gid=54321 ses=3 subj=unconfined pid=4242 comm=\"crash\" exe=\"/usr/bin/crash\" sig=11 res=1"}}},
    {"seccomp", {{swept_type, "auid=54321 uid=54321 gid=54321 ses=3 subj=unconfined pid=4242 comm=\"x\" exe=\"/x\" sig=0 arch=c000003e syscall=12 compat=0 ip=0x7f00 code=0x7ffc0000"}}},
    {"integrity, res not last", {{swept_type, "pid=4242 uid=0 auid=54321 ses=3 subj=unconfined op=appraise_data cause=invalid-hash comm=\"x\" name=\"/x\" dev=\"vda1\" ino=9 res=0 errno=0"}}},
    // One record, hand-made: the result field elsewhere, or odd values.
    {"res first", {{swept_type, "res=0 pid=4242 uid=0 auid=54321 ses=3 subj=unconfined"}}},
    {"res the one field, 0", {{swept_type, "res=0"}}},
    {"res twice", {{swept_type, "pid=4242 res=1 res=0"}}},
    {"res=no", {{swept_type, "pid=4242 res=no"}}},
    {"res=yes", {{swept_type, "pid=4242 res=yes"}}},
    {"res=2", {{swept_type, "pid=4242 res=2"}}},
    {"res=00", {{swept_type, "pid=4242 res=00"}}},
    {"res=01", {{swept_type, "pid=4242 res=01"}}},
    {"res=4294967296", {{swept_type, "pid=4242 res=4294967296"}}},
    {"res=0x1", {{swept_type, "pid=4242 res=0x1"}}},
    {"res=-0", {{swept_type, "pid=4242 res=-0"}}},
    {"res=\"failed\"", {{swept_type, "pid=4242 res=\"failed\""}}},
    {"res=6661696C6564", {{swept_type, "pid=4242 res=6661696C6564"}}},
    {"res=FAILED", {{swept_type, "pid=4242 res=FAILED"}}},
    {"res empty", {{swept_type, "pid=4242 res= uid=0"}}},
    {"res=no, interpreted yes", {{swept_type, "pid=4242 res=no\x1dRES=yes"}}},
    {"res=1, interpreted no", {{swept_type, "pid=4242 res=1\x1dres=no"}}},
    {"seresult=no", {{swept_type, "pid=4242 seresult=no"}}},
    {"seresult=no, then res=1", {{swept_type, "pid=4242 seresult=no res=1"}}},
    {"seresult=denied, interpreted no", {{swept_type, "pid=4242 seresult=denied\x1dSERESULT=no"}}},
    {"success=no", {{swept_type, "pid=4242 success=no"}}},
    {"success=no, syscall first", {{swept_type, "syscall=1 success=no"}}},
    {"success=no before syscall", {{swept_type, "success=no arch=c000003e syscall=1"}}},
    {"no fields", {{swept_type, ""}}},
    // Several records.
    {"then syscall", {{swept_type, "auid=54321 ses=3 op=add_rule key=\"tp\" list=4 res=1"}, {AUDIT_SYSCALL, syscall_no}, {AUDIT_EOE, eoe}}},
    {"user, then syscall", {{swept_type, "pid=4242 uid=0 auid=54321 ses=3 msg='op=login acct=\"ghost\" exe=\"/usr/sbin/sshd\" hostname=? addr=? terminal=ssh res=failed'"}, {AUDIT_SYSCALL, syscall_yes}, {AUDIT_PROCTITLE, "proctitle=737368"}}},
    {"login, then syscall", {{swept_type, "pid=4242 uid=0 subj=unconfined old-auid=4294967295 auid=54321 tty=(none) old-ses=4294967295 ses=3 res=0"}, {AUDIT_SYSCALL, syscall_yes}, {AUDIT_EOE, eoe}}},
    {"avc, then syscall", {{swept_type, "avc:  denied  { read } for  pid=4242 comm=\"cat\" name=\"shadow\" scontext=u:r:t:s0 tcontext=u:o:t:s0 tclass=file permissive=0"}, {AUDIT_SYSCALL, syscall_yes}, {AUDIT_PROCTITLE, "proctitle=636174"}, {AUDIT_EOE, eoe}}},
    {"enriched, then syscall", {{swept_type, "auid=54321 ses=3 op=add_rule res=0\x1d" "AUID=\"ghost\""}, {AUDIT_SYSCALL, std::string(syscall_no) + interpreted_ids}, {AUDIT_EOE, eoe}}},
    {"then path, then syscall", {{swept_type, "res=1"}, {AUDIT_PATH, path}, {AUDIT_SYSCALL, syscall_no}, {AUDIT_EOE, eoe}}},
    {"syscall first", {{AUDIT_SYSCALL, syscall_no}, {swept_type, "pid=4242 res=1"}, {AUDIT_EOE, eoe}}},
    {"syscall, then path", {{AUDIT_SYSCALL, syscall_yes}, {AUDIT_CWD, "cwd=\"/root\""}, {swept_type, path}, {AUDIT_EOE, eoe}}},
    {"then syscall without success", {{swept_type, "res=1"}, {AUDIT_SYSCALL, "arch=c000003e syscall=1 exit=0 pid=4242 auid=54321"}, {AUDIT_EOE, eoe}}},
    {"then syscall with empty success", {{swept_type, "res=1"}, {AUDIT_SYSCALL, "arch=c000003e syscall=1 success= exit=0"}, {AUDIT_EOE, eoe}}},
    {"then syscall without success, then one with", {{swept_type, "res=1"}, {AUDIT_SYSCALL, "arch=c000003e syscall=1 exit=0"}, {AUDIT_SYSCALL, syscall_yes}, {AUDIT_EOE, eoe}}},
    {"then syscall without syscall=, then one with", {{swept_type, "res=1"}, {AUDIT_SYSCALL, "arch=c000003e success=no exit=0"}, {AUDIT_SYSCALL, syscall_yes}, {AUDIT_EOE, eoe}}},
    {"then syscall, success first", {{swept_type, "res=1"}, {AUDIT_SYSCALL, "success=no arch=c000003e syscall=1 exit=0"}, {AUDIT_EOE, eoe}}},
    {"then syscall, interpreted", {{swept_type, "res=1"}, {AUDIT_SYSCALL, "arch=c000003e syscall=1 success=no exit=0\x1dSUCCESS=yes"}, {AUDIT_EOE, eoe}}},
    {"then a line without a type, then syscall", {{swept_type, "res=1"}, {no_type, "x=1"}, {AUDIT_SYSCALL, syscall_no}, {AUDIT_EOE, eoe}}},
    {"then two syscalls", {{swept_type, "res=1"}, {AUDIT_SYSCALL, syscall_no}, {AUDIT_SYSCALL, syscall_yes}, {AUDIT_EOE, eoe}}},
    {"twice, no syscall", {{swept_type, "pid=4242 res=1"}, {swept_type, "pid=4242 res=0"}, {AUDIT_EOE, eoe}}},
    {"then path", {{swept_type, "pid=4242 res=0"}, {AUDIT_PATH, path}}},
    {"then eoe", {{swept_type, "pid=4242 uid=0 auid=54321 ses=3 msg='op=x res=failed'"}, {AUDIT_EOE, eoe}}},
    {"then an eoe with a result", {{swept_type, "pid=4242 uid=0"}, {AUDIT_EOE, "res=failed"}}},
    {"then proctitle", {{swept_type, "pid=4242 res=0"}, {AUDIT_PROCTITLE, "proctitle=636174"}}},
};
// clang-format on

std::string type_name(int type) {
    const char* name = audit_msg_type_to_name(type);
    return name != nullptr ? name : "UNKNOWN[" + std::to_string(type) + "]";
}

// A closed lone record (stats/lone_record.h) is judged by itself, as the
// normaliser judges the record as an event of its own: each such event goes
// to the rule's parser with the regrouper's EOE and to the normaliser's
// without. (3.0.9 drops the EOE, so there both see the record by itself.)
bool closed_lone_record(int type, const event_shape& shape) {
    return may_be_lone(type) && shape.records.size() == 2 && shape.records[0].type == swept_type &&
           shape.records[1].type == AUDIT_EOE;
}

// Every type from 1000 to 2999, named or not, and a few outside, in every
// shape; USER and LOGIN also in every one-record shape closed by the
// regrouper's EOE. Stamps lie ten seconds apart, so that each event is
// complete before the next begins (on 4.0, a lone USER record waits for a
// record stamped five seconds later, or the end).
TEST(ResultRule, AgreesOnEveryTypeInEveryShape) {
    both_ways b;
    start(&b, "the sweep");
    long stamp = 1700000000;
    int named = 0;
    std::vector<int> types = {0, 1, 999, 3000, 9999, 99999};
    for (int type = 1000; type < 3000; ++type) {
        types.push_back(type);
    }
    for (int type : types) {
        named += audit_msg_type_to_name(type) != nullptr ? 1 : 0;
        std::vector<event_shape> shapes = event_shapes;
        if (may_be_lone(type)) {
            for (const event_shape& shape : event_shapes) {
                if (shape.records.size() == 1) {
                    shapes.push_back(shape);
                    shapes.back().records.push_back({AUDIT_EOE, eoe});
                }
            }
        }
        std::string text;
        std::string reference;
        for (const event_shape& shape : shapes) {
            stamp += 10;
            const std::string header =
                " msg=audit(" + std::to_string(stamp) + ".000:" + std::to_string(type) + "): ";
            const bool closed = closed_lone_record(type, shape);
            for (const record_shape& r : shape.records) {
                const std::string line =
                    (r.type == no_type
                         ? "x"
                         : "type=" + type_name(r.type == swept_type ? type : r.type)) +
                    header + r.body + "\n";
                text += line;
                if (!closed || r.type != AUDIT_EOE) {
                    reference += line;
                }
            }
        }
        feed_each(&b, text, reference);
    }
    const tally t = finish(&b);
    EXPECT_GT(named, 150) << "libaudit names fewer types than expected";
    // The sweep reaches the normaliser and every verdict.
    EXPECT_GT(t.events, 2000U * event_shapes.size() / 2);
    EXPECT_GT(t.normalised, 0U);
    EXPECT_GT(t.failed, 0U);
    EXPECT_LT(t.found, t.events);
    std::printf("sweep: %zu events, %zu with a result, %zu failed, %zu from the normaliser\n",
                t.events, t.found, t.failed, t.normalised);
}

// ---- no name lookups ---------------------------------------------------------

// Events full of user names and ids that exist nowhere: the normaliser
// looks up the names (here: the control that the count sees its lookups),
// tallyport's classifier, fed as the daemon feeds it, must not.
TEST(ResultRule, NoNameLookupsWhileCounting) {
    const char* const ghost = "tallyport-ghost";
    ASSERT_EQ(getpwnam(ghost), nullptr) << ghost << " exists here";
    ASSERT_EQ(getpwuid(54321), nullptr) << "uid 54321 exists here";
    std::string text;
    long stamp = 1700000000;
    // A record of a new event, or with next == false of the last one.
    const auto add = [&](const std::string& type, const std::string& body, bool next = true) {
        stamp += next ? 10 : 0;
        text += "type=" + type + " msg=audit(" + std::to_string(stamp) + ".000:7): " + body + "\n";
    };
    for (const char* res : {"success", "failed"}) {
        for (const char* type :
             {"USER_AUTH", "USER_ACCT", "CRED_ACQ", "USER_START", "USER_END", "USER_LOGIN",
              "USER_CMD", "ANOM_LOGIN_FAILURES", "RESP_ACCT_LOCK"}) {
            add(type, std::string("pid=4242 uid=54321 auid=54321 ses=3 msg='op=PAM:x acct=\"") +
                          ghost + "\" exe=\"/usr/sbin/sshd\" hostname=? addr=192.0.2.7 " +
                          "terminal=ssh res=" + res + "'");
            add(type, std::string("pid=4242 uid=54321 auid=54321 ses=3 msg='op=login id=54321 "
                                  "exe=\"/usr/sbin/sshd\" hostname=? addr=? terminal=ssh res=") +
                          res + "'\x1dUID=\"" + ghost + "\" AUID=\"" + ghost + "\"");
        }
    }
    for (const std::string& body :
         {std::string(syscall_no), syscall_no + std::string(interpreted_ids)}) {
        add("SYSCALL", body);
        add("PATH", std::string(path) + " ouid=54321", false);
        add("EOE", "", false);
    }
    add("AVC", "avc:  denied  { read } for  pid=4242 comm=\"cat\" name=\"shadow\" dev=\"vda1\" "
               "ino=9 scontext=u:r:t:s0 tcontext=u:o:t:s0 tclass=file permissive=0");

    name_lookups = 0;
    (void)judge_text("names", text);
    EXPECT_GT(name_lookups, 0) << "the normaliser looked nothing up: the count sees nothing";

    clear_report();
    classifier c;
    ASSERT_TRUE(create_classifier(c, report));
    name_lookups = 0;
    feed_classifier(c, text.data(), text.size());
    age_classifier(c);
    destroy_classifier(c);
    EXPECT_EQ(name_lookups, 0);
    EXPECT_EQ(report.total_count, 39U);
    EXPECT_EQ(report.total_failed, 20U);
    EXPECT_EQ(report.logins_failed, 2U);
}

} // namespace
