/*
 * Provides C-callable helpers that copy, join, compare, trim, split, change case and replace
 * within null-terminated strings. Apart from the trims, which edit the caller's buffer in place,
 * the functions that produce text return newly allocated memory that the caller must release.
 * Splitting goes through one shared routine that builds a list of pieces, and the positional
 * variant picks from that list and destroys it. Argument checks end in vekError, and the code
 * after them relies on it not returning.
 */
#include "vekString.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/strings.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

void requireNonNull(const void *p, const char *message, const char *function) {
    // The message travels as an argument to "%s", so a percent sign in it is not read as a
    // conversion.
    if (p == nullptr) vekError("%s", function, message);
}

// Checks shared by the functions that split: an empty delimiter would match everywhere without
// ever advancing, so it is refused instead of looping forever.
void checkSplitArgs(const char *str, const char *delimiter, const char *function) {
    requireNonNull(str, "String to be splitted is NULL", function);
    requireNonNull(delimiter, "Delimiter is NULL", function);
    if (delimiter[0] == '\0') vekError("Delimiter is empty", function);
}

// N non-overlapping delimiters yield N + 1 pieces, empty ones included: "a,,b" on "," gives "a",
// "" and "b", and an empty input gives one empty piece.
vekSList *split(const char *str, const char *delimiter, const char *function) {
    checkSplitArgs(str, delimiter, function);
    const std::size_t dlen = std::strlen(delimiter);
    vekSList *pieces = vekCreateSList();
    const char *start = str;
    for (const char *hit = std::strstr(start, delimiter); hit != nullptr; hit = std::strstr(start, delimiter)) {
        // This temporary copy is freed at the end of each pass, so the list has to keep its own
        // copy of the text.
        Buffer<char> piece(copyString(start, static_cast<std::size_t>(hit - start), function));
        vekInsertSListIntoTail(pieces, piece.get());
        start = hit + dlen;
    }
    vekInsertSListIntoTail(pieces, start);
    return pieces;
}

char *mapCase(const char *str, bool upper, const char *function) {
    requireNonNull(str, "Input string is NULL", function);
    char *out = copyString(str, function);
    for (char *p = out; *p != '\0'; p++) {
        // Going through unsigned char keeps bytes above 127 non-negative; toupper and tolower are
        // undefined for negative values other than EOF.
        const int c = static_cast<unsigned char>(*p);
        *p = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

char *vekCopyString(const char *format, ...) {
    PathBuffer text;
    VEK_FORMAT_PATH(text, "vekCopyString", format);
    return copyString(text.c_str(), "vekCopyString");
}

char *vekConcatStrings(int n, ...) {
    if (n < 1) vekError("Number of Strings to be concatenated is <= 0", "vekConcatStrings");
    va_list ap;
    va_start(ap, n);
    // The arguments are read twice, once to measure and once to copy, and a consumed va_list
    // cannot be rewound, hence the second one.
    va_list again;
    va_copy(again, ap);
    // Starts at 1 for the terminator, which the copy loop does not write: it relies on allocArray
    // returning zeroed memory. "ab" and "c" need 4 bytes.
    std::size_t total = 1;
    for (int i = 0; i < n; i++) total += std::strlen(va_arg(ap, const char *));
    va_end(ap);
    char *out = allocArray<char>(total, "vekConcatStrings");
    char *end = out;
    for (int i = 0; i < n; i++) {
        const char *s = va_arg(again, const char *);
        const std::size_t len = std::strlen(s);
        std::memcpy(end, s, len);
        end += len;
    }
    va_end(again);
    return out;
}

bool vekCompareStrings(const char *str1, const char *str2) {
    requireNonNull(str1, "First String is NULL", "vekCompareStrings");
    requireNonNull(str2, "Second String is NULL", "vekCompareStrings");
    return std::strcmp(str1, str2) == 0;
}

bool vekStartsWith(const char *str, const char *prefix) {
    requireNonNull(str, "String is NULL", "vekStartsWith");
    requireNonNull(prefix, "Prefix is NULL", "vekStartsWith");
    return std::strncmp(str, prefix, std::strlen(prefix)) == 0;
}

bool vekEndsWith(const char *str, const char *suffix) {
    requireNonNull(str, "String is NULL", "vekEndsWith");
    requireNonNull(suffix, "Suffix is NULL", "vekEndsWith");
    const std::size_t len = std::strlen(str), slen = std::strlen(suffix);
    // The length test must come first, since len - slen would wrap around for a suffix longer than
    // the string.
    return slen <= len && std::memcmp(str + len - slen, suffix, slen) == 0;
}

char *vekRemovePrefix(const char *str, const char *prefix) {
    requireNonNull(str, "String is NULL", "vekRemovePrefix");
    requireNonNull(prefix, "Prefix is NULL", "vekRemovePrefix");
    const std::size_t plen = std::strlen(prefix);
    const bool strip = plen > 0 && std::strncmp(str, prefix, plen) == 0;
    return copyString(strip ? str + plen : str, "vekRemovePrefix");
}

char *vekRemoveSuffix(const char *str, const char *suffix) {
    requireNonNull(str, "String is NULL", "vekRemoveSuffix");
    requireNonNull(suffix, "Suffix is NULL", "vekRemoveSuffix");
    const std::size_t len = std::strlen(str), slen = std::strlen(suffix);
    const bool strip = slen > 0 && slen <= len && std::memcmp(str + len - slen, suffix, slen) == 0;
    return copyString(str, strip ? len - slen : len, "vekRemoveSuffix");
}

void vekRightTrim(char *str, char c) {
    std::size_t len = std::strlen(str);
    while (len > 0 && str[len - 1] == c) len--;
    str[len] = '\0';
}

void vekLeftTrim(char *str, char c) {
    // A '\0' trim character must stop here, or the loop below would count the terminator and run
    // past the end.
    if (str[0] != c || c == '\0') return;
    std::size_t run = 0;
    while (str[run] == c) run++;
    // Source and destination overlap, so memmove is required; the + 1 carries the terminator
    // along.
    std::memmove(str, str + run, std::strlen(str + run) + 1);
}

void vekTrim(char *str, char c) {
    vekRightTrim(str, c);
    vekLeftTrim(str, c);
}

vekSList *vekSplitString(const char *str, const char *delimiter) { return split(str, delimiter, "vekSplitString"); }

char *vekSplitStringAt(const char *str, const char *delimiter, long position) {
    vekSList *pieces = split(str, delimiter, "vekSplitStringAt");
    // Saved because the error branches destroy the list before they report its size.
    const long count = pieces->n;
    if (position >= 0 && position >= count) {
        vekDestroySList(&pieces);
        vekError("Invalid Position %ld\n-> Position Index must be < %ld\n", "vekSplitStringAt", position, count);
    }
    if (position < 0 && position < -count) {
        vekDestroySList(&pieces);
        vekError("Invalid Negative Position %ld\n-> Negative Position Index must be >= %ld\n", "vekSplitStringAt",
                 position, -count);
    }
    // Negative positions count from the end: with 3 pieces, -1 becomes index 2 and -3 becomes
    // index 0.
    const long index = position >= 0 ? position : count + position;
    const vekSListNode *node = pieces->head;
    for (long i = 0; i < index; i++) node = node->next;
    // The node's text goes away with the list, so it is copied first.
    char *piece = copyString(node->elem, "vekSplitStringAt");
    vekDestroySList(&pieces);
    return piece;
}

char *vekUpperString(const char *str) { return mapCase(str, true, "vekUpperString"); }

char *vekLowerString(const char *str) { return mapCase(str, false, "vekLowerString"); }

char *vekReplaceString(const char *str, const char *old_sub, const char *new_sub) {
    requireNonNull(str, "String is NULL", "vekReplaceString");
    requireNonNull(old_sub, "Old Substring is NULL", "vekReplaceString");
    requireNonNull(new_sub, "New Substring is NULL", "vekReplaceString");
    // An empty old substring occurs everywhere and never advances the search.
    if (old_sub[0] == '\0') vekError("Old Substring is empty", "vekReplaceString");
    const std::size_t olen = std::strlen(old_sub), nlen = std::strlen(new_sub);
    std::size_t hits = 0;
    for (const char *p = std::strstr(str, old_sub); p != nullptr; p = std::strstr(p + olen, old_sub)) hits++;
    const std::size_t len = std::strlen(str);
    // Hits do not overlap, so len - hits * olen cannot drop below zero. Replacing "-" by "::" in
    // "a-b-c" takes 5 - 2 + 4 + 1 = 8 bytes, the last being the terminator left from allocation.
    char *out = allocArray<char>(len - hits * olen + hits * nlen + 1, "vekReplaceString");
    char *end = out;
    const char *start = str;
    for (const char *hit = std::strstr(start, old_sub); hit != nullptr; hit = std::strstr(start, old_sub)) {
        const std::size_t keep = static_cast<std::size_t>(hit - start);
        std::memcpy(end, start, keep);
        std::memcpy(end + keep, new_sub, nlen);
        end += keep + nlen;
        start = hit + olen;
    }
    std::memcpy(end, start, std::strlen(start));
    return out;
}

} // extern "C"
