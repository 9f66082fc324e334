// Entry checks of the data-set records (data sets and sampling plans); the machinery and its
// messages are those of core/detail/checks.hpp.
#pragma once

#include "core/detail/checks.hpp"
#include "vekDataSet.h"

namespace vek::detail {

// The samples in use are there, and the feature matrix, when there is one, holds its values.
template <>
struct RecordCheck<vekDataSet> {
    static bool problem(const vekDataSet *Z, Why &why) {
        if (Z->nsamples < 0 || Z->nfeats < 0 || (Z->nsamples > 0 && Z->sample == nullptr))
            return why("%d samples of %d features without their records", Z->nsamples, Z->nfeats);
        return Z->data != nullptr && matrixProblem(Z->data, why);
    }
};

// A sampling plan: a row of marks per iteration wherever there are samples.
template <>
struct RecordCheck<vekSampler> {
    static bool problem(const vekSampler *s, Why &why) {
        if (s->niters < 0 || s->nsamples < 0 || (s->niters > 0 && s->status == nullptr))
            return why("%d iterations of %d samples without their marks", s->niters, s->nsamples);
        for (int i = 0; s->nsamples > 0 && i < s->niters; i++) {
            if (s->status[i] == nullptr) return why("iteration %d has no marks", i);
        }
        return false;
    }
};

VEK_REQUIRE_RECORD(DataSet, vekDataSet, "Dataset")
VEK_REQUIRE_RECORD(Sampler, vekSampler, "Sampler")

} // namespace vek::detail
