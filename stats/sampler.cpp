// SPDX-License-Identifier: Apache-2.0
#include "stats/sampler.h"

#include "runtime/privileges.h"
#include "runtime/syscall_filter.h"
#include "stats/clock.h"
#include "stats/report.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libaudit.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int audit_fd = -1;
// The daemon: the plugin's parent, recorded once at start-up.
pid_t parent_pid = 0;

// The kernel answers within a millisecond; a tick never waits longer than
// this for it, and it is asked this long ahead of the tick.
constexpr int kernel_reply_wait_ms = 250;
constexpr int64_t kernel_lead_ns = int64_t{kernel_reply_wait_ms} * 1'000'000;
// The daemon's SIGCONT goes out this long ahead of the tick, which is when
// its state file is read.
constexpr int64_t daemon_lead_ns = 250'000'000;

// The daemon truncates and rewrites its state file when it gets our SIGCONT,
// a moment later: a read right after may find the dump of the tick before,
// or one half written.
constexpr long state_retry_total_ns = 100'000'000;
constexpr long state_retry_pause_ns = 1'000'000;

struct daemon_gauges {
    unsigned free_space;
    unsigned plugin_current_depth;
    unsigned plugin_max_depth;
};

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

// While the kernel's backlog is over its limit, the kernel makes any process
// that sends it an audit request wait, uninterruptibly, for up to its
// backlog_wait_time (60 s by default): under exactly the load these gauges
// are for, a status request made from the loop would stop the ticks and the
// drain. And the loop, which parses what anyone may write, holds no
// privilege. So the sampling is done by two processes of their own, forked
// at start-up, each with the one capability its work needs, each passing
// fixed-size notes one way through a pipe:
// - the state reader, the plugin's child (CAP_DAC_READ_SEARCH: the file is
//   root's, mode 0640), sends the daemon the SIGCONT that makes it rewrite
//   its state file ahead of each tick (a signal to the parent within its
//   session needs no capability), reads the file at the tick, waiting for
//   the rewrite as read_daemon_state does, and passes the three gauges;
// - the kernel asker, the state reader's child (CAP_AUDIT_CONTROL, which the
//   kernel checks on every status request), asks the kernel ahead of each
//   tick, waits for the reply no longer than kernel_reply_wait_ms, and
//   passes the lost and backlog counts.
// Neither can hold up the other: one held by the kernel samples nothing more
// until it is let go, and the kernel gauges stay 0 meanwhile. The tick finds
// the kernel's answer waiting, and waits for the state file's values no
// longer than the reader does for the file. Processes rather than threads:
// the plugin stays single-threaded, and the C library's allocator, which
// libauparse works hard, then takes no locks.
enum class note_kind : uint8_t { ready, kernel_answered, daemon_state };

struct sample_note {
    note_kind kind;
    // kernel_answered: CLOCK_MONOTONIC ns of the answer; daemon_state: the
    // tick the values are for, as the reader counts ticks.
    int64_t at;
    // lost and backlog, or free space, current and max plugin queue depth.
    uint32_t values[3];
};

// The reader starts reading at the tick and takes at most
// state_retry_total_ns; the tick waits this much longer, at most, for its note.
constexpr int64_t state_note_slack_ns = 50'000'000;

int64_t every_ns = 0;
int64_t first_tick = 0; // CLOCK_MONOTONIC ns; the loop's first tick is a moment later
sample_note answer{};   // the newest kernel answer received; at 0: none yet
int64_t previous_tick = 0;
int64_t previous_state_tick = 0;
int kernel_notes = -1; // the pipes' ends the plugin reads, non-blocking
int daemon_notes = -1;
pid_t sampler = -1;

void send_note(int notes, const sample_note& note) {
    // Smaller than PIPE_BUF, so written and read whole.
    const ssize_t written = write(notes, &note, sizeof note);
    (void)written;
}

void sleep_until(int64_t when) {
    const timespec at{static_cast<time_t>(when / ns_per_s), static_cast<long>(when % ns_per_s)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

// The next of the ticks first_tick + k * every_ns whose lead time is still
// ahead: past the ones a long hold made a process miss.
int64_t next_tick_after(int64_t tick, int64_t lead) {
    const int64_t now = monotonic_ns();
    do {
        tick += every_ns;
    } while (tick - lead <= now);
    return tick;
}

[[noreturn]] void ask_kernel(int channel, int notes) {
    for (int64_t tick = first_tick;; tick = next_tick_after(tick, kernel_lead_ns)) {
        sleep_until(tick - kernel_lead_ns);
        (void)audit_request_status(channel);
        pollfd p{channel, POLLIN, 0};
        if (poll(&p, 1, kernel_reply_wait_ms) > 0) {
            audit_reply reply{};
            if (audit_get_reply(channel, &reply, GET_REPLY_NONBLOCKING, 0) > 0 &&
                reply.type == AUDIT_GET) {
                send_note(notes, {note_kind::kernel_answered,
                                  monotonic_ns(),
                                  {reply.status->lost, reply.status->backlog, 0}});
            }
        }
        // A reply that came after the wait is thrown away, so that it is
        // never taken for the next question's.
        audit_reply stale{};
        while (audit_get_reply(channel, &stale, GET_REPLY_NONBLOCKING, 0) > 0) {
        }
    }
}

[[noreturn]] void read_state_at_ticks(int notes) {
    for (int64_t tick = first_tick;; tick = next_tick_after(tick, daemon_lead_ns)) {
        sleep_until(tick - daemon_lead_ns);
        // The coarse clock is the one file times are taken from.
        timespec asked{};
        (void)clock_gettime(CLOCK_REALTIME_COARSE, &asked);
        (void)kill(parent_pid, SIGCONT);
        sleep_until(tick);
        clear_report();
        read_daemon_state(state_path, asked);
        send_note(notes,
                  {note_kind::daemon_state,
                   tick,
                   {report.free_space, report.plugin_current_depth, report.plugin_max_depth}});
    }
}

// The kernel asker, forked by the state reader while both are still root.
[[noreturn]] void run_kernel_asker(pid_t reader, const user_record& user, int notes) {
    if (!stay_with_parent(reader) || !become(user, CAP_AUDIT_CONTROL) ||
        !stay_with_parent(reader) || !load_kernel_asker_filter(audit_fd, notes)) {
        _exit(1);
    }
    send_note(notes, {note_kind::ready, 0, {}});
    ask_kernel(audit_fd, notes);
}

// The plugin's child. The stop signals stay blocked in both processes, as
// main blocked them in the plugin before this, and neither keeps the
// daemon's input open.
[[noreturn]] void run_state_reader(pid_t plugin, const user_record& user, const int kernel[2],
                                   const int daemon[2]) {
    if (!stay_with_parent(plugin)) {
        _exit(1);
    }
    close(STDIN_FILENO);
    close(kernel[0]);
    close(daemon[0]);
    const pid_t reader = getpid();
    const pid_t asker = fork();
    if (asker == 0) {
        close(daemon[1]);
        run_kernel_asker(reader, user, kernel[1]);
    }
    close(kernel[1]);
    if (asker < 0 || !become(user, CAP_DAC_READ_SEARCH) || !stay_with_parent(plugin) ||
        !load_state_reader_filter(parent_pid)) {
        _exit(1);
    }
    send_note(daemon[1], {note_kind::ready, 0, {}});
    read_state_at_ticks(daemon[1]);
}

enum class note_wait : uint8_t { got, gone, timed_out };

// Reads the next note on notes, waiting for one until deadline (one already
// past takes only a note that is there); gone: the writer has closed its end.
note_wait next_note(int notes, int64_t deadline, sample_note& note) {
    for (;;) {
        const ssize_t got = read(notes, &note, sizeof note);
        if (got == sizeof note) {
            return note_wait::got;
        }
        if (got == 0) {
            return note_wait::gone;
        }
        const int64_t left = deadline - monotonic_ns();
        if (left <= 0) {
            return note_wait::timed_out;
        }
        pollfd p{notes, POLLIN, 0};
        (void)poll(&p, 1, static_cast<int>(left / 1'000'000) + 1);
    }
}

// Waits for the first note on notes, until deadline; true if it says ready.
bool ready(int notes, int64_t deadline) {
    sample_note note{};
    return next_note(notes, deadline, note) == note_wait::got && note.kind == note_kind::ready;
}

void close_notes(int& notes) {
    if (notes >= 0) {
        close(notes);
        notes = -1;
    }
}

} // namespace

bool open_audit_channel(unsigned interval, const user_record& user) {
    parent_pid = getppid();
    audit_fd = audit_open();
    if (audit_fd < 0) {
        return false;
    }
    // At an interval of 0 no tick ever comes, and nothing is sampled.
    if (interval == 0) {
        return true;
    }
    int kernel[2];
    int daemon[2];
    if (pipe2(kernel, O_CLOEXEC) != 0) {
        close_audit_channel();
        return false;
    }
    if (pipe2(daemon, O_CLOEXEC) != 0) {
        close(kernel[0]);
        close(kernel[1]);
        close_audit_channel();
        return false;
    }
    // The loop arms its timer a moment after this, so sampling on the same
    // period from here stays just ahead of every tick.
    every_ns = static_cast<int64_t>(interval) * ns_per_s;
    first_tick = monotonic_ns() + every_ns;
    const pid_t plugin = getpid();
    sampler = fork();
    if (sampler == 0) {
        run_state_reader(plugin, user, kernel, daemon);
    }
    close(kernel[1]);
    close(daemon[1]);
    kernel_notes = kernel[0];
    daemon_notes = daemon[0];
    if (sampler < 0) {
        close_audit_channel();
        return false;
    }
    (void)fcntl(kernel_notes, F_SETFL, O_NONBLOCK);
    (void)fcntl(daemon_notes, F_SETFL, O_NONBLOCK);
    return true;
}

bool sampling_ready() {
    if (sampler < 0) {
        return true;
    }
    // Both have only to change their ids and load their filters.
    const int64_t deadline = monotonic_ns() + (int64_t{5} * ns_per_s);
    return ready(daemon_notes, deadline) && ready(kernel_notes, deadline);
}

pid_t sampling_process() {
    return sampler;
}

void close_audit_channel() {
    if (sampler > 0) {
        // The kernel asker, its child, dies with it.
        (void)kill(sampler, SIGKILL);
        (void)waitpid(sampler, nullptr, 0);
        sampler = -1;
    }
    close_notes(kernel_notes);
    close_notes(daemon_notes);
    close(audit_fd);
    audit_fd = -1;
}

void get_kernel_status() {
    const int64_t now = monotonic_ns();
    sample_note note{};
    while (kernel_notes >= 0 && read(kernel_notes, &note, sizeof note) == sizeof note) {
        answer = note;
    }
    if (answer.at > previous_tick) {
        report.lost = answer.values[0];
        report.backlog = answer.values[1];
    }
    previous_tick = now;
}

void get_daemon_state() {
    const int64_t now = monotonic_ns();
    const int64_t deadline = now + state_retry_total_ns + state_note_slack_ns;
    sample_note newest{};
    bool found = false;
    while (daemon_notes >= 0) {
        // Once this tick's note is found, only the notes already there.
        sample_note note{};
        const note_wait got = next_note(daemon_notes, found ? 0 : deadline, note);
        if (got == note_wait::gone) {
            close_notes(daemon_notes); // the reader is gone
        }
        if (got != note_wait::got) {
            break;
        }
        // A note for an earlier tick came too late for it.
        if (note.kind == note_kind::daemon_state && note.at > previous_state_tick) {
            newest = note;
            found = true;
        }
    }
    if (found) {
        report.free_space = newest.values[0];
        report.plugin_current_depth = newest.values[1];
        report.plugin_max_depth = newest.values[2];
    }
    previous_state_tick = now;
}

void read_daemon_state(const char* path, const timespec& asked) {
    const int64_t start = monotonic_ns();
    const daemon_gauges previous{report.free_space, report.plugin_current_depth,
                                 report.plugin_max_depth};
    daemon_gauges g = previous;
    for (;;) {
        g = previous;
        const state_read outcome = scan_state_file(path, asked, g);
        if (outcome == state_read::missing) {
            return;
        }
        if (outcome == state_read::complete || monotonic_ns() - start >= state_retry_total_ns) {
            break;
        }
        const timespec pause{0, state_retry_pause_ns};
        nanosleep(&pause, nullptr);
    }
    report.free_space = g.free_space;
    report.plugin_current_depth = g.plugin_current_depth;
    report.plugin_max_depth = g.plugin_max_depth;
}
