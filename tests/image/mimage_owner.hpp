// The owner of a multiband image that a test makes, shared by the helper headers that need one.
#pragma once

#include <memory>

#include "vekMImage.h"

namespace vek::test {

struct MImageDel {
    void operator()(vekMImage *p) const { vekDestroyMImage(&p); }
};
using MImage = std::unique_ptr<vekMImage, MImageDel>;

} // namespace vek::test
