// The members of one JSON object by key, letter case ignored, each key at its first member: what
// vekJsonGetObjectItem finds, without walking the member list. A conversion of a document looks up
// every member of an object by its key; a walk for each would make reading an object of n members
// take n^2 / 2 key comparisons (minutes for a few hundred thousand keys). The keys are sorted
// (lower-cased, equal ones in document order) and searched by halves: about n log2 n comparisons to
// build and log2 n per lookup whatever the keys are, where a table hashed on the key text lets a
// file whose keys share one slot make every lookup pass them all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/detail/ascii.hpp"
#include "core/detail/memory.hpp"
#include "vekJson.h"

namespace vek::detail {

// Told of nothing: the index of the library.
struct Untallied {
    void operator()() const noexcept {}
};

// `Tally` is called once for every key comparison (sorting and searching): a test counts them.
template <typename Tally = Untallied>
class MemberIndex {
  public:
    // Allocation failures stop under `function`.
    MemberIndex(const vekJson *object, const char *function, Tally tally = Tally()) : tally_(tally) {
        std::size_t bytes = 0;
        for (const vekJson *c = object->first_child; c != nullptr; c = c->next) {
            if (c->key == nullptr) continue; // found only by a null key, which is not indexed
            n_++;
            bytes += std::strlen(c->key) + 1;
        }
        entries_.reset(allocArray<Entry>(n_, function));
        lowered_.reset(allocUninitializedArray<char>(bytes, function));
        // The lowered keys in document order, so that their addresses order equal keys.
        char *out = lowered_.get();
        Entry *e = entries_.get();
        for (const vekJson *c = object->first_child; c != nullptr; c = c->next) {
            if (c->key == nullptr) continue;
            *e++ = {headOf(c->key), out, c};
            for (const char *k = c->key;; ++k) {
                *out++ = asciiLower(*k);
                if (*k == '\0') break;
            }
        }
        std::sort(entries_.get(), entries_.get() + n_, [this](const Entry &a, const Entry &b) {
            const int order = compare(a, b.head, b.lowered, [](char c) { return c; });
            return order < 0 || (order == 0 && a.lowered < b.lowered);
        });
    }

    // The first member whose key equals `key` (not null) when letter case is ignored; null when none.
    const vekJson *find(const char *key) {
        const std::uint64_t head = headOf(key);
        const Entry *begin = entries_.get(), *end = begin + n_;
        const Entry *at = std::partition_point(
            begin, end, [&](const Entry &e) { return compare(e, head, key, asciiLower) < 0; });
        return at != end && compare(*at, head, key, asciiLower) == 0 ? at->member : nullptr;
    }

  private:
    struct Entry {
        std::uint64_t head;  // the first 8 bytes of the lowered key, as headOf gives them
        const char *lowered; // the member's key lower-cased, in lowered_
        const vekJson *member;
    };

    // The first 8 bytes of a key lower-cased, the first the most significant, zeros after its end:
    // keys ordered by it are ordered as strcmp orders their first 8 bytes, and most comparisons
    // end there without reading the keys themselves.
    static std::uint64_t headOf(const char *key) {
        std::uint64_t head = 0;
        bool ended = false;
        for (int i = 0; i < 8; i++) {
            ended = ended || key[i] == '\0';
            head = head << 8 | (ended ? 0u : static_cast<unsigned char>(asciiLower(key[i])));
        }
        return head;
    }

    // The order of an entry's key against a key with the given head whose bytes, from the ninth
    // on, are fold(key[i]), as strcmp orders the lowered keys. Equal heads whose last byte is zero
    // are keys that ended within them, equal.
    template <typename Fold>
    int compare(const Entry &e, std::uint64_t head, const char *key, Fold fold) {
        tally_();
        if (e.head != head) return e.head < head ? -1 : 1;
        if ((head & 0xFF) == 0) return 0;
        for (const char *l = e.lowered + 8, *k = key + 8;; ++l, ++k) {
            const auto a = static_cast<unsigned char>(*l), b = static_cast<unsigned char>(fold(*k));
            if (a != b) return a < b ? -1 : 1;
            if (a == 0) return 0;
        }
    }

    std::size_t n_ = 0;
    Buffer<Entry> entries_;
    Buffer<char> lowered_;
    [[no_unique_address]] Tally tally_;
};

} // namespace vek::detail
