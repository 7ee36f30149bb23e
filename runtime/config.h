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

// The arguments the daemon starts the plugin with: the args line of its
// descriptor, /etc/audit/plugins.d/tallyport.conf.
struct arguments_record {
    bool integrity; // --integrity: the integrity gauges after the thirteen
    // --breakdown[=N]: the names shown per dimension of the breakdown
    // (stats/event_breakdown.h), 1 to breakdown_max_shown; 0 without it.
    unsigned breakdown;
    // --textfile[=DIR]: the directory node_exporter's textfile collector
    // reads, where the file is written at each tick; nullptr without it.
    const char* textfile;
};

// Where Debian's node_exporter reads its textfiles.
inline constexpr const char* textfile_default_dir = "/var/lib/prometheus/node-exporter";

// Reads argv into args; returns the first argument it does not know (or
// whose value is out of range), or nullptr when it knows them all.
const char* read_arguments(int argc, char* argv[], arguments_record& args);
