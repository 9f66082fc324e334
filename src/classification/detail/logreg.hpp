// The logistic-regression model file below the file layer: its two members in a zip archive.
#pragma once

#include "core/detail/zip.hpp"
#include "vekClassification.h"

namespace vek::detail::logreg {

// A new model from the members info.txt and coef.bin; every size is checked against the info file
// (and the coefficient member's length) before anything is allocated. `archive` names the file in
// errors.
vekLogReg *readMembers(const ZipReader &zip, const char *archive);
// info.txt ("%d %d %f\n") and coef.bin (the raw matrix form) of a usable model.
void writeMembers(const vekLogReg *m, ZipWriter &zip);

} // namespace vek::detail::logreg
