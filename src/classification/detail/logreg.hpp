// The logistic-regression model file below the zip layer: its two members in a directory.
#pragma once

#include "vekClassification.h"

namespace vek::detail::logreg {

// A new model from info.txt and coef.bin in dir; every size is checked against the info file (and
// the coefficient file's length) before anything is allocated. `archive` names the file in errors.
vekLogReg *readMembers(const char *dir, const char *archive);
// info.txt ("%d %d %f\n") and coef.bin (the raw matrix form) of a usable model into dir.
void writeMembers(const vekLogReg *m, const char *dir);

} // namespace vek::detail::logreg
