// SPDX-License-Identifier: Apache-2.0
#include "runtime/config.h"

#include "tests/fixtures.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks load_config against configuration texts written to scratch files, and read_arguments
// against lists of command-line words. For each table row the text is written, the global config
// is reset, load_config runs with standard error captured, and its result, its message and the
// fields left in config are compared. Failing rows list expected fields too, because a failed load
// keeps what it had read before stopping. The argument table fills a fresh local record per row,
// so it shares no state with the file tests.
struct config_case {
    const char* name;
    std::string text;
    bool ok;
    const char* message; // all of standard error
    std::string address;
    uint32_t port;
    uint32_t interval;
};

// Rows add lines after this text to show what a later line changes, so it must end in a newline.
// It and the string below must stay above the table, which is built from them at start-up.
const std::string good = "address = 127.0.0.1\nport = 8125\ninterval = 10\n";
// Six characters more than the 64 that config.address is expected to keep.
const std::string address_70 = std::string(70, 'h');

// A key is picked by the first letter of its line, so apple selects address and pork selects port.
// Lines are taken in pieces of at most 127 characters: a 200-character comment leaves 73 letters
// c, which are judged as a new line and refused. A port too large for 32 bits is held at
// 4294967295 so that the range check refuses it: 4294975421 is 2^32 + 8125 and would otherwise
// wrap to a valid port. An interval outside 32 bits is dropped instead, leaving the earlier value
// or 0.
const config_case config_cases[] = {
    {"plain", good, true, "", "127.0.0.1", 8125, 10},
    {"comments and empty lines between keys in any order",
     "# statsd\n\ninterval = 3\n#\n\n\nport = 9\n# last\naddress = collector.example\n\n", true, "",
     "collector.example", 9, 3},
    {"crlf endings", "address = 10.0.0.1\r\nport = 8125\r\ninterval = 5\r\n", true, "", "10.0.0.1",
     8125, 5},
    {"no blanks around the equals sign", "address=::1\nport=1\ninterval=0\n", true, "", "::1", 1,
     0},
    {"blanks and tabs around the equals sign", "address \t=\t h\nport\t=  2\ninterval= 4\n", true,
     "", "h", 2, 4},
    {"no newline at end of file", "address = h\nport = 2\ninterval = 4", true, "", "h", 2, 4},
    {"words after the value are ignored", "address = h extra\nport = 2 # two\ninterval = 4s\n",
     true, "", "h", 2, 4},
    {"leading blank", " address = h\nport = 1\ninterval = 1\n", false, "unknown option\n", "", 0,
     0},
    {"leading tab stops at once", "address = h\n\tport = 1\nport = 2\ninterval = 1\n", false,
     "unknown option\n", "h", 0, 0},
    {"lone carriage return line", "address = h\n\r\nport = 1\ninterval = 1\n", false,
     "unknown option\n", "h", 0, 0},
    {"unknown key", "address = h\nport = 1\ninterval = 1\nhost = x\n", false, "unknown option\n",
     "h", 1, 1},
    {"apple selects the address key and leaves it empty", "apple\nport = 1\ninterval = 1\n", true,
     "", "", 1, 1},
    {"a lone a leaves the address empty", "a\nport = 1\ninterval = 1\n", true, "", "", 1, 1},
    {"a 127-character comment ends exactly at its piece", "#" + std::string(126, 'c') + "\n" + good,
     true, "", "127.0.0.1", 8125, 10},
    {"a 200-character comment spills into a line of its own",
     "#" + std::string(199, 'c') + "\n" + good, false, "unknown option\n", "", 0, 0},
    {"a comment whose remainder starts with a key letter sets that key",
     good + "#" + std::string(126, 'c') + "port = 77\n", true, "", "127.0.0.1", 77, 10},
    {"address over 64 characters keeps the first 64",
     "address = " + address_70 + "\nport = 1\ninterval = 1\n", true, "", address_70.substr(0, 64),
     1, 1},
    {"the last matching line wins", good + "port = 1\naddress = b\ninterval = 2\nport = 3\n", true,
     "", "b", 3, 2},
    {"a later line that does not scan changes nothing",
     good + "port = many\naddress =\ninterval = -\n", true, "", "127.0.0.1", 8125, 10},
    {"a key selected but never scanned counts as present", "address = h\npork\ninterval = 1\n",
     false, "Invalid port number\n", "h", 0, 1},
    {"missing interval", "address = h\nport = 1\n", false, "Not all config options specified\n",
     "h", 1, 0},
    {"missing key is told before the port range", "address = h\ninterval = 1\n", false,
     "Not all config options specified\n", "h", 0, 1},
    {"empty file", "", false, "Not all config options specified\n", "", 0, 0},
    {"port 1", "address = h\nport = 1\ninterval = 1\n", true, "", "h", 1, 1},
    {"port 65535", "address = h\nport = 65535\ninterval = 1\n", true, "", "h", 65535, 1},
    {"port 0", "address = h\nport = 0\ninterval = 1\n", false, "Invalid port number\n", "h", 0, 1},
    {"port 65536", "address = h\nport = 65536\ninterval = 1\n", false, "Invalid port number\n", "h",
     65536, 1},
    {"port 70000", "address = h\nport = 70000\ninterval = 1\n", false, "Invalid port number\n", "h",
     70000, 1},
    {"port -1", "address = h\nport = -1\ninterval = 1\n", false, "Invalid port number\n", "h",
     4294967295u, 1},
    {"port 2^32 + 8125 is not wrapped to 8125", "address = h\nport = 4294975421\ninterval = 1\n",
     false, "Invalid port number\n", "h", 4294967295u, 1},
    {"port of thirty digits", "address = h\nport = " + std::string(30, '9') + "\ninterval = 1\n",
     false, "Invalid port number\n", "h", 4294967295u, 1},
    {"a later good port line still wins over one out of range",
     "address = h\nport = 4294975421\nport = +8125\ninterval = 1\n", true, "", "h", 8125, 1},
    {"leading zeros and a plus sign", "address = h\nport = 0008125\ninterval = +0010\n", true, "",
     "h", 8125, 10},
    {"interval 2^32 - 1 is the largest", "address = h\nport = 1\ninterval = 4294967295\n", true, "",
     "h", 1, 4294967295u},
    {"interval 2^32 + 1 is not taken, not wrapped to 1",
     "address = h\nport = 1\ninterval = 4294967297\n", true, "", "h", 1, 0},
    {"interval -1 is not taken", "address = h\nport = 1\ninterval = -1\n", true, "", "h", 1, 0},
    {"an interval out of range leaves the one before",
     good + "interval = -5\ninterval = 99999999999\ninterval = " + std::string(30, '9') + "\n",
     true, "", "127.0.0.1", 8125, 10},
    {"interval 0", "address = h\nport = 8125\ninterval = 0\n", true, "", "h", 8125, 0},
};

TEST(LoadConfig, TableOfFiles) {
    const std::string path = scratch_path("tallyport.conf");
    for (const config_case& c : config_cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        // Keeps values of the previous row from passing for results of this one: the
        // missing-interval row expects 0 right after a row that loaded 1.
        config = config_record{};
        // GoogleTest allows one stderr capture at a time, so each row must collect its text before
        // the next row starts.
        testing::internal::CaptureStderr();
        const bool ok = load_config(path.c_str());
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        // The whole text is compared, so a second message would fail the row. In the leading-tab
        // row reading stops at the bad line, and the port of 2 below it is not taken.
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(std::string(config.address), c.address);
        EXPECT_EQ(config.port, c.port);
        EXPECT_EQ(config.interval, c.interval);
    }
}

TEST(LoadConfig, MissingFile) {
    config = config_record{};
    testing::internal::CaptureStderr();
    const bool ok = load_config(scratch_path("no-such.conf").c_str());
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open config file\n");
}

// Anything but a regular file is refused at the open: a FIFO would block the
// start-up, a device like /dev/zero be read for ever. A link to a regular
// file is that file.
TEST(LoadConfig, OnlyARegularFile) {
    const std::string file = scratch_path("regular.conf");
    const std::string link = scratch_path("link.conf");
    const std::string dir = scratch_path("a-directory.conf");
    const std::string null_link = scratch_path("null.conf");
    write_file(file, good);
    // symlink and mkdir fail when the name already exists, so these scratch names must be unused
    // when the test starts.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/null", null_link.c_str()), 0);
    // A directory or /dev/null yields no lines, so opening it would end in the message about
    // missing options. Expecting the open message pins the refusal to the open itself.
    const struct {
        std::string path;
        bool ok;
        const char* message;
    } cases[] = {
        {link, true, ""},
        {dir, false, "Cannot open config file\n"},
        {"/dev/null", false, "Cannot open config file\n"},
        {null_link, false, "Cannot open config file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        config = config_record{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_config(c.path.c_str()), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// The daemon passes the words of its descriptor's args line.
TEST(ReadArguments, TableOfArgumentLists) {
    struct argument_case {
        std::vector<const char*> argv; // after the program's name
        bool integrity;
        unsigned breakdown;
        const char* unknown; // the one refused, or nullptr
    };
    // A bare --breakdown means 10, and a given number must be 1 to 50 in decimal: 050 is 50, not
    // octal 40. 4294967306 is 2^32 + 10, so its row fails if the number is wrapped to 10. The
    // later of two good options counts, and words accepted before a refused one keep their effect,
    // as in the row with --integrity and then integrity.
    const argument_case cases[] = {
        {{}, false, 0, nullptr},
        {{"--integrity"}, true, 0, nullptr},
        {{"--integrity", "--integrity"}, true, 0, nullptr},
        {{"--integrity=yes"}, false, 0, "--integrity=yes"},
        {{"-i"}, false, 0, "-i"},
        {{"--integrity", "integrity"}, true, 0, "integrity"},
        {{""}, false, 0, ""},
        {{"--breakdown"}, false, 10, nullptr},
        {{"--breakdown", "--integrity"}, true, 10, nullptr},
        {{"--integrity", "--breakdown=3"}, true, 3, nullptr},
        {{"--breakdown=1"}, false, 1, nullptr},
        {{"--breakdown=50"}, false, 50, nullptr},
        {{"--breakdown=050"}, false, 50, nullptr},
        {{"--breakdown=5", "--breakdown"}, false, 10, nullptr},
        {{"--breakdown=0"}, false, 0, "--breakdown=0"},
        {{"--breakdown=51"}, false, 0, "--breakdown=51"},
        {{"--breakdown=4294967306"}, false, 0, "--breakdown=4294967306"},
        {{"--breakdown=abc"}, false, 0, "--breakdown=abc"},
        {{"--breakdown="}, false, 0, "--breakdown="},
        {{"--breakdown=10x"}, false, 0, "--breakdown=10x"},
        {{"--breakdown=-5"}, false, 0, "--breakdown=-5"},
        {{"--breakdown= 5"}, false, 0, "--breakdown= 5"},
        {{"--breakdowns"}, false, 0, "--breakdowns"},
        {{"--breakdown", "10"}, false, 10, "10"},
    };
    for (const argument_case& c : cases) {
        // Laid out as main receives it, program name first. The casts only satisfy the parameter
        // type: the words are string literals, so read_arguments must not write to them.
        std::vector<char*> argv = {const_cast<char*>("tallyport")};
        for (const char* a : c.argv) {
            argv.push_back(const_cast<char*>(a));
        }
        // The closing null pointer is not counted in argc, hence the minus one in the call: one
        // word gives three entries and a count of 2.
        argv.push_back(nullptr);
        SCOPED_TRACE(testing::PrintToString(c.argv));
        arguments_record args{};
        const char* unknown = read_arguments(static_cast<int>(argv.size()) - 1, argv.data(), args);
        EXPECT_EQ(args.integrity, c.integrity);
        EXPECT_EQ(args.breakdown, c.breakdown);
        if (c.unknown == nullptr) {
            EXPECT_EQ(unknown, nullptr);
        } else {
            // Stops the whole test, not just this row, when a word that should be refused was
            // accepted.
            ASSERT_NE(unknown, nullptr);
            EXPECT_STREQ(unknown, c.unknown);
        }
    }
}

} // namespace
