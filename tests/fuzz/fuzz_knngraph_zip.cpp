// The kNN-graph file as a whole (its data set and info.json), read in place: any byte string is
// refused or reads as a graph that classifies its own data set and is written and read back.
// Nothing is left in the temporary directory either way.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/archive_fuzz.hpp"
#include "vekClustering.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [g, back] = vek::fuzz::readAndWriteBack<vekKnnGraph>(
        data, size, [](const char *path) { return vekReadKnnGraph("%s", path); },
        [](const vekKnnGraph *g, const char *path) {
            // Radii and weights that are not finite are written as null, which the reader refuses.
            bool written = false;
            vek::fuzz::guarded([&] {
                vekWriteKnnGraph(g, "%s", path);
                written = true;
            });
            for (int i = 0; written && i < g->nnodes; i++)
                written = std::isfinite(g->node[i].maxarcw) && std::isfinite(g->node[i].predWeight);
            return written;
        });
    if (g == nullptr) return 0;
    vekDataSet *T = vekCopyDataSet(g->Z, true);
    vekUnsupClassify(g, T);
    vekDestroyDataSet(&T);
    if (back != nullptr) {
        if (back->nnodes != g->nnodes || back->k != g->k || back->kmax != g->kmax) std::abort();
        vekDestroyDataSet(&back->Z);
        vekDestroyKnnGraph(&back);
    }
    vekDataSet *Z = g->Z;
    vekDestroyKnnGraph(&g);
    vekDestroyDataSet(&Z);
    return 0;
}
