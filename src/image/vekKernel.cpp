#include "vekKernel.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "vekDialog.h"
#include "vekMemory.h"

namespace vek::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct AdjRelDeleter {
    void operator()(vekAdjRel *A) const noexcept { vekDestroyAdjRel(&A); }
};
using AdjRelPtr = std::unique_ptr<vekAdjRel, AdjRelDeleter>;

struct KernelDeleter {
    void operator()(vekKernel *K) const noexcept { vekDestroyKernel(&K); }
};
using KernelPtr = std::unique_ptr<vekKernel, KernelDeleter>;

using FilePtr = vek::detail::FilePtr;

int sqLength3(const vekAdjRel *A, int i) { return A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]; }

std::size_t countOf(int n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

// exp(-|d|^2 / (2 stdev^2)) over the relation, normalised to sum 1: the quotient in single
// precision, the exponential in double, the sum in single precision in relation order.
void gaussianWeights(const vekAdjRel *A, float stdev, float *w) {
    const float denom = 2.0f * stdev * stdev;
    float sum = 0.0f;
    for (int i = 0; i < A->n; i++) {
        const float q = static_cast<float>(sqLength3(A, i)) / denom;
        w[i] = static_cast<float>(std::exp(-static_cast<double>(q)));
        sum += w[i];
    }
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
        const int others = (c[(axis + 1) % 3] != 0) + (c[(axis + 2) % 3] != 0);
        const int scale = others == 0 ? 4 : (others == 1 ? 2 : 1);
        K->weight[i] = static_cast<float>(c[axis] * scale);
    }
    return K;
}

long fileSize(std::FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// A random weight in [0, 1] from the process-wide generator.
float randomWeight() {
    const float r = static_cast<float>(std::rand());
    return static_cast<float>(static_cast<double>(r) / 2147483648.5);
}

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
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekKernel *vekCreateKernel(const vekAdjRel *A) {
    vekKernel *K = allocArray<vekKernel>(1, "vekCreateKernel");
    K->A = vekCopyAdjacency(A);
    K->weight = allocArray<float>(countOf(A->n), "vekCreateKernel");
    return K;
}

void vekDestroyKernel(vekKernel **K) {
    if (K == nullptr || *K == nullptr) return;
    vekDestroyAdjRel(&(*K)->A);
    std::free((*K)->weight);
    std::free(*K);
    *K = nullptr;
}

vekKernel *vekUniformKernel(const vekAdjRel *A) {
    vekKernel *K = vekCreateKernel(A);
    for (int i = 0; i < A->n; i++) K->weight[i] = 1.0f;
    return K;
}

vekKernel *vekGaussianKernel(float radius, float stdev) {
    vekKernel *K = kernelOver(vekSpheric(radius));
    gaussianWeights(K->A, stdev, K->weight);
    return K;
}

vekKernel *vekGaussianKernel2D(float radius, float stdev) {
    vekKernel *K = kernelOver(vekCircular(radius));
    gaussianWeights(K->A, stdev, K->weight);
    return K;
}

vekMKernel *vekGaussianMKernel2D(float radius, float stdev, int nbands) {
    AdjRelPtr A(vekCircular(radius));
    vekMKernel *K = vekCreateMKernel(A.get(), nbands);
    for (int b = 0; b < nbands; b++) gaussianWeights(K->A, stdev, K->weight[b].val);
    return K;
}

vekKernel *vekSobelXKernel2D(void) {
    vekKernel *K = kernelOver(vekRectangular(3, 3));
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
    AdjRelPtr A(vekSpheric(radius));
    vekHessianKernel *H = vekCreateHessianKernel();
    vekKernel **slots[6] = {&H->Kxx, &H->Kyy, &H->Kzz, &H->Kxy, &H->Kxz, &H->Kyz};
    for (vekKernel **slot : slots) *slot = vekCreateKernel(A.get());
    const float c = sigma * sigma;
    const float c2 = c * c;
    const double twoPiC = 2.0 * kPi * static_cast<double>(c);
    const double N = 1.0 / std::sqrt(twoPiC * twoPiC * twoPiC);
    for (int i = 0; i < A->n; i++) {
        const float x = static_cast<float>(A->dx[i]), y = static_cast<float>(A->dy[i]), z = static_cast<float>(A->dz[i]);
        const float q = static_cast<float>(sqLength3(A.get(), i)) / (2.0f * c);
        const double G = N * std::exp(-static_cast<double>(q));
        // Polynomial factors in single precision, products with G in double precision; the final
        // scaling by c normalises the second derivatives to the scale sigma.
        const float poly[6] = {x * x / c2 - 1.0f / c, y * y / c2 - 1.0f / c, z * z / c2 - 1.0f / c,
                               x * y / c2,            x * z / c2,            y * z / c2};
        for (int k = 0; k < 6; k++) {
            const float w = static_cast<float>(static_cast<double>(poly[k]) * G);
            (*slots[k])->weight[i] = w * c;
        }
    }
    return H;
}

void vekWriteKernel(const vekKernel *K, const char *path) {
    FilePtr f(std::fopen(path, "w"));
    if (!f) vekError("Cannot open file %s", "vekWriteKernel", path);
    const vekAdjRel *A = K->A;
    std::fprintf(f.get(), "%d\n", A->n);
    for (int i = 0; i < A->n; i++) {
        std::fprintf(f.get(), "%d %d %d %d %f\n", A->dx[i], A->dy[i], A->dz[i], A->dt[i],
                     static_cast<double>(K->weight[i]));
    }
}

vekKernel *vekReadKernel(const char *path) {
    constexpr const char *fn = "vekReadKernel";
    FilePtr f(std::fopen(path, "r"));
    if (!f) vekError("Cannot open file %s", fn, path);
    int n = 0;
    if (std::fscanf(f.get(), "%d", &n) != 1) fatal(fn, "Reading error");
    // Every line holds five numbers and four separators at least: a count the file cannot hold is
    // refused before anything is allocated for it.
    if (n < 0 || static_cast<long long>(n) * 9 > fileSize(f.get())) fatal(fn, "Reading error");
    AdjRelPtr A(vekCreateAdjRel(n));
    vekKernel *K = vekCreateKernel(A.get());
    KernelPtr guard(K);
    for (int i = 0; i < n; i++) {
        if (std::fscanf(f.get(), "%d %d %d %d %f", &K->A->dx[i], &K->A->dy[i], &K->A->dz[i], &K->A->dt[i],
                        &K->weight[i]) != 5) {
            fatal(fn, "Reading error");
        }
    }
    return guard.release();
}

vekMKernel *vekCreateMKernel(const vekAdjRel *A, int nbands) {
    constexpr const char *fn = "vekCreateMKernel";
    if (nbands < 0) fatal(fn, "Cannot allocate memory space");
    vekMKernel *K = allocArray<vekMKernel>(1, fn);
    K->A = vekCopyAdjacency(A);
    K->nbands = nbands;
    K->weight = allocArray<vekBand>(countOf(nbands), fn);
    for (int b = 0; b < nbands; b++) K->weight[b].val = allocArray<float>(countOf(A->n), fn);
    return K;
}

void vekDestroyMKernel(vekMKernel **K) {
    if (K == nullptr || *K == nullptr) return;
    if ((*K)->weight != nullptr) {
        for (int b = 0; b < (*K)->nbands; b++) std::free((*K)->weight[b].val);
    }
    std::free((*K)->weight);
    vekDestroyAdjRel(&(*K)->A);
    std::free(*K);
    *K = nullptr;
}

vekMKernel *vekCopyMKernel(const vekMKernel *K) {
    vekMKernel *C = vekCreateMKernel(K->A, K->nbands);
    for (int b = 0; b < K->nbands; b++) {
        for (int i = 0; i < K->A->n; i++) C->weight[b].val[i] = K->weight[b].val[i];
    }
    return C;
}

vekMKernel *vekRandomMKernel(const vekAdjRel *A, int nbands) {
    vekMKernel *K = vekCreateMKernel(A, nbands);
    const int n = A->n;
    float sum = 0.0f;
    for (int b = 0; b < nbands; b++) {
        for (int i = 0; i < n; i++) {
            K->weight[b].val[i] = randomWeight();
            sum += K->weight[b].val[i];
        }
    }
    const float mean = sum / static_cast<float>(nbands * n);
    float sq = 0.0f;
    for (int b = 0; b < nbands; b++) {
        for (int i = 0; i < n; i++) {
            K->weight[b].val[i] -= mean;
            sq += K->weight[b].val[i] * K->weight[b].val[i];
        }
    }
    const float norm = std::sqrt(sq);
    if (static_cast<double>(norm) > 1e-7) {
        for (int b = 0; b < nbands; b++) {
            for (int i = 0; i < n; i++) K->weight[b].val[i] /= norm;
        }
    }
    return K;
}

float *vekGaborFilter(const vekAdjRel *A, float theta, float freq, int sigma_x, int sigma_y) {
    float *w = allocArray<float>(countOf(A->n), "vekGaborFilter");
    const double ct = std::cos(static_cast<double>(theta)), st = std::sin(static_cast<double>(theta));
    const float dyy = static_cast<float>(sigma_y * sigma_y), dxy = static_cast<float>(sigma_x * sigma_y);
    for (int i = 0; i < A->n; i++) {
        const double dx = A->dx[i], dy = A->dy[i];
        const float xr = static_cast<float>(-dx * ct + dy * st);
        const float yr = static_cast<float>(dx * st + dy * ct);
        const float bracket = xr * xr / dyy + yr * yr / dxy;
        const double env = std::exp(-0.5 * static_cast<double>(bracket));
        w[i] = static_cast<float>(env * std::cos(2.0 * kPi * static_cast<double>(freq) * static_cast<double>(yr)));
    }
    return w;
}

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
    vekMKernel *K = vekCreateMKernel(A.get(), 2);
    for (int i = 0; i < A->n; i++) {
        K->weight[0].val[i] = re[i];
        K->weight[1].val[i] = im[i];
    }
    return K;
}

vekKernel *vekGabor2D(float gw, float gh, float gx0, float gy0, float wfreq, float worient, float wphase,
                      const vekAdjRel *A) {
    vekKernel *K = vekCreateKernel(A);
    const float kx = static_cast<float>(static_cast<double>(wfreq) * std::cos(static_cast<double>(worient)));
    const float ky = static_cast<float>(static_cast<double>(wfreq) * std::sin(static_cast<double>(worient)));
    for (int i = 0; i < A->n; i++) {
        // The carrier's phase is measured at the shifted, truncated coordinates.
        const float x = std::trunc(static_cast<float>(A->dx[i]) + gx0);
        const float y = std::trunc(static_cast<float>(A->dy[i]) + gy0);
        const float bracket = (x - gx0) * (x - gx0) / (gw * gw) + (y - gy0) * (y - gy0) / (gh * gh);
        const float env = static_cast<float>(std::exp(-kPi * static_cast<double>(bracket)));
        const float wave = static_cast<float>(
            std::cos(2.0 * kPi * static_cast<double>(kx * x + ky * y) + static_cast<double>(wphase)));
        K->weight[i] = env * wave;
    }
    return K;
}

} // extern "C"
