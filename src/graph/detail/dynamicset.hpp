// The running mean of a dynamic set, shared by every structure that keeps one (the public dynamic
// set, the mean-only sets of the delineation operators, the k-means over samples): one update, so
// that all of them agree to the last bit.
#pragma once

namespace vek::detail {

// The mean of `size` members after the last one, f, joined: mean[j] += (f[j] - mean[j]) / size,
// in double precision.
inline void moveMean(double *mean, const float *f, int dim, int size) {
    const double s = size;
    for (int j = 0; j < dim; j++) mean[j] += (static_cast<double>(f[j]) - mean[j]) / s;
}

// The squared Euclidean distance between a mean and a feature vector, in double precision.
inline double squaredDistanceToMean(const double *mean, const float *f, int dim) {
    double d = 0.0;
    for (int j = 0; j < dim; j++) {
        const double t = mean[j] - static_cast<double>(f[j]);
        d += t * t;
    }
    return d;
}

} // namespace vek::detail
