// Images that an operator leaves behind only to help inspect a run ("tmp/..." in the working
// directory). They are a convenience: failing to write one must not cost the caller its result.
#pragma once

#include "vekImage.h"

namespace vek::detail {

// Writes img to path (format by extension, the missing directory made) as vekWriteImageByExt
// does. Any failure, before or after the file opened, warns under `function` ("Cannot write file
// <path> (<reason>)", then ": <consequence>" when one is given), removes a half-written file and
// returns false; the caller goes on.
bool writeDebugImage(const vekImage *img, const char *path, const char *function, const char *consequence = nullptr);

} // namespace vek::detail
