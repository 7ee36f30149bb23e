// SPDX-License-Identifier: Apache-2.0
// Arbitrary file contents through load_config, read from a memory file.

#include "runtime/config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void check(bool holds) {
    if (!holds) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("tallyport.conf", 0);
    check(fd >= 0);
    check(write(fd, data, size) == static_cast<ssize_t>(size));
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    // As at start-up: the record is all zero before the file is read.
    config = config_record{};
    if (load_config(path)) {
        check(memchr(config.address, '\0', sizeof config.address) != nullptr);
        check(config.port >= 1 && config.port <= 65535);
    }
    close(fd);
    return 0;
}
