#include "vekRegex.h"

#include <cerrno>
#include <cstdarg>

#include <regex.h>

#include "core/detail/format.hpp"
#include "vekDialog.h"

namespace {

// Frees the compiled expression on every way out of the match.
struct CompiledRegex {
    regex_t re{};
    bool compiled = false;
    ~CompiledRegex() {
        if (compiled) regfree(&re);
    }
};

} // namespace

extern "C" bool vekRegexMatch(const char *str, const char *regex_format, ...) {
    if (str == nullptr) vekError("String is NULL", "vekRegexMatch");
    if (regex_format == nullptr) vekError("Regular Expression is NULL", "vekRegexMatch");
    vek::detail::PathBuffer expr;
    VEK_FORMAT_PATH(expr, "vekRegexMatch", regex_format);

    // The matcher's lack of memory is the library's allocation error: a refusal or a failed match
    // would pass for a fault of the expression or of the string. regcomp says REG_ESPACE; glibc's
    // regexec gives no match for any failure, so errno, cleared before it, tells.
    CompiledRegex regex;
    const int status = regcomp(&regex.re, expr.c_str(), REG_EXTENDED | REG_NOSUB);
    if (status == REG_ESPACE) vekError("Cannot allocate memory space", "vekRegexMatch");
    if (status != 0) {
        char reason[VEK_STR_DEFAULT_SIZE];
        regerror(status, &regex.re, reason, sizeof reason);
        vekError("Regex Compilation Failed: \"%s\"\nVEK_ERROR: %s", "vekRegexMatch", expr.c_str(), reason);
    }
    regex.compiled = true;
    errno = 0;
    const int matched = regexec(&regex.re, str, 0, nullptr, 0);
    if (matched == REG_ESPACE || (matched != 0 && errno == ENOMEM)) {
        vekError("Cannot allocate memory space", "vekRegexMatch");
    }
    return matched == 0;
}
