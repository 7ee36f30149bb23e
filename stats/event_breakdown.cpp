// SPDX-License-Identifier: Apache-2.0
// The fields are read from the record text, as the kernel and libaudit
// write it, not through libauparse's field cursor: a cursor search walks on
// into later records, and reading a field's value interpreted may allocate.
// In the text a field's value never holds a blank (one that would, the
// writers hex-encode), so a field name stands after a blank, or after the
// quote that opens a user-space record's message, and its value runs to the
// next blank. libauparse keeps an ENRICHED record's interpretations apart
// from its text, so they are never searched.

#include "stats/event_breakdown.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <libaudit.h>
#include <string_view>

namespace {

constexpr const char* prefixes[breakdown_dimensions] = {
    "events.by_key", "events.by_syscall", "events.by_exe", "events.by_node", "records.by_type"};

constexpr size_t npos = std::string_view::npos;
// Distinct pairs the syscall table holds: under three quarters full, a
// probe stays short.
constexpr size_t syscall_tallies_max = breakdown_syscall_tallies * 3 / 4;

// Where the value of the field written "name=" (name_eq) starts in text,
// from from on; npos without one.
size_t find_field(std::string_view text, std::string_view name_eq, size_t from) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (const char* p = begin + std::min(from, text.size()); p < end;) {
        const void* found = memmem(p, static_cast<size_t>(end - p), name_eq.data(), name_eq.size());
        if (found == nullptr) {
            return npos;
        }
        const char* at = static_cast<const char*>(found);
        if (at != begin && (at[-1] == ' ' || at[-1] == '\'')) {
            return static_cast<size_t>(at - begin) + name_eq.size();
        }
        p = at + 1;
    }
    return npos;
}

// The value as written, from start to the next blank.
std::string_view value_at(std::string_view text, size_t start) {
    if (start == npos) {
        return {};
    }
    const void* blank = memchr(text.data() + start, ' ', text.size() - start);
    const size_t end = blank != nullptr
                           ? static_cast<size_t>(static_cast<const char*>(blank) - text.data())
                           : text.size();
    return text.substr(start, end - start);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// What a value written stands for: unquoted, or hex decoded into buf (of
// breakdown_decoded_max bytes); empty for none.
std::string_view plain_value(std::string_view written, char* buf) {
    if (written.empty() || written == "(null)") {
        return {};
    }
    if (written.front() == '"') {
        written.remove_prefix(1);
        return written.substr(0, written.find('"'));
    }
    // The last field of a user-space record's message ends with its quote.
    if (written.back() == '\'') {
        written.remove_suffix(1);
    }
    if (written.size() % 2 != 0) {
        return written;
    }
    const size_t len = std::min(written.size() / 2, breakdown_decoded_max);
    for (size_t i = 0; i < len; ++i) {
        const int high = hex_digit(written[2 * i]);
        const int low = hex_digit(written[(2 * i) + 1]);
        if (high < 0 || low < 0) {
            return written;
        }
        buf[i] = static_cast<char>((high << 4) | low);
    }
    return {buf, len};
}

// Each key once: a value of several is joined by AUDIT_KEY_SEPARATOR. The
// kernel holds a rule's keys to AUDIT_MAX_KEY_LEN bytes, so no more than
// keys_max come in one value; of a longer, made-up one the first keys_max
// count, so that an event costs a bounded time whatever its value holds.
void count_keys(breakdown_dimension& dim, std::string_view keys) {
    if (keys.find(AUDIT_KEY_SEPARATOR) == npos) {
        count_value(dim, keys);
        return;
    }
    constexpr size_t keys_max = AUDIT_MAX_KEY_LEN / 2;
    std::string_view counted[keys_max];
    size_t n = 0;
    for (size_t start = 0; start <= keys.size() && n < keys_max;) {
        const size_t end = std::min(keys.find(AUDIT_KEY_SEPARATOR, start), keys.size());
        const std::string_view key = keys.substr(start, end - start);
        start = end + 1;
        if (!key.empty() && std::find(counted, counted + n, key) == counted + n) {
            counted[n++] = key;
            count_value(dim, key);
        }
    }
    if (n == 0) {
        count_value(dim, {});
    }
}

// Reads a number of base 10 or 16 that takes the whole of text.
bool read_number(std::string_view text, unsigned base, uint32_t& value) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    uint32_t n = 0;
    for (const char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return false;
        }
        n = (n * base) + static_cast<uint32_t>(digit);
    }
    value = n;
    return true;
}

// A system call's name for its arch, or its number.
const char* syscall_name(uint32_t arch, uint32_t number, char* buf, size_t size) {
    const int machine = audit_elf_to_machine(arch);
    const char* name =
        machine < 0 ? nullptr : audit_syscall_to_name(static_cast<int>(number), machine);
    if (name != nullptr) {
        return name;
    }
    snprintf(buf, size, "%u", number);
    return buf;
}

void count_syscall(event_breakdown& b, uint32_t arch, uint32_t number) {
    const size_t mask = breakdown_syscall_tallies - 1;
    static_assert((breakdown_syscall_tallies & mask) == 0);
    for (size_t at = ((arch * 31U) ^ number) & mask;; at = (at + 1) & mask) {
        syscall_tally& t = b.syscalls[at];
        if (t.count > 0 && t.arch == arch && t.number == number) {
            ++t.count;
            return;
        }
        if (t.count == 0) {
            if (b.syscalls_used < syscall_tallies_max) {
                t = {arch, number, 1};
                ++b.syscalls_used;
                return;
            }
            break;
        }
    }
    char buf[16];
    count_value(b.dims[by_syscall], syscall_name(arch, number, buf, sizeof buf));
}

// A type's name as ausearch -m spells it.
const char* type_name(int type, char* buf, size_t size) {
    const char* name = audit_msg_type_to_name(type);
    if (name != nullptr) {
        return name;
    }
    snprintf(buf, size, "UNKNOWN[%d]", type);
    return buf;
}

void count_type(event_breakdown& b, int type, std::string_view text) {
    const size_t number = type > 0 ? static_cast<size_t>(type) : breakdown_type_numbers;
    if (number < breakdown_type_numbers) {
        ++b.types[number];
        return;
    }
    if (type > 0) {
        char buf[32];
        count_value(b.dims[by_type], type_name(type, buf, sizeof buf));
        return;
    }
    // The word after type=, which starts the record (after any node=).
    const size_t start = text.compare(0, 5, "type=") == 0 ? 5 : find_field(text, "type=", 0);
    count_value(b.dims[by_type], value_at(text, start));
}

// What one event counts under, as written.
struct event_fields {
    bool syscall = false; // a SYSCALL record was seen
    bool named = false;   // and its syscall= read
    uint32_t arch = 0;
    uint32_t number = 0;
    size_t key = npos; // where key= and exe= start, in their record's text
    size_t exe = npos;
    std::string_view key_text;
    std::string_view exe_text;
};

// Walks back from the end of text field by field to the last key= and
// exe= (those not found yet: npos), until both are found or the text
// ends. Both come late in a record: the kernel writes them last in a
// SYSCALL record, and libaudit adds exe= to a user-space record's message
// after the program's own text, which could hold a field of that name too.
void find_from_end(std::string_view text, size_t& key, size_t& exe) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // Each field is told by its first four bytes, one compare: this runs
    // over every field of a user-space record, which has no key=.
    const auto named = [&end](const char* p, const char(&name)[5]) {
        return end - p >= 4 && memcmp(p, name, 4) == 0;
    };
    for (const char* field_end = end; key == npos || exe == npos;) {
        const void* blank = memrchr(begin, ' ', static_cast<size_t>(field_end - begin));
        if (blank == nullptr) {
            return;
        }
        field_end = static_cast<const char*>(blank);
        const char* p = field_end + 1;
        if (end - p >= 5 && memcmp(p, "msg='", 5) == 0) {
            p += 5;
        }
        if (key == npos && named(p, "key=")) {
            key = static_cast<size_t>(p + 4 - begin);
        } else if (exe == npos && named(p, "exe=")) {
            exe = static_cast<size_t>(p + 4 - begin);
        }
    }
}

void read_syscall_record(event_fields& f, std::string_view text) {
    f.syscall = true;
    // The kernel writes arch= first and syscall= right after it.
    const size_t arch = find_field(text, "arch=", 0);
    const std::string_view arch_value = value_at(text, arch);
    size_t number = arch == npos ? npos : arch + arch_value.size() + 1;
    if (number < text.size() && text.compare(number, 8, "syscall=") == 0) {
        number += 8;
    } else {
        number = find_field(text, "syscall=", 0);
    }
    f.named = number != npos && read_number(value_at(text, number), 10, f.number);
    if (!read_number(arch_value, 16, f.arch)) {
        f.arch = 0;
    }
    f.key = npos;
    f.exe = npos;
    find_from_end(text, f.key, f.exe);
    f.key_text = text;
    f.exe_text = text;
}

// A record of an event without a SYSCALL record, so far: what it has of
// what the records before it had not.
void read_other_record(event_fields& f, std::string_view text) {
    const bool had_key = f.key != npos;
    const bool had_exe = f.exe != npos;
    find_from_end(text, f.key, f.exe);
    if (!had_key) {
        f.key_text = text;
    }
    if (!had_exe) {
        f.exe_text = text;
    }
}

std::string_view node_of(std::string_view text) {
    return text.compare(0, 5, "node=") == 0 ? value_at(text, 5) : std::string_view{};
}

} // namespace

void init_event_breakdown(event_breakdown& b, unsigned shown) {
    for (size_t d = 0; d < breakdown_dimensions; ++d) {
        init_dimension(b.dims[d], prefixes[d], shown);
    }
    clear_event_breakdown(b);
}

void count_event_breakdown(event_breakdown& b, auparse_state_t* au) {
    event_fields f;
    std::string_view node;
    if (auparse_first_record(au) > 0) {
        for (unsigned record = 0;; ++record) {
            const int type = auparse_get_type(au);
            const char* record_text = auparse_get_record_text(au);
            const std::string_view text = record_text != nullptr ? record_text : "";
            if (type != AUDIT_EOE) {
                count_type(b, type, text);
            }
            if (record == 0) {
                node = node_of(text);
            }
            if (type == AUDIT_SYSCALL && !f.syscall) {
                read_syscall_record(f, text);
            } else if (!f.syscall && (f.key == npos || f.exe == npos)) {
                read_other_record(f, text);
            }
            if (auparse_next_record(au) <= 0) {
                break;
            }
        }
    }
    if (f.named) {
        count_syscall(b, f.arch, f.number);
    } else {
        count_value(b.dims[by_syscall], {});
    }
    count_value(b.dims[by_node], node);
    // Both decode into the one buffer: each is counted before the next.
    count_keys(b.dims[by_key], plain_value(value_at(f.key_text, f.key), b.decoded));
    count_value(b.dims[by_exe], plain_value(value_at(f.exe_text, f.exe), b.decoded));
}

void find_key_and_exe(std::string_view text, size_t& key, size_t& exe) {
    key = npos;
    exe = npos;
    find_from_end(text, key, exe);
}

std::string_view field_value(std::string_view text, size_t start) {
    return value_at(text, start);
}

size_t format_event_breakdown(event_breakdown& b, uint32_t backlog_peak, breakdown_sender send,
                              void* context) {
    char name[32];
    for (size_t type = 0; type < breakdown_type_numbers; ++type) {
        if (b.types[type] > 0) {
            count_value(b.dims[by_type], type_name(static_cast<int>(type), name, sizeof name),
                        b.types[type]);
            b.types[type] = 0;
        }
    }
    for (syscall_tally& t : b.syscalls) {
        if (t.count > 0) {
            count_value(b.dims[by_syscall], syscall_name(t.arch, t.number, name, sizeof name),
                        t.count);
        }
        t = {};
    }
    b.syscalls_used = 0;
    char head[40];
    const int n = snprintf(head, sizeof head, "kernel.backlog_peak:%u|g\n", backlog_peak);
    return format_breakdown(b.dims, breakdown_dimensions, send, context,
                            {head, static_cast<size_t>(std::max(n, 0))});
}

void clear_event_breakdown(event_breakdown& b) {
    for (breakdown_dimension& dim : b.dims) {
        clear_dimension(dim);
    }
    std::fill(std::begin(b.types), std::end(b.types), 0);
    std::fill(std::begin(b.syscalls), std::end(b.syscalls), syscall_tally{});
    b.syscalls_used = 0;
}
