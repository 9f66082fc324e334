/* Strings: formatted copies, concatenation, prefix and suffix tests, trimming, splitting, case
 * conversion and substring replacement.
 *
 * Strings are NUL-terminated byte strings. Every function that returns a string returns a new
 * buffer owned by the caller, released with free(); the trimming functions work in place. Failures
 * (null arguments where a string is required) are fatal errors. */
#ifndef VEK_STRING_H
#define VEK_STRING_H

#include "vekDefs.h"
#include "vekSList.h"

VEK_BEGIN_DECLS

/* The printf-style text, in a buffer of its exact length plus the terminator. Text longer than
 * VEK_STR_DEFAULT_SIZE - 1 characters is a fatal error rather than a silently cut copy. */
VEK_API char *vekCopyString(const char *format, ...) VEK_PRINTF(1, 2);

/* The n strings that follow joined with nothing between them; n < 1 is a fatal error. */
VEK_API char *vekConcatStrings(int n, ...);

/* True when the strings are equal byte for byte; a null string is a fatal error. */
VEK_API bool vekCompareStrings(const char *str1, const char *str2);

/* True when str begins with prefix (an empty prefix always matches) / ends with suffix; a null
 * argument is a fatal error. */
VEK_API bool vekStartsWith(const char *str, const char *prefix);
VEK_API bool vekEndsWith(const char *str, const char *suffix);

/* A copy of str without the prefix / suffix when it is non-empty and present, else a plain copy;
 * a null argument is a fatal error. */
VEK_API char *vekRemovePrefix(const char *str, const char *prefix);
VEK_API char *vekRemoveSuffix(const char *str, const char *suffix);

/* Remove in place every trailing (RightTrim) or leading (LeftTrim) occurrence of c; vekTrim does
 * both. str must be a writable, non-null string. */
VEK_API void vekRightTrim(char *str, char c);
VEK_API void vekLeftTrim(char *str, char c);
VEK_API void vekTrim(char *str, char c);

/* The pieces of str between occurrences of delimiter, in order, as a new list owned by the caller
 * (release it with vekDestroySList). Empty pieces are kept: k occurrences give k + 1 pieces. A null
 * string, a null delimiter or an empty delimiter is a fatal error. */
VEK_API vekSList *vekSplitString(const char *str, const char *delimiter);

/* A copy of one piece of the split of str by delimiter: position 0 is the first piece, -1 the
 * last. A position outside the pieces or an empty delimiter is a fatal error. */
VEK_API char *vekSplitStringAt(const char *str, const char *delimiter, long position);

/* A copy of str with every byte mapped by toupper / tolower; a null string is a fatal error. */
VEK_API char *vekUpperString(const char *str);
VEK_API char *vekLowerString(const char *str);

/* A copy of str with every occurrence of old_sub replaced by new_sub (occurrences found left to
 * right without overlap). A null argument or an empty old_sub is a fatal error. */
VEK_API char *vekReplaceString(const char *str, const char *old_sub, const char *new_sub);

VEK_END_DECLS

#endif
