/* One-call regular-expression match (POSIX extended syntax). */
#ifndef VEK_REGEX_H
#define VEK_REGEX_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* True when the printf-style POSIX extended regular expression matches somewhere in str (it is
 * anchored only where it says so with ^ and $). A null argument, an expression longer than
 * VEK_STR_DEFAULT_SIZE - 1 characters once formatted, or one that does not compile is a fatal
 * error. */
VEK_API bool vekRegexMatch(const char *str, const char *regex_format, ...) VEK_PRINTF(2, 3);

VEK_END_DECLS

#endif
