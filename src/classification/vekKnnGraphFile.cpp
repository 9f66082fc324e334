// The kNN-graph file: a zip archive holding the graph's data set (dataset.zip, the versioned
// data-set archive) and a JSON document (info.json) with the graph's arrays and one object per
// node under "nodes". The reader checks every count, length and index against the stored data set
// and the graph's own sizes before classification or training indexes with them.
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "classification/detail/checks.hpp"
#include "classification/detail/knnfile.hpp"
#include "classification/detail/knngraph.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/dict.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "dataset/detail/archive.hpp"
#include "dataset/detail/dataset.hpp"
#include "vekDialog.h"
#include "vekDict.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vekJson.h"

namespace {

using namespace vek::detail;

// Errors and allocations are reported under these public names, so a failure deep in a helper
// still names the function the user called.
constexpr const char *kRead = "vekReadKnnGraph";
constexpr const char *kWrite = "vekWriteKnnGraph";

// Arc nodes are stored as the first column of a float matrix: beyond 2^24 a node index would no
// longer read back as itself.
constexpr int kMaxNodes = 1 << 24;

void put(vekDict *d, const char *key, vekGVal val) { vekInsertKeyValIntoDict(vekInitStrGVal(key), val, d); }

// Widens n floats into a new array for the JSON document. With nanAsZero set, a NaN is stored as
// 0.0, so it reads back as 0 and not as NaN; the other values keep their exact value, since a
// double holds any float.
vekDblArray *doubles(const float *v, int n, bool nanAsZero) {
    vekDblArray *a = vekCreateDblArray(n);
    for (int i = 0; i < n; i++) a->val[i] = nanAsZero && std::isnan(v[i]) ? 0.0 : static_cast<double>(v[i]);
    return a;
}

// The node's object, keys in the file's order.
vekDict *nodeObject(const vekKnnNode &v) {
    vekDict *d = vekCreateDictWithApproxSize(7);
    // The arrays and matrix put below are made for this object alone, so the dictionary has to own
    // them.
    d->owns_elements = true;
    put(d, "maxarcw", vekInitDblGVal(v.maxarcw));
    put(d, "root", vekInitLongGVal(v.root));
    put(d, "sample", vekInitLongGVal(v.sample));
    put(d, "pred", vekInitLongGVal(v.pred));
    put(d, "predWeight", vekInitDblGVal(v.predWeight));
    put(d, "adjplat", vekInitIntArrayGVal(vekSetToArray(v.adjplat)));
    put(d, "adj", vekInitDblMatrixGVal(vekAdjSetToMatrix(v.adj)));
    return d;
}

// ---- Reading ----

// The reads stop with the dictionary's own errors on a missing key or a value of another kind.
vekGVal value(vekDict *d, const char *key, vekCDataType type) { return vekGetGValFromDict(vekInitStrGVal(key), d, type); }

// Formats the reason first and then hands it to vekError as one string, so callers can pass their
// own format and arguments. It never returns, which lets callers use a pointer or index right
// after their check.
[[noreturn]] void invalid(const char *archive, const char *format, ...) VEK_PRINTF(2, 3);
void invalid(const char *archive, const char *format, ...) {
    char why[512];
    va_list ap;
    va_start(ap, format);
    vek::detail::vformatC(why, sizeof why, format, ap);
    va_end(ap);
    vekError("File \"%s\" does not refer to a valid kNN graph: %s", kRead, archive, why);
    std::abort(); // not reached: vekError does not return
}

// An integer field that must lie in [lo, hi].
int integer(vekDict *d, const char *key, long lo, long hi, const char *archive, const char *where = "") {
    const long v = value(d, key, VEK_TYPE_LONG).long_val;
    if (v < lo || v > hi) invalid(archive, "%s\"%s\" is %ld, outside [%ld, %ld]", where, key, v, lo, hi);
    return static_cast<int>(v);
}

// A must be the struct that matches type, because the cast from ptr_val is unchecked. A null array
// is reported as holding 0 values. The result still belongs to the dictionary, so callers copy out
// what they keep.
template <typename A>
A *array(vekDict *d, const char *key, vekCDataType type, long n, const char *archive) {
    A *a = static_cast<A *>(value(d, key, type).ptr_val);
    if (a == nullptr || a->n != n) invalid(archive, "\"%s\" holds %ld values where %ld are expected", key, a ? a->n : 0L, n);
    return a;
}

} // namespace

namespace vek::detail::knn {

// Builds the graph from the JSON file at info; archive is only used in error messages, so they
// name the user's file. On success the graph points to Z, and the caller must then give up its own
// hold on Z, as vekReadKnnGraph does. The top-level sizes and arrays are checked before anything
// is allocated from them.
vekKnnGraph *readGraphInfo(vekDataSet *Z, const char *info, const char *archive) {
    if (Z == nullptr) invalid(archive, "it holds no data set");
    DeepDictPtr dict(vekReadJson("%s", info));
    vekDict *d = dict.get();
    const int nsamples = Z->nsamples;
    // These three reads depend on their order: nnodes is bounded by the samples in Z, and k by the
    // kmax just read. A data set of 150 samples allows 1 to 150 nodes, and kmax = 10 allows k from
    // 1 to 10.
    const int n = integer(d, "nnodes", 1, nsamples, archive);
    const int kmax = integer(d, "kmax", 1, kMaxNodes, archive);
    const int k = integer(d, "k", 1, kmax, archive);
    const auto *pathval = array<vekDblArray>(d, "pathval", VEK_TYPE_DBL_ARRAY, n, archive);
    // One value for each index from 0 to kmax inclusive, so kmax = 10 needs 11 values.
    const auto *maxarcw = array<vekDblArray>(d, "maxarcw", VEK_TYPE_DBL_ARRAY, static_cast<long>(kmax) + 1, archive);
    const auto *ordered = array<vekIntArray>(d, "ordered_nodes", VEK_TYPE_INT_ARRAY, n, archive);
    for (int i = 0; i < n; i++) {
        if (ordered->val[i] < 0 || ordered->val[i] >= n)
            invalid(archive, "\"ordered_nodes\" entry %d is %d, outside [0, %d)", i, ordered->val[i], n);
    }
    vekDict *nodes = vekGetDictVal(value(d, "nodes", VEK_TYPE_DICT));
    if (nodes == nullptr) invalid(archive, "\"nodes\" is null");

    KnnGraphPtr g(allocArray<vekKnnGraph>(1, kRead));
    g->node = allocArray<vekKnnNode>(static_cast<std::size_t>(n), kRead);
    g->nnodes = n;
    g->pathval = allocUninitializedArray<float>(static_cast<std::size_t>(n), kRead);
    g->ordered_nodes = allocUninitializedArray<int>(static_cast<std::size_t>(n), kRead);
    g->maxarcw = allocUninitializedArray<float>(static_cast<std::size_t>(kmax) + 1, kRead);
    g->kmax = kmax;
    g->k = k;
    g->Z = Z;
    for (int i = 0; i < n; i++) {
        g->pathval[i] = static_cast<float>(pathval->val[i]);
        g->ordered_nodes[i] = ordered->val[i];
    }
    for (int i = 0; i <= kmax; i++) g->maxarcw[i] = static_cast<float>(maxarcw->val[i]);

    char key[16];
    char where[48];
    // Nodes are looked up by their decimal index, so their order in the JSON text does not matter,
    // and a gap in the numbering stops the read as a missing key.
    for (int i = 0; i < n; i++) {
        std::snprintf(key, sizeof key, "%d", i);
        std::snprintf(where, sizeof where, "node %d: ", i);
        vekDict *o = vekGetDictVal(value(nodes, key, VEK_TYPE_DICT));
        if (o == nullptr) invalid(archive, "node %d is null", i);
        vekKnnNode &v = g->node[i];
        v.maxarcw = static_cast<float>(value(o, "maxarcw", VEK_TYPE_DOUBLE).dbl_val);
        v.root = integer(o, "root", 0, n - 1, archive, where);
        // A sample indexes the data set, not the graph, so its limit is nsamples, which may be
        // larger than n.
        v.sample = integer(o, "sample", 0, nsamples - 1, archive, where);
        // Unlike root, pred may be -1, the one accepted value that is not a node index.
        v.pred = integer(o, "pred", -1, n - 1, archive, where);
        v.predWeight = static_cast<float>(value(o, "predWeight", VEK_TYPE_DOUBLE).dbl_val);
        const vekIntArray *plat = static_cast<vekIntArray *>(value(o, "adjplat", VEK_TYPE_INT_ARRAY).ptr_val);
        for (long j = 0; plat != nullptr && j < plat->n; j++) {
            if (plat->val[j] < 0 || plat->val[j] >= n)
                invalid(archive, "node %d: \"adjplat\" entry %ld is %d, outside [0, %d)", i, j, plat->val[j], n);
        }
        const vekMatrix *adj = vekGetDblMatrixVal(value(o, "adj", VEK_TYPE_MATRIX));
        if (adj == nullptr || adj->nrows != kmax || adj->ncols != 2)
            invalid(archive, "node %d: \"adj\" holds %d rows of %d values where %d rows of 2 are expected", i,
                    adj ? adj->nrows : 0, adj ? adj->ncols : 0, kmax);
        for (int r = 0; r < kmax; r++) {
            // The matrix has two columns stored row by row, so the node of row r is at 2 * r: row
            // 3 is read from val[6].
            const float t = adj->val[2 * static_cast<std::size_t>(r)];
            // Written as a negated range test so that NaN is rejected too: each comparison with
            // NaN is false, whereas t < 0 || t >= n would let it through.
            if (!(t >= 0.0f && t < static_cast<float>(n)))
                invalid(archive, "node %d: \"adj\" row %d names node %g, outside [0, %d)", i, r, static_cast<double>(t), n);
        }
        // Both lists keep the stored order.
        v.adjplat = plat != nullptr ? vekIntArrayToSet(plat) : nullptr;
        v.adj = vekMatrixToAdjSet(adj);
    }
    return g.release();
}

} // namespace vek::detail::knn

extern "C" {

void vekWriteKnnGraph(const vekKnnGraph *graph, const char *format, ...) {
    requireArg(format, "Path", kWrite);
    PathBuffer path;
    VEK_FORMAT_PATH(path, kWrite, format);
    requireKnnGraph(graph, kWrite);
    // The first index past the limit shows the loss: 16777217 stored as a float reads back as
    // 16777216, a different node.
    if (graph->nnodes > kMaxNodes)
        vekError("A graph of %d nodes cannot be written: arc nodes are stored as floats, exact up to %d nodes", kWrite,
                 graph->nnodes, kMaxNodes);
    {
        Buffer<char> parent(vekParentDir(path.text));
        if (!vekDirExists("%s", parent.get())) vekMakeDir(parent.get());
    }
    // Runs before the zip writer is opened, so a data set that cannot be archived stops the call
    // before the archive is begun.
    requireArchivable(graph->Z, 1);
    ZipWriter zip(path.text, kWrite);
    writeDataSetArchive(graph->Z, 1, zip, "dataset.zip", kWrite);

    DeepDictPtr dict(vekCreateDictWithApproxSize(7));
    vekDict *d = dict.get();
    d->owns_elements = true;
    put(d, "nnodes", vekInitLongGVal(graph->nnodes));
    put(d, "k", vekInitLongGVal(graph->k));
    put(d, "kmax", vekInitLongGVal(graph->kmax));
    put(d, "pathval", vekInitDblArrayGVal(doubles(graph->pathval, graph->nnodes, false)));
    put(d, "maxarcw", vekInitDblArrayGVal(doubles(graph->maxarcw, graph->kmax + 1, true)));
    {
        // The dictionary owns its elements, so it gets a copy; handing over graph->ordered_nodes
        // itself would let it free the graph's array.
        vekIntArray *order = vekCreateIntArray(graph->nnodes);
        std::memcpy(order->val, graph->ordered_nodes, sizeof(int) * static_cast<std::size_t>(graph->nnodes));
        put(d, "ordered_nodes", vekInitIntArrayGVal(order));
    }
    // "nodes:%d" puts node i under key "%d" of the nested object "nodes": made here at its size.
    vekDict *nodes = vekCreateDictWithApproxSize(graph->nnodes);
    // nodes is handed to d while still empty and filled through the same pointer afterwards. From
    // that point d is responsible for freeing it.
    nodes->owns_elements = true;
    put(d, "nodes", vekInitDictGVal(nodes));
    char key[16];
    for (int i = 0; i < graph->nnodes; i++) {
        std::snprintf(key, sizeof key, "%d", i);
        put(nodes, key, vekInitDictGVal(nodeObject(graph->node[i])));
    }
    zip.addWrittenAt("info.json", [d](const char *info) { vekWriteJson(d, "%s", info); }, kWrite);
    // Comes last, once both members the reader requires have been added.
    zip.commit(kWrite);
}

vekKnnGraph *vekReadKnnGraph(const char *format, ...) {
    requireArg(format, "Path", kRead);
    PathBuffer path;
    VEK_FORMAT_PATH(path, kRead, format);
    if (!vekFileExists(path.text)) vekError("File \"%s\" does not exist", kRead, path.text);
    const std::unique_ptr<ZipReader> zip = ZipReader::open(path.text, kRead);
    // Both members are looked for before either is read, so an unrelated zip file is reported as
    // an invalid graph and not as a failed data-set or JSON read.
    for (const char *member : {"dataset.zip", "info.json"}) {
        if (!zip->has(member))
            vekError("Cannot open file: \"%s\". File \"%s\" does not refer to a valid kNN graph", kRead,
                     zip->describe(member).c_str(), path.text);
    }
    DataSetPtr Z(readDataSetArchive(*zip->nested("dataset.zip", kRead)));
    // The JSON reader takes a path: the member goes through a memory file.
    MemFile info(kRead);
    zip->copyTo("info.json", info, kRead);
    // info must stay alive through this call, because its path is opened inside. Z keeps its owner
    // until the graph is complete, and only then does release pass the data set to the returned
    // graph.
    vekKnnGraph *g = vek::detail::knn::readGraphInfo(Z.get(), info.path(), path.text);
    Z.release();
    return g;
}

} // extern "C"
