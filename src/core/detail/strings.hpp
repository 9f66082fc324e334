// String helpers shared by the string, list and typed-array topics.
#pragma once

#include <cstring>

#include "core/detail/memory.hpp"

namespace vek::detail {

// A heap copy of the len bytes at s plus a terminator, released with free(); allocation failure
// is fatal under `function`.
inline char *copyString(const char *s, std::size_t len, const char *function) {
    char *copy = allocArray<char>(len + 1, function);
    std::memcpy(copy, s, len);
    return copy;
}

// An exact-length heap copy of s.
inline char *copyString(const char *s, const char *function) { return copyString(s, std::strlen(s), function); }

// Copies s into a string-array element: into the existing buffer of `room` bytes when it fits,
// otherwise into a new exact-length buffer that replaces it, so that no text is ever cut.
inline void storeInElement(char **slot, std::size_t room, const char *s, const char *function) {
    const std::size_t len = std::strlen(s);
    if (len < room) {
        std::memcpy(*slot, s, len + 1);
        return;
    }
    char *copy = copyString(s, function);
    std::free(*slot);
    *slot = copy;
}

} // namespace vek::detail
