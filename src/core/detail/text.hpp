// A text that grows in the library's allocator, for printers that build their whole output before
// handing it over (release() gives it NUL-terminated, to be freed with free()).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "vekDefs.h"
#include "vekDialog.h"

namespace vek::detail {

class Text {
  public:
    explicit Text(const char *function) : function_(function), buf_(allocArray<char>(256, function)), cap_(256) {}

    // Room for n more bytes (and a terminator) at the end of the text; commit(n) keeps them.
    char *room(std::size_t n) {
        if (n >= cap_ - len_) {
            std::size_t cap = cap_;
            while (n >= cap - len_) {
                if (cap > SIZE_MAX / 2) vekError("%s", function_, "Cannot allocate memory space");
                cap *= 2;
            }
            char *grown = allocArray<char>(cap, function_);
            std::memcpy(grown, buf_.get(), len_);
            buf_.reset(grown);
            cap_ = cap;
        }
        return buf_.get() + len_;
    }
    void commit(std::size_t n) { len_ += n; }
    void add(const char *text, std::size_t n) {
        std::memcpy(room(n), text, n);
        len_ += n;
    }
    void add(const char *text) { add(text, std::strlen(text)); }
    void add(char c) { add(&c, 1); }
    void repeat(char c, int count) {
        for (int i = 0; i < count; i++) add(c);
    }
    void addf(const char *format, ...) VEK_PRINTF(2, 3) {
        va_list ap, again;
        va_start(ap, format);
        va_copy(again, ap);
        const int n = vformatC(nullptr, 0, format, ap);
        va_end(ap);
        if (n > 0) {
            vformatC(room(static_cast<std::size_t>(n)), static_cast<std::size_t>(n) + 1, format, again);
            len_ += static_cast<std::size_t>(n);
        }
        va_end(again);
    }
    // Adds a text made elsewhere and frees it.
    void addOwned(char *text) {
        Buffer<char> owned(text);
        add(owned.get());
    }
    std::size_t size() const { return len_; }
    const char *data() const { return buf_.get(); }
    char *release() {
        *room(0) = '\0';
        return buf_.release();
    }

  private:
    const char *function_;
    Buffer<char> buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

} // namespace vek::detail
