// SPDX-License-Identifier: Apache-2.0
/* One unpaced load process for the flood: opens a path that does not exist,
 * as fast as it can, for the given number of seconds, so that every call
 * makes a multi-record audit event (SYSCALL, CWD, PATH, PROCTITLE, EOE) when
 * a rule catches this program. Prints how many calls it made. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    const double end = now() + seconds;
    unsigned long calls = 0;
    while ((calls & 63) != 0 || now() < end) {
        int fd = open("/nonexistent/tallyport-flood", O_RDONLY);
        if (fd >= 0) {
            close(fd);
        }
        ++calls;
    }
    printf("%lu\n", calls);
    return 0;
}
