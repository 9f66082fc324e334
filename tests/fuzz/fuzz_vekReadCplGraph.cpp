// The complete-graph file's info.data member, read over a small fixed data set: the first input byte
// says which of its 8 samples are marked VEK_TRAIN (the graph's nodes), the rest is the member. Any
// byte string either reads as a graph that classifies without reading outside its arrays, or is
// refused; a graph that reads holds exactly the member's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classification/detail/graphfile.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"
#include "vekClassification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    vekDataSet *Z = vekCreateDataSet(8, 2);
    Z->nclasses = 2;
    for (int i = 0; i < 8; i++) {
        Z->sample[i].feat[0] = static_cast<float>(i % 3);
        Z->sample[i].feat[1] = static_cast<float>(i / 3);
        Z->sample[i].truelabel = 1 + i % 2;
        Z->sample[i].status = ((data[0] >> i) & 1) ? VEK_TRAIN : VEK_TEST;
    }
    vekCplGraph *g = nullptr;
    // The member as a stream, as the reader takes it from the archive (an empty one as /dev/null: a
    // memory stream cannot be empty).
    std::FILE *info =
        size > 1 ? fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb") : std::fopen("/dev/null", "rb");
    if (info == nullptr) std::abort();
    vek::fuzz::guarded([&] { g = vek::detail::cpl::readGraphInfo(Z, info, "fuzz.zip"); });
    std::fclose(info);
    if (g != nullptr) {
        const auto n = static_cast<std::size_t>(g->nnodes);
        if (size - 1 != 20 * n || std::memcmp(data + 1, g->node, 12 * n) != 0 ||
            std::memcmp(data + 1 + 12 * n, g->pathval, 4 * n) != 0 ||
            std::memcmp(data + 1 + 16 * n, g->ordered_nodes, 4 * n) != 0)
            std::abort();
        for (int i = 0; i < 8; i++) Z->sample[i].status |= VEK_TEST;
        vekClassify(g, Z);
        vekDestroyCplGraph(&g);
    }
    vekDestroyDataSet(&Z);
    return 0;
}
