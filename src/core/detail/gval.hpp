// Texts of generic values shared by the value printer and the dictionary printers.
#pragma once

#include <cstddef>

#include "vekDict.h"

namespace vek::detail {

// A new text (released with free()) of a scalar generic value: true/false, 'c', "string", the
// number in %ld, %lu or %lf, and null or the pointer (in double quotes when quotePointer). The
// buffer has `room` bytes, or more when a string needs them. Null, with nothing allocated, for
// containers and element-only codes.
char *scalarGValText(const vekGVal &gv, std::size_t room, bool quotePointer, const char *function);

} // namespace vek::detail
