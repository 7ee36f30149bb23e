// SPDX-License-Identifier: Apache-2.0
#include "runtime/config.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

config_record config;

namespace {

enum : uint8_t { seen_address = 1, seen_port = 2, seen_interval = 4, seen_all = 7 };

} // namespace

bool load_config(const char* path) {
    FILE* f = fopen(path, "r");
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
            (void)sscanf(line, "port = %u", &config.port);
            seen |= seen_port;
            break;
        case 'i':
            (void)sscanf(line, "interval = %u", &config.interval);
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

const char* read_arguments(int argc, char* argv[], arguments_record& args) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--integrity") == 0) {
            args.integrity = true;
        } else {
            return argv[i];
        }
    }
    return nullptr;
}
