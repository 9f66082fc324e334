#include "vekDynamicTrees.h"

#include <cstdlib>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "graph/detail/dynamicset.hpp"
#include "vekDialog.h"

using namespace vek::detail;

extern "C" {

vekDynamicSet *vekCreateDynamicSet(int dim) {
    constexpr const char *fn = "vekCreateDynamicSet";
    if (dim < 0) vekError("Cannot allocate memory space", fn);
    auto *S = allocArray<vekDynamicSet>(1, fn);
    S->mean = static_cast<double *>(std::calloc(static_cast<std::size_t>(dim > 0 ? dim : 1), sizeof(double)));
    if (S->mean == nullptr) {
        std::free(S);
        vekError("Cannot allocate memory space", fn);
    }
    S->dim = dim;
    return S;
}

void vekDestroyDynamicSet(vekDynamicSet **S) {
    if (S == nullptr || *S == nullptr) return;
    vekDestroySet(&(*S)->begin);
    std::free((*S)->mean);
    std::free(*S);
    *S = nullptr;
}

void vekInsertDynamicSet(vekDynamicSet *S, int elem, const float *feat) {
    constexpr const char *fn = "vekInsertDynamicSet";
    requireArg(S, "Dynamic set", fn);
    if (S->dim > 0) {
        requireArg(feat, "Feature vector", fn);
        requireArg(S->mean, "Dynamic set mean", fn);
    }
    auto *node = static_cast<vekSet *>(std::malloc(sizeof(vekSet)));
    if (node == nullptr) vekError("Cannot allocate memory space", fn);
    node->elem = elem;
    node->next = nullptr;
    if (S->end == nullptr) {
        S->begin = node;
    } else {
        S->end->next = node;
    }
    S->end = node;
    S->size++;
    moveMean(S->mean, feat, S->dim, S->size);
}

} // extern "C"
