// Kernels of the t-SNE engine (include/tsne.h) with caller-supplied work space, so that the
// optimiser's loop allocates nothing per iteration. The public step functions are thin wrappers.
#pragma once

#include <cstddef>

#include "classification/detail/tsne_alloc.hpp"

namespace vek::detail::tsne {

inline constexpr double kMinNormal = 2.2250738585072014e-308; // floor added to sums of probabilities
inline constexpr double kLogGuard = 1.1754943508222875e-38;   // guard inside the error's logarithms

// Calibrates one point: given the squared distances d[0 .. n-1] of its candidate neighbours,
// finds by bisection the precision beta whose Gaussian p_m = exp(-beta d_m) has the given
// perplexity (entropy within 1e-5 of ln(perplexity), at most 200 tries) and writes the normalised
// p_m. The candidate at position self (or none when self < 0) is the point itself: its entry is
// the floor kMinNormal before the sums.
void calibrate(const double *d, int n, int self, double perplexity, double *p);

// Squared Euclidean distances of all pairs of rows of X (N x D) into DD (N x N).
void squaredDistances(const double *X, int N, int D, double *DD);

// Exact gradient into dC (N x D); DD and Q are N x N work space. With `error` given, P symmetric
// (as the engine makes it) and the error at Y is written there too.
void exactGradient(const double *P, const double *Y, int N, int D, double *dC, double *DD, double *Q,
                   double *error = nullptr);

// Exact Kullback-Leibler error; DD and Q are N x N work space.
double exactError(const double *P, const double *Y, int N, int D, double *DD, double *Q);

// Work space for the error of a symmetric affinity matrix in compressed rows, where every entry
// (n, m) has exactly one entry (m, n) of the same value. The error terms of such a pair are equal
// to the last bit (same value, distances of opposite differences), so each pair takes one
// logarithm, that of its entry in the row of the smaller index; the terms are still added in entry
// order. valid() is false when the rows are not so.
class PairedTerms {
  public:
    PairedTerms(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity, int N);
    bool valid() const { return static_cast<bool>(mirror_); }
    // The position of entry e's mirrored entry.
    unsigned mirror(std::size_t e) const { return mirror_[e]; }
    // Where the caller puts 1 + the squared distance of each entry's two points.
    double *squaredDistancesPlusOne() { return q_.get(); }
    // Each entry's error term.
    double *terms() { return terms_.get(); }

  private:
    Scratch<unsigned> mirror_;
    Scratch<double> q_, terms_;
};

// Barnes-Hut gradient into dC; posF and negF are N x D work space. Returns the normalisation sumQ;
// with `error` given, the error at Y (bhError with that sumQ) is written there too, through
// `paired` when it is given and valid. Runs on `threads` threads (0: as many as the work pays
// for); the results do not depend on the count: each point's forces and each entry's error term
// are computed as on one thread, and the normalisation and the error are summed in point and
// entry order.
double bhGradient(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity, const double *Y,
                  int N, int D, double *dC, double theta, double *posF, double *negF, double *error = nullptr,
                  PairedTerms *paired = nullptr, int threads = 0);

// The normalisation sumQ of Y estimated with accuracy theta (one tree); threads as bhGradient's.
double bhNormalisation(const double *Y, int N, int D, double theta, int threads = 0);

// Kullback-Leibler error of the compressed-row affinities given the normalisation sumQ of Y.
double bhError(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity, const double *Y,
               int N, int D, double sumQ);

} // namespace vek::detail::tsne
