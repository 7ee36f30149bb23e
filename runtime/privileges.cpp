// SPDX-License-Identifier: Apache-2.0
#include "runtime/privileges.h"

#include <cap-ng.h>
#include <csignal>
#include <initializer_list>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

bool look_up(const char* name, user_record& user) {
    const passwd* found = getpwnam(name);
    if (found == nullptr || found->pw_uid == 0 || found->pw_gid == 0) {
        return false;
    }
    user = {found->pw_uid, found->pw_gid};
    return true;
}

bool ids_are(const user_record& user) {
    uid_t ruid = 0;
    uid_t euid = 0;
    uid_t suid = 0;
    gid_t rgid = 0;
    gid_t egid = 0;
    gid_t sgid = 0;
    return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 &&
           ruid == user.uid && euid == user.uid && suid == user.uid && rgid == user.gid &&
           egid == user.gid && sgid == user.gid && getgroups(0, nullptr) == 0;
}

// Reads the sets back from the kernel: nothing but capability may be left.
bool holds_only(int capability) {
    if (capng_get_caps_process() != 0) {
        return false;
    }
    if (capability >= 0) {
        const auto cap = static_cast<unsigned>(capability);
        if (capng_have_capability(CAPNG_EFFECTIVE, cap) == 0 ||
            capng_have_capability(CAPNG_PERMITTED, cap) == 0) {
            return false;
        }
        // Dropped from the copy read back, so that anything else shows below.
        (void)capng_update(CAPNG_DROP, CAPNG_EFFECTIVE, cap);
        (void)capng_update(CAPNG_DROP, CAPNG_PERMITTED, cap);
    }
    return capng_have_capabilities(CAPNG_SELECT_ALL) == CAPNG_NONE;
}

} // namespace

bool find_unprivileged_user(user_record& user) {
    return look_up(own_user, user) || look_up(fallback_user, user);
}

bool become(const user_record& user, int capability) {
    capng_clear(CAPNG_SELECT_ALL);
    if (capability >= 0) {
        for (const capng_type_t set : {CAPNG_EFFECTIVE, CAPNG_PERMITTED}) {
            if (capng_update(CAPNG_ADD, set, static_cast<unsigned>(capability)) != 0) {
                return false;
            }
        }
    }
    // The bounding and ambient sets are emptied first, while root may.
    if (capng_apply(CAPNG_SELECT_BOUNDS) != 0 || capng_apply(CAPNG_SELECT_AMBIENT) != 0 ||
        capng_change_id(static_cast<int>(user.uid), static_cast<int>(user.gid),
                        CAPNG_DROP_SUPP_GRP) != 0) {
        return false;
    }
    // Not dumpable: another process of the same user (nobody, when the
    // package's user is missing) may not trace it or read its memory. A
    // sanitized build's leak check at exit traces the process from a clone.
    return prctl(PR_SET_DUMPABLE, TALLYPORT_SANITIZED, 0, 0, 0) == 0 &&
           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ids_are(user) && holds_only(capability);
}

bool stay_with_parent(pid_t parent) {
    return prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 && getppid() == parent;
}
