// SPDX-License-Identifier: Apache-2.0
// Preloaded into tallyport by the black-box tests. It records the calls the
// tests want to see (opens, closes, the descriptors that matter, the ticks'
// SIGCONT and sends) and, when asked through the environment, makes one call
// fail or bends time so that a race becomes certain.
//
// TALLYPORT_SHIM_LOG        file to append one line per recorded call to
// TALLYPORT_SHIM_BREAK      socket | auparse_init | audit_open | pipe2 | fork |
//                           timerfd_create | capng_change_id | seccomp_load |
//                           landlock (the kernel offers none) |
//                           landlock_restrict_self
// TALLYPORT_SHIM_KERNEL     silent: the status request is never sent
//                           other:  the reply comes with another type
//                           values: the reply says lost 7, backlog 9
//                           rising: each reply's backlog is the number of
//                             status requests made so far, falling: 1000
//                             less that
// TALLYPORT_SHIM_KERNEL_VALUES  a file of the kernel's values, mapped at
//                           start, that every status reply carries in
//                           place of the kernel's own, so that a test sets
//                           them while the plugin runs: ten little-endian
//                           int64, enabled, failure, backlog_limit,
//                           rate_limit, backlog_wait_time,
//                           backlog_wait_time_actual, backlog, lost,
//                           daemon_connected (1: the pid is the plugin's
//                           parent), rules (the rule list is that many
//                           rules, asked of no kernel); -1 leaves the
//                           kernel's own
// TALLYPORT_SHIM_HOLD_MS    sleep this long after the first datagram
// TALLYPORT_SHIM_SIGCONT_MS sleep this long after each SIGCONT to the parent
// TALLYPORT_SHIM_READ_MS    sleep this long before each read of standard
//                           input, so that input waits at every wake-up
#define _GNU_SOURCE
#include <auparse.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libaudit.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;
static int udp_fd = -1;

static void note(const char* fmt, ...) {
    const char* path = getenv("TALLYPORT_SHIM_LOG");
    if (path == NULL) {
        return;
    }
    if (log_fd < 0) {
        // Straight to the kernel, so our own open is not recorded.
        log_fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (log_fd < 0) {
            return;
        }
    }
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if ((size_t)n > sizeof line - 2) {
        n = (int)sizeof line - 2;
    }
    line[n++] = '\n';
    ssize_t put = write(log_fd, line, (size_t)n);
    (void)put;
}

// The test's kernel values, mapped before any fork: the kernel asker reads
// them under its system call filter, which a read would not pass.
enum {
    K_ENABLED,
    K_FAILURE,
    K_BACKLOG_LIMIT,
    K_RATE_LIMIT,
    K_WAIT_TIME,
    K_WAIT_TIME_ACTUAL,
    K_BACKLOG,
    K_LOST,
    K_CONNECTED,
    K_RULES,
    K_COUNT
};
static const volatile long long* kernel_values;
static pid_t parent;

static void map_kernel_values(void) {
    const char* path = getenv("TALLYPORT_SHIM_KERNEL_VALUES");
    if (path == NULL) {
        return;
    }
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    void* m = mmap(NULL, K_COUNT * sizeof(long long), PROT_READ, MAP_SHARED, fd, 0);
    syscall(SYS_close, fd);
    if (m != MAP_FAILED) {
        kernel_values = m;
    }
    parent = getppid();
}

static long long kernel_value(int which) {
    return kernel_values == NULL ? -1 : kernel_values[which];
}

// A first line, so a test can tell an empty record from a shim not loaded.
__attribute__((constructor)) static void started(void) {
    note("start");
    map_kernel_values();
}

static int breaks(const char* what) {
    const char* b = getenv("TALLYPORT_SHIM_BREAK");
    return b != NULL && strcmp(b, what) == 0;
}

static const char* kernel_mode(void) {
    const char* k = getenv("TALLYPORT_SHIM_KERNEL");
    return k == NULL ? "" : k;
}

static void pause_ms(const char* var) {
    const char* v = getenv(var);
    long ms = v == NULL ? 0 : atol(v);
    if (ms > 0) {
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// -- files --------------------------------------------------------------

static int open_common(int dirfd, const char* path, int flags, mode_t mode) {
    int fd = (int)syscall(SYS_openat, dirfd, path, flags, mode);
    note("open %s %d %d", path, fd, (int)getpid());
    return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common(dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* how) {
    FILE* f = NEXT(fopen)(path, how);
    note("fopen %s %p %d", path, (void*)f, (int)getpid());
    return f;
}

FILE* fopen64(const char* path, const char* how) {
    FILE* f = NEXT(fopen64)(path, how);
    note("fopen %s %p %d", path, (void*)f, (int)getpid());
    return f;
}

FILE* fdopen(int fd, const char* how) {
    FILE* f = NEXT(fdopen)(fd, how);
    note("fdopen %d %p %d", fd, (void*)f, (int)getpid());
    return f;
}

int fclose(FILE* f) {
    note("fclose %p %d", (void*)f, (int)getpid());
    return NEXT(fclose)(f);
}

int close(int fd) {
    note("close %d %d", fd, (int)getpid());
    return NEXT(close)(fd);
}

// -- descriptors and handles --------------------------------------------

int socket(int domain, int type, int protocol) {
    int inet = domain == AF_INET || domain == AF_INET6;
    if (inet && breaks("socket")) {
        errno = EACCES;
        return -1;
    }
    int fd = NEXT(socket)(domain, type, protocol);
    if (inet) {
        udp_fd = fd;
        note("socket %d %d", fd, (int)getpid());
    }
    return fd;
}

int timerfd_create(int clockid, int flags) {
    if (breaks("timerfd_create")) {
        errno = EMFILE;
        return -1;
    }
    int fd = NEXT(timerfd_create)(clockid, flags);
    note("timerfd %d %d", fd, (int)getpid());
    return fd;
}

auparse_state_t* auparse_init(ausource_t source, const void* b) {
    if (breaks("auparse_init")) {
        errno = ENOMEM;
        return NULL;
    }
    return NEXT(auparse_init)(source, b);
}

void auparse_destroy(auparse_state_t* au) {
    note("auparse_destroy");
    NEXT(auparse_destroy)(au);
}

int audit_open(void) {
    if (breaks("audit_open")) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int fd = NEXT(audit_open)();
    note("audit_open %d %d", fd, (int)getpid());
    return fd;
}

// The sampling processes' pipes and forks.
int pipe2(int fds[2], int flags) {
    if (breaks("pipe2")) {
        errno = EMFILE;
        return -1;
    }
    return NEXT(pipe2)(fds, flags);
}

pid_t fork(void) {
    if (breaks("fork")) {
        errno = EAGAIN;
        return -1;
    }
    return NEXT(fork)();
}

// -- the privilege drop --------------------------------------------------

int capng_change_id(int uid, int gid, int flags) {
    if (breaks("capng_change_id")) {
        return -4;
    }
    return NEXT(capng_change_id)(uid, gid, flags);
}

int seccomp_load(void* ctx) {
    if (breaks("seccomp_load")) {
        return -EINVAL;
    }
    return NEXT(seccomp_load)(ctx);
}

// Landlock, which the textfile writer asks of the kernel directly.
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) {
        a[i] = va_arg(ap, long);
    }
    va_end(ap);
    if ((number == SYS_landlock_create_ruleset && breaks("landlock")) ||
        (number == SYS_landlock_restrict_self && breaks("landlock_restrict_self"))) {
        errno = number == SYS_landlock_create_ruleset ? ENOSYS : EPERM;
        return -1;
    }
    return NEXT(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// -- the kernel's status reply ------------------------------------------

static unsigned status_requests;

int audit_request_status(int fd) {
    ++status_requests;
    if (strcmp(kernel_mode(), "silent") == 0) {
        return 1; // looks sent; no reply will ever come
    }
    if (strcmp(kernel_mode(), "stuck") == 0) {
        // As the kernel holds a sender while its backlog is over the limit.
        struct timespec held = {3, 0};
        nanosleep(&held, NULL);
    }
    return NEXT(audit_request_status)(fd);
}

// The rule list a test set: the rules still to answer with, then the end.
static long long rules_pending = -1;

int audit_request_rules_list_data(int fd) {
    long long rules = kernel_value(K_RULES);
    if (rules < 0) {
        return NEXT(audit_request_rules_list_data)(fd);
    }
    rules_pending = rules;
    return 1;
}

static void set_from_test(struct audit_status* s) {
    __u32* field[K_RULES] = {&s->enabled,
                             &s->failure,
                             &s->backlog_limit,
                             &s->rate_limit,
                             &s->backlog_wait_time,
                             &s->backlog_wait_time_actual,
                             &s->backlog,
                             &s->lost,
                             &s->pid};
    for (int i = 0; i < K_RULES; ++i) {
        long long v = kernel_value(i);
        if (v >= 0) {
            *field[i] = i == K_CONNECTED ? (v != 0 ? (__u32)parent : 0) : (__u32)v;
        }
    }
}

int audit_get_reply(int fd, struct audit_reply* rep, reply_t block, int peek) {
    if (rules_pending >= 0) {
        memset(rep, 0, sizeof *rep);
        rep->type = rules_pending > 0 ? AUDIT_LIST_RULES : NLMSG_DONE;
        rep->len = NLMSG_HDRLEN;
        --rules_pending;
        return NLMSG_HDRLEN;
    }
    int rc = NEXT(audit_get_reply)(fd, rep, block, peek);
    if (rc > 0 && rep->type == AUDIT_GET && rep->status != NULL) {
        set_from_test(rep->status);
    }
    if (rc > 0 && rep->type == AUDIT_GET && rep->status != NULL) {
        const char* mode = kernel_mode();
        if (strcmp(mode, "other") == 0 || strcmp(mode, "values") == 0) {
            // Values that would show if they were taken from this reply.
            rep->status->lost = 7;
            rep->status->backlog = 9;
        }
        if (strcmp(mode, "rising") == 0) {
            rep->status->backlog = status_requests;
        } else if (strcmp(mode, "falling") == 0) {
            rep->status->backlog = 1000 - status_requests;
        }
        if (strcmp(mode, "other") == 0) {
            rep->type = AUDIT_GET_FEATURE;
        }
    }
    return rc;
}

// -- standard input ------------------------------------------------------

ssize_t read(int fd, void* buf, size_t len) {
    if (fd == STDIN_FILENO) {
        pause_ms("TALLYPORT_SHIM_READ_MS");
    }
    return NEXT(read)(fd, buf, len);
}

// -- the tick -------------------------------------------------------------

int kill(pid_t pid, int sig) {
    int rc = NEXT(kill)(pid, sig);
    if (sig == SIGCONT) {
        note("sigcont");
        pause_ms("TALLYPORT_SHIM_SIGCONT_MS");
    }
    return rc;
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
               socklen_t tolen) {
    static int sends;
    ssize_t rc = NEXT(sendto)(fd, buf, len, flags, to, tolen);
    if (fd != udp_fd) {
        return rc; // the status request to the kernel
    }
    note("send %d", fd);
    if (++sends == 1) {
        pause_ms("TALLYPORT_SHIM_HOLD_MS");
    }
    return rc;
}
