// The OPF graph records as Python dictionaries, and the agreement of an image graph's nodes and
// index image kept through the members and refills that can change either.
#include "bridge.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "graph/detail/checks.hpp"

namespace vek::py::ext {

// ---- Image graphs: nodes and index ----------------------------------------------------------------

// Every walk over an image graph relies on its nodes and its index image agreeing (node s stands
// for a voxel that the index maps to s, every other voxel maps to VEK_NIL), and on the members the
// library's check asks for (an index image of the graph's domain, the features and maps of every
// voxel, an implicit graph's relation). While the graph holds an index image, a change from Python
// that would break the agreement is refused with ValueError naming the entry before the record
// changes, as the library's entries would stop on it; so is a change that would leave a graph the
// library could use one it cannot (its index, maps or relation set to None, the index image given
// other sizes). A graph being put together (one the library cannot use yet) takes any value but
// nodes and an index that disagree. A library function that writes the index image in place
// writes a copy, whose values take the index's place only when they agree (writeTarget,
// keepWritten).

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
// <change> would leave <whose> nodes and index disagreeing: <why>" otherwise.
bool agreeing(const IndexValues &index, const vekINode *node, int nnodes, const char *entry, const char *change,
              const char *whose = "the image graph's") {
    vek::detail::Why why;
    if (!vek::detail::nodeIndexProblemAt(index, index.n, node, nnodes, why)) return true;
    PyErr_Format(PyExc_ValueError, "in method '%s', %s would leave %s nodes and index disagreeing: %s", entry, change,
                 whose, why.text);
    return false;
}

// What keeps the graph entries from using an image graph: nothing, a disagreement of its nodes and
// its index image, or anything else the library's check refuses (no index image, or one it cannot
// read; missing features, maps or relation), with why.
enum class Fault { none, disagreeing, unusable };

Fault faultOf(const vekIGraph *g, vek::detail::Why &why) {
    if (g->index == nullptr) {
        why("no index image");
        return Fault::unusable;
    }
    if (vek::detail::problemOf(g->index, why)) return Fault::unusable;
    if (vek::detail::nodeIndexProblem(g->index->val, g->index->n, g->node, g->nnodes, why)) {
        return Fault::disagreeing;
    }
    if (vek::detail::igraphArraysProblem(g, why)) return Fault::unusable;
    if (g->A != nullptr && vek::detail::problemOf(g->A, why)) return Fault::unusable;
    return Fault::none;
}

// Whether `candidate`, the graph `now` as a change would leave it, can still be used by the graph
// entries when `now` can: ValueError "in method '<entry>', <change> would leave <whose> nodes and
// index disagreeing: <why>" or "..., <change> would leave <graph> unusable: <why>" otherwise. A
// graph the library cannot use yet takes the change.
bool staysUsable(const vekIGraph *now, const vekIGraph &candidate, const char *entry, const char *change,
                 const char *whose, const char *graph) {
    vek::detail::Why why;
    if (faultOf(now, why) != Fault::none) return true;
    switch (faultOf(&candidate, why)) {
    case Fault::none:
        return true;
    case Fault::disagreeing:
        PyErr_Format(PyExc_ValueError, "in method '%s', %s would leave %s nodes and index disagreeing: %s", entry,
                     change, whose, why.text);
        return false;
    case Fault::unusable:
        break;
    }
    return unusableError(entry, change, graph, why.text);
}

// The graph whose index image the record of `holder` is, or null.
const vekIGraph *graphOfIndex(const RecordPointer *holder) {
    const RecordPointer *index = pinnedObject(holder);
    if (index == nullptr || index->pin->container != &gen::gModuleTypes[gen::T_p_vekIGraph] ||
        index->pin->offset != offsetof(vekIGraph, index))
        return nullptr;
    return static_cast<const vekIGraph *>(reinterpret_cast<const RecordPointer *>(index->owner)->ptr);
}

// The lead of the messages about a graph's index image: what is changed, in "the record is member
// 'index' of an image graph, and <what>".
struct IndexChange {
    char text[160];
    explicit IndexChange(const char *what) {
        std::snprintf(text, sizeof text, "the record is member 'index' of an image graph, and %s", what);
    }
};

// A copy of an image's values, planes and voxel sizes, for a call to write in the image's place.
vekImage *copyOf(const vekImage *img, const char *entry) {
    vekImage *copy = vekCreateImage(img->xsize, img->ysize, img->zsize);
    const std::size_t n = static_cast<std::size_t>(img->n);
    if (n > 0) std::memcpy(copy->val, img->val, n * sizeof(int));
    for (auto plane : {&vekImage::Cb, &vekImage::Cr, &vekImage::alpha}) {
        if (img->*plane == nullptr) continue;
        resize(&(copy->*plane), n, entry);
        if (n > 0) std::memcpy(copy->*plane, img->*plane, n * sizeof(unsigned short));
    }
    copy->dx = img->dx;
    copy->dy = img->dy;
    copy->dz = img->dz;
    return copy;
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

bool vetted(const RecordPointer *, const vekIGraph *record, const vekIGraph *candidate, const char *entry,
            const char *change) {
    return staysUsable(record, *candidate, entry, change, "the image graph's", "the image graph");
}

bool vetted(const RecordPointer *holder, const vekImage *, const vekImage *candidate, const char *entry,
            const char *change) {
    const vekIGraph *g = graphOfIndex(holder);
    if (g == nullptr) return true;
    vekIGraph with = *g;
    with.index = const_cast<vekImage *>(candidate);
    return staysUsable(g, with, entry, IndexChange(change).text, "its", "it");
}

bool indexRefillAgrees(const RecordPointer *holder, const int *values, int stride, long long at, int value,
                       const char *entry) {
    const vekIGraph *g = graphOfIndex(holder);
    if (g == nullptr) return true;
    return agreeing(IndexValues{values, g->index->n, stride, at, value}, g->node, g->nnodes, entry,
                    IndexChange("the values").text, "its");
}

bool writableNumbers(const RecordPointer *holder, const void *at, const char *entry, int position, const char *name) {
    if (holder == nullptr || at == nullptr || holder->owner == nullptr) return true;
    if (graphOfIndex(reinterpret_cast<const RecordPointer *>(holder->owner)) == nullptr) return true;
    PyErr_Format(PyExc_ValueError,
                 "in method '%s', argument %d (%s) points into member 'index' of an image graph, whose values the call "
                 "would write unchecked: give a copy",
                 entry, position, name);
    return false;
}

vekImage *writeTarget(const RecordPointer *holder, vekImage *record) {
    vek::detail::Why why;
    if (record == nullptr || graphOfIndex(holder) == nullptr || vek::detail::problemOf(record, why)) {
        return record;
    }
    return copyOf(record, "writeTarget");
}

bool keepWritten(const RecordPointer *holder, vekImage *record, vekImage *target, bool done, const char *entry) {
    if (target == record) return done;
    struct Release {
        vekImage *img;
        ~Release() { vekDestroyImage(&img); }
    } copy{target};
    if (!done) return false;
    // Python code that the body ran may have refilled the record meanwhile.
    if (target->xsize != record->xsize || target->ysize != record->ysize || target->zsize != record->zsize ||
        target->n != record->n) {
        PyErr_Format(PyExc_ValueError, "in method '%s', %s", entry,
                     IndexChange("its size changed while the call wrote it").text);
        return false;
    }
    if (!indexRefillAgrees(holder, target->val, 1, -1, 0, entry)) return false;
    const std::size_t n = static_cast<std::size_t>(record->n);
    if (n > 0) std::memcpy(record->val, target->val, n * sizeof(int));
    for (auto plane : {&vekImage::Cb, &vekImage::Cr, &vekImage::alpha}) {
        if (target->*plane == nullptr) continue;
        if (record->*plane == nullptr) {
            std::swap(record->*plane, target->*plane); // a plane the call gave the image
        } else if (n > 0) {
            std::memcpy(record->*plane, target->*plane, n * sizeof(unsigned short));
        }
    }
    record->dx = target->dx;
    record->dy = target->dy;
    record->dz = target->dz;
    return true;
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
