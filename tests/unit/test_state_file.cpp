// SPDX-License-Identifier: Apache-2.0
#include "stats/state_file.h"

#include "tests/fixtures.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Checks read_daemon_state on captured, hand-written and half-written state files, both for the
// values it returns and for how long it waits. The read helper reduces a result to the three basic
// gauges, while read_all turns it into a map by metric name for the integrity tests. Some tests
// rewrite the file from a second thread during the read, and a child process does the reading
// where a wrong open could block for ever. The time limits rest on one contract: a complete or
// absent file returns at once, while an incomplete or outdated one is retried for at least 100 ms.
struct gauges {
    uint32_t free_space, current_depth, max_depth;
    bool operator==(const gauges& o) const {
        return free_space == o.free_space && current_depth == o.current_depth &&
               max_depth == o.max_depth;
    }
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages,
// which would otherwise show the struct as raw bytes.
void PrintTo(const gauges& g, std::ostream* os) {
    *os << "{free_space " << g.free_space << ", current " << g.current_depth << ", max "
        << g.max_depth << "}";
}

// The default asked time is the epoch, so a file with an ordinary time stamp counts as new enough
// and the read waits only if the text is incomplete.
gauges read(const std::string& path, const timespec& asked = {}) {
    const daemon_gauges g = read_daemon_state(path.c_str(), asked);
    return {g.free_space, g.plugin_current_depth, g.plugin_max_depth};
}

const std::string free_line = "Logging partition free space 81436 MB\n";
const std::string current_line = "current plugin queue depth = 3\n";
const std::string max_line = "max plugin queue depth used = 4\n";

struct state_case {
    const char* name;
    std::optional<std::string> text; // none: no file at all
    gauges want;
};

// What a captured state file must give, from tests/fixtures/expected.txt.
gauges expected_gauges(const char* file) {
    // Not const, because operator[] may insert: a name absent from the expected values reads as 0
    // rather than failing here.
    auto v = expected_values(file);
    return {static_cast<uint32_t>(v["auditd.free_space"]),
            static_cast<uint32_t>(v["auditd.plugin_current_depth"]),
            static_cast<uint32_t>(v["auditd.plugin_max_depth"])};
}

// The rows are built at start-up from the lines defined above, which must stay above. Text is read
// in pieces of at most 79 characters, each judged by itself: 79 letters x push what follows into a
// piece of its own, which counts, while the 28-character free space prefix and 60 blanks put the
// 55 into a second piece, where it is lost. The max plugin line ends the reading, so a Logging
// line after it is not seen. It also marks the file as complete, which the 50 ms limit in the test
// depends on.
const state_case state_cases[] = {
    {"as the daemon writes it", read_file(fixture_path("auditd.state")),
     expected_gauges("auditd.state")},
    {"as auditd 4.0 writes it", read_file(fixture_path("auditd-4.0.state")),
     expected_gauges("auditd-4.0.state")},
    {"no file", std::nullopt, {0, 0, 0}},
    {"the 4.0 form of the free space line",
     "Logging partition free space = 77945 MB\n" + current_line + max_line,
     {77945, 3, 4}},
    {"nothing looser than the two forms",
     std::string("Logging partition free space: 12 MB\n") +
         "Logging partition free space = = 13 MB\n" + "Logging partition free spaces 14 MB\n" +
         max_line,
     {0, 0, 4}},
    {"only the three lines", free_line + current_line + max_line, {81436, 3, 4}},
    {"max plugin before Logging stops the reading", current_line + max_line + free_line, {0, 3, 4}},
    {"Logging followed by other words",
     "Logging is suspended 12\n" + current_line + max_line,
     {0, 3, 4}},
    {"Logging with other words keeps an earlier value",
     free_line + "Logging suspended = no 12\n" + max_line,
     {81436, 0, 4}},
    {"remainder of a long line judged on its own",
     std::string(79, 'x') + "current plugin queue depth = 7\n" + max_line,
     {0, 7, 4}},
    {"a prefix cut from its number by the piece limit",
     "Logging partition free space" + std::string(60, ' ') + "55\n" + max_line,
     {0, 0, 4}},
    {"a later line overwrites an earlier one",
     free_line + "Logging partition free space 9 MB\n" + current_line +
         "current plugin queue depth = 8\n" + max_line,
     {9, 8, 4}},
    {"a line that does not scan leaves the value",
     "current plugin queue depth = many\n" + max_line,
     {0, 0, 4}},
};

TEST(ReadDaemonState, TableOfFiles) {
    const std::string path = scratch_path("auditd.state");
    for (const state_case& c : state_cases) {
        SCOPED_TRACE(c.name);
        // Without this, the row that has no file would read the one left by the row before.
        std::remove(path.c_str());
        if (c.text) {
            write_file(path, *c.text);
        }
        const auto start = std::chrono::steady_clock::now();
        const gauges got = read(path);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got, c.want);
        // Complete and missing files are read once, without the retry wait.
        EXPECT_LT(took, std::chrono::milliseconds(50));
    }
}

// The daemon truncates the file and writes it again on our SIGCONT; a read
// that lands in between must wait for the rewrite, not report zeros.
TEST(ReadDaemonState, WaitsForTheRewrite) {
    const std::string path = scratch_path("auditd.state.rewritten");
    // This version lacks the max plugin line, so it counts as incomplete. The writer replaces it
    // after 20 ms, well inside the 100 ms or more that the reader keeps trying.
    write_file(path, "audit version = 3.0.9\n" + free_line);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write_file(path, "audit version = 3.0.9\n" + free_line + current_line + max_line);
    });
    const gauges got = read(path);
    // A std::thread that is destroyed before it is joined terminates the program.
    writer.join();
    EXPECT_EQ(got, (gauges{81436, 3, 4}));
}

// The rewrite may also be met with its closing line cut short, after its "="
// or within its number: a torn file, read again until it is whole.
TEST(ReadDaemonState, ACutClosingLineIsReadAgain) {
    const std::string queueing = "plugin queueing suspended = yes\n";
    struct cut_case {
        const char* name;
        bool with_integrity;
        std::string whole;
        size_t cut; // characters left off the end
    };
    // Cutting 3 characters drops the 12 and its newline. Cutting 2 leaves a 1, which scans as a
    // believable but wrong depth, and the missing newline is the only sign that the line is torn.
    // The last case cuts yes and its newline from the queueing line while the max plugin line is
    // whole, so there it is the integrity switch that makes the read wait.
    const cut_case cases[] = {
        {"after the =", false, free_line + current_line + "max plugin queue depth used = 12\n", 3},
        {"within the number", false,
         free_line + current_line + "max plugin queue depth used = 12\n", 2},
        {"the integrity gauges' last line", true, free_line + current_line + max_line + queueing,
         4},
    };
    const std::string path = scratch_path("auditd.state.torn");
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.whole.substr(0, c.whole.size() - c.cut));
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            write_file(path, c.whole);
        });
        const daemon_gauges g = read_daemon_state(path.c_str(), {}, c.with_integrity);
        writer.join();
        // The integrity case has its depth of 4 from the start, so the suspended flag is what
        // proves the second reading there.
        EXPECT_EQ(g.plugin_max_depth, c.with_integrity ? 4U : 12U);
        EXPECT_EQ(g.integrity.plugin_queueing_suspended, c.with_integrity ? 1U : 0U);
    }
}

timespec coarse_now() {
    timespec now{};
    // Linux file systems generally stamp files from the coarse clock, which lags the precise one
    // by up to a tick. A request time from the precise clock could be later than the stamp of a
    // file written just after it, and a fresh dump would look old.
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

void make_old(const std::string& path) {
    const timespec a_minute_ago{coarse_now().tv_sec - 60, 0};
    const timespec times[2] = {a_minute_ago, a_minute_ago};
    // ASSERT_EQ returns from this helper only, not from the test that calls it.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A whole file written before the SIGCONT is the dump of the tick before: the
// read waits for the one asked for, and takes the old one if none comes.
TEST(ReadDaemonState, WaitsForTheDumpAskedFor) {
    const std::string path = scratch_path("auditd.state.old");
    write_file(path, free_line + current_line + max_line);
    make_old(path);
    // Taken after the file is aged and before the writer starts, so the old stamp lies before this
    // time and the new one does not.
    const timespec asked = coarse_now();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write_file(path, free_line + "current plugin queue depth = 8\n" + max_line);
    });
    const gauges got = read(path, asked);
    writer.join();
    EXPECT_EQ(got, (gauges{81436, 8, 4}));

    // Ages the rewritten file, this time with no writer. The read must sit out its wait and then
    // return the depth of 8 from the old file rather than zeros.
    make_old(path);
    const auto start = std::chrono::steady_clock::now();
    const gauges old = read(path, coarse_now());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(old, (gauges{81436, 8, 4}));
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::milliseconds(250));
}

// Reads path in a child process, so that a read that never ends fails the
// test rather than hanging it: none unless the child answered within limit.
std::optional<gauges> read_in_child(const std::string& path, std::chrono::milliseconds limit) {
    int ends[2];
    if (pipe(ends) != 0) {
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child == 0) {
        const gauges g = read(path);
        // The gauges cross the pipe as raw bytes, which works because both ends are the same
        // program and the struct holds three plain integers. _exit skips the exit handlers and
        // buffered output inherited from the test program, which belong to the parent.
        _exit(::write(ends[1], &g, sizeof g) == sizeof g ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies without answering causes end of file:
    // the read below returns 0 bytes and the result stays empty, without waiting for the limit.
    close(ends[1]);
    std::optional<gauges> got;
    pollfd p{ends[0], POLLIN, 0};
    gauges g{};
    if (child > 0 && poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
        ::read(ends[0], &g, sizeof g) == sizeof g) {
        got = g;
    }
    close(ends[0]);
    // A child still blocked must be killed or waitpid would hang; one that has finished keeps its
    // process number until waitpid collects it, so the kill cannot hit another process. The guard
    // matters because a failed fork gives -1, and kill with -1 signals every process it may reach.
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return got;
}

// A FIFO would hold the reader until someone writes, /dev/zero never ends,
// and a directory never reads: each is refused at once, as a missing file.
// A link to a regular file is read as the file.
TEST(ReadDaemonState, RefusesAnythingButARegularFile) {
    const std::string file = scratch_path("auditd.state.regular");
    write_file(file, free_line + current_line + max_line);
    const std::string fifo = scratch_path("auditd.state.fifo");
    const std::string zero = scratch_path("auditd.state.zero");
    const std::string directory = scratch_path("auditd.state.directory");
    const std::string link = scratch_path("auditd.state.link");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    const std::pair<const std::string*, gauges> cases[] = {
        {&fifo, {0, 0, 0}},
        {&zero, {0, 0, 0}},
        {&directory, {0, 0, 0}},
        {&link, {81436, 3, 4}},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(*path);
        // The limit is below the 100 ms retry wait, so a refused path must also be given up
        // without retrying.
        EXPECT_EQ(read_in_child(*path, std::chrono::milliseconds(50)), want);
    }
}

// A file that never gets its last line is taken as it is after the wait.
TEST(ReadDaemonState, GivesUpOnAFileThatStaysShort) {
    const std::string path = scratch_path("auditd.state.short");
    write_file(path, free_line + current_line);
    const auto start = std::chrono::steady_clock::now();
    const gauges got = read(path);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, (gauges{81436, 3, 0}));
    // The lower bound shows that the read waited for a rewrite, the upper one that the wait ends.
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::milliseconds(250));
}

} // namespace

namespace {

// Every gauge that read_daemon_state gives, by metric name.
std::map<std::string, unsigned long> read_all(const std::string& path, bool with_integrity) {
    const daemon_gauges g = read_daemon_state(path.c_str(), {}, with_integrity);
    // All twelve names are listed in both modes, so comparing maps also shows that the nine
    // integrity gauges stay 0 when the switch is off.
    const daemon_integrity& i = g.integrity;
    return {{"auditd.free_space", g.free_space},
            {"auditd.plugin_current_depth", g.plugin_current_depth},
            {"auditd.plugin_max_depth", g.plugin_max_depth},
            {"auditd.space_left", i.space_left},
            {"auditd.admin_space_left", i.admin_space_left},
            {"auditd.logging_suspended", i.logging_suspended},
            {"auditd.space_action_performed", i.space_action_performed},
            {"auditd.admin_space_action_performed", i.admin_space_action_performed},
            {"auditd.disk_error", i.disk_error},
            {"auditd.plugin_queue_size", i.plugin_queue_size},
            {"auditd.plugin_queue_overflow", i.plugin_queue_overflow},
            {"auditd.plugin_queueing_suspended", i.plugin_queueing_suspended}};
}

// Works on its own copy, so the caller's expected values are untouched. Names are kept and only
// values zeroed, to match the full list that read_all gives in either mode.
std::map<std::string, unsigned long> with_integrity_zero(std::map<std::string, unsigned long> v) {
    for (auto& [name, value] : v) {
        if (name != "auditd.free_space" && name != "auditd.plugin_current_depth" &&
            name != "auditd.plugin_max_depth") {
            value = 0;
        }
    }
    return v;
}

TEST(ReadDaemonState, IntegrityGaugesOfTheCapturedFiles) {
    const std::string path = scratch_path("auditd.state.integrity");
    for (const char* file : {"auditd.state", "auditd-4.0.state"}) {
        SCOPED_TRACE(file);
        write_file(path, read_file(fixture_path(file)));
        const auto want = expected_values(file);
        EXPECT_EQ(read_all(path, true), want);
        // Without the switch, nothing more is read.
        EXPECT_EQ(read_all(path, false), with_integrity_zero(want));
    }
}

// A daemon in trouble, as 3.0 writes it (the settings without "=") and as
// 4.0 does, with odd values among them.
TEST(ReadDaemonState, IntegrityGaugesInTrouble) {
    const std::string troubled = "space_left setting 2 MB\n"
                                 "admin_space_left setting 1 MB\n"
                                 "logging suspended = yes\n"
                                 "file system space action performed = yes\n"
                                 "admin space action performed = yes\n"
                                 "disk error detected = yes\n"
                                 "current plugin queue depth = 7\n"
                                 "max plugin queue depth used = 64\n"
                                 "plugin queue size = 64\n"
                                 "plugin queue overflow detected = yes\n"
                                 "Logging partition free space 5 MB\n"
                                 "plugin queueing suspended = yes\n";
    // Free space is 0 although its line says 5, while the queueing line further down still counts:
    // past the max plugin line only integrity gauges are taken.
    const std::map<std::string, unsigned long> all_bad = {
        {"auditd.free_space", 0}, // after the "max plugin" line
        {"auditd.plugin_current_depth", 7},
        {"auditd.plugin_max_depth", 64},
        {"auditd.space_left", 2},
        {"auditd.admin_space_left", 1},
        {"auditd.logging_suspended", 1},
        {"auditd.space_action_performed", 1},
        {"auditd.admin_space_action_performed", 1},
        {"auditd.disk_error", 1},
        {"auditd.plugin_queue_size", 64},
        {"auditd.plugin_queue_overflow", 1},
        {"auditd.plugin_queueing_suspended", 1}};
    std::string as_4_0 = troubled;
    // Turns "space_left setting 2 MB" into "space_left setting = 2 MB". The first name also occurs
    // inside the admin line, and find hits the right one only because the plain line comes first
    // in the text.
    for (const char* setting : {"space_left setting ", "admin_space_left setting "}) {
        as_4_0.replace(as_4_0.find(setting), strlen(setting), std::string(setting) + "= ");
    }
    std::string odd = as_4_0;
    // Each change breaks one rule: yes must be in lower case and a whole word, a setting needs a
    // number, and its name must match exactly. A text that find does not meet would make replace
    // throw, so these must follow any change to the lines above.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"logging suspended = yes", "logging suspended = YES"},
             {"disk error detected = yes", "disk error detected = yesterday"},
             {"space_left setting = 2 MB", "space_left setting = many MB"},
             {"admin_space_left setting = 1", "admin_space_left settings = 1"}}) {
        odd.replace(odd.find(from), from.size(), to);
    }
    auto odd_want = all_bad;
    odd_want["auditd.logging_suspended"] = 0;
    odd_want["auditd.disk_error"] = 0;
    odd_want["auditd.space_left"] = 0;
    odd_want["auditd.admin_space_left"] = 0;

    const std::string path = scratch_path("auditd.state.troubled");
    const std::pair<const char*, const std::string*> forms[] = {{"3.0", &troubled},
                                                                {"4.0", &as_4_0}};
    for (const auto& [name, text] : forms) {
        SCOPED_TRACE(name);
        write_file(path, *text);
        EXPECT_EQ(read_all(path, true), all_bad);
    }
    SCOPED_TRACE("odd values");
    write_file(path, odd);
    EXPECT_EQ(read_all(path, true), odd_want);
}

// With the switch, a file is whole at its "plugin queueing suspended" line:
// one cut after the "max plugin" line is waited for, as any short file is.
TEST(ReadDaemonState, IntegrityWaitsForTheLinesAfterMaxPlugin) {
    const std::string path = scratch_path("auditd.state.cut");
    write_file(path, free_line + current_line + max_line + "plugin queue size = 2000\n");
    for (const bool with_integrity : {false, true}) {
        SCOPED_TRACE(with_integrity);
        const auto start = std::chrono::steady_clock::now();
        const daemon_gauges g = read_daemon_state(path.c_str(), {}, with_integrity);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(g.plugin_max_depth, 4U);
        // The queue size is returned even though the wait ran out, and stays 0 without the switch
        // although its line is in the file.
        EXPECT_EQ(g.integrity.plugin_queue_size, with_integrity ? 2000U : 0U);
        if (with_integrity) {
            EXPECT_GE(took, std::chrono::milliseconds(100));
        } else {
            EXPECT_LT(took, std::chrono::milliseconds(50));
        }
    }
}

} // namespace
