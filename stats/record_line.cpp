// SPDX-License-Identifier: Apache-2.0
// Reads what the regrouper needs of a record line, its event's key and its
// type, as cheaply as it can: it runs for every line of the stream.

#include "stats/record_line.h"

#include <cstring>
#include <iterator>
#include <libaudit.h>

bool same_event(const event_key& a, const event_key& b) {
    return a.serial == b.serial && a.seconds == b.seconds && a.millis == b.millis &&
           a.node == b.node;
}

namespace {

// How many slots of line_reader's table a name may take.
constexpr size_t probe_slots = 4;

// The type libaudit reads from a name. Also tells whether the name holds no '(' (libaudit reads a
// type from names such as "UNKNOWN[1400]" and "1400x", whatever follows).
int type_of(line_reader& reader, const char* name, size_t size, bool& plain) {
    char buf[64];
    plain = false;
    if (size >= sizeof buf) {
        return -1;
    }
    line_reader::known_type* slot = nullptr;
    if (size > 0 && size < sizeof slot->name) {
        const size_t first = static_cast<unsigned char>(name[0]);
        const size_t middle = static_cast<unsigned char>(name[size / 2]);
        const size_t last = static_cast<unsigned char>(name[size - 1]);
        const size_t start = (size * 31) + (first * 7) + (middle * 3) + last;
        for (size_t i = 0; i < probe_slots; ++i) {
            line_reader::known_type& k = reader.types[(start + i) % std::size(reader.types)];
            if (k.size == size && memcmp(k.name, name, size) == 0) {
                plain = k.plain;
                return k.type;
            }
            if (k.size == 0 || slot == nullptr) {
                slot = &k;
            }
            if (k.size == 0) {
                break;
            }
        }
    }
    plain = memchr(name, '(', size) == nullptr;
    memcpy(buf, name, size);
    buf[size] = '\0';
    const int type = audit_name_to_msg_type(buf);
    if (slot != nullptr) {
        memcpy(slot->name, name, size);
        slot->size = size;
        slot->type = type;
        slot->plain = plain;
    }
    return type;
}

bool starts_with(const char* p, const char* end, std::string_view prefix) {
    return static_cast<size_t>(end - p) >= prefix.size() &&
           memcmp(p, prefix.data(), prefix.size()) == 0;
}

// Reads a run of up to 18 digits at p into value and returns where it
// stopped: p itself if there is no digit.
const char* take_number(const char* p, const char* end, long long& value) {
    const char* const stop = end - p > 18 ? p + 18 : end;
    long long v = 0;
    for (; p < stop && static_cast<unsigned char>(*p - '0') < 10; ++p) {
        v = v * 10 + (*p - '0');
    }
    value = v;
    return p;
}

// Reads a number at p into value, followed by the character after; false
// if either is missing. p moves past both.
bool take_number_then(const char*& p, const char* end, long long& value, char after) {
    const char* const stop = take_number(p, end, value);
    if (stop == p || stop == end || *stop != after) {
        return false;
    }
    p = stop + 1;
    return true;
}

} // namespace

bool read_record_line(line_reader& reader, std::string_view line, event_key& key, int& type) {
    const char* p = line.data();
    const char* const end = p + line.size();
    key.node.clear();
    if (starts_with(p, end, "node=")) {
        const auto* space = static_cast<const char*>(memchr(p, ' ', end - p));
        if (space == nullptr) {
            return false;
        }
        key.node.assign(p + 5, space);
        p = space + 1;
    }

    constexpr std::string_view marker = "msg=audit(";
    type = -1;
    // Every record starts with its type; libauparse loses memory on a line
    // with a stamp but no type name before it, as it does on one without a
    // stamp.
    if (!starts_with(p, end, "type=")) {
        return false;
    }
    const char* at = nullptr;
    const char* const name = p + 5;
    const auto* name_end = static_cast<const char*>(memchr(name, ' ', end - name));
    if (name_end == name) {
        return false;
    }
    if (name_end != nullptr) {
        bool plain = false;
        type = type_of(reader, name, name_end - name, plain);
        // The stamp nearly always follows the name; if the name holds no
        // '(', there is no marker before it.
        if (plain && starts_with(name_end + 1, end, marker)) {
            at = name_end + 1;
        }
    }
    if (at == nullptr) {
        const size_t found = std::string_view(p, end - p).find(marker);
        if (found == std::string_view::npos) {
            return false;
        }
        at = p + found;
    }
    p = at + marker.size();
    auto& last_stamp = reader.last_stamp;
    const size_t size = last_stamp.size;
    if (size > 0 && static_cast<size_t>(end - p) >= size && memcmp(p, last_stamp.text, size) == 0) {
        key.seconds = last_stamp.seconds;
        key.millis = last_stamp.millis;
        key.serial = last_stamp.serial;
        return true;
    }
    const char* const stamp = p;
    const size_t serial_at = last_stamp.serial_at;
    if (serial_at > 0 && static_cast<size_t>(end - p) >= serial_at &&
        memcmp(p, last_stamp.text, serial_at) == 0) {
        key.seconds = last_stamp.seconds;
        key.millis = last_stamp.millis;
        p += serial_at;
    } else if (!take_number_then(p, end, key.seconds, '.') ||
               !take_number_then(p, end, key.millis, ':')) {
        return false;
    }
    const char* const serial = p;
    if (!take_number_then(p, end, key.serial, ')')) {
        return false;
    }
    // Three numbers of at most 18 digits and their separators fit.
    last_stamp.size = p - stamp;
    last_stamp.serial_at = serial - stamp;
    memcpy(last_stamp.text, stamp, last_stamp.size);
    last_stamp.seconds = key.seconds;
    last_stamp.millis = key.millis;
    last_stamp.serial = key.serial;
    return true;
}
