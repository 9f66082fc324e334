// The JPEG reader behind vekReadImageJPEG, with the number of threads it decodes greyscale files
// on made explicit, so that the paths can be checked against each other.
#pragma once

#include "vekImage.h"

namespace vek::detail {

// The image of the JPEG file at `path`, as vekReadImageJPEG reads it. A greyscale file is read on
// up to `greyThreads` threads (a sequential one in up to three bands, each decoded on a thread of its
// own; a progressive one decoded on one thread while a second widens its rows), on one thread when
// it is 1, and by the library's thread-count rule when it is 0 or less. The image, messages and
// errors do not depend on it.
vekImage *readJpeg(const char *path, int greyThreads);

} // namespace vek::detail
