// SPDX-License-Identifier: Apache-2.0
#include "stats/state_file.h"

#include "stats/clock.h"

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

// The lines the integrity gauges come from. auditd 3.0 writes the two
// settings as "space_left setting 2 MB", 4.0 as "space_left setting = 75
// MB"; the rest say "= yes" or "= no", or "= NUMBER", in both.
struct integrity_line {
    const char* key;
    uint32_t daemon_integrity::*field;
    bool yes_no;
};

const integrity_line integrity_lines[] = {
    {"space_left setting", &daemon_integrity::space_left, false},
    {"admin_space_left setting", &daemon_integrity::admin_space_left, false},
    {"logging suspended", &daemon_integrity::logging_suspended, true},
    {"file system space action performed", &daemon_integrity::space_action_performed, true},
    {"admin space action performed", &daemon_integrity::admin_space_action_performed, true},
    {"disk error detected", &daemon_integrity::disk_error, true},
    {"plugin queue size", &daemon_integrity::plugin_queue_size, false},
    {"plugin queue overflow detected", &daemon_integrity::plugin_queue_overflow, true},
    {"plugin queueing suspended", &daemon_integrity::plugin_queueing_suspended, true},
};

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Reads an integrity line into g; true if it was the last of them. A value
// that does not scan leaves the field as it was; any word but "yes" is 0.
bool scan_integrity_line(const char* line, daemon_integrity& g) {
    for (const integrity_line& l : integrity_lines) {
        const size_t len = strlen(l.key);
        if (strncmp(line, l.key, len) != 0 || (line[len] != ' ' && line[len] != '=')) {
            continue;
        }
        const char* value = line + len;
        value += strspn(value, " ");
        if (*value == '=') {
            value += 1 + strspn(value + 1, " ");
        }
        if (l.yes_no) {
            g.*l.field = strncmp(value, "yes", 3) == 0 && strchr("\n", value[3]) != nullptr ? 1 : 0;
        } else {
            (void)sscanf(value, "%u", &(g.*l.field));
        }
        return l.field == &daemon_integrity::plugin_queueing_suspended;
    }
    return false;
}

// One pass over the file. Lines are read in pieces of at most 79 characters
// and each piece is judged on its own; the "max plugin" line ends the pass,
// or with_integrity ends the three gauges' part of it. A whole file last
// written before asked is stale.
state_read scan_state_file(const char* path, const timespec& asked, bool with_integrity,
                           daemon_gauges& g) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return state_read::missing;
    }
    (void)__fsetlocking(f, FSETLOCKING_BYCALLER);
    struct stat st {};
    const bool fresh = fstat(fileno(f), &st) != 0 || !before(st.st_mtim, asked);

    bool three_read = false;
    bool integrity_read = !with_integrity;
    char line[80];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (!three_read && strncmp(line, "Logging", 7) == 0) {
            // auditd 3.0 writes "Logging partition free space 12050 MB",
            // 4.0 "Logging partition free space = 77945 MB"; both are read.
            if (sscanf(line, "Logging partition free space %u", &g.free_space) != 1) {
                (void)sscanf(line, "Logging partition free space = %u", &g.free_space);
            }
        } else if (!three_read && strncmp(line, "current plugin", 14) == 0) {
            (void)sscanf(line, "current plugin queue depth = %u", &g.plugin_current_depth);
        } else if (!three_read && strncmp(line, "max plugin", 10) == 0) {
            (void)sscanf(line, "max plugin queue depth used = %u", &g.plugin_max_depth);
            three_read = true;
        } else if (with_integrity) {
            integrity_read = scan_integrity_line(line, g.integrity) || integrity_read;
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
