// SPDX-License-Identifier: Apache-2.0
#include "stats/classifier.h"

#include "stats/report.h"
#include "tests/fixtures.h"

#include <algorithm>
#include <auparse.h>
#include <ctime>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct counts {
    uint32_t total, failed, avc, fanotify, logins_success, logins_failed, anomaly, response;
    bool operator==(const counts& o) const {
        return total == o.total && failed == o.failed && avc == o.avc && fanotify == o.fanotify &&
               logins_success == o.logins_success && logins_failed == o.logins_failed &&
               anomaly == o.anomaly && response == o.response;
    }
};

void PrintTo(const counts& c, std::ostream* os) {
    *os << "{total " << c.total << ", failed " << c.failed << ", avc " << c.avc << ", fanotify "
        << c.fanotify << ", logins_success " << c.logins_success << ", logins_failed "
        << c.logins_failed << ", anomaly " << c.anomaly << ", response " << c.response << "}";
}

counts counted(const report_record& r = report) {
    return {r.total_count,    r.total_failed,  r.avc_count,     r.fanotify_count,
            r.logins_success, r.logins_failed, r.anomaly_count, r.response_count};
}

// Feeds the chunks in order to a fresh classifier, then makes the tick's age
// call. libauparse holds an event ended by its EOE until the next record or
// the age call, and every stamp here is long past the end-of-event time-out,
// so after it each event of the text has been counted.
counts count_chunks(const std::vector<std::string>& chunks) {
    clear_report();
    classifier c;
    EXPECT_TRUE(create_classifier(c, report));
    for (const std::string& chunk : chunks) {
        feed_classifier(c, chunk.data(), chunk.size());
    }
    age_classifier(c);
    destroy_classifier(c);
    return counted();
}

counts count_text(const std::string& text) {
    return count_chunks({text});
}

const std::string stamp = "msg=audit(1797964222.632:";

// A user-space record as libaudit's audit_log_acct_message writes it.
std::string user_record(const std::string& type, int serial, const std::string& res) {
    return "type=" + type + " " + stamp + std::to_string(serial) +
           "): pid=8396 uid=0 auid=4294967295 ses=4294967295 msg='op=login id=1000 "
           "exe=\"/usr/sbin/sshd\" hostname=client.example addr=192.0.2.10 terminal=ssh" +
           (res.empty() ? "" : " res=" + res) + "'\n";
}

std::string syscall_record(int serial, const std::string& success) {
    return "type=SYSCALL " + stamp + std::to_string(serial) +
           "): arch=c000003e syscall=257 success=" + success +
           " exit=-2 a0=ffffff9c a1=7f3e90b31810 a2=80000 a3=0 items=1 ppid=8393 pid=8396 "
           "auid=4294967295 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=(none) "
           "ses=4294967295 comm=\"cat\" exe=\"/usr/bin/cat\" key=\"tp\"\n";
}

std::string avc_record(int serial) {
    return "type=AVC " + stamp + std::to_string(serial) +
           "): avc:  denied  { read } for  pid=8396 comm=\"cat\" name=\"shadow\" dev=\"vda1\" "
           "ino=1234 scontext=system_u:system_r:httpd_t:s0 "
           "tcontext=system_u:object_r:shadow_t:s0 tclass=file permissive=0\n";
}

std::string fanotify_record(int serial) {
    return "type=FANOTIFY " + stamp + std::to_string(serial) + "): resp=2\n";
}

std::string eoe_record(int serial) {
    return "type=EOE " + stamp + std::to_string(serial) + "): \n";
}

struct classify_case {
    const char* name;
    std::string text;
    counts want;
};

// clang-format off
const classify_case classify_cases[] = {
    // want: total, failed, avc, fanotify, logins ok, logins failed, anomaly, response
    {"login res=success", user_record("USER_LOGIN", 1, "success"), {1, 0, 0, 0, 1, 0, 0, 0}},
    {"login res=failed", user_record("USER_LOGIN", 1, "failed"),   {1, 1, 0, 0, 0, 1, 0, 0}},
    {"login res=no", user_record("USER_LOGIN", 1, "no"),           {1, 1, 0, 0, 0, 1, 0, 0}},
    {"login res=0", user_record("USER_LOGIN", 1, "0"),             {1, 1, 0, 0, 0, 1, 0, 0}},
    {"login res=1", user_record("USER_LOGIN", 1, "1"),             {1, 0, 0, 0, 1, 0, 0, 0}},
    {"login without res", user_record("USER_LOGIN", 1, ""),        {1, 0, 0, 0, 0, 0, 0, 0}},
    {"login res=NO is not a failure", user_record("USER_LOGIN", 1, "NO"),
                                                                   {1, 0, 0, 0, 1, 0, 0, 0}},
    {"login res=FAILED is not a failure", user_record("USER_LOGIN", 1, "FAILED"),
                                                                   {1, 0, 0, 0, 1, 0, 0, 0}},
    {"other user message res=failed", user_record("USER_AUTH", 1, "failed"),
                                                                   {1, 1, 0, 0, 0, 0, 0, 0}},
    {"fanotify", fanotify_record(1) + syscall_record(1, "yes") + eoe_record(1),
                                                                   {1, 0, 0, 1, 0, 0, 0, 0}},
    {"failed avc", avc_record(1) + syscall_record(1, "no") + eoe_record(1),
                                                                   {1, 1, 1, 0, 0, 0, 0, 0}},
    {"avc as the second record", syscall_record(1, "yes") + avc_record(1) + eoe_record(1),
                                                                   {1, 0, 0, 0, 0, 0, 0, 0}},
    {"failed syscall", syscall_record(1, "no") + eoe_record(1),   {1, 1, 0, 0, 0, 0, 0, 0}},
    {"type 2099", user_record("UNKNOWN[2099]", 1, "success"),      {1, 0, 0, 0, 0, 0, 0, 0}},
    {"type 2100", user_record("ANOM_LOGIN_FAILURES", 1, "failed"), {1, 1, 0, 0, 0, 0, 1, 0}},
    {"type 2199", user_record("UNKNOWN[2199]", 1, "success"),      {1, 0, 0, 0, 0, 0, 1, 0}},
    {"type 2200", user_record("RESP_ANOMALY", 1, "success"),       {1, 0, 0, 0, 0, 0, 0, 1}},
    {"type 2299", user_record("UNKNOWN[2299]", 1, "success"),      {1, 0, 0, 0, 0, 0, 0, 1}},
    {"type 2300", user_record("USER_ROLE_CHANGE", 1, "success"),   {1, 0, 0, 0, 0, 0, 0, 0}},
    {"a lone EOE makes no event", eoe_record(1),                   {0, 0, 0, 0, 0, 0, 0, 0}},
    {"three events in one chunk",
     user_record("USER_LOGIN", 1, "failed") + user_record("USER_LOGIN", 2, "success") +
         syscall_record(3, "no") + eoe_record(3),                  {3, 2, 0, 0, 1, 1, 0, 0}},
};
// clang-format on

TEST(Classifier, TableOfEvents) {
    for (const classify_case& c : classify_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_text(c.text), c.want);
    }
}

// The samples from the real daemon (tests/fixtures/README.md).
struct stream_case {
    const char* file;
    bool enriched;
};

const stream_case stream_cases[] = {
    {"stream-raw.txt", false},
    {"stream-enriched.txt", true},
    {"stream-raw-4.0.txt", false},
    {"stream-enriched-4.0.txt", true},
};

// What the sample must count, from tests/fixtures/expected.txt.
counts expected_counts(const char* file) {
    auto v = expected_values(file);
    const auto of = [&v](const char* name) { return static_cast<uint32_t>(v["events."s + name]); };
    return {of("total_count"),    of("total_failed"),  of("avc_count"),     of("fanotify_count"),
            of("logins_success"), of("logins_failed"), of("anomaly_count"), of("response_count")};
}

TEST(Classifier, CapturedStreams) {
    for (const stream_case& c : stream_cases) {
        SCOPED_TRACE(c.file);
        const std::string text = read_file(fixture_path(c.file));
        // A re-capture that silently fell back to RAW would test nothing new.
        EXPECT_EQ(text.find('\x1d') != std::string::npos, c.enriched);
        EXPECT_EQ(count_text(text), expected_counts(c.file));
    }
}

// However the reads fall, every event is counted once.
TEST(Classifier, CapturedStreamSplitAtEveryByte) {
    for (const stream_case& c : stream_cases) {
        SCOPED_TRACE(c.file);
        const std::string text = read_file(fixture_path(c.file));
        const counts want = expected_counts(c.file);
        for (size_t at = 0; at <= text.size(); ++at) {
            const counts got = count_chunks({text.substr(0, at), text.substr(at)});
            if (!(got == want)) {
                ADD_FAILURE() << "split at byte " << at << ": " << testing::PrintToString(got);
                break;
            }
        }
    }
}

// Two classifiers fed by turns, a few bytes at a time, each count their own
// stream: nothing of one stream's lines, held events or counts leaks into
// the other's.
TEST(Classifier, TwoSideBySide) {
    struct stream {
        std::string text;
        counts want;
        classifier c;
        report_record counted_into{};
        size_t at = 0;
    };
    std::string logins_and_denials;
    for (int serial = 1; serial <= 20; ++serial) {
        logins_and_denials += user_record("USER_LOGIN", serial, "failed") +
                              avc_record(100 + serial) + syscall_record(100 + serial, "no") +
                              eoe_record(100 + serial);
    }
    stream streams[2];
    streams[0].text = read_file(fixture_path("stream-enriched-4.0.txt"));
    streams[0].want = expected_counts("stream-enriched-4.0.txt");
    streams[1].text = logins_and_denials;
    streams[1].want = {40, 40, 20, 0, 0, 20, 0, 0};
    for (stream& s : streams) {
        ASSERT_TRUE(create_classifier(s.c, s.counted_into));
    }
    clear_report();
    for (size_t turn = 0;
         streams[0].at < streams[0].text.size() || streams[1].at < streams[1].text.size(); ++turn) {
        stream& s = streams[turn % 2];
        const size_t len = std::min<size_t>(turn % 3 == 0 ? 7 : 13, s.text.size() - s.at);
        feed_classifier(s.c, s.text.data() + s.at, len);
        s.at += len;
    }
    for (stream& s : streams) {
        age_classifier(s.c);
        destroy_classifier(s.c);
    }
    EXPECT_EQ(counted(streams[0].counted_into), streams[0].want);
    EXPECT_EQ(counted(streams[1].counted_into), streams[1].want);
    EXPECT_EQ(counted(), counts{}) << "counted into the global report";
}

// A stand-in for libauparse that hands handle_event real, complete events
// but with another callback kind.
struct forwarding {
    auparse_cb_event_t kind;
    classifier* to;
};

void forward_as(auparse_state_t* state, auparse_cb_event_t /*kind*/, void* user_data) {
    const forwarding& f = *static_cast<const forwarding*>(user_data);
    handle_event(state, f.kind, f.to);
}

TEST(Classifier, OnlyReadyEventsCount) {
    const std::string text = user_record("USER_LOGIN", 1, "failed") + avc_record(2) +
                             syscall_record(2, "no") + eoe_record(2);
    // 3.0.9 defines only the ready kind (0); 1 is the one other value its
    // enumeration can hold.
    const auparse_cb_event_t kinds[] = {AUPARSE_CB_EVENT_READY, static_cast<auparse_cb_event_t>(1)};
    for (auparse_cb_event_t kind : kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        clear_report();
        classifier c;
        ASSERT_TRUE(create_classifier(c, report));
        auparse_state_t* state = auparse_init(AUSOURCE_FEED, nullptr);
        ASSERT_NE(state, nullptr);
        forwarding f{kind, &c};
        auparse_add_callback(state, forward_as, &f, nullptr);
        (void)auparse_feed(state, text.data(), text.size());
        auparse_feed_age_events(state);
        auparse_destroy(state);
        destroy_classifier(c);
        const counts want = kind == AUPARSE_CB_EVENT_READY ? counts{2, 2, 1, 0, 0, 1, 0, 0}
                                                           : counts{0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(counted(), want);
    }
}

// The tick's age call hands over an event that its EOE has ended, and one
// whose end never came once it is older than the end-of-event time-out; a
// fresh unfinished event stays for a later tick.
TEST(Classifier, AgeCall) {
    const long now = static_cast<long>(time(nullptr));
    struct age_case {
        const char* name;
        long stamp;
        bool ended;
        uint32_t want_total;
    };
    const age_case age_cases[] = {
        {"fresh and unfinished", now, false, 0},
        {"fresh and ended by its EOE", now, true, 1},
        {"unfinished and older than the time-out", now - 60, false, 1},
    };
    int serial = 0;
    for (const age_case& c : age_cases) {
        SCOPED_TRACE(c.name);
        const std::string stamp_text =
            "msg=audit(" + std::to_string(c.stamp) + ".100:" + std::to_string(++serial) + "): ";
        std::string text = "type=SYSCALL " + stamp_text +
                           "arch=c000003e syscall=257 success=no exit=-2 items=0 ppid=1 pid=2 "
                           "uid=0 comm=\"cat\" key=(null)\n";
        if (c.ended) {
            text += "type=EOE " + stamp_text + "\n";
        }
        clear_report();
        classifier counting;
        ASSERT_TRUE(create_classifier(counting, report));
        feed_classifier(counting, text.data(), text.size());
        EXPECT_EQ(report.total_count, 0u) << "handed over before the age call";
        age_classifier(counting);
        EXPECT_EQ(report.total_count, c.want_total);
        EXPECT_EQ(report.total_failed, c.want_total);
        destroy_classifier(counting);
    }
}

} // namespace
