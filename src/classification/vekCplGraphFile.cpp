// The complete-graph file: a zip archive holding the graph's data set (dataset.zip, the OPF data-set
// archive) and a raw dump of the trained forest (info.data: the nodes, then the path values, then
// the order, n not stored). n is the number of training samples of the stored data set, so the
// reader checks every field against it before classification indexes with them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "classification/detail/checks.hpp"
#include "classification/detail/graphfile.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/archive.hpp"
#include "dataset/detail/dataset.hpp"
#include "vekClassification.h"
#include "vekCommon.h"
#include "vekDir.h"
#include "vekFile.h"

static_assert(sizeof(vekCplNode) == 12 && sizeof(float) == 4 && sizeof(int) == 4,
              "the graph file stores nodes and values as they are in memory");

namespace {

using namespace vek::detail;

constexpr const char *kRead = "vekReadCplGraph";
constexpr const char *kWrite = "vekWriteCplGraph";

using GraphPtr = Owned<vekCplGraph, vekDestroyCplGraph>;

// The nodes must stand for the samples of Z marked VEK_TRAIN, in order: those are the nodes a
// reader builds over the stored data set. Returns the first node that does not, or -1.
int firstStrayNode(const vekCplGraph *g) {
    const vekDataSet *Z = g->Z;
    int i = 0;
    for (int s = 0; s < Z->nsamples; s++) {
        if (!(Z->sample[s].status & VEK_TRAIN)) continue;
        if (i >= g->nnodes || g->node[i].sample != s) return i;
        i++;
    }
    return i == g->nnodes ? -1 : i;
}

} // namespace

namespace vek::detail::cpl {

vekCplGraph *readGraphInfo(vekDataSet *Z, std::FILE *fp, const char *archive, const ZipMember *member) {
    GraphPtr g(vekCreateCplGraph(Z));
    const int n = g->nnodes;
    const auto count = static_cast<std::size_t>(n);
    Buffer<int> expected(allocUninitializedArray<int>(count, kRead));
    for (int i = 0; i < n; i++) expected[i] = g->node[i].sample;

    // A block read short says why: the member ran out of memory or is damaged (member's own
    // message), the stream failed otherwise, or the bytes ended.
    auto read = [&](void *block, std::size_t size, const char *what) {
        if (std::fread(block, size, count, fp) == count) return;
        if (std::ferror(fp)) {
            const int err = errno;
            if (member != nullptr) member->stopOnFailure(kRead);
            if (err == ENOMEM) vekError("Cannot allocate memory space", kRead);
            vekError("Error when reading the %s of the complete graph: %s", kRead, what,
                     vek::detail::systemReason(err));
        }
        vekError("Error when reading the %s of the complete graph: info.data of \"%s\" ends before the %lld bytes of "
                 "%d nodes",
                 kRead, what, archive, 20LL * n, n);
    };
    read(g->node, sizeof(vekCplNode), "nodes");
    read(g->pathval, sizeof(float), "path values");
    read(g->ordered_nodes, sizeof(int), "order of nodes");
    if (std::fgetc(fp) != EOF)
        vekError("File \"%s\" does not refer to a valid complete graph: info.data holds more than the %lld bytes of "
                 "%d nodes",
                 kRead, archive, 20LL * n, n);

    for (int i = 0; i < n; i++) {
        const vekCplNode &v = g->node[i];
        if (v.sample != expected[i])
            vekError("File \"%s\" does not refer to a valid complete graph: node %d has sample %d where the data set's "
                     "training sample %d is %d",
                     kRead, archive, i, v.sample, i, expected[i]);
        if (v.pred < -1 || v.pred >= n)
            vekError("File \"%s\" does not refer to a valid complete graph: node %d has pred %d outside [-1, %d)", kRead,
                     archive, i, v.pred, n);
        if (v.pathLength < 0)
            vekError("File \"%s\" does not refer to a valid complete graph: node %d has pathLength %d below 0", kRead,
                     archive, i, v.pathLength);
        const int o = g->ordered_nodes[i];
        if (o < 0 || o >= n)
            vekError("File \"%s\" does not refer to a valid complete graph: ordered_nodes[%d] is %d, outside [0, %d)",
                     kRead, archive, i, o, n);
    }
    return g.release();
}

} // namespace vek::detail::cpl

extern "C" {

void vekWriteCplGraph(const vekCplGraph *graph, const char *pathname) {
    requireArg(graph, "Graph", kWrite);
    requireArg(pathname, "Out Pathname", kWrite);
    if (graph->Z == nullptr) vekError("Complete graph's reference dataset is NULL", kWrite);
    if (std::strcmp(vekFileExt(pathname), ".zip") != 0)
        vekError("The output Pathname for the complete graph must end with extension \".zip\"", kWrite);
    requireCplGraph(graph, kWrite);
    // A reader rebuilds the nodes from the stored marks: a file whose marks moved since training
    // could not be read back.
    if (const int i = firstStrayNode(graph); i >= 0)
        vekError("The nodes of the complete graph no longer match the samples marked VEK_TRAIN in its data set (node "
                 "%d of %d)",
                 kWrite, i, graph->nnodes);

    const auto count = static_cast<std::size_t>(graph->nnodes);
    // The three blocks in one member, in the order the reader takes them.
    requireArchivable(graph->Z, 0);
    ZipWriter zip(pathname, kWrite);
    zip.add("info.data", {{graph->node, sizeof(vekCplNode) * count},
                          {graph->pathval, sizeof(float) * count},
                          {graph->ordered_nodes, sizeof(int) * count}});
    writeDataSetArchive(graph->Z, 0, zip, "dataset.zip", kWrite);
    zip.commit(kWrite);
}

vekCplGraph *vekReadCplGraph(const char *pathname) {
    if (pathname == nullptr) vekError("Input Pathname must not be NULL", kRead);
    if (!vekFileExists(pathname)) vekError("Input Pathname does not refer to a valid file", kRead);
    if (std::strcmp(vekFileExt(pathname), ".zip") != 0)
        vekError("Input Pathname for the complete graph must end with a \".zip\" file extension", kRead);
    const std::unique_ptr<ZipReader> zip = ZipReader::open(pathname, kRead);
    for (const char *member : {"dataset.zip", "info.data"}) {
        if (!zip->has(member))
            vekError("Cannot open file: \"%s\". File \"%s\" does not refer to a valid complete graph", kRead,
                     zip->describe(member).c_str(), pathname);
    }
    DataSetPtr Z(readOPFMembers(*zip->nested("dataset.zip", kRead)));
    ZipMember info = zip->stream("info.data", kRead);
    GraphPtr g(vek::detail::cpl::readGraphInfo(Z.get(), info.get(), pathname, &info));
    info.finish(kRead);
    Z.release();
    return g.release();
}

} // extern "C"
