// SPDX-License-Identifier: Apache-2.0
#include "stats/state_file.h"

#include "stats/clock.h"
#include "stats/regular_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdio_ext.h>
#include <sys/stat.h>

namespace {

// The daemon truncates and rewrites its state file when it gets our SIGCONT,
// a moment later: a read right after may find the dump of the tick before,
// or one half written.
constexpr long retry_pause_ns = 1'000'000;

enum class state_read : uint8_t { missing, partial, stale, complete };

// The lines the gauges come from: the three, then the integrity gauges.
// auditd 3.0 writes the free space and the two settings as "Logging
// partition free space 12050 MB" and "space_left setting 2 MB", 4.0 with
// " = " before the number; the rest say "= yes" or "= no", or "= NUMBER", in
// both. Each line fills one of the three or one of the integrity gauges.
struct gauge_line {
    const char* key;
    uint32_t daemon_gauges::*gauge;
    uint32_t daemon_integrity::*integrity_gauge;
    bool yes_no;
};

const gauge_line gauge_lines[] = {
    {"Logging partition free space", &daemon_gauges::free_space, nullptr, false},
    {"current plugin queue depth", &daemon_gauges::plugin_current_depth, nullptr, false},
    {"max plugin queue depth used", &daemon_gauges::plugin_max_depth, nullptr, false},
    {"space_left setting", nullptr, &daemon_integrity::space_left, false},
    {"admin_space_left setting", nullptr, &daemon_integrity::admin_space_left, false},
    {"logging suspended", nullptr, &daemon_integrity::logging_suspended, true},
    {"file system space action performed", nullptr, &daemon_integrity::space_action_performed,
     true},
    {"admin space action performed", nullptr, &daemon_integrity::admin_space_action_performed,
     true},
    {"disk error detected", nullptr, &daemon_integrity::disk_error, true},
    {"plugin queue size", nullptr, &daemon_integrity::plugin_queue_size, false},
    {"plugin queue overflow detected", nullptr, &daemon_integrity::plugin_queue_overflow, true},
    {"plugin queueing suspended", nullptr, &daemon_integrity::plugin_queueing_suspended, true},
};
// In the order of state_line, whose bit each line sets.
static_assert(sizeof gauge_lines / sizeof gauge_lines[0] == state_lines);

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Reads line into g if it is one of the table's, of the three only while
// three is set and of the integrity gauges only with_integrity; returns the
// line of the table it was, or nullptr. A value that does not scan leaves
// the gauge as it was, and scanned false; any word but "yes" is 0.
const gauge_line* scan_gauge_line(const char* line, bool three, bool with_integrity,
                                  daemon_gauges& g, bool& scanned) {
    for (const gauge_line& l : gauge_lines) {
        const size_t len = strlen(l.key);
        if ((l.gauge != nullptr ? !three : !with_integrity) || strncmp(line, l.key, len) != 0 ||
            (line[len] != ' ' && line[len] != '=')) {
            continue;
        }
        const char* value = line + len;
        value += strspn(value, " ");
        if (*value == '=') {
            value += 1 + strspn(value + 1, " ");
        }
        uint32_t& field = l.gauge != nullptr ? g.*l.gauge : g.integrity.*l.integrity_gauge;
        if (l.yes_no) {
            field = strncmp(value, "yes", 3) == 0 && strchr("\n", value[3]) != nullptr ? 1 : 0;
            scanned = true;
        } else {
            scanned = sscanf(value, "%u", &field) == 1;
        }
        return &l;
    }
    return nullptr;
}

// One pass over the file. Lines are read in pieces of at most 79 characters
// and each piece is judged on its own; the "max plugin" line ends the pass,
// or with_integrity ends the three gauges' part of it, once it has its line
// feed. A whole file last written before asked is stale.
state_read scan_state_file(const char* path, const timespec& asked, bool with_integrity,
                           daemon_gauges& g) {
    // Anything but a regular file reads as missing.
    struct stat st {};
    FILE* f = open_regular_file(path, st);
    if (f == nullptr) {
        return state_read::missing;
    }
    (void)__fsetlocking(f, FSETLOCKING_BYCALLER);
    const bool fresh = !before(st.st_mtim, asked);

    bool three_read = false;
    bool integrity_read = !with_integrity;
    char line[80];
    while (fgets(line, sizeof line, f) != nullptr) {
        bool scanned = false;
        const gauge_line* l = scan_gauge_line(line, !three_read, with_integrity, g, scanned);
        // A closing line without its line feed was cut by the daemon's
        // rewrite (after its "=", or within its number): the file is torn.
        if (l == nullptr || strchr(line, '\n') == nullptr) {
            continue;
        }
        if (scanned) {
            g.lines_read |= 1U << static_cast<unsigned>(l - gauge_lines);
        }
        if (l->gauge == &daemon_gauges::plugin_max_depth) {
            three_read = true;
        } else if (l->integrity_gauge == &daemon_integrity::plugin_queueing_suspended) {
            integrity_read = true;
        }
        if (three_read && integrity_read) {
            break;
        }
    }
    fclose(f);
    if (!three_read || !integrity_read) {
        return state_read::partial;
    }
    return fresh ? state_read::complete : state_read::stale;
}

} // namespace

daemon_gauges read_daemon_state(const char* path, const timespec& asked, bool with_integrity) {
    const int64_t start = monotonic_ns();
    daemon_gauges g{};
    for (;;) {
        g = daemon_gauges{};
        const state_read outcome = scan_state_file(path, asked, with_integrity, g);
        if (outcome == state_read::missing) {
            return daemon_gauges{};
        }
        if (outcome == state_read::complete || monotonic_ns() - start >= state_wait_ns) {
            return g;
        }
        const timespec pause{0, retry_pause_ns};
        nanosleep(&pause, nullptr);
    }
}
