// Thresholds for OpenMP parallel loops.
#pragma once

namespace vek::detail {

// Below this many elements a loop runs on the calling thread: starting the team costs more than
// the work.
inline constexpr int kParallelThreshold = 1 << 15;

} // namespace vek::detail
