// Convolutional networks of kernel banks: the records, their stage geometry and index matrices,
// merging and truncation, and the CONVNET, MSCONVNET and JSON forms.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/dict.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "features/detail/convnet.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/kernelfile.hpp"
#include "vekCommon.h"
#include "vekDeepLearning.h"
#include "vekDialog.h"
#include "vekDict.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vekJson.h"

using namespace vek::detail;

namespace vek::detail {

vekAdjRel *networkBox(const vekConvNetwork *net, int p) {
    return net->input_zsize == 1 ? vekRectangular(p, p) : vekCuboid(p, p, p);
}

int layerInputBands(const vekConvNetwork *net, int i) { return i == 0 ? net->input_nbands : net->nkernels[i - 1]; }

Offsets offsetsOver(const vekAdjRel *A, int xsize, int ysize, int zsize, const char *function) {
    Offsets o;
    o.n = A->n;
    vekMaxAdjShifts(A, &o.bx, &o.by, &o.bz);
    if (xsize - 2 * o.bx < 1 || ysize - 2 * o.by < 1 || zsize - 2 * o.bz < 1) {
        vekError("Image is smaller than the adjacency", function);
    }
    Buffer<int> tby(allocArray<int>(static_cast<std::size_t>(ysize), function));
    Buffer<int> tbz(allocArray<int>(static_cast<std::size_t>(zsize), function));
    for (int y = 0; y < ysize; y++) tby[y] = y * xsize;
    for (int z = 0; z < zsize; z++) tbz[z] = static_cast<int>(static_cast<long>(z) * xsize * ysize);
    vekFastAdjRel *F = vekCreateFastAdjRel(A, tby.get(), tbz.get());
    o.dq.reset(allocArray<long>(static_cast<std::size_t>(A->n) + 1, function));
    for (int j = 0; j < A->n; j++) o.dq[j] = F->dq[j];
    vekDestroyFastAdjRel(&F);
    return o;
}

} // namespace vek::detail

namespace {

constexpr float kFreshThreshold = -1000000.0f;

int ceilDiv(int v, int s) { return static_cast<int>(std::ceil(static_cast<float>(v) / static_cast<float>(s))); }

// The frame and displacement count of an operator's adjacency: the relation's when there is one,
// otherwise (fromBox) those of the box of side p that the network would build, worked out without
// building it, since a side read from a file may be far too large to make.
struct Reach {
    int dx = 0, dy = 0, dz = 0;
    double n = 1.0;
};

Reach reachOf(const vekConvNetwork *net, const vekAdjRel *A, int p, bool fromBox) {
    Reach r;
    if (A != nullptr) {
        vekMaxAdjShifts(A, &r.dx, &r.dy, &r.dz);
        r.n = A->n;
    } else if (fromBox && p > 0) {
        r.dx = r.dy = p / 2;
        r.dz = net->input_zsize == 1 ? 0 : p / 2;
        const double side = 2.0 * (p / 2) + 1.0;
        r.n = net->input_zsize == 1 ? side * side : side * side * side;
    }
    return r;
}

// A layer's kernel adjacency: its bank's, or the box the bank will have.
Reach kernelReach(const vekConvNetwork *net, int i) {
    const vekMMKernel *K = net->k_bank != nullptr ? net->k_bank[i] : nullptr;
    const int p = net->k_bank_adj_param[i] < 1 ? 1 : net->k_bank_adj_param[i];
    return reachOf(net, K != nullptr ? K->A : nullptr, p, true);
}

// In 64 bits: sizes and frames read from a file can be anywhere in the int range. A size that
// falls below 1 stays there (the geometry is invalid) without wrapping around.
void shrinkBy(const Reach &r, int &x, int &y, int &z) {
    auto shrink = [](int &v, int d) { v = static_cast<int>(std::max(-1LL, static_cast<long long>(v) - 2LL * d)); };
    shrink(x, r.dx);
    shrink(y, r.dy);
    shrink(z, r.dz);
}

// Why a stage geometry is invalid: a stage without voxels or bands (the input is too small for the
// network), or a layer whose patch matrix reaches 2^29 values (the input is too large for it).
struct GeometryFault {
    bool tooLarge = false;
    int layer = -1;
    double voxels = 0.0, values = 0.0; // of that layer's patch matrix: rows, and values per row
};

// The stage geometry; with boxesFromParams the pooling and normalisation boxes are taken from
// their sizes (a network being read, before its relations are made), otherwise from the relations.
// When it is invalid, *fault (when given) says why.
bool stageGeometry(const vekConvNetwork *net, int *xsize, int *ysize, int *zsize, int *nbands, bool boxesFromParams,
                   GeometryFault *fault = nullptr) {
    for (int s = 0; s < net->nstages; s++) xsize[s] = ysize[s] = zsize[s] = nbands[s] = 0;
    const bool is3D = net->input_zsize != 1;
    xsize[0] = net->input_xsize;
    ysize[0] = net->input_ysize;
    zsize[0] = net->input_zsize;
    nbands[0] = nbands[1] = net->input_nbands;
    int x = xsize[0], y = ysize[0], z = zsize[0];
    shrinkBy(reachOf(net, net->input_norm_adj, net->input_norm_adj_param, boxesFromParams), x, y, z);
    xsize[1] = x, ysize[1] = y, zsize[1] = z;
    for (int i = 0; i < net->nlayers; i++) {
        const int in = 1 + 3 * i;
        if (xsize[in] < 1 || ysize[in] < 1 || zsize[in] < 1) break;
        x = xsize[in], y = ysize[in], z = zsize[in];
        shrinkBy(kernelReach(net, i), x, y, z);
        xsize[in + 1] = x, ysize[in + 1] = y, zsize[in + 1] = z;
        shrinkBy(reachOf(net, net->pooling_adj[i], net->pooling_adj_param[i], boxesFromParams), x, y, z);
        if (net->stride[i] > 1) {
            x = ceilDiv(x, net->stride[i]);
            y = ceilDiv(y, net->stride[i]);
            if (is3D) z = ceilDiv(z, net->stride[i]);
        }
        xsize[in + 2] = x, ysize[in + 2] = y, zsize[in + 2] = z;
        shrinkBy(reachOf(net, net->norm_adj[i], net->norm_adj_param[i], boxesFromParams), x, y, z);
        xsize[in + 3] = x, ysize[in + 3] = y, zsize[in + 3] = z;
        nbands[in + 1] = nbands[in + 2] = nbands[in + 3] = net->nkernels[i];
    }
    for (int s = 0; s < net->nstages; s++) {
        if (xsize[s] < 1 || ysize[s] < 1 || zsize[s] < 1 || nbands[s] < 1) return false;
    }
    for (int i = 0; i < net->nlayers; i++) {
        const int st = 2 + 3 * i;
        const double V = static_cast<double>(xsize[st]) * ysize[st] * zsize[st];
        const double K = kernelReach(net, i).n * nbands[st - 1];
        const double bits = std::log2(V) + std::log2(K);
        if (bits > 31.0 || bits + 3.0 >= 32.0) {
            if (fault != nullptr) *fault = GeometryFault{true, i, V, K};
            return false;
        }
    }
    return true;
}

// Stops, as the stage geometry's own check, with what is wrong with an input that the network's
// geometry does not take: too small for its boxes and strides, or too large for its patch matrices.
[[noreturn]] void refuseGeometry(const vekConvNetwork *net, const GeometryFault &f) {
    constexpr const char *fn = "vekImageDimensionsAlongNetwork";
    if (f.tooLarge) {
        vekError("Input image of xsize=%d, ysize=%d, zsize=%d, nbands=%d is too large for the network: the patch "
                 "matrix of layer %d would hold %.0f voxels of %.0f values each, 2^29 values or more",
                 fn, net->input_xsize, net->input_ysize, net->input_zsize, net->input_nbands, f.layer, f.voxels,
                 f.values);
    }
    vekError("High network parameters require higher input image resolution. Image at stage %d will have "
             "insufficient dimensions: xsize=%d, ysize=%d, zsize=%d, nbands=%d",
             fn, 0, net->input_xsize, net->input_ysize, net->input_zsize, net->input_nbands);
}

void copyLayerParams(vekConvNetwork *dst, int di, const vekConvNetwork *src, int si) {
    dst->k_bank_adj_param[di] = src->k_bank_adj_param[si];
    dst->nkernels[di] = src->nkernels[si];
    dst->activ_option[di] = src->activ_option[si];
    dst->activ_thres[di] = src->activ_thres[si];
    dst->pooling_adj_param[di] = src->pooling_adj_param[si];
    dst->stride[di] = src->stride[si];
    dst->alpha[di] = src->alpha[si];
    dst->norm_adj_param[di] = src->norm_adj_param[si];
}

void copyInputParams(vekConvNetwork *dst, const vekConvNetwork *src) {
    dst->input_norm_adj_param = src->input_norm_adj_param;
    dst->input_xsize = src->input_xsize;
    dst->input_ysize = src->input_ysize;
    dst->input_zsize = src->input_zsize;
    dst->input_nbands = src->input_nbands;
    dst->rescale = src->rescale;
    dst->with_weights = src->with_weights;
}

void checkParameters(const vekConvNetwork *net, const char *fn) {
    if (net->input_norm_adj_param < 0 || net->input_nbands < 1 || net->input_xsize < 3 || net->input_ysize < 3 ||
        net->input_zsize < 1 || net->rescale < 0 || net->with_weights < 0 || net->with_weights > 1) {
        vekError("Invalid input parameters", fn);
    }
    for (int i = 0; i < net->nlayers; i++) {
        if (net->activ_option[i] != 0 && net->activ_option[i] != 1) {
            vekError("Invalid option for Activation in the layer %d (ACTIV_OPTION)", fn, i);
        }
        if (net->k_bank_adj_param[i] < 1 || net->nkernels[i] < 1 || net->pooling_adj_param[i] < 0 ||
            net->stride[i] < 1 || !(net->alpha[i] >= 1.0f) || net->norm_adj_param[i] < 0) {
            vekError("Invalid input parameters for layer %d", fn, i);
        }
    }
}

// Random kernel banks where the network holds none of its own, then adjacencies and index
// matrices: what makes a network ready to apply.
void finishNetwork(vekConvNetwork *net) {
    if (net->with_weights != 1) vekCreateRandomKernelBanks(net);
    vekCreateAdjRelAlongNetwork(net);
    vekMImageIndexMatrices(net);
}

// Bytes of a relation of n displacements.
double relationBytes(double n) { return sizeof(vekAdjRel) + 4 * (n * sizeof(int) + kHeapBlockOverhead); }

// Bytes of a box of side p the network builds (none for p below 1).
double boxBytes(const vekConvNetwork *net, int p) {
    return p > 0 ? relationBytes(reachOf(net, nullptr, p, true).n) : 0.0;
}

// What a network read from a file will take once finished: per layer its kernel bank (a block of
// weights per kernel and band) and its index matrix (a position per input band and displacement,
// for every voxel of the filtered stage), and the boxes of its poolings and normalisations; the
// stage geometry x, y, z, b is the network's, worked out from its box sizes.
double networkBytes(const vekConvNetwork *net, const int *x, const int *y, const int *z, const int *b) {
    double bytes = sizeof(vekConvNetwork) + 12.0 * net->nlayers * sizeof(void *);
    bytes += boxBytes(net, net->input_norm_adj_param);
    for (int i = 0; i < net->nlayers; i++) {
        const double n = kernelReach(net, i).n, bands = layerInputBands(net, i), nk = net->nkernels[i];
        const double perKernel = sizeof(float) + sizeof(vekBand *) + bands * sizeof(vekBand) + kHeapBlockOverhead +
                                 bands * (n * sizeof(float) + kHeapBlockOverhead);
        bytes += sizeof(vekMMKernel) + relationBytes(n) + nk * perKernel;
        const int out = 2 + 3 * i;
        const double voxels = static_cast<double>(x[out]) * y[out] * z[out];
        bytes += sizeof(vekMatrix) + static_cast<double>(b[out - 1]) * n * voxels * sizeof(float);
        bytes += boxBytes(net, net->pooling_adj_param[i]) + boxBytes(net, net->norm_adj_param[i]);
    }
    return bytes;
}

// What a reader checks before it makes anything from the sizes it read: the parameters, the
// geometry (from the box sizes, so that no oversized box is built to find it invalid), banks whose
// weights stay below the patch-matrix bound of the geometry, and the memory the finished network
// will take, together with `earlier` bytes of networks read before it from the same file. Returns
// that sum.
double checkReadNetwork(const vekConvNetwork *net, const char *fn, double earlier = 0.0) {
    checkParameters(net, fn);
    const std::size_t n = static_cast<std::size_t>(net->nstages);
    Buffer<int> x(allocArray<int>(n, fn)), y(allocArray<int>(n, fn)), z(allocArray<int>(n, fn)),
        b(allocArray<int>(n, fn));
    GeometryFault fault;
    if (!stageGeometry(net, x.get(), y.get(), z.get(), b.get(), true, &fault)) refuseGeometry(net, fault);
    // A relation counts its displacements in an int.
    const auto boxFits = [&](int p) { return p <= 0 || reachOf(net, nullptr, p, true).n <= INT_MAX; };
    if (!boxFits(net->input_norm_adj_param)) vekError("Invalid input parameters", fn);
    for (int i = 0; i < net->nlayers; i++) {
        if (kernelReach(net, i).n * layerInputBands(net, i) * net->nkernels[i] >= 536870912.0 ||
            !boxFits(net->pooling_adj_param[i]) || !boxFits(net->norm_adj_param[i])) {
            vekError("Invalid input parameters for layer %d", fn, i);
        }
    }
    const double total = earlier + networkBytes(net, x.get(), y.get(), z.get(), b.get());
    requireWithinMemory(total, "The network described", fn);
    return total;
}

// Writes the network's block; null when it was whole, otherwise what its kernel banks' writer
// found short (the text lines leave their failure in the stream's error flag, for a commit to see).
const char *writeBlock(const vekConvNetwork *net, FILE *fp) {
    std::fprintf(fp, "CONVNET\n");
    vekWriteIntValue(fp, net->nlayers, "NLAYERS");
    vekWriteIntValue(fp, net->input_norm_adj_param, "INPUT_NORM_ADJ_PARAM");
    vekWriteIntValue(fp, net->input_xsize, "INPUT_XSIZE");
    vekWriteIntValue(fp, net->input_ysize, "INPUT_YSIZE");
    vekWriteIntValue(fp, net->input_zsize, "INPUT_ZSIZE");
    vekWriteIntValue(fp, net->input_nbands, "INPUT_NBANDS");
    auto ints = [&](const char *key, const int *v) {
        std::fprintf(fp, "%s", key);
        for (int i = 0; i < net->nlayers; i++) std::fprintf(fp, " %d", v[i]);
        std::fprintf(fp, "\n");
    };
    auto reals = [&](const char *key, const float *v) {
        std::fprintf(fp, "%s", key);
        for (int i = 0; i < net->nlayers; i++) printC(fp, " %f", v[i]);
        std::fprintf(fp, "\n");
    };
    ints("K_BANK_ADJ_PARAM", net->k_bank_adj_param);
    ints("NKERNELS", net->nkernels);
    ints("ACTIV_OPTION", net->activ_option);
    reals("ACTIV_THRES", net->activ_thres);
    ints("POOLING_ADJ_PARAM", net->pooling_adj_param);
    ints("STRIDE", net->stride);
    reals("ALPHA", net->alpha);
    ints("NORM_ADJ_PARAM", net->norm_adj_param);
    vekWriteIntValue(fp, net->rescale, "RESCALE");
    vekWriteIntValue(fp, net->with_weights, "WITH_WEIGHTS");
    if (net->with_weights == 1) {
        for (int i = 0; i < net->nlayers; i++) {
            if (net->k_bank[i] == nullptr) vekError("Invalid kernel bank for layer %d", "vekWriteConvNetwork", i);
            requireMMKernel(net->k_bank[i], "vekWriteMMKernelFILE");
            if (const char *failed = writeKernelBank(net->k_bank[i], fp)) return failed;
        }
    }
    return nullptr;
}

FILE *openOrDie(const char *path, const char *mode, const char *fn) {
    FILE *fp = vek::detail::openStream(path, mode);
    if (fp == nullptr) vekError("Cannot open file %s", fn, path);
    return fp;
}

} // namespace

vekConvNetwork *vekCreateConvNetwork(int nlayers) {
    const char *fn = "vekCreateConvNetwork";
    if (nlayers < 1) vekError("Invalid number of layers", fn);
    auto *net = allocArray<vekConvNetwork>(1, fn);
    const std::size_t n = static_cast<std::size_t>(nlayers);
    net->nlayers = nlayers;
    net->nstages = 3 * nlayers + 2;
    net->k_bank = allocArray<vekMMKernel *>(n, fn);
    net->k_bank_adj_param = allocArray<int>(n, fn);
    net->nkernels = allocArray<int>(n, fn);
    net->pooling_adj = allocArray<vekAdjRel *>(n, fn);
    net->pooling_adj_param = allocArray<int>(n, fn);
    net->stride = allocArray<int>(n, fn);
    net->alpha = allocArray<float>(n, fn);
    net->norm_adj = allocArray<vekAdjRel *>(n, fn);
    net->norm_adj_param = allocArray<int>(n, fn);
    net->img_ind = allocArray<vekMatrix *>(n, fn);
    net->activ_thres = allocArray<float>(n, fn);
    net->activ_option = allocArray<int>(n, fn);
    for (int i = 0; i < nlayers; i++) net->activ_thres[i] = kFreshThreshold;
    return net;
}

void vekDestroyConvNetwork(vekConvNetwork **net) {
    if (net == nullptr || *net == nullptr) return;
    vekConvNetwork *c = *net;
    vekDestroyAdjRel(&c->input_norm_adj);
    for (int i = 0; i < c->nlayers; i++) {
        if (c->k_bank != nullptr) vekDestroyMMKernel(&c->k_bank[i]);
        if (c->pooling_adj != nullptr) vekDestroyAdjRel(&c->pooling_adj[i]);
        if (c->norm_adj != nullptr) vekDestroyAdjRel(&c->norm_adj[i]);
        if (c->img_ind != nullptr) vekDestroyMatrix(&c->img_ind[i]);
    }
    std::free(c->k_bank);
    std::free(c->k_bank_adj_param);
    std::free(c->nkernels);
    std::free(c->pooling_adj);
    std::free(c->pooling_adj_param);
    std::free(c->stride);
    std::free(c->alpha);
    std::free(c->norm_adj);
    std::free(c->norm_adj_param);
    std::free(c->img_ind);
    std::free(c->activ_thres);
    std::free(c->activ_option);
    std::free(c);
    *net = nullptr;
}

vekMSConvNetwork *vekCreateMSConvNetwork(int nscales) {
    const char *fn = "vekCreateMSConvNetwork";
    if (nscales < 1) vekError("Invalid number of scales", fn);
    auto *ms = allocArray<vekMSConvNetwork>(1, fn);
    ms->nscales = nscales;
    ms->reduction_factor = allocArray<float>(static_cast<std::size_t>(nscales), fn);
    ms->convnet = allocArray<vekConvNetwork *>(static_cast<std::size_t>(nscales), fn);
    return ms;
}

void vekDestroyMSConvNetwork(vekMSConvNetwork **msnet) {
    if (msnet == nullptr || *msnet == nullptr) return;
    vekMSConvNetwork *m = *msnet;
    if (m->convnet != nullptr) {
        for (int s = 0; s < m->nscales; s++) vekDestroyConvNetwork(&m->convnet[s]);
    }
    std::free(m->convnet);
    std::free(m->reduction_factor);
    vekDestroyAdjRel(&m->output_norm_adj);
    std::free(m);
    *msnet = nullptr;
}

void vekPrintConvNetArch(const vekConvNetwork *net) {
    requireArg(net, "ConvNetwork", "vekPrintConvNetArch");
    std::printf("ConvNet { \n\tnlayers = %d\n\tinput = (%d, %d, %d)", net->nlayers, net->input_xsize, net->input_ysize,
                net->input_zsize);
    for (int i = 0; i < net->nlayers; i++) {
        std::printf("\n\tLayer%d {\n\t\tnkernels = %d\n\t\tkernelSize = %d\n\t\tpoolingSize = %d\n\t\tstrideSize = "
                    "%d\n\t }",
                    i + 1, net->nkernels[i], net->k_bank_adj_param[i], net->pooling_adj_param[i], net->stride[i]);
    }
    std::printf("\n}\n");
}

// ---- Derived structures ---------------------------------------------------------------------------

void vekCreateRandomKernelBanks(vekConvNetwork *net) {
    requireArg(net, "ConvNetwork", "vekCreateRandomKernelBanks");
    for (int i = 0; i < net->nlayers; i++) {
        vekAdjRel *A = networkBox(net, net->k_bank_adj_param[i]);
        vekDestroyMMKernel(&net->k_bank[i]);
        net->k_bank[i] = vekRandomMMKernel(A, layerInputBands(net, i), net->nkernels[i]);
        vekDestroyAdjRel(&A);
    }
}

void vekLoadKernelBanks(vekConvNetwork *net, FILE *fp) {
    const char *fn = "vekLoadKernelBanks";
    requireArg(net, "ConvNetwork", fn);
    requireArg(fp, "File", fn);
    for (int i = 0; i < net->nlayers; i++) {
        vekMMKernel *K = vekReadMMKernelFILE(fp);
        // The index matrices and the next layer's input are laid out from the layer's parameters:
        // a bank of another shape would gather out of bounds or mislabel bands.
        vekAdjRel *box = networkBox(net, net->k_bank_adj_param[i]);
        const bool fits = K->A != nullptr && K->A->n == box->n && K->nbands == layerInputBands(net, i) &&
                          K->nkernels == net->nkernels[i];
        vekDestroyAdjRel(&box);
        if (!fits) {
            vekDestroyMMKernel(&K);
            vekError("Invalid kernel bank for layer %d", fn, i);
        }
        vekDestroyMMKernel(&net->k_bank[i]);
        net->k_bank[i] = K;
    }
}

void vekCreateAdjRelAlongNetwork(vekConvNetwork *net) {
    requireArg(net, "ConvNetwork", "vekCreateAdjRelAlongNetwork");
    vekDestroyAdjRel(&net->input_norm_adj);
    if (net->input_norm_adj_param > 0) net->input_norm_adj = networkBox(net, net->input_norm_adj_param);
    for (int i = 0; i < net->nlayers; i++) {
        vekDestroyAdjRel(&net->pooling_adj[i]);
        vekDestroyAdjRel(&net->norm_adj[i]);
        if (net->pooling_adj_param[i] > 0) net->pooling_adj[i] = networkBox(net, net->pooling_adj_param[i]);
        if (net->norm_adj_param[i] > 0) net->norm_adj[i] = networkBox(net, net->norm_adj_param[i]);
    }
}

bool vekImageDimensionsAlongNetwork(const vekConvNetwork *net, int *xsize, int *ysize, int *zsize, int *nbands) {
    const char *fn = "vekImageDimensionsAlongNetwork";
    requireArg(net, "ConvNetwork", fn);
    requireArg(xsize, "xsize", fn);
    requireArg(ysize, "ysize", fn);
    requireArg(zsize, "zsize", fn);
    requireArg(nbands, "nbands", fn);
    return stageGeometry(net, xsize, ysize, zsize, nbands, false);
}

bool vekValidArchitecture(const vekConvNetwork *net) {
    requireArg(net, "ConvNetwork", "vekValidArchitecture");
    const std::size_t n = static_cast<std::size_t>(net->nstages);
    Buffer<int> x(allocArray<int>(n, "vekValidArchitecture")), y(allocArray<int>(n, "vekValidArchitecture")),
        z(allocArray<int>(n, "vekValidArchitecture")), b(allocArray<int>(n, "vekValidArchitecture"));
    return vekImageDimensionsAlongNetwork(net, x.get(), y.get(), z.get(), b.get());
}

namespace {

vekMatrix *indexMatrix(int xsize, int ysize, int zsize, int m, const long *dq, int n, int bx, int by, int bz,
                       int stride, const char *fn) {
    const bool is3D = zsize > 1;
    const int ox = ceilDiv(xsize - 2 * bx, stride), oy = ceilDiv(ysize - 2 * by, stride);
    const int oz = is3D ? ceilDiv(zsize - 2 * bz, stride) : zsize - 2 * bz;
    if (ox < 1 || oy < 1 || oz < 1) vekError("Image is smaller than the adjacency", fn);
    const long long cols = static_cast<long long>(ox) * oy * oz;
    const long long rows = static_cast<long long>(m) * n;
    if (cols > INT32_MAX || rows > INT32_MAX) vekError("Cannot allocate memory space", fn);
    vekMatrix *M = vekCreateMatrix(static_cast<int>(cols), static_cast<int>(rows));
    const long N = static_cast<long>(xsize) * ysize * zsize;
    const int zstep = is3D ? stride : 1;
    const int nt = threadsFor(rows * cols);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int b = 0; b < m; b++) {
        for (int j = 0; j < n; j++) {
            float *row = M->val + (static_cast<long>(b) * n + j) * cols;
            long c = 0;
            for (int z = bz; z < zsize - bz; z += zstep) {
                for (int y = by; y < ysize - by; y += stride) {
                    const long base = static_cast<long>(b) * N + (static_cast<long>(z) * ysize + y) * xsize + dq[j];
                    for (int x = bx; x < xsize - bx; x += stride) row[c++] = static_cast<float>(base + x);
                }
            }
        }
    }
    return M;
}

} // namespace

vekMatrix *vekMImageIndicesToMatrix(const vekMImage *mimg, const vekFastAdjRel *F, int stride) {
    const char *fn = "vekMImageIndicesToMatrix";
    requireArg(mimg, "MImage", fn);
    requireArg(F, "Fast adjacency relation", fn);
    if (stride < 1) vekError("Invalid stride", fn);
    Buffer<long> dq(allocArray<long>(static_cast<std::size_t>(F->n) + 1, fn));
    for (int j = 0; j < F->n; j++) dq[j] = F->dq[j];
    return indexMatrix(mimg->xsize, mimg->ysize, mimg->zsize, static_cast<int>(mimg->m), dq.get(), F->n, F->bx, F->by,
                       F->bz, stride, fn);
}

namespace vek::detail {

void networkStages(const vekConvNetwork *net, Stages &st) {
    const std::size_t n = static_cast<std::size_t>(net->nstages);
    st.x.reset(allocArray<int>(n, "vekImageDimensionsAlongNetwork"));
    st.y.reset(allocArray<int>(n, "vekImageDimensionsAlongNetwork"));
    st.z.reset(allocArray<int>(n, "vekImageDimensionsAlongNetwork"));
    st.b.reset(allocArray<int>(n, "vekImageDimensionsAlongNetwork"));
    GeometryFault fault;
    if (!stageGeometry(net, st.x.get(), st.y.get(), st.z.get(), st.b.get(), false, &fault)) refuseGeometry(net, fault);
}

} // namespace vek::detail

void vekMImageIndexMatrices(vekConvNetwork *net) {
    const char *fn = "vekMImageIndexMatrices";
    requireArg(net, "ConvNetwork", fn);
    Stages st;
    networkStages(net, st);
    for (int i = 0; i < net->nlayers; i++) {
        if (net->k_bank[i] == nullptr) vekError("Invalid kernel bank for layer %d", fn, i);
        const int in = 1 + 3 * i;
        const Offsets o = offsetsOver(net->k_bank[i]->A, st.x[in], st.y[in], st.z[in], fn);
        vekDestroyMatrix(&net->img_ind[i]);
        net->img_ind[i] = indexMatrix(st.x[in], st.y[in], st.z[in], st.b[in], o.dq.get(), o.n, o.bx, o.by, o.bz, 1, fn);
    }
}

vekConvNetwork *vekMergeConvNetwork(const vekConvNetwork *net1, const vekConvNetwork *net2) {
    const char *fn = "vekMergeConvNetwork";
    requireArg(net1, "ConvNetwork", fn);
    requireArg(net2, "ConvNetwork", fn);
    if (net1->rescale != net2->rescale) {
        vekError("Error: Parameter \"RESCALE\" is not equal between convnet_1.convnet and convnet_2.convnet", fn);
    }
    if (net1->with_weights != net2->with_weights) {
        vekError("Error: Parameter \"WITH_WEIGHTS\" is not equal between convnet_1.convnet and convnet_2.convnet", fn);
    }
    vekConvNetwork *net = vekCreateConvNetwork(net1->nlayers + net2->nlayers);
    std::printf("#### Copying the convnet_1.convnet Parameters ####\n");
    copyInputParams(net, net1);
    for (int i = 0; i < net1->nlayers; i++) copyLayerParams(net, i, net1, i);
    std::printf("#### Copying the convnet_2.convnet Parameters ####\n");
    for (int i = 0; i < net2->nlayers; i++) copyLayerParams(net, net1->nlayers + i, net2, i);
    std::printf("#### Copying the Kernel weights of the convnet_1.convnet and convnet_2.convnet ####\n");
    if (net->with_weights == 1) {
        for (int i = 0; i < net1->nlayers; i++) {
            if (net1->k_bank[i] != nullptr) net->k_bank[i] = vekCopyMMKernel(net1->k_bank[i]);
        }
        for (int i = 0; i < net2->nlayers; i++) {
            if (net2->k_bank[i] != nullptr) net->k_bank[net1->nlayers + i] = vekCopyMMKernel(net2->k_bank[i]);
        }
    }
    return net;
}

vekConvNetwork *vekCopyFirstLayersConvNetwork(const vekConvNetwork *net, int nlayers) {
    const char *fn = "vekCopyFirstLayersConvNetwork";
    requireArg(net, "ConvNetwork", fn);
    if (nlayers < 1 || nlayers > net->nlayers) vekError("Invalid number of layers", fn);
    ConvNetworkPtr owner(vekCreateConvNetwork(nlayers));
    vekConvNetwork *c = owner.get();
    copyInputParams(c, net);
    for (int i = 0; i < nlayers; i++) {
        copyLayerParams(c, i, net, i);
        if (net->k_bank[i] != nullptr) c->k_bank[i] = vekCopyMMKernel(net->k_bank[i]);
    }
    vekCreateAdjRelAlongNetwork(c);
    vekMImageIndexMatrices(c);
    return owner.release();
}

// ---- CONVNET files ---------------------------------------------------------------------------------

namespace {

// One CONVNET block up to and with its kernel banks when it holds them (their size is checked
// against the bytes that follow); nothing else is made for it yet. `bytes` holds what the networks
// read before it from the same file will take, and receives the sum with this one.
ConvNetworkPtr readBlock(FILE *fp, double &bytes) {
    const char *fn = "vekReadConvNetwork";
    vekVerifyToken(fp, "CONVNET", fn);
    int nlayers = 0;
    vekReadIntValue(fp, &nlayers, "NLAYERS", fn);
    // Ten lists follow with a blank and a digit at least per layer: a count the file cannot hold
    // is refused before the network's arrays are made for it.
    const long long left = bytesLeft(fp);
    if (nlayers < 1 || (left >= 0 && left < 20LL * nlayers)) vekError("Invalid number of layers", fn);
    ConvNetworkPtr owner(vekCreateConvNetwork(nlayers));
    vekConvNetwork *net = owner.get();
    vekReadIntValue(fp, &net->input_norm_adj_param, "INPUT_NORM_ADJ_PARAM", fn);
    vekReadIntValue(fp, &net->input_xsize, "INPUT_XSIZE", fn);
    vekReadIntValue(fp, &net->input_ysize, "INPUT_YSIZE", fn);
    vekReadIntValue(fp, &net->input_zsize, "INPUT_ZSIZE", fn);
    vekReadIntValue(fp, &net->input_nbands, "INPUT_NBANDS", fn);
    vekReadIntValues(fp, &net->k_bank_adj_param, nlayers, "K_BANK_ADJ_PARAM", fn);
    vekReadIntValues(fp, &net->nkernels, nlayers, "NKERNELS", fn);
    vekReadIntValues(fp, &net->activ_option, nlayers, "ACTIV_OPTION", fn);
    vekReadFloatValues(fp, &net->activ_thres, nlayers, "ACTIV_THRES", fn);
    vekReadIntValues(fp, &net->pooling_adj_param, nlayers, "POOLING_ADJ_PARAM", fn);
    vekReadIntValues(fp, &net->stride, nlayers, "STRIDE", fn);
    vekReadFloatValues(fp, &net->alpha, nlayers, "ALPHA", fn);
    vekReadIntValues(fp, &net->norm_adj_param, nlayers, "NORM_ADJ_PARAM", fn);
    vekReadIntValue(fp, &net->rescale, "RESCALE", fn);
    vekReadIntValue(fp, &net->with_weights, "WITH_WEIGHTS", fn);
    bytes = checkReadNetwork(net, fn, bytes);
    if (net->with_weights == 1) vekLoadKernelBanks(net, fp);
    return owner;
}

} // namespace

vekConvNetwork *vekReadConvNetworkFILE(FILE *fp) {
    requireArg(fp, "File", "vekReadConvNetworkFILE");
    double bytes = 0.0;
    ConvNetworkPtr net = readBlock(fp, bytes);
    finishNetwork(net.get());
    return net.release();
}

vekConvNetwork *vekReadConvNetwork(const char *path) {
    const char *fn = "vekReadConvNetwork";
    requireArg(path, "Pathname", fn);
    const char *ext = vekFileExt(path);
    if (ext != nullptr && std::strcmp(ext, ".json") == 0) return vekReadConvNetworkJson(path);
    if (ext == nullptr || std::strcmp(ext, ".convnet") != 0) vekError("Invalid extension: %s", fn, ext ? ext : "");
    FilePtr fp(openOrDie(path, "rb", fn));
    return vekReadConvNetworkFILE(fp.get());
}

void vekWriteConvNetworkFILE(const vekConvNetwork *net, FILE *fp) {
    requireArg(net, "ConvNetwork", "vekWriteConvNetworkFILE");
    requireArg(fp, "File", "vekWriteConvNetworkFILE");
    if (const char *failed = writeBlock(net, fp)) vekError("%s", "vekWriteMMKernel", failed);
}

void vekWriteConvNetwork(const vekConvNetwork *net, const char *path) {
    const char *fn = "vekWriteConvNetwork";
    requireArg(net, "ConvNetwork", fn);
    requireArg(path, "Pathname", fn);
    OutputFile fp = openForWriting(path, fn);
    commitWritten(fp, writeBlock(net, fp.get()) == nullptr, path, fn);
}

// ---- MSCONVNET files -------------------------------------------------------------------------------

vekMSConvNetwork *vekReadMSConvNetwork(const char *path) {
    const char *fn = "vekReadMSConvNetwork";
    requireArg(path, "Pathname", fn);
    FilePtr fp(openOrDie(path, "rb", fn));
    vekVerifyToken(fp.get(), "MSCONVNET", fn);
    int nscales = 0;
    vekReadIntValue(fp.get(), &nscales, "NSCALES", fn);
    const long long left = bytesLeft(fp.get());
    if (nscales < 1 || (left >= 0 && left < 2LL * nscales)) vekError("Invalid number of scales", fn);
    MSConvNetworkPtr owner(vekCreateMSConvNetwork(nscales));
    vekMSConvNetwork *ms = owner.get();
    vekReadFloatValues(fp.get(), &ms->reduction_factor, nscales, "REDUCTION_FACTOR", fn);
    vekReadFloatValue(fp.get(), &ms->output_norm_adj_param, "OUTPUT_NORM_ADJ_PARAM", fn);
    // Every block is read, and what all of them will take weighed, before any is finished.
    double bytes = 0.0;
    for (int s = 0; s < nscales; s++) ms->convnet[s] = readBlock(fp.get(), bytes).release();
    const vekConvNetwork *first = ms->convnet[0];
    const bool is3D = first->input_zsize != 1;
    const float f0 = ms->reduction_factor[0];
    for (int s = 1; s < nscales; s++) {
        const vekConvNetwork *c = ms->convnet[s];
        const float f = ms->reduction_factor[s];
        // The rounded size of this scale is compared with the unrounded size of the first.
        const bool ok = std::round(c->input_xsize / f) == first->input_xsize / f0 &&
                        std::round(c->input_ysize / f) == first->input_ysize / f0 &&
                        (!is3D || std::round(c->input_zsize / f) == first->input_zsize / f0);
        if (!ok) {
            vekError("Reduction factor %f at scale %d will create incompatible input image for the convolution "
                     "network of the next scale",
                     fn, static_cast<double>(f), s);
        }
    }
    int p = 0;
    if (ms->output_norm_adj_param > 0) {
        // The box the output normalisation will have, weighed with the networks before any is made.
        const float size = ms->output_norm_adj_param;
        const double side = size < 2147483648.0f ? 2.0 * (static_cast<int>(size) / 2) + 1.0 : 0.0;
        const double taps = is3D ? side * side * side : side * side;
        if (side == 0.0 || taps > INT_MAX) {
            vekError("Invalid output normalization size %f", fn, static_cast<double>(size));
        }
        p = static_cast<int>(size);
        requireWithinMemory(bytes + relationBytes(taps), "The network described", fn);
    }
    for (int s = 0; s < nscales; s++) finishNetwork(ms->convnet[s]);
    if (p > 0) {
        ms->output_norm_adj = is3D ? vekCuboid(p, p, p) : vekRectangular(p, p);
    }
    return owner.release();
}

void vekWriteMSConvNetwork(const vekMSConvNetwork *msnet, const char *path) {
    const char *fn = "vekWriteMSConvNetwork";
    requireArg(msnet, "MSConvNetwork", fn);
    requireArg(path, "Pathname", fn);
    for (int s = 0; s < msnet->nscales; s++) {
        if (msnet->convnet[s] == nullptr) vekError("ConvNetwork is NULL", fn);
    }
    OutputFile fp = openForWriting(path, fn);
    std::fprintf(fp.get(), "MSCONVNET\n");
    vekWriteIntValue(fp.get(), msnet->nscales, "NSCALES");
    std::fprintf(fp.get(), "REDUCTION_FACTOR");
    for (int s = 0; s < msnet->nscales; s++) printC(fp.get(), " %f", msnet->reduction_factor[s]);
    std::fprintf(fp.get(), "\n");
    vekWriteFloatValue(fp.get(), msnet->output_norm_adj_param, "OUTPUT_NORM_ADJ_PARAM");
    bool whole = true;
    for (int s = 0; s < msnet->nscales && whole; s++) whole = writeBlock(msnet->convnet[s], fp.get()) == nullptr;
    commitWritten(fp, whole, path, fn);
}

// ---- JSON descriptions -----------------------------------------------------------------------------

namespace {

double jsonReal(vekDict *dict, const char *key) {
    return vekGetGValFromDict(vekInitStrGVal(key), dict, VEK_TYPE_DOUBLE).dbl_val;
}

// Truncated to an int; a value no int can hold (or not a number) cannot be any valid parameter.
int jsonInt(vekDict *dict, const char *key) {
    const double v = jsonReal(dict, key);
    if (!(v > -2147483648.0 && v < 2147483648.0)) vekError("Invalid input parameters", "vekCreateConvNetworkFromDict");
    return static_cast<int>(v);
}

// The fields of a description; the weight file, if named, is returned for the caller to resolve.
ConvNetworkPtr networkFromDict(vekDict *dict, const char **weight) {
    const char *fn = "vekCreateConvNetworkFromDict";
    const int nlayers = jsonInt(dict, "n_layers");
    // Every layer has its own entry: a count beyond the entries is refused before anything is made.
    if (nlayers < 1 || static_cast<std::size_t>(nlayers) > dict->nused) vekError("Invalid number of layers", fn);
    ConvNetworkPtr owner(vekCreateConvNetwork(nlayers));
    vekConvNetwork *net = owner.get();
    net->input_xsize = jsonInt(dict, "xsize");
    net->input_ysize = jsonInt(dict, "ysize");
    net->input_zsize = jsonInt(dict, "zsize");
    net->input_nbands = jsonInt(dict, "n_bands");
    net->input_norm_adj_param = jsonInt(dict, "normalization_size");
    char key[64];
    auto at = [&](int i, const char *name) {
        std::snprintf(key, sizeof key, "layer%d:%s", i + 1, name);
        return key;
    };
    for (int i = 0; i < nlayers; i++) {
        net->nkernels[i] = jsonInt(dict, at(i, "n_filter"));
        net->k_bank_adj_param[i] = jsonInt(dict, at(i, "filter_size"));
        net->activ_option[i] = jsonInt(dict, at(i, "activation"));
        if (net->activ_option[i] != 0) {
            net->activ_thres[i] = static_cast<float>(jsonReal(dict, at(i, "activation_thresh")));
        }
        net->pooling_adj_param[i] = jsonInt(dict, at(i, "pool_size"));
        net->alpha[i] = static_cast<float>(jsonReal(dict, at(i, "pool_alpha")));
        net->norm_adj_param[i] = jsonInt(dict, at(i, "normalization_size"));
        net->stride[i] = jsonInt(dict, at(i, "stride_size"));
    }
    net->rescale = 0;
    *weight = nullptr;
    if (vekDictContainGKey(vekInitStrGVal("weight"), dict, nullptr)) {
        *weight = vekGetGValFromDict(vekInitStrGVal("weight"), dict, VEK_TYPE_STRING).str_val;
        net->with_weights = 1;
    }
    checkReadNetwork(net, fn);
    return owner;
}

void finishFromWeights(vekConvNetwork *net, const char *path, const char *fn) {
    {
        FilePtr fp(openOrDie(path, "rb", fn));
        vekLoadKernelBanks(net, fp.get());
    }
    finishNetwork(net);
}

} // namespace

vekConvNetwork *vekCreateConvNetworkFromDict(vekDict *dict) {
    const char *fn = "vekCreateConvNetworkFromDict";
    requireArg(dict, "Dict", fn);
    const char *weight = nullptr;
    ConvNetworkPtr net = networkFromDict(dict, &weight);
    if (weight != nullptr) {
        finishFromWeights(net.get(), weight, fn);
    } else {
        finishNetwork(net.get());
    }
    return net.release();
}

vekConvNetwork *vekReadConvNetworkJson(const char *path) {
    const char *fn = "vekReadConvNetworkJson";
    requireArg(path, "Pathname", fn);
    DeepDictPtr dict(vekReadJson("%s", path));
    const char *weight = nullptr;
    ConvNetworkPtr net = networkFromDict(dict.get(), &weight);
    if (weight != nullptr) {
        Buffer<char> parent(vekParentDir(path));
        Buffer<char> full(vekJoinPathnames(2, parent.get(), weight));
        finishFromWeights(net.get(), full.get(), fn);
    } else {
        finishNetwork(net.get());
    }
    return net.release();
}
