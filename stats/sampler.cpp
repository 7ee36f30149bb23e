// SPDX-License-Identifier: Apache-2.0
// The sampling is done ahead of each tick, by processes of their own (see
// runtime/sampling_processes.cpp for why), and each passes fixed-size notes
// one way through a pipe:
// - the kernel asker asks the kernel kernel_lead_ns ahead of each tick,
//   waits for the reply no longer than kernel_reply_wait_ms, and passes the
//   lost and backlog counts (and with --integrity the rest of the status
//   and the number of rules, asked on the same channel); with --breakdown
//   it asks for the status alone every backlog_sample_ns in between too,
//   and passes the largest backlog since its last note with the next;
// - the state reader sends the daemon the SIGCONT that makes it rewrite its
//   state file daemon_lead_ns ahead of each tick, reads the file at the
//   tick, waiting for the rewrite as read_daemon_state does, and passes the
//   three gauges (and with --integrity the rest).
// Neither can hold up the other: one held by the kernel samples nothing more
// until it is let go, and the kernel gauges stay 0 meanwhile. The tick finds
// the kernel's answer waiting, and waits for the state file's values no
// longer than the reader does for the file.

#include "stats/sampler.h"

#include "stats/clock.h"
#include "stats/kernel_status.h"
#include "stats/report.h"
#include "stats/state_file.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The kernel is asked as long ahead of the tick as it may take to answer.
constexpr int64_t kernel_lead_ns = int64_t{kernel_reply_wait_ms} * 1'000'000;
// The daemon's SIGCONT goes out this long ahead of the tick, which is when
// its state file is read.
constexpr int64_t daemon_lead_ns = 250'000'000;
// The reader starts reading at the tick and takes at most state_wait_ns;
// the tick waits this much longer, at most, for its note.
constexpr int64_t state_note_slack_ns = 50'000'000;
// With --breakdown the backlog is sampled this often between the asks at
// the ticks, so that a burst of a few hundred milliseconds shows; each
// sample waits for its answer half that at most, and so never runs into the
// next, nor into the tick's ask.
constexpr int64_t backlog_sample_ns = 100'000'000;
constexpr int64_t backlog_sample_wait_ns = backlog_sample_ns / 2;

enum class note_kind : uint8_t { ready, kernel_answered, daemon_state };

struct sample_note {
    note_kind kind;
    int64_t tick; // the number of the tick the values are for
    kernel_gauges kernel;
    daemon_gauges daemon;
};

void send_note(int notes, const sample_note& note) {
    // Smaller than PIPE_BUF, so written and read whole.
    static_assert(sizeof note < PIPE_BUF);
    const ssize_t written = write(notes, &note, sizeof note);
    (void)written;
}

void sleep_until(int64_t when) {
    const timespec at{static_cast<time_t>(when / ns_per_s), static_cast<long>(when % ns_per_s)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

// The next of the ticks first + k * every whose lead time is still ahead:
// past the ones a long hold made a process miss.
int64_t next_tick_after(const tick_schedule& ticks, int64_t tick, int64_t lead) {
    const int64_t now = monotonic_ns();
    do {
        tick += ticks.every;
    } while (tick - lead <= now);
    return tick;
}

// Samples the backlog every backlog_sample_ns until ask, the next ask at a
// tick, raising peak with each answer; the times count back from ask, so the
// last comes a whole period ahead of it. False when the kernel held a sample
// past ask, which misses that tick: peak then holds that sample's answer
// alone, for the interval it came in.
bool sample_backlog_until(int audit_fd, int64_t ask, uint32_t& peak) {
    for (;;) {
        const int64_t left = ask - monotonic_ns();
        if (left <= backlog_sample_ns) {
            return true;
        }
        sleep_until(ask - ((left - 1) / backlog_sample_ns * backlog_sample_ns));
        uint32_t backlog = 0;
        const bool answered = ask_backlog(audit_fd, backlog_sample_wait_ns, backlog);
        if (monotonic_ns() >= ask) {
            peak = backlog;
            return false;
        }
        if (answered && backlog > peak) {
            peak = backlog;
        }
    }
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

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace

tick_schedule schedule_ticks(unsigned interval) {
    const int64_t every = static_cast<int64_t>(interval) * ns_per_s;
    return {monotonic_ns() + every, every};
}

int64_t tick_number(const tick_schedule& ticks, int64_t at) {
    return ((at - ticks.first) / ticks.every) + 1;
}

void send_ready(int notes) {
    send_note(notes, {note_kind::ready, 0, {}, {}});
}

void ask_kernel_at_ticks(const tick_schedule& ticks, int audit_fd, pid_t daemon,
                         bool with_integrity, bool sample_backlog, int notes) {
    uint32_t peak = 0; // since the last ask at a tick
    for (int64_t tick = ticks.first;; tick = next_tick_after(ticks, tick, kernel_lead_ns)) {
        const int64_t ask = tick - kernel_lead_ns;
        if (sample_backlog && !sample_backlog_until(audit_fd, ask, peak)) {
            continue;
        }
        sleep_until(ask);
        kernel_gauges k{};
        if (ask_kernel(audit_fd, daemon, with_integrity, k)) {
            k.backlog_peak = k.backlog > peak ? k.backlog : peak;
            send_note(notes, {note_kind::kernel_answered, tick_number(ticks, tick), k, {}});
        }
        peak = 0;
    }
}

void read_state_at_ticks(const tick_schedule& ticks, pid_t daemon, bool with_integrity, int notes) {
    for (int64_t tick = ticks.first;; tick = next_tick_after(ticks, tick, daemon_lead_ns)) {
        sleep_until(tick - daemon_lead_ns);
        // The coarse clock is the one file times are taken from.
        timespec asked{};
        (void)clock_gettime(CLOCK_REALTIME_COARSE, &asked);
        (void)kill(daemon, SIGCONT);
        sleep_until(tick);
        send_note(notes, {note_kind::daemon_state,
                          tick_number(ticks, tick),
                          {},
                          read_daemon_state(state_path, asked, with_integrity)});
    }
}

void take_notes(sampling_record& s, const tick_schedule& ticks, int kernel_notes,
                int daemon_notes) {
    s.ticks = ticks;
    s.kernel_notes = kernel_notes;
    s.daemon_notes = daemon_notes;
    (void)fcntl(kernel_notes, F_SETFL, O_NONBLOCK);
    (void)fcntl(daemon_notes, F_SETFL, O_NONBLOCK);
}

namespace {

bool ready_note(int notes, int64_t deadline) {
    sample_note note{};
    return next_note(notes, deadline, note) == note_wait::got && note.kind == note_kind::ready;
}

} // namespace

bool await_ready(const sampling_record& s, int64_t deadline) {
    return ready_note(s.daemon_notes, deadline) && ready_note(s.kernel_notes, deadline);
}

void close_notes(sampling_record& s) {
    close_fd(s.kernel_notes);
    close_fd(s.daemon_notes);
}

void get_kernel_status(const sampling_record& s) {
    const int64_t tick = tick_number(s.ticks, monotonic_ns());
    sample_note note{};
    while (s.kernel_notes >= 0 && read(s.kernel_notes, &note, sizeof note) == sizeof note) {
        // An answer for an earlier tick came too late for it.
        if (note.kind == note_kind::kernel_answered && note.tick == tick) {
            report.lost = note.kernel.lost;
            report.backlog = note.kernel.backlog;
            report.backlog_peak = note.kernel.backlog_peak;
            integrity.kernel = note.kernel.integrity;
            sampled.kernel = true;
            sampled.wait_time_actual = note.kernel.wait_time_actual;
            sampled.rules = note.kernel.rules;
        }
    }
}

void get_daemon_state(const sampling_record& s) {
    const int64_t now = monotonic_ns();
    const int64_t tick = tick_number(s.ticks, now);
    const int64_t deadline = now + state_wait_ns + state_note_slack_ns;
    sample_note newest{};
    bool found = false;
    while (s.daemon_notes >= 0) {
        // Once this tick's note is found, only the notes already there.
        sample_note note{};
        const note_wait got = next_note(s.daemon_notes, found ? 0 : deadline, note);
        // Gone: the reader has died, which the plugin's wait sees next.
        if (got != note_wait::got) {
            break;
        }
        // A note for an earlier tick came too late for it.
        if (note.kind == note_kind::daemon_state && note.tick == tick) {
            newest = note;
            found = true;
        }
    }
    if (found) {
        report.free_space = newest.daemon.free_space;
        report.plugin_current_depth = newest.daemon.plugin_current_depth;
        report.plugin_max_depth = newest.daemon.plugin_max_depth;
        integrity.daemon = newest.daemon.integrity;
        sampled.state_lines = newest.daemon.lines_read;
    }
}
