// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes through the path standard input takes: cut into chunks as
// reads would cut them, fed to libauparse, aged as a tick would, and counted
// by handle_event.
//
// Input: one byte that chooses how the rest is cut, then the stream.

#include "stats/classifier.h"
#include "stats/report.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <libaudit.h>
#include <vector>

namespace {

// The length of the n-th chunk: a spread of sizes from one byte to a full
// read, so that records are split at every kind of place.
size_t chunk_length(uint8_t cut, size_t n) {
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

void check(bool holds) {
    if (!holds) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t cut = data[0];
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;

    clear_report();
    classifier c;
    check(create_classifier(c, report));
    // Each chunk in a buffer of its own size plus the NUL the drain puts after
    // it, so a read past the end is caught.
    std::vector<char> chunk;
    for (size_t n = 0; left > 0; ++n) {
        const size_t len = chunk_length(cut, n) < left ? chunk_length(cut, n) : left;
        chunk.assign(stream, stream + len);
        chunk.push_back('\0');
        chunk.shrink_to_fit();
        feed_classifier(c, chunk.data(), len);
        stream += len;
        left -= len;
        // Now and then a tick comes between two reads.
        if (n % 7 == 3) {
            age_classifier(c);
        }
    }
    age_classifier(c);

    // Whatever the text, the counts must stay consistent.
    const report_record& r = report;
    check(r.total_failed <= r.total_count);
    check(r.logins_success + r.logins_failed + r.avc_count + r.fanotify_count + r.anomaly_count +
              r.response_count <=
          r.total_count);
    check(r.lost == 0 && r.backlog == 0 && r.free_space == 0);
    destroy_classifier(c);
    return 0;
}
