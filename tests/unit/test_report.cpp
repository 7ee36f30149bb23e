// SPDX-License-Identifier: Apache-2.0
#include "stats/report.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the text that format_report builds from the global report and integrity records: its
// wording, the order of its lines, its largest size and what happens in a buffer that is too
// small. Tests fill the globals, format them and compare the text. The helper here builds its
// string from the returned length, so a wrong length shows up as a wrong text. The records outlive
// a test, so clear_report is called after large or distinct values have been stored, and before a
// report of zeros is expected.
std::string formatted(bool with_integrity = false) {
    char buf[2048];
    const size_t len = format_report(buf, sizeof buf, with_integrity);
    return std::string(buf, len);
}

// This is also the expected opening of the longer report with integrity gauges, so the order of
// its lines matters in both modes.
const std::string thirteen_zeros = "kernel.lost:0|g\n"
                                   "kernel.backlog:0|g\n"
                                   "auditd.free_space:0|g\n"
                                   "auditd.plugin_current_depth:0|g\n"
                                   "auditd.plugin_max_depth:0|g\n"
                                   "events.total_count:0|c\n"
                                   "events.total_failed:0|c\n"
                                   "events.avc_count:0|c\n"
                                   "events.fanotify_count:0|c\n"
                                   "events.logins_success:0|c\n"
                                   "events.logins_failed:0|c\n"
                                   "events.anomaly_count:0|c\n"
                                   "events.response_count:0|c\n";

TEST(FormatReport, AllZeros) {
    // Both records are given a value first, so the test fails if clear_report leaves either alone.
    // The integrity field needs its own check, since a report without the switch does not print
    // it.
    report.total_count = 5;
    integrity.kernel.enabled = 1;
    clear_report();
    EXPECT_EQ(formatted(), thirteen_zeros);
    EXPECT_EQ(integrity.kernel.enabled, 0U);
}

TEST(FormatReport, LargestValuesFitWhole) {
    // The record takes fourteen values though thirteen lines are printed, so one field has no
    // line. With zeros the text is 313 characters; each value grows from one digit to ten, adding
    // 13 * 9 = 117, which gives the 430 checked below.
    report = report_record{4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                           4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                           4294967295u, 4294967295u, 4294967295u, 4294967295u};
    const std::string text = formatted();
    EXPECT_EQ(text.size(), 430u);
    // The constant leaves out the closing NUL, so a buffer for the whole text needs 431 bytes.
    EXPECT_EQ(text.size(), report_max_len);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("kernel.lost:4294967295|g\n"), std::string::npos);
    EXPECT_NE(text.find("events.response_count:4294967295|c\n"), std::string::npos);
    clear_report();
}

// Each field gets its own value, so a line that prints the wrong field
// (lost and backlog swap places relative to the record) shows up.
TEST(FormatReport, EachLineCarriesItsOwnField) {
    report = report_record{};
    report.backlog = 2;
    report.lost = 1;
    report.free_space = 3;
    report.plugin_current_depth = 4;
    report.plugin_max_depth = 5;
    report.total_count = 6;
    report.total_failed = 7;
    report.avc_count = 8;
    report.fanotify_count = 9;
    report.logins_success = 10;
    report.logins_failed = 11;
    report.anomaly_count = 12;
    report.response_count = 13;
    EXPECT_EQ(formatted(), "kernel.lost:1|g\n"
                           "kernel.backlog:2|g\n"
                           "auditd.free_space:3|g\n"
                           "auditd.plugin_current_depth:4|g\n"
                           "auditd.plugin_max_depth:5|g\n"
                           "events.total_count:6|c\n"
                           "events.total_failed:7|c\n"
                           "events.avc_count:8|c\n"
                           "events.fanotify_count:9|c\n"
                           "events.logins_success:10|c\n"
                           "events.logins_failed:11|c\n"
                           "events.anomaly_count:12|c\n"
                           "events.response_count:13|c\n");
    clear_report();
}

// Without the switch the integrity gauges are never sent, whatever they
// hold; with it they follow the thirteen, each with its own field.
TEST(FormatReport, IntegrityGaugesAfterTheThirteen) {
    clear_report();
    // The values 1 to 17 run in print order, eight kernel fields and then nine of the daemon, so a
    // swapped, dropped or repeated gauge changes the text.
    integrity = integrity_record{{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16, 17}};
    EXPECT_EQ(formatted(false), thirteen_zeros);
    EXPECT_EQ(formatted(true), thirteen_zeros + "kernel.enabled:1|g\n"
                                                "kernel.failure:2|g\n"
                                                "kernel.backlog_limit:3|g\n"
                                                "kernel.rate_limit:4|g\n"
                                                "kernel.backlog_wait_time:5|g\n"
                                                "kernel.backlog_wait_time_actual:6|g\n"
                                                "kernel.daemon_connected:7|g\n"
                                                "kernel.rules:8|g\n"
                                                "auditd.space_left:9|g\n"
                                                "auditd.admin_space_left:10|g\n"
                                                "auditd.logging_suspended:11|g\n"
                                                "auditd.space_action_performed:12|g\n"
                                                "auditd.admin_space_action_performed:13|g\n"
                                                "auditd.disk_error:14|g\n"
                                                "auditd.plugin_queue_size:15|g\n"
                                                "auditd.plugin_queue_overflow:16|g\n"
                                                "auditd.plugin_queueing_suspended:17|g\n");
    clear_report();
}

// Every value at its largest: the datagram must still fit in one packet on
// any link, 1,432 bytes of UDP payload (a 1,500-byte Ethernet frame less
// IPv6's and UDP's headers, and a margin for a tunnel or VLAN).
TEST(FormatReport, LargestIntegrityDatagramFitsOnePacket) {
    const uint32_t top = 4294967295u;
    report = report_record{top, top, top, top, top, top, top, top, top, top, top, top, top, top};
    integrity = integrity_record{{top, top, top, top, top, top, top, top},
                                 {top, top, top, top, top, top, top, top, top}};
    const std::string text = formatted(true);
    EXPECT_EQ(text.size(), integrity_report_max_len);
    EXPECT_LT(text.size(), 1432U);
    // Thirty lines are the thirteen plus seventeen gauges.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
    const std::string last = "auditd.plugin_queueing_suspended:4294967295|g\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    clear_report();
}

// A buffer too small for the text: the length returned is what was
// written, the bytes before the NUL, so that a send never reaches past the
// buffer. Cut inside the thirteen, at their very end, and inside the gauges.
TEST(FormatReport, LengthNeverPastTheBuffer) {
    const uint32_t top = 4294967295u;
    report = report_record{top, top, top, top, top, top, top, top, top, top, top, top, top, top};
    integrity = integrity_record{{top, top, top, top, top, top, top, top},
                                 {top, top, top, top, top, top, top, top, top}};
    // The thirteen lines open the long text, so one reference serves both modes: a report without
    // the gauges must match a prefix of it.
    const std::string whole = formatted(true);
    // Around the 430 characters of the thirteen lines, size 430 loses their last newline, 431
    // holds them and the NUL exactly, and 432 lets in the first letter of the gauges. Size 20
    // leaves 19 characters, kernel.lost:4294967, and size 1 has room for the NUL alone.
    for (const size_t size : {size_t{1}, size_t{20}, report_max_len, report_max_len + 1,
                              report_max_len + 2, size_t{700}, integrity_report_max_len}) {
        for (const bool with_integrity : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << (with_integrity ? " with" : " without"));
            // The sixteen # characters past the stated size are a guard: an overrun of up to that
            // length changes them but stays inside the string's own memory.
            std::string buf(size + 16, '#');
            const size_t len = format_report(buf.data(), size, with_integrity);
            // One byte goes to the NUL, so size 700 gives 699 characters with the gauges, but 430
            // without them, where the text ends first.
            const size_t want = std::min(size - 1, with_integrity ? whole.size() : report_max_len);
            EXPECT_EQ(len, want);
            EXPECT_EQ(buf.substr(0, len), whole.substr(0, len));
            EXPECT_EQ(buf[len], '\0');
            EXPECT_EQ(buf.substr(size), std::string(16, '#'));
        }
    }
    // With size 0 there is no room even for the NUL, so the null pointer must not be written
    // through.
    EXPECT_EQ(format_report(nullptr, 0, true), 0U);
    clear_report();
}

} // namespace
