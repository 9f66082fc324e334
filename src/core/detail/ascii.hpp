// Letter case and white space as ASCII has them, the same in every locale. The C library's tolower,
// toupper, strcasecmp and is... classes follow the locale of the calling thread (setlocale, or
// uselocale): under tr_TR the byte 'I' does not lower to 'i', and in a single-byte locale bytes
// above 127 can be letters or blanks. File names, extensions and keys are folded and compared with
// these instead; tests/check_locale_calls.sh fails on a call of the locale's own anywhere else but
// in vekUpperString and vekLowerString, which map bytes as the platform does.
#pragma once

#include <cstring>

namespace vek::detail {

// 'A' to 'Z' as 'a' to 'z'; every other byte as it is.
constexpr char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The C locale's white space (blank, \t, \n, \v, \f, \r), for a byte as unsigned char or EOF.
constexpr bool asciiSpace(int c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether text ends with suffix when ASCII letter case is ignored.
inline bool endsWithIgnoringCase(const char *text, const char *suffix) noexcept {
    const std::size_t n = std::strlen(text), m = std::strlen(suffix);
    if (n < m) return false;
    for (std::size_t i = 0; i < m; i++) {
        if (asciiLower(text[n - m + i]) != asciiLower(suffix[i])) return false;
    }
    return true;
}

} // namespace vek::detail
