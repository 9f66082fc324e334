// Dynamic sets and dynamic-tree forests: views of their member lists.
#include "bridge.hpp"

#include <cmath>

namespace vek::py::ext {

PyObject *DynamicSet_getSet(vekDynamicSet *self) { return self->begin ? borrowed(self->begin) : none(); }

// `D.begin = S`: S becomes the member list, so end (its last node, where the next member goes) and
// size (its length) follow it; None empties the list. The means stay: nothing tells the features of
// the new members.
bool followMembers(vekDynamicSet *self, vekSet *begin) {
    vekSet *end = begin;
    int size = begin != nullptr ? 1 : 0;
    for (; end != nullptr && end->next != nullptr; end = end->next) size++;
    self->end = end;
    self->size = size;
    return true;
}

// The forest's maps are copied out: later changes to the forest do not reach them.
PyObject *DTForest_GetLabel(vekDTForest *self) { return owned(vekCopyImage(self->label)); }
PyObject *DTForest_GetRoot(vekDTForest *self) { return owned(vekCopyImage(self->root)); }
PyObject *DTForest_GetPred(vekDTForest *self) { return owned(vekCopyImage(self->pred)); }
PyObject *DTForest_GetOrder(vekDTForest *self) { return owned(vekCopyImage(self->order)); }
PyObject *DTForest_GetDelay(vekDTForest *self) { return owned(vekCopyImage(self->delay)); }

// A new image in the sizes of the costs (voxel sizes 1), holding them or their square roots in
// single precision (a negative cost gives NaN).
PyObject *DTForest_GetCost(vekDTForest *self, bool sqrt) {
    const vekFImage *cost = self->cost;
    if (cost == nullptr) return none();
    vekFImage *out = vekCreateFImage(cost->xsize, cost->ysize, cost->zsize);
    for (int p = 0; p < cost->n; p++) out->val[p] = sqrt ? std::sqrt(cost->val[p]) : cost->val[p];
    return owned(out);
}

// Each tree's member list by the voxel it is rooted at, in increasing voxel order; the lists stay
// the forest's.
PyObject *DTForest_GetSets(vekDTForest *self) {
    PyObject *sets = PyDict_New();
    if (sets == nullptr || self->dyn_trees == nullptr || self->label == nullptr) return sets;
    for (int p = 0; p < self->label->n; p++) {
        const vekDynamicSet *S = self->dyn_trees[p];
        if (S == nullptr) continue;
        PyObject *key = PyLong_FromLong(p);
        PyObject *members = S->begin ? borrowed(S->begin) : none();
        const bool ok = key != nullptr && members != nullptr && PyDict_SetItem(sets, key, members) == 0;
        Py_XDECREF(key);
        Py_XDECREF(members);
        if (!ok) {
            Py_DECREF(sets);
            return nullptr;
        }
    }
    return sets;
}

} // namespace vek::py::ext
