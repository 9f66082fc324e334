// The fast Fourier transform behind the spectrum topic: one-dimensional transforms of double arrays
// and the separable transforms of complex images (two-band images, band 0 real, band 1 imaginary).
#pragma once

#include <cstdint>

#include "vekMImage.h"

namespace vek::detail {

// The transform of the n complex values (re[i], im[i]) in place, n a power of two: dir 1 computes
// X[k] = sum_j x[j] exp(-2 pi i j k / n); any other dir uses exp(+2 pi i j k / n), and dir -1 also
// divides by n.
void fourier1D(int dir, std::int64_t n, double *re, double *im, const char *function);

// A new complex image holding the transform of `in` along x and y (and z when `volume`): dir 1
// forward, on in's first slice (or whole volume) padded with zeros at the end of every axis to the
// next power of two; dir -1 inverse, on an image whose sizes are powers of two, scaled by one over
// the length of each axis. Each line is transformed in double precision and stored in single
// precision between the axes. `threads` fixes the team size of every parallel loop (0: by the
// amount of work); the values never depend on it.
vekMImage *fourierImage(const vekMImage *in, int dir, bool volume, const char *function, int threads = 0);

} // namespace vek::detail
