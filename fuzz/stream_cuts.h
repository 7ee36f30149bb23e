// SPDX-License-Identifier: Apache-2.0
// What the two targets that take record streams share: how the stream is
// cut into reads, and how a broken expectation is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <libaudit.h>
#include <vector>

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

// Hands the stream to read(chunk, len, n) in the chunks cut chooses, the
// n-th in a buffer of its own size plus the NUL the drain puts after it, so
// that a read past the end is caught.
template <typename Read>
void read_in_chunks(uint8_t cut, const char* stream, size_t left, Read&& read) {
    std::vector<char> chunk;
    for (size_t n = 0; left > 0; ++n) {
        const size_t len = chunk_length(cut, n) < left ? chunk_length(cut, n) : left;
        chunk.assign(stream, stream + len);
        chunk.push_back('\0');
        chunk.shrink_to_fit();
        read(chunk.data(), len, n);
        stream += len;
        left -= len;
    }
}

// A finding: the fuzzer keeps the input.
inline void check(bool holds) {
    if (!holds) {
        abort();
    }
}
