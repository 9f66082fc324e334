// The first bytes of a .npy file, for writers that handle the file themselves.
#pragma once

#include <string>

#include "vekNumPy.h"

namespace vek::detail {

// Magic, version 1.0, header length and the padded header text of a file holding header's
// elements: the data follow directly.
std::string numPyPreamble(const vekNumPyHeader *header);

} // namespace vek::detail
