// Shared by the JSON engine and the document layer: string escaping, so that the tree printer and
// the dictionary writer write a text byte for byte the same way, and the engine's release function.
#pragma once

#include <cstddef>

namespace vek::detail {

// Bytes of text written as a JSON string: the two quotes included, the terminator excluded. A
// double quote and a backslash are preceded by a backslash; backspace, form feed, newline,
// carriage return and tab become \b, \f, \n, \r, \t; other bytes below 32 become \u00XX (lower-case
// hexadecimal); every other byte, '/' and bytes of 128 and above included, is copied. A null text
// is the empty string.
std::size_t jsonStringSize(const char *text) noexcept;

// Writes that string at out, which has room for jsonStringSize(text) bytes; returns its end (no
// terminator is written).
char *putJsonString(char *out, const char *text) noexcept;

// Releases memory that the engine allocated (printed text, nodes) through its release function;
// null is ignored.
void jsonRelease(void *p) noexcept;

} // namespace vek::detail
