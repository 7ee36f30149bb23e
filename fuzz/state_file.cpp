// SPDX-License-Identifier: Apache-2.0
// Arbitrary file contents through read_daemon_state, read from a memory file.
//
// A file without its "max plugin" line is read again and again for 100 ms,
// as the daemon may be half way through writing it. So that the fuzzer keeps
// its pace, time is virtual while the reader runs: its pauses cost nothing
// and move its clock on instead. And most inputs get a "max plugin" line
// added at the end; the first byte chooses, and its top bit reads the file
// for the integrity gauges too, which wait for the last of their lines
// instead (added after the other).

#include "stats/state_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr char closing_line[] = "max plugin queue depth used = 7\n";
constexpr char integrity_closing_line[] = "plugin queueing suspended = no\n";
constexpr uint8_t integrity_bit = 0x80;
// The choice bytes that leave the file as it is, and that join the added line
// to an unfinished last line; any other adds it on a line of its own.
constexpr uint8_t as_is = 'R';
constexpr uint8_t joined = 'J';

bool virtual_time = false;
long long slept_ns = 0;

void check(bool holds) {
    if (!holds) {
        abort();
    }
}

} // namespace

// These stand in for the C library's for the whole program, the fuzzer's own
// timing included, which keeps the real clock.
extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
    const long rc = syscall(SYS_clock_gettime, clock, ts);
    if (rc == 0 && virtual_time) {
        const long long ns = ts->tv_nsec + slept_ns;
        ts->tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        ts->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    return static_cast<int>(rc);
}

extern "C" int nanosleep(const timespec* req, timespec* rem) {
    if (virtual_time) {
        slept_ns += req->tv_sec * 1'000'000'000LL + req->tv_nsec;
        return 0;
    }
    return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool with_integrity = (data[0] & integrity_bit) != 0;
    const auto choice = static_cast<uint8_t>(data[0] & ~integrity_bit);
    const int fd = memfd_create("auditd.state", 0);
    check(fd >= 0);
    check(write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1));
    if (choice != as_is) {
        if (choice != joined) {
            check(write(fd, "\n", 1) == 1);
        }
        check(write(fd, closing_line, sizeof closing_line - 1) ==
              static_cast<ssize_t>(sizeof closing_line - 1));
        if (with_integrity) {
            check(write(fd, integrity_closing_line, sizeof integrity_closing_line - 1) ==
                  static_cast<ssize_t>(sizeof integrity_closing_line - 1));
        }
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    slept_ns = 0;
    virtual_time = true;
    (void)read_daemon_state(path, {}, with_integrity);
    virtual_time = false;
    // A closing line of its own makes the file whole at the first read; any
    // file is given up on once the wait is over.
    check(choice == as_is || choice == joined || slept_ns == 0);
    check(slept_ns <= state_wait_ns + 1'000'000);
    close(fd);
    return 0;
}
