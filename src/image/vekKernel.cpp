/*
 * Builds, copies, joins, reads and writes convolution kernels: single ones, multi-band ones and
 * banks of multi-band kernels, with uniform, Gaussian, Sobel, Hessian, random and Gabor weights.
 * In all of them weight i belongs to displacement i of the kernel's adjacency relation, and the
 * kernel owns a copy of that relation, so the caller's may be freed at once. Constructors make the
 * record first and then fill in its weights, and the matching destroy function releases the whole.
 * writeKernelBank and readBank must agree on the order of the fields, since the bank file carries
 * no labels.
 */
#include "vekKernel.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/finite.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/rawio.hpp"
#include "image/detail/adjfile.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/kernelfile.hpp"
#include "vekDialog.h"
#include "vekMatrix.h"
#include "vekMemory.h"

namespace vek::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

using KernelPtr = Owned<vekKernel, vekDestroyKernel>;

using MKernelPtr = Owned<vekMKernel, vekDestroyMKernel>;

using BankPtr = Owned<vekMMKernel, vekDestroyMMKernel>;

using FilePtr = vek::detail::FilePtr;

// Stays squared and in int, as the Gaussian exponents need no root; the dt component takes no
// part.
int sqLength3(const vekAdjRel *A, int i) { return A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]; }

// A negative int cast straight to size_t would become an enormous size, so it counts as 0.
std::size_t countOf(int n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

// exp(-|d|^2 / (2 stdev^2)) over the relation, normalised to sum 1: the quotient in single
// precision, the exponential in double, the sum in single precision in relation order.
void gaussianWeights(const vekAdjRel *A, float stdev, float *w) {
    const float denom = 2.0f * stdev * stdev;
    float sum = 0.0f;
    for (int i = 0; i < A->n; i++) {
        // A displacement of length 0 gives exp(0) = 1 before scaling, and with stdev 1 a length of
        // 1 gives about 0.607.
        const float q = static_cast<float>(sqLength3(A, i)) / denom;
        w[i] = static_cast<float>(std::exp(-static_cast<double>(q)));
        sum += w[i];
    }
    // A second pass is needed because the sum is complete only after the first. For the origin and
    // four neighbours at length 1 with stdev 1, the sum is about 3.426, so the weights become
    // about 0.292 and 0.177.
    for (int i = 0; i < A->n; i++) w[i] /= sum;
}

// Each kernel made over a relation of its own releases it: the kernel holds a copy.
vekKernel *kernelOver(vekAdjRel *made) {
    AdjRelPtr A(made);
    return vekCreateKernel(A.get());
}

// 3x3x3 Sobel weight along one axis: the axis' component times 4, 2 or 1 as none, one or both of
// the other two components are nonzero.
vekKernel *sobel3D(int axis) {
    vekKernel *K = kernelOver(vekCuboid(3, 3, 3));
    const vekAdjRel *A = K->A;
    for (int i = 0; i < A->n; i++) {
        const int c[3] = {A->dx[i], A->dy[i], A->dz[i]};
        // Adding 1 and 2 modulo 3 picks the two axes other than the given one. For axis 0, (1, 0,
        // 0) weighs 4, (1, 1, 0) weighs 2 and (-1, 1, 1) weighs -1; where the axis component is 0
        // the weight is 0.
        const int others = (c[(axis + 1) % 3] != 0) + (c[(axis + 2) % 3] != 0);
        const int scale = others == 0 ? 4 : (others == 1 ? 2 : 1);
        K->weight[i] = static_cast<float>(c[axis] * scale);
    }
    return K;
}

// A failed query gives -1, which vekReadKernel's size test treats as a file too small for any
// count, even 0.
long fileSize(std::FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// A random weight in [0, 1] from the process-wide generator.
float randomWeight() {
    const float r = static_cast<float>(std::rand());
    // The generator's state is shared, so repeating a kernel takes the same seed and the same
    // sequence of draws before it. A draw close to the top can round up to exactly 1 in the cast
    // to float.
    return static_cast<float>(static_cast<double>(r) / 2147483648.5);
}

// A list of nbands zeroed bands of n weights each. The list is attached to its record before the
// bands are made, so that a record destroyed half built releases what exists.
void makeBands(vekBand *bands, int nbands, int n, const char *function) {
    for (int b = 0; b < nbands; b++) bands[b].val = allocArray<float>(countOf(n), function);
}

// Accepts a list that was never made and bands that are still null, which is what a half-built
// record contains.
void freeBands(vekBand *bands, int nbands) {
    if (bands == nullptr) return;
    for (int b = 0; b < nbands; b++) std::free(bands[b].val);
    std::free(bands);
}

// Both lists must already hold nbands bands of n floats; nothing is allocated here.
void copyBands(const vekBand *from, vekBand *to, int nbands, int n) {
    for (int b = 0; b < nbands; b++) {
        if (n > 0) std::memcpy(to[b].val, from[b].val, countOf(n) * sizeof(float));
    }
}

// Subtracts from every weight of the bands the mean sum / (nbands * n) and returns the norm of the
// centred weights, all in single precision.
float centreBands(vekBand *bands, int nbands, int n, float sum) {
    // With no weights the quotient is NaN, but the loops then do not run and the returned norm is
    // 0. For weights 1, 2, 3 the mean is 2, the centred weights are -1, 0, 1 and the norm is about
    // 1.414.
    const float mean = sum / static_cast<float>(nbands * n);
    float sq = 0.0f;
    for (int b = 0; b < nbands; b++) {
        for (int i = 0; i < n; i++) {
            bands[b].val[i] -= mean;
            sq += bands[b].val[i] * bands[b].val[i];
        }
    }
    return std::sqrt(sq);
}

// The norm must not be 0; both callers compare it with a positive bound first. Dividing by the
// norm from centreBands gives all bands together unit length, not each band by itself.
void scaleBands(vekBand *bands, int nbands, int n, float norm) {
    for (int b = 0; b < nbands; b++) {
        for (int i = 0; i < n; i++) bands[b].val[i] /= norm;
    }
}

// Random weights over all bands of one kernel, drawn band after band in displacement order, then
// centred by their mean and scaled by their norm (when it is not negligible), all in single
// precision.
void randomCentredBands(vekBand *bands, int nbands, int n) {
    float sum = 0.0f;
    for (int b = 0; b < nbands; b++) {
        for (int i = 0; i < n; i++) {
            bands[b].val[i] = randomWeight();
            sum += bands[b].val[i];
        }
    }
    const float norm = centreBands(bands, nbands, n, sum);
    // A kernel with a single weight is centred to 0 and has norm 0; dividing by it would turn the
    // weight into NaN.
    if (static_cast<double>(norm) > 1e-7) scaleBands(bands, nbands, n, norm);
}

float *copyFloats(const float *from, std::size_t n, const char *function) {
    float *to = allocArray<float>(n, function);
    if (n > 0) std::memcpy(to, from, n * sizeof(float));
    return to;
}

// The n * nbands values of a bank's mean vector.
std::size_t meanCount(const vekMMKernel *K) { return countOf(K->A->n) * countOf(K->nbands); }

// Weights of one Gabor kernel (see vekGabor2D) into w.
void gabor2DWeights(float gw, float gh, float gx0, float gy0, float wfreq, float worient, float wphase,
                    const vekAdjRel *A, float *w) {
    // The orientation splits the frequency into a wave vector: orientation 0 makes the wave run
    // along x, pi / 2 along y.
    const float kx = static_cast<float>(static_cast<double>(wfreq) * std::cos(static_cast<double>(worient)));
    const float ky = static_cast<float>(static_cast<double>(wfreq) * std::sin(static_cast<double>(worient)));
    for (int i = 0; i < A->n; i++) {
        // The carrier's phase is measured at the shifted, truncated coordinates.
        const float x = std::trunc(static_cast<float>(A->dx[i]) + gx0);
        const float y = std::trunc(static_cast<float>(A->dy[i]) + gy0);
        // With a whole gx0 the difference is dx itself, so the envelope sits on the origin. With
        // gx0 = 0.5 and dx = 1, x is truncated to 1 and the difference is 0.5. gw and gh must be
        // nonzero.
        const float bracket = (x - gx0) * (x - gx0) / (gw * gw) + (y - gy0) * (y - gy0) / (gh * gh);
        // At a distance of gw along x the envelope has fallen to exp(-pi), about 0.043.
        const float env = static_cast<float>(std::exp(-kPi * static_cast<double>(bracket)));
        const float wave = static_cast<float>(
            std::cos(2.0 * kPi * static_cast<double>(kx * x + ky * y) + static_cast<double>(wphase)));
        w[i] = env * wave;
    }
}

// Stops under `function` unless a bank of these counts can be made: a kernel's weights (a row of
// the bank's matrix, one column per band and displacement) are counted in an int, and the whole
// bank, a block of the heap per band, must fit in the machine's memory. Worked out before anything
// is allocated: a bank past these bounds would be allocated band by band until memory ran out.
void requireBankFits(int n, int nbands, int nkernels, const char *function) {
    // Worked in double so that the product itself cannot overflow: 70000 displacements times 40000
    // bands is 2.8e9, which an int could not show to be too many.
    const double perKernel = static_cast<double>(n) * nbands;
    if (perKernel > INT_MAX)
        vekError("The kernel bank would hold %.0f weights per kernel, more than the %d a kernel can hold", function,
                 perKernel, INT_MAX);
    const double bands = static_cast<double>(nkernels) * nbands;
    // The sum follows vekCreateMMKernel's allocations: per kernel a bias, a pointer and the block
    // of its band list; per band a record and the block of its n floats. A change to that layout
    // has to be repeated here.
    const double bytes = sizeof(vekMMKernel) + nkernels * (sizeof(float) + sizeof(vekBand *) + kHeapBlockOverhead) +
                         bands * (sizeof(vekBand) + n * sizeof(float) + kHeapBlockOverhead);
    requireWithinMemory(bytes, "The kernel bank", function);
}

// ---- Bank file ----

constexpr const char *kReadBank = "vekReadMMKernel";
// Both ways of writing a bank, by path and by open stream, report failures under this name.
constexpr const char *kWriteBank = "vekWriteMMKernel";

// A bank over a relation without displacements stores no weights, so nothing in the file backs its
// band lists; their total is capped instead of trusted.
constexpr long long kMaxBandsWithoutWeights = 1LL << 20;

// The value is left alone when the read fails, so callers must test the result. The integer is
// read in the machine's own byte order, as writeInt32 writes it.
bool readInt32(std::FILE *fp, int *value) {
    std::int32_t v = 0;
    if (std::fread(&v, sizeof v, 1, fp) != 1) return false;
    *value = v;
    return true;
}

bool writeInt32(std::FILE *fp, int value) {
    const std::int32_t v = value;
    return std::fwrite(&v, sizeof v, 1, fp) == 1;
}

// count floats read whole from the stream, or a "Reading error"; the stream must hold them before
// anything is allocated for them.
Buffer<float> readFloats(std::FILE *fp, std::size_t count) {
    std::size_t bytes = 0;
    // byteCount refuses a product that does not fit, before a wrapped, too small size could reach
    // the read.
    if (!byteCount(count, sizeof(float), &bytes)) fatal(kReadBank, "Reading error");
    Buffer<float> values(static_cast<float *>(readExactly(fp, bytes, kReadBank)));
    if (!values) fatal(kReadBank, "Reading error");
    return values;
}

vekMMKernel *readBank(std::FILE *fp) {
    static_assert(sizeof(float) == 4, "the bank file stores float32 weights");
    // The dimension comes first in the file and has to be read to bring the stream to the
    // relation, but nothing below depends on it.
    int dimension = 0, n = 0;
    if (!readInt32(fp, &dimension) || !readInt32(fp, &n) || n < 0) fatal(kReadBank, "Reading error");
    AdjRelPtr A(readAdjRelArrays(fp, n, kReadBank));
    int nbands = 0, nkernels = 0;
    if (!readInt32(fp, &nbands) || !readInt32(fp, &nkernels) || nbands < 0 || nkernels < 0) {
        fatal(kReadBank, "Reading error");
    }
    // Every count is weighed against the data behind it before the bank is made: the weights and
    // the biases are read whole first, and refused when the file cannot hold them.
    const std::size_t K = countOf(nkernels), B = countOf(nbands), N = countOf(n);
    std::size_t kb = 0, kbn = 0;
    // The count is built in two checked steps, kernels times bands and then times displacements,
    // so that neither product can wrap.
    if (!byteCount(K, B, &kb) || !byteCount(kb, N, &kbn)) fatal(kReadBank, "Reading error");
    if (n == 0 && static_cast<long long>(kb) > kMaxBandsWithoutWeights) fatal(kReadBank, "Reading error");
    // Weights, biases and the whitening flag follow in the order writeKernelBank puts them;
    // swapping two of these reads would misplace all that follows.
    Buffer<float> weights = readFloats(fp, kbn);
    Buffer<float> biases = readFloats(fp, K);
    int whitening = 0;
    if (!readInt32(fp, &whitening)) fatal(kReadBank, "Reading error");

    BankPtr bank(vekCreateMMKernel(A.get(), nbands, nkernels));
    const float *w = weights.get();
    // The file holds the weights kernel by kernel and band by band, so w moves on by N per band.
    // With 3 bands and 9 displacements, band 2 of kernel 1 starts at float (1 * 3 + 2) * 9 = 45.
    for (int k = 0; k < nkernels; k++) {
        for (int b = 0; b < nbands; b++, w += N) {
            if (N > 0) std::memcpy(bank->weight[k][b].val, w, N * sizeof(float));
        }
    }
    if (K > 0) std::memcpy(bank->bias, biases.get(), K * sizeof(float));
    // A whitening bank goes on with its matrix and then N * B mean values. The bank takes both
    // over, and vekDestroyMMKernel frees them.
    if (whitening != 0) {
        bank->W = vekReadRawMatrixFILE(fp);
        bank->mean = readFloats(fp, N * B).release();
    }
    return bank.release();
}

// Multiplies a ready envelope by a cosine or, for the imaginary part, a sine. With u0 = 0.25, v0 =
// 0, P = 0 and dx = 2 the argument is pi, so the real part is minus the envelope and the imaginary
// part about 0. The caller frees the array.
float *gaborCarrier(const vekAdjRel *A, const float *envelope, float u0, float v0, float P, bool imaginary,
                    const char *function) {
    float *out = allocArray<float>(countOf(A->n), function);
    for (int i = 0; i < A->n; i++) {
        const float inner = u0 * static_cast<float>(A->dx[i]) + v0 * static_cast<float>(A->dy[i]);
        const double arg = 2.0 * kPi * static_cast<double>(inner) + static_cast<double>(P);
        out[i] = static_cast<float>(static_cast<double>(envelope[i]) * (imaginary ? std::sin(arg) : std::cos(arg)));
    }
    return out;
}

} // namespace

// Returns null on success or a message at the first failed write, leaving it to the caller to
// report it. The stream may then hold part of a bank. The order is dimension, relation, bands,
// kernels, weights, biases, flag, and for a whitening bank the matrix and the mean.
const char *writeKernelBank(const vekMMKernel *K, std::FILE *fp) {
    const vekAdjRel *A = K->A;
    if (!writeInt32(fp, vekIsAdjRel3D(A) ? 3 : 2)) return "Writing error";
    if (const char *failed = writeAdjRelBinary(A, fp)) return failed;
    if (!writeInt32(fp, K->nbands) || !writeInt32(fp, K->nkernels)) return "Writing error";
    const std::size_t n = countOf(A->n);
    for (int k = 0; k < K->nkernels; k++) {
        for (int b = 0; b < K->nbands; b++) {
            if (std::fwrite(K->weight[k][b].val, sizeof(float), n, fp) != n) return "Writing error";
        }
    }
    const std::size_t nk = countOf(K->nkernels);
    if (std::fwrite(K->bias, sizeof(float), nk, fp) != nk) return "Writing error";
    // W alone decides the flag. The mean is written under the same flag, so a bank with W needs
    // its mean as well.
    if (!writeInt32(fp, K->W != nullptr ? 1 : 0)) return "Writening error";
    if (K->W != nullptr) {
        if (!writeRawMatrix(K->W, fp)) return "Writing error";
        const std::size_t nm = meanCount(K);
        if (std::fwrite(K->mean, sizeof(float), nm, fp) != nm) return "Writening error";
    }
    return nullptr;
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// A is copied, so the kernel and the caller's relation can be changed or freed independently.
// Release the result with vekDestroyKernel.
vekKernel *vekCreateKernel(const vekAdjRel *A) {
    requireAdjRel(A, "vekCreateKernel");
    vekKernel *K = allocArray<vekKernel>(1, "vekCreateKernel");
    K->A = vekCopyAdjacency(A);
    K->weight = allocArray<float>(countOf(A->n), "vekCreateKernel");
    return K;
}

// Takes the address of the caller's pointer and nulls it, so a second call does nothing. The other
// destroy functions here follow the same pattern.
void vekDestroyKernel(vekKernel **K) {
    if (K == nullptr || *K == nullptr) return;
    vekDestroyAdjRel(&(*K)->A);
    std::free((*K)->weight);
    std::free(*K);
    *K = nullptr;
}

// The weights are 1 and are not normalised, so they sum to the number of displacements.
vekKernel *vekUniformKernel(const vekAdjRel *A) {
    requireAdjRel(A, "vekUniformKernel");
    vekKernel *K = vekCreateKernel(A);
    for (int i = 0; i < A->n; i++) K->weight[i] = 1.0f;
    return K;
}

vekKernel *vekGaussianKernel(float radius, float stdev) {
    requireDeviation(stdev, "Standard deviation", "vekGaussianKernel");
    vekKernel *K = kernelOver(vekSpheric(radius));
    gaussianWeights(K->A, stdev, K->weight);
    return K;
}

vekKernel *vekGaussianKernel2D(float radius, float stdev) {
    // exp(-0 / 0) at the origin: a deviation of 0 (or a negative one) has no kernel, an infinite one
    // no Gaussian.
    requireDeviation(stdev, "Standard deviation", "vekGaussianKernel2D");
    vekKernel *K = kernelOver(vekCircular(radius));
    gaussianWeights(K->A, stdev, K->weight);
    return K;
}

// Each band is normalised by itself, so every band sums to 1 and the whole kernel to nbands.
vekMKernel *vekGaussianMKernel2D(float radius, float stdev, int nbands) {
    requireDeviation(stdev, "Standard deviation", "vekGaussianMKernel2D");
    AdjRelPtr A(vekCircular(radius));
    vekMKernel *K = vekCreateMKernel(A.get(), nbands);
    for (int b = 0; b < nbands; b++) gaussianWeights(K->A, stdev, K->weight[b].val);
    return K;
}

vekKernel *vekSobelXKernel2D(void) {
    vekKernel *K = kernelOver(vekRectangular(3, 3));
    // Doubling the middle row gives the rows -1 0 1, -2 0 2 and -1 0 1, taken by dy from -1 to 1.
    for (int i = 0; i < K->A->n; i++) K->weight[i] = static_cast<float>(K->A->dx[i] * (K->A->dy[i] == 0 ? 2 : 1));
    return K;
}

vekKernel *vekSobelYKernel2D(void) {
    vekKernel *K = kernelOver(vekRectangular(3, 3));
    for (int i = 0; i < K->A->n; i++) K->weight[i] = static_cast<float>(K->A->dy[i] * (K->A->dx[i] == 0 ? 2 : 1));
    return K;
}

vekKernel *vekSobelXKernel(void) { return sobel3D(0); }
vekKernel *vekSobelYKernel(void) { return sobel3D(1); }
vekKernel *vekSobelZKernel(void) { return sobel3D(2); }

vekHessianKernel *vekCreateHessianKernel(void) { return allocArray<vekHessianKernel>(1, "vekCreateHessianKernel"); }

// A record with some kernels still null can be passed, since vekDestroyKernel ignores null.
void vekDestroyHessianKernel(vekHessianKernel **H) {
    if (H == nullptr || *H == nullptr) return;
    vekDestroyKernel(&(*H)->Kxx);
    vekDestroyKernel(&(*H)->Kyy);
    vekDestroyKernel(&(*H)->Kzz);
    vekDestroyKernel(&(*H)->Kxy);
    vekDestroyKernel(&(*H)->Kxz);
    vekDestroyKernel(&(*H)->Kyz);
    std::free(*H);
    *H = nullptr;
}

vekHessianKernel *vekGaussianHessianKernels(float radius, float sigma) {
    requireDeviation(sigma, "Standard deviation", "vekGaussianHessianKernels");
    AdjRelPtr A(vekSpheric(radius));
    vekHessianKernel *H = vekCreateHessianKernel();
    // The order of the slots must match the order of poly below, because index k ties a polynomial
    // to its kernel.
    vekKernel **slots[6] = {&H->Kxx, &H->Kyy, &H->Kzz, &H->Kxy, &H->Kxz, &H->Kyz};
    for (vekKernel **slot : slots) *slot = vekCreateKernel(A.get());
    const float c = sigma * sigma;
    const float c2 = c * c;
    const double twoPiC = 2.0 * kPi * static_cast<double>(c);
    // This is the analytic factor of a 3D Gaussian, (2 pi sigma^2)^(-3/2). Unlike gaussianWeights,
    // nothing is divided by the sum over the relation.
    const double N = 1.0 / std::sqrt(twoPiC * twoPiC * twoPiC);
    for (int i = 0; i < A->n; i++) {
        const float x = static_cast<float>(A->dx[i]), y = static_cast<float>(A->dy[i]), z = static_cast<float>(A->dz[i]);
        const float q = static_cast<float>(sqLength3(A.get(), i)) / (2.0f * c);
        const double G = N * std::exp(-static_cast<double>(q));
        // Polynomial factors in single precision, products with G in double precision; the final
        // scaling by c normalises the second derivatives to the scale sigma.
        const float poly[6] = {x * x / c2 - 1.0f / c, y * y / c2 - 1.0f / c, z * z / c2 - 1.0f / c,
                               x * y / c2,            x * z / c2,            y * z / c2};
        // With sigma = 1 at the origin, N is about 0.0635 and the three pure derivatives are -1
        // times that, while the mixed ones are 0.
        for (int k = 0; k < 6; k++) {
            const float w = static_cast<float>(static_cast<double>(poly[k]) * G);
            (*slots[k])->weight[i] = w * c;
        }
    }
    return H;
}

// Writes text: the count, then a line with dx, dy, dz, dt and the weight per displacement. %f
// keeps six decimals, so weights read back can differ slightly from those in memory.
void vekWriteKernel(const vekKernel *K, const char *path) {
    requireKernel(K, "vekWriteKernel");
    OutputFile f = openForWriting(path, "vekWriteKernel");
    const vekAdjRel *A = K->A;
    std::fprintf(f.get(), "%d\n", A->n);
    for (int i = 0; i < A->n; i++) {
        printC(f.get(), "%d %d %d %d %f\n", A->dx[i], A->dy[i], A->dz[i], A->dt[i],
               static_cast<double>(K->weight[i]));
    }
    // A failed print leaves the stream's error flag set: commit sees it.
    commitWritten(f, true, path, "vekWriteKernel");
}

vekKernel *vekReadKernel(const char *path) {
    constexpr const char *fn = "vekReadKernel";
    FilePtr f = openForReading(path, fn);
    int n = 0;
    if (std::fscanf(f.get(), "%d", &n) != 1) fatal(fn, "Reading error");
    // Every line holds five numbers and four separators at least: a count the file cannot hold is
    // refused before anything is allocated for it.
    if (n < 0 || static_cast<long long>(n) * 9 > fileSize(f.get())) fatal(fn, "Reading error");
    // This relation merely supplies the size: vekCreateKernel copies it before any displacement is
    // read, so the loop must fill K->A and not A.
    AdjRelPtr A(vekCreateAdjRel(n));
    vekKernel *K = vekCreateKernel(A.get());
    KernelPtr guard(K);
    for (int i = 0; i < n; i++) {
        if (scanC(f.get(), "%d %d %d %d %f", &K->A->dx[i], &K->A->dy[i], &K->A->dz[i], &K->A->dt[i],
                  &K->weight[i]) != 5) {
            fatal(fn, "Reading error");
        }
    }
    return guard.release();
}

vekMKernel *vekCreateMKernel(const vekAdjRel *A, int nbands) {
    constexpr const char *fn = "vekCreateMKernel";
    requireAdjRel(A, fn);
    if (nbands < 0) fatal(fn, "Cannot allocate memory space");
    MKernelPtr K(allocArray<vekMKernel>(1, fn));
    K->A = vekCopyAdjacency(A);
    // Set before the bands are made, because freeBands needs the count if the record is destroyed
    // half built.
    K->nbands = nbands;
    K->weight = allocArray<vekBand>(countOf(nbands), fn);
    makeBands(K->weight, nbands, A->n, fn);
    return K.release();
}

void vekDestroyMKernel(vekMKernel **K) {
    if (K == nullptr || *K == nullptr) return;
    freeBands((*K)->weight, (*K)->nbands);
    vekDestroyAdjRel(&(*K)->A);
    std::free(*K);
    *K = nullptr;
}

// A deep copy: relation and weights are duplicated, so either kernel may be destroyed first.
vekMKernel *vekCopyMKernel(const vekMKernel *K) {
    requireMKernel(K, "vekCopyMKernel");
    vekMKernel *C = vekCreateMKernel(K->A, K->nbands);
    copyBands(K->weight, C->weight, K->nbands, K->A->n);
    return C;
}

vekMKernel *vekRandomMKernel(const vekAdjRel *A, int nbands) {
    requireAdjRel(A, "vekRandomMKernel");
    vekMKernel *K = vekCreateMKernel(A, nbands);
    randomCentredBands(K->weight, nbands, A->n);
    return K;
}

vekMMKernel *vekCreateMMKernel(const vekAdjRel *A, int nbands, int nkernels) {
    constexpr const char *fn = "vekCreateMMKernel";
    requireAdjRel(A, fn);
    if (nbands < 0 || nkernels < 0) fatal(fn, "Cannot allocate memory space");
    // Must come before the first allocation, since its purpose is to refuse an oversized bank
    // before memory is taken.
    requireBankFits(A->n, nbands, nkernels, fn);
    BankPtr K(allocArray<vekMMKernel>(1, fn));
    K->A = vekCopyAdjacency(A);
    K->nkernels = nkernels;
    K->nbands = nbands;
    K->bias = allocArray<float>(countOf(nkernels), fn);
    // The list of kernels is attached to the bank before its entries are filled, so that
    // vekDestroyMMKernel can walk a half-built bank and skip the null entries. W and mean are not
    // set here; a whitening bank gets them afterwards.
    K->weight = allocArray<vekBand *>(countOf(nkernels), fn);
    for (int k = 0; k < nkernels; k++) {
        K->weight[k] = allocArray<vekBand>(countOf(nbands), fn);
        makeBands(K->weight[k], nbands, A->n, fn);
    }
    return K.release();
}

void vekDestroyMMKernel(vekMMKernel **k_bank) {
    if (k_bank == nullptr || *k_bank == nullptr) return;
    vekMMKernel *K = *k_bank;
    if (K->weight != nullptr) {
        for (int k = 0; k < K->nkernels; k++) freeBands(K->weight[k], K->nbands);
    }
    std::free(K->weight);
    std::free(K->bias);
    vekDestroyMatrix(&K->W);
    std::free(K->mean);
    vekDestroyAdjRel(&K->A);
    std::free(K);
    *k_bank = nullptr;
}

vekMMKernel *vekCopyMMKernel(const vekMMKernel *k_bank) {
    constexpr const char *fn = "vekCopyMMKernel";
    requireMMKernel(k_bank, fn);
    BankPtr C(vekCreateMMKernel(k_bank->A, k_bank->nbands, k_bank->nkernels));
    for (int k = 0; k < k_bank->nkernels; k++) {
        copyBands(k_bank->weight[k], C->weight[k], k_bank->nbands, k_bank->A->n);
    }
    const std::size_t nk = countOf(k_bank->nkernels);
    if (nk > 0) std::memcpy(C->bias, k_bank->bias, nk * sizeof(float));
    // Matrix and mean are tested separately, so a bank with just one of them is copied as it is.
    if (k_bank->W != nullptr) C->W = vekCopyMatrix(k_bank->W);
    if (k_bank->mean != nullptr) C->mean = copyFloats(k_bank->mean, meanCount(k_bank), fn);
    return C.release();
}

// Joins two banks of equal displacement and band counts into a new one. The displacements
// themselves are not compared: the union takes the relation of the first bank. Both arguments stay
// with the caller.
vekMMKernel *vekUnionMMKernel(const vekMMKernel *first, const vekMMKernel *second) {
    constexpr const char *fn = "vekUnionMMKernel";
    requireMMKernel(first, fn, "First Kernel bank");
    requireMMKernel(second, fn, "Second Kernel bank");
    if (first->A->n != second->A->n || first->nbands != second->nbands) {
        char msg[200];
        std::snprintf(msg, sizeof msg, "Kernel dimensions are incompatible!\nNeighboors (%d/%d), Bands (%d/%d)",
                      first->A->n, second->A->n, first->nbands, second->nbands);
        fatal(fn, msg);
    }
    // True when exactly one of the banks has a whitening matrix; two with or two without can be
    // joined.
    if ((first->W == nullptr) != (second->W == nullptr)) {
        fatal(fn, "Kernels are from different nature (Whitening/NonWhitening)");
    }
    const int n = first->A->n, nbands = first->nbands;
    BankPtr U(vekCreateMMKernel(first->A, nbands, first->nkernels + second->nkernels));
    int k = 0;
    // k runs on across both banks, so the first bank's kernels keep their numbers. Joining 2 and 3
    // kernels puts kernel 0 of the second bank at 2.
    for (const vekMMKernel *part : {first, second}) {
        for (int j = 0; j < part->nkernels; j++, k++) {
            copyBands(part->weight[j], U->weight[k], nbands, n);
            U->bias[k] = part->bias[j];
        }
    }
    // The union holds one matrix and one mean, and both are copied from the first bank.
    if (first->W != nullptr) {
        U->W = vekCopyMatrix(first->W);
        if (first->mean != nullptr) U->mean = copyFloats(first->mean, meanCount(first), fn);
    }
    return U.release();
}

vekMMKernel *vekRandomMMKernel(const vekAdjRel *A, int nbands, int nkernels) {
    requireAdjRel(A, "vekRandomMMKernel");
    vekMMKernel *K = vekCreateMMKernel(A, nbands, nkernels);
    for (int k = 0; k < nkernels; k++) randomCentredBands(K->weight[k], nbands, A->n);
    return K;
}

// The weights stay as drawn in [0, 1]; unlike vekRandomMMKernel, nothing is centred or scaled
// here.
vekMMKernel *vekRandomZMMMKernel(const vekAdjRel *A, int nbands, int nkernels) {
    requireAdjRel(A, "vekRandomZMMMKernel");
    vekMMKernel *K = vekCreateMMKernel(A, nbands, nkernels);
    for (int k = 0; k < nkernels; k++) {
        for (int b = 0; b < nbands; b++) {
            for (int i = 0; i < A->n; i++) K->weight[k][b].val[i] = randomWeight();
        }
    }
    return K;
}

vekMMKernel *vekOnesMMKernel(const vekAdjRel *A, int nbands, int nkernels) {
    requireAdjRel(A, "vekOnesMMKernel");
    vekMMKernel *K = vekCreateMMKernel(A, nbands, nkernels);
    if (nbands == 0) return K; // no band to hold a weight
    // Integer division: with fewer kernels than bands the step is 0, and all bands of kernel k
    // then use the same displacement k.
    const int step = nkernels / nbands;
    const int n = A->n;
    vekBand **weight = K->weight;
    // Each kernel's weights are written by the one worker that owns the kernel.
    const int nt = threadsFor(static_cast<long long>(nkernels) * nbands);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int k = 0; k < nkernels; k++) {
        for (int b = 0; b < nbands; b++) {
            // With 6 kernels, 3 bands and step 2, kernel 4 gets a 1 at displacement 4 in band 0, 2
            // in band 1 and 0 in band 2. An index outside the relation sets nothing, so that band
            // stays zero.
            const int i = k - b * step;
            if (i >= 0 && i < n) weight[k][b].val[i] = 1.0f;
        }
    }
    return K;
}

vekMMKernel *vekReadMMKernel(const char *path) {
    FilePtr f = openForReading(path, kReadBank);
    return readBank(f.get());
}

// Reads from the stream's current position and leaves it open, so a bank can be one part of a
// larger file.
vekMMKernel *vekReadMMKernelFILE(FILE *fp) {
    requireArg(fp, "File", "vekReadMMKernelFILE");
    return readBank(fp);
}

void vekWriteMMKernel(const vekMMKernel *k_bank, const char *path) {
    requireMMKernel(k_bank, "vekWriteMMKernel");
    OutputFile f = openForWriting(path, kWriteBank);
    // The outcome of the write is handed to commitWritten instead of being acted on here, so a
    // failed write and a failed commit are reported in one place.
    commitWritten(f, writeKernelBank(k_bank, f.get()) == nullptr, path, kWriteBank);
}

void vekWriteMMKernelFILE(const vekMMKernel *k_bank, FILE *fp) {
    requireMMKernel(k_bank, "vekWriteMMKernelFILE");
    requireArg(fp, "File", "vekWriteMMKernelFILE");
    if (const char *failed = writeKernelBank(k_bank, fp)) fatal(kWriteBank, failed);
}

float *vekGaborFilter(const vekAdjRel *A, float theta, float freq, int sigma_x, int sigma_y) {
    requireAdjRel(A, "vekGaborFilter");
    float *w = allocArray<float>(countOf(A->n), "vekGaborFilter");
    const double ct = std::cos(static_cast<double>(theta)), st = std::sin(static_cast<double>(theta));
    const float dyy = static_cast<float>(sigma_y * sigma_y), dxy = static_cast<float>(sigma_x * sigma_y);
    for (int i = 0; i < A->n; i++) {
        const double dx = A->dx[i], dy = A->dy[i];
        // Turns the displacement by theta; for theta = 0, xr is -dx and yr is dy. The sign of xr
        // does not matter, as it is used only squared.
        const float xr = static_cast<float>(-dx * ct + dy * st);
        const float yr = static_cast<float>(dx * st + dy * ct);
        const float bracket = xr * xr / dyy + yr * yr / dxy;
        const double env = std::exp(-0.5 * static_cast<double>(bracket));
        // The wave runs along yr with freq in cycles per pixel: at freq 0.25 and yr = 2 the cosine
        // is -1. The caller frees the array.
        w[i] = static_cast<float>(env * std::cos(2.0 * kPi * static_cast<double>(freq) * static_cast<double>(yr)));
    }
    return w;
}

vekMMKernel *vekGaborKernelBank(int kernel_size, int n_orientations, int n_frequencies, int max_freq, int min_freq,
                                int sigma_x, int sigma_y) {
    AdjRelPtr A(vekRectangular(kernel_size, kernel_size));
    BankPtr K(vekCreateMMKernel(A.get(), 1, n_orientations * n_frequencies));
    // The orientations cover 0 up to but not including pi; pi would repeat the line of orientation
    // 0.
    const float thetaStep = static_cast<float>(kPi / n_orientations);
    for (int o = 0; o < n_orientations; o++) {
        const float theta = static_cast<float>(o) * thetaStep;
        // The wavelength moves from min_freq towards max_freq without reaching it: 4 and 12 with 4
        // steps give 4, 6, 8 and 10.
        for (int j = 0; j < n_frequencies; j++) {
            // min_freq and max_freq are wavelengths in pixels.
            const float wavelength = static_cast<float>(min_freq) + static_cast<float>(j) *
                                                                        static_cast<float>(max_freq - min_freq) /
                                                                        static_cast<float>(n_frequencies);
            Buffer<float> w(vekGaborFilter(A.get(), theta, 1.0f / wavelength, sigma_x, sigma_y));
            // The kernels of one orientation lie side by side: with 4 frequencies, orientation 2
            // and frequency 1 make kernel 9.
            float *dest = K->weight[o * n_frequencies + j][0].val;
            if (A->n > 0) std::memcpy(dest, w.get(), countOf(A->n) * sizeof(float));
        }
    }
    return K.release();
}

// a and b act as inverse widths along the turned axes, so larger values narrow the envelope: a =
// 0.5 at xr = 2 and yr = 0 gives exp(-pi), about 0.043. The peak of 1 is at (x0, y0). The caller
// frees the array.
float *GaborEnvelope2D(const vekAdjRel *A, int x0, int y0, float a, float b, float theta) {
    float *env = allocArray<float>(countOf(A->n), "GaborEnvelope2D");
    const double ct = std::cos(static_cast<double>(theta)), st = std::sin(static_cast<double>(theta));
    const double a2 = static_cast<double>(a) * a, b2 = static_cast<double>(b) * b;
    for (int i = 0; i < A->n; i++) {
        const double x = A->dx[i] - x0, y = A->dy[i] - y0;
        const float xr = static_cast<float>(x * ct + y * st);
        const float yr = static_cast<float>(-x * st + y * ct);
        const double xr2 = static_cast<double>(xr) * xr, yr2 = static_cast<double>(yr) * yr;
        env[i] = static_cast<float>(std::exp(-kPi * (a2 * xr2 + b2 * yr2)));
    }
    return env;
}

float *RealGabor2D(const vekAdjRel *A, const float *envelope, float u0, float v0, float P) {
    return gaborCarrier(A, envelope, u0, v0, P, false, "RealGabor2D");
}

float *ImagGabor2D(const vekAdjRel *A, const float *envelope, float u0, float v0, float P) {
    return gaborCarrier(A, envelope, u0, v0, P, true, "ImagGabor2D");
}

vekMKernel *vekGaborMKernel2D(int xsize, int ysize, int x0, int y0, float u0, float v0, float P, float a, float b,
                              float theta) {
    AdjRelPtr A(vekRectangular(xsize, ysize));
    Buffer<float> env(GaborEnvelope2D(A.get(), x0, y0, a, b, theta));
    Buffer<float> re(RealGabor2D(A.get(), env.get(), u0, v0, P));
    Buffer<float> im(ImagGabor2D(A.get(), env.get(), u0, v0, P));
    // Band 0 holds the real part and band 1 the imaginary part. Both come from one envelope, so
    // their squares add up to the squared envelope at each displacement.
    vekMKernel *K = vekCreateMKernel(A.get(), 2);
    for (int i = 0; i < A->n; i++) {
        K->weight[0].val[i] = re[i];
        K->weight[1].val[i] = im[i];
    }
    return K;
}

vekMMKernel *vekGaborMMKernelBank2D(int xsize, int ysize, int p, float *const *sets, int nbands) {
    if (p > 0) requireArg(sets, "Parameter sets", "vekGaborMMKernelBank2D");
    AdjRelPtr A(vekRectangular(xsize, ysize));
    BankPtr K(vekCreateMMKernel(A.get(), nbands, 2 * p));
    const std::size_t bytes = countOf(A->n) * sizeof(float);
    for (int s = 0; s < p; s++) {
        const float *set = sets[s]; // u0, v0, a, b, theta, P, x0, y0
        // The centre is stored as floats but used as whole pixels, so 1.7 becomes 1.
        Buffer<float> env(GaborEnvelope2D(A.get(), static_cast<int>(set[6]), static_cast<int>(set[7]), set[2], set[3],
                                          set[4]));
        Buffer<float> re(RealGabor2D(A.get(), env.get(), set[0], set[1], set[5]));
        Buffer<float> im(ImagGabor2D(A.get(), env.get(), set[0], set[1], set[5]));
        // A parameter set fills two neighbouring kernels, real at 2s and imaginary at 2s + 1, and
        // all bands of a kernel receive the same weights. Set 3 thus gives kernels 6 and 7.
        for (int b = 0; b < nbands && bytes > 0; b++) {
            std::memcpy(K->weight[2 * s][b].val, re.get(), bytes);
            std::memcpy(K->weight[2 * s + 1][b].val, im.get(), bytes);
        }
    }
    return K.release();
}

// The weights are left as computed, neither centred nor scaled, in contrast to
// vekV1likeMMKernel2D, which uses the same formula.
vekKernel *vekGabor2D(float gw, float gh, float gx0, float gy0, float wfreq, float worient, float wphase,
                      const vekAdjRel *A) {
    requireAdjRel(A, "vekGabor2D");
    vekKernel *K = vekCreateKernel(A);
    gabor2DWeights(gw, gh, gx0, gy0, wfreq, worient, wphase, A, K->weight);
    return K;
}

vekMMKernel *vekV1likeMMKernel2D(int xsize, int ysize, int nbands, int norient, int nfreq, const float *freqs) {
    constexpr const char *fn = "vekV1likeMMKernel2D";
    if (nfreq > 0) requireArg(freqs, "Frequencies", fn);
    AdjRelPtr A(vekRectangular(xsize, ysize));
    const int n = A->n;
    BankPtr K(vekCreateMMKernel(A.get(), nbands, norient * nfreq));
    int bx = 0, by = 0, bz = 0;
    // The largest shifts set both the envelope's size and the offset of the carrier. For a 7x7
    // relation they are 3 and 3, so the phase is measured at coordinates 0 to 6 while the envelope
    // stays centred on displacement 0.
    vekMaxAdjShifts(A.get(), &bx, &by, &bz);
    const float gw = static_cast<float>(bx), gh = static_cast<float>(by);
    Buffer<float> w(allocArray<float>(countOf(n), fn));
    // Orientation varies fastest: with norient = 4, kernel 6 has orientation index 2, so theta is
    // 3 pi / 4, and uses freqs[1]. If norient is 0 there are no kernels, and the modulo and
    // division by it are not reached.
    for (int k = 0; k < K->nkernels; k++) {
        // Orientations run from pi / norient to pi, never 0.
        const float theta = static_cast<float>((k % norient + 1) * kPi / norient);
        gabor2DWeights(gw, gh, gw, gh, freqs[k / norient], theta, 0.0f, A.get(), w.get());
        vekBand *bands = K->weight[k];
        // The sum runs over all bands because centreBands divides it by nbands * n; the sum of one
        // band would give too small a mean.
        float sum = 0.0f;
        for (int b = 0; b < nbands; b++) {
            for (int i = 0; i < n; i++) {
                bands[b].val[i] = w[i];
                sum += w[i];
            }
        }
        // Only a kernel longer than 1 is scaled down; a shorter one keeps its centred weights.
        const float norm = centreBands(bands, nbands, n, sum);
        if (norm > 1.0f) scaleBands(bands, nbands, n, norm);
    }
    return K.release();
}

} // extern "C"
