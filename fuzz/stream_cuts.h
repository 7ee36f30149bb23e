// SPDX-License-Identifier: Apache-2.0
// What the two targets that take record streams share: how the stream is
// cut into reads, and how a broken expectation is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <libaudit.h>

// The length of the n-th chunk: a spread of sizes from one byte to a full
// read, so that records are split at every kind of place.
inline size_t chunk_length(uint8_t cut, size_t n) {
    if (cut == 0) {
        return MAX_AUDIT_MESSAGE_LENGTH;
    }
    const uint32_t mixed =
        (static_cast<uint32_t>(cut) * 2654435761u) ^ static_cast<uint32_t>(n * 40503u);
    switch (cut % 4) {
    case 0:
        return 1 + mixed % 16;
    case 1:
        return 1 + mixed % 512;
    default:
        return 1 + mixed % MAX_AUDIT_MESSAGE_LENGTH;
    }
}

// A finding: the fuzzer keeps the input.
inline void check(bool holds) {
    if (!holds) {
        abort();
    }
}
