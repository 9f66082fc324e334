// Reading sized binary payloads whose sizes come from file headers, which are never trusted: a
// byte count is checked for overflow and against what the file still holds before anything is
// allocated for it.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/detail/memory.hpp"

namespace vek::detail {

// A stream closed when it goes out of scope, also when a fatal error unwinds through a test seam.
using UniqueFile = FilePtr;

// count * elemSize in *bytes, or false when the product does not fit a size_t.
inline bool byteCount(std::size_t count, std::size_t elemSize, std::size_t *bytes) noexcept {
    if (elemSize != 0 && count > static_cast<std::size_t>(-1) / elemSize) return false;
    *bytes = count * elemSize;
    return true;
}

// Reads exactly `bytes` bytes from the stream's position into a new zero-filled buffer (released
// with free(); never null, also for 0 bytes). Returns null, having allocated nothing large, when
// the stream cannot deliver them all: on a regular file the count is compared with the bytes left
// before the buffer is made; on other streams the buffer grows with the data actually received.
void *readExactly(std::FILE *fp, std::size_t bytes, const char *function);

} // namespace vek::detail
