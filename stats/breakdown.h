// SPDX-License-Identifier: Apache-2.0
// One interval's events broken down by one dimension (rule key, system
// call, executable, node, record type): the N names that carry the most
// events, plus "other" (the rest) and "none" (events without a value), sent
// as StatsD counters in datagrams of their own.
//
// The counting is a Space-Saving sketch of sketch_factor x N slots, so that
// memory stays fixed however many distinct values pass, and any value that
// carries more than 1/N of the values counted in an interval is among the
// names sent. With no more distinct values than slots, the names and counts
// are exact. Each name's counter is the number of its events seen since it
// last took a slot, never more than it had, and "other" is the rest, so a
// dimension's counters sum exactly to the events counted into it.
//
// Over the life of the process a dimension gives out at most
// budget_factor x N names; values that would need a new name after that
// are counted under "other", so the collector holds a bounded number of
// series per host.
//
// Names: a value's first breakdown_value_max bytes, each run of bytes
// outside [A-Za-z0-9_-] made one '_', runs at the start or end dropped
// ("/usr/sbin/sshd" becomes "usr_sbin_sshd"). A name that would be empty,
// "other" or "none", longer than breakdown_name_max, or cut from a longer
// value is its text cut to breakdown_name_max - 9 characters, '_' and the
// low 32 bits of the value's 64-bit hash in eight lowercase hex digits
// ("other_1a2b3c4d"). A value whose name another value already took in
// this run gets such a suffix too (a further mix of its hash while that is
// taken as well), so two values never share a name in a run.
//
// Each name also gets a label, the value itself as the Prometheus textfile
// writes it: each printable UTF-8 character as it is, a backslash or a
// double quote escaped by a backslash, and any other byte (a control
// character, or a byte that starts no valid UTF-8 character) as the four
// characters \xNN, two lowercase hex digits, whose backslash is escaped
// too. A label longer than breakdown_label_max bytes so written, or made
// of a value cut to its first breakdown_value_max bytes, is cut (never
// within a character) to breakdown_label_max - 9 bytes, and gets '_' and
// the eight hex digits of the value's hash; one that another value's label
// already is in this run gets such a suffix too (mixed further while that
// is taken), so two values never share a label either. The names' counters
// are added up over the run, and so are other and none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr unsigned breakdown_default_shown = 10;
inline constexpr unsigned breakdown_max_shown = 50;
// Sketch slots and lifetime names per name shown.
inline constexpr unsigned breakdown_sketch_factor = 8;
inline constexpr unsigned breakdown_budget_factor = 8;
inline constexpr size_t breakdown_name_max = 64;
// Bytes of a value kept and named; a longer value is told apart from others
// by its hash over all of it.
inline constexpr size_t breakdown_value_max = 256;
inline constexpr size_t breakdown_prefix_max = 32;
// Bytes of a label as the textfile writes it, escapes included.
inline constexpr size_t breakdown_label_max = 128;
// UDP payload that fits any link without fragments.
inline constexpr size_t breakdown_datagram_max = 1432;

inline constexpr size_t breakdown_max_slots = size_t{breakdown_sketch_factor} * breakdown_max_shown;
inline constexpr size_t breakdown_max_names = size_t{breakdown_budget_factor} * breakdown_max_shown;
// Open addressing over the slots, kept under half full.
inline constexpr size_t breakdown_index_size = 1024;
static_assert(breakdown_index_size >= 2 * breakdown_max_slots);
static_assert((breakdown_index_size & (breakdown_index_size - 1)) == 0);

// One interval's values. Slot arrays are parallel; heap is a min-heap of
// slot numbers by count, heap_at where each slot sits in it.
struct breakdown_sketch {
    uint32_t slots = 0; // in use at most: sketch_factor x shown
    uint32_t used = 0;
    uint32_t counted = 0; // values counted this interval; equals the sum of count
    uint32_t none = 0;
    uint64_t hash[breakdown_max_slots];
    uint32_t length[breakdown_max_slots]; // of the whole value
    uint32_t count[breakdown_max_slots];
    // What the slot's count had when its value took it over.
    uint32_t error[breakdown_max_slots];
    char bytes[breakdown_max_slots][breakdown_value_max];
    uint16_t heap[breakdown_max_slots];
    uint16_t heap_at[breakdown_max_slots];
    uint16_t index[breakdown_index_size];
};

// The names given out over the life of the process, with the values they
// stand for, their labels, and the events counted under each since.
struct breakdown_names {
    uint32_t budget = 0;
    uint32_t used = 0;
    uint64_t hash[breakdown_max_names];
    uint32_t length[breakdown_max_names];
    char bytes[breakdown_max_names][breakdown_value_max];
    char name[breakdown_max_names][breakdown_name_max + 1];
    char label[breakdown_max_names][breakdown_label_max + 1];
    uint64_t total[breakdown_max_names];
    uint64_t other_total = 0;
    uint64_t none_total = 0;
};

struct breakdown_dimension {
    char prefix[breakdown_prefix_max + 1] = {};
    unsigned shown = 0;
    breakdown_sketch sketch;
    breakdown_names names;
};

// Sets dim up to send prefix.NAME counters, shown names at most (held to
// 1..breakdown_max_shown; a longer prefix is cut), and forgets every name
// given out. The only set-up: nothing is allocated after it.
void init_dimension(breakdown_dimension& dim, const char* prefix, unsigned shown);

// Counts n events (or records) with this value; an empty value counts
// under "none". One call with n counts as n calls with one would, but for
// the order of the values within them.
void count_value(breakdown_dimension& dim, std::string_view value, uint32_t n = 1);

// Starts the next interval: the counts go, the names given out stay.
void clear_dimension(breakdown_dimension& dim);

// Writes the name value gets when no other value has taken it, NUL ended,
// into out (cap at least breakdown_name_max + 1) and returns its length.
size_t safe_name(std::string_view value, char* out, size_t cap);

// The same for its label, into out (cap at least breakdown_label_max + 1).
size_t safe_label(std::string_view value, char* out, size_t cap);

using breakdown_sender = void (*)(const char* text, size_t len, void* context);

// Formats the interval's counters of count dimensions, in order, as lines
// "PREFIX.NAME:COUNT|c", each dimension's names first (most events first),
// then PREFIX.other and PREFIX.none, and hands them to send in datagrams of
// at most breakdown_datagram_max bytes; a line is never split. head, whole
// lines ended by '\n' and shorter than a datagram, goes first in the first
// one. Gives out names from each dimension's budget, and adds the counters
// to the run's totals. Returns the number of datagrams.
size_t format_breakdown(breakdown_dimension* dims, size_t count, breakdown_sender send,
                        void* context, std::string_view head = {});
