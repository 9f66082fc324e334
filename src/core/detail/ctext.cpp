#include "core/detail/ctext.hpp"

#include <locale.h>

#include <cstdlib>

#include "core/detail/fatal.hpp"

namespace vek::detail {

namespace {

// The C locale as an object. glibc hands out its own static object for this request, allocating
// nothing (and its freelocale leaves that object alone); elsewhere the object is released after
// each use, so that nothing is kept between calls either way.
locale_t newCLocale() {
    const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c == static_cast<locale_t>(nullptr)) fatal("vekCLocale", "Cannot allocate memory space");
    return c;
}

class CLocale {
  public:
    CLocale() : locale_(newCLocale()) {}
    ~CLocale() { freelocale(locale_); }
    CLocale(const CLocale &) = delete;
    CLocale &operator=(const CLocale &) = delete;
    locale_t get() const noexcept { return locale_; }

  private:
    locale_t locale_;
};

} // namespace

InCLocale::InCLocale() : c_(newCLocale()), previous_(uselocale(c_)) {}

InCLocale::~InCLocale() {
    uselocale(previous_);
    freelocale(c_);
}

int vformatC(char *buf, std::size_t size, const char *format, va_list ap) {
    InCLocale c;
    return std::vsnprintf(buf, size, format, ap);
}

int formatC(char *buf, std::size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vformatC(buf, size, format, ap);
    va_end(ap);
    return n;
}

int vprintC(std::FILE *fp, const char *format, va_list ap) {
    InCLocale c;
    return std::vfprintf(fp, format, ap);
}

int printC(std::FILE *fp, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vprintC(fp, format, ap);
    va_end(ap);
    return n;
}

int scanC(std::FILE *fp, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n;
    {
        InCLocale c;
        n = std::vfscanf(fp, format, ap);
    }
    va_end(ap);
    return n;
}

int scanTextC(const char *text, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n;
    {
        InCLocale c;
        n = std::vsscanf(text, format, ap);
    }
    va_end(ap);
    return n;
}

double parseDouble(const char *text, char **end) {
    CLocale c;
    return strtod_l(text, end, c.get());
}

float parseFloat(const char *text, char **end) {
    CLocale c;
    return strtof_l(text, end, c.get());
}

} // namespace vek::detail
