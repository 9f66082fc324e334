// Shared by the JSON engine and the document layer: string escaping and number texts, so that the
// tree printer and the dictionary writer write a text byte for byte the same way and the reader
// gives every written number back, and the engine's release function.
#pragma once

#include <cstddef>

#include "core/detail/owned.hpp"
#include "vekJson.h"

namespace vek::detail {

// A tree (with the siblings that follow its root) released when its owner goes out of scope.
using JsonPtr = Owned<vekJson, vekDestroyJson>;

// Bytes of text written as a JSON string: the two quotes included, the terminator excluded. A
// double quote and a backslash are preceded by a backslash; backspace, form feed, newline,
// carriage return and tab become \b, \f, \n, \r, \t; other bytes below 32 become \u00XX (lower-case
// hexadecimal); every other byte, '/' and bytes of 128 and above included, is copied. A null text
// is the empty string.
std::size_t jsonStringSize(const char *text) noexcept;

// Writes that string at out, which has room for jsonStringSize(text) bytes; returns its end (no
// terminator is written).
char *putJsonString(char *out, const char *text) noexcept;

// The value of the JSON number text at p (the reader's grammar; correctly rounded, whatever the
// locale); *end is set after the text and *real to true when it has a fraction (left alone
// otherwise).
double jsonNumberValue(const char *p, const char **end, bool *real) noexcept;

// True when the len bytes at text are one number text whose value is v bit for bit (with asFloat,
// once narrowed to float).
bool jsonReadsBackAs(const char *text, std::size_t len, double v, bool asFloat) noexcept;

// Writes at out (room bytes, 32 are enough) the shortest number text whose value is v (with
// asFloat: the float v once narrowed), with a fraction digit when `fraction` is set ("1.0e-07",
// not "1e-07", which reads as an integer); returns its length (no terminator), 0 when it does not
// fit. v must be finite.
std::size_t jsonShortestNumber(char *out, std::size_t room, double v, bool asFloat, bool fraction = true) noexcept;

// A parse as vekJsonParseWithOpts makes it, with the reason when it made no tree: errorAt the
// offending byte of a syntax error (or the end of a text that ended early), noMemory when the
// engine's allocator refused a node or a string. The process-wide error position is left alone.
struct JsonParsed {
    vekJson *tree;
    const char *errorAt;
    bool noMemory;
};
JsonParsed jsonParse(const char *text, const char **parseEnd = nullptr, bool requireEnd = false) noexcept;

// Whether two member keys are equal when letter case is ignored (ASCII, byte by byte), as
// vekJsonGetObjectItem compares them; a null key equals only a null key.
bool jsonSameKey(const char *a, const char *b) noexcept;

// A hash of a key that keys equal under jsonSameKey share.
std::size_t jsonKeyHash(const char *key) noexcept;

// Releases memory that the engine allocated (printed text, nodes) through its release function;
// null is ignored.
void jsonRelease(void *p) noexcept;

} // namespace vek::detail
