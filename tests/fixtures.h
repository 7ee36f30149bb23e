// SPDX-License-Identifier: Apache-2.0
// The files the unit, result and regrouping tests read and write: the
// captured samples of tests/fixtures and the values each must give, whole
// and gzipped file reads, and a private directory, removed at exit, for the
// files a test writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#ifdef TALLYPORT_HAVE_ZLIB
#include <zlib.h>
#endif

struct scratch_record {
    std::string dir;
    ~scratch_record() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

inline const std::string& scratch_dir() {
    static const scratch_record scratch = [] {
        std::string pattern = testing::TempDir() + "tallyport-unit-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return scratch_record{"/nonexistent"};
        }
        return scratch_record{pattern};
    }();
    return scratch.dir;
}

inline std::string scratch_path(const std::string& name) {
    return scratch_dir() + "/" + name;
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_FALSE(out.fail()) << path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A gzipped file, whole; empty in a build without zlib.
inline std::string read_gzip(const std::string& path) {
    std::string text;
#ifdef TALLYPORT_HAVE_ZLIB
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return text;
    }
    char buf[65536];
    int n = 0;
    while ((n = gzread(f, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    gzclose(f);
#else
    (void)path;
#endif
    return text;
}

#ifdef TALLYPORT_FIXTURES
inline std::string fixture_path(const std::string& name) {
    return std::string(TALLYPORT_FIXTURES) + "/" + name;
}

// The values, by metric name, that the sample called name must give: its
// line of tests/fixtures/expected.txt.
inline std::map<std::string, unsigned long> expected_values(const std::string& name) {
    std::istringstream lines(read_file(fixture_path("expected.txt")));
    std::map<std::string, unsigned long> values;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string file;
        if (!(words >> file) || file != name) {
            continue;
        }
        for (std::string pair; words >> pair;) {
            const size_t eq = pair.find('=');
            values[pair.substr(0, eq)] = std::stoul(pair.substr(eq + 1));
        }
    }
    EXPECT_FALSE(values.empty()) << name << " has no line in expected.txt";
    return values;
}
#endif
