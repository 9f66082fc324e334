// The first bytes of a .npy file, for writers that handle the file themselves.
#pragma once

#include <cstdio>
#include <string>

#include "core/detail/owned.hpp"
#include "vekNumPy.h"

namespace vek::detail {

using NumPyHeaderPtr = Owned<vekNumPyHeader, vekDestroyNumPyHeader>;

// Magic, version 1.0, header length and the padded header text of a file holding header's
// elements: the data follow directly.
std::string numPyPreamble(const vekNumPyHeader *header);

// The header and data of a .npy file from the stream's position, as vekReadNumPy reads them (and
// with its errors): the data in a buffer released with free(), the header in *header.
void *readNumPyStream(std::FILE *fp, vekNumPyHeader **header);

} // namespace vek::detail
