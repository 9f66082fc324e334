// Marker-rooted maps on NumPy arrays: optimum-path propagation from the marked pixels of an (H, W)
// marker array over the 4-neighbourhood of the pixel grid of an image array (C, H, W).
#include "bridge.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>

namespace vek::py::ext {

namespace {

// The image array (float32, C bands of H x W) and the marker array (int32, H x W) of both maps,
// checked in the order the entries report their errors.
struct Grid {
    nd::Array image;
    nd::Array markers;
    int bands = 0, height = 0, width = 0;
    int size() const { return height * width; }
};

// The heap addresses pixels with ints, and the bands are counted in one: sizes of more are refused,
// for the arrays as given before they are converted (copied), and for what they were converted to.
bool gridFits(const npy_intp *dims, int ndim, int imageRank, const char *entry) {
    if (dims == nullptr || ndim != imageRank) return true;
    const int first = imageRank == 3 ? 1 : 0;
    return axesFitInt(entry, dims, ndim, first, 2, "pixels") &&
           (imageRank != 3 || axesFitInt(entry, dims, ndim, 0, 1));
}

bool readGrid(PyObject *in_image, PyObject *in_markers, Grid &g, const char *entry) {
    int ndim = 0;
    const npy_intp *dims = axesOf(in_image, &ndim);
    if (!gridFits(dims, ndim, 3, entry)) return false;
    dims = axesOf(in_markers, &ndim);
    if (!gridFits(dims, ndim, 2, entry)) return false;
    g.image = nd::converted<float>(in_image);
    if (!g.image || !nd::requireContiguous(g.image)) return false;
    g.markers = nd::converted<int32_t>(in_markers);
    if (!g.markers || !nd::requireContiguous(g.markers)) return false;
    if (!nd::requireDims(g.image, 3) || !nd::requireDims(g.markers, 2)) return false;
    if (!nd::requireShape(g.markers, {g.image.dim(1), g.image.dim(2)})) return false;
    if (!gridFits(PyArray_DIMS(g.image.get()), 3, 3, entry)) return false;
    g.bands = static_cast<int>(g.image.dim(0));
    g.height = static_cast<int>(g.image.dim(1));
    g.width = static_cast<int>(g.image.dim(2));
    return true;
}

struct HeapDeleter {
    void operator()(vekFHeap *H) const { vekDestroyFHeap(&H); }
};
struct AdjRelDeleter {
    void operator()(vekAdjRel *A) const { vekDestroyAdjRel(&A); }
};
using HeapPtr = std::unique_ptr<vekFHeap, HeapDeleter>;
using AdjRelPtr = std::unique_ptr<vekAdjRel, AdjRelDeleter>;

// Offers q its new value: q enters the heap, or moves up in it when it is queued already.
void improve(vekFHeap *H, int q) {
    if (H->color[q] == VEK_GRAY) {
        vekGoUpFHeap(H, H->pos[q]);
    } else {
        vekInsertFHeap(H, q);
    }
}

// The optimum-path loop over the 4-neighbourhood: `offer(p, q)` is called for every neighbour q
// of each removed pixel p that lies inside the grid.
template <typename Offer>
void propagate(const Grid &g, vekFHeap *H, Offer offer) {
    AdjRelPtr A(vekCircular(1.0f)); // the origin, then the 4 edge neighbours
    while (!vekEmptyFHeap(H)) {
        const int p = vekRemoveFHeap(H);
        const int x = p % g.width, y = p / g.width;
        for (int i = 1; i < A->n; ++i) {
            const int qx = x + A->dx[i], qy = y + A->dy[i];
            if (qx < 0 || qx >= g.width || qy < 0 || qy >= g.height) continue;
            offer(p, qy * g.width + qx, qx, qy);
        }
    }
}

// Path values: each step costs the larger of the feature distance across it and the previous
// value plus the penalty.
void vekPathValue(const Grid &g, float penalization, float *V) {
    const int n = g.size();
    const int32_t *markers = g.markers.data<int32_t>();
    const float *feat = g.image.data<float>();
    HeapPtr H(vekCreateFHeap(n, V));
    for (int p = 0; p < n; ++p) {
        V[p] = markers[p] != 0 ? 0.0f : FLT_MAX;
        if (markers[p] != 0) vekInsertFHeap(H.get(), p);
    }
    propagate(g, H.get(), [&](int p, int q, int, int) {
        if (V[q] < V[p]) return;
        float sum = 0.0f;
        for (int c = 0; c < g.bands; ++c) {
            const float d = feat[static_cast<std::size_t>(c) * n + p] - feat[static_cast<std::size_t>(c) * n + q];
            sum += d * d;
        }
        const float cost = std::fmax(std::sqrt(sum), V[p] + penalization);
        if (cost < V[q]) {
            V[q] = cost;
            improve(H.get(), q);
        }
    });
}

// Gaussian weights exp(-d^2 / sigma) of the distance d to the root that conquers each pixel.
void vekGaussian(const Grid &g, float sigma, float *G) {
    const int n = g.size();
    const int32_t *markers = g.markers.data<int32_t>();
    std::unique_ptr<int[]> rootX(new int[n]), rootY(new int[n]);
    HeapPtr H(vekCreateFHeap(n, G));
    H->removal_policy = VEK_REMOVE_MAX;
    for (int p = 0; p < n; ++p) {
        rootX[p] = p % g.width;
        rootY[p] = p / g.width;
        G[p] = markers[p] != 0 ? 1.0f : 0.0f;
        if (markers[p] != 0) vekInsertFHeap(H.get(), p);
    }
    propagate(g, H.get(), [&](int p, int q, int qx, int qy) {
        if (G[q] > G[p]) return;
        const int dx = qx - rootX[p], dy = qy - rootY[p];
        const float w = std::exp(-static_cast<float>(dx * dx + dy * dy) / sigma);
        if (w > G[q]) {
            G[q] = w;
            rootX[q] = rootX[p];
            rootY[q] = rootY[p];
            improve(H.get(), q);
        }
    });
}

template <typename Map>
PyObject *computeMap(PyObject *in_image, PyObject *in_markers, float parameter, Map map, const char *entry) {
    Grid g;
    if (!readGrid(in_image, in_markers, g, entry)) return nullptr;
    float *out = nullptr;
    PyObject *result = nd::newArray<float>({g.height, g.width}, &out);
    if (!result) return nullptr;
    if (g.size() > 0) map(g, parameter, out);
    return result;
}

} // namespace

PyObject *PathValue(PyObject *in_image, PyObject *in_markers, float penalization) {
    return computeMap(in_image, in_markers, penalization, vekPathValue, "PathValue");
}

PyObject *Gaussian(PyObject *in_image, PyObject *in_markers, float sigma) {
    return computeMap(in_image, in_markers, sigma, vekGaussian, "Gaussian");
}

} // namespace vek::py::ext
