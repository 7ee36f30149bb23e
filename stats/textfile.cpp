// SPDX-License-Identifier: Apache-2.0
// The families, in the order they are written: the report's counters and
// gauges, the tick's time and interval, the breakdown's with --breakdown,
// and the integrity gauges with --integrity. A family whose value could not
// be sampled at this tick is left out whole, its HELP and TYPE too.

#include "stats/textfile.h"

#include <cstring>
#include <string_view>

namespace {

// The state file gives sizes in MB and the families are in bytes. Being 64-bit, it widens the
// 32-bit values it multiplies: 12,050 MB becomes 12,635,340,800, which 32 bits could not hold.
constexpr uint64_t bytes_per_mb = 1'048'576;

// The file so far; once something did not fit, nothing more goes in.
struct text_out {
    // The caller's buffer, borrowed; no NUL is ever written after the text.
    char* buf;
    size_t size;
    // Never above size, so that size - len, the room left, cannot wrap round.
    size_t len;
    bool full;
};

// Appends text whole or not at all. The length is compared with the room left, not added to len
// first, so the check itself cannot overflow.
void put(text_out& o, std::string_view text) {
    if (o.full || text.size() > o.size - o.len) {
        // Stays set from here on: otherwise a shorter piece could still fit after the one left
        // out, and the text would have a gap in its middle. format_textfile looks at it once, at
        // the end, so nothing in between has to check for room.
        o.full = true;
        return;
    }
    memcpy(o.buf + o.len, text.data(), text.size());
    o.len += text.size();
}

void put_number(text_out& o, uint64_t value) {
    // The largest 64-bit number, 18,446,744,073,709,551,615, has 20 digits.
    char digits[20];
    size_t at = sizeof digits;
    // The digits come out last first, so they are filled in from the end of the array. The test
    // comes after the first digit so that 0 is written as "0" and not as nothing.
    do {
        digits[--at] = static_cast<char>('0' + (value % 10));
        value /= 10;
    } while (value > 0);
    put(o, {digits + at, sizeof digits - at});
}

// Nanoseconds as seconds, exactly: the fraction's trailing zeros left out.
void put_seconds(text_out& o, uint64_t ns) {
    put_number(o, ns / 1'000'000'000);
    uint64_t fraction = ns % 1'000'000'000;
    // Whole seconds get no point: 60,000,000,000 ns is written as "60".
    if (fraction == 0) {
        return;
    }
    char digits[10] = {'.'};
    size_t len = 10;
    // Fills all nine places from the right, so zeros just after the point are kept: for
    // 1,050,000,000 ns the fraction 50,000,000 gives ".050000000", which the loop below cuts to
    // ".05", making "1.05".
    for (size_t i = 9; i > 0; --i, fraction /= 10) {
        digits[i] = static_cast<char>('0' + (fraction % 10));
    }
    // Needs no lower bound: the fraction is not 0 here, so a digit other than 0 stops it before
    // the point.
    while (digits[len - 1] == '0') {
        --len;
    }
    put(o, {digits, len});
}

// The two lines that open a family, written once ahead of all its series. The help text goes in
// unescaped, so it must hold no backslash or line feed, which the text format would want escaped.
void head(text_out& o, std::string_view name, std::string_view type, std::string_view help) {
    put(o, "# HELP ");
    put(o, name);
    put(o, " ");
    put(o, help);
    put(o, "\n# TYPE ");
    put(o, name);
    put(o, " ");
    put(o, type);
    put(o, "\n");
}

// name{label="value"} or name alone, and the blank before the value.
void series(text_out& o, std::string_view name, std::string_view label = {},
            std::string_view value = {}) {
    put(o, name);
    // Nothing is escaped here: value must already be fit to stand between the quotes.
    if (!label.empty()) {
        put(o, "{");
        put(o, label);
        put(o, "=\"");
        put(o, value);
        put(o, "\"}");
    }
    put(o, " ");
}

void line_end(text_out& o) {
    put(o, "\n");
}

// One family of one series without labels, when present.
void single(text_out& o, bool present, std::string_view name, std::string_view type,
            std::string_view help, uint64_t value) {
    // Tested before head, so that an absent value takes its HELP and TYPE lines with it, and a
    // reader sees no sample instead of a 0 that was never measured.
    if (!present) {
        return;
    }
    head(o, name, type, help);
    series(o, name);
    put_number(o, value);
    line_end(o);
}

// For the plugin's own totals, which are counted and not sampled, and so are always present. A
// counter that may be missing at a tick goes through single instead.
void counter(text_out& o, std::string_view name, std::string_view help, uint64_t value) {
    single(o, true, name, "counter", help, value);
}

void gauge(text_out& o, bool present, std::string_view name, std::string_view help,
           uint64_t value) {
    single(o, present, name, "gauge", help, value);
}

// Whether the state file's line was read whole and its value scanned, by the bit scan_state_file
// set for it: disk_error_line is 8, so its mask is 256.
bool line_read(const sampled_record& s, state_line line) {
    return (s.state_lines & (1U << line)) != 0;
}

struct dimension_family {
    const char* name;
    const char* label;
    const char* help;
};

// In the order of the breakdown's dims: format_textfile pairs the two by index, so moving an entry
// here alone would put one dimension's counts under another's name.
constexpr dimension_family dimension_families[breakdown_dimensions] = {
    {"tallyport_events_by_key_total", "key",
     "Audit events by rule key since the plugin started; an event of several keys counts under "
     "each. bucket=\"other\": keys not named, bucket=\"none\": events without a key."},
    {"tallyport_events_by_syscall_total", "syscall",
     "Audit events by system call since the plugin started. bucket=\"other\": system calls not "
     "named, bucket=\"none\": events without a SYSCALL record."},
    {"tallyport_events_by_exe_total", "exe",
     "Audit events by executable since the plugin started. bucket=\"other\": executables not "
     "named, bucket=\"none\": events without an exe field."},
    {"tallyport_events_by_node_total", "node",
     "Audit events by node since the plugin started. bucket=\"other\": nodes not named, "
     "bucket=\"none\": events without a node field."},
    {"tallyport_records_by_type_total", "type",
     "Audit records by type since the plugin started, end-of-event records left out. "
     "bucket=\"other\": types not named."},
};

// The longest help text above, with room to spare.
constexpr size_t dimension_head_max = 512;
// The longest series line of a dimension: its family's name, the label's
// name, the label, the punctuation and a 64-bit number.
constexpr size_t dimension_line_max = 40 + 8 + breakdown_label_max + 8 + 20 + 1;
// Everything but the breakdown's names, with every value at its largest;
// a unit test checks the margin.
constexpr size_t fixed_max = 8192;
// Added to fixed_max only with the integrity gauges, which have no part in the size otherwise.
constexpr size_t integrity_max = 8192;

// Writes one series for each name in use, then the two buckets, even at 0. The buckets carry the
// label "bucket" and not the family's own, so a key or executable that is really called "other"
// stays a series apart.
void format_dimension(text_out& o, const dimension_family& family, const breakdown_names& names) {
    head(o, family.name, "counter", family.help);
    for (uint32_t i = 0; i < names.used; ++i) {
        series(o, family.name, family.label, names.label[i]);
        put_number(o, names.total[i]);
        line_end(o);
    }
    series(o, family.name, "bucket", "other");
    put_number(o, names.other_total);
    line_end(o);
    series(o, family.name, "bucket", "none");
    put_number(o, names.none_total);
    line_end(o);
}

// Each gauge depends on its own source: a kernel that did not answer leaves the daemon's gauges in
// place, and a state file line that was not read leaves out that one gauge alone.
void format_integrity(text_out& o, const textfile_record& file, const textfile_tick& tick) {
    const kernel_integrity& k = tick.integrity.kernel;
    const daemon_integrity& d = tick.integrity.daemon;
    const sampled_record& s = tick.sampled;
    // Both factors are widened before they are multiplied. With a jiffy of 4,000,000 ns, 15,000
    // jiffies make 60,000,000,000 ns, already too much for 32 bits.
    const auto jiffies = [&file](uint32_t n) { return uint64_t{n} * uint64_t(file.jiffy_ns); };
    gauge(o, s.kernel, "tallyport_kernel_enabled",
          "Whether the kernel audits: 0 off, 1 on, 2 on and locked.", k.enabled);
    gauge(o, s.kernel, "tallyport_kernel_failure_mode",
          "What the kernel does when it cannot log: 0 silent, 1 printk, 2 panic.", k.failure);
    gauge(o, s.kernel, "tallyport_kernel_backlog_limit_records",
          "Records the kernel's audit backlog may hold.", k.backlog_limit);
    gauge(o, s.kernel, "tallyport_kernel_rate_limit_records_per_second",
          "Records a second the kernel sends at most; 0: no limit.", k.rate_limit);
    // Spelled out instead of calling gauge, which writes whole numbers only: this value may have a
    // fraction and needs put_seconds. The test for presence therefore has to be made here.
    if (s.kernel) {
        constexpr std::string_view wait = "tallyport_kernel_backlog_wait_time_seconds";
        head(o, wait, "gauge", "Longest a process waits while the kernel's backlog is full.");
        series(o, wait);
        put_seconds(o, jiffies(k.backlog_wait_time));
        line_end(o);
    }
    // A kernel can answer without this field, so its status alone is not enough: the 0 left in its
    // place would read as no time waited.
    if (s.kernel && s.wait_time_actual) {
        constexpr std::string_view waited =
            "tallyport_kernel_backlog_wait_time_actual_seconds_total";
        head(o, waited, "counter",
             "Time processes have waited on the kernel's full backlog since boot.");
        series(o, waited);
        put_seconds(o, jiffies(k.backlog_wait_time_actual));
        line_end(o);
    }
    gauge(o, s.kernel, "tallyport_kernel_daemon_connected",
          "Whether the kernel sends its records to the audit daemon that runs the plugin.",
          k.daemon_connected);
    // The rule list can fail to come whole although the status came, hence the second condition.
    gauge(o, s.kernel && s.rules, "tallyport_kernel_rules", "Audit rules the kernel holds.",
          k.rules);
    gauge(o, line_read(s, space_left_line), "tallyport_auditd_space_left_bytes",
          "The audit daemon's space_left setting, in bytes.", d.space_left * bytes_per_mb);
    gauge(o, line_read(s, admin_space_left_line), "tallyport_auditd_admin_space_left_bytes",
          "The audit daemon's admin_space_left setting, in bytes.",
          d.admin_space_left * bytes_per_mb);
    gauge(o, line_read(s, logging_suspended_line), "tallyport_auditd_logging_suspended",
          "Whether the audit daemon has suspended logging.", d.logging_suspended);
    gauge(o, line_read(s, space_action_line), "tallyport_auditd_space_action_performed",
          "Whether the audit daemon has taken its space_left action.", d.space_action_performed);
    gauge(o, line_read(s, admin_space_action_line), "tallyport_auditd_admin_space_action_performed",
          "Whether the audit daemon has taken its admin_space_left action.",
          d.admin_space_action_performed);
    gauge(o, line_read(s, disk_error_line), "tallyport_auditd_disk_error",
          "Whether the audit daemon has met a disk error.", d.disk_error);
    gauge(o, line_read(s, queue_size_line), "tallyport_auditd_plugin_queue_size",
          "Events the audit daemon's plugin queue can hold.", d.plugin_queue_size);
    gauge(o, line_read(s, queue_overflow_line), "tallyport_auditd_plugin_queue_overflowed",
          "Whether the audit daemon's plugin queue has overflowed.", d.plugin_queue_overflow);
    gauge(o, line_read(s, queueing_suspended_line), "tallyport_auditd_plugin_queueing_suspended",
          "Whether the audit daemon has suspended its plugin queue.", d.plugin_queueing_suspended);
}

} // namespace

// An upper bound for sizing the buffer given to format_textfile. With shown at 0 there is no
// breakdown, and the bound is 8,192 bytes, or 16,384 with the integrity gauges.
size_t textfile_max_len(bool with_integrity, unsigned shown) {
    size_t len = fixed_max + (with_integrity ? integrity_max : 0);
    if (shown > 0) {
        const size_t names = size_t{breakdown_budget_factor} * shown;
        // The 2 are the "other" and "none" series. The bound holds while a dimension has at most
        // breakdown_budget_factor * shown names in use, so the two limits must change together.
        len += breakdown_dimensions * (dimension_head_max + ((names + 2) * dimension_line_max));
    }
    return len;
}

// Adds one interval's counts to the running totals. It has to see each interval's record once,
// before clear_report zeroes it: a record added twice is counted twice, and a missed one is lost
// to the totals. Only counters are summed; the gauges are taken afresh from the tick.
void add_to_totals(textfile_totals& totals, const report_record& r) {
    totals.events += r.total_count;
    totals.failed += r.total_failed;
    totals.avc += r.avc_count;
    totals.fanotify += r.fanotify_count;
    totals.logins_success += r.logins_success;
    totals.logins_failed += r.logins_failed;
    totals.anomaly += r.anomaly_count;
    totals.response += r.response_count;
}

// Writes the whole file's text into buf and returns its length, or 0 when it did not fit. The
// event counters come from file.totals, so this tick's counts show only if add_to_totals has run
// before; the sampled values come from tick.
size_t format_textfile(const textfile_record& file, const textfile_tick& tick, char* buf,
                       size_t size) {
    text_out o{};
    o.buf = buf;
    o.size = size;
    const textfile_totals& t = file.totals;
    const report_record& r = tick.report;
    const sampled_record& s = tick.sampled;
    counter(o, "tallyport_events_total", "Audit events counted since the plugin started.",
            t.events);
    counter(o, "tallyport_failed_events_total",
            "Audit events whose result is a failure, since the plugin started.", t.failed);
    counter(o, "tallyport_avc_events_total",
            "Audit events whose first record is an AVC, since the plugin started.", t.avc);
    counter(o, "tallyport_fanotify_events_total",
            "Audit events whose first record is a FANOTIFY record, since the plugin started.",
            t.fanotify);
    // Two series of one family, so head is called once for both, where two calls of counter would
    // repeat HELP and TYPE.
    constexpr std::string_view logins = "tallyport_logins_total";
    head(o, logins, "counter", "USER_LOGIN events by result, since the plugin started.");
    series(o, logins, "result", "success");
    put_number(o, t.logins_success);
    line_end(o);
    series(o, logins, "result", "failed");
    put_number(o, t.logins_failed);
    line_end(o);
    counter(o, "tallyport_anomaly_events_total",
            "Audit events whose first record is an anomaly, since the plugin started.", t.anomaly);
    counter(o, "tallyport_response_events_total",
            "Audit events whose first record is an anomaly response, since the plugin started.",
            t.response);
    // Taken from the tick and not from the totals: the kernel keeps this count itself, and adding
    // it up at each tick would count the same losses again.
    single(o, s.kernel, "tallyport_kernel_lost_records_total", "counter",
           "Audit records the kernel has lost since boot, as it counts them.", r.lost);
    gauge(o, s.kernel, "tallyport_kernel_backlog_records",
          "Audit records waiting in the kernel's backlog.", r.backlog);
    gauge(o, line_read(s, free_space_line), "tallyport_auditd_log_free_bytes",
          "Free space on the partition of the audit daemon's log, in bytes.",
          r.free_space * bytes_per_mb);
    gauge(o, line_read(s, current_depth_line), "tallyport_auditd_plugin_queue_depth",
          "Events waiting in the audit daemon's plugin queue.", r.plugin_current_depth);
    gauge(o, line_read(s, max_depth_line), "tallyport_auditd_plugin_queue_max_depth",
          "The most events the audit daemon's plugin queue has held since it started.",
          r.plugin_max_depth);
    constexpr std::string_view stamp = "tallyport_last_report_timestamp_seconds";
    head(o, stamp, "gauge", "Unix time of the tick that wrote this file.");
    series(o, stamp);
    // The time is cut to whole milliseconds: 123,456,789 ns become 123,000,000, written as ".123".
    put_seconds(o, (uint64_t(tick.now.tv_sec) * 1'000'000'000) +
                       (uint64_t(tick.now.tv_nsec) / 1'000'000 * 1'000'000));
    line_end(o);
    gauge(o, true, "tallyport_report_interval_seconds", "Seconds between two reports.",
          file.interval);
    // Null when there is no breakdown; the backlog's peak is then left out too, as it is sampled
    // only along with the breakdown.
    if (tick.breakdown != nullptr) {
        gauge(o, s.kernel, "tallyport_kernel_backlog_peak_records",
              "The largest kernel backlog sampled within the last interval.", r.backlog_peak);
        for (size_t d = 0; d < breakdown_dimensions; ++d) {
            format_dimension(o, dimension_families[d], tick.breakdown->dims[d].names);
        }
    }
    if (file.with_integrity) {
        format_integrity(o, file, tick);
    }
    // Text that was cut short is never passed off as a file: 0 tells the caller that buf holds
    // nothing to use.
    return o.full ? 0 : o.len;
}
