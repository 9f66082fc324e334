// The OPF graph records as Python dictionaries, and the agreement of an image graph's nodes and
// index image kept through the members and refills that can change either.
#include "bridge.hpp"

#include <cstddef>
#include <cstdio>

#include "graph/detail/checks.hpp"

namespace vek::py::ext {

// ---- Image graphs: nodes and index ----------------------------------------------------------------

// Every walk over an image graph relies on its nodes and its index image agreeing (node s stands
// for a voxel that the index maps to s, every other voxel maps to VEK_NIL): while the graph holds an
// index image, a change from Python that would break that is refused with ValueError naming the
// entry before the record changes, as the library's entries would stop on it. A graph without an
// index image it can read (a record being put together, or one whose index was set to None) has
// nothing to agree with: the library's entries refuse it. A library function that writes into the index image
// in place is not seen here; the graph entries' own check meets what it wrote.

namespace {

// The values of an image graph's index image, or of a candidate for it.
struct IndexValues {
    const int *val = nullptr;
    long long n = 0;
    int stride = 1;    // of the values in val (the first band of an array of colours)
    long long at = -1; // a voxel whose value a write would change, to `value`
    int value = 0;
    int operator()(long long p) const { return p == at ? value : val[p * stride]; }
};

// The values of the graph's index image, when it holds one that can be read.
bool indexOf(const vekIGraph *g, IndexValues *out) {
    vek::detail::Why why;
    if (g->index == nullptr || vek::detail::problemOf(g->index, why)) return false;
    *out = IndexValues{g->index->val, g->index->n};
    return true;
}

// Whether `index` agrees with `nnodes` nodes in `node`; the ValueError "in method '<entry>',
// <change> would leave the image graph's nodes and index disagreeing: <why>" otherwise (`whose`
// in place of "the image graph's" when given).
bool agreeing(const IndexValues &index, const vekINode *node, int nnodes, const char *entry, const char *change,
              const char *whose = "the image graph's") {
    vek::detail::Why why;
    if (!vek::detail::nodeIndexProblemAt(index, index.n, node, nnodes, why)) return true;
    PyErr_Format(PyExc_ValueError, "in method '%s', %s would leave %s nodes and index disagreeing: %s", entry, change,
                 whose, why.text);
    return false;
}

// The graph whose index image the record of `holder` is, or null.
const vekIGraph *graphOfIndex(const RecordPointer *holder) {
    const Pin *pin = pinnedAs(holder);
    if (pin == nullptr || pin->container != &gen::gModuleTypes[gen::T_p_vekIGraph] ||
        pin->offset != offsetof(vekIGraph, index))
        return nullptr;
    return static_cast<const vekIGraph *>(reinterpret_cast<const RecordPointer *>(holder->owner)->ptr);
}

} // namespace

// `G.index = img`: img maps the graph's nodes.
bool followIndex(vekIGraph *self, vekImage *index) {
    if (index == nullptr) return true;
    if (!usable(index, "Image")) return false;
    return agreeing(IndexValues{index->val, index->n}, self->node, self->nnodes, "IGraph_index_set", "member 'index'");
}

// `G.node = nodes`: the nodes stand for the voxels that the index maps to them.
bool followNodes(vekIGraph *self, vekINode *node) {
    IndexValues index;
    return !indexOf(self, &index) || agreeing(index, node, self->nnodes, "IGraph_node_set", "member 'node'");
}

// `G.nnodes = n`: the index maps n nodes.
bool followNodeCount(vekIGraph *self, int nnodes) {
    IndexValues index;
    if (!indexOf(self, &index)) return true;
    char change[40];
    std::snprintf(change, sizeof change, "nnodes = %d", nnodes);
    return agreeing(index, self->node, nnodes, "IGraph_nnodes_set", change);
}

bool indexRefillAgrees(const RecordPointer *holder, const int *values, int stride, long long at, int value,
                       const char *entry) {
    const vekIGraph *g = graphOfIndex(holder);
    if (g == nullptr) return true;
    return agreeing(IndexValues{values, g->index->n, stride, at, value}, g->node, g->nnodes, entry,
                    "the record is member 'index' of an image graph, and the values", "its");
}

// Node index to a one-element list holding its predecessor (-1 at prototypes and at nodes no path
// reached).
PyObject *CplGraph_AsDict(vekCplGraph *self) {
    PyObject *out = PyDict_New();
    for (int i = 0; out != nullptr && i < self->nnodes; i++) {
        PyObject *key = PyLong_FromLong(i);
        PyObject *value = Py_BuildValue("[i]", self->node[i].pred);
        const bool ok = key != nullptr && value != nullptr && PyDict_SetItem(out, key, value) == 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (!ok) Py_CLEAR(out);
    }
    return out;
}

// Node index to the list of the node indices of its arcs, nearest first (kmax slots).
PyObject *KnnGraph_AsDict(vekKnnGraph *self) {
    PyObject *out = PyDict_New();
    for (int i = 0; out != nullptr && i < self->nnodes; i++) {
        PyObject *key = PyLong_FromLong(i);
        PyObject *value = PyList_New(self->kmax);
        const vekAdjSet *a = self->node[i].adj;
        for (int r = 0; value != nullptr && r < self->kmax; r++) {
            // A list shorter than kmax (only a caller's edits make one) leaves -1 in the rest.
            PyList_SET_ITEM(value, r, PyLong_FromLong(a != nullptr ? a->node : -1));
            if (a != nullptr) a = a->next;
        }
        const bool ok = key != nullptr && value != nullptr && PyDict_SetItem(out, key, value) == 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (!ok) Py_CLEAR(out);
    }
    return out;
}

PyObject *NormalizedCutPtr() {
    // A function is never owned by the object that carries it.
    return fromRecord(reinterpret_cast<void *>(&vekNormalizedCut), gen::gModuleTypes[gen::T_p_f_p_vekKnnGraph__float],
                      false);
}

} // namespace vek::py::ext
