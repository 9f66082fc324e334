/* Fourier transforms and spectral filters.
 *
 * A complex image is a two-band multiband image: band 0 the real part, band 1 the imaginary part
 * of each voxel, in single precision. The forward transforms pad every axis with zeros at its end
 * to the smallest power of two not below its size and keep the natural order of the spectrum (the
 * zero frequency at voxel (0, 0, 0)); the display images move it to the centre. Transfer functions
 * are complex images with band 1 zero, laid out for a voxel-wise product with a spectrum. Every
 * function returns a new record owned by the caller (vekDestroyMImage, vekDestroyImage) with voxel
 * sizes 1, unless it says otherwise. A null argument, or a spectrum whose values are read that has
 * fewer than two bands, is a fatal error. The transforms of 2D and 3D images run their lines in
 * parallel. */
#ifndef VEK_SPECTRUM_H
#define VEK_SPECTRUM_H

#include "vekDefs.h"
#include "vekImage.h"
#include "vekMImage.h"

VEK_BEGIN_DECLS

/* A complex image of img's sizes: band 0 the value, band 1 zero. */
VEK_API vekMImage *vekFFTImageToMImage(const vekImage *img);
/* An image of img's domain and voxel sizes (made by vekCreateImageFromImage) holding the magnitude
 * of the spectrum over that domain, scaled from its range over the whole spectrum to [0, N] and
 * truncated, N being 1 for a binary img and 255 otherwise; 0 everywhere when the magnitude is
 * constant. The spectrum must be at least as large as img along each axis. */
VEK_API vekImage *vekFFTMImageToImage(const vekMImage *spectrum, const vekImage *img);
/* The discrete Fourier transform of the n complex values (re[i], im[i]) in place, in double
 * precision: dir 1 computes sum_j x[j] exp(-2 pi i j k / n), dir -1 the inverse with
 * exp(+2 pi i j k / n) divided by n. n must be a power of two (fatal otherwise). */
VEK_API void vekFFT1D(int dir, long n, double *re, double *im);
/* The padded spectrum of cimg's first slice (2D) or of the volume (3D): rows, then columns (then
 * lines along z), each line transformed as by vekFFT1D in double precision and stored in single
 * precision between passes. When cimg's band 1 is zero over the part read, half of the spectrum is
 * computed and the other half stored as its conjugate mirror. */
VEK_API vekMImage *vekFFT2D(const vekMImage *cimg);
VEK_API vekMImage *vekFFT3D(const vekMImage *cimg);
/* The inverse transforms, scaled by one over the voxel count, so that they restore the padded
 * input of a forward transform. Every axis size must be a power of two (fatal otherwise). */
VEK_API vekMImage *vekInvFFT2D(const vekMImage *spectrum);
VEK_API vekMImage *vekInvFFT3D(const vekMImage *spectrum);
/* Display images of spectrum's sizes, the zero frequency moved to the centre ((x + W / 2) mod W, and
 * so on): the magnitude times 255 over its maximum; log(1 + magnitude) likewise; the phase
 * atan(im / re) (0 for 0 + 0i) mapped from its range to [0, 255]. Values are truncated; a zero
 * maximum or an empty range gives 0. */
VEK_API vekImage *vekViewMagnitude(const vekMImage *spectrum);
VEK_API vekImage *vekViewLogMagnitude(const vekMImage *spectrum);
VEK_API vekImage *vekViewPhase(const vekMImage *spectrum);
/* The voxel-wise complex product of two spectra of the same sizes. */
VEK_API vekMImage *vekMultSpectra(const vekMImage *spectrum1, const vekMImage *spectrum2);
/* A complex image of spectrum's sizes (only its sizes are read) holding, in every slice, the Gabor
 * function K exp(i t) at (cx, cy) = (x - W / 2, y - H / 2): K = exp(-pi (a^2 xr^2 + b^2 yr^2)) for
 * (xr, yr) the offset (cx - x0, cy - y0) rotated by theta, t = 2 pi (u0 cx + v0 cy) + P. */
VEK_API vekMImage *vekGaborFilter2D(const vekMImage *spectrum, float u0, float v0, float P, float x0,
                                    float y0, float a, float b, float theta);
/* Butterworth transfer functions of spectrum's sizes, built around the centre and moved so that the
 * zero frequency lies at the origin: high-pass 1 / (0.414 (D0 / d)^(2 order) + 1) and low-pass
 * 1 / (0.414 (d / D0)^(2 order) + 1), d the distance to the zero frequency and D0 the cut-off
 * times the distance from the centre to a corner. The band-pass is the low-pass of cut-off Dl
 * times the high-pass of cut-off Dh and needs Dl > Dh; the band-reject their sum, and needs
 * Dl < Dh (fatal otherwise). */
VEK_API vekMImage *vekButterworthHighPass(const vekMImage *spectrum, int order, float cutoff);
VEK_API vekMImage *vekButterworthLowPass(const vekMImage *spectrum, int order, float cutoff);
VEK_API vekMImage *vekButterworthBandPass(const vekMImage *spectrum, int order, float Dl, float Dh);
VEK_API vekMImage *vekButterworthBandReject(const vekMImage *spectrum, int order, float Dl, float Dh);

VEK_END_DECLS

#endif
