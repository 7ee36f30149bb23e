// SPDX-License-Identifier: Apache-2.0
// Who each process is after start-up: an unprivileged user, with no
// supplementary groups and at most the one capability its work needs.
#pragma once

#include <sys/types.h>

// The package's own system user; the one every system has, when it is missing.
inline constexpr const char* own_user = "_tallyport";
inline constexpr const char* fallback_user = "nobody";

struct user_record {
    uid_t uid;
    gid_t gid;
};

// Looks up own_user, else fallback_user; false when neither exists or
// either is root.
bool find_unprivileged_user(user_record& user);

// Becomes user with no supplementary groups, keeping capability (-1: none)
// in the effective and permitted sets and nothing in the inheritable,
// ambient and bounding sets; sets no-new-privs and makes the process not
// dumpable. Checks what the kernel says the process now holds.
bool become(const user_record& user, int capability);

// Asks for SIGKILL when the parent dies, and checks that parent is still
// the parent. A change of user clears the request, so it is made again
// after become.
bool stay_with_parent(pid_t parent);
