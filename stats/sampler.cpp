#include "stats/sampler.h"

#include "stats/clock.h"
#include "stats/report.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libaudit.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int audit_fd = -1;
// The daemon: the plugin's parent, recorded once at start-up.
pid_t parent_pid = 0;

// The kernel answers within a millisecond; a tick never waits longer than
// this for it.
constexpr int kernel_reply_wait_ms = 250;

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
// drain. So a process of its own, forked at start-up, samples once an
// interval, kernel_reply_wait_ms ahead of the loop's ticks: it sends the
// daemon the SIGCONT that makes it rewrite its state file, asks the kernel,
// waits for the reply no longer than that, and passes both facts through a
// pipe. The tick then finds the state file rewritten and the kernel's answer
// waiting, and waits for neither. One held by the kernel samples nothing more
// until it is let go: the kernel gauges stay 0 meanwhile, and the tick sends
// the SIGCONT itself. A process rather than a thread: the plugin stays
// single-threaded, and the C library's allocator, which libauparse works
// hard, then takes no locks.
enum class note_kind : uint8_t { asked_daemon, kernel_answered };

struct asker_note {
    note_kind kind;
    int64_t at;       // CLOCK_MONOTONIC ns
    timespec asked;   // asked_daemon: CLOCK_REALTIME_COARSE, as file times
    uint32_t lost;    // kernel_answered
    uint32_t backlog; // kernel_answered
};

asker_note answer{};        // the newest kernel answer received; at 0: none yet
asker_note asked_at{};      // the newest SIGCONT the asker sent
timespec asked_this_tick{}; // when this tick's SIGCONT went to the daemon
int64_t previous_tick = 0;
int notes_fd = -1; // the pipe's end the plugin reads, non-blocking
pid_t asker = -1;

void send_note(int notes, const asker_note& note) {
    // Smaller than PIPE_BUF, so written and read whole.
    const ssize_t written = write(notes, &note, sizeof note);
    (void)written;
}

[[noreturn]] void ask_kernel(int channel, unsigned interval, int notes) {
    // The loop arms its timer a moment after this starts, so asking on the
    // same period from now on stays just ahead of every tick.
    const int64_t every = static_cast<int64_t>(interval) * ns_per_s;
    int64_t next = monotonic_ns() + every - (int64_t{kernel_reply_wait_ms} * 1'000'000);
    for (;;) {
        const timespec at{static_cast<time_t>(next / ns_per_s), static_cast<long>(next % ns_per_s)};
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            continue;
        }
        asker_note note{note_kind::asked_daemon, monotonic_ns(), {}, 0, 0};
        (void)clock_gettime(CLOCK_REALTIME_COARSE, &note.asked);
        (void)kill(parent_pid, SIGCONT);
        send_note(notes, note);

        (void)audit_request_status(channel);
        pollfd p{channel, POLLIN, 0};
        if (poll(&p, 1, kernel_reply_wait_ms) > 0) {
            audit_reply reply{};
            if (audit_get_reply(channel, &reply, GET_REPLY_NONBLOCKING, 0) > 0 &&
                reply.type == AUDIT_GET) {
                send_note(notes, {note_kind::kernel_answered,
                                  monotonic_ns(),
                                  {},
                                  reply.status->lost,
                                  reply.status->backlog});
            }
        }
        // A reply that came after the wait is thrown away, so that it is
        // never taken for the next question's.
        audit_reply stale{};
        while (audit_get_reply(channel, &stale, GET_REPLY_NONBLOCKING, 0) > 0) {
        }
        // Past the times a long hold by the kernel made it miss.
        const int64_t now = monotonic_ns();
        do {
            next += every;
        } while (next <= now);
    }
}

} // namespace

bool open_audit_channel(unsigned interval) {
    parent_pid = getppid();
    audit_fd = audit_open();
    if (audit_fd < 0) {
        return false;
    }
    // At an interval of 0 no tick ever comes, and nothing is asked.
    if (interval == 0) {
        return true;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        close_audit_channel();
        return false;
    }
    const pid_t plugin = getpid();
    asker = fork();
    if (asker < 0) {
        close(ends[0]);
        close(ends[1]);
        close_audit_channel();
        return false;
    }
    if (asker == 0) {
        // It dies with the plugin; the stop signals stay blocked in it, as
        // main blocked them in the plugin before this, and it keeps none of
        // the daemon's input open.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != plugin) {
            _exit(0);
        }
        close(ends[0]);
        close(STDIN_FILENO);
        ask_kernel(audit_fd, interval, ends[1]);
    }
    close(ends[1]);
    notes_fd = ends[0];
    (void)fcntl(notes_fd, F_SETFL, O_NONBLOCK);
    return true;
}

void close_audit_channel() {
    if (asker > 0) {
        (void)kill(asker, SIGKILL);
        (void)waitpid(asker, nullptr, 0);
        asker = -1;
    }
    if (notes_fd >= 0) {
        close(notes_fd);
        notes_fd = -1;
    }
    close(audit_fd);
    audit_fd = -1;
}

void get_kernel_status() {
    const int64_t now = monotonic_ns();
    asker_note note{};
    while (notes_fd >= 0 && read(notes_fd, &note, sizeof note) == sizeof note) {
        (note.kind == note_kind::asked_daemon ? asked_at : answer) = note;
    }
    if (answer.at > previous_tick) {
        report.lost = answer.lost;
        report.backlog = answer.backlog;
    }
    // The asking process sent the SIGCONT ahead of the tick, unless the
    // kernel is holding it. A file written after that is the daemon's
    // answer: the coarse clock is the one file times are taken from.
    if (asked_at.at > previous_tick) {
        asked_this_tick = asked_at.asked;
    } else {
        (void)clock_gettime(CLOCK_REALTIME_COARSE, &asked_this_tick);
        (void)kill(parent_pid, SIGCONT);
    }
    previous_tick = now;
}

void read_daemon_state(const char* path) {
    read_daemon_state(path, asked_this_tick);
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
