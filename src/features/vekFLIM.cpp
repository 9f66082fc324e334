// FLIM networks: the architecture record and its JSON file, the statistics and bias files of a
// model's parameter directory, the convolutional layer and its pooling, and extraction over image
// sets in batches sized by the free memory.
//
// A layer is one product of a patch matrix and the kernel bank per image. The patch matrix is
// never held whole (a volume of 256^3 voxels with 27 taps and 64 bands would need 116 GB): blocks
// of a fixed number of voxels are unfolded and multiplied one at a time, each thread with its own
// block buffer and a single-threaded product, and masking, bias and ReLU are applied to a block's
// rows while they are still in cache. Block sizes do not depend on the thread count, so neither do
// the results.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/detail/blas.hpp"
#include "core/detail/ctext.hpp"
#include "features/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "core/detail/dict.hpp"
#include "core/detail/files.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/strings.hpp"
#include "features/detail/flim.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/filters.hpp"
#include "vekColor.h"
#include "vekDialog.h"
#include "vekDict.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekFLIM.h"
#include "vekImageFile.h"
#include "vekJson.h"
#include "vekMatrix.h"
#include "vekTypedArrays.h"

namespace vek::detail {

std::string textf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int len = vformatC(nullptr, 0, format, ap);
    va_end(ap);
    std::string s(static_cast<std::size_t>(std::max(len, 0)), '\0');
    if (len > 0) vformatC(s.data(), static_cast<std::size_t>(len) + 1, format, again);
    va_end(again);
    return s;
}

void readFloatValues(const std::string &path, float *out, int n, const char *function) {
    FilePtr fp(vek::detail::openStream(path.c_str(), "r"));
    if (!fp) vekError("Cannot open file %s", function, path.c_str());
    for (int i = 0; i < n; i++) {
        if (scanC(fp.get(), "%f", out + i) != 1)
            vekError("Could not read %d values from %s", function, n, path.c_str());
    }
}

namespace {

// A count and that many values; the buffer grows with the values read, never to a count the file
// does not back.
template <typename T>
T *readCounted(const std::string &path, int *count, const char *format, const char *function) {
    FilePtr fp(vek::detail::openStream(path.c_str(), "r"));
    if (!fp) vekError("Cannot open file %s", function, path.c_str());
    int n = 0;
    if (std::fscanf(fp.get(), "%d", &n) != 1 || n < 0)
        vekError("Could not read the number of values from %s", function, path.c_str());
    std::size_t room = static_cast<std::size_t>(std::min(n, 4096));
    Buffer<T> vals(allocArray<T>(room, function));
    for (int i = 0; i < n; i++) {
        if (static_cast<std::size_t>(i) == room) {
            const std::size_t grown = std::min<std::size_t>(room * 2, static_cast<std::size_t>(n));
            Buffer<T> more(allocArray<T>(grown, function));
            std::copy_n(vals.get(), room, more.get());
            vals = std::move(more);
            room = grown;
        }
        if (scanC(fp.get(), format, vals.get() + i) != 1)
            vekError("Could not read %d values from %s", function, n, path.c_str());
    }
    *count = n;
    return vals.release();
}

} // namespace

float *readCountedFloats(const std::string &path, int *count, const char *function) {
    return readCounted<float>(path, count, "%f", function);
}

int *readCountedInts(const std::string &path, int *count, const char *function) {
    return readCounted<int>(path, count, "%d", function);
}

double flimLayerEstimate(const vekFLIMArch *arch, long nvoxels, int nbands) {
    constexpr double kScale = 7.62939453125e-06; // 2^-17: eight bytes per value, in MiB
    double N = static_cast<double>(nvoxels), C = nbands, I = N * C * kScale, M = 0.0;
    long n = nvoxels;
    for (int l = 0; l < arch->nlayers; l++) {
        const vekFLIMLayer &L = arch->layer[l];
        const double kz = L.kernel_size[2] == 0 ? 1.0 : L.kernel_size[2];
        const double K = L.noutput_channels;
        const double s = L.pool_stride;
        const double E = static_cast<double>(L.kernel_size[0]) * L.kernel_size[1] * kz * C * K * kScale + N * K * kScale + I;
        M = std::max(M, E);
        I = (N * K * kScale) / s;
        n = L.pool_stride != 0 ? n / L.pool_stride : n;
        N = static_cast<double>(n);
        C = K;
    }
    return M;
}

int flimBatchSize(const vekFLIMArch *arch, long nvoxels, int nbands, double freeMiB) {
    const double M = flimLayerEstimate(arch, nvoxels, nbands);
    if (!(M > 0.0)) return INT_MAX;
    const double b = std::floor(0.85 * freeMiB / M);
    if (!(b >= 1.0)) return 1;
    return b >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(b);
}

int flimBatchSizeFrom(const vekFLIMArch *arch, int nvoxels, int nbands, const char *meminfo) {
    constexpr const char *fn = "vekFLIMBatchSizeCPU";
    requireRecord(arch, fn, "Architecture");
    const auto bytes = static_cast<long>(availableMemoryFrom(meminfo, fn));
    const float freeMiB = static_cast<float>(bytes) / 1024.0f / 1024.0f;
    printC(stdout, "CPU: %.0fGB of free memory.\n", static_cast<double>(freeMiB / 1024.0f));
    return flimBatchSize(arch, nvoxels, nbands, freeMiB);
}

namespace {

constexpr const char *kLayerFn = "FLIMConvolutionalLayer";

// ---- Architecture files ----

// Typed reads of the architecture's keys (nested keys as "a:b:c"), stopping with the dictionary's
// messages when a key is missing or holds another type.
struct ArchReader {
    vekDict *dict;
    const char *fn;

    vekGVal get(const std::string &key, vekCDataType type) const {
        return vekGetGValFromDict(vekInitStrGVal(key.c_str()), dict, type);
    }
    int integer(const std::string &key) const {
        const long v = get(key, VEK_TYPE_LONG).long_val;
        if (v < INT_MIN || v > INT_MAX) vekError("Value %ld of key %s is out of range", fn, v, key.c_str());
        return static_cast<int>(v);
    }
    void triple(const std::string &key, int out[3]) const {
        const vekIntArray *a = get(key, VEK_TYPE_INT_ARRAY).int_array_val;
        const long n = a != nullptr ? a->n : 0;
        if (n < 3) vekError("Key %s holds %ld integers instead of three", fn, key.c_str(), n);
        std::copy_n(a->val, 3, out);
    }
};

void readLayer(const ArchReader &in, int l, vekFLIMLayer *L) {
    const std::string key = textf("layer%d", l + 1);
    in.triple(key + ":conv:kernel_size", L->kernel_size);
    in.triple(key + ":conv:dilation_rate", L->dilation_rate);
    L->nkernels_per_image = in.integer(key + ":conv:nkernels_per_image");
    L->nkernels_per_marker = in.integer(key + ":conv:nkernels_per_marker");
    L->noutput_channels = in.integer(key + ":conv:noutput_channels");
    L->relu = in.get(key + ":relu", VEK_TYPE_BOOL).bool_val;
    const char *type = in.get(key + ":pooling:type", VEK_TYPE_STRING).str_val;
    L->pool_type = copyString(type != nullptr ? type : "", in.fn);
    in.triple(key + ":pooling:size", L->pool_size);
    L->pool_stride = in.integer(key + ":pooling:stride");
}

void put(vekDict *dict, const char *key, vekGVal val) { vekInsertKeyValIntoDict(vekInitStrGVal(key), val, dict); }

vekGVal tripleVal(const int v[3]) {
    vekIntArray *a = vekCreateIntArray(3);
    std::copy_n(v, 3, a->val);
    return vekInitIntArrayGVal(a);
}

vekDict *layerDict(const vekFLIMLayer &L) {
    vekDict *conv = vekCreateDictWithApproxSize(5);
    put(conv, "kernel_size", tripleVal(L.kernel_size));
    put(conv, "nkernels_per_marker", vekInitLongGVal(L.nkernels_per_marker));
    put(conv, "dilation_rate", tripleVal(L.dilation_rate));
    put(conv, "nkernels_per_image", vekInitLongGVal(L.nkernels_per_image));
    put(conv, "noutput_channels", vekInitLongGVal(L.noutput_channels));
    vekDict *pool = vekCreateDictWithApproxSize(3);
    put(pool, "type", vekInitStrGVal(L.pool_type != nullptr ? L.pool_type : ""));
    put(pool, "size", tripleVal(L.pool_size));
    put(pool, "stride", vekInitLongGVal(L.pool_stride));
    vekDict *layer = vekCreateDictWithApproxSize(3);
    put(layer, "conv", vekInitDictGVal(conv));
    put(layer, "relu", vekInitBoolGVal(L.relu));
    put(layer, "pooling", vekInitDictGVal(pool));
    return layer;
}

// ---- Layer pieces ----

// The displacements of a box of the given sides and rates over 2 or 3 axes, worked out before the
// box is built from sizes that may come from an architecture file: each dilated reach must be an
// int displacement, and the relation (four ints a displacement) must fit in the machine's memory.
// A rate below 1 is left to the relation's constructor to refuse. `what` names the box in the
// messages ("A box" when null).
double boxTaps(const int *sides, const long long *rates, int axes, const char *fn, const char *what = nullptr) {
    const char *box = what != nullptr ? what : "A box";
    double taps = 1.0;
    for (int a = 0; a < axes; a++) {
        const long long half = sides[a] / 2;
        if (rates[a] > INT_MAX || (rates[a] > 0 && half * rates[a] > INT_MAX)) {
            vekError("%s of side %d with dilation %lld reaches beyond the int range", fn, box, sides[a], rates[a]);
        }
        taps *= half >= 0 ? 2.0 * static_cast<double>(half) + 1.0 : 0.0;
    }
    // A relation counts its displacements in an int.
    if (taps > INT_MAX) vekError("%s of %.0f displacements is too large for a relation", fn, box, taps);
    requireWithinMemory(sizeof(vekAdjRel) + taps * 4 * sizeof(int), what != nullptr ? what : "The relation", fn);
    return taps;
}

// The dilation rates of layer L's kernel under the atrous factor, in 64 bits.
struct KernelRates {
    long long r[3];
    // As the relation's constructor takes it: a rate below 1 (which it refuses) stays below 1.
    int rate(int a) const { return r[a] < 1 ? 0 : static_cast<int>(r[a]); }
};

KernelRates kernelRates(const vekFLIMLayer &L, int factor) {
    return {{std::int64_t{L.dilation_rate[0]} * factor, std::int64_t{L.dilation_rate[1]} * factor,
             std::int64_t{L.dilation_rate[2]} * factor}};
}

// The taps of layer L's kernel relation under the atrous factor.
double kernelTaps(const vekFLIMLayer &L, int factor, bool dim3D, const char *fn) {
    return boxTaps(L.kernel_size, kernelRates(L, factor).r, dim3D ? 3 : 2, fn);
}

vekAdjRel *kernelRelation(const vekFLIMLayer &L, int factor, bool dim3D, const char *fn) {
    kernelTaps(L, factor, dim3D, fn);
    const KernelRates d = kernelRates(L, factor);
    if (dim3D) {
        return vekCuboidWithDilationForConv(L.kernel_size[0], L.kernel_size[1], L.kernel_size[2], d.rate(0), d.rate(1),
                                            d.rate(2));
    }
    return vekRectangularWithDilationForConv(L.kernel_size[0], L.kernel_size[1], d.rate(0), d.rate(1));
}

bool pools(const vekFLIMLayer &L) {
    return L.pool_type != nullptr &&
           (std::strcmp(L.pool_type, "avg_pool") == 0 || std::strcmp(L.pool_type, "max_pool") == 0);
}

// What the layers of a read architecture must hold before a caller builds anything from them: the
// sizes, strides and counts that learning, extraction and the relations' constructors would refuse
// (or build nonsense from), each refused under `fn` naming its layer ("layer<l>", as in the file).
// A layer's kernel and pooling boxes are checked over three axes, for images of either dimension
// (an architecture does not say which); the z entries may be 0, as architectures for planar images
// hold them. Then the kernel banks of the whole network, at least one row per tap for the first
// layer and one per tap and input channel for the others, must fit the int counts of a matrix and
// the machine's memory.
void checkLayers(const vekFLIMArch *arch, const char *fn) {
    long long factor = 1; // the intrinsic atrous factor of learning, when the architecture applies it
    double rowsBefore = 1.0, bytes = 0.0;
    for (int l = 0; l < arch->nlayers; l++) {
        const vekFLIMLayer &L = arch->layer[l];
        const int n = l + 1;
        const int *k = L.kernel_size, *d = L.dilation_rate, *p = L.pool_size;
        if (k[0] < 0 || k[1] < 0 || k[2] < 0)
            vekError("layer%d: kernel_size [%d, %d, %d] holds a negative size", fn, n, k[0], k[1], k[2]);
        if (d[0] < 1 || d[1] < 1 || d[2] < 0)
            vekError("layer%d: dilation_rate [%d, %d, %d] must be at least 1 along x and y, and 0 or more along z",
                     fn, n, d[0], d[1], d[2]);
        const struct {
            const char *key;
            int value;
        } counts[] = {{"nkernels_per_image", L.nkernels_per_image},
                      {"nkernels_per_marker", L.nkernels_per_marker},
                      {"noutput_channels", L.noutput_channels}};
        for (const auto &c : counts) {
            if (c.value < 1) vekError("layer%d: %s is %d, it must be at least 1", fn, n, c.key, c.value);
        }
        if (L.pool_stride < 1) vekError("layer%d: pooling stride %d must be at least 1", fn, n, L.pool_stride);
        const std::string kernel = textf("The kernel of layer%d", n);
        const long long rates[] = {d[0] * factor, d[1] * factor, d[2] * factor};
        const double taps = boxTaps(k, rates, 2, fn, kernel.c_str());
        boxTaps(k, rates, 3, fn, kernel.c_str());
        if (pools(L)) {
            if (p[0] < 0 || p[1] < 0 || p[2] < 0)
                vekError("layer%d: pooling size [%d, %d, %d] holds a negative size", fn, n, p[0], p[1], p[2]);
            const long long poolRates[] = {factor, factor, factor};
            boxTaps(p, poolRates, 3, fn, textf("The pooling of layer%d", n).c_str());
        }
        // The layer's bank: a row per tap and input channel, a column per output channel.
        const double rows = taps * rowsBefore;
        if (rows > INT_MAX)
            vekError("layer%d: a kernel bank of %.0f rows (taps times input channels) is too large for a matrix", fn, n,
                     rows);
        bytes += rows * L.noutput_channels * sizeof(float);
        rowsBefore = L.noutput_channels;
        if (arch->apply_intrinsic_atrous && l + 1 < arch->nlayers) {
            factor *= L.pool_stride;
            if (factor > INT_MAX)
                vekError("layer%d: the intrinsic atrous factor of the layers after it, %lld, passes the int range", fn,
                         n, factor);
        }
    }
    requireWithinMemory(bytes, "The kernel banks of the network described", fn);
}

// The patch rows of voxels p0 .. p1 - 1 of img under the walk nb (ntaps displacements, the origin
// among them) into dst, one row of ntaps * m values every ld floats. Taps outside the domain take
// fill[b] (zeros when fill is null), or are left as they are with keepOutside. prefillAll: the
// walk left out displacements that never land in the domain, so every voxel has outside taps.
void patchRows(const vekMImage *img, const Neighborhood &nb, int ntaps, const float *fill, bool keepOutside,
               bool prefillAll, std::int64_t p0, std::int64_t p1, float *dst, std::int64_t ld) {
    const int m = bandsOf(img);
    const float *val = img->data->val;
    const std::int64_t width = std::int64_t{ntaps} * m;
    const auto prefill = [&](float *row) {
        if (keepOutside) return;
        if (fill == nullptr) {
            std::fill_n(row, width, 0.0f);
        } else {
            for (int j = 0; j < ntaps; j++) std::copy_n(fill, m, row + std::int64_t{j} * m);
        }
    };
    for (std::int64_t p = p0; p < p1; p++) {
        float *row = dst + (p - p0) * ld;
        nb.around(static_cast<int>(p), [&](const auto &around) {
            if (prefillAll || std::decay_t<decltype(around)>::kChecked) prefill(row);
            if (m == 1) {
                // One band (a grey volume): a plain load per tap, not a library copy of 4 bytes.
                around.forEach([&](int q, int i) { row[i] = val[q]; });
            } else {
                around.forEach([&](int q, int i) { std::copy_n(val + std::int64_t{q} * m, m, row + std::int64_t{i} * m); });
            }
        });
    }
}

// Voxels per block of the patch matrix: about a mebibyte of patches, whatever the thread count.
std::int64_t blockVoxels(std::int64_t cols) { return std::max<std::int64_t>(16, (std::int64_t{1} << 18) / std::max<std::int64_t>(cols, 1)); }

// One layer's convolution of img: out = patches x K, then zeros where the mask is 0, then (with
// relu) max(0, v + bias[k]) (bias may be null).
vekMImage *convolve(const vekMImage *img, const vekAdjRel *A, const vekMatrix *K, const float *fill,
                    const vekImage *mask, bool relu, const float *bias) {
    const int m = bandsOf(img), nk = K->ncols;
    const std::int64_t n = static_cast<std::int64_t>(img->n), cols = std::int64_t{A->n} * m;
    if (cols != K->nrows)
        vekError("Cannot multiply matrices (%d,%d) * (%d,%d)", "vekMultMatrices", static_cast<int>(n),
                 static_cast<int>(cols), K->nrows, K->ncols);
    MImagePtr out(createMImageLike(img, nk, kLayerFn));
    if (n == 0 || nk == 0) return out.release();
    const Neighborhood nb = neighborhoodOf(A, img, kLayerFn, Origin::kVisit);
    const bool prefillAll = nb.size() < A->n;
    const std::int64_t block = blockVoxels(cols), nblocks = (n + block - 1) / block;
    const int nt = static_cast<int>(std::min<std::int64_t>(threadsFor(n * cols * nk), nblocks));
    Buffer<float> scratch(allocUninitializedArray<float>(static_cast<std::size_t>(nt * block * std::max<std::int64_t>(cols, 1)), kLayerFn));
    const int *mval = mask != nullptr ? mask->val : nullptr;
    float *res = out->data->val;
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt) if (nt > 1)
    for (std::int64_t b = 0; b < nblocks; b++) {
        float *P = scratch.get() + std::int64_t{omp_get_thread_num()} * block * cols;
        const std::int64_t p0 = b * block, p1 = std::min(n, p0 + block);
        patchRows(img, nb, A->n, fill, false, prefillAll, p0, p1, P, cols);
        float *O = res + p0 * nk;
        sgemm(false, false, static_cast<int>(p1 - p0), nk, static_cast<int>(cols), 1.0f, P, static_cast<int>(cols),
              K->val, nk, 0.0f, O, nk);
        for (std::int64_t p = p0; p < p1; p++) {
            float *o = res + p * nk;
            if (mval != nullptr && mval[p] == 0) std::fill_n(o, nk, 0.0f);
            if (relu) {
                for (int k = 0; k < nk; k++) {
                    const float v = bias != nullptr ? o[k] + bias[k] : o[k];
                    o[k] = v < 0.0f ? 0.0f : v;
                }
            }
        }
    }
    return out.release();
}

// One axis of a box pooling, the data seen as [outer][len][inner]: output line i of each outer
// block combines the input lines c + t * step (c = i * stride, |t| <= half) that lie in [0, len).
template <bool kMax>
void poolAxis(const float *in, float *out, std::int64_t outer, int len, int outLen, std::int64_t inner, int half,
              int step, int stride) {
    const std::int64_t total = outer * outLen;
    const int nt = threadsFor(total * inner * (2 * half + 1));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t t = 0; t < total; t++) {
        const std::int64_t o = t / outLen;
        const int c = static_cast<int>(t % outLen) * stride;
        float *__restrict dst = out + t * inner;
        const float *base = in + o * len * inner;
        std::fill_n(dst, inner, kMax ? -3.4028235e38f : 0.0f);
        for (int k = -half; k <= half; k++) {
            const std::int64_t a = c + std::int64_t{k} * step;
            if (a < 0 || a >= len) continue;
            const float *__restrict src = base + a * inner;
            for (std::int64_t v = 0; v < inner; v++) {
                if constexpr (kMax) {
                    dst[v] = src[v] > dst[v] ? src[v] : dst[v];
                } else {
                    dst[v] += src[v];
                }
            }
        }
    }
}

// Pooling over the dilated box, separable: along x at the kept columns, then y at the kept rows,
// then z at the kept slices. The maximum is exact; the average sums the same taps in another order
// than a tap-by-tap walk and divides by the full tap count.
template <bool kMax>
vekMImage *atrousPool(const vekMImage *img, int width, int height, int depth, int factor, int stride, const char *fn) {
    requireMImage(img, fn);
    requireStride(stride, fn);
    const bool is3D = img->zsize >= 2;
    const int sides[] = {width, height, depth};
    const long long rates[] = {factor, factor, factor};
    boxTaps(sides, rates, is3D ? 3 : 2, fn);
    const AdjRelPtr A(is3D ? vekCuboidWithDilation(width, height, depth, factor, factor, factor)
                           : vekRectangularWithDilation(width, height, factor, factor));
    int hx = 0, hy = 0, hz = 0;
    for (int i = 0; i < A->n; i++) {
        hx = std::max(hx, A->dx[i] / factor);
        hy = std::max(hy, A->dy[i] / factor);
        hz = std::max(hz, A->dz[i] / factor);
    }
    const SampleGrid grid = sampleGrid(img, stride);
    const int m = bandsOf(img), s = grid.stride;
    const int X = img->xsize, Y = img->ysize, Z = img->zsize;
    MImagePtr out(createMImage(grid.w, grid.h, grid.d, m, fn));
    if (img->n == 0 || m == 0) return out.release();
    Buffer<float> alongX(allocUninitializedArray<float>(static_cast<std::size_t>(std::int64_t{grid.w} * Y * Z * m), fn));
    poolAxis<kMax>(img->data->val, alongX.get(), std::int64_t{Y} * Z, X, grid.w, m, hx, factor, s);
    const std::int64_t row = std::int64_t{grid.w} * m;
    if (grid.d == Z && hz == 0) {
        poolAxis<kMax>(alongX.get(), out->data->val, Z, Y, grid.h, row, hy, factor, s);
    } else {
        Buffer<float> alongY(allocUninitializedArray<float>(static_cast<std::size_t>(row * grid.h * Z), fn));
        poolAxis<kMax>(alongX.get(), alongY.get(), Z, Y, grid.h, row, hy, factor, s);
        poolAxis<kMax>(alongY.get(), out->data->val, 1, Z, grid.d, row * grid.h, hz, factor, s);
    }
    if constexpr (!kMax) {
        float *v = out->data->val;
        const std::int64_t total = static_cast<std::int64_t>(out->n) * m;
        const float count = static_cast<float>(A->n);
        const int nt = threadsFor(total);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (std::int64_t i = 0; i < total; i++) v[i] /= count;
    }
    return out.release();
}

// Replaces *slot by its subsampling to xs x ys x zs: the smallest factor f with ceil(size / f) equal
// to the target on every axis. A mask that no factor fits is fatal, naming it (`what`) and both
// sizes.
void fitMask(vekImage **slot, int xs, int ys, int zs, const std::string &what, const char *fn) {
    vekImage *mask = *slot;
    if (mask->xsize == xs && mask->ysize == ys && mask->zsize == zs) return;
    const auto ceilDiv = [](int a, int f) { return (a + f - 1) / f; };
    const int most = std::max({mask->xsize, mask->ysize, mask->zsize});
    for (int f = 2; f <= most; f++) {
        if (ceilDiv(mask->xsize, f) == xs && ceilDiv(mask->ysize, f) == ys && std::max(1, ceilDiv(mask->zsize, f)) == zs) {
            *slot = SubsampleImage(mask, f);
            vekDestroyImage(&mask);
            return;
        }
    }
    vekError("%s of %d x %d x %d voxels cannot be subsampled to %d x %d x %d", fn, what.c_str(), mask->xsize,
             mask->ysize, mask->zsize, xs, ys, zs);
}

// ---- Image sets ----

using TextPtr = std::unique_ptr<char, FreeDeleter>;

// What every worker of an extraction needs: the set and where its files go. fromLayer 0 is the
// whole network, otherwise the one-layer architecture with the files of that layer number.
struct Extraction {
    const vekFileSet *fs;
    const char *orig_dir;
    const vekFLIMArch *arch;
    const char *param_dir;
    int fromLayer;
    const char *feat_dir;
    const char *object_dir;
    std::string ext; // the set's extension, from its first file
    const char *fn;
};

void requireExtraction(const Extraction &job, int first, int last) {
    requireRecord(job.fs, job.fn, "File set");
    requireArg(job.orig_dir, "Image directory", job.fn);
    requireRecord(job.arch, job.fn, "Architecture");
    requireArg(job.param_dir, "Parameter directory", job.fn);
    requireArg(job.feat_dir, "Feature directory", job.fn);
    if (job.fromLayer == 0 && job.arch->nlayers > 0 && job.arch->layer == nullptr) vekError("Architecture has no layers", job.fn);
    if (job.fromLayer != 0 && job.arch->nlayers < 1) vekError("Architecture has no layers", job.fn);
    if (first < 0 || last >= job.fs->n || first > last + 1)
        vekError("Invalid range of files: %d to %d of %ld", job.fn, first, last, job.fs->n);
}

std::string extensionOf(const vekFileSet *fs) { return fs->n > 0 ? std::string(vekFileExt(fs->files[0]->path)) : std::string(); }

vekMImage *readEntry(const Extraction &job, long i) {
    const std::string path = textf("%s/%s", job.orig_dir, job.fs->files[i]->path);
    if (job.ext == ".mimg") return vekReadMImage(path.c_str());
    return vekReadInputMImage(path.c_str());
}

std::string outputName(const Extraction &job, long i) {
    TextPtr name(vekFilename(job.fs->files[i]->path, job.ext.c_str()));
    return std::string(name.get());
}

// The object mask of an image, fitted to its size, or null.
vekImage *readMask(const Extraction &job, const std::string &name, const vekMImage *img) {
    if (job.object_dir == nullptr) return nullptr;
    const std::string path = job.fromLayer == 0
                                 ? textf("%s/%s%s", job.object_dir, name.c_str(), job.ext.c_str())
                                 : textf("%s/%s%s", job.object_dir, name.c_str(), img->zsize > 1 ? ".nii.gz" : ".png");
    if (!vekFileExists(path.c_str())) return nullptr;
    vekImage *mask = vekReadImageByExt("%s", path.c_str());
    fitMask(&mask, img->xsize, img->ysize, img->zsize, "Mask " + path, job.fn);
    return mask;
}

// The images of a batch with their masks, released together.
struct Batch {
    int count = 0;
    vekMImage **imgs = nullptr;
    vekImage **masks = nullptr;
    Batch(int n, const char *fn)
        : count(n), imgs(allocArray<vekMImage *>(static_cast<std::size_t>(n), fn)),
          masks(allocArray<vekImage *>(static_cast<std::size_t>(n), fn)) {}
    ~Batch() {
        releaseImages();
        for (int i = 0; i < count; i++) vekDestroyImage(&masks[i]);
        std::free(masks);
    }
    void releaseImages() {
        if (imgs == nullptr) return;
        for (int i = 0; i < count; i++) vekDestroyMImage(&imgs[i]);
        std::free(imgs);
        imgs = nullptr;
    }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
};

// Every layer of the job over the batch, each output replacing the images it came from.
void applyNetwork(const Extraction &job, Batch &batch) {
    const int layers = job.fromLayer == 0 ? job.arch->nlayers : 1;
    for (int l = 0; l < layers; l++) {
        const int param = job.fromLayer == 0 ? l + 1 : job.fromLayer;
        vekMImage **next = FLIMConvolutionalLayer(batch.imgs, batch.count, batch.masks, job.arch, l, param, 1, job.param_dir);
        batch.releaseImages();
        batch.imgs = next;
    }
}

void ensureDir(const char *dir) {
    if (!vekDirExists("%s", dir)) vekMakeDir(dir);
}

void extractPerBatch(const Extraction &job, int first, int last) {
    requireExtraction(job, first, last);
    if (first > last) return;
    ensureDir(job.feat_dir);
    Batch batch(last - first + 1, job.fn);
    std::vector<std::string> names(static_cast<std::size_t>(batch.count));
    for (int i = 0; i < batch.count; i++) {
        batch.imgs[i] = readEntry(job, first + i);
        names[i] = outputName(job, first + i);
        batch.masks[i] = readMask(job, names[i], batch.imgs[i]);
    }
    applyNetwork(job, batch);
    for (int i = 0; i < batch.count; i++) {
        vekWriteMImage(batch.imgs[i], textf("%s/%s.mimg", job.feat_dir, names[i].c_str()).c_str());
    }
}

void extractPerImage(const Extraction &job, int first, int last) {
    requireExtraction(job, first, last);
    std::printf("\n");
    if (first > last) return;
    ensureDir(job.feat_dir);
    for (int i = first; i <= last; i++) {
        Batch one(1, job.fn);
        one.imgs[0] = readEntry(job, i);
        const std::string name = outputName(job, i);
        one.masks[0] = readMask(job, name, one.imgs[0]);
        std::printf("Processing file %s: image %d of %d files\n", name.c_str(), i + 1, last - first + 1);
        std::fflush(stdout);
        applyNetwork(job, one);
        vekWriteMImage(one.imgs[0], textf("%s/%s.mimg", job.feat_dir, name.c_str()).c_str());
    }
}

} // namespace

void flimExtract(const char *orig_dir, const char *image_list, const vekFLIMArch *arch, const char *param_dir,
                 int fromLayer, const char *feat_dir, const char *object_dir, const char *meminfo,
                 const char *function) {
    requireArg(image_list, "Image list", function);
    FileSetPtr S(vekLoadFileSetFromDirOrCSV(image_list, 1, true));
    const Extraction job{S.get(), orig_dir, arch, param_dir, fromLayer, feat_dir, object_dir, extensionOf(S.get()), function};
    requireExtraction(job, 0, static_cast<int>(S->n) - 1);
    if (S->n > INT_MAX) vekError("Too many images: %ld", function, S->n);
    const int total = static_cast<int>(S->n);
    if (total == 0) return;
    MImagePtr firstImg(readEntry(job, 0));
    const int xs = firstImg->xsize, ys = firstImg->ysize, zs = firstImg->zsize;
    const long nvox = static_cast<long>(firstImg->n);
    const int nbands = bandsOf(firstImg.get());
    firstImg.reset();
    for (int i = 1; i < total; i++) {
        const MImagePtr img(readEntry(job, i));
        if (img->xsize != xs || img->ysize != ys || img->zsize != zs) {
            extractPerImage(job, 0, total - 1);
            return;
        }
    }
    const vekFLIMArch *sized = arch;
    vekFLIMArch one{1, arch->layer, arch->stdev_factor, arch->apply_intrinsic_atrous};
    if (fromLayer != 0) sized = &one;
    const auto nv = static_cast<int>(std::min<long>(nvox, INT_MAX));
    const int b = std::min(flimBatchSizeFrom(sized, nv, nbands, meminfo), total);
    const int nb = total / b;
    for (int k = 1; k <= nb; k++) {
        std::printf("Processing batch %d of %d batches\n", k, nb);
        std::fflush(stdout);
        extractPerBatch(job, (k - 1) * b, k * b - 1);
    }
    if (total - 1 >= nb * b) {
        std::printf("Processing remaining %d images\n", total - nb * b);
        std::fflush(stdout);
        extractPerBatch(job, nb * b, total - 1);
    }
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// ---- Architecture files ----

vekFLIMArch *vekReadFLIMArch(const char *filename) {
    constexpr const char *fn = "vekReadFLIMArch";
    requireArg(filename, "Filename", fn);
    DeepDictPtr dict(vekReadJson("%s", filename));
    const ArchReader in{dict.get(), fn};
    const int nlayers = in.integer("nlayers");
    if (nlayers < 0) vekError("Invalid number of layers: %d", fn, nlayers);
    // Every layer object is looked up before the layers are allocated: a count the file does not
    // back stops at its first missing layer.
    for (int l = 0; l < nlayers; l++) in.get(textf("layer%d", l + 1), VEK_TYPE_DICT);
    FLIMArchPtr arch(allocArray<vekFLIMArch>(1, fn));
    arch->stdev_factor = static_cast<float>(in.get("stdev_factor", VEK_TYPE_DOUBLE).dbl_val);
    if (vekDictContainGKey(vekInitStrGVal("apply_intrinsic_atrous"), dict.get(), nullptr))
        arch->apply_intrinsic_atrous = in.get("apply_intrinsic_atrous", VEK_TYPE_BOOL).bool_val;
    arch->layer = allocArray<vekFLIMLayer>(static_cast<std::size_t>(nlayers), fn);
    for (int l = 0; l < nlayers; l++) {
        arch->nlayers = l + 1; // the layers begun so far, released with the record on an error
        readLayer(in, l, &arch->layer[l]);
    }
    checkLayers(arch.get(), fn);
    return arch.release();
}

void vekWriteFLIMArch(const vekFLIMArch *arch, const char *filename) {
    constexpr const char *fn = "vekWriteFLIMArch";
    requireRecord(arch, fn, "Architecture");
    requireArg(filename, "Filename", fn);
    DeepDictPtr root(vekCreateDictWithApproxSize(std::max(1, arch->nlayers + 3)));
    put(root.get(), "stdev_factor", vekInitDblGVal(static_cast<double>(arch->stdev_factor)));
    put(root.get(), "nlayers", vekInitLongGVal(arch->nlayers));
    put(root.get(), "apply_intrinsic_atrous", vekInitBoolGVal(arch->apply_intrinsic_atrous));
    for (int l = 0; l < arch->nlayers; l++) put(root.get(), textf("layer%d", l + 1).c_str(), vekInitDictGVal(layerDict(arch->layer[l])));
    vekWriteJson(root.get(), "%s", filename);
}

void vekDestroyFLIMArch(vekFLIMArch **arch) {
    if (arch == nullptr || *arch == nullptr) return;
    vekFLIMArch *a = *arch;
    if (a->layer != nullptr) {
        for (int l = 0; l < a->nlayers; l++) std::free(a->layer[l].pool_type);
        std::free(a->layer);
    }
    std::free(a);
    *arch = nullptr;
}

// ---- Statistics and bias files ----

namespace {
void writeValues(const std::string &path, const float *val, int n, bool counted, const char *fn) {
    OutputFile fp = openForWriting(path.c_str(), fn);
    if (counted) std::fprintf(fp.get(), "%d\n", n);
    for (int i = 0; i < n; i++) printC(fp.get(), "%f ", static_cast<double>(val[i]));
    commitWritten(fp, true, path.c_str(), fn);
}
} // namespace

void vekWriteMeanStdev(const char *prefix, const float *mean, const float *stdev, int nvalues) {
    constexpr const char *fn = "vekWriteMeanStdev";
    requireArg(prefix, "Prefix", fn);
    if (nvalues < 0) vekError("Invalid number of values: %d", fn, nvalues);
    if (nvalues > 0) {
        requireArg(mean, "Mean", fn);
        requireArg(stdev, "Stdev", fn);
    }
    writeValues(std::string(prefix) + "-mean.txt", mean, nvalues, false, fn);
    writeValues(std::string(prefix) + "-stdev.txt", stdev, nvalues, false, fn);
}

void vekReadMeanStdev(const char *prefix, float *mean, float *stdev, int nvalues) {
    constexpr const char *fn = "vekReadMeanStdev";
    requireArg(prefix, "Prefix", fn);
    if (nvalues < 0) vekError("Invalid number of values: %d", fn, nvalues);
    if (nvalues > 0) {
        requireArg(mean, "Mean", fn);
        requireArg(stdev, "Stdev", fn);
    }
    readFloatValues(std::string(prefix) + "-mean.txt", mean, nvalues, fn);
    readFloatValues(std::string(prefix) + "-stdev.txt", stdev, nvalues, fn);
}

void vekWriteBias(const char *prefix, const float *bias, int nvalues) {
    constexpr const char *fn = "vekWriteBias";
    requireArg(prefix, "Prefix", fn);
    if (nvalues < 0) vekError("Invalid number of values: %d", fn, nvalues);
    if (nvalues > 0) requireArg(bias, "Bias", fn);
    writeValues(std::string(prefix) + "-bias.txt", bias, nvalues, true, fn);
}

float *vekReadBias(const char *prefix) {
    constexpr const char *fn = "vekReadBias";
    requireArg(prefix, "Prefix", fn);
    int n = 0;
    return readCountedFloats(std::string(prefix) + "-bias.txt", &n, fn);
}

// ---- Layers ----

vekAdjRel *vekFLIMAdjRelFromKernel(vekFLIMLayer layer, bool dim3D) {
    return kernelRelation(layer, 1, dim3D, "vekFLIMAdjRelFromKernel");
}

vekAdjRel *vekFLIMAdaptiveAdjRelFromKernel(vekFLIMLayer layer, int atrous_factor, bool dim3D) {
    return kernelRelation(layer, atrous_factor, dim3D, "vekFLIMAdaptiveAdjRelFromKernel");
}

void vekNormalizeImageByZScore(vekMImage *mimg, const float *mean, const float *stdev) {
    constexpr const char *fn = "vekNormalizeImageByZScore";
    requireMImage(mimg, fn);
    const int m = bandsOf(mimg);
    if (m > 0) {
        requireArg(mean, "Mean", fn);
        requireArg(stdev, "Stdev", fn);
    }
    const auto n = static_cast<std::int64_t>(mimg->n);
    float *val = mimg->data->val;
    const int nt = threadsFor(n * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t p = 0; p < n; p++) {
        float *v = val + p * m;
        for (int b = 0; b < m; b++) v[b] = (v[b] - mean[b]) / stdev[b];
    }
}

vekMImage **FLIMConvolutionalLayer(vekMImage **mimgs, int nimages, vekImage **masks, const vekFLIMArch *arch,
                                   int layer_index, int param_index, int atrous_factor, const char *param_dir) {
    constexpr const char *fn = kLayerFn;
    requireRecord(arch, fn, "Architecture");
    requireArg(param_dir, "Parameter directory", fn);
    if (nimages < 0) vekError("Invalid number of images: %d", fn, nimages);
    if (layer_index < 0 || layer_index >= arch->nlayers)
        vekError("Layer index %d is out of range (%d layers)", fn, layer_index, arch->nlayers);
    if (nimages > 0) requireArg(mimgs, "Images", fn);
    for (int i = 0; i < nimages; i++) {
        requireMImage(mimgs[i], fn);
        if (masks != nullptr) requireImageOrNull(masks[i], fn);
    }
    Buffer<vekMImage *> result(allocArray<vekMImage *>(static_cast<std::size_t>(nimages), fn));
    if (nimages == 0) return result.release();
    const vekFLIMLayer &L = arch->layer[layer_index];
    const int nbands = bandsOf(mimgs[0]);
    for (int i = 1; i < nimages; i++) {
        if (bandsOf(mimgs[i]) != nbands)
            vekError("Image %d has %d bands, the first image %d", fn, i, bandsOf(mimgs[i]), nbands);
    }
    const std::string prefix = textf("%s/conv%d", param_dir, param_index);
    const std::string bankPath = prefix + "-kernels.npy";
    if (FilePtr probe(vek::detail::openStream(bankPath.c_str(), "rb")); !probe) vekError("Cannot open file %s", fn, bankPath.c_str());
    const MatrixOwner K(vekReadMatrix("%s", bankPath.c_str()));
    Buffer<float> mean(allocArray<float>(static_cast<std::size_t>(nbands), fn));
    Buffer<float> stdev(allocArray<float>(static_cast<std::size_t>(nbands), fn));
    vekReadMeanStdev(prefix.c_str(), mean.get(), stdev.get(), nbands);
    const bool biased = biasedMode();
    Buffer<float> bias;
    if (biased) {
        int count = 0;
        bias.reset(readCountedFloats(prefix + "-bias.txt", &count, fn));
        if (count != K->ncols)
            vekError("Bias file %s-bias.txt holds %d values for %d kernels", fn, prefix.c_str(), count, K->ncols);
    }
    // The bank holds a row per tap and band: the architecture's kernel must have as many taps
    // before its relation is made from sizes that the file gives.
    const bool dim3D = mimgs[0]->zsize > 1;
    const double rows = kernelTaps(L, atrous_factor, dim3D, fn) * nbands;
    if (rows != K->nrows)
        vekError("Cannot multiply matrices (%d,%.0f) * (%d,%d)", "vekMultMatrices", static_cast<int>(mimgs[0]->n), rows,
                 K->nrows, K->ncols);
    const AdjRelPtr A(vekFLIMAdaptiveAdjRelFromKernel(L, atrous_factor, dim3D));
    enum class Pool { kNone, kAvg, kMax };
    Pool pool = Pool::kNone;
    if (L.pool_type != nullptr && std::strcmp(L.pool_type, "avg_pool") == 0) {
        pool = Pool::kAvg;
    } else if (L.pool_type != nullptr && std::strcmp(L.pool_type, "max_pool") == 0) {
        pool = Pool::kMax;
    } else if (L.pool_type == nullptr || std::strcmp(L.pool_type, "no_pool") != 0) {
        vekWarning("Invalid pooling type has been ignore", fn);
    }
    for (int i = 0; i < nimages; i++) {
        vekMImage *img = mimgs[i];
        if (!biased) vekNormalizeImageByZScore(img, mean.get(), stdev.get());
        if (masks != nullptr && masks[i] != nullptr)
            fitMask(&masks[i], img->xsize, img->ysize, img->zsize, textf("Mask %d", i), fn);
        const vekImage *mask = masks != nullptr ? masks[i] : nullptr;
        MImagePtr O(convolve(img, A.get(), K.get(), biased ? mean.get() : nullptr, mask, L.relu,
                             biased ? bias.get() : nullptr));
        if (pool == Pool::kAvg) {
            O.reset(atrousPool<false>(O.get(), L.pool_size[0], L.pool_size[1], L.pool_size[2], atrous_factor,
                                      L.pool_stride, fn));
        } else if (pool == Pool::kMax) {
            O.reset(atrousPool<true>(O.get(), L.pool_size[0], L.pool_size[1], L.pool_size[2], atrous_factor,
                                     L.pool_stride, fn));
        }
        result[i] = O.release();
    }
    return result.release();
}

vekMImage *vekFLIMAtrousAveragePooling(const vekMImage *mimg, int width, int height, int depth, int atrous_factor,
                                       int stride) {
    return atrousPool<false>(mimg, width, height, depth, atrous_factor, stride, "vekFLIMAtrousAveragePooling");
}

vekMImage *vekFLIMAtrousMaxPooling(const vekMImage *mimg, int width, int height, int depth, int atrous_factor,
                                   int stride) {
    return atrousPool<true>(mimg, width, height, depth, atrous_factor, stride, "vekFLIMAtrousMaxPooling");
}

vekImage *SubsampleImage(const vekImage *img, int factor) {
    constexpr const char *fn = "SubsampleImage";
    requireImage(img, fn);
    if (factor < 1) vekError("Invalid subsampling factor %d", fn, factor);
    const auto ceilDiv = [factor](int a) { return (a + factor - 1) / factor; };
    const int w = ceilDiv(img->xsize), h = ceilDiv(img->ysize), d = std::max(1, ceilDiv(img->zsize));
    ImagePtr out(vekCreateImage(w, h, d));
    const std::int64_t xs = img->xsize, plane = std::int64_t{img->xsize} * img->ysize;
    for (int z = 0; z < d && img->n > 0; z++) {
        for (int y = 0; y < h; y++) {
            const int *from = img->val + std::int64_t{y} * factor * xs + std::int64_t{z} * factor * plane;
            int *to = out->val + (std::int64_t{z} * h + y) * w;
            for (int x = 0; x < w; x++) to[x] = from[std::int64_t{x} * factor];
        }
    }
    return out.release();
}

void NormalizeImagePerBand(vekMImage *mimg, const vekImage *mask) {
    constexpr const char *fn = "NormalizeImagePerBand";
    requireMImage(mimg, fn);
    requireImageOrNull(mask, fn);
    if (mask != nullptr && !sameDomain(mimg, mask))
        vekError("Mask of %d x %d x %d voxels for an image of %d x %d x %d", fn, mask->xsize, mask->ysize, mask->zsize,
                 mimg->xsize, mimg->ysize, mimg->zsize);
    const int m = bandsOf(mimg);
    const auto n = static_cast<std::int64_t>(mimg->n);
    float *val = mimg->data->val;
    const auto inside = [&](std::int64_t p) { return mask == nullptr || mask->val[p] != 0; };
    // Extremes per band; min and max do not depend on the order they are taken in.
    Buffer<float> lo(allocUninitializedArray<float>(static_cast<std::size_t>(m), fn));
    Buffer<float> hi(allocUninitializedArray<float>(static_cast<std::size_t>(m), fn));
    std::fill_n(lo.get(), m, 3.4028235e38f);
    std::fill_n(hi.get(), m, -3.4028235e38f);
    for (std::int64_t p = 0; p < n; p++) {
        if (!inside(p)) continue;
        const float *v = val + p * m;
        for (int b = 0; b < m; b++) {
            if (v[b] > hi[b]) hi[b] = v[b];
            if (v[b] > 0.0f && v[b] < lo[b]) lo[b] = v[b];
        }
    }
    const int nt = threadsFor(n * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t p = 0; p < n; p++) {
        float *v = val + p * m;
        const bool in = inside(p);
        for (int b = 0; b < m; b++) {
            if (!(hi[b] > lo[b])) continue;
            const float r = (v[b] - lo[b]) / (hi[b] - lo[b]);
            v[b] = in ? (r < 0.0f ? 0.0f : r) : 0.0f;
        }
    }
}

void MImageToFeatureMatrixAtRow(const vekMImage *mimg, const vekAdjRel *A, vekMatrix *M, int first_row) {
    constexpr const char *fn = "MImageToFeatureMatrixAtRow";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    requireMatrix(M, fn);
    const int m = bandsOf(mimg);
    const auto n = static_cast<std::int64_t>(mimg->n);
    if (std::int64_t{A->n} * m != M->ncols)
        vekError("Matrix has %d columns for %d taps of %d bands", fn, M->ncols, A->n, m);
    if (first_row < 0 || first_row + n > M->nrows)
        vekError("Rows %d to %lld do not fit a matrix of %d rows", fn, first_row,
                 static_cast<long long>(first_row + n - 1), M->nrows);
    if (n == 0 || m == 0) return;
    const Neighborhood nb = neighborhoodOf(A, mimg, fn, Origin::kVisit);
    const std::int64_t cols = M->ncols, block = blockVoxels(cols), nblocks = (n + block - 1) / block;
    float *dst = M->val + std::int64_t{first_row} * cols;
    const int nt = static_cast<int>(std::min<std::int64_t>(threadsFor(n * cols), nblocks));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t b = 0; b < nblocks; b++) {
        const std::int64_t p0 = b * block, p1 = std::min(n, p0 + block);
        patchRows(mimg, nb, A->n, nullptr, true, false, p0, p1, dst + p0 * cols, cols);
    }
}

vekMImage *vekReadInputMImage(const char *filename) {
    constexpr const char *fn = "vekReadInputMImage";
    requireArg(filename, "Filename", fn);
    const ImagePtr img(vekReadImageByExt("%s", filename));
    return vekImageToMImage(img.get(), LABNorm2_CSPACE);
}

// ---- Extraction over image sets ----

void vekFLIMExtractFeatures(const char *orig_dir, const char *image_list, const vekFLIMArch *arch,
                            const char *param_dir, const char *feat_dir, const char *object_dir, int device) {
    (void)device;
    flimExtract(orig_dir, image_list, arch, param_dir, 0, feat_dir, object_dir, "/proc/meminfo",
                "vekFLIMExtractFeatures");
}

void vekFLIMExtractFeaturesFromLayer(const char *orig_dir, const char *image_list, const vekFLIMArch *arch,
                                     const char *param_dir, int layer_index, const char *feat_dir,
                                     const char *object_dir, int device) {
    constexpr const char *fn = "vekFLIMExtractFeaturesFromLayer";
    (void)device;
    if (layer_index < 1) vekError("Invalid layer number %d", fn, layer_index);
    flimExtract(orig_dir, image_list, arch, param_dir, layer_index, feat_dir, object_dir, "/proc/meminfo", fn);
}

int vekFLIMBatchSizeCPU(const vekFLIMArch *arch, int nvoxels, int nbands) {
    return flimBatchSizeFrom(arch, nvoxels, nbands, "/proc/meminfo");
}

namespace {
Extraction workerJob(const vekFileSet *fs, const char *orig_dir, const vekFLIMArch *arch, const char *param_dir,
                     int fromLayer, const char *feat_dir, const char *object_dir, const char *fn) {
    requireRecord(fs, fn, "File set");
    return Extraction{fs, orig_dir, arch, param_dir, fromLayer, feat_dir, object_dir, extensionOf(fs), fn};
}
} // namespace

void FLIMExtractFeaturesPerBatch(const vekFileSet *fs, int first, int last, const char *orig_dir,
                                 const vekFLIMArch *arch, const char *param_dir, const char *feat_dir,
                                 const char *object_dir) {
    extractPerBatch(workerJob(fs, orig_dir, arch, param_dir, 0, feat_dir, object_dir, "FLIMExtractFeaturesPerBatch"),
                    first, last);
}

void FLIMExtractFeaturesPerImage(const vekFileSet *fs, int first, int last, const char *orig_dir,
                                 const vekFLIMArch *arch, const char *param_dir, const char *feat_dir,
                                 const char *object_dir) {
    extractPerImage(workerJob(fs, orig_dir, arch, param_dir, 0, feat_dir, object_dir, "FLIMExtractFeaturesPerImage"),
                    first, last);
}

void FLIMExtractFeaturesFromLayerPerBatch(const vekFileSet *fs, int first, int last, const char *orig_dir,
                                          const vekFLIMArch *arch, const char *param_dir, int layer_index,
                                          const char *feat_dir, const char *object_dir) {
    constexpr const char *fn = "FLIMExtractFeaturesFromLayerPerBatch";
    if (layer_index < 1) vekError("Invalid layer number %d", fn, layer_index);
    extractPerBatch(workerJob(fs, orig_dir, arch, param_dir, layer_index, feat_dir, object_dir, fn), first, last);
}

void FLIMExtractFeaturesFromLayerPerImage(const vekFileSet *fs, int first, int last, const char *orig_dir,
                                          const vekFLIMArch *arch, const char *param_dir, int layer_index,
                                          const char *feat_dir, const char *object_dir) {
    constexpr const char *fn = "FLIMExtractFeaturesFromLayerPerImage";
    if (layer_index < 1) vekError("Invalid layer number %d", fn, layer_index);
    extractPerImage(workerJob(fs, orig_dir, arch, param_dir, layer_index, feat_dir, object_dir, fn), first, last);
}

} // extern "C"
