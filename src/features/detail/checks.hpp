// Entry checks of the feature-learning records (FLIM architectures); the machinery and its
// messages are those of core/detail/checks.hpp.
#pragma once

#include "core/detail/checks.hpp"
#include "vekFLIM.h"

namespace vek::detail {

// A FLIM architecture: its layers wherever it has some.
template <>
struct RecordCheck<vekFLIMArch> {
    static bool problem(const vekFLIMArch *arch, Why &why) {
        if (withoutArray(arch->nlayers, arch->layer))
            return why("%d layers without their records", arch->nlayers);
        return false;
    }
};

} // namespace vek::detail
