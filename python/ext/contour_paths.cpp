// Contour paths and anchors for interactive contour editing: a closed 2-D contour is cut by anchor
// voxels into paths (Python lists of voxel indices, path k starting at anchor k's voxel); these
// entries walk a contour into paths, look anchors up, split paths, suggest new anchors where two
// segmentations disagree and paint paths into images.
//
// Every entry reads and checks all of its paths before it changes anything: `paths` must be a list
// of lists of ints, and a voxel index that an entry uses on an image must lie inside it.
#include "bridge.hpp"

#include <climits>
#include <memory>
#include <vector>

namespace vek::py::ext {

namespace {

constexpr const char *kNotAList = "Input \"paths\" must be a list.";

template <typename R, void (*Destroy)(R **)>
struct Destroyer {
    void operator()(R *r) const { Destroy(&r); }
};
using ImagePtr = std::unique_ptr<vekImage, Destroyer<vekImage, vekDestroyImage>>;
using AdjRelPtr = std::unique_ptr<vekAdjRel, Destroyer<vekAdjRel, vekDestroyAdjRel>>;
using LIFOPtr = std::unique_ptr<vekLIFO, Destroyer<vekLIFO, vekDestroyLIFO>>;

using Paths = std::vector<std::vector<int>>;

// The paths as indices. With n >= 0 every index must lie in [0, n): the entry uses it on an image.
bool readPaths(PyObject *paths, long n, Paths &out, const char *entry) {
    if (!PyList_CheckExact(paths)) return nd::fail("%s", kNotAList);
    const Py_ssize_t count = PyList_GET_SIZE(paths);
    out.assign(static_cast<std::size_t>(count), {});
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject *path = PyList_GET_ITEM(paths, k);
        if (!PyList_Check(path)) return nd::fail("%s", kNotAList);
        const Py_ssize_t len = PyList_GET_SIZE(path);
        auto &dst = out[static_cast<std::size_t>(k)];
        dst.reserve(static_cast<std::size_t>(len));
        for (Py_ssize_t j = 0; j < len; ++j) {
            PyObject *item = PyList_GET_ITEM(path, j);
            if (!PyLong_Check(item)) return nd::fail("%s: item %zd of path %zd is not an int", entry, j, k);
            int overflow = 0;
            const long v = PyLong_AsLongAndOverflow(item, &overflow);
            if (overflow || v < INT_MIN || v > INT_MAX) {
                return nd::fail("%s: item %zd of path %zd does not fit an int", entry, j, k);
            }
            if (n >= 0 && (v < 0 || v >= n)) {
                return nd::fail("%s: voxel %ld of path %zd lies outside the image", entry, v, k);
            }
            dst.push_back(static_cast<int>(v));
        }
    }
    return true;
}

bool sameDomain(const vekImage *a, const vekImage *b) {
    return a->xsize == b->xsize && a->ysize == b->ysize && a->zsize == b->zsize;
}

bool requireSameDomain(const vekImage *a, const vekImage *b, const char *entry) {
    return sameDomain(a, b) || nd::fail("%s: the images have different domains", entry);
}

bool inside(const vekImage *img, int x, int y, int z) {
    return x >= 0 && y >= 0 && z >= 0 && x < img->xsize && y < img->ysize && z < img->zsize;
}

int indexOf(const vekImage *img, int x, int y, int z) { return x + img->tby[y] + img->tbz[z]; }

vekVoxel voxelOf(const vekImage *img, int p) {
    const int slice = img->xsize * img->ysize;
    return vekVoxel{p % img->xsize, (p % slice) / img->xsize, p / slice, 0};
}

bool anchorsInside(const vekVoxelArray *arr, const vekImage *img, const char *entry) {
    for (long i = 0; i < arr->n; ++i) {
        const vekVoxel &v = arr->val[i];
        if (!inside(img, v.x, v.y, v.z)) {
            return nd::fail("%s: voxel (%d, %d, %d) at index %ld lies outside the image", entry, v.x, v.y, v.z, i);
        }
    }
    return true;
}

// Path i becomes its first c voxels; the rest becomes a new path at position `at` (appended when
// that is past the end). The new list may start a collection whose finalizers change the paths: the
// path is looked up as the list holds it now and held while it is cut, and paths that no longer have
// a path i are refused.
bool splitPath(PyObject *paths, Py_ssize_t i, Py_ssize_t c, Py_ssize_t at, const char *entry) {
    if (i >= PyList_GET_SIZE(paths) || !PyList_Check(PyList_GET_ITEM(paths, i))) {
        return nd::fail("%s: the paths changed while the call split them", entry);
    }
    PyObject *path = Py_NewRef(PyList_GET_ITEM(paths, i));
    PyObject *rest = PyList_GetSlice(path, c, PyList_GET_SIZE(path));
    const bool ok = rest != nullptr && PyList_SetSlice(path, c, PyList_GET_SIZE(path), nullptr) == 0 &&
                    PyList_Insert(paths, at, rest) == 0;
    Py_XDECREF(rest);
    Py_DECREF(path);
    return ok;
}

// The first path holding p and p's first position there; false when none does.
bool locate(const Paths &paths, int p, std::size_t &k, std::size_t &c) {
    for (k = 0; k < paths.size(); ++k) {
        for (c = 0; c < paths[k].size(); ++c) {
            if (paths[k][c] == p) return true;
        }
    }
    return false;
}

// The clockwise ring of the 8 neighbours, the origin at index 0.
AdjRelPtr clockCircle() { return AdjRelPtr(vekClockCircular(1.4142135f)); }

// The relation of the error regions: 26-neighbourhood for volumes, 8-neighbourhood for images.
AdjRelPtr regionRelation(const vekImage *img) {
    return AdjRelPtr(img->zsize > 1 ? vekSpheric(1.75f) : vekCircular(1.4142135f));
}

// Voxels where source and target disagree: their largest component, dilated once.
ImagePtr largestErrorRegion(const vekImage *source, const vekImage *target, const vekImage *depth) {
    AdjRelPtr A = regionRelation(depth);
    ImagePtr diff(vekXor(source, target));
    ImagePtr largest(vekSelectLargestComp(diff.get(), A.get()));
    return ImagePtr(vekDilate(largest.get(), A.get(), nullptr));
}

bool inObject(const vekImage *obj, const vekAdjRel *A, const vekVoxel &v, int i) {
    const int x = v.x + A->dx[i], y = v.y + A->dy[i], z = v.z + A->dz[i];
    return inside(obj, x, y, z) && obj->val[indexOf(obj, x, y, z)] != 0;
}

// The first direction of A, clockwise, whose neighbour leaves the object after one that lies in it.
// A voxel with no object neighbour gets 1, the first direction after the voxel itself.
int directionOf(const vekImage *obj, const vekAdjRel *A, int src) {
    const vekVoxel v = voxelOf(obj, src);
    int i = 1;
    while (i < A->n && !inObject(obj, A, v, i)) ++i;
    if (i >= A->n) return 1;
    for (int steps = 0; steps < A->n; ++steps) {
        if (!inObject(obj, A, v, i)) return i;
        i = (i + 1) % A->n;
    }
    return i;
}

bool voxelInside(const vekImage *img, int p, const char *entry) {
    return (p >= 0 && p < img->n) || nd::fail("%s: voxel %d lies outside the image", entry, p);
}

PyObject *intList(const std::vector<int> &v) {
    PyObject *out = PyList_New(static_cast<Py_ssize_t>(v.size()));
    for (std::size_t i = 0; out != nullptr && i < v.size(); ++i) {
        PyObject *item = PyLong_FromLong(v[i]);
        if (!item) {
            Py_CLEAR(out);
            break;
        }
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

// The previous anchor in cyclic order that lies on the contour (k itself when no other does).
int previousOnContour(const std::vector<int> &anchor, const vekImage *contour, int k) {
    const int n = static_cast<int>(anchor.size());
    for (int step = 1; step <= n; ++step) {
        const int g = ((k - step) % n + n) % n;
        if (contour->val[anchor[static_cast<std::size_t>(g)]] != 0) return g;
    }
    return k;
}

} // namespace

PyObject *_get_direction(const vekImage *obj, const vekAdjRel *A, int src) {
    if (!voxelInside(obj, src, "_get_direction")) return nullptr;
    return PyLong_FromLong(directionOf(obj, A, src));
}

// Depth-first walk of the contour from the first anchor on it, turning as far left as it can; the
// walk back from its far end along the predecessors is cut at each anchor met.
PyObject *GetPaths(const vekVoxelArray *voxel_array, const vekImage *contour, const vekImage *obj) {
    if (!requireSameDomain(contour, obj, "GetPaths") || !anchorsInside(voxel_array, contour, "GetPaths")) return nullptr;
    std::vector<int> anchor(static_cast<std::size_t>(voxel_array->n));
    int i0 = -1;
    for (long i = 0; i < voxel_array->n; ++i) {
        const vekVoxel &v = voxel_array->val[i];
        anchor[static_cast<std::size_t>(i)] = indexOf(contour, v.x, v.y, v.z);
        if (i0 < 0 && contour->val[anchor[static_cast<std::size_t>(i)]] != 0) i0 = static_cast<int>(i);
    }
    if (i0 < 0) return raiseRuntime("No anchor in contour found.");

    const int n = contour->n;
    std::vector<int> dist(static_cast<std::size_t>(n), 0), pred(static_cast<std::size_t>(n), -1);
    LIFOPtr stack(vekCreateLIFO(n));
    AdjRelPtr A = clockCircle();
    const int s = anchor[static_cast<std::size_t>(i0)];
    const int d0 = directionOf(obj, A.get(), s);
    std::vector<int> found;
    found.reserve(static_cast<std::size_t>(A->n));

    vekInsertLIFO(stack.get(), s);
    while (!vekEmptyLIFO(stack.get())) {
        const int p = vekRemoveLIFO(stack.get());
        const vekVoxel u = voxelOf(contour, p);
        int d = d0;
        if (pred[static_cast<std::size_t>(p)] != -1) {
            const vekVoxel w = voxelOf(contour, pred[static_cast<std::size_t>(p)]);
            d = vek6NeighborsClockFromLeft(&w, &u);
        }
        found.clear();
        for (int step = 0; step < A->n; ++step) {
            const int h = (d + step) % A->n;
            const int x = u.x + A->dx[h], y = u.y + A->dy[h], z = u.z + A->dz[h];
            if (!inside(contour, x, y, z)) continue;
            const int q = indexOf(contour, x, y, z);
            if (contour->val[q] == 0 || stack->color[q] == VEK_BLACK) continue;
            if (dist[static_cast<std::size_t>(q)] <= dist[static_cast<std::size_t>(p)]) {
                pred[static_cast<std::size_t>(q)] = p;
                dist[static_cast<std::size_t>(q)] = dist[static_cast<std::size_t>(p)] + 1;
            }
            if (stack->color[q] == VEK_WHITE) found.push_back(q);
        }
        // The first candidate of the scan is pushed last, so the walk continues with it.
        for (auto it = found.rbegin(); it != found.rend(); ++it) vekInsertLIFO(stack.get(), *it);
    }

    int far = s;
    const vekVoxel sv = voxelOf(contour, s);
    for (int k = 1; k < A->n; ++k) {
        const int x = sv.x + A->dx[k], y = sv.y + A->dy[k], z = sv.z + A->dz[k];
        if (!inside(contour, x, y, z)) continue;
        const int q = indexOf(contour, x, y, z);
        if (dist[static_cast<std::size_t>(q)] > dist[static_cast<std::size_t>(far)]) far = q;
    }

    Paths out(anchor.size());
    int g = previousOnContour(anchor, contour, i0);
    int u = anchor[static_cast<std::size_t>(g)];
    for (int c = far; c != -1; c = pred[static_cast<std::size_t>(c)]) {
        out[static_cast<std::size_t>(g)].push_back(c);
        if (c == u) {
            g = previousOnContour(anchor, contour, g);
            u = anchor[static_cast<std::size_t>(g)];
        }
    }
    PyObject *result = PyList_New(static_cast<Py_ssize_t>(out.size()));
    for (std::size_t k = 0; result != nullptr && k < out.size(); ++k) {
        std::vector<int> path(out[k].rbegin(), out[k].rend());
        PyObject *list = intList(path);
        if (!list) {
            Py_CLEAR(result);
            break;
        }
        PyList_SET_ITEM(result, static_cast<Py_ssize_t>(k), list);
    }
    return result;
}

PyObject *AnchorIndex(PyObject *paths, int pixel_index) {
    Paths P;
    if (!readPaths(paths, -1, P, "AnchorIndex")) return nullptr;
    std::size_t k = 0, c = 0;
    return PyLong_FromLong(locate(P, pixel_index, k, c) ? static_cast<long>(k) : -1L);
}

PyObject *FindAnchorInPaths(PyObject *paths, int index, bool split_path) {
    Paths P;
    if (!readPaths(paths, -1, P, "FindAnchorInPaths")) return nullptr;
    std::size_t k = 0, c = 0;
    if (!locate(P, index, k, c)) return PyLong_FromLong(-1);
    const auto i = static_cast<Py_ssize_t>(k);
    if (split_path && !splitPath(paths, i, static_cast<Py_ssize_t>(c), i + 1, "FindAnchorInPaths")) return nullptr;
    return PyLong_FromLong(static_cast<long>(k));
}

PyObject *InsertAnchorAndSplitPaths(vekVoxelArray *anchors, PyObject *paths, const vekImage *ref, int x, int y) {
    Paths P;
    if (!readPaths(paths, -1, P, "InsertAnchorAndSplitPaths")) return nullptr;
    if (!inside(ref, x, y, 0)) {
        return raiseRuntime("InsertAnchorAndSplitPaths: pixel (%d, %d) lies outside the image", x, y);
    }
    std::size_t k = 0, c = 0;
    if (!locate(P, indexOf(ref, x, y, 0), k, c)) return PyLong_FromLong(0);
    if (static_cast<long>(k) + 1 > anchors->n) {
        return raiseRuntime("InsertAnchorAndSplitPaths: path %d has no anchor", static_cast<int>(k));
    }
    const auto i = static_cast<Py_ssize_t>(k);
    if (!splitPath(paths, i, static_cast<Py_ssize_t>(c), i + 1, "InsertAnchorAndSplitPaths")) return nullptr;
    const vekVoxel v{x, y, 0, 0};
    vekInsertVoxel(anchors, static_cast<int>(k) + 1, &v);
    return PyLong_FromLong(static_cast<long>(k) + 1);
}

PyObject *JoinPaths(PyObject *paths, const vekImage *ref) {
    Paths P;
    if (!readPaths(paths, ref->n, P, "JoinPaths")) return nullptr;
    long total = 0;
    for (const auto &path : P) total += static_cast<long>(path.size());
    vekVoxelArray *out = vekCreateVoxelArray(total);
    long j = 0;
    for (const auto &path : P) {
        for (int p : path) out->val[j++] = voxelOf(ref, p);
    }
    return owned(out);
}

PyObject *PathsImage(PyObject *paths, const vekImage *ref) {
    Paths P;
    if (!readPaths(paths, ref->n, P, "PathsImage")) return nullptr;
    vekImage *out = vekCreateImageFromImage(ref);
    for (const auto &path : P) {
        for (std::size_t j = 0; j < path.size(); ++j) out->val[path[j]] = static_cast<int>(j) + 1;
    }
    return owned(out);
}

PyObject *ImageFillPath(vekImage *image, PyObject *paths, int value) {
    Paths P;
    if (!readPaths(paths, image->n, P, "ImageFillPath")) return nullptr;
    for (const auto &path : P) {
        for (int p : path) image->val[p] = value;
    }
    return none();
}

PyObject *ImageFillVoxelArray(vekImage *image, const vekVoxelArray *arr, int value) {
    if (!anchorsInside(arr, image, "ImageFillVoxelArray")) return nullptr;
    for (long i = 0; i < arr->n; ++i) image->val[indexOf(image, arr->val[i].x, arr->val[i].y, arr->val[i].z)] = value;
    return none();
}

PyObject *FImageFillVoxelArray(vekFImage *image, const vekVoxelArray *arr, float value) {
    for (long i = 0; i < arr->n; ++i) {
        const vekVoxel &v = arr->val[i];
        if (v.x < 0 || v.y < 0 || v.z < 0 || v.x >= image->xsize || v.y >= image->ysize || v.z >= image->zsize) {
            return raiseRuntime("FImageFillVoxelArray: voxel (%d, %d, %d) at index %ld lies outside the image", v.x, v.y, v.z, i);
        }
    }
    for (long i = 0; i < arr->n; ++i) {
        const vekVoxel &v = arr->val[i];
        image->val[v.x + image->tby[v.y] + image->tbz[v.z]] = value;
    }
    return none();
}

// The lowest-gradient allowed voxel in a window around the middle of the path that crosses the
// largest error component most.
PyObject *FindAnchorSuggestionByArea(PyObject *paths, const vekImage *gradient, const vekImage *source,
                                     const vekImage *target, const vekImage *forbidden, float window) {
    const char *entry = "FindAnchorSuggestionByArea";
    Paths P;
    if (!requireSameDomain(gradient, source, entry) || !requireSameDomain(gradient, target, entry) ||
        !requireSameDomain(gradient, forbidden, entry) || !readPaths(paths, gradient->n, P, entry)) {
        return nullptr;
    }
    ImagePtr region = largestErrorRegion(source, target, gradient);
    window = window < 0.0f ? 0.0f : (window > 1.0f ? 1.0f : window);

    long best = -1;
    std::size_t chosen = 0;
    for (std::size_t k = 0; k < P.size(); ++k) {
        long count = 0;
        for (int p : P[k]) count += (region->val[p] != 0 && forbidden->val[p] == 0) ? 1 : 0;
        if (count >= 1 && count > best) {
            best = count;
            chosen = k;
        }
    }
    if (best < 1) return PyLong_FromLong(-1);

    const std::vector<int> &L = P[chosen];
    const int size = static_cast<int>(L.size());
    const int half = size / 2;
    const double w = static_cast<double>(static_cast<float>(size) * window) * 0.5;
    const int lo = static_cast<int>(half - w);
    int hi = static_cast<int>(half + w);
    if (hi > size) hi = size;
    int start = 0;
    if (lo > 0) {
        start = lo;
        while (start > 0 && forbidden->val[L[static_cast<std::size_t>(start)]] != 0) --start;
    }
    int answer = L[static_cast<std::size_t>(start)];
    for (int j = start; j < hi; ++j) {
        const int v = L[static_cast<std::size_t>(j)];
        if (forbidden->val[v] == 0 && gradient->val[v] < gradient->val[answer]) answer = v;
    }
    return PyLong_FromLong(answer);
}

// The anchor, among those next to a path crossing the largest error component, whose source and
// target positions lie furthest apart.
PyObject *SelectAnchorByLargestError(PyObject *paths, const vekImage *source, const vekImage *target,
                                     const vekVoxelArray *src_anchors, const vekVoxelArray *tgt_anchors) {
    const char *entry = "SelectAnchorByLargestError";
    Paths P;
    if (!requireSameDomain(source, target, entry) || !readPaths(paths, source->n, P, entry)) return nullptr;
    const long n = static_cast<long>(P.size());
    if (src_anchors->n < n || tgt_anchors->n < n) {
        return raiseRuntime("%s: the anchor arrays are shorter than the path list", entry);
    }
    if (n == 0) return PyLong_FromLong(-1);
    ImagePtr region = largestErrorRegion(source, target, source);
    std::vector<char> touched(static_cast<std::size_t>(n), 0);
    for (long i = 0; i < n; ++i) {
        for (int p : P[static_cast<std::size_t>(i)]) {
            if (region->val[p] != 0) {
                touched[static_cast<std::size_t>(i)] = 1;
                touched[static_cast<std::size_t>(i == 0 ? n - 1 : i - 1)] = 1;
                break;
            }
        }
    }
    long answer = -1;
    long long largest = 0;
    for (long j = 0; j < n; ++j) {
        if (!touched[static_cast<std::size_t>(j)]) continue;
        const vekVoxel &a = src_anchors->val[j], &b = tgt_anchors->val[j];
        const long long dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
        const long long d = dx * dx + dy * dy + dz * dz;
        if (d > largest) {
            largest = d;
            answer = j;
        }
    }
    return PyLong_FromLong(answer);
}

namespace {

// First position of v among positions 1 .. len - 2 of T, or -1.
Py_ssize_t innerPosition(const std::vector<int> &T, int v) {
    for (std::size_t j = 1; j + 1 < T.size(); ++j) {
        if (T[j] == v) return static_cast<Py_ssize_t>(j);
    }
    return -1;
}

// Splits both paths, S at pos and T at j, the rest of each inserted at `at`, and then inserts v's
// voxel into both anchor arrays at `at`.
bool insertMatching(PyObject *src_paths, PyObject *tgt_paths, vekVoxelArray *src_anchors, vekVoxelArray *tgt_anchors,
                    const vekImage *domain, int v, Py_ssize_t path, Py_ssize_t pos, Py_ssize_t j, Py_ssize_t at) {
    if (!splitPath(src_paths, path, pos, at, "AddSecurityAnchors") ||
        !splitPath(tgt_paths, path, j, at, "AddSecurityAnchors")) {
        return false;
    }
    const vekVoxel voxel = voxelOf(domain, v);
    vekInsertVoxel(src_anchors, static_cast<int>(at), &voxel);
    vekInsertVoxel(tgt_anchors, static_cast<int>(at), &voxel);
    return true;
}

} // namespace

// Keeps the source and target contours cut at matching anchors where a large error component
// touches both: one anchor after the start of path `index`, one before its end on the previous
// path.
PyObject *AddSecurityAnchors(const vekImage *source, const vekImage *target, const vekImage *src_contour,
                             const vekImage *tgt_contour, int index, PyObject *src_paths, PyObject *tgt_paths,
                             vekVoxelArray *src_anchors, vekVoxelArray *tgt_anchors) {
    const char *entry = "AddSecurityAnchors";
    Paths S, T;
    if (!requireSameDomain(source, target, entry) || !requireSameDomain(source, src_contour, entry) ||
        !requireSameDomain(source, tgt_contour, entry) || !readPaths(src_paths, source->n, S, entry) ||
        !readPaths(tgt_paths, source->n, T, entry)) {
        return nullptr;
    }
    const long ns = static_cast<long>(S.size()), nt = static_cast<long>(T.size());
    const long na = src_anchors->n < tgt_anchors->n ? src_anchors->n : tgt_anchors->n;
    // Both steps address path `index` and the previous one in both lists, and insert anchors at
    // index + 1 and index.
    const long previous = index > 0 ? index - 1L : src_anchors->n - 1;
    if (index < 0 || index >= ns || index >= nt || index >= na) {
        return raiseRuntime("%s: index %d names no path", entry, index);
    }
    if (previous < 0 || previous >= ns || previous >= nt) {
        return raiseRuntime("%s: the path before index %d does not exist", entry, index);
    }

    AdjRelPtr A = regionRelation(source);
    ImagePtr diff(vekXor(source, target));
    ImagePtr large(vekSelectCompAboveArea(diff.get(), A.get(), 100));
    ImagePtr region(vekDilate(large.get(), A.get(), nullptr));
    ImagePtr both(vekAnd(src_contour, tgt_contour));
    ImagePtr mask(vekAnd(region.get(), both.get()));
    for (const auto &path : T) {
        if (path.empty()) continue;
        mask->val[path.front()] = 0;
        mask->val[path.back()] = 0;
    }

    // Forward: the first masked voxel from position 5 of the source path, found inside the target path.
    {
        const std::vector<int> &s = S[static_cast<std::size_t>(index)];
        const std::vector<int> &t = T[static_cast<std::size_t>(index)];
        const long len = static_cast<long>(s.size());
        Py_ssize_t pos = -1;
        if (len >= 11) {
            for (long i = 5; i <= len - 6; ++i) {
                if (mask->val[s[static_cast<std::size_t>(i)]] != 0) {
                    pos = i;
                    break;
                }
            }
        }
        if (pos >= 0 && t.size() >= 3) {
            const int v = s[static_cast<std::size_t>(pos)];
            const Py_ssize_t j = innerPosition(t, v);
            if (j >= 0 && !insertMatching(src_paths, tgt_paths, src_anchors, tgt_anchors, source, v, index, pos, j, index + 1)) {
                return nullptr;
            }
        }
    }
    if (PyList_GET_SIZE(src_paths) != PyList_GET_SIZE(tgt_paths)) {
        return raiseRuntime("Target and source paths size does not match.");
    }

    // Backward: the last masked voxel before position len - 4 of the previous source path.
    bool result = false;
    const Py_ssize_t p = index > 0 ? index - 1 : static_cast<Py_ssize_t>(src_anchors->n - 1);
    if (!readPaths(src_paths, source->n, S, entry) || !readPaths(tgt_paths, source->n, T, entry)) return nullptr;
    const std::vector<int> &s = S[static_cast<std::size_t>(p)];
    const long len = static_cast<long>(s.size());
    if (len < 10) Py_RETURN_FALSE;
    Py_ssize_t pos = -1;
    for (long i = len - 5; i >= 5; --i) {
        if (mask->val[s[static_cast<std::size_t>(i)]] != 0) {
            pos = i;
            break;
        }
    }
    if (pos < 0) Py_RETURN_FALSE;
    const std::vector<int> &t = T[static_cast<std::size_t>(p)];
    if (t.size() >= 3) {
        const int v = s[static_cast<std::size_t>(pos)];
        const Py_ssize_t j = innerPosition(t, v);
        if (j >= 0) {
            if (!insertMatching(src_paths, tgt_paths, src_anchors, tgt_anchors, source, v, p, pos, j, index)) return nullptr;
            result = true;
        }
    }
    if (PyList_GET_SIZE(src_paths) != PyList_GET_SIZE(tgt_paths)) {
        return raiseRuntime("Target and source paths size does not match.");
    }
    return PyBool_FromLong(result);
}

// The voxels three units beside the contour at `index` on the object's side and on the
// background's, along the first object direction that follows the background clockwise. Walking
// that direction clockwise round the object on screen, the object lies on the walk's right
// (vekRightSide) and the background on its left. The search skips index 0, the voxel itself: it
// is no direction, and its null side displacements would give the voxel itself for both sides.
PyObject *InsideOutSideNeighbour(const vekImage *object, int index) {
    if (!voxelInside(object, index, "InsideOutSideNeighbour")) return nullptr;
    AdjRelPtr A = clockCircle();
    AdjRelPtr R(vekLeftSide(A.get(), 3.0f));
    AdjRelPtr L(vekRightSide(A.get(), 3.0f));
    const vekVoxel v = voxelOf(object, index);
    int d = directionOf(object, A.get(), index);
    for (int steps = 0; steps < A->n && (d == 0 || !inObject(object, A.get(), v, d)); ++steps) d = (d + 1) % A->n;
    auto beside = [&](const vekAdjRel *side) {
        const int x = v.x + side->dx[d], y = v.y + side->dy[d], z = v.z + side->dz[d];
        return inside(object, x, y, z) ? indexOf(object, x, y, z) : index;
    };
    return Py_BuildValue("(ii)", beside(L.get()), beside(R.get()));
}

PyObject *squared(double x) { return PyFloat_FromDouble(x * x); }

} // namespace vek::py::ext
