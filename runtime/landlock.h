// SPDX-License-Identifier: Apache-2.0
// Linux's Landlock, through the kernel's own interface: a process confined
// to creating, writing, truncating, renaming and removing regular files
// beneath one directory, and to nothing else on any file system (nor TCP,
// where the kernel can refuse it).
#pragma once

// The Landlock ABI the kernel offers, 0 when it has none (not built in, or
// not enabled at boot).
int landlock_abi();

// A ruleset for abi (landlock_abi's answer, at least 1) that allows only the
// above beneath dir (an open descriptor of the directory); -1 on failure.
// Made while the process may still open files.
int directory_ruleset(int dir, int abi);

// Confines the process, which has set no-new-privs, to ruleset, and closes
// it.
bool restrict_to(int ruleset);
