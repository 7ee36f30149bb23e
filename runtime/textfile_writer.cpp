// SPDX-License-Identifier: Apache-2.0
// The writer's notes are one int32_t each: the first says how its start
// went (0: ready; an errno: it could not make a file in the directory; -1:
// it could not drop its privileges, confine itself or load its filter),
// each later one that it is done with the file handed before, written or
// not. Whether a file could be written, and when that ends, the writer says
// in the log itself, once each; that the parser found it still busy at a
// tick, the parser says, once until it is idle again.

#include "runtime/textfile_writer.h"

#include "runtime/landlock.h"
#include "runtime/privileges.h"
#include "runtime/syscall_filter.h"
#include "stats/clock.h"
#include "stats/report.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// How long the writer has to become what it stays and try a file; and, at
// the stop, to finish the file it holds.
constexpr int64_t start_wait_ns = int64_t{5} * ns_per_s;
constexpr int stop_wait_ms = 1000;

struct writer_start {
    int dir;          // opened with O_PATH
    const char* path; // as the arguments gave it, for the log
    user_record user;
    int text; // the pipe's read end
    int notes;
    size_t capacity;
};

void send_word(int notes, int32_t word) {
    const ssize_t written = write(notes, &word, sizeof word);
    (void)written;
}

// Whether user, with no supplementary group, may make files in dir: asked of
// the kernel with the file system ids set to user's, which takes root's
// file capabilities out of the check, then set back.
bool writable_by(const user_record& user, int dir) {
    (void)setfsgid(user.gid);
    (void)setfsuid(user.uid);
    const bool writable = faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0;
    (void)setfsuid(0);
    (void)setfsgid(0);
    return writable;
}

bool read_whole(int fd, void* buf, size_t len) {
    auto* at = static_cast<char*>(buf);
    while (len > 0) {
        const ssize_t n = read(fd, at, len);
        if (n <= 0) {
            return false;
        }
        at += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the temporary and removes it again, which also removes one that a
// writer killed in the middle of a file left; 0 or the errno.
int try_file(int dir) {
    const int fd = openat(dir, textfile_temporary, textfile_open_flags, textfile_mode);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return unlinkat(dir, textfile_temporary, 0) == 0 ? 0 : errno;
}

// Writes text to the temporary and renames it over the file; on a failure
// the temporary goes, and the file stays as it was. 0 or the errno.
int replace_file(int dir, const char* text, size_t len) {
    const int fd = openat(dir, textfile_temporary, textfile_open_flags, textfile_mode);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    for (size_t done = 0; done < len && error == 0;) {
        const ssize_t n = write(fd, text + done, len - done);
        if (n < 0) {
            error = errno;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // A network file system may say only at the close that it is full.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && renameat(dir, textfile_temporary, dir, textfile_name) != 0) {
        error = errno;
    }
    if (error != 0) {
        (void)unlinkat(dir, textfile_temporary, 0);
    }
    return error;
}

// Says when files stop being written, and when they are written again.
void say_outcome(const char* path, int before, int error) {
    if ((before != 0) == (error != 0)) {
        return;
    }
    if (error == 0) {
        syslog(LOG_NOTICE, "the textfile in %s is written again", path);
    } else if (error == ENOENT) {
        // The descriptor is of the directory that was removed: one made
        // again at the same path is another, out of the writer's reach.
        syslog(LOG_ERR, "the textfile directory %s was removed: restart the plugin to write it",
               path);
    } else {
        syslog(LOG_ERR, "unable to write the textfile in %s: %s; the last whole file stays", path,
               strerror(error));
    }
}

[[noreturn]] void write_files(const writer_start& start, char* text) {
    int failing = 0;
    for (;;) {
        uint32_t len = 0;
        // The end of the pipe: the plugin stops, or has died.
        if (!read_whole(start.text, &len, sizeof len) || len > start.capacity ||
            !read_whole(start.text, text, len)) {
            _exit(0);
        }
        const int error = replace_file(start.dir, text, len);
        say_outcome(start.path, failing, error);
        failing = error;
        send_word(start.notes, 0);
    }
}

// The plugin's child, still root. It keeps none of the plugin's
// descriptors but the directory and its two pipes.
[[noreturn]] void run_writer(const writer_start& start, const sampling_record& sampling) {
    close(STDIN_FILENO);
    close(sampling.kernel_notes);
    close(sampling.daemon_notes);
    close_destination();
    umask(022);
    const int capability = writable_by(start.user, start.dir) ? -1 : CAP_DAC_OVERRIDE;
    // Made before the filter: the largest text, and the log's socket.
    const std::unique_ptr<char[]> text = std::make_unique<char[]>(start.capacity);
    openlog(nullptr, LOG_NDELAY, LOG_USER);
    tzset();
    const int ruleset = directory_ruleset(start.dir, landlock_abi());
    if (ruleset < 0 || !become(start.user, capability) || !restrict_to(ruleset) ||
        !load_textfile_writer_filter(start.dir, start.text)) {
        send_word(start.notes, -1);
        _exit(1);
    }
    const int tried = try_file(start.dir);
    send_word(start.notes, tried);
    if (tried != 0) {
        _exit(1);
    }
    write_files(start, text.get());
}

// The writer's next note, waiting for one until deadline; false if none
// came (or the writer is gone).
bool next_word(int notes, int64_t deadline, int32_t& word) {
    for (;;) {
        const ssize_t got = read(notes, &word, sizeof word);
        if (got == sizeof word) {
            return true;
        }
        const int64_t left = deadline - monotonic_ns();
        if (got == 0 || left <= 0) {
            return false;
        }
        pollfd p{notes, POLLIN, 0};
        (void)poll(&p, 1, static_cast<int>(left / 1'000'000) + 1);
    }
}

textfile_refusal refused(textfile_writer_record& w, textfile_refusal why) {
    stop_textfile_writer(w);
    return why;
}

} // namespace

textfile_refusal start_textfile_writer(textfile_writer_record& w, const char* dir,
                                       const user_record& user, const sampling_record& sampling,
                                       size_t capacity, int& error) {
    const int dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        error = errno;
        if (error == ENOENT) {
            return textfile_refusal::missing;
        }
        return error == ENOTDIR ? textfile_refusal::not_directory : textfile_refusal::not_writable;
    }
    if (landlock_abi() == 0) {
        close(dir_fd);
        return textfile_refusal::no_landlock;
    }
    // Written whole at once into an empty pipe, never waited on.
    const size_t message = sizeof(uint32_t) + capacity;
    int text[2];
    int notes[2];
    if (pipe2(text, O_CLOEXEC) != 0) {
        close(dir_fd);
        return textfile_refusal::unstarted;
    }
    if (pipe2(notes, O_CLOEXEC) != 0 ||
        fcntl(text[1], F_SETPIPE_SZ, static_cast<int>(message)) < static_cast<int>(message)) {
        close(text[0]);
        close(text[1]);
        close(dir_fd);
        return textfile_refusal::unstarted;
    }
    // A write to a writer that has died fails with EPIPE, which the wait
    // then sees as its hang-up; the writer inherits it.
    (void)signal(SIGPIPE, SIG_IGN);
    const writer_start start{dir_fd, dir, user, text[0], notes[1], capacity};
    w.pid = fork();
    if (w.pid == 0) {
        close(text[1]);
        close(notes[0]);
        run_writer(start, sampling);
    }
    close(text[0]);
    close(notes[1]);
    close(dir_fd);
    w.text = text[1];
    w.notes = notes[0];
    (void)fcntl(w.text, F_SETFL, O_NONBLOCK);
    (void)fcntl(w.notes, F_SETFL, O_NONBLOCK);
    if (w.pid < 0) {
        return refused(w, textfile_refusal::unstarted);
    }
    int32_t word = -1;
    if (!next_word(w.notes, monotonic_ns() + start_wait_ns, word) || word < 0) {
        return refused(w, textfile_refusal::unstarted);
    }
    if (word > 0) {
        error = word;
        return refused(w, textfile_refusal::not_writable);
    }
    w.message = std::make_unique<char[]>(message);
    w.capacity = capacity;
    return textfile_refusal::none;
}

char* textfile_text(textfile_writer_record& w) {
    return w.message.get() + sizeof(uint32_t);
}

bool textfile_writer_idle(textfile_writer_record& w) {
    int32_t word = 0;
    while (read(w.notes, &word, sizeof word) == sizeof word) {
        w.busy = false;
    }
    if (w.busy != w.behind) {
        w.behind = w.busy;
        if (w.behind) {
            syslog(LOG_WARNING, "%s",
                   "the textfile writer is still busy: a tick's file is left out");
        } else {
            syslog(LOG_NOTICE, "%s", "the textfile writer has caught up");
        }
    }
    return !w.busy;
}

void hand_textfile(textfile_writer_record& w, size_t len) {
    if (len == 0 || len > w.capacity) {
        return;
    }
    const auto length = static_cast<uint32_t>(len);
    memcpy(w.message.get(), &length, sizeof length);
    // The pipe is empty and holds the largest message: all of it goes in.
    const size_t whole = sizeof length + len;
    w.busy = write(w.text, w.message.get(), whole) == static_cast<ssize_t>(whole);
}

void stop_textfile_writer(textfile_writer_record& w) {
    if (w.text >= 0) {
        close(w.text);
        w.text = -1;
    }
    if (w.pid > 0) {
        pollfd p{w.notes, 0, 0};
        const int64_t deadline = monotonic_ns() + (int64_t{stop_wait_ms} * 1'000'000);
        while ((p.revents & POLLHUP) == 0 && monotonic_ns() < deadline) {
            (void)poll(&p, 1, stop_wait_ms);
        }
        // One held by a stalled file system is killed and left to be
        // reaped by init; whatever temporary it leaves, the next start
        // removes.
        if ((p.revents & POLLHUP) != 0) {
            (void)waitpid(w.pid, nullptr, 0);
        } else {
            (void)kill(w.pid, SIGKILL);
            (void)waitpid(w.pid, nullptr, WNOHANG);
        }
        w.pid = -1;
    }
    if (w.notes >= 0) {
        close(w.notes);
        w.notes = -1;
    }
}
