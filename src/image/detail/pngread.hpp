// The two decoders behind vekReadImagePNG, apart so that each can be checked against the other.
#pragma once

#include "vekImage.h"

namespace vek::detail {

// The image of a PNG file whose rows libpng would hand over as stored (8- or 16-bit grey, grey with
// alpha, RGB or RGB with alpha, not interlaced, without transparency chunk), decoded from the
// header libpng has read without libpng's row reader; null when the file is of another kind or
// anything in its image data is out of the ordinary, which leaves it to readPngThroughLibpng.
// Errors in the header are the reader's own.
vekImage *readPngDirect(const char *path);

// The image of a PNG file decoded by libpng with the reader's expansions.
vekImage *readPngThroughLibpng(const char *path);

} // namespace vek::detail
