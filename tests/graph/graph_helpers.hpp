// Owners shared by the image-graph tests.
#pragma once

#include <memory>

#include "vekFImage.h"
#include "vekIGraph.h"
#include "vekMImage.h"

namespace vek::test {

struct GraphDel {
    void operator()(vekIGraph *g) const { vekDestroyIGraph(&g); }
};
struct MImageDel {
    void operator()(vekMImage *m) const { vekDestroyMImage(&m); }
};
struct FImageDel {
    void operator()(vekFImage *m) const { vekDestroyFImage(&m); }
};
using Graph = std::unique_ptr<vekIGraph, GraphDel>;
using MImage = std::unique_ptr<vekMImage, MImageDel>;
using FImage = std::unique_ptr<vekFImage, FImageDel>;

} // namespace vek::test
