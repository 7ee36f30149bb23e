// SPDX-License-Identifier: Apache-2.0
#include "stats/classifier.h"

#include "stats/event_breakdown.h"
#include "stats/report.h"
#include "tests/fixtures.h"

#include <algorithm>
#include <auparse.h>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Checks that a classifier counts audit events correctly and that the breakdown reports them under
// the right names. The tests build record text, or read captured streams, and push it through
// create, feed, age and destroy, then compare eight counters with the ones wanted. Most
// classifiers count into the global report, which has to be cleared before each run because the
// counters add up. The breakdown tests attach an event_breakdown between create and feed, format
// it into datagrams and parse those back into a map of lines and a sum for each dimension.
struct counts {
    uint32_t total, failed, avc, fanotify, logins_success, logins_failed, anomaly, response;
    // Lets EXPECT_EQ compare all eight counters at once. A new counter has to be added here, in
    // PrintTo, in counted and in expected_counts, and at the same position in the brace lists of
    // the tables, as those are filled by position.
    bool operator==(const counts& o) const {
        return total == o.total && failed == o.failed && avc == o.avc && fanotify == o.fanotify &&
               logins_success == o.logins_success && logins_failed == o.logins_failed &&
               anomaly == o.anomaly && response == o.response;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// counts. Without it a mismatch would be printed as raw bytes.
void PrintTo(const counts& c, std::ostream* os) {
    *os << "{total " << c.total << ", failed " << c.failed << ", avc " << c.avc << ", fanotify "
        << c.fanotify << ", logins_success " << c.logins_success << ", logins_failed "
        << c.logins_failed << ", anomaly " << c.anomaly << ", response " << c.response << "}";
}

// The default argument is evaluated at each call, so counted() reads the global report as it is at
// that moment. The values are placed by position and must follow the order of the fields in
// counts.
counts counted(const report_record& r = report) {
    return {r.total_count,    r.total_failed,  r.avc_count,     r.fanotify_count,
            r.logins_success, r.logins_failed, r.anomaly_count, r.response_count};
}

// Feeds the chunks in order to a fresh classifier, then makes the tick's age
// call. libauparse holds an event ended by its EOE until the next record or
// the age call, and every stamp here is long past the end-of-event time-out,
// so after it each event of the text has been counted.
counts count_chunks(const std::vector<std::string>& chunks) {
    // The global report outlives each classifier, so without this the counts of an earlier case
    // would be added to this one.
    clear_report();
    classifier c;
    EXPECT_TRUE(create_classifier(c, report));
    for (const std::string& chunk : chunks) {
        feed_classifier(c, chunk.data(), chunk.size());
    }
    // This has to come before the destroy call and the read: an event whose EOE was the last
    // record fed is still held at this point and would be missing from the counts.
    age_classifier(c);
    destroy_classifier(c);
    // Reading after the destroy call is fine because the counts live in the global report, not in
    // the classifier.
    return counted();
}

counts count_text(const std::string& text) {
    return count_chunks({text});
}

// It ends in the colon, so a builder only appends the serial. Time and serial together identify an
// event: records built with the same serial belong to one event, and a new serial starts another.
const std::string stamp = "msg=audit(1797964222.632:";

// A user-space record as libaudit's audit_log_acct_message writes it.
std::string user_record(const std::string& type, int serial, const std::string& res) {
    // An empty res drops the whole res= field instead of writing an empty value, which is how the
    // case of a login without a result is made. The closing quote of msg is written either way.
    return "type=" + type + " " + stamp + std::to_string(serial) +
           "): pid=8396 uid=0 auid=4294967295 ses=4294967295 msg='op=login id=1000 "
           "exe=\"/usr/sbin/sshd\" hostname=client.example addr=192.0.2.10 terminal=ssh" +
           (res.empty() ? "" : " res=" + res) + "'\n";
}

std::string syscall_record(int serial, const std::string& success) {
    // exit=-2 stays the same for both outcomes. With success=yes the tables still want no failure,
    // so the success field has to decide, not the exit code.
    return "type=SYSCALL " + stamp + std::to_string(serial) +
           "): arch=c000003e syscall=257 success=" + success +
           " exit=-2 a0=ffffff9c a1=7f3e90b31810 a2=80000 a3=0 items=1 ppid=8393 pid=8396 "
           "auid=4294967295 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=(none) "
           "ses=4294967295 comm=\"cat\" exe=\"/usr/bin/cat\" key=\"tp\"\n";
}

std::string avc_record(int serial) {
    // The word denied does not by itself make the event a failure. The failed count comes from
    // success=no in the SYSCALL record of the same event, as the two AVC cases of the table show.
    return "type=AVC " + stamp + std::to_string(serial) +
           "): avc:  denied  { read } for  pid=8396 comm=\"cat\" name=\"shadow\" dev=\"vda1\" "
           "ino=1234 scontext=system_u:system_r:httpd_t:s0 "
           "tcontext=system_u:object_r:shadow_t:s0 tclass=file permissive=0\n";
}

std::string fanotify_record(int serial) {
    // Followed in the table by a SYSCALL with success=yes, this wants fanotify 1 and failed 0, so
    // the resp value must not count as a failure.
    return "type=FANOTIFY " + stamp + std::to_string(serial) + "): resp=2\n";
}

std::string eoe_record(int serial) {
    return "type=EOE " + stamp + std::to_string(serial) + "): \n";
}

// One event text and its exact counts. The first record gives an event its class: AVC before
// SYSCALL counts as an avc, SYSCALL before AVC does not. The numbered types probe both edges of
// each range, 2100 to 2199 for anomaly and 2200 to 2299 for response, with 2099 and 2300 just
// outside. The result words are matched by case, so a login with res=NO counts as a success.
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
        // Each case goes through count_text with a new classifier and a cleared report, so the
        // order of the table does not matter.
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
    // The keys in the file carry a prefix, so "total_count" is looked up as "events.total_count".
    // The lambda holds v by reference and may only be used while this function runs.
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
        // Both ends are included, so the first and the last split feed an empty chunk, which must
        // change nothing. The splits between fall inside record types, numbers and line ends,
        // where the classifier has to carry a partial line over to the next feed.
        for (size_t at = 0; at <= text.size(); ++at) {
            const counts got = count_chunks({text.substr(0, at), text.substr(at)});
            // Compared by hand rather than with EXPECT_EQ, so that the message names the byte and
            // the loop stops at the first bad split of a file instead of reporting one failure for
            // every later byte.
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
    // Each stream owns its text, its classifier and the record it counts into. They sit in a fixed
    // array and are taken by reference in the loops, so classifier and record keep one address
    // from create to destroy.
    struct stream {
        std::string text;
        counts want;
        classifier c;
        report_record counted_into{};
        size_t at = 0;
    };
    std::string logins_and_denials;
    // Each round adds two failed events: a login with serials 1 to 20 and a denial with serials
    // 101 to 120. The ranges must not overlap, or a login and a denial would share an identity.
    // Twenty rounds give total 40, failed 40, avc 20 and logins_failed 20.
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
    // The global report starts at zero here, so the last check can show that neither classifier
    // counted into it.
    clear_report();
    // Runs until both texts are used up, so the shorter stream goes on getting its turns with a
    // length of zero.
    for (size_t turn = 0;
         streams[0].at < streams[0].text.size() || streams[1].at < streams[1].text.size(); ++turn) {
        stream& s = streams[turn % 2];
        // Stream 0 gets pieces of 7, 13, 13, 7 bytes and so on, stream 1 of 13, 7, 13, so both are
        // cut at shifting places while the other is in the middle of a line. The minimum keeps the
        // last piece inside the text, and at never passes the size, so the subtraction cannot
        // wrap.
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
    // Replaces the kind libauparse reported with the one under test. The state is passed on
    // unchanged, so handle_event sees a complete event and can differ in behaviour only because of
    // the kind.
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
        // This classifier is never fed. It only gives handle_event a target that counts into
        // report; the text goes through the separate parser below.
        classifier c;
        ASSERT_TRUE(create_classifier(c, report));
        auparse_state_t* state = auparse_init(AUSOURCE_FEED, nullptr);
        ASSERT_NE(state, nullptr);
        forwarding f{kind, &c};
        // The last argument is the function that would free the user data. It is null because f
        // lives on the stack, and f is declared so that it outlives the parser that points to it.
        auparse_add_callback(state, forward_as, &f, nullptr);
        (void)auparse_feed(state, text.data(), text.size());
        // Hands over the events still held, so that the zero counts for the other kind mean they
        // were ignored rather than not delivered yet.
        auparse_feed_age_events(state);
        auparse_destroy(state);
        destroy_classifier(c);
        // The text has a failed login and a failed denial: total 2, failed 2, avc 1, logins_failed
        // 1. With the other kind both must leave every counter at zero.
        const counts want = kind == AUPARSE_CB_EVENT_READY ? counts{2, 2, 1, 0, 0, 1, 0, 0}
                                                           : counts{0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(counted(), want);
    }
}

// The tick's age call hands over an event that its EOE has ended, and one
// whose end never came once it is older than the end-of-event time-out; a
// fresh unfinished event stays for a later tick.
TEST(Classifier, AgeCall) {
    // Read once for all cases. The fresh unfinished case holds only while less than the
    // end-of-event time-out has passed since this line, so slow work must not be put between here
    // and its age call.
    const long now = static_cast<long>(time(nullptr));
    // want_total serves as the wanted failed count too, because the one event in the text has
    // success=no.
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
        // SYSCALL and EOE share this text, so they have the same identity and the EOE ends that
        // very event. The serial is raised for each case to keep the events distinct.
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
        // Feeding alone must count nothing in any of the three cases, not even for the event that
        // is already too old. This ties the later count to the age call.
        EXPECT_EQ(report.total_count, 0u) << "handed over before the age call";
        age_classifier(counting);
        EXPECT_EQ(report.total_count, c.want_total);
        EXPECT_EQ(report.total_failed, c.want_total);
        destroy_classifier(counting);
    }
}

// --- the breakdown ---

void keep_datagram(const char* text, size_t len, void* context) {
    // Called for each datagram sent. The text is copied by its length, so it needs no terminating
    // zero and may be reused by the sender afterwards; context must point to a vector of strings.
    static_cast<std::vector<std::string>*>(context)->emplace_back(text, len);
}

// What one run of break_down read back. The gauge is kept in lines under its own name but takes no
// part in sums.
struct broken_down {
    uint32_t total = 0;
    std::vector<std::string> datagrams;
    std::map<std::string, uint64_t> lines; // "events.by_exe.NAME" to its value
    // Each dimension's counters summed: "events.by_exe" to the sum.
    std::map<std::string, uint64_t> sums;
};

// Counts text with the breakdown, as the daemon does over one interval, and
// reads back every line it sends.
broken_down break_down(const std::string& text, unsigned shown = breakdown_default_shown,
                       uint32_t backlog_peak = 0) {
    // Group 1 is the full name, group 2 the dimension and group 3 the value. For
    // "events.by_exe.usr_bin_cat:1|c" these are "events.by_exe.usr_bin_cat", "events.by_exe" and
    // 1. The name part is held to 1 to 64 characters of a narrow set, so an unescaped path would
    // not match.
    static const std::regex line("(([a-z_]+\\.[a-z_]+)\\.[A-Za-z0-9_-]{1,64}):([0-9]+)\\|c");
    broken_down out;
    clear_report();
    auto breakdown = std::make_unique<event_breakdown>();
    init_event_breakdown(*breakdown, shown);
    classifier c;
    EXPECT_TRUE(create_classifier(c, report));
    // Set after create and before the first feed, so that every event reaches the breakdown. The
    // classifier only borrows the pointer; the breakdown is still needed for formatting once the
    // classifier is destroyed.
    c.breakdown = breakdown.get();
    feed_classifier(c, text.data(), text.size());
    age_classifier(c);
    destroy_classifier(c);
    out.total = report.total_count;
    (void)format_event_breakdown(*breakdown, backlog_peak, keep_datagram, &out.datagrams);
    for (const std::string& d : out.datagrams) {
        EXPECT_LE(d.size(), breakdown_datagram_max);
        EXPECT_EQ(d.back(), '\n');
        std::istringstream lines(d);
        for (std::string text_line; std::getline(lines, text_line);) {
            std::smatch m;
            // The gauge ends in |g and has no dimension, so it is taken out before the counter
            // pattern is applied. The prefix is 20 characters long, and stoull stops at the bar:
            // "4294967295|g" gives 4294967295.
            if (text_line.rfind("kernel.backlog_peak:", 0) == 0) {
                out.lines["kernel.backlog_peak"] = std::stoull(text_line.substr(20));
                continue;
            }
            EXPECT_TRUE(std::regex_match(text_line, m, line)) << text_line;
            // emplace refuses a key that is already there, so a name sent twice fails even when
            // the two lines are in different datagrams.
            EXPECT_TRUE(out.lines.emplace(m[1].str(), std::stoull(m[3].str())).second)
                << "twice: " << text_line;
            out.sums[m[2].str()] += std::stoull(m[3].str());
        }
    }
    // The first line of the first datagram.
    EXPECT_EQ(out.datagrams.at(0).rfind(
                  "kernel.backlog_peak:" + std::to_string(backlog_peak) + "|g\n", 0),
              0U);
    return out;
}

std::string syscall_with(const std::string& fields, int serial, const std::string& node = "") {
    // The node prefix goes on both records because libauparse treats the node as part of an
    // event's identity; an EOE without it would not end the event. The caller supplies the blank
    // after the node, as in "node=host-a ".
    return node + "type=SYSCALL " + stamp + std::to_string(serial) + "): " + fields + "\n" + node +
           eoe_record(serial);
}

// Leaves out exe= and key= and ends in a blank, so that a case can append its own.
const std::string x86_64_openat = "arch=c000003e syscall=257 success=yes exit=3 items=1 ppid=1 "
                                  "pid=2 uid=0 tty=(none) ses=4 comm=\"cat\" ";

TEST(Breakdown, TableOfEvents) {
    // Shows how raw values become names. The hex key 610162630101610163 splits at the 01 bytes
    // into a, bc, an empty part, a and c; the repeat and the empty part are dropped, leaving a, bc
    // and c once each. The hex exe 2F746D702F6120620A is "/tmp/a b" and a newline, and becomes
    // tmp_a_b. Syscall numbers are named by arch: 5 on i386 and 2 on x86_64 are both open, while
    // 9999 stays a number.
    struct breakdown_case {
        const char* name;
        std::string text;
        std::map<std::string, uint64_t> want; // lines that must be sent so
        uint32_t records;                     // records.by_type's sum, EOE left out
    };
    // clang-format off
    const breakdown_case cases[] = {
        {"a syscall event", syscall_record(1, "yes") + eoe_record(1),
         {{"events.by_key.tp", 1}, {"events.by_syscall.openat", 1}, {"events.by_exe.usr_bin_cat", 1},
          {"events.by_node.none", 1}, {"records.by_type.SYSCALL", 1}}, 1},
        {"ENRICHED: the interpretations are not searched",
         syscall_with(x86_64_openat + "exe=\"/usr/bin/cat\" key=\"tp\"\x1d" "ARCH=x86_64 "
                      "SYSCALL=openat exe=\"/bin/no\" key=\"no\" AUID=\"unset\"", 1),
         {{"events.by_key.tp", 1}, {"events.by_syscall.openat", 1}, {"events.by_exe.usr_bin_cat", 1},
          {"events.by_key.other", 0}, {"events.by_exe.other", 0}}, 1},
        {"several keys in hex, a repeat and an empty one",
         syscall_with(x86_64_openat + "exe=\"/usr/bin/cat\" key=610162630101610163", 1),
         {{"events.by_key.a", 1}, {"events.by_key.bc", 1}, {"events.by_key.c", 1},
          {"events.by_key.none", 0}}, 1},
        {"keys that are all separators count as none",
         syscall_with(x86_64_openat + "exe=\"/usr/bin/cat\" key=0101", 1),
         {{"events.by_key.none", 1}}, 1},
        {"key=(null) and exe=(null)", syscall_with(x86_64_openat + "exe=(null) key=(null)", 1),
         {{"events.by_key.none", 1}, {"events.by_exe.none", 1}}, 1},
        {"a hex exe, decoded", syscall_with(x86_64_openat + "exe=2F746D702F6120620A key=(null)", 1),
         {{"events.by_exe.tmp_a_b", 1}}, 1},
        {"a comm that looks like a field is not one",
         syscall_with("arch=c000003e syscall=257 success=yes comm=\"exe=1\" exe=\"/bin/x\" "
                      "key=(null)", 1),
         {{"events.by_exe.bin_x", 1}}, 1},
        {"the node= prefix", syscall_with(x86_64_openat + "exe=\"/bin/x\" key=(null)", 1, "node=host-a "),
         {{"events.by_node.host-a", 1}, {"events.by_node.none", 0}}, 1},
        {"i386 and an unknown number",
         syscall_with("arch=40000003 syscall=5 success=yes exe=\"/bin/x\" key=(null)", 1) +
             syscall_with("arch=c000003e syscall=9999 success=yes exe=\"/bin/x\" key=(null)", 2) +
             syscall_with("arch=c000003e syscall=2 success=yes exe=\"/bin/x\" key=(null)", 3),
         {{"events.by_syscall.open", 2}, {"events.by_syscall.9999", 1}}, 3},
        {"a SYSCALL without syscall= has none",
         syscall_with("arch=c000003e success=yes exe=\"/bin/x\" key=\"k\"", 1),
         {{"events.by_syscall.none", 1}, {"events.by_key.k", 1}}, 1},
        {"arch= the last field, and a blank at the end",
         syscall_with("success=yes arch=c000003e", 1) + syscall_with("arch=c000003e syscall=2 ", 2),
         {{"events.by_syscall.none", 1}, {"events.by_syscall.open", 1}}, 2},
        {"a user-space record: exe= from its message",
         user_record("USER_LOGIN", 1, "success"),
         {{"events.by_exe.usr_sbin_sshd", 1}, {"events.by_key.none", 1},
          {"events.by_syscall.none", 1}, {"records.by_type.USER_LOGIN", 1}}, 1},
        {"a program's own exe= in its message is not libaudit's",
         "type=USER " + stamp + "1): pid=1 uid=0 msg='text exe=fake key=fake exe=\"/usr/bin/logger\" "
         "hostname=? res=success'\n",
         {{"events.by_exe.usr_bin_logger", 1}, {"events.by_key.fake", 1}}, 1},
        {"a hex exe= that ends the message",
         "type=USER_CMD " + stamp + "1): pid=1 uid=0 msg='cwd=\"/\" exe=2F62696E2F78'\n",
         {{"events.by_exe.bin_x", 1}}, 1},
        {"CONFIG_CHANGE: key= by itself",
         "type=CONFIG_CHANGE " + stamp + "1): auid=4294967295 ses=4294967295 op=add_rule "
         "key=\"watch-etc\" list=4 res=1\n",
         {{"events.by_key.watch-etc", 1}, {"events.by_exe.none", 1},
          {"records.by_type.CONFIG_CHANGE", 1}}, 1},
        {"an AVC before the SYSCALL: the SYSCALL's fields",
         "type=AVC " + stamp + "1): avc:  denied  { read } for  pid=2 comm=\"cat\" exe=\"/bin/avc\" "
         "key=\"avc\" tclass=file\n" + syscall_record(1, "no") + eoe_record(1),
         {{"events.by_key.tp", 1}, {"events.by_exe.usr_bin_cat", 1}, {"records.by_type.AVC", 1}}, 2},
        {"types without a name",
         user_record("UNKNOWN[2099]", 1, "success") + user_record("UNKNOWN[3100]", 2, "success") +
             "type=WHATEVER " + stamp + "3): pid=1 res=success\n",
         {{"records.by_type.UNKNOWN_2099", 1}, {"records.by_type.UNKNOWN_3100", 1},
          {"records.by_type.WHATEVER", 1}}, 3},
    };
    // clang-format on
    for (const breakdown_case& c : cases) {
        SCOPED_TRACE(c.name);
        const broken_down got = break_down(c.text);
        for (const auto& [line, n] : c.want) {
            const auto found = got.lines.find(line);
            // A wanted value of 0 must be present as a line too: other and none are sent even when
            // nothing fell into them.
            if (found == got.lines.end()) {
                ADD_FAILURE() << "not sent: " << line;
            } else {
                EXPECT_EQ(found->second, n) << line;
            }
        }
        // Guards the sums below, which would also agree if no event had been counted at all.
        EXPECT_GT(got.total, 0U);
        // At least, not equal, because an event counts once under each of its distinct keys: the
        // case with the keys a, bc and c sums to 3 for one event. The other event dimensions take
        // exactly one name per event.
        EXPECT_GE(got.sums.at("events.by_key"), got.total);
        for (const char* dim : {"events.by_syscall", "events.by_exe", "events.by_node"}) {
            EXPECT_EQ(got.sums.at(dim), got.total) << dim;
        }
        // Counts records, not events: AVC, SYSCALL and EOE of one event make 2, since EOE is left
        // out.
        EXPECT_EQ(got.sums.at("records.by_type"), c.records);
        EXPECT_EQ(got.lines.count("records.by_type.EOE"), 0U);
    }
}

// The real daemon's samples: each event dimension sums to the events, and
// nothing is named by an interpretation.
TEST(Breakdown, CapturedStreams) {
    for (const stream_case& c : stream_cases) {
        SCOPED_TRACE(c.file);
        const broken_down got = break_down(read_file(fixture_path(c.file)));
        EXPECT_EQ(got.total, expected_counts(c.file).total);
        // Equality is stricter than in the table above and holds only while no sample event
        // carries several keys. A new sample with such an event would need the looser check.
        EXPECT_EQ(got.sums.at("events.by_key"), got.total);
        for (const char* dim : {"events.by_syscall", "events.by_exe", "events.by_node"}) {
            EXPECT_EQ(got.sums.at(dim), got.total) << dim;
        }
        EXPECT_EQ(got.lines.count("events.by_exe.usr_sbin_auditd"), 1U);
        EXPECT_EQ(got.lines.count("records.by_type.SYSCALL"), 1U);
        // Strictly greater, so a sample must hold at least one event made of several records.
        EXPECT_GT(got.sums.at("records.by_type"), got.total);
    }
}

// Many names of the longest: datagrams under the limit, the dimensions in
// their order, at most N names each, and the gauge first.
TEST(Breakdown, DatagramOrderAndLimits) {
    // Sixty values: the sketch of 10 or 50 names holds them all, exactly;
    // that of one name cannot.
    std::string text;
    for (int i = 0; i < 60; ++i) {
        const std::string many(60, static_cast<char>('a' + (i % 26)));
        // Sixty letters and the index give 61 or 62 characters, close to the limit of 64. The
        // letters repeat after 26, so the index is what tells 0 from 26.
        const std::string name = many + std::to_string(i);
        // Name i gets 1 + i % 8 events, which makes the names differ in weight and gives 262
        // events in all. At most 8 events per name keep the serials, i * 10 + t, apart.
        for (int t = 0; t <= i % 8; ++t) {
            text += syscall_with(x86_64_openat + "exe=\"/" + name + "\" key=\"" + name + "\"",
                                 (i * 10) + t, "node=" + name + " ");
        }
    }
    for (const unsigned shown : {1U, 10U, 50U}) {
        SCOPED_TRACE(shown);
        const broken_down got = break_down(text, shown, 4294967295U);
        EXPECT_GT(got.datagrams.size(), shown == 50 ? 4U : 0U);
        std::string all;
        for (const std::string& d : got.datagrams) {
            all += d;
        }
        const char* order[] = {"kernel.backlog_peak:", "events.by_key.",  "events.by_syscall.",
                               "events.by_exe.",       "events.by_node.", "records.by_type."};
        for (size_t d = 1; d < std::size(order); ++d) {
            // The last line of one dimension must come before the first of the next. As the
            // datagrams are joined first, this also covers a dimension spread over several of
            // them.
            EXPECT_LT(all.rfind(order[d - 1]), all.find(order[d])) << order[d];
        }
        // Syscalls and record types are left out because this text has a single name in each,
        // openat and SYSCALL.
        for (const char* dim : {"events.by_key", "events.by_exe", "events.by_node"}) {
            size_t names = 0;
            for (const auto& [line, n] : got.lines) {
                names += line.rfind(std::string(dim) + ".", 0) == 0 ? 1 : 0;
            }
            if (shown == 1) {
                EXPECT_LE(names, shown + 2) << dim;
            } else {
                // The N names plus other and none, so 10 gives 12 lines. With one name the sketch
                // is not exact and may show fewer, hence only the upper bound above.
                EXPECT_EQ(names, shown + 2) << dim;
            }
            // The events of names that are not shown must go to other, so the sum stays at the
            // total whatever the number of names.
            EXPECT_EQ(got.sums.at(dim), got.total) << dim;
            // other and none close the dimension.
            const std::string prefix = std::string(dim) + ".";
            const size_t other = all.find(prefix + "other:");
            const size_t none = all.find(prefix + "none:");
            EXPECT_LT(other, none);
            // The search starts just past the none line, so any later line of the same dimension
            // would be found.
            EXPECT_EQ(all.find(prefix, none + 1), std::string::npos);
        }
    }
}

} // namespace
