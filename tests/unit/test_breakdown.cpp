// SPDX-License-Identifier: Apache-2.0
#include "stats/breakdown.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

// Outside the sanitizers, which bring their own, every operator new in this
// binary is counted, so that a test can tell that a stretch of code
// allocated nothing, not even for a moment.
#ifndef __SANITIZE_ADDRESS__
namespace {
size_t allocations = 0;
}

// Kept out of line, so that the compiler pairs the library's operator
// delete (free) with operator new, not with the malloc inside it.
[[gnu::noinline]] void* operator new(size_t size) {
    ++allocations;
    if (void* p = malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
#endif

namespace {

// No container or pointer inside: the whole state is the record itself.
static_assert(std::is_trivially_copyable_v<breakdown_dimension>);

const std::regex safe("[A-Za-z0-9_-]{1,64}");

std::unique_ptr<breakdown_dimension> dimension(unsigned shown) {
    auto dim = std::make_unique<breakdown_dimension>();
    init_dimension(*dim, "events.by_exe", shown);
    return dim;
}

void keep_datagram(const char* text, size_t len, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(text, len);
}

std::vector<std::string> datagrams(breakdown_dimension* dims, size_t count) {
    std::vector<std::string> out;
    const size_t sent = format_breakdown(dims, count, keep_datagram, &out);
    EXPECT_EQ(sent, out.size());
    return out;
}

// Every line of the datagrams, each checked for form and seen once:
// "prefix.name" to its counter.
std::map<std::string, uint64_t> lines_of(const std::vector<std::string>& sent) {
    static const std::regex line("([a-z_]+\\.[a-z_]+)\\.([A-Za-z0-9_-]{1,64}):([0-9]+)\\|c");
    std::map<std::string, uint64_t> out;
    for (const std::string& d : sent) {
        EXPECT_LE(d.size(), breakdown_datagram_max);
        EXPECT_FALSE(d.empty());
        EXPECT_EQ(d.back(), '\n');
        size_t start = 0;
        while (start < d.size()) {
            const size_t end = d.find('\n', start);
            const std::string text = d.substr(start, end - start);
            std::smatch m;
            EXPECT_TRUE(std::regex_match(text, m, line)) << text;
            const std::string key = m[1].str() + "." + m[2].str();
            EXPECT_TRUE(out.emplace(key, std::stoull(m[3].str())).second) << "twice: " << text;
            start = end + 1;
        }
    }
    return out;
}

// One dimension's interval: its names to their counters, other and none
// apart (both always sent).
struct interval {
    std::map<std::string, uint64_t> names;
    uint64_t other = 0;
    uint64_t none = 0;
    uint64_t sum() const {
        uint64_t s = other + none;
        for (const auto& [name, n] : names) {
            s += n;
        }
        return s;
    }
};

interval sent_interval(breakdown_dimension& dim) {
    interval out;
    const std::string prefix = std::string(dim.prefix) + ".";
    const std::map<std::string, uint64_t> lines = lines_of(datagrams(&dim, 1));
    EXPECT_EQ(lines.count(prefix + "other"), 1U);
    EXPECT_EQ(lines.count(prefix + "none"), 1U);
    for (const auto& [key, n] : lines) {
        EXPECT_EQ(key.compare(0, prefix.size(), prefix), 0) << key;
        const std::string name = key.substr(prefix.size());
        if (name == "other") {
            out.other = n;
        } else if (name == "none") {
            out.none = n;
        } else {
            out.names[name] = n;
        }
    }
    EXPECT_LE(out.names.size(), dim.shown);
    return out;
}

std::string numbered(const char* stem, size_t i) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s%zu", stem, i);
    return buf;
}

// With no more distinct values than slots, the top N and every counter are
// exact, and the next interval starts from nothing.
TEST(Breakdown, ExactWhenTheValuesFitTheSketch) {
    for (const unsigned shown : {1U, 10U, 50U}) {
        SCOPED_TRACE(shown);
        auto dim = dimension(shown);
        const size_t distinct = size_t{breakdown_sketch_factor} * shown;
        std::vector<std::string> stream;
        for (size_t i = 0; i < distinct; ++i) {
            stream.insert(stream.end(), i + 1, numbered("v", i));
        }
        stream.insert(stream.end(), 7, "");
        std::shuffle(stream.begin(), stream.end(), std::mt19937(shown));
        for (const std::string& v : stream) {
            count_value(*dim, v);
        }
        const interval got = sent_interval(*dim);
        std::map<std::string, uint64_t> top;
        uint64_t rest = 0;
        for (size_t i = 0; i < distinct; ++i) {
            if (i >= distinct - shown) {
                top[numbered("v", i)] = i + 1;
            } else {
                rest += i + 1;
            }
        }
        EXPECT_EQ(got.names, top);
        EXPECT_EQ(got.other, rest);
        EXPECT_EQ(got.none, 7U);

        clear_dimension(*dim);
        count_value(*dim, "again");
        count_value(*dim, "again");
        const interval next = sent_interval(*dim);
        EXPECT_EQ(next.names, (std::map<std::string, uint64_t>{{"again", 2}}));
        EXPECT_EQ(next.other, 0U);
        EXPECT_EQ(next.none, 0U);
    }
}

// Counting n at once is counting n times: exact within the sketch, and past
// it still summing exactly, with a value weighted above 1/N named. A weight
// of 0 counts nothing.
TEST(Breakdown, WeightedCounts) {
    const unsigned shown = 3;
    auto one_by_one = dimension(shown);
    auto weighted = dimension(shown);
    for (uint32_t i = 0; i < 10; ++i) {
        for (uint32_t t = 0; t <= i; ++t) {
            count_value(*one_by_one, numbered("v", i));
        }
        count_value(*weighted, numbered("v", i), i + 1);
    }
    count_value(*one_by_one, "");
    count_value(*weighted, "", 1);
    count_value(*weighted, "v0", 0);
    count_value(*weighted, "new", 0);
    const interval want = sent_interval(*one_by_one);
    const interval got = sent_interval(*weighted);
    EXPECT_EQ(got.names, want.names);
    EXPECT_EQ(got.other, want.other);
    EXPECT_EQ(got.none, want.none);

    clear_dimension(*weighted);
    uint64_t counted = 0;
    for (uint32_t i = 0; i < 500; ++i) {
        count_value(*weighted, numbered("w", i), 1 + (i % 7));
        counted += 1 + (i % 7);
        if (i == 250) {
            count_value(*weighted, "heavy", 1000);
            counted += 1000;
        }
    }
    const interval past = sent_interval(*weighted);
    EXPECT_EQ(past.sum(), counted);
    EXPECT_EQ(past.names.count("heavy"), 1U);
    EXPECT_LE(past.names.at("heavy"), 1000U);
}

// A head goes first, in the first datagram, and the limit still holds.
TEST(Breakdown, HeadLinesFirst) {
    auto dim = dimension(breakdown_max_shown);
    for (size_t i = 0; i < breakdown_max_shown; ++i) {
        std::string value = numbered("n", i);
        value.resize(breakdown_name_max, 'x');
        count_value(*dim, value, 1000000);
    }
    const std::string head = "kernel.backlog_peak:4294967295|g\n";
    std::vector<std::string> sent;
    const size_t n = format_breakdown(dim.get(), 1, keep_datagram, &sent, head);
    ASSERT_EQ(n, sent.size());
    ASSERT_GT(sent.size(), 1U);
    EXPECT_EQ(sent[0].compare(0, head.size(), head), 0);
    for (const std::string& d : sent) {
        EXPECT_LE(d.size(), breakdown_datagram_max);
        EXPECT_EQ(d.back(), '\n');
    }
    std::vector<std::string> without;
    (void)format_breakdown(dim.get(), 1, keep_datagram, &without);
    EXPECT_EQ(without[0].find("backlog_peak"), std::string::npos);
}

// Whatever the stream, the counters sum to what was counted, and no name is
// given more events than its value had.
TEST(Breakdown, SumsAreExactAndNoNameIsOvercounted) {
    struct stream_case {
        unsigned shown;
        size_t distinct;
        double skew; // Zipf exponent over the distinct values
    };
    const stream_case cases[] = {
        {1, 3, 0.0},     {10, 50, 1.0},     {10, 5000, 0.0},
        {10, 5000, 1.2}, {10, 100000, 1.0}, {50, 100000, 0.8},
    };
    std::mt19937 rng(7);
    for (const stream_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shown << " " << c.distinct << " " << c.skew);
        std::vector<double> weights;
        for (size_t i = 0; i < c.distinct; ++i) {
            weights.push_back(1.0 / std::pow(static_cast<double>(i + 1), c.skew));
        }
        weights.push_back(static_cast<double>(c.distinct) / 20); // none
        std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
        auto dim = dimension(c.shown);
        for (int round = 0; round < 3; ++round) {
            std::map<std::string, uint64_t> truth;
            uint64_t total = 0;
            for (int i = 0; i < 30000; ++i) {
                const size_t v = pick(rng);
                const std::string value = v == c.distinct ? "" : numbered("v", v);
                count_value(*dim, value);
                ++truth[value];
                ++total;
            }
            const interval got = sent_interval(*dim);
            EXPECT_EQ(got.sum(), total);
            EXPECT_EQ(got.none, truth[""]);
            // Nor fewer than its events less the sketch's bound (events / slots).
            const uint64_t bound = total / (uint64_t{breakdown_sketch_factor} * c.shown);
            for (const auto& [name, n] : got.names) {
                EXPECT_LE(n, truth[name]) << name;
                EXPECT_GE(n + bound, truth[name]) << name;
            }
            clear_dimension(*dim);
        }
    }
}

// A value with more than 1/N of the events is sent among a hundred thousand
// others, wherever it comes in the stream, and its counter is off by no
// more than the sketch's bound (events / slots).
TEST(Breakdown, HeavyHitterIsAlwaysSent) {
    enum class where { first, last, spread };
    constexpr size_t others = 100000;
    for (const unsigned shown : {2U, 10U, 50U}) {
        for (const where w : {where::first, where::last, where::spread}) {
            SCOPED_TRACE(testing::Message() << shown << " " << static_cast<int>(w));
            // heavy / (heavy + others) > 1 / shown
            const size_t heavy = others / (shown - 1) + 1;
            auto dim = dimension(shown);
            size_t heavy_counted = 0;
            const auto add_heavy = [&](size_t n) {
                for (size_t i = 0; i < n; ++i) {
                    count_value(*dim, "/usr/bin/heavy");
                }
                heavy_counted += n;
            };
            if (w == where::first) {
                add_heavy(heavy);
            }
            const size_t every = std::max<size_t>(1, others / heavy);
            for (size_t i = 0; i < others; ++i) {
                count_value(*dim, numbered("/usr/bin/other", i));
                if (w == where::spread && i % every == 0) {
                    add_heavy(1);
                }
            }
            add_heavy(heavy - std::min(heavy, heavy_counted));
            const size_t total = others + heavy_counted;
            const interval got = sent_interval(*dim);
            ASSERT_EQ(got.names.count("usr_bin_heavy"), 1U);
            const uint64_t sent = got.names.at("usr_bin_heavy");
            EXPECT_LE(sent, heavy_counted);
            EXPECT_GE(sent + total / (breakdown_sketch_factor * shown), heavy_counted);
            EXPECT_EQ(got.sum(), total);
        }
    }
}

// Values that come back all the time, among a churn of values seen once
// that keeps taking slots over, keep their slots and are counted exactly
// from their first event on: a slot lost from the index would split a
// value's count. They start one after another, so that each comes into a
// full index and some sit away from their home place; over many intervals,
// as each interval's churn lays the index out anew.
TEST(Breakdown, RecurringValuesAmongChurnAreCountedExactly) {
    constexpr size_t recurring = 40;
    constexpr size_t rounds = 2000;
    constexpr size_t start_every = 10;
    auto dim = dimension(breakdown_max_shown);
    size_t churn = 0;
    for (int interval_no = 0; interval_no < 50; ++interval_no) {
        SCOPED_TRACE(interval_no);
        const size_t churn_before = churn;
        for (int i = 0; i < 1000; ++i) {
            count_value(*dim, numbered("c", churn++));
        }
        for (size_t r = 0; r < rounds; ++r) {
            for (size_t v = 0; v < recurring && v * start_every <= r; ++v) {
                count_value(*dim, numbered("r", v));
            }
            for (int i = 0; i < 5; ++i) {
                count_value(*dim, numbered("c", churn++));
            }
        }
        const interval got = sent_interval(*dim);
        std::map<std::string, uint64_t> expected;
        for (size_t v = 0; v < recurring; ++v) {
            expected[numbered("r", v)] = rounds - v * start_every;
        }
        ASSERT_EQ(got.names, expected);
        ASSERT_EQ(got.other, churn - churn_before);
        clear_dimension(*dim);
    }
}

// A million distinct values: nothing allocated, and the sums stay exact.
// None of them carries more than the noise of the order, so none is named
// and the lifetime budget is not spent on them.
TEST(Breakdown, MillionDistinctValuesAllocateNothingAndNameNothing) {
    auto dim = dimension(breakdown_max_shown);
    char value[64];
#ifndef __SANITIZE_ADDRESS__
    const size_t allocated = allocations;
    const size_t in_use = mallinfo2().uordblks;
#endif
    for (size_t i = 0; i < 1000000; ++i) {
        const int n = snprintf(value, sizeof value, "/opt/app/%zu/bin/run", i);
        count_value(*dim, std::string_view(value, static_cast<size_t>(n)));
    }
#ifndef __SANITIZE_ADDRESS__
    EXPECT_EQ(allocations, allocated);
    EXPECT_EQ(mallinfo2().uordblks, in_use);
#endif
    const interval got = sent_interval(*dim);
    EXPECT_TRUE(got.names.empty());
    EXPECT_EQ(got.other, 1000000U);
    EXPECT_EQ(got.none, 0U);
    EXPECT_EQ(dim->names.used, 0U);
}

// Rotating a thousand names through many intervals gives out the budget's
// names and no more; the names given out go on being sent, the rest go to
// other, and the sums stay exact.
TEST(Breakdown, LifetimeBudgetBoundsTheNamesSent) {
    constexpr unsigned shown = 10;
    constexpr size_t budget = size_t{breakdown_budget_factor} * shown;
    auto dim = dimension(shown);
    std::set<std::string> ever;
    for (size_t round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 50; ++i) {
            count_value(*dim, "steady");
        }
        for (size_t j = 0; j < shown; ++j) {
            for (int i = 0; i < 5; ++i) {
                count_value(*dim, numbered("rotating", (round * shown + j) % 1000));
            }
        }
        const interval got = sent_interval(*dim);
        EXPECT_EQ(got.sum(), 50 + 5 * shown);
        EXPECT_EQ(got.names.at("steady"), 50U);
        const bool spent = ever.size() >= budget;
        for (const auto& [name, n] : got.names) {
            EXPECT_TRUE(!spent || ever.count(name) == 1) << name;
            ever.insert(name);
        }
        // The first round's values come again, and so do their names.
        if (round == 1000 / shown) {
            EXPECT_EQ(got.names.size(), shown);
        }
        clear_dimension(*dim);
    }
    EXPECT_EQ(ever.size(), budget);
}

TEST(Breakdown, NamesAreSafe) {
    const std::string key256(256, 'k');
    const struct {
        std::string value;
        std::string name; // a pattern
    } cases[] = {
        {"/usr/sbin/sshd", "usr_sbin_sshd"},
        {"sshd", "sshd"},
        {"Key-1_a", "Key-1_a"},
        {"key1\x01key2", "key1_key2"},
        {"a:b|c", "a_b_c"},
        {"end\n", "end"},
        {"two\nlines\r\n", "two_lines"},
        {"  spaced   out ", "spaced_out"},
        {"caf\xc3\xa9 \xff\xfe", "caf"},
        {"a.b.c", "a_b_c"},
        {"other", "other_[0-9a-f]{8}"},
        {"none", "none_[0-9a-f]{8}"},
        {"///", "_[0-9a-f]{8}"},
        {"\xff\xfe", "_[0-9a-f]{8}"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), "a{55}_[0-9a-f]{8}"},
        {key256, "k{55}_[0-9a-f]{8}"},
        {std::string(300, '/') + "x", "_[0-9a-f]{8}"},
    };
    for (const auto& c : cases) {
        char out[breakdown_name_max + 1];
        const size_t len = safe_name(c.value, out, sizeof out);
        const std::string name(out, len);
        EXPECT_EQ(strlen(out), len);
        EXPECT_TRUE(std::regex_match(name, std::regex(c.name))) << c.value << " -> " << name;
        EXPECT_TRUE(std::regex_match(name, safe)) << name;
    }
    char small[breakdown_name_max];
    EXPECT_EQ(safe_name("sshd", small, sizeof small), 0U);
}

// Values that map or cut to the same text get names of their own, and keep
// them in the next interval.
TEST(Breakdown, DifferentValuesNeverShareAName) {
    char other_name[breakdown_name_max + 1];
    safe_name("other", other_name, sizeof other_name);
    const std::string key256(256, 'k');
    const std::string long_value(300, 'p');
    const std::vector<std::string> values = {
        "other", // first, so that it takes its own suffixed name
        other_name,
        "/usr/sbin/sshd",
        "usr_sbin_sshd",
        "usr sbin sshd",
        "none",
        key256,
        key256.substr(0, 255) + "K",
        key256.substr(0, 255) + ":",
        long_value,
        long_value + "q",
        long_value.substr(0, 299) + "q",
        "\xff",
        "\xfe",
    };
    auto dim = dimension(20);
    std::map<std::string, std::string> name_of;
    for (const bool reversed : {false, true}) {
        // Each value its own count, so that the counter tells which it is.
        const size_t n = values.size();
        for (size_t i = 0; i < n; ++i) {
            const size_t times = reversed ? i + 1 : n - i;
            for (size_t t = 0; t < times; ++t) {
                count_value(*dim, values[i]);
            }
        }
        const interval got = sent_interval(*dim);
        ASSERT_EQ(got.names.size(), n);
        EXPECT_EQ(got.other, 0U);
        for (const auto& [name, count] : got.names) {
            EXPECT_TRUE(std::regex_match(name, safe)) << name;
            const size_t i = reversed ? count - 1 : n - count;
            ASSERT_LT(i, n);
            const auto [at, fresh] = name_of.emplace(values[i], name);
            EXPECT_EQ(at->second, name) << values[i];
            EXPECT_EQ(fresh, !reversed);
        }
        clear_dimension(*dim);
    }
    EXPECT_EQ(name_of.at("/usr/sbin/sshd"), "usr_sbin_sshd");
    EXPECT_EQ(name_of.at("other"), other_name);
}

TEST(Breakdown, DatagramsCarryEveryLineOnce) {
    const char* prefixes[] = {"events.by_key", "events.by_syscall", "events.by_exe",
                              "events.by_node", "records.by_type"};
    std::vector<breakdown_dimension> dims(std::size(prefixes));
    std::map<std::string, uint64_t> expected;
    for (size_t d = 0; d < dims.size(); ++d) {
        init_dimension(dims[d], prefixes[d], breakdown_max_shown);
        const std::string p = std::string(prefixes[d]) + ".";
        expected[p + "other"] = 0;
        expected[p + "none"] = 0;
    }
    // An interval without events sends each dimension's other and none.
    EXPECT_EQ(lines_of(datagrams(dims.data(), dims.size())), expected);

    for (size_t d = 0; d < dims.size(); ++d) {
        const std::string p = std::string(prefixes[d]) + ".";
        // Names of the longest, counters of many digits.
        for (size_t i = 0; i < breakdown_max_shown; ++i) {
            std::string value = numbered("n", i);
            value.resize(breakdown_name_max, 'x');
            const uint32_t times = 1000 + static_cast<uint32_t>(i);
            for (uint32_t t = 0; t < times; ++t) {
                count_value(dims[d], value);
            }
            expected[p + value] = times;
        }
        count_value(dims[d], "");
        expected[p + "none"] = 1;
    }
    const std::vector<std::string> sent = datagrams(dims.data(), dims.size());
    EXPECT_GT(sent.size(), dims.size());
    EXPECT_EQ(lines_of(sent), expected);
    // Each dimension's lines come together, in the order given.
    std::string all;
    for (const std::string& d : sent) {
        all += d;
    }
    for (size_t d = 1; d < dims.size(); ++d) {
        EXPECT_LT(all.rfind(prefixes[d - 1]), all.find(prefixes[d]));
    }
}

} // namespace
