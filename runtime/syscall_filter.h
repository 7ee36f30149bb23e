// SPDX-License-Identifier: Apache-2.0
// The system calls each process may make once it has started: an allow-list
// for each, under which a call not listed fails with ENOSYS (a newer C
// library then falls back), opening a file or making a socket fails with
// EACCES, and exec, fork, ptrace and any change of ids, capabilities or
// namespaces kill the process. Built with -DTALLYPORT_SECCOMP=OFF, each
// load only reports success, for debugging.
#pragma once

#include <sys/types.h>

// The process that reads standard input and parses records: it reads,
// waits, sends its datagram and log lines, hands the textfile over, and at
// the stop, or when a process of its own has died, kills and reaps sampler
// and writer (-1: none).
bool load_parser_filter(pid_t sampler, pid_t writer = -1);

// The process that asks the kernel for its status on audit_fd and writes
// the answers to notes.
bool load_kernel_asker_filter(int audit_fd, int notes);

// The process that sends daemon its SIGCONT and reads its state file.
bool load_state_reader_filter(pid_t daemon);

// The process that reads each file from text and writes it in dir (an
// O_PATH descriptor): only the temporary can be opened there, as
// textfile_open_flags say, renamed over the file or removed.
bool load_textfile_writer_filter(int dir, int text);
