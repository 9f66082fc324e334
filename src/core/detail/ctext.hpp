// Numbers in text as the C locale writes and reads them, whatever locale the host process set.
//
// The C library formats and parses floating-point numbers with the decimal point of the locale
// (setlocale, or uselocale on the calling thread): a host that set a comma-decimal locale would
// otherwise get "1,500000" in the library's files and read "1.5" back as 1. These functions are
// their printf, fprintf, fscanf, sscanf, strtod and strtof counterparts with the same arguments
// and results, as those behave in the C locale: the same bytes out, the same texts accepted (white
// space, signs, hexadecimal floats, inf and nan, the same end). They never change the process's
// locale, not even for a moment: formatting and scanning switch the calling thread alone to the C
// locale (uselocale) and switch it back before they return; parsing takes the locale as an
// argument. Every floating-point number the library formats or parses goes through them
// (tests/check_locale_calls.sh fails on any other).
#pragma once

#include <locale.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "vekDefs.h"

#define VEK_SCANF(FMT, ARGS) __attribute__((format(scanf, FMT, ARGS)))

namespace vek::detail {

// snprintf and vsnprintf.
int formatC(char *buf, std::size_t size, const char *format, ...) VEK_PRINTF(3, 4);
int vformatC(char *buf, std::size_t size, const char *format, va_list ap);

// fprintf and vfprintf (printf is printC(stdout, ...)).
int printC(std::FILE *fp, const char *format, ...) VEK_PRINTF(2, 3);
int vprintC(std::FILE *fp, const char *format, va_list ap);

// fscanf and sscanf.
int scanC(std::FILE *fp, const char *format, ...) VEK_SCANF(2, 3);
int scanTextC(const char *text, const char *format, ...) VEK_SCANF(2, 3);

// strtod and strtof; `end`, when not null, receives the end of the number as theirs does.
double parseDouble(const char *text, char **end = nullptr);
float parseFloat(const char *text, char **end = nullptr);

// While alive, the calling thread formats and scans in the C locale; its own locale (a locale of
// its own, or the process's) comes back when it ends. Other threads never see the switch. The
// functions above use it; so does code that lets a library format numbers for it (libsvm's
// training log).
class InCLocale {
  public:
    InCLocale();
    ~InCLocale();
    InCLocale(const InCLocale &) = delete;
    InCLocale &operator=(const InCLocale &) = delete;

  private:
    locale_t c_;
    locale_t previous_;
};

} // namespace vek::detail
