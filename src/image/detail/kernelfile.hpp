// The kernel-bank form written at a stream's position, for the bank file and for the files that
// embed banks (the network files).
#pragma once

#include <cstdio>

#include "vekKernel.h"

namespace vek::detail {

// Writes the bank. Null when every write was whole; otherwise what fell short ("Writing error" and
// the other texts of the bank file), for a writer on a caller's stream to report: a writer by name
// reports its file instead, once its commit has seen the stream's error.
const char *writeKernelBank(const vekMMKernel *K, std::FILE *fp);

} // namespace vek::detail
