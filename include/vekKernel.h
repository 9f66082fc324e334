/* Kernels: adjacency relations with one weight per displacement (single band or multiband), and
 * the fixed families built on them (uniform, Gaussian, Sobel, Gaussian second derivatives, Gabor).
 *
 * Weight i belongs to displacement i of the kernel's own relation A. Every record holds its own
 * copy of the relation it was made with; the caller keeps and frees the relation it passed. Every
 * constructor returns a new record owned by the caller, released with the matching destroy
 * function, which takes the address of the pointer, sets it to null and ignores null. */
#ifndef VEK_KERNEL_H
#define VEK_KERNEL_H

#include "vekAdjacency.h"
#include "vekDefs.h"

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
 * the 2D forms, vekCircular(radius). The multiband form holds the planar Gaussian in every band. */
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

/* A.n Gabor weights with orientation theta and frequency freq (carrier along the rotated y). The
 * result is a plain heap block that the caller releases with free(). */
VEK_API float *vekGaborFilter(const vekAdjRel *A, float theta, float freq, int sigma_x, int sigma_y);
/* Building blocks of the complex Gabor kernels; each returns A.n values in a heap block that the
 * caller releases with free(). */
VEK_API float *GaborEnvelope2D(const vekAdjRel *A, int x0, int y0, float a, float b, float theta);
VEK_API float *RealGabor2D(const vekAdjRel *A, const float *envelope, float u0, float v0, float P);
VEK_API float *ImagGabor2D(const vekAdjRel *A, const float *envelope, float u0, float v0, float P);
/* Two-band kernel over vekRectangular(xsize, ysize): the real part of the complex Gabor kernel in
 * band 0, the imaginary part in band 1. */
VEK_API vekMKernel *vekGaborMKernel2D(int xsize, int ysize, int x0, int y0, float u0, float v0, float P, float a,
                                      float b, float theta);
/* A Gabor kernel over a copy of A: envelope of widths gw, gh centred at (gx0, gy0), carrier of
 * frequency wfreq, orientation worient and phase wphase. */
VEK_API vekKernel *vekGabor2D(float gw, float gh, float gx0, float gy0, float wfreq, float worient, float wphase,
                              const vekAdjRel *A);

VEK_END_DECLS

#endif
