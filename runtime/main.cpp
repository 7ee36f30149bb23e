// tallyport: an audit daemon plugin that counts audit events and reports
// them, with the health of the audit pipeline, to a StatsD collector.

#include "runtime/config.h"
#include "stats/classifier.h"
#include "stats/report.h"
#include "stats/sampler.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <libaudit.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop = 0;
pid_t parent_pid;
int timer_fd = -1;
char event_buf[MAX_AUDIT_MESSAGE_LENGTH + 1];

// Reads per wake-up: under a flood the drain must yield so the tick still
// runs once per interval.
constexpr int drain_budget = 64;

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
// stop request would wait for a quiet moment.
void take_pending_signals() {
    sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    sigprocmask(SIG_BLOCK, &handled_signals, nullptr);
}

[[noreturn]] void fail(const char* message) {
    syslog(LOG_ERR, "%s", message);
    exit(1);
}

void tick() {
    // Only clears the timer's readiness; the count is not used.
    uint64_t expirations = 0;
    const ssize_t got = read(timer_fd, &expirations, sizeof expirations);
    (void)got;
    (void)kill(parent_pid, SIGCONT);
    age_classifier();
    get_kernel_status();
    read_daemon_state(state_path);
    send_report();
    clear_report();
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

// Reads and feeds what is waiting, at most drain_budget reads; true at the
// end of input (or a descriptor that can no longer be read).
bool drain() {
    for (int reads = 0; reads < drain_budget; ++reads) {
        const ssize_t n = read(STDIN_FILENO, event_buf, MAX_AUDIT_MESSAGE_LENGTH);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno != EAGAIN && errno != EINTR;
        }
        event_buf[n] = '\0';
        feed_classifier(event_buf, static_cast<size_t>(n));
    }
    return false;
}

// Waits for input and ticks until a stop request or the end of input. Within
// one wake-up the tick runs first, so input read then counts in the next one.
void run_loop() {
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {timer_fd, POLLIN, 0}};
    bool end_of_input = false;
    while (stop == 0 && !end_of_input) {
        const int ready = ppoll(waits, 2, nullptr, &wait_mask);
        take_pending_signals();
        if (ready <= 0 || stop != 0) {
            continue;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            tick();
        }
        const short in = waits[0].revents;
        if ((in & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            end_of_input = drain();
            // A hang-up with nothing left to read is the end of the stream.
            if ((in & POLLIN) == 0 && (in & (POLLHUP | POLLNVAL)) != 0) {
                end_of_input = true;
            }
        }
    }
}

} // namespace

int main() {
    if (geteuid() != 0) {
        fputs("You need to be root to run this\n", stderr);
        return 1;
    }
    if (!load_config(config_path)) {
        fail("Failed loading config - exiting");
    }
    install_handlers();
    if (!open_destination()) {
        fail("Failed creating socket - exiting");
    }
    clear_report();
    if (!create_classifier()) {
        close_destination();
        fail("exiting due to auparse init errors");
    }
    if (!open_audit_channel()) {
        close_destination();
        fail("unable to open audit socket");
    }
    parent_pid = getppid();
    (void)fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
    if (!start_timer()) {
        fail("unable to open a timerfd");
    }

    run_loop();

    close(timer_fd);
    destroy_classifier();
    close_audit_channel();
    close_destination();
    syslog(LOG_INFO, "%s",
           stop != 0 ? "tallyport is exiting on stop request" : "tallyport is exiting");
    return 0;
}
