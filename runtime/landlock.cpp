// SPDX-License-Identifier: Apache-2.0
// What a ruleset handles is denied everywhere but where a rule allows it, so
// it handles every access the kernel's ABI knows: those of a newer ABI than
// this build's headers are spelt out here, as the kernel numbers them.

#include "runtime/landlock.h"

#include <cstdint>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint64_t fs_abi1 = (1ULL << 13) - 1;          // EXECUTE to MAKE_SYM
constexpr uint64_t fs_refer = 1ULL << 13;               // ABI 2
constexpr uint64_t fs_truncate = 1ULL << 14;            // ABI 3
constexpr uint64_t fs_ioctl_dev = 1ULL << 15;           // ABI 5
constexpr uint64_t net_tcp = (1ULL << 0) | (1ULL << 1); // ABI 4: bind, connect
// ABI 6: abstract unix sockets and signals outside the domain.
constexpr uint64_t scope_all = (1ULL << 0) | (1ULL << 1);

// The kernel takes a shorter record from an older process: each field
// newer than the ABI is left out of the size given.
struct ruleset_attr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

struct path_beneath_attr {
    uint64_t allowed_access;
    int32_t parent_fd;
} __attribute__((packed));

} // namespace

int landlock_abi() {
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

int directory_ruleset(int dir, int abi) {
    ruleset_attr attr{fs_abi1, 0, 0};
    size_t size = sizeof attr.handled_access_fs;
    uint64_t allowed = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                       LANDLOCK_ACCESS_FS_REMOVE_FILE;
    if (abi >= 2) {
        attr.handled_access_fs |= fs_refer;
    }
    if (abi >= 3) {
        attr.handled_access_fs |= fs_truncate;
        allowed |= fs_truncate;
    }
    if (abi >= 4) {
        attr.handled_access_net = net_tcp;
        size = sizeof attr.handled_access_fs + sizeof attr.handled_access_net;
    }
    if (abi >= 5) {
        attr.handled_access_fs |= fs_ioctl_dev;
    }
    if (abi >= 6) {
        attr.scoped = scope_all;
        size = sizeof attr;
    }
    const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (ruleset < 0) {
        return -1;
    }
    const path_beneath_attr beneath{allowed, dir};
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
        close(static_cast<int>(ruleset));
        return -1;
    }
    return static_cast<int>(ruleset);
}

bool restrict_to(int ruleset) {
    const bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return restricted;
}
