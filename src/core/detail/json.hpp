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
// engine's allocator refused a node or a string; tooDeep when errorAt opens an array or object
// nested deeper than VEK_JSON_MAX_DEPTH, endInString when errorAt is the end of the text met
// inside a string (a key or value, or one of its escapes). The process-wide error position is
// left alone.
struct JsonParsed {
    vekJson *tree = nullptr;
    const char *errorAt = nullptr;
    bool noMemory = false;
    bool tooDeep = false;
    bool endInString = false;
};
JsonParsed jsonParse(const char *text, const char **parseEnd = nullptr, bool requireEnd = false) noexcept;

// Whether two member keys are equal when letter case is ignored (ASCII, byte by byte), as
// vekJsonGetObjectItem compares them; a null key equals only a null key.
bool jsonSameKey(const char *a, const char *b) noexcept;

// The tree of the length bytes of text (a NUL among them ends the text the parser sees); a text
// that does not parse stops under `function` with "JSON Error before: [%s]\n" (the text from the
// error position on), followed by the cause where it is known: "nesting deeper than N" (N is
// VEK_JSON_MAX_DEPTH), or "NUL byte inside a JSON string" for one before the end of the length
// bytes. An allocation the engine could not make is "Cannot allocate memory space", not the
// text's fault.
vekJson *parsedJson(const char *text, std::size_t length, const char *function);

// The tree of the file at path, read whole, as parsedJson gives it.
vekJson *readJsonFile(const char *path, const char *function);

// Releases memory that the engine allocated (printed text, nodes) through its release function;
// null is ignored.
void jsonRelease(void *p) noexcept;

} // namespace vek::detail
