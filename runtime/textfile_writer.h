// SPDX-License-Identifier: Apache-2.0
// With --textfile: the process that writes DIR/tallyport.prom, the parser's
// child. The parser, which may write nowhere, formats the file at each tick
// (stats/textfile.h) and hands the text over a pipe; the writer writes it
// to a temporary in DIR and renames it over the file, so that a reader only
// ever sees a whole one. The writer is the unprivileged user, with
// CAP_DAC_OVERRIDE only when that user cannot write DIR itself, confined by
// Landlock to making, writing, renaming and removing regular files beneath
// DIR, and by a system call filter of its own.
//
// The parser never waits for it: a file goes over only while the writer is
// idle (its note for the file before has come), into a pipe made at start-up
// to hold the largest file whole, with a write that does not block; while
// it is not idle (a stalled file system holds it in the kernel), the tick's
// file is left out, and the next one carries the running totals anyway.
#pragma once

#include "runtime/privileges.h"
#include "stats/sampler.h"

#include <cstddef>
#include <fcntl.h>
#include <memory>
#include <sys/types.h>

inline constexpr const char* textfile_name = "tallyport.prom";
// node_exporter reads only *.prom.
inline constexpr const char* textfile_temporary = ".tallyport.prom.tmp";
// How the writer opens the temporary, the only open its filter allows: a
// link put there in its place is not followed.
inline constexpr int textfile_open_flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
// node_exporter runs as a user of its own.
inline constexpr mode_t textfile_mode = 0644;

struct textfile_writer_record {
    pid_t pid = -1;      // -1: none
    int text = -1;       // the pipe's write end, non-blocking
    int notes = -1;      // the writer's notes, non-blocking; their hang-up is its death
    bool busy = false;   // a file was handed and its note has not come
    bool behind = false; // said in the log, once until it catches up
    // One message: the text's length, then the text.
    std::unique_ptr<char[]> message;
    size_t capacity = 0; // of the text
};

// Why the writer could not start: main says it, naming the directory.
enum class textfile_refusal : uint8_t {
    none,
    missing,       // dir does not exist
    not_directory, // dir is not a directory
    not_writable,  // the writer, confined, could not create a file in it (error says why)
    no_landlock,   // the kernel offers no Landlock
    unstarted,     // the pipes, the fork, the drop or the filter failed
};

// Opens dir, checks that the kernel offers Landlock, and forks the writer,
// which becomes user, confines itself to dir, loads its filter and tries a
// file in dir; waits for its word. The writer closes what it inherits of
// sampling's and the plugin's descriptors. capacity: the largest text
// (textfile_max_len). The stop signals must already be blocked. On a
// refusal, error holds the reason of not_writable (an errno).
textfile_refusal start_textfile_writer(textfile_writer_record& w, const char* dir,
                                       const user_record& user, const sampling_record& sampling,
                                       size_t capacity, int& error);

// Where the tick formats the file: capacity bytes.
char* textfile_text(textfile_writer_record& w);

// Takes the writer's notes; false while the file handed before is still
// being written, which the log says once until it is done.
bool textfile_writer_idle(textfile_writer_record& w);

// Hands the len bytes at textfile_text to the idle writer.
void hand_textfile(textfile_writer_record& w, size_t len);

// Closes the pipe, which ends the writer once it has written the file it
// holds, waits for that a moment (not for a stalled file system), then
// kills it.
void stop_textfile_writer(textfile_writer_record& w);
