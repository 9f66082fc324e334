// Huge-page advice for a new buffer that a team of workers fills at once.
#pragma once

#include <cstddef>

#include "core/detail/memory.hpp"

namespace vek::detail {

// preferHugePages for a buffer that `threads` workers fill at once, each its own stretch, given
// only when every stretch spans at least four huge pages (8 MiB). With a few huge pages per worker
// the faults the advice saves are few, and workers faulting fresh 2 MiB blocks at the same time
// wait on each other. On an 8-core virtual machine busy with other work, with fresh output on
// every call, a dilation whose 8 workers filled 16 MiB took a median of 36 ms with the advice and
// 19 ms without it (4 workers: 22 and 25 ms, with calls stalled for 100-300 ms under the advice;
// 2 workers: 14 and 16 ms), while one thread filling it gained from it (8.6 against 12.1 ms).
inline void preferHugePagesShared(void *buf, std::size_t bytes, int threads) noexcept {
    constexpr std::size_t kShare = std::size_t{8} << 20;
    if (bytes / static_cast<std::size_t>(threads > 1 ? threads : 1) >= kShare) preferHugePages(buf, bytes);
}

} // namespace vek::detail
