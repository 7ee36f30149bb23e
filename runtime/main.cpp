// SPDX-License-Identifier: Apache-2.0
// tallyport: an audit daemon plugin that counts audit events and reports
// them, with the health of the audit pipeline, to a StatsD collector.

#include "runtime/config.h"
#include "runtime/privileges.h"
#include "runtime/sampling_processes.h"
#include "runtime/syscall_filter.h"
#include "runtime/textfile_writer.h"
#include "stats/classifier.h"
#include "stats/clock.h"
#include "stats/event_breakdown.h"
#include "stats/report.h"
#include "stats/sampler.h"
#include "stats/textfile.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libaudit.h>
#include <memory>
#include <poll.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop = 0;
int timer_fd = -1;
char event_buf[MAX_AUDIT_MESSAGE_LENGTH + 1];

// Time one wake-up may spend reading. What a read costs depends on the
// records (a flood of events that never end makes each one dearer to group),
// so under a flood the drain yields by the clock, and the tick still runs
// on time.
constexpr int64_t drain_budget_ns = 20'000'000;

void term_handler(int sig) {
    stop = sig;
}

void hup_handler(int /*sig*/) {
    // The configuration is read once; a hang-up changes nothing.
}

void install_handler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

// SIGTERM and SIGHUP are blocked except inside the wait, so a stop request
// can never slip in between the test of stop and the wait.
sigset_t handled_signals;
sigset_t wait_mask;

void install_handlers() {
    install_handler(SIGTERM, term_handler);
    install_handler(SIGHUP, hup_handler);
    sigemptyset(&handled_signals);
    sigaddset(&handled_signals, SIGTERM);
    sigaddset(&handled_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &handled_signals, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);
}

// ppoll runs a pending handler only when it is interrupted; when it returns
// ready descriptors the signal stays pending, and with input always waiting a
// stop request would wait for a quiet moment. Asking first costs one system
// call per wake-up instead of two.
void take_pending_signals() {
    sigset_t pending;
    if (sigpending(&pending) != 0 ||
        (sigismember(&pending, SIGTERM) != 1 && sigismember(&pending, SIGHUP) != 1)) {
        return;
    }
    sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    sigprocmask(SIG_BLOCK, &handled_signals, nullptr);
}

[[noreturn]] void fail(const char* message) {
    syslog(LOG_ERR, "%s", message);
    exit(1);
}

// The same, with the message on also: the failures of the privilege drop,
// new to those who run the plugin, are said on standard error too.
[[noreturn]] void fail(const char* message, FILE* also) {
    fprintf(also, "%s\n", message);
    fail(message);
}

// Unknown to us: said on standard error, and in the log, since the daemon
// sends a plugin's standard error to /dev/null.
[[noreturn]] void fail_argument(const char* unknown) {
    fprintf(stderr,
            "Unknown argument \"%.200s\"; the arguments are --integrity, --breakdown[=N], N "
            "from 1 to %u, and --textfile[=DIR]\n",
            unknown, breakdown_max_shown);
    syslog(LOG_ERR, "Unknown argument \"%.200s\" - exiting", unknown);
    exit(1);
}

// Said on standard error and in the log, naming the directory.
[[noreturn]] void fail_textfile(const char* dir, textfile_refusal why, int error) {
    char message[4200];
    switch (why) {
    case textfile_refusal::missing:
        snprintf(message, sizeof message, "the textfile directory %.4000s does not exist", dir);
        break;
    case textfile_refusal::not_directory:
        snprintf(message, sizeof message, "the textfile directory %.4000s is not a directory", dir);
        break;
    case textfile_refusal::not_writable:
        snprintf(message, sizeof message, "the textfile directory %.4000s cannot be written: %s",
                 dir, strerror(error));
        break;
    case textfile_refusal::no_landlock:
        snprintf(message, sizeof message, "%s",
                 "--textfile needs Landlock, which this kernel does not offer");
        break;
    default:
        snprintf(message, sizeof message, "%s", "unable to start the textfile writer");
        break;
    }
    fail(message, stderr);
}

// A process of the plugin's that dies leaves its notes pipe with no
// writer, which the wait sees as a hang-up; the state reader's death takes
// the kernel asker, its child, with it. The plugin goes too, saying which
// one died, so that the daemon starts it again whole rather than reporting
// zeros.
void check_children(sampling_record& sampling, textfile_writer_record& writer, short daemon_notes,
                    short kernel_notes, short writer_notes) {
    const char* died = nullptr;
    if ((daemon_notes & (POLLHUP | POLLERR)) != 0) {
        died = "the state reader died - exiting";
    } else if ((kernel_notes & (POLLHUP | POLLERR)) != 0) {
        died = "the kernel asker died - exiting";
    } else if ((writer_notes & (POLLHUP | POLLERR)) != 0) {
        died = "the textfile writer died - exiting";
    }
    if (died != nullptr) {
        stop_sampling_processes(sampling);
        stop_textfile_writer(writer);
        fail(died);
    }
}

void send_breakdown_datagram(const char* text, size_t len, void* /*context*/) {
    send_datagram(text, len);
}

// With --textfile: the tick's file, handed to the writer when it is idle;
// the totals grow at every tick either way.
void write_textfile(textfile_record& file, textfile_writer_record& writer,
                    const event_breakdown* breakdown) {
    add_to_totals(file.totals, report);
    if (!textfile_writer_idle(writer)) {
        return;
    }
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    const textfile_tick values{report, integrity, sampled, breakdown, now};
    hand_textfile(writer, format_textfile(file, values, textfile_text(writer), writer.capacity));
}

// Age, sample, send, clear.
void tick(classifier& counting, const sampling_record& sampling, bool with_integrity,
          textfile_record& file, textfile_writer_record& writer) {
    // Only clears the timer's readiness; the count is not used.
    uint64_t expirations = 0;
    const ssize_t got = read(timer_fd, &expirations, sizeof expirations);
    (void)got;
    age_classifier(counting);
    get_kernel_status(sampling);
    get_daemon_state(sampling);
    send_report(with_integrity);
    if (counting.breakdown != nullptr) {
        (void)format_event_breakdown(*counting.breakdown, report.backlog_peak,
                                     send_breakdown_datagram, nullptr);
    }
    if (writer.pid > 0) {
        write_textfile(file, writer, counting.breakdown);
    }
    if (counting.breakdown != nullptr) {
        clear_event_breakdown(*counting.breakdown);
    }
    clear_report();
}

// The kernel's clock tick, in which it gives its backlog wait times: the
// resolution of the coarse clock, which the tick advances.
int64_t jiffy_ns() {
    timespec res{};
    (void)clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    return (static_cast<int64_t>(res.tv_sec) * ns_per_s) + res.tv_nsec;
}

bool start_timer() {
    timer_fd = timerfd_create(CLOCK_MONOTONIC, 0);
    if (timer_fd < 0) {
        return false;
    }
    // An interval of 0 leaves the timer disarmed: no report is ever sent.
    const auto every = static_cast<time_t>(config.interval);
    const itimerspec period{{every, 0}, {every, 0}};
    (void)timerfd_settime(timer_fd, 0, &period, nullptr);
    return true;
}

// After this the process opens nothing (its filter, loaded next, refuses
// opens): the system log's socket is opened now, as it would be at the first
// message, and so is the time zone, which its time stamps need; then it
// becomes user with no capability at all.
bool drop_privileges(const user_record& user) {
    openlog(nullptr, LOG_NDELAY, LOG_USER);
    tzset();
    return become(user, -1);
}

// Reads and feeds what is waiting, until drain_budget_ns have passed. Returns
// the bytes fed, or -1 at the end of input (or a descriptor that can no longer
// be read). A short read has emptied the socket, so the wait, not another
// read, finds what comes next.
ssize_t drain(classifier& counting) {
    ssize_t fed = 0;
    const int64_t until = monotonic_ns() + drain_budget_ns;
    while (monotonic_ns() < until) {
        const ssize_t n = read(STDIN_FILENO, event_buf, MAX_AUDIT_MESSAGE_LENGTH);
        if (n == 0) {
            return -1;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR ? fed : -1;
        }
        event_buf[n] = '\0';
        feed_classifier(counting, event_buf, static_cast<size_t>(n));
        fed += n;
        if (n < MAX_AUDIT_MESSAGE_LENGTH) {
            break;
        }
    }
    return fed;
}

// Under a flood the daemon writes one record at a time, and a reader that
// keeps up wakes for each one: the wake-up then costs more than the record.
// When input was already waiting (the wait for it took under gather_ns) and
// what came fits one read, the next wait leaves standard input out for
// gather_ns, so that the next wake-up reads what gathered in the meantime.
// The timer and the signals are still waited for, and the daemon's socket
// holds far more than a flood brings in that time. A full read means more
// is coming than one read takes: no pause then.
constexpr long gather_ns = 250'000;

// Waits for input and ticks until a stop request or the end of input. Within
// one wake-up the tick runs first, so input read then counts in the next one.
void run_loop(classifier& counting, sampling_record& sampling, bool with_integrity,
              textfile_record& file, textfile_writer_record& writer) {
    // Documented, yet also what a mistyped interval line leaves: said once,
    // so that a plugin that will never report does not look like one that
    // cannot reach its collector.
    if (config.interval == 0) {
        syslog(LOG_WARNING, "%s", "interval is 0: no datagram will be sent");
    }
    // The notes pipes are waited on for their hang-up only: the tick reads
    // them.
    pollfd waits[5] = {{STDIN_FILENO, POLLIN, 0},
                       {timer_fd, POLLIN, 0},
                       {sampling.daemon_notes, 0, 0},
                       {sampling.kernel_notes, 0, 0},
                       {writer.notes, 0, 0}};
    const timespec gather_time{0, gather_ns};
    const timespec no_wait{0, 0};
    bool gathering = false;
    int64_t waiting_since = monotonic_ns();
    bool end_of_input = false;
    while (stop == 0 && !end_of_input) {
        // A negative descriptor is skipped by the wait. Events closed under a
        // flood are handed over while nothing else is to be done.
        waits[0].fd = gathering ? -1 : STDIN_FILENO;
        const bool handing_over = closed_events_waiting(counting);
        const timespec* wait_for = nullptr;
        if (gathering) {
            wait_for = &gather_time;
        } else if (handing_over) {
            wait_for = &no_wait;
        }
        const int ready = ppoll(waits, 5, wait_for, &wait_mask);
        if (gathering) {
            gathering = false;
            waiting_since = monotonic_ns();
        }
        take_pending_signals();
        if (ready == 0 && handing_over && stop == 0) {
            hand_over_closed(counting);
        }
        if (ready <= 0 || stop != 0) {
            continue;
        }
        check_children(sampling, writer, waits[2].revents, waits[3].revents, waits[4].revents);
        if ((waits[1].revents & POLLIN) != 0) {
            tick(counting, sampling, with_integrity, file, writer);
        }
        const short in = waits[0].revents;
        if ((in & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            const bool was_waiting = monotonic_ns() - waiting_since < gather_ns;
            const ssize_t fed = drain(counting);
            // A hang-up with nothing left to read is the end of the stream.
            end_of_input = fed < 0 || ((in & POLLIN) == 0 && (in & (POLLHUP | POLLNVAL)) != 0);
            gathering = !end_of_input && was_waiting && fed < MAX_AUDIT_MESSAGE_LENGTH;
            waiting_since = monotonic_ns();
        }
    }
}

} // namespace

int main(int argc, char* argv[]) {
    if (geteuid() != 0) {
        fputs("You need to be root to run this\n", stderr);
        return 1;
    }
    arguments_record args{};
    if (const char* unknown = read_arguments(argc, argv, args)) {
        fail_argument(unknown);
    }
    if (!load_config(config_path)) {
        fail("Failed loading config - exiting");
    }
    user_record user{};
    if (!find_unprivileged_user(user)) {
        fail("no user _tallyport or nobody to run as", stderr);
    }
    // Before anything is forked: the sampling processes must start with the
    // stop signals blocked.
    install_handlers();
    if (!open_destination(config.address, config.port)) {
        fail("Failed creating socket - exiting");
    }
    clear_report();
    // Counts standard input's events into report.
    classifier counting;
    if (!create_classifier(counting, report)) {
        close_destination();
        fail("exiting due to auparse init errors");
    }
    sampling_record sampling;
    if (const char* failed = start_sampling_processes(sampling, config.interval, user,
                                                      args.integrity, args.breakdown != 0)) {
        close_destination();
        fail(failed);
    }
    // Forked after the sampling processes, so that they hold no end of its
    // pipes, and, like them, not at an interval of 0.
    textfile_record file{{}, config.interval, args.integrity, jiffy_ns()};
    textfile_writer_record writer;
    if (args.textfile != nullptr && config.interval > 0) {
        int error = 0;
        const textfile_refusal why =
            start_textfile_writer(writer, args.textfile, user, sampling,
                                  textfile_max_len(args.integrity, args.breakdown), error);
        if (why != textfile_refusal::none) {
            stop_sampling_processes(sampling);
            close_destination();
            fail_textfile(args.textfile, why, error);
        }
    }
    (void)fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
    if (!start_timer()) {
        fail("unable to open a timerfd");
    }
    // Made whole now, after the sampling processes are forked (they have no
    // use for it) and before the system call filter: about 1.3 MB, touched
    // here once, so that the parser's memory stays as it is from here on.
    std::unique_ptr<event_breakdown> breakdown;
    if (args.breakdown > 0) {
        breakdown = std::make_unique<event_breakdown>();
        init_event_breakdown(*breakdown, args.breakdown);
        counting.breakdown = breakdown.get();
    }
    // What parses the records, which anyone can shape, holds nothing worth
    // stealing; the sampling processes hold the one capability each needs.
    if (!sampling_ready(sampling)) {
        fail("unable to start the sampling processes", stderr);
    }
    if (!drop_privileges(user)) {
        fail("unable to drop privileges", stderr);
    }
    if (!load_parser_filter(sampling.state_reader, writer.pid)) {
        fail("unable to load the system call filter", stderr);
    }

    run_loop(counting, sampling, args.integrity, file, writer);

    close(timer_fd);
    destroy_classifier(counting);
    stop_sampling_processes(sampling);
    stop_textfile_writer(writer);
    close_destination();
    syslog(LOG_INFO, "%s",
           stop != 0 ? "tallyport is exiting on stop request" : "tallyport is exiting");
    return 0;
}
