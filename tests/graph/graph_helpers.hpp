// Owners shared by the image-graph tests.
#pragma once

#include <memory>

#include "image/mimage_owner.hpp"
#include "vekFImage.h"
#include "vekIGraph.h"
#include "vekMImage.h"

namespace vek::test {

// The library call takes the address of a pointer, so the deleter passes its own by-value copy;
// the owner's stored pointer is untouched.
struct GraphDel {
    void operator()(vekIGraph *g) const { vekDestroyIGraph(&g); }
};
struct FImageDel {
    void operator()(vekFImage *m) const { vekDestroyFImage(&m); }
};
using Graph = std::unique_ptr<vekIGraph, GraphDel>;
using FImage = std::unique_ptr<vekFImage, FImageDel>;

} // namespace vek::test
