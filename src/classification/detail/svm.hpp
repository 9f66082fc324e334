// Internals shared by the SVM front end and its model file.
#pragma once

#include <libsvm/svm.h>

#include "core/detail/checks.hpp"
#include "vekSVM.h"

namespace vek::detail::svm {

// Whether the machine's record can be used: its parameters, and its model slots where it claims
// some. "SVM is NULL" / "SVM is inconsistent: ..." under `function`.
inline void requireMachine(const vekSVM *svm, const char *function) {
    if (svm == nullptr) vekError("SVM is NULL", function);
    if (svm->params == nullptr) vekError("SVM is inconsistent: no parameters", function);
    if (svm->nmodels < 0) vekError("SVM is inconsistent: %d models", function, svm->nmodels);
    if (svm->nmodels > 0 && svm->model == nullptr)
        vekError("SVM is inconsistent: %d models without their array", function, svm->nmodels);
}

// Decision functions of a libsvm classification model with nr_class classes.
inline int decisionCount(const svm_model *m) { return m->nr_class > 1 ? m->nr_class * (m->nr_class - 1) / 2 : 0; }

} // namespace vek::detail::svm
