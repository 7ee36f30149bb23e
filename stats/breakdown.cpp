// SPDX-License-Identifier: Apache-2.0
// Space-Saving, as used here. Each value counted finds its slot through a
// small open-addressing index and adds one to its count (or the n events
// counted at once). A value without a slot takes a free one, or else the
// slot with the least count (the root of the min-heap): it keeps that count
// plus its own, and the old count is its error. So the counts always sum to
// the values counted, the least count is at most counted / slots, and a
// value seen more often than that holds a slot. Slots are ranked by count: a
// value with more than counted / N holds a slot (slots > N) and fewer than N
// others can have a count above its own (their counts would sum past
// counted), so it is always ranked among the first N.
//
// What is sent for a name is count - error, its events since it last took
// its slot: real events of that value, never more than it had. "other" is
// counted minus the names' counters, so it carries the rest, the errors
// included, and the sums are exact. Once slots have been taken over, a slot
// whose count - error is no more than the least count may be there by the
// luck of the order alone (a stream of distinct values leaves every slot at
// one event), so it is not named: that keeps the lifetime budget for names
// that carry events. A value above counted / N passes, as its count - error
// is above counted / N - counted / slots, more than the least count when
// slots are at least 2 N.
//
// The cost per value is its hash, a probe or two, a compare and a step down
// the heap; a new value moves one slot's text. Ranking, naming and
// formatting happen once an interval.

#include "stats/breakdown.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t no_slot = 0xffff;
constexpr size_t index_mask = breakdown_index_size - 1;
constexpr size_t suffix_len = 9; // '_' and eight hex digits
static_assert(breakdown_max_slots < no_slot);

// MurmurHash3's 64-bit finaliser.
uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

template <typename T> uint64_t load(const char* p) {
    T v = 0;
    memcpy(&v, p, sizeof v);
    return v;
}

// Eight bytes at a time, each word xored in, multiplied and folded, seeded
// by the length; the last one to eight bytes read as one word from
// overlapping loads (which, with the length, still tell every byte); the
// finaliser over all. A few instructions a word.
uint64_t value_hash(std::string_view value) {
    constexpr uint64_t k = 0x9e3779b97f4a7c15ULL;
    const char* p = value.data();
    size_t left = value.size();
    uint64_t h = left * 0xc2b2ae3d27d4eb4fULL;
    for (; left > 8; left -= 8, p += 8) {
        h = (h ^ load<uint64_t>(p)) * k;
        h ^= h >> 32;
    }
    uint64_t last = 0;
    if (left >= 4) {
        last = load<uint32_t>(p) << 32 | load<uint32_t>(p + left - 4);
    } else if (left > 0) {
        const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
        last = byte(0) << 16 | byte(left / 2) << 8 | byte(left - 1);
    }
    return mix64((h ^ last) * k);
}

size_t kept_length(size_t length) {
    return std::min(length, breakdown_value_max);
}

// The bytes kept of a value of length bytes.
std::string_view kept(const char* bytes, uint32_t length) {
    return {bytes, kept_length(length)};
}

bool same_value(uint64_t hash, uint32_t length, std::string_view bytes, uint64_t other_hash,
                uint32_t other_length, std::string_view other_bytes) {
    return hash == other_hash && length == other_length && bytes == other_bytes;
}

// --- the sketch ---

bool heap_less(const breakdown_sketch& s, uint16_t a, uint16_t b) {
    return s.count[a] < s.count[b];
}

void place(breakdown_sketch& s, size_t at, uint16_t slot) {
    s.heap[at] = slot;
    s.heap_at[slot] = static_cast<uint16_t>(at);
}

void sift_up(breakdown_sketch& s, size_t at) {
    const uint16_t slot = s.heap[at];
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (!heap_less(s, slot, s.heap[parent])) {
            break;
        }
        place(s, at, s.heap[parent]);
        at = parent;
    }
    place(s, at, slot);
}

void sift_down(breakdown_sketch& s, size_t at) {
    const uint16_t slot = s.heap[at];
    for (;;) {
        size_t child = (2 * at) + 1;
        if (child >= s.used) {
            break;
        }
        if (child + 1 < s.used && heap_less(s, s.heap[child + 1], s.heap[child])) {
            ++child;
        }
        if (!heap_less(s, s.heap[child], slot)) {
            break;
        }
        place(s, at, s.heap[child]);
        at = child;
    }
    place(s, at, slot);
}

// Where value's slot is in the index, or the free place where it would go.
size_t probe(const breakdown_sketch& s, uint64_t hash, std::string_view value) {
    const auto length = static_cast<uint32_t>(value.size());
    size_t at = hash & index_mask;
    while (s.index[at] != no_slot) {
        const uint16_t slot = s.index[at];
        if (same_value(hash, length, value.substr(0, kept_length(length)), s.hash[slot],
                       s.length[slot], kept(s.bytes[slot], s.length[slot]))) {
            return at;
        }
        at = (at + 1) & index_mask;
    }
    return at;
}

// Takes slot out of the index, moving back the entries after it that
// would no longer be found (linear probing leaves no tombstones).
void unindex(breakdown_sketch& s, uint16_t slot) {
    size_t hole = s.hash[slot] & index_mask;
    while (s.index[hole] != slot) {
        hole = (hole + 1) & index_mask;
    }
    for (size_t at = (hole + 1) & index_mask; s.index[at] != no_slot; at = (at + 1) & index_mask) {
        const size_t home = s.hash[s.index[at]] & index_mask;
        if (((at - home) & index_mask) >= ((at - hole) & index_mask)) {
            s.index[hole] = s.index[at];
            hole = at;
        }
    }
    s.index[hole] = no_slot;
}

void take_slot(breakdown_sketch& s, uint16_t slot, uint64_t hash, std::string_view value) {
    s.hash[slot] = hash;
    s.length[slot] = static_cast<uint32_t>(value.size());
    value.copy(s.bytes[slot], breakdown_value_max);
}

// --- names ---

// The text part of a name: runs of other bytes made one '_', none at
// either end. out holds breakdown_value_max bytes.
size_t mapped_text(std::string_view bytes, char* out) {
    size_t n = 0;
    bool gap = false;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) {
            gap = n > 0;
            continue;
        }
        if (gap) {
            out[n++] = '_';
            gap = false;
        }
        out[n++] = static_cast<char>(c);
    }
    return n;
}

// The name of a value's text as it is, where that may stand alone.
bool plain_allowed(std::string_view text, size_t length) {
    return !text.empty() && text.size() <= breakdown_name_max && length <= breakdown_value_max &&
           text != "other" && text != "none";
}

// text cut to keep bytes at most, then '_' and suffix's low 32 bits in hex.
size_t suffixed(std::string_view text, size_t keep_max, uint64_t suffix, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    const size_t keep = std::min(text.size(), keep_max);
    memcpy(out, text.data(), keep);
    out[keep] = '_';
    for (size_t i = 0; i < 8; ++i) {
        out[keep + 1 + i] = hex[(suffix >> (28 - (4 * i))) & 0xf];
    }
    out[keep + suffix_len] = '\0';
    return keep + suffix_len;
}

// The name of attempt 0 is the value's own (its text, or with the suffix
// of its hash); each later attempt mixes the hash further.
size_t name_attempt(std::string_view text, size_t length, uint64_t hash, unsigned attempt,
                    char* out) {
    const bool plain = plain_allowed(text, length);
    if (plain && attempt == 0) {
        memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        return text.size();
    }
    // With a plain name, attempt 1 is the hash's suffix; without one,
    // attempt 0 already was.
    const unsigned mixes = plain ? attempt - 1 : attempt;
    const uint64_t suffix = mixes == 0 ? hash : mix64(hash + mixes);
    return suffixed(text, breakdown_name_max - suffix_len, suffix, out);
}

// --- labels ---

// The length of the printable UTF-8 character that starts p (left bytes),
// or 0 when p starts none: a control character (C0, DEL or C1), or a byte
// that starts no valid, shortest-form sequence of a character.
size_t printable_at(const unsigned char* p, size_t left) {
    const unsigned c = p[0];
    if (c < 0x80) {
        return c >= 0x20 && c != 0x7f ? 1 : 0;
    }
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t least = 0;
    if ((c & 0xe0) == 0xc0) {
        n = 2, cp = c & 0x1f, least = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3, cp = c & 0x0f, least = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4, cp = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (left < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (p[i] & 0x3fU);
    }
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    const bool c1 = cp <= 0x9f;
    return cp < least || cp > 0x10ffff || surrogate || c1 ? 0 : n;
}

// The label text of bytes, as breakdown.h says, into out: as many whole
// characters as fit in keep_max bytes. Returns its length; whole says
// whether all of bytes went in.
size_t label_text(std::string_view bytes, size_t keep_max, char* out, bool& whole) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    size_t n = 0;
    size_t at = 0;
    while (at < size) {
        char piece[8];
        size_t piece_len = printable_at(p + at, size - at);
        const size_t taken = piece_len > 0 ? piece_len : 1;
        if (piece_len == 1 && (p[at] == '\\' || p[at] == '"')) {
            piece[0] = '\\';
            piece[1] = static_cast<char>(p[at]);
            piece_len = 2;
        } else if (piece_len > 0) {
            memcpy(piece, p + at, piece_len);
        } else {
            // A line feed is among the bytes made safe, so none is ever
            // written to the file as one.
            piece[0] = '\\';
            piece[1] = '\\';
            piece[2] = 'x';
            piece[3] = hex[p[at] >> 4];
            piece[4] = hex[p[at] & 0xf];
            piece_len = 5;
        }
        if (n + piece_len > keep_max) {
            break;
        }
        memcpy(out + n, piece, piece_len);
        n += piece_len;
        at += taken;
    }
    whole = at == size;
    return n;
}

// Attempt 0 is the value's own label (its text, or with the suffix of its
// hash); each later attempt mixes the hash further, as names do.
size_t label_attempt(std::string_view bytes, size_t length, uint64_t hash, unsigned attempt,
                     char* out) {
    bool whole = false;
    const size_t text_len = label_text(bytes, breakdown_label_max, out, whole);
    const bool plain = whole && length <= breakdown_value_max;
    if (plain && attempt == 0) {
        out[text_len] = '\0';
        return text_len;
    }
    const unsigned mixes = plain ? attempt - 1 : attempt;
    const uint64_t suffix = mixes == 0 ? hash : mix64(hash + mixes);
    char text[breakdown_label_max];
    const size_t cut_len = label_text(bytes, breakdown_label_max - suffix_len, text, whole);
    return suffixed({text, cut_len}, breakdown_label_max - suffix_len, suffix, out);
}

bool label_taken(const breakdown_names& names, uint32_t before, const char* label) {
    for (uint32_t i = 0; i < before; ++i) {
        if (strcmp(names.label[i], label) == 0) {
            return true;
        }
    }
    return false;
}

bool name_taken(const breakdown_names& names, const char* name) {
    for (uint32_t i = 0; i < names.used; ++i) {
        if (strcmp(names.name[i], name) == 0) {
            return true;
        }
    }
    return false;
}

constexpr uint32_t no_name = UINT32_MAX;

// The name of the value in slot, by its place among the names, giving one
// out while the budget lasts; no_name once it is spent.
uint32_t slot_name(breakdown_dimension& dim, uint16_t slot) {
    const breakdown_sketch& s = dim.sketch;
    breakdown_names& names = dim.names;
    for (uint32_t i = 0; i < names.used; ++i) {
        if (same_value(s.hash[slot], s.length[slot], kept(s.bytes[slot], s.length[slot]),
                       names.hash[i], names.length[i], kept(names.bytes[i], names.length[i]))) {
            return i;
        }
    }
    if (names.used >= names.budget) {
        return no_name;
    }
    const uint32_t at = names.used;
    char text[breakdown_value_max];
    const size_t text_len = mapped_text(kept(s.bytes[slot], s.length[slot]), text);
    // The budget holds a few hundred names: some attempt is free at once.
    for (unsigned attempt = 0;; ++attempt) {
        name_attempt({text, text_len}, s.length[slot], s.hash[slot], attempt, names.name[at]);
        if (!name_taken(names, names.name[at])) {
            break;
        }
    }
    for (unsigned attempt = 0;; ++attempt) {
        label_attempt(kept(s.bytes[slot], s.length[slot]), s.length[slot], s.hash[slot], attempt,
                      names.label[at]);
        if (!label_taken(names, at, names.label[at])) {
            break;
        }
    }
    names.hash[at] = s.hash[slot];
    names.length[at] = s.length[slot];
    memcpy(names.bytes[at], s.bytes[slot], kept_length(s.length[slot]));
    names.total[at] = 0;
    names.used = at + 1;
    return at;
}

// --- datagrams ---

struct datagram_packer {
    char text[breakdown_datagram_max];
    size_t len = 0;
    size_t sent = 0;
    breakdown_sender send = nullptr;
    void* context = nullptr;
};

void flush(datagram_packer& p) {
    if (p.len > 0) {
        p.send(p.text, p.len, p.context);
        ++p.sent;
        p.len = 0;
    }
}

// Appends "prefix.name:value|c\n", in a datagram of its own if it does not
// fit the current one.
void add_line(datagram_packer& p, const char* prefix, const char* name, uint32_t value) {
    char line[breakdown_prefix_max + breakdown_name_max + 24];
    const int n = snprintf(line, sizeof line, "%s.%s:%u|c\n", prefix, name, value);
    const auto len = static_cast<size_t>(std::max(n, 0));
    if (p.len + len > sizeof p.text) {
        flush(p);
    }
    memcpy(p.text + p.len, line, len);
    p.len += len;
}

void format_dimension(breakdown_dimension& dim, datagram_packer& p) {
    const breakdown_sketch& s = dim.sketch;
    const uint32_t least = s.used == s.slots && s.used > 0 ? s.count[s.heap[0]] : 0;
    uint16_t ranked[breakdown_max_slots];
    size_t candidates = 0;
    for (uint32_t slot = 0; slot < s.used; ++slot) {
        if (s.error[slot] == 0 || s.count[slot] - s.error[slot] > least) {
            ranked[candidates++] = static_cast<uint16_t>(slot);
        }
    }
    // Ties go by the value's bytes, so that the same counts rank the same way.
    std::sort(ranked, ranked + candidates, [&s](uint16_t a, uint16_t b) {
        if (s.count[a] != s.count[b]) {
            return s.count[a] > s.count[b];
        }
        const std::string_view va = kept(s.bytes[a], s.length[a]);
        const std::string_view vb = kept(s.bytes[b], s.length[b]);
        return va != vb ? va < vb : s.hash[a] < s.hash[b];
    });
    uint32_t named = 0;
    unsigned shown = 0;
    for (size_t i = 0; i < candidates && shown < dim.shown; ++i) {
        const uint16_t slot = ranked[i];
        const uint32_t name = slot_name(dim, slot);
        if (name == no_name) {
            continue;
        }
        const uint32_t events = s.count[slot] - s.error[slot];
        add_line(p, dim.prefix, dim.names.name[name], events);
        dim.names.total[name] += events;
        named += events;
        ++shown;
    }
    add_line(p, dim.prefix, "other", s.counted - named);
    add_line(p, dim.prefix, "none", s.none);
    dim.names.other_total += s.counted - named;
    dim.names.none_total += s.none;
}

} // namespace

void init_dimension(breakdown_dimension& dim, const char* prefix, unsigned shown) {
    const size_t prefix_len = std::min(strlen(prefix), breakdown_prefix_max);
    memcpy(dim.prefix, prefix, prefix_len);
    dim.prefix[prefix_len] = '\0';
    dim.shown = std::clamp(shown, 1U, breakdown_max_shown);
    dim.sketch.slots = breakdown_sketch_factor * dim.shown;
    dim.names.budget = breakdown_budget_factor * dim.shown;
    dim.names.used = 0;
    dim.names.other_total = 0;
    dim.names.none_total = 0;
    clear_dimension(dim);
}

void clear_dimension(breakdown_dimension& dim) {
    breakdown_sketch& s = dim.sketch;
    s.used = 0;
    s.counted = 0;
    s.none = 0;
    std::fill(std::begin(s.index), std::end(s.index), no_slot);
}

void count_value(breakdown_dimension& dim, std::string_view value, uint32_t n) {
    breakdown_sketch& s = dim.sketch;
    if (n == 0) {
        return;
    }
    if (value.empty()) {
        s.none += n;
        return;
    }
    s.counted += n;
    const uint64_t hash = value_hash(value);
    size_t at = probe(s, hash, value);
    if (s.index[at] != no_slot) {
        const uint16_t slot = s.index[at];
        s.count[slot] += n;
        sift_down(s, s.heap_at[slot]);
        return;
    }
    if (s.used < s.slots) {
        const auto slot = static_cast<uint16_t>(s.used++);
        take_slot(s, slot, hash, value);
        s.count[slot] = n;
        s.error[slot] = 0;
        s.index[at] = slot;
        place(s, s.used - 1, slot);
        sift_up(s, s.used - 1);
        return;
    }
    const uint16_t slot = s.heap[0];
    unindex(s, slot);
    take_slot(s, slot, hash, value);
    s.error[slot] = s.count[slot];
    s.count[slot] += n;
    // Taking the old value out may have freed a place earlier on this
    // value's path, where a lookup would stop short of the one found before.
    at = probe(s, hash, value);
    s.index[at] = slot;
    sift_down(s, 0);
}

size_t safe_name(std::string_view value, char* out, size_t cap) {
    if (cap <= breakdown_name_max) {
        if (cap > 0) {
            out[0] = '\0';
        }
        return 0;
    }
    char text[breakdown_value_max];
    const size_t text_len = mapped_text(value.substr(0, breakdown_value_max), text);
    return name_attempt({text, text_len}, value.size(), value_hash(value), 0, out);
}

size_t safe_label(std::string_view value, char* out, size_t cap) {
    if (cap <= breakdown_label_max) {
        if (cap > 0) {
            out[0] = '\0';
        }
        return 0;
    }
    return label_attempt(value.substr(0, breakdown_value_max), value.size(), value_hash(value), 0,
                         out);
}

size_t format_breakdown(breakdown_dimension* dims, size_t count, breakdown_sender send,
                        void* context, std::string_view head) {
    datagram_packer p{};
    p.send = send;
    p.context = context;
    p.len = head.copy(p.text, sizeof p.text);
    for (size_t i = 0; i < count; ++i) {
        format_dimension(dims[i], p);
    }
    flush(p);
    return p.sent;
}
