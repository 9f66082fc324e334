// The binary form of an adjacency relation (the count, then dx, dy, dz and dt as int32), read and
// written at a stream's position. The relation file is this form alone; the kernel-bank file
// embeds it, so both read it with the same messages under their own function names.
#pragma once

#include <cstdio>

#include "vekAdjacency.h"

namespace vek::detail {

// The four arrays of a relation of n displacements, read from the stream's position. An array the
// stream cannot fill stops with "Error when reading the dx array" (dy, dz, dt likewise) under
// `function`; nothing is allocated for an array before the stream is known to hold it. The caller
// owns the result.
vekAdjRel *readAdjRelArrays(std::FILE *fp, int n, const char *function);

// Writes A->n, then the four arrays. Null when every write was whole; otherwise what fell short,
// "Error when writing adjacency size" or "Error when writing dx array" (dy, dz, dt likewise), for a
// writer on a caller's stream to report (a writer by name reports its file instead).
const char *writeAdjRelBinary(const vekAdjRel *A, std::FILE *fp);

} // namespace vek::detail
