// SPDX-License-Identifier: Apache-2.0
#include "runtime/syscall_filter.h"

#include "runtime/textfile_writer.h"

#if TALLYPORT_SECCOMP

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <linux/prctl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct filter_record {
    scmp_filter_ctx ctx;
    bool ok;
};

scmp_datum_t datum(long value) {
    return static_cast<scmp_datum_t>(value);
}

// libseccomp's SCMP_A0 and kin leave datum_b out of their initializers,
// which clang's -Wmissing-field-initializers refuses: every field is named
// here instead.
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{index, op, a, b};
}

void add(filter_record& f, uint32_t action, int nr, std::initializer_list<scmp_arg_cmp> args = {}) {
    if (f.ok && seccomp_rule_add_array(f.ctx, action, nr, static_cast<unsigned>(args.size()),
                                       args.begin()) != 0) {
        f.ok = false;
    }
}

void allow(filter_record& f, std::initializer_list<int> calls) {
    for (const int nr : calls) {
        add(f, SCMP_ACT_ALLOW, nr);
    }
}

// A sanitized build's runtime reports from the process itself, and its leak
// check at exit stops the process from a clone that traces it and reads
// /proc: those calls are allowed there, and only there.
void allow_sanitizer_runtime(filter_record& f) {
    allow(f, {SCMP_SYS(sigaltstack),
              SCMP_SYS(gettid),
              SCMP_SYS(futex),
              SCMP_SYS(write),
              SCMP_SYS(writev),
              SCMP_SYS(sched_yield),
              SCMP_SYS(prctl),
              SCMP_SYS(prlimit64),
              SCMP_SYS(getrlimit),
              SCMP_SYS(readlink),
              SCMP_SYS(readlinkat),
              SCMP_SYS(open),
              SCMP_SYS(openat),
              SCMP_SYS(close),
              SCMP_SYS(read),
              SCMP_SYS(pread64),
              SCMP_SYS(fstat),
              SCMP_SYS(newfstatat),
              SCMP_SYS(lseek),
              SCMP_SYS(getdents),
              SCMP_SYS(getdents64),
              SCMP_SYS(uname),
              SCMP_SYS(sched_getaffinity),
              SCMP_SYS(clone),
              SCMP_SYS(wait4),
              SCMP_SYS(ptrace),
              SCMP_SYS(kill),
              SCMP_SYS(getppid),
              SCMP_SYS(mmap),
              SCMP_SYS(mprotect)});
}

// Every open for anything more than reading.
constexpr scmp_datum_t writes = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;

enum class file_opens : uint8_t { none, reading, writing_in_dir };

// What every process may do, and what none may; opens: none, openat for
// reading, or (writing_in_dir) openat in dir as textfile_open_flags say.
filter_record base_filter(file_opens opens = file_opens::none, int dir = -1) {
    filter_record f{seccomp_init(SCMP_ACT_ERRNO(ENOSYS)), true};
    f.ok = f.ctx != nullptr;
    // Leaving, returning from a signal, the clocks where the vDSO cannot
    // serve them, sleeping, and the allocator.
    allow(f,
          {SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn), SCMP_SYS(restart_syscall),
           SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(time),
           SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(brk), SCMP_SYS(munmap),
           SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid)});
    for (const int nr : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        add(f, SCMP_ACT_ALLOW, nr, {argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    }
    // abort(): SIGABRT to itself, with its default action.
    add(f, SCMP_ACT_ALLOW, SCMP_SYS(tgkill),
        {argument(0, SCMP_CMP_EQ, datum(getpid())), argument(2, SCMP_CMP_EQ, SIGABRT)});
    add(f, SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), {argument(0, SCMP_CMP_EQ, SIGABRT)});
    if (TALLYPORT_SANITIZED) {
        allow_sanitizer_runtime(f);
        return f;
    }

    for (const int nr : {SCMP_SYS(open), SCMP_SYS(openat2), SCMP_SYS(creat),
                         SCMP_SYS(open_by_handle_at), SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
        add(f, SCMP_ACT_ERRNO(EACCES), nr);
    }
    if (opens == file_opens::writing_in_dir) {
        const scmp_datum_t flags = datum(textfile_open_flags);
        add(f, SCMP_ACT_ALLOW, SCMP_SYS(openat),
            {argument(0, SCMP_CMP_EQ, datum(dir)), argument(2, SCMP_CMP_EQ, flags)});
        add(f, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat),
            {argument(0, SCMP_CMP_EQ, datum(dir)), argument(2, SCMP_CMP_NE, flags)});
        add(f, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), {argument(0, SCMP_CMP_NE, datum(dir))});
    } else if (opens == file_opens::reading) {
        add(f, SCMP_ACT_ALLOW, SCMP_SYS(openat), {argument(2, SCMP_CMP_MASKED_EQ, writes, 0)});
        for (const scmp_datum_t flag :
             {scmp_datum_t{O_WRONLY}, scmp_datum_t{O_RDWR}, scmp_datum_t{O_CREAT},
              scmp_datum_t{O_TRUNC}, scmp_datum_t{O_APPEND}, scmp_datum_t{O_TMPFILE}}) {
            add(f, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat),
                {argument(2, SCMP_CMP_MASKED_EQ, flag, flag)});
        }
    } else {
        add(f, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat));
    }
    for (const int nr :
         {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(clone),
          SCMP_SYS(clone3), SCMP_SYS(ptrace), SCMP_SYS(setuid), SCMP_SYS(setgid),
          SCMP_SYS(setreuid), SCMP_SYS(setregid), SCMP_SYS(setresuid), SCMP_SYS(setresgid),
          SCMP_SYS(setfsuid), SCMP_SYS(setfsgid), SCMP_SYS(setgroups), SCMP_SYS(capset),
          SCMP_SYS(unshare), SCMP_SYS(setns)}) {
        add(f, SCMP_ACT_KILL_PROCESS, nr);
    }
    for (const int option : {PR_CAPBSET_DROP, PR_CAP_AMBIENT, PR_SET_SECUREBITS, PR_SET_KEEPCAPS}) {
        add(f, SCMP_ACT_KILL_PROCESS, SCMP_SYS(prctl), {argument(0, SCMP_CMP_EQ, datum(option))});
    }
    return f;
}

bool load(filter_record& f) {
    const bool loaded = f.ok && seccomp_load(f.ctx) == 0;
    seccomp_release(f.ctx);
    return loaded;
}

} // namespace

bool load_parser_filter(pid_t sampler, pid_t writer) {
    filter_record f = base_filter();
    // Standard input, the timer and the sampling notes; the datagram and
    // the log lines; the wait and the pending stop signals.
    allow(f, {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(close), SCMP_SYS(sendto), SCMP_SYS(ppoll),
              SCMP_SYS(poll), SCMP_SYS(rt_sigpending)});
    if (sampler > 0) {
        add(f, SCMP_ACT_ALLOW, SCMP_SYS(kill),
            {argument(0, SCMP_CMP_EQ, datum(sampler)), argument(1, SCMP_CMP_EQ, SIGKILL)});
        add(f, SCMP_ACT_ALLOW, SCMP_SYS(wait4), {argument(0, SCMP_CMP_EQ, datum(sampler))});
    }
    if (writer > 0) {
        add(f, SCMP_ACT_ALLOW, SCMP_SYS(kill),
            {argument(0, SCMP_CMP_EQ, datum(writer)), argument(1, SCMP_CMP_EQ, SIGKILL)});
        add(f, SCMP_ACT_ALLOW, SCMP_SYS(wait4), {argument(0, SCMP_CMP_EQ, datum(writer))});
    }
    return load(f);
}

bool load_kernel_asker_filter(int audit_fd, int notes) {
    filter_record f = base_filter();
    allow(f, {SCMP_SYS(poll), SCMP_SYS(ppoll)});
    for (const int nr : {SCMP_SYS(sendto), SCMP_SYS(recvfrom)}) {
        add(f, SCMP_ACT_ALLOW, nr, {argument(0, SCMP_CMP_EQ, datum(audit_fd))});
    }
    // libaudit says what went wrong with a request on standard error.
    for (const int fd : {notes, STDERR_FILENO}) {
        add(f, SCMP_ACT_ALLOW, SCMP_SYS(write), {argument(0, SCMP_CMP_EQ, datum(fd))});
    }
    return load(f);
}

bool load_state_reader_filter(pid_t daemon) {
    // The state file, for reading only.
    filter_record f = base_filter(file_opens::reading);
    allow(f, {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(close), SCMP_SYS(fstat),
              SCMP_SYS(newfstatat), SCMP_SYS(lseek)});
    // The C library asks a descriptor's flags when it makes a stream of it.
    add(f, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {argument(1, SCMP_CMP_EQ, F_GETFL)});
    add(f, SCMP_ACT_ALLOW, SCMP_SYS(kill),
        {argument(0, SCMP_CMP_EQ, datum(daemon)), argument(1, SCMP_CMP_EQ, SIGCONT)});
    return load(f);
}

bool load_textfile_writer_filter(int dir, int text) {
    filter_record f = base_filter(file_opens::writing_in_dir, dir);
    // The file and the notes; the log lines; the temporary closed, renamed
    // over the file or removed.
    add(f, SCMP_ACT_ALLOW, SCMP_SYS(read), {argument(0, SCMP_CMP_EQ, datum(text))});
    allow(f, {SCMP_SYS(write), SCMP_SYS(close), SCMP_SYS(sendto)});
    for (const int nr : {SCMP_SYS(renameat), SCMP_SYS(renameat2)}) {
        add(f, SCMP_ACT_ALLOW, nr,
            {argument(0, SCMP_CMP_EQ, datum(dir)), argument(2, SCMP_CMP_EQ, datum(dir))});
    }
    add(f, SCMP_ACT_ALLOW, SCMP_SYS(unlinkat),
        {argument(0, SCMP_CMP_EQ, datum(dir)), argument(2, SCMP_CMP_EQ, 0)});
    return load(f);
}

#else

bool load_parser_filter(pid_t /*sampler*/, pid_t /*writer*/) {
    return true;
}

bool load_kernel_asker_filter(int /*audit_fd*/, int /*notes*/) {
    return true;
}

bool load_state_reader_filter(pid_t /*daemon*/) {
    return true;
}

bool load_textfile_writer_filter(int /*dir*/, int /*text*/) {
    return true;
}

#endif
