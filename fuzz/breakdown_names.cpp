// SPDX-License-Identifier: Apache-2.0
// Arbitrary values through one breakdown dimension, interval after
// interval: every datagram must fit and hold well formed lines, the
// counters must sum to the values counted, no name may carry more events
// than its value had, and no two values may ever share a name; each label
// must be a valid label value of the Prometheus text format, no longer than
// its bound, never another value's, and the run's totals must sum to the
// values counted in all its intervals.
//
// Input: one byte for the names shown (1 to 50), one for the intervals
// (1 to 4), then the values, NUL apart (an empty one counts as none); each
// interval counts them all again.

#include "stats/breakdown.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char prefix[] = "events.by_exe";

void check(bool holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "breakdown: %s\n", what);
        abort();
    }
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool safe(std::string_view name) {
    if (name.empty() || name.size() > breakdown_name_max) {
        return false;
    }
    for (const char c : name) {
        if (!name_char(c)) {
            return false;
        }
    }
    return true;
}

// What the text format takes between a label's quotes: valid UTF-8 without
// a control character, a double quote or line feed only escaped, and no
// backslash but one escaping a backslash or a double quote.
bool label_ok(std::string_view label) {
    if (label.empty() || label.size() > breakdown_label_max) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(label.data());
    const size_t n = label.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        if (c == '\\') {
            if (i + 1 >= n || (p[i + 1] != '\\' && p[i + 1] != '"')) {
                return false;
            }
            i += 2;
            continue;
        }
        if (c < 0x20 || c == 0x7f || c == '"') {
            return false;
        }
        size_t len = 1;
        if (c >= 0x80) {
            len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
            if (len == 0 || i + len > n || c == 0xc0 || c == 0xc1 || c > 0xf4) {
                return false;
            }
            for (size_t k = 1; k < len; ++k) {
                if ((p[i + k] & 0xc0) != 0x80) {
                    return false;
                }
            }
        }
        i += len;
    }
    return true;
}

void keep_datagram(const char* text, size_t len, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(text, len);
}

// The interval's lines: name to counter, each line checked for its form.
std::map<std::string, uint64_t> read_lines(const std::vector<std::string>& sent) {
    std::map<std::string, uint64_t> lines;
    const std::string_view head = prefix;
    for (const std::string& d : sent) {
        check(!d.empty() && d.size() <= breakdown_datagram_max, "datagram size");
        check(d.back() == '\n', "datagram ends inside a line");
        size_t start = 0;
        while (start < d.size()) {
            const size_t end = d.find('\n', start);
            const std::string_view line = std::string_view(d).substr(start, end - start);
            check(line.substr(0, head.size()) == head && line.size() > head.size() &&
                      line[head.size()] == '.',
                  "line prefix");
            const size_t colon = line.find(':');
            check(colon != std::string_view::npos, "no colon");
            const std::string_view name = line.substr(head.size() + 1, colon - head.size() - 1);
            check(safe(name), "unsafe name");
            const std::string_view tail = line.substr(colon + 1);
            check(tail.size() > 2 && tail.substr(tail.size() - 2) == "|c", "not a counter");
            uint64_t value = 0;
            for (const char c : tail.substr(0, tail.size() - 2)) {
                check(c >= '0' && c <= '9', "counter digits");
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            check(lines.emplace(name, value).second, "a line twice");
            start = end + 1;
        }
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const unsigned shown = 1 + data[0] % breakdown_max_shown;
    const unsigned intervals = 1 + data[1] % 4;
    std::vector<std::string_view> values;
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('\0', start);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        values.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    std::map<std::string_view, uint64_t> truth;
    for (const std::string_view v : values) {
        char name[breakdown_name_max + 1];
        const size_t len = safe_name(v, name, sizeof name);
        check(len == strlen(name) && safe(name), "safe_name");
        if (!v.empty()) {
            char label[breakdown_label_max + 1];
            const size_t label_len = safe_label(v, label, sizeof label);
            check(label_len == strlen(label) && label_ok(label), "safe_label");
        }
        ++truth[v];
    }

    static auto dim = std::make_unique<breakdown_dimension>();
    init_dimension(*dim, prefix, shown);
    std::vector<std::string> given; // names given out so far, in order
    for (unsigned i = 0; i < intervals; ++i) {
        for (const std::string_view v : values) {
            count_value(*dim, v);
        }
        std::vector<std::string> sent;
        check(format_breakdown(dim.get(), 1, keep_datagram, &sent) == sent.size(), "datagrams");
        const std::map<std::string, uint64_t> lines = read_lines(sent);
        check(lines.count("other") == 1 && lines.count("none") == 1, "other and none");
        check(lines.size() <= shown + 2, "more names than shown");
        uint64_t sum = 0;
        for (const auto& [name, n] : lines) {
            sum += n;
        }
        check(sum == values.size(), "sum");
        check(lines.at("none") == truth[""], "none");

        // The names given out only grow, each kept for the value it was
        // given to, and are all different.
        const breakdown_names& names = dim->names;
        check(names.used <= size_t{breakdown_budget_factor} * shown, "budget");
        check(names.used >= given.size(), "names forgotten");
        size_t named = 0;
        for (size_t k = 0; k < names.used; ++k) {
            check(k >= given.size() || given[k] == names.name[k], "a name changed");
            check(label_ok(names.label[k]), "a label the text format refuses");
            for (size_t j = 0; j < k; ++j) {
                check(strcmp(names.name[j], names.name[k]) != 0, "a name shared");
                check(strcmp(names.label[j], names.label[k]) != 0, "a label shared");
            }
            const auto it = lines.find(names.name[k]);
            named += it != lines.end() ? 1 : 0;
            if (it != lines.end() && names.length[k] <= breakdown_value_max) {
                const std::string_view value(names.bytes[k], names.length[k]);
                check(it->second <= truth[value], "a name overcounted");
            }
        }
        check(named + 2 == lines.size(), "a name sent that was not given out");
        uint64_t total = names.other_total + names.none_total;
        for (size_t k = 0; k < names.used; ++k) {
            total += names.total[k];
        }
        check(total == (i + 1) * uint64_t{values.size()}, "the run's totals");
        given.assign(names.name, names.name + names.used);
        clear_dimension(*dim);
    }
    return 0;
}
