// Internal pieces of FLIM extraction shared by the topic files and their tests: the text files of a
// model's parameter directory, the memory estimate behind the batch size, and the set-level
// extraction with the free-memory source given explicitly.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "vekFLIM.h"

namespace vek::detail {

using FLIMArchPtr = Owned<vekFLIMArch, vekDestroyFLIMArch>;

// Biased mode: while USE_BIAS is in the environment (whatever its value), training writes a bias per
// kernel and extraction reads it back.
inline bool biasedMode() { return std::getenv("USE_BIAS") != nullptr; }

// printf-style text of any length (file names are never cut to a buffer).
std::string textf(const char *format, ...) VEK_PRINTF(1, 2);

// Reads n values written as "%f" (any white space between them) from `path` into out; a file that
// cannot be opened is "Cannot open file %s", fewer values "Could not read %d values from %s", both
// under `function`.
void readFloatValues(const std::string &path, float *out, int n, const char *function);

// A count ("%d") followed by that many values ("%f" or "%d"), read without trusting the count:
// storage grows with the values actually read. *count receives the count. Released with free().
float *readCountedFloats(const std::string &path, int *count, const char *function);
int *readCountedInts(const std::string &path, int *count, const char *function);

// The largest per-layer memory estimate in MiB (0 without layers): for layer l with kernel
// kx * ky * kz taps (kz 0 counts as 1), K output channels and stride s over N voxels of C bands,
// kx ky kz C K 2^-17 + N K 2^-17 + I, where I starts at N C 2^-17 and becomes N K 2^-17 / s, N
// becoming N / s (integer) and C becoming K.
double flimLayerEstimate(const vekFLIMArch *arch, long nvoxels, int nbands);

// Images per batch for freeMiB mebibytes: max(1, floor(0.85 freeMiB / M)), INT_MAX when M is 0.
int flimBatchSize(const vekFLIMArch *arch, long nvoxels, int nbands, double freeMiB);

// vekFLIMBatchSizeCPU with the available memory read from a file laid out as /proc/meminfo.
int flimBatchSizeFrom(const vekFLIMArch *arch, int nvoxels, int nbands, const char *meminfo);

// The set-level extraction of the whole network (fromLayer 0) or of the one-layer architecture
// with the parameter files of layer number fromLayer, the free memory read from `meminfo`.
void flimExtract(const char *orig_dir, const char *image_list, const vekFLIMArch *arch, const char *param_dir,
                 int fromLayer, const char *feat_dir, const char *object_dir, const char *meminfo,
                 const char *function);

} // namespace vek::detail
