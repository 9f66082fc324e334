// Formatting into the fixed-size buffers that printf-style paths and argument lists use.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "vekDefs.h"

namespace vek::detail {

// Formats into buf (size bytes). Text that does not fit is a fatal error reported under
// `function`: a path or command cut short would name a different file or run a different command.
void vformatChecked(char *buf, std::size_t size, const char *function, const char *format, va_list ap);

// A printf-style path formatted into its own VEK_STR_DEFAULT_SIZE buffer.
struct PathBuffer {
    char text[VEK_STR_DEFAULT_SIZE];
    const char *c_str() const noexcept { return text; }
};

} // namespace vek::detail

// Formats the variadic arguments that follow `format` in the calling function into `pathbuf`.
#define VEK_FORMAT_PATH(pathbuf, function, format)                                                          \
    do {                                                                                                    \
        va_list vek_format_ap_;                                                                             \
        va_start(vek_format_ap_, format);                                                                   \
        ::vek::detail::vformatChecked((pathbuf).text, sizeof((pathbuf).text), function, format, vek_format_ap_); \
        va_end(vek_format_ap_);                                                                             \
    } while (0)
