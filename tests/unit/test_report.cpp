// SPDX-License-Identifier: Apache-2.0
#include "stats/report.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string formatted() {
    char buf[512];
    const size_t len = format_report(buf, sizeof buf);
    return std::string(buf, len);
}

TEST(FormatReport, AllZeros) {
    report.total_count = 5;
    clear_report();
    EXPECT_EQ(formatted(), "kernel.lost:0|g\n"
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
                           "events.response_count:0|c\n");
}

TEST(FormatReport, LargestValuesFitWhole) {
    report = report_record{4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                           4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                           4294967295u, 4294967295u, 4294967295u};
    const std::string text = formatted();
    EXPECT_EQ(text.size(), 430u);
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

} // namespace
