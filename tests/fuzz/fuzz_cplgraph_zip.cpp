// The complete-graph file as a whole (its data set and forest dump), read in place: any byte string
// is refused or reads as a graph that is written and read back with the same forest and classifies
// its own data set. Nothing is left in the temporary directory either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/archive_fuzz.hpp"
#include "vekClassification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [g, back] = vek::fuzz::readAndWriteBack<vekCplGraph>(data, size, vekReadCplGraph, vekWriteCplGraph);
    if (g == nullptr) return 0;
    const auto n = static_cast<std::size_t>(g->nnodes);
    if (back->nnodes != g->nnodes || std::memcmp(back->node, g->node, sizeof(vekCplNode) * n) != 0 ||
        std::memcmp(back->pathval, g->pathval, sizeof(float) * n) != 0 ||
        std::memcmp(back->ordered_nodes, g->ordered_nodes, sizeof(int) * n) != 0)
        std::abort();
    vekDataSet *Z = g->Z, *Zback = back->Z;
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status |= VEK_TEST;
    vekClassify(g, Z);
    vekDestroyCplGraph(&back);
    vekDestroyDataSet(&Zback);
    vekDestroyCplGraph(&g);
    vekDestroyDataSet(&Z);
    return 0;
}
