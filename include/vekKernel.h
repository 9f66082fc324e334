/* Kernels: adjacency relations with one weight per displacement (single band or multiband), and
 * the fixed families built on them (uniform, Gaussian, Sobel, Gaussian second derivatives, Gabor).
 *
 * Weight i belongs to displacement i of the kernel's own relation A. Every record holds its own
 * copy of the relation it was made with; the caller keeps and frees the relation it passed. Every
 * constructor returns a new record owned by the caller, released with the matching destroy
 * function, which takes the address of the pointer, sets it to null and ignores null. */
#ifndef VEK_KERNEL_H
#define VEK_KERNEL_H

#include <stdio.h>

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

typedef struct vekKernel {
    vekAdjRel *A;  /* owned copy */
    float *weight; /* A->n weights */
} vekKernel;

/* One band's weights: A->n values, one per displacement. */
typedef struct vekBand {
    float *val;
} vekBand;

typedef struct vekMKernel {
    vekAdjRel *A;    /* owned copy */
    vekBand *weight; /* nbands bands; weight[b].val[i] is band b at displacement i */
    int nbands;
} vekMKernel;

/* A bank of multiband kernels over one relation, each with a bias. W and mean are the optional
 * whitening matrix and the mean vector of A->n * nbands values that goes with it: both present or
 * both null. The bank owns every array and W. */
typedef struct vekMMKernel {
    vekAdjRel *A;     /* owned copy */
    vekBand **weight; /* nkernels lists of nbands bands; weight[k][b].val[i] is kernel k, band b,
                       * displacement i */
    float *bias;      /* nkernels biases */
    int nkernels;
    int nbands;
    vekMatrix *W;     /* null when the bank has no whitening */
    float *mean;      /* A->n * nbands values, null when W is */
} vekMMKernel;

/* Six kernels of Gaussian second derivatives, in the order xx, yy, zz, xy, xz, yz; null until
 * built; owned by the record. */
typedef struct vekHessianKernel {
    vekKernel *Kxx, *Kyy, *Kzz, *Kxy, *Kxz, *Kyz;
} vekHessianKernel;

/* A kernel over a copy of A, weights 0. */
VEK_API vekKernel *vekCreateKernel(const vekAdjRel *A);
VEK_API void vekDestroyKernel(vekKernel **K);
/* A kernel over a copy of A, every weight 1. */
VEK_API vekKernel *vekUniformKernel(const vekAdjRel *A);
/* Gaussian weights exp(-|d|^2 / (2 stdev^2)) normalised to sum 1, over vekSpheric(radius) or, for
 * the 2D forms, vekCircular(radius). The multiband form holds the planar Gaussian in every band.
 * vekGaussianKernel2D refuses a deviation that is not positive ("Standard deviation %f must be
 * positive"): its weights would be 0 / 0. */
VEK_API vekKernel *vekGaussianKernel(float radius, float stdev);
VEK_API vekKernel *vekGaussianKernel2D(float radius, float stdev);
VEK_API vekMKernel *vekGaussianMKernel2D(float radius, float stdev, int nbands);
/* Sobel derivative kernels over vekRectangular(3, 3) and vekCuboid(3, 3, 3). */
VEK_API vekKernel *vekSobelXKernel2D(void);
VEK_API vekKernel *vekSobelYKernel2D(void);
VEK_API vekKernel *vekSobelXKernel(void);
VEK_API vekKernel *vekSobelYKernel(void);
VEK_API vekKernel *vekSobelZKernel(void);

/* A Hessian record with six null kernels; vekDestroyHessianKernel destroys the kernels present and
 * the record. */
VEK_API vekHessianKernel *vekCreateHessianKernel(void);
VEK_API void vekDestroyHessianKernel(vekHessianKernel **H);
/* The six Gaussian second-derivative kernels of deviation sigma over vekSpheric(radius), scaled by
 * sigma^2; not normalised. */
VEK_API vekHessianKernel *vekGaussianHessianKernels(float radius, float sigma);

/* Text form: "n\n", then "dx dy dz dt weight\n" per displacement (six decimals). Paths are plain
 * strings; a file that cannot be opened is a fatal error. */
VEK_API void vekWriteKernel(const vekKernel *K, const char *path);
VEK_API vekKernel *vekReadKernel(const char *path);

/* A multiband kernel over a copy of A with nbands bands of zero weights. */
VEK_API vekMKernel *vekCreateMKernel(const vekAdjRel *A, int nbands);
VEK_API void vekDestroyMKernel(vekMKernel **K);
VEK_API vekMKernel *vekCopyMKernel(const vekMKernel *K);
/* Random weights from the process-wide generator (rand), centred to zero mean and scaled to unit
 * norm over all bands. */
VEK_API vekMKernel *vekRandomMKernel(const vekAdjRel *A, int nbands);

/* A bank of nkernels kernels of nbands bands over a copy of A: weights and biases 0, no whitening.
 * Negative counts are the fatal "Cannot allocate memory space"; counts whose kernels would hold more
 * than INT_MAX weights (nbands * A->n), or whose bank would need more than the machine's memory, are
 * refused before anything is allocated. */
VEK_API vekMMKernel *vekCreateMMKernel(const vekAdjRel *A, int nbands, int nkernels);
/* Frees the relation copy, every band, the biases, W and mean, then the record; *k_bank becomes
 * null. A null pointer and a zero-filled record are accepted. */
VEK_API void vekDestroyMMKernel(vekMMKernel **k_bank);
/* A deep copy: weights, biases, and W and mean when present. */
VEK_API vekMMKernel *vekCopyMMKernel(const vekMMKernel *k_bank);
/* A bank over first's relation holding first's kernels and biases, then second's. The banks must
 * agree on A->n and nbands, and both or neither must have a whitening matrix; when both do, the
 * result holds copies of first's W and mean. The arguments are not changed. */
VEK_API vekMMKernel *vekUnionMMKernel(const vekMMKernel *first, const vekMMKernel *second);
/* Random weights from the process-wide generator (rand; reproducible after vekRandomSeed), drawn
 * kernel by kernel, band by band, in displacement order; each kernel is centred to zero mean and
 * scaled to unit norm over all its bands. Biases 0. */
VEK_API vekMMKernel *vekRandomMMKernel(const vekAdjRel *A, int nbands, int nkernels);
/* As vekRandomMMKernel, with the weights kept as drawn, in [0, 1]. */
VEK_API vekMMKernel *vekRandomZMMMKernel(const vekAdjRel *A, int nbands, int nkernels);
/* One-hot bank: with step = nkernels / nbands, weight[k][b].val[i] is 1 when k = b * step + i and 0
 * otherwise. With nkernels = nbands * A->n, kernel k picks band k / A->n at displacement
 * k % A->n. Filled in parallel over the kernels. */
VEK_API vekMMKernel *vekOnesMMKernel(const vekAdjRel *A, int nbands, int nkernels);

/* Bank file, binary, little-endian: dimension (int32, 3 for a three-dimensional relation, else 2;
 * ignored when read), the relation's binary file form (n, then dx, dy, dz, dt as int32), nbands
 * and nkernels (int32), the weights (float32, kernel by kernel, band by band, n per band), the
 * biases, a whitening flag (int32, nonzero when W follows), then W in the raw matrix form and the
 * n * nbands mean values. Paths are plain strings. A file that cannot be opened, or that is short
 * or inconsistent, is a fatal error; counts are checked against what the file holds before
 * anything is allocated for them. The stream forms read or write at the stream's position and
 * leave it open, just after the bank. The caller owns the bank read. */
VEK_API vekMMKernel *vekReadMMKernel(const char *path);
VEK_API vekMMKernel *vekReadMMKernelFILE(FILE *fp);
VEK_API void vekWriteMMKernel(const vekMMKernel *k_bank, const char *path);
VEK_API void vekWriteMMKernelFILE(const vekMMKernel *k_bank, FILE *fp);

/* A.n Gabor weights with orientation theta and frequency freq (carrier along the rotated y). The
 * result is a plain heap block that the caller releases with free(). */
VEK_API float *vekGaborFilter(const vekAdjRel *A, float theta, float freq, int sigma_x, int sigma_y);
/* One-band bank of n_orientations * n_frequencies Gabor filters over vekRectangular(kernel_size,
 * kernel_size): kernel o * n_frequencies + j holds vekGaborFilter with the orientation
 * o * pi / n_orientations and the frequency 1 / (min_freq + j * (max_freq - min_freq) /
 * n_frequencies), min_freq and max_freq being wavelengths in pixels. Not normalised; biases 0. */
VEK_API vekMMKernel *vekGaborKernelBank(int kernel_size, int n_orientations, int n_frequencies, int max_freq,
                                        int min_freq, int sigma_x, int sigma_y);
/* Building blocks of the complex Gabor kernels; each returns A.n values in a heap block that the
 * caller releases with free(). */
VEK_API float *GaborEnvelope2D(const vekAdjRel *A, int x0, int y0, float a, float b, float theta);
VEK_API float *RealGabor2D(const vekAdjRel *A, const float *envelope, float u0, float v0, float P);
VEK_API float *ImagGabor2D(const vekAdjRel *A, const float *envelope, float u0, float v0, float P);
/* Two-band kernel over vekRectangular(xsize, ysize): the real part of the complex Gabor kernel in
 * band 0, the imaginary part in band 1. */
VEK_API vekMKernel *vekGaborMKernel2D(int xsize, int ysize, int x0, int y0, float u0, float v0, float P, float a,
                                      float b, float theta);
/* Bank of 2p kernels of nbands identical bands over vekRectangular(xsize, ysize). sets[s] points to
 * eight floats u0, v0, a, b, theta, P, x0, y0 (x0 and y0 truncated): kernel 2s holds the real part
 * and kernel 2s + 1 the imaginary part of the complex Gabor kernel they describe. Biases 0. */
VEK_API vekMMKernel *vekGaborMMKernelBank2D(int xsize, int ysize, int p, float *const *sets, int nbands);
/* A Gabor kernel over a copy of A: envelope of widths gw, gh centred at (gx0, gy0), carrier of
 * frequency wfreq, orientation worient and phase wphase. */
VEK_API vekKernel *vekGabor2D(float gw, float gh, float gx0, float gy0, float wfreq, float worient, float wphase,
                              const vekAdjRel *A);
/* Bank of norient * nfreq Gabor kernels over vekRectangular(xsize, ysize), every band alike:
 * kernel k has the frequency freqs[k / norient] and the orientation ((k % norient) + 1) * pi /
 * norient, an envelope as wide as the relation's largest shifts, and is centred to zero mean and
 * scaled down to unit norm when its norm exceeds 1. freqs holds nfreq values. Biases 0. */
VEK_API vekMMKernel *vekV1likeMMKernel2D(int xsize, int ysize, int nbands, int norient, int nfreq,
                                         const float *freqs);

VEK_END_DECLS

#endif
