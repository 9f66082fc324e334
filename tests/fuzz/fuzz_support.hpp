// Shared by the fuzz targets: readers take paths, so each input is written to a private temporary
// file; fatal errors (the library's answer to a malformed file) are caught through the test seam.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/detail/fatal.hpp"

namespace vek::fuzz {

struct Rejected {};

// Whether the target runs under the replay driver of `make test` rather than under libFuzzer. A
// description's sizes are requests, not file contents, and a well-formed one may ask for as much
// memory as the machine has: while fuzzing, targets leave out inputs whose sizes could make that
// legitimately, but the replay runs every kept input (small networks, and refused ones).
[[gnu::weak]] bool replaying() { return false; }

// Whether every number written in the input is at most `limit`, leaving out those for which
// exempt(i) holds, i being the position of the number's first digit: how the targets of network
// descriptions keep, while fuzzing, to inputs that cannot describe a large network.
template <typename Exempt>
bool numbersAtMost(const uint8_t *data, size_t size, long limit, Exempt &&exempt) {
    long value = 0;
    bool digits = false, exempted = false;
    for (size_t i = 0; i < size; i++) {
        if (data[i] >= '0' && data[i] <= '9') {
            if (!digits) exempted = exempt(i);
            // Held at limit + 1 once past the limit, so that no run of digits overflows it.
            value = std::min(digits ? value * 10 + (data[i] - '0') : long{data[i] - '0'}, limit + 1);
            digits = true;
            if (value > limit && !exempted) return false;
        } else {
            digits = false;
        }
    }
    return true;
}

inline bool numbersAtMost(const uint8_t *data, size_t size, long limit) {
    return numbersAtMost(data, size, limit, [](size_t) { return false; });
}

inline void throwOnFatal(const char *, const char *) { throw Rejected{}; }

// A temporary file holding the input, removed when it goes out of scope.
class TempInput {
  public:
    TempInput(const uint8_t *data, size_t size, const char *suffix) {
        path_ = std::string("/tmp/vek-fuzz-XXXXXX") + suffix;
        int fd = mkstemps(path_.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
        if (fd < 0) std::abort();
        size_t off = 0;
        while (off < size) {
            ssize_t w = write(fd, data + off, size - off);
            if (w <= 0) std::abort();
            off += static_cast<size_t>(w);
        }
        close(fd);
    }
    ~TempInput() { std::remove(path_.c_str()); }
    TempInput(const TempInput &) = delete;
    TempInput &operator=(const TempInput &) = delete;
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// Runs f with fatal errors turned into a caught exception; a malformed input may be rejected, but
// must never crash, hang or allocate without bound.
template <typename F>
void guarded(F &&f) {
    vek::detail::setFatalHook(&throwOnFatal);
    try {
        f();
    } catch (const Rejected &) {
    }
    vek::detail::setFatalHook(nullptr);
}

} // namespace vek::fuzz
