// SPDX-License-Identifier: Apache-2.0
#include "stats/breakdown.h"
#include "stats/event_breakdown.h"
#include "stats/textfile.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs safe_label with room for the longest label plus its terminator. The returned length must
// equal strlen, so a missing terminator or a NUL inside the label fails here rather than in the
// caller's comparison.
std::string label_of(const std::string& value) {
    char out[breakdown_label_max + 1];
    const size_t len = safe_label(value, out, sizeof out);
    EXPECT_EQ(len, strlen(out));
    return {out, len};
}

// Checks the shape only: printable ASCII, or a lead byte followed by as many continuation bytes as
// it announces. Control bytes and a character cut in half fail; an empty string passes. Overlong
// forms and surrogates are covered by the rows of the test below.
bool valid_utf8(const std::string& s) {
    static const std::regex utf8("([\\x20-\\x7e]|[\\xc2-\\xdf][\\x80-\\xbf]|"
                                 "[\\xe0-\\xef][\\x80-\\xbf]{2}|[\\xf0-\\xf4][\\x80-\\xbf]{3})*");
    return std::regex_match(s, utf8);
}

TEST(TextfileLabel, ValuesAreEscapedAndMadeSafe) {
    // (value, label as written in the file)
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/usr/bin/rsync", "/usr/bin/rsync"},
        {"other", "other"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"x\ny\tz", "x\\\\x0ay\\\\x09z"},
        {"del\x7f", "del\\\\x7f"},
        {"\xff", "\\\\xff"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7"},
        // C1 control, overlong slash, surrogate, past U+10FFFF, cut short.
        {"\xc2\x85", "\\\\xc2\\\\x85"},
        {"\xc0\xaf", "\\\\xc0\\\\xaf"},
        {"\xed\xa0\x80", "\\\\xed\\\\xa0\\\\x80"},
        {"\xf4\x90\x80\x80", "\\\\xf4\\\\x90\\\\x80\\\\x80"},
        {"\xe2\x82", "\\\\xe2\\\\x82"},
    };
    // Labels are escaped in two steps, which is why the expected strings hold so many backslashes.
    // A newline first becomes the text \x0a, then its backslash is doubled for the quoted label,
    // so the file holds two backslashes and x0a. A quote gets just one backslash.
    for (const auto& [value, label] : rows) {
        EXPECT_EQ(label, label_of(value)) << value;
    }
}

TEST(TextfileLabel, LongValuesAreCutWholeCharactersAndEscapesAndSuffixed) {
    const std::regex suffixed("(.*)_[0-9a-f]{8}");
    // Each value outgrows the limit in its own way: plain bytes, control bytes that take five
    // bytes each once escaped (60 become 300), backslashes that double (70 become 140), and
    // two-byte characters (130 make 260).
    for (const std::string& value :
         {std::string(200, 'a'), std::string(60, '\x01'), std::string(70, '\\'), [] {
              std::string s;
              for (int i = 0; i < 130; ++i) {
                  s += "\xc3\xa9";
              }
              return s;
          }()}) {
        // The label needs a name of its own, since the match results below point into it.
        const std::string label = label_of(value);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(label, m, suffixed)) << label;
        EXPECT_LE(label.size(), breakdown_label_max);
        // The suffix takes 9 bytes, an underscore and eight hex digits. The longest piece that may
        // not be split is the five-byte escape of one byte, so cutting at a whole piece gives up
        // at most four more bytes. A shorter label means too much was cut.
        EXPECT_GT(label.size(), breakdown_label_max - 9 - 5);
        const std::string text = m[1].str();
        EXPECT_TRUE(valid_utf8(text)) << label;
        // Never a lone backslash at the cut, nor half of \\xNN.
        EXPECT_TRUE(std::regex_match(text, std::regex("([^\\\\]|\\\\\\\\(x[0-9a-f]{2})?|\\\\\")*")))
            << label;
    }
    // A value of just the bytes kept is whole; one byte more is cut.
    EXPECT_EQ(std::string(breakdown_label_max, 'b'),
              label_of(std::string(breakdown_label_max, 'b')));
    EXPECT_NE(std::string::npos, label_of(std::string(breakdown_label_max + 1, 'b')).find('_'));
}

// Hands the caller a dimension already set up by init_dimension, so a test can count into it at
// once.
std::unique_ptr<breakdown_dimension> dimension(unsigned shown) {
    auto dim = std::make_unique<breakdown_dimension>();
    init_dimension(*dim, "events.by_exe", shown);
    return dim;
}

// Output sink for tests that look at what format_breakdown leaves in the dimension's names, not at
// the text it writes.
void drop(const char* /*text*/, size_t /*len*/, void* /*context*/) {}

TEST(TextfileLabel, ValuesWhoseLabelsWouldMeetGetLabelsOfTheirOwn) {
    // A control byte made safe reads as a backslash, x and two digits
    // written by hand; the cut makes two long values alike.
    const std::vector<std::string> values = {"a\x01", "a\\x01", std::string(200, 'z') + "1",
                                             std::string(200, 'z') + "2", "other"};
    // Ten names shown for five values, so none has to be folded into the rest.
    auto dim = dimension(10);
    for (const std::string& v : values) {
        count_value(*dim, v);
    }
    format_breakdown(dim.get(), 1, drop, nullptr);
    // Stops the test unless every value got a name; otherwise the comparison of labels below would
    // say nothing about the missing ones.
    ASSERT_EQ(values.size(), dim->names.used);
    std::set<std::string> labels;
    for (uint32_t i = 0; i < dim->names.used; ++i) {
        labels.insert(dim->names.label[i]);
    }
    // The set drops duplicates, so equal sizes mean that no two values share a label.
    EXPECT_EQ(values.size(), labels.size());
    EXPECT_EQ(1U, labels.count("other"));
    // One of the two values that would both read this way keeps the plain label; the test doesn't
    // fix which.
    EXPECT_EQ(1U, labels.count("a\\\\x01"));
}

TEST(TextfileTotals, EachDimensionsSeriesAddUpToWhatWasCounted) {
    // More values than names shown, and than the budget, over many
    // intervals: the names' totals, other and none hold every event.
    auto dim = dimension(2);
    uint64_t counted = 0;
    for (int interval = 0; interval < 40; ++interval) {
        for (int i = 0; i < 50; ++i) {
            // 7 and 23 share no factor, so the 50 steps of an interval reach all 23 values, and
            // the interval shifts which step meets which value.
            const std::string value = "/bin/p" + std::to_string((i * 7 + interval) % 23);
            // The value is empty at i = 0, 9, 18 and so on up to 45, six times an interval. The
            // weights run 1, 2, 3, which adds 99 events per interval.
            count_value(*dim, i % 9 == 0 ? std::string() : value, 1 + (i % 3));
            counted += 1 + (i % 3);
        }
        format_breakdown(dim.get(), 1, drop, nullptr);
        // Clearing comes after formatting and must leave the names and their totals alone: the sum
        // below is compared with everything counted since the first interval.
        clear_dimension(*dim);
        const breakdown_names& n = dim->names;
        const uint64_t named = std::accumulate(n.total, n.total + n.used, uint64_t{0});
        EXPECT_EQ(counted, named + n.other_total + n.none_total) << interval;
    }
    // The 23 values must use up the budget, or the check that other took some events would prove
    // nothing.
    EXPECT_EQ(dim->names.budget, dim->names.used);
    EXPECT_GT(dim->names.other_total, 0U);
}

// The families of a file, in order, each checked for its HELP and TYPE.
std::vector<std::string> families(const std::string& text) {
    // The back reference makes the TYPE line carry the same name as the HELP line before it. A
    // family whose pair doesn't match is simply missing from the list, so the comparison in the
    // caller fails.
    static const std::regex head("# HELP ([a-z_]+) [^\\n]+\\n# TYPE \\1 (counter|gauge)\\n");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head);
         it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1].str());
    }
    return out;
}

std::string format(const textfile_record& file, const report_record& r, const integrity_record& i,
                   const sampled_record& s, const event_breakdown* b = nullptr) {
    // The buffer is exactly as large as textfile_max_len promises, so this helper tests that bound
    // along with the text.
    std::string buf(textfile_max_len(file.with_integrity, b != nullptr ? 50 : 0), '\0');
    const textfile_tick tick{r, i, s, b, {1'800'000'000, 123'456'789}};
    // Shrinks the buffer to the length written; a result of 0 gives an empty string.
    buf.resize(format_textfile(file, tick, buf.data(), buf.size()));
    return buf;
}

TEST(TextfileFormat, ValuesThatCouldNotBeSampledAreLeftOut) {
    const std::vector<std::string> always = {
        "tallyport_events_total",           "tallyport_failed_events_total",
        "tallyport_avc_events_total",       "tallyport_fanotify_events_total",
        "tallyport_logins_total",           "tallyport_anomaly_events_total",
        "tallyport_response_events_total",  "tallyport_last_report_timestamp_seconds",
        "tallyport_report_interval_seconds"};
    const std::vector<std::string> kernel = {"tallyport_kernel_lost_records_total",
                                             "tallyport_kernel_backlog_records"};
    const std::vector<std::string> kernel_integrity = {
        "tallyport_kernel_enabled",
        "tallyport_kernel_failure_mode",
        "tallyport_kernel_backlog_limit_records",
        "tallyport_kernel_rate_limit_records_per_second",
        "tallyport_kernel_backlog_wait_time_seconds",
        "tallyport_kernel_daemon_connected"};
    textfile_record file{{}, 10, true, 4'000'000};
    const report_record r{};
    const integrity_record i{};
    // (what was sampled, the families written beside the ones always there)
    struct row {
        sampled_record sampled;
        std::vector<std::string> more;
    };
    const std::vector<row> rows = {
        {{}, {}},
        {{true, false, false, 0}, {}},
        {{false, false, false, 1U << max_depth_line}, {"tallyport_auditd_plugin_queue_max_depth"}},
        {{false, false, false, 1U << disk_error_line | 1U << free_space_line},
         {"tallyport_auditd_log_free_bytes", "tallyport_auditd_disk_error"}},
    };
    for (const row& rw : rows) {
        std::vector<std::string> want = always;
        if (rw.sampled.kernel) {
            // Index 7 lies just after the seven event counters and before the time stamp. The
            // integrity families go to the very end.
            want.insert(want.begin() + 7, kernel.begin(), kernel.end());
            want.insert(want.end(), kernel_integrity.begin(), kernel_integrity.end());
        }
        for (const std::string& f : rw.more) {
            // Those of the daemon's three come before the time stamp.
            const bool three = f.find("queue_max") != std::string::npos ||
                               f.find("free_bytes") != std::string::npos;
            // The two kernel families inserted above move the place from 7 to 9. Names are
            // inserted one by one at the same index, so a row with two of the three must list them
            // in reverse.
            want.insert(three ? want.begin() + (rw.sampled.kernel ? 9 : 7) : want.end(), f);
        }
        EXPECT_EQ(want, families(format(file, r, i, rw.sampled)));
    }
    // The kernel's rule list and its waited time each need their own word.
    const std::string text = format(file, r, i, {true, true, true, 0});
    // The leading newline ties the match to the start of a line, so HELP and TYPE lines can't
    // satisfy it.
    EXPECT_NE(std::string::npos, text.find("\ntallyport_kernel_rules 0\n"));
    EXPECT_NE(std::string::npos,
              text.find("\ntallyport_kernel_backlog_wait_time_actual_seconds_total 0\n"));
}

TEST(TextfileFormat, ValuesInBaseUnits) {
    textfile_record file{{}, 30, true, 4'000'000};
    report_record r{};
    r.free_space = 12050;
    r.total_count = 7;
    integrity_record i{};
    i.kernel.backlog_wait_time = 60000;
    i.kernel.backlog_wait_time_actual = 13;
    i.daemon.space_left = 75;
    // Adding the same report twice makes the events total 7 + 7 = 14, while free space stays that
    // of the one report.
    add_to_totals(file.totals, r);
    add_to_totals(file.totals, r);
    const std::string text = format(file, r, i, {true, true, true, ~0U});
    // Sizes are given in MiB: 12050 * 1048576 = 12635340800 and 75 * 1048576 = 78643200. Waits are
    // in jiffies of 4 ms: 60000 make 240 seconds and 13 make 0.052.
    for (const char* line :
         {"\ntallyport_events_total 14\n", "\ntallyport_auditd_log_free_bytes 12635340800\n",
          "\ntallyport_kernel_backlog_wait_time_seconds 240\n",
          "\ntallyport_kernel_backlog_wait_time_actual_seconds_total 0.052\n",
          "\ntallyport_auditd_space_left_bytes 78643200\n",
          "\ntallyport_last_report_timestamp_seconds 1800000000.123\n",
          "\ntallyport_report_interval_seconds 30\n"}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    }
    // 13 * 3333333 ns is 43333329 ns, so all nine decimals must be kept.
    file.jiffy_ns = 3'333'333; // HZ 300
    EXPECT_NE(std::string::npos,
              format(file, r, i, {true, true, true, 0})
                  .find("\ntallyport_kernel_backlog_wait_time_actual_seconds_total 0.043333329\n"));
}

TEST(TextfileFormat, TheLargestFileFits) {
    // Every value at its largest, every name of the budget given out with
    // the longest label there is.
    textfile_record file{{}, UINT32_MAX, true, 1'000'000'000};
    file.totals = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX,
                   UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    report_record r{};
    // Setting every byte to 0xff brings each unsigned field to its largest value.
    memset(&r, 0xff, sizeof r);
    integrity_record i{};
    memset(&i, 0xff, sizeof i);
    auto b = std::make_unique<event_breakdown>();
    init_event_breakdown(*b, breakdown_max_shown);
    for (breakdown_dimension& dim : b->dims) {
        breakdown_names& n = dim.names;
        // Fills the name table directly instead of counting values. The labels are all alike,
        // which does no harm because only their length matters here.
        n.used = n.budget;
        for (uint32_t k = 0; k < n.used; ++k) {
            memset(n.label[k], 'x', breakdown_label_max);
            n.label[k][breakdown_label_max] = '\0';
            n.total[k] = UINT64_MAX;
        }
        n.other_total = n.none_total = UINT64_MAX;
    }
    const std::string text = format(file, r, i, {true, true, true, ~0U}, b.get());
    // Must come before back(), which is undefined on an empty string.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(37U, families(text).size());
    // A final newline shows that the last line was written whole.
    EXPECT_EQ('\n', text.back());
}

} // namespace
