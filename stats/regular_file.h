// SPDX-License-Identifier: Apache-2.0
// The one way the plugin opens a file it reads: the configuration and the
// daemon's state file.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// path opened for reading if it is a regular file, with its status in st;
// nullptr otherwise. A FIFO would hold the open or the read until someone
// writes, and a device such as /dev/zero may never end, so the open does not
// wait and anything but a regular file is refused before a read.
inline FILE* open_regular_file(const char* path, struct stat& st) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        close(fd);
    }
    return f;
}
