// Images that an operator leaves behind only to help inspect a run ("tmp/..." in the working
// directory). They are a convenience: failing to write one must not cost the caller its result.
#pragma once

#include "vekImage.h"

namespace vek::detail {

// Writes img to path (format by extension, the missing directory made) as vekWriteImageByExt
// does. Any failure, before or after the file opened, warns under `function` ("Cannot write file
// <path> (<reason>)", then ": <consequence>" when one is given) and returns false; the caller goes
// on. The path is left as the write by name leaves it: the old file whole, or no file (a file
// written in place, a device or a file with other links, keeps what reached it).
bool writeDebugImage(const vekImage *img, const char *path, const char *function, const char *consequence = nullptr);

// writeDebugImage for a path that several workers (or host threads) write at once: one writer at a
// time, so that the file holds one whole image, the last one written, also where it is written in
// place (a link, a file with other links). The turn is the library's lock of shared debug images
// (forks.hpp), held across the write: a fork never waits for it, and a child frees it. A call on a
// thread that holds the turn already (from a signal handler that interrupted its write) writes
// without it: the interrupted write cannot go on before this one ends.
bool writeSharedDebugImage(const vekImage *img, const char *path, const char *function);

} // namespace vek::detail
