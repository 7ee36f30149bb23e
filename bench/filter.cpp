// SPDX-License-Identifier: Apache-2.0
// What the parser's system call filter adds to each call it allows: one
// cheap allowed call (rt_sigpending, which the loop makes at every wake-up)
// timed two million times, the best of five rounds, before and after the
// filter is loaded. The loop makes about 0.2 calls per event.
//
// usage: bench_filter

#include "runtime/syscall_filter.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

double ns_per_call() {
    constexpr int calls = 2'000'000;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        sigset_t pending;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            // Straight to the kernel: the C library's wrapper may change.
            (void)syscall(SYS_rt_sigpending, &pending, sizeof(unsigned long));
        }
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / calls);
    }
    return best;
}

} // namespace

int main() {
    const double without = ns_per_call();
    if (!load_parser_filter(-1)) {
        fputs("the filter was not loaded\n", stderr);
        return 1;
    }
    const double with = ns_per_call();
    printf("allowed call: %.1f ns without the filter, %.1f ns under it: %+.1f ns\n", without, with,
           with - without);
    return 0;
}
