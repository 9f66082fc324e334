// Internals shared by the SVM front end and its model file.
#pragma once

#include <libsvm/svm.h>

#include <mutex>

#include "core/detail/checks.hpp"
#include "vekSVM.h"

namespace vek::detail::svm {

// libsvm's model writer and reader switch the process's locale and keep their line buffer in
// static storage: every call of either goes through this lock.
std::mutex &fileLock() noexcept;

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

// What a model text carries of the kernel's parameters: libsvm's reader leaves the others unset.
struct ModelTextKeys {
    bool degree = false, gamma = false, coef0 = false;
};

// Why the text is not a libsvm classification model as libsvm's writer lays it out (and as its
// reader can take without reading past what the text holds); empty when it is. `text` holds `n`
// characters.
bool modelTextProblem(const char *text, std::size_t n, Why &why, ModelTextKeys *keys);

} // namespace vek::detail::svm
