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

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// One pass over the file. Lines are read in pieces of at most 79 characters
// and each piece is judged on its own; the "max plugin" line ends the pass.
// A whole file last written before asked is stale.
state_read scan_state_file(const char* path, const timespec& asked, daemon_gauges& g) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return state_read::missing;
    }
    (void)__fsetlocking(f, FSETLOCKING_BYCALLER);
    struct stat st {};
    const bool fresh = fstat(fileno(f), &st) != 0 || !before(st.st_mtim, asked);

    state_read outcome = state_read::partial;
    char line[80];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Logging", 7) == 0) {
            // auditd 3.0 writes "Logging partition free space 12050 MB",
            // 4.0 "Logging partition free space = 77945 MB"; both are read.
            if (sscanf(line, "Logging partition free space %u", &g.free_space) != 1) {
                (void)sscanf(line, "Logging partition free space = %u", &g.free_space);
            }
        } else if (strncmp(line, "current plugin", 14) == 0) {
            (void)sscanf(line, "current plugin queue depth = %u", &g.plugin_current_depth);
        } else if (strncmp(line, "max plugin", 10) == 0) {
            (void)sscanf(line, "max plugin queue depth used = %u", &g.plugin_max_depth);
            outcome = fresh ? state_read::complete : state_read::stale;
            break;
        }
    }
    fclose(f);
    return outcome;
}

} // namespace

daemon_gauges read_daemon_state(const char* path, const timespec& asked) {
    const int64_t start = monotonic_ns();
    daemon_gauges g{};
    for (;;) {
        g = daemon_gauges{};
        const state_read outcome = scan_state_file(path, asked, g);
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
