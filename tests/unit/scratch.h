// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the unit tests: a private scratch directory,
// removed at exit, and whole-file reads and writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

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

inline std::string fixture_path(const std::string& name) {
    return std::string(TALLYPORT_FIXTURES) + "/" + name;
}
