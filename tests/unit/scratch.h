// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the unit, result and regrouping tests: a private
// scratch directory, removed at exit, and whole-file reads and writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#ifdef TALLYPORT_HAVE_ZLIB
#include <zlib.h>
#endif

// The first request for the scratch directory creates it, and a function-local static keeps its
// path until normal exit, when the destructor deletes the tree. File names are joined to that path
// for the read and write helpers. Those report failures to gtest instead of throwing.
struct scratch_record {
    std::string dir;
    ~scratch_record() {
        // With an error code, filesystem errors don't throw; an exception leaving a destructor
        // would terminate the process.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

inline const std::string& scratch_dir() {
    static const scratch_record scratch = [] {
        std::string pattern = testing::TempDir() + "tallyport-unit-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern then holds the real path.
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return scratch_record{"/nonexistent"};
        }
        // Copy elision builds the static directly; a temporary's destructor would delete the new
        // directory.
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
    // Closing flushes the buffer, so late write errors reach the check below.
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
    // 100000 decompressed bytes arrive as 65536, then 34464, then 0 ends the loop.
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
#endif
