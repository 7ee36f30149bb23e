// SPDX-License-Identifier: Apache-2.0
// The one clock that intervals and waits are measured on.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr int64_t ns_per_s = 1'000'000'000;

inline int64_t monotonic_ns() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) * ns_per_s) + now.tv_nsec;
}
