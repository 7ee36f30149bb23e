// SPDX-License-Identifier: Apache-2.0
#include "runtime/config.h"

#include "stats/breakdown.h"
#include "stats/regular_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

config_record config;

namespace {

enum : uint8_t { seen_address = 1, seen_port = 2, seen_interval = 4, seen_all = 7 };

// What the value of a "key = number" line reads as.
enum class number_read : uint8_t { none, fits, out_of_range };

// Reads "key = N" at the start of line: blanks or none around the equals
// sign, an optional sign, decimal digits, and anything after them ignored.
// A negative number or one past 32 bits is out of range, never wrapped.
number_read read_number(const char* line, const char* key, uint32_t& value) {
    const size_t key_len = strlen(key);
    if (strncmp(line, key, key_len) != 0) {
        return number_read::none;
    }
    const char* p = line + key_len;
    while (isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    if (*p != '=') {
        return number_read::none;
    }
    ++p;
    while (isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (isdigit(static_cast<unsigned char>(*p)) == 0) {
        return number_read::none;
    }
    uint64_t n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
        // Once past 32 bits it grows no more: a number of any length stays
        // out of range instead of wrapping.
        n = n > UINT32_MAX ? n : (n * 10) + static_cast<uint64_t>(*p - '0');
    }
    if (negative || n > UINT32_MAX) {
        return number_read::out_of_range;
    }
    value = static_cast<uint32_t>(n);
    return number_read::fits;
}

} // namespace

bool load_config(const char* path) {
    struct stat st {};
    FILE* f = open_regular_file(path, st);
    if (f == nullptr) {
        fputs("Cannot open config file\n", stderr);
        return false;
    }

    // A key counts as given once its first letter selects it, even when the
    // rest of the line does not scan; only a line that scans changes a value.
    unsigned seen = 0;
    char line[128];
    while (fgets(line, sizeof line, f) != nullptr) {
        for (char* p = line; *p != '\0'; ++p) {
            if (*p == '\n') {
                *p = '\0';
                break;
            }
        }
        switch (line[0]) {
        case '\0':
        case '#':
            break;
        case 'a':
            (void)sscanf(line, "address = %64s", config.address);
            seen |= seen_address;
            break;
        case 'p':
            // Out of range is kept as a value the range test below refuses.
            if (read_number(line, "port", config.port) == number_read::out_of_range) {
                config.port = UINT32_MAX;
            }
            seen |= seen_port;
            break;
        case 'i':
            // An interval out of range is not taken, like a line that does
            // not scan.
            (void)read_number(line, "interval", config.interval);
            seen |= seen_interval;
            break;
        default:
            fputs("unknown option\n", stderr);
            fclose(f);
            return false;
        }
    }
    fclose(f);

    if (seen != seen_all) {
        fputs("Not all config options specified\n", stderr);
        return false;
    }
    // The socket layer keeps only the low 16 bits, so 70000 would quietly
    // become 4464, and 0 would make every send fail.
    if (config.port < 1 || config.port > 65535) {
        fputs("Invalid port number\n", stderr);
        return false;
    }
    return true;
}

namespace {

// "--breakdown", or "--breakdown=N" with N of decimal digits alone, from 1
// to breakdown_max_shown; 0 for anything else.
unsigned read_breakdown(const char* arg) {
    constexpr const char* name = "--breakdown";
    const size_t name_len = strlen(name);
    if (strncmp(arg, name, name_len) != 0) {
        return 0;
    }
    const char* p = arg + name_len;
    if (*p == '\0') {
        return breakdown_default_shown;
    }
    if (*p != '=' || p[1] == '\0') {
        return 0;
    }
    ++p;
    unsigned n = 0;
    for (; *p != '\0'; ++p) {
        if (isdigit(static_cast<unsigned char>(*p)) == 0) {
            return 0;
        }
        // Held just past the largest, so that no length of digits wraps.
        n = std::min((n * 10) + static_cast<unsigned>(*p - '0'), breakdown_max_shown + 1);
    }
    return n <= breakdown_max_shown ? n : 0;
}

// "--textfile" (the default directory), or "--textfile=DIR" with DIR not
// empty; nullptr for anything else.
const char* read_textfile(const char* arg) {
    constexpr const char* name = "--textfile";
    const size_t name_len = strlen(name);
    if (strncmp(arg, name, name_len) != 0) {
        return nullptr;
    }
    const char* p = arg + name_len;
    if (*p == '\0') {
        return textfile_default_dir;
    }
    return *p == '=' && p[1] != '\0' ? p + 1 : nullptr;
}

} // namespace

const char* read_arguments(int argc, char* argv[], arguments_record& args) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--integrity") == 0) {
            args.integrity = true;
        } else if (const unsigned shown = read_breakdown(argv[i]); shown > 0) {
            args.breakdown = shown;
        } else if (const char* dir = read_textfile(argv[i]); dir != nullptr) {
            args.textfile = dir;
        } else {
            return argv[i];
        }
    }
    return nullptr;
}
