// SPDX-License-Identifier: Apache-2.0
// The plugin's settings, read once at start-up from one fixed file.
#pragma once

#include <cstdint>

inline constexpr const char* config_path = "/etc/audit/tallyport.conf";

struct config_record {
    char address[65]; // up to 64 characters and the NUL
    uint32_t port;
    uint32_t interval; // seconds between two reports; 0 means never
};

extern config_record config;

// Reads the file at path into config. On failure one message has been
// written to standard error and the file is closed.
bool load_config(const char* path);
