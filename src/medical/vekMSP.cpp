// Mid-sagittal plane search: a coarse-to-fine exhaustive search over planes through three points,
// scored by the mirror correlation of the volume, and the resampling that puts the plane in the
// middle of the volume.
#include "vekMSP.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/detail/blas.hpp"
#include "core/detail/finite.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/checks.hpp"
#include "medical/detail/brain.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMatrixOps.h"

using namespace vek::detail;
using namespace vek::detail::brain;

namespace {

// Rounds half away from zero, as the mirror voxel is placed.
inline float roundAway(float v) { return v >= 0.0f ? std::floor(v + 0.5f) : std::ceil(v - 0.5f); }

// The object voxels of a binary image as coordinates, with the image they index.
struct EdgeVoxels {
    const vekImage *bin;
    std::vector<float> x, y, z;

    EdgeVoxels(const vekImage *b, const vekIntArray *voxels) : bin(b) {
        const std::size_t n = static_cast<std::size_t>(voxels->n);
        x.resize(n);
        y.resize(n);
        z.resize(n);
        for (std::size_t i = 0; i < n; i++) {
            const vekVoxel v = vekGetVoxelCoord(b, voxels->val[i]);
            x[i] = static_cast<float>(v.x);
            y[i] = static_cast<float>(v.y);
            z[i] = static_cast<float>(v.z);
        }
    }
    long size() const { return static_cast<long>(x.size()); }

    // 1 when voxel i is at least 1 away from the plane (unit normal n, bias d) and its mirror lies on
    // an object voxel. The coordinates are compared as floats before they become indices, so a
    // mirror far outside (or not a number) never reaches an integer conversion.
    int mirrored(long i, const vekVector &n, float d) const {
        const float dist = n.x * x[i] + n.y * y[i] + n.z * z[i] + d;
        if (!(std::fabs(dist) >= 1.0f)) return 0;
        const float mx = roundAway(x[i] - 2.0f * dist * n.x);
        const float my = roundAway(y[i] - 2.0f * dist * n.y);
        const float mz = roundAway(z[i] - 2.0f * dist * n.z);
        if (!(mx >= 0.0f && my >= 0.0f && mz >= 0.0f && mx < static_cast<float>(bin->xsize) &&
              my < static_cast<float>(bin->ysize) && mz < static_cast<float>(bin->zsize)))
            return 0;
        const int q = static_cast<int>(mx) + bin->tby[static_cast<int>(my)] + bin->tbz[static_cast<int>(mz)];
        return bin->val[q] != 0;
    }
};

// The voxel sizes the search and the resampling measure in; one that is not a positive number (a
// header that leaves it unset) counts as 1, as the NIfTI reader takes it for the orientation.
struct VoxelSizes {
    float x, y, z;
    explicit VoxelSizes(const vekImage *img) : x(valid(img->dx)), y(valid(img->dy)), z(valid(img->dz)) {}
    static float valid(float d) { return d > 0.0f && std::isfinite(d) ? d : 1.0f; }
};

// The voxel sizes of a volume relative to its x size: the unit in which the score measures
// distances and mirrors, so that a plane symmetric in millimetres is symmetric to the score. The
// same at every stage, whose volumes are rescaled alike along the three axes.
struct Spacing {
    float y = 1.0f, z = 1.0f;
    Spacing() = default;  // cubic voxels
    explicit Spacing(const VoxelSizes &d) : y(d.y / d.x), z(d.z / d.x) {}
};

// The log of a smooth multiplicative field fitted to a volume: a polynomial of degree 2 in the
// position, each coordinate scaled to [-1, 1] over the volume's box (so that the same field holds
// for the volume at any scale), its constant left out; lo and hi the range it takes over the
// foreground it was fitted to.
struct Field {
    static constexpr int kTerms = 9;  // x, y, z, x^2, y^2, z^2, xy, xz, yz
    double coef[kTerms] = {};
    double lo = 0.0, hi = 0.0;
    bool fitted = false;

    static void terms(double x, double y, double z, double *t) {
        t[0] = x;
        t[1] = y;
        t[2] = z;
        t[3] = x * x;
        t[4] = y * y;
        t[5] = z * z;
        t[6] = x * y;
        t[7] = x * z;
        t[8] = y * z;
    }

    // The polynomial at (x, y, z).
    double raw(double x, double y, double z) const {
        double t[kTerms];
        terms(x, y, z, t);
        double s = 0.0;
        for (int i = 0; i < kTerms; i++) s += coef[i] * t[i];
        return s;
    }

    // The log of the field at (x, y, z), kept within [lo, hi]: beyond the foreground, in the
    // background, the polynomial only extrapolates.
    double at(double x, double y, double z) const { return std::clamp(raw(x, y, z), lo, hi); }
};

// The volume the score compares with its mirror image: the stage's volume blurred by the binomial
// kernel (1 4 6 4 1) / 16 along each axis (the outer voxels repeated, so that the volume's own border
// is no edge), then divided by a smooth estimate of its bias field.
// - The blur makes the values read between grid points by trilinear interpolation about as exact as
//   those read on them: a plane along the grid, whose mirrors are grid points, gains nothing over
//   an oblique one from its exact mirrors.
// - The bias estimate is the exponential of a Field fitted by least squares to the log of the
//   values of the foreground. A smooth multiplicative field, a receive coil's bias, mirrors onto
//   other values on the two sides of the plane and weighs on the correlation in proportion to its
//   contrast; a polynomial of degree 2 is no asymmetry of a head symmetric about any plane (the fit
//   of a symmetric head is symmetric: the polynomials of degree 2 are mirrored onto polynomials of
//   degree 2), and it follows the field of a coil, whose log falls off with the square of the
//   distance from its centre, which a linear fit does not.
// - The fit samples a regular sub-grid of the volume (subGrid). Its foreground is the values of at
//   least half the mean of those above the mean (foreground), taken again on the levelled values
//   after each fit (kFits fits in all), so that the side a field darkens enters the fit; of it,
//   only the voxels whose neighbours kRim steps of the sub-grid away along each axis are
//   foreground too (withoutRim; the box's outside counts as foreground): the head's blurred rim,
//   half tissue and half background, would bend the polynomial down wherever the head ends. The
//   coefficients solve the normal equations of the log values on that core (fitOn).
// - The search fits the field once, on the full-size volume, and divides it out of the volumes of
//   the coarser stages too: fitted on a volume a few voxels across, where the rim is most of the
//   head, a polynomial of degree 2 takes the brain's own large-scale contrast of a cropped volume,
//   whose box is not symmetric about the plane, and would lead the coarse stages to a wrong window.
class LevelledVolume {
  public:
    // The field is fitted here when none is given.
    explicit LevelledVolume(const vekImage *img, const Field *given = nullptr)
        : xs_(img->xsize), ys_(img->ysize), zs_(img->zsize), v_(static_cast<std::size_t>(img->n)) {
        for (int p = 0; p < img->n; p++) v_[static_cast<std::size_t>(p)] = static_cast<float>(img->val[p]);
        const long slice = static_cast<long>(xs_) * ys_;
        blur(1, xs_, 1, xs_, static_cast<long>(ys_) * zs_);
        blur(xs_, ys_, xs_, slice, static_cast<long>(xs_) * zs_);
        blur(slice, zs_, slice, 0, slice);
        field_ = given != nullptr ? *given : fit();
        if (field_.fitted) level();
    }

    float operator[](long p) const { return v_[static_cast<std::size_t>(p)]; }
    const Field &field() const { return field_; }

    // The value at the point (x, y, z), trilinearly; the point lies within [0, size - 1] on each axis.
    float at(float x, float y, float z) const {
        const int ix = std::min(static_cast<int>(x), xs_ - 1), iy = std::min(static_cast<int>(y), ys_ - 1);
        const int iz = std::min(static_cast<int>(z), zs_ - 1);
        const float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy), fz = z - static_cast<float>(iz);
        const long sx = ix + 1 < xs_ ? 1 : 0, sy = iy + 1 < ys_ ? xs_ : 0;
        const long sz = iz + 1 < zs_ ? static_cast<long>(xs_) * ys_ : 0;
        const float *c = v_.data() + index(ix, iy, iz);
        const float c00 = c[0] + fx * (c[sx] - c[0]), c10 = c[sy] + fx * (c[sy + sx] - c[sy]);
        const float c01 = c[sz] + fx * (c[sz + sx] - c[sz]);
        const float c11 = c[sz + sy] + fx * (c[sz + sy + sx] - c[sz + sy]);
        const float c0 = c00 + fy * (c10 - c00), c1 = c01 + fy * (c11 - c01);
        return c0 + fz * (c1 - c0);
    }

  private:
    long index(int x, int y, int z) const { return x + static_cast<long>(xs_) * (y + static_cast<long>(ys_) * z); }

    // One pass of the kernel along an axis, over `count` lines of `len` values `stride` apart; line k
    // starts at (k mod inner) + (k / inner) outer. Each line is copied first, its end values twice
    // more, so that the pass reads only the values before it.
    void blur(long stride, int len, long inner, long outer, long count) {
        const int nt = threadsFor(static_cast<long long>(count) * len * 8);
#pragma omp parallel num_threads(nt) if (nt > 1)
        {
            std::vector<float> line(static_cast<std::size_t>(len) + 4);
#pragma omp for schedule(static)
            for (long k = 0; k < count; k++) {
                float *first = v_.data() + k % inner + (k / inner) * outer;
                for (int i = 0; i < len; i++) line[static_cast<std::size_t>(i) + 2] = first[i * stride];
                line[0] = line[1] = line[2];
                line[static_cast<std::size_t>(len) + 2] = line[static_cast<std::size_t>(len) + 3] =
                    line[static_cast<std::size_t>(len) + 1];
                for (int i = 0; i < len; i++) {
                    const float *l = line.data() + i;
                    first[i * stride] = (l[0] + 4.0f * l[1] + 6.0f * l[2] + 4.0f * l[3] + l[4]) * 0.0625f;
                }
            }
        }
    }

    // Position along an axis of n voxels scaled to [-1, 1] (0 on an axis of one voxel).
    static double unit(int i, int n) { return n > 1 ? 2.0 * i / (n - 1) - 1.0 : 0.0; }

    // At most this many voxels enter the fit: a regular sub-grid of larger volumes.
    static constexpr long kFitVoxels = 1L << 20;
    // The fits, each on the foreground of the values levelled by the one before.
    static constexpr int kFits = 3;
    // How many steps of the sub-grid a voxel of the fit lies inside the foreground.
    static constexpr int kRim = 2;

    // The voxels of the regular sub-grid the field is fitted on (x fastest), their positions scaled
    // to [-1, 1] and their values.
    struct SubGrid {
        struct Sample {
            double x, y, z, v;
        };
        int gx = 0, gy = 0, gz = 0;
        std::vector<Sample> samples;

        std::size_t cell(int x, int y, int z) const { return static_cast<std::size_t>(x + gx * (y + static_cast<long>(gy) * z)); }
    };

    SubGrid subGrid() const {
        const int k = subGridStep(kFitVoxels);
        SubGrid g;
        g.gx = (xs_ + k - 1) / k;
        g.gy = (ys_ + k - 1) / k;
        g.gz = (zs_ + k - 1) / k;
        g.samples.reserve(static_cast<std::size_t>(g.gx) * g.gy * g.gz);
        for (int z = 0; z < zs_; z += k)
            for (int y = 0; y < ys_; y += k)
                for (int x = 0; x < xs_; x += k)
                    g.samples.push_back({unit(x, xs_), unit(y, ys_), unit(z, zs_), v_[static_cast<std::size_t>(index(x, y, z))]});
        return g;
    }

    // Marks in fg the sub-grid's foreground once `field` is divided out: the levelled values of at
    // least half the mean of those above the mean. False when no value lies above the mean.
    static bool foreground(const SubGrid &g, const Field &field, std::vector<char> &fg) {
        const std::size_t n = g.samples.size();
        std::vector<double> levelled(n);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; i++) {
            const SubGrid::Sample &s = g.samples[i];
            levelled[i] = s.v > 0.0 ? s.v * std::exp(-field.at(s.x, s.y, s.z)) : 0.0;
            sum += levelled[i];
        }
        const double mean = sum / static_cast<double>(n);
        double bright = 0.0;
        long nb = 0;
        for (const double v : levelled) {
            if (v > 0.0 && v >= mean) {
                bright += v;
                nb++;
            }
        }
        if (nb == 0) return false;
        const double floor = 0.5 * bright / static_cast<double>(nb);
        fg.assign(n, 0);
        for (std::size_t i = 0; i < n; i++) fg[i] = levelled[i] >= floor;
        return true;
    }

    // Marks in core the foreground voxels whose neighbours up to kRim steps away along each axis are
    // foreground too (the sub-grid's outside counts as foreground): the foreground without its rim.
    static void withoutRim(const SubGrid &g, const std::vector<char> &fg, std::vector<char> &core) {
        const auto isForeground = [&](int x, int y, int z) {
            return x < 0 || y < 0 || z < 0 || x >= g.gx || y >= g.gy || z >= g.gz || fg[g.cell(x, y, z)] != 0;
        };
        core.assign(fg.size(), 0);
        for (int z = 0; z < g.gz; z++)
            for (int y = 0; y < g.gy; y++)
                for (int x = 0; x < g.gx; x++) {
                    bool inside = fg[g.cell(x, y, z)] != 0;
                    for (int r = 1; r <= kRim && inside; r++) {
                        inside = isForeground(x - r, y, z) && isForeground(x + r, y, z) && isForeground(x, y - r, z) &&
                                 isForeground(x, y + r, z) && isForeground(x, y, z - r) && isForeground(x, y, z + r);
                    }
                    core[g.cell(x, y, z)] = inside;
                }
    }

    // The least-squares fit of log v by the field's terms and a constant over the core's voxels,
    // through the normal equations, with the range it takes over them. Not fitted when the core holds
    // fewer than two voxels per unknown or the equations have no solution.
    static Field fitOn(const SubGrid &g, const std::vector<char> &core) {
        constexpr int kCols = Field::kTerms + 2;  // 1, the terms, log v
        constexpr int kBlock = 2048;
        // The Gram matrix of the rows (1, terms, log v) of the core, a block of rows at a time.
        std::vector<double> rows(static_cast<std::size_t>(kBlock) * kCols);
        double gram[kCols * kCols] = {};
        int filled = 0;
        long used = 0;
        const auto flush = [&] {
            if (filled > 0) dsyrk(true, true, kCols, filled, 1.0, rows.data(), kCols, 1.0, gram, kCols);
            filled = 0;
        };
        for (std::size_t i = 0; i < g.samples.size(); i++) {
            if (!core[i]) continue;
            const SubGrid::Sample &s = g.samples[i];
            double *r = rows.data() + static_cast<std::size_t>(filled) * kCols;
            r[0] = 1.0;
            Field::terms(s.x, s.y, s.z, r + 1);
            r[kCols - 1] = std::log(s.v);
            used++;
            if (++filled == kBlock) flush();
        }
        flush();
        Field field;
        double coef[kCols - 1];
        if (used < 2 * kCols || !solveNormalEquations(gram, kCols, coef)) return field;
        std::copy(coef + 1, coef + kCols - 1, field.coef);
        field.lo = INFINITY;
        field.hi = -INFINITY;
        for (std::size_t i = 0; i < g.samples.size(); i++) {
            if (!core[i]) continue;
            const double f = field.raw(g.samples[i].x, g.samples[i].y, g.samples[i].z);
            field.lo = std::min(field.lo, f);
            field.hi = std::max(field.hi, f);
        }
        field.fitted = true;
        return field;
    }

    // The field fitted to the blurred volume (see the class): kFits rounds, each on the foreground of
    // the values levelled by the round before (the first on the values as they are), without its
    // rim. Not fitted when the volume has no foreground or too little of it.
    Field fit() const {
        const SubGrid g = subGrid();
        Field field;
        std::vector<char> fg, core;
        for (int round = 0; round < kFits; round++) {
            if (!foreground(g, field, fg)) break;
            withoutRim(g, fg, core);
            const Field next = fitOn(g, core);
            if (!next.fitted) break;
            field = next;
        }
        return field;
    }

    // Each voxel divided by the field.
    void level() {
        std::vector<double> ux(static_cast<std::size_t>(xs_));
        for (int x = 0; x < xs_; x++) ux[static_cast<std::size_t>(x)] = unit(x, xs_);
        const int nt = threadsFor(static_cast<long long>(v_.size()) * 16);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int z = 0; z < zs_; z++)
            for (int y = 0; y < ys_; y++) {
                const double uy = unit(y, ys_), uz = unit(z, zs_);
                float *row = v_.data() + index(0, y, z);
                for (int x = 0; x < xs_; x++) row[x] *= static_cast<float>(std::exp(-field_.at(ux[static_cast<std::size_t>(x)], uy, uz)));
            }
    }

    // The coefficients of the least-squares fit of the last column on the others, from the lower
    // triangle of the Gram matrix of the rows (cols x cols, row-major): the normal equations solved
    // through the eigenvectors of their matrix, leaving out directions of almost no weight (an axis
    // of one voxel, a foreground in one plane). False when the decomposition fails.
    static bool solveNormalEquations(const double *gram, int cols, double *coef) {
        constexpr int kMost = Field::kTerms + 1;
        const int n = cols - 1;
        double a[kMost * kMost], b[kMost], w[kMost], proj[kMost];
        for (int i = 0; i < n; i++) {
            for (int j = 0; j <= i; j++) a[i * n + j] = a[j * n + i] = gram[i * cols + j];
            b[i] = gram[n * cols + i];
        }
        double work[16 * kMost];
        if (syev('V', 'U', n, a, n, w, work, 16 * kMost) != 0) return false;
        // Read row-major, a holds the eigenvectors as its rows: coef = V diag(1 / w) V^T b.
        dgemm(false, false, n, 1, n, 1.0, a, n, b, 1, 0.0, proj, 1);
        for (int i = 0; i < n; i++) proj[i] = w[i] > 1e-9 * w[n - 1] ? proj[i] / w[i] : 0.0;
        dgemm(true, false, n, 1, n, 1.0, a, n, proj, 1, 0.0, coef, 1);
        return true;
    }

    // The step of the regular sub-grid that holds at most `most` of the volume's voxels.
    int subGridStep(long most) const {
        int k = 1;
        while (static_cast<long>((xs_ + k - 1) / k) * ((ys_ + k - 1) / k) * ((zs_ + k - 1) / k) > most) k++;
        return k;
    }

    friend class MirrorScore;
    Field field_;
    int xs_, ys_, zs_;
    std::vector<float> v_;
};

// The score the search ranks candidate planes by: the weighted correlation between the levelled
// volume's values at the voxels of a regular sub-grid (every voxel of a volume of up to `samples`
// voxels, every second along each axis of one of up to 8 times as many, ...) and its values at
// their mirror images across the plane, mirrored in the volume's physical units and read
// trilinearly.
// - Only the voxels whose mirror lies inside the volume count: what lies beyond the field of view is
//   unknown, and a brain cropped inside its skull has its own structure up to the border.
// - A voxel at dist from the plane weighs min(1, max(0, |dist| / dx - 1/2)): the voxels at the plane
//   mirror onto themselves, and the ramp leaves out the same weight around any plane.
// - A plane whose counted voxels weigh less than half the sub-grid's voxels scores 0: a correlation
//   of the few voxels that a steep plane keeps inside a cropped volume says little.
// A correlation, unlike a sum of products, compares planes that keep different voxels inside on
// equal terms, and a volume that is brighter or more contrasted as a whole scores the same.
class MirrorScore {
  public:
    // The sub-grid of the last stage, and that of the first two, which score ten times as many
    // candidates and need only bring the plane within the next stage's window.
    static constexpr long kSamples = 1L << 15, kCoarseSamples = 1L << 13;

    // The field is fitted to img unless one is given.
    MirrorScore(const vekImage *img, Spacing s, long samples, const Field *given = nullptr) : s_(s), vol_(img, given) {
        const int k = vol_.subGridStep(samples);
        const int first = (k - 1) / 2;
        for (int z = first; z < img->zsize; z += k)
            for (int y = first; y < img->ysize; y += k)
                for (int x = first; x < img->xsize; x += k) {
                    p_.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
                    a_.push_back(vol_[vol_.index(x, y, z)]);
                }
        // The values are correlated about their mean, so that their squares lose no precision. A
        // variance below a billionth of their mean square is that of a flat region, rounding noise:
        // the voxels that a plane keeps inside may hold one value only.
        double sum = 0.0, squares = 0.0, positive = 0.0;
        for (const float a : a_) {
            sum += a;
            squares += static_cast<double>(a) * a;
            positive += std::max(a, 0.0f);
        }
        const double count = std::max<double>(1.0, static_cast<double>(a_.size()));
        ref_ = sum / count;
        flat_ = 1e-9 * squares / count;
        // The foreground of the levelled values, as the field's fit takes it.
        double bright = 0.0;
        long nb = 0;
        for (const float a : a_) {
            if (a > 0.0f && a >= positive / count) {
                bright += a;
                nb++;
            }
        }
        floor_ = nb > 0 ? static_cast<float>(0.5 * bright / static_cast<double>(nb)) : INFINITY;
    }

    long count() const { return static_cast<long>(p_.size()); }
    const Field &field() const { return vol_.field(); }

    // Summed by one thread in voxel order (the candidates run in parallel).
    double of(const vekPlane *plane) const {
        const Mirror m(plane, s_, vol_);
        double sw = 0.0, sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
        for (std::size_t i = 0; i < p_.size(); i++) {
            vekPoint q;
            const float dist = m.of(p_[i], q);
            const float w = std::min(1.0f, std::max(0.0f, std::fabs(dist) - 0.5f));
            if (!(w > 0.0f) || !m.inside(q)) continue;
            const double a = a_[i] - ref_, b = vol_.at(q.x, q.y, q.z) - ref_;
            sw += w;
            sa += w * a;
            sb += w * b;
            saa += w * a * a;
            sbb += w * b * b;
            sab += w * a * b;
        }
        if (!(sw >= 0.5 * static_cast<double>(p_.size()))) return 0.0;
        const double ma = sa / sw, mb = sb / sw;
        const double va = saa / sw - ma * ma, vb = sbb / sw - mb * mb;
        if (!(va > flat_ && vb > flat_)) return 0.0;
        return (sab / sw - ma * mb) / std::sqrt(va * vb);
    }

    // The share of the sub-grid's foreground voxels, of those whose mirror across the plane lies
    // inside the volume, that mirror onto the foreground (1 when there are none). A levelled head's
    // outline is mirrored onto itself across the brain's plane, and visibly less of it across a
    // plane that a field left after the levelling drew the score's peak to.
    double foregroundMirrored(const vekPlane *plane) const {
        const Mirror m(plane, s_, vol_);
        long in = 0, onto = 0;
        for (std::size_t i = 0; i < p_.size(); i++) {
            if (!(a_[i] >= floor_)) continue;
            vekPoint q;
            m.of(p_[i], q);
            if (!m.inside(q)) continue;
            in++;
            onto += vol_.at(q.x, q.y, q.z) >= floor_;
        }
        return in > 0 ? static_cast<double>(onto) / static_cast<double>(in) : 1.0;
    }

  private:
    // The mirror across a plane, in the volume's physical units. The plane n . p + d = 0 in voxel
    // coordinates is m . P + d = 0 in physical ones (in units of dx), m = (n.x, n.y / sy, n.z / sz);
    // a voxel at physical distance dist from it mirrors to p - 2 dist (m.x, m.y / sy, m.z / sz) / |m|.
    struct Mirror {
        vekVector n, t;
        float d, len, hx, hy, hz;
        Mirror(const vekPlane *plane, Spacing s, const LevelledVolume &vol)
            : n(plane->normal), d(vekGetBiasFromPlane(plane)), hx(static_cast<float>(vol.xs_ - 1)),
              hy(static_cast<float>(vol.ys_ - 1)), hz(static_cast<float>(vol.zs_ - 1)) {
            const float my = n.y / s.y, mz = n.z / s.z;
            len = std::sqrt(n.x * n.x + my * my + mz * mz);
            t = {n.x / len, my / (len * s.y), mz / (len * s.z)};
        }
        // The signed distance of p from the plane, and its mirror q.
        float of(const vekPoint &p, vekPoint &q) const {
            const float dist = (n.x * p.x + n.y * p.y + n.z * p.z + d) / len;
            const float k = 2.0f * dist;
            q = {p.x - k * t.x, p.y - k * t.y, p.z - k * t.z};
            return dist;
        }
        bool inside(const vekPoint &q) const {
            return q.x >= 0.0f && q.y >= 0.0f && q.z >= 0.0f && q.x <= hx && q.y <= hy && q.z <= hz;
        }
    };

  private:
    Spacing s_;
    LevelledVolume vol_;
    std::vector<vekPoint> p_;
    std::vector<float> a_;
    double ref_ = 0.0, flat_ = 0.0;
    float floor_ = INFINITY;
};

// A plane to resample to or draw: its position and normal must be numbers (a NaN would make every
// voxel of the result 0 without a word), and the normal must have an x component. Planes whose
// normal has (almost) no x component are parallel to the x axis: they cannot be written as
// x = f(y, z), so they can be neither resampled to x = xsize / 2 nor drawn row by row.
void requireSagittalPlane(const vekPlane *msp, const char *fn) {
    requireArg(msp, "Plane", fn);
    const vekPoint p = msp->pos;
    const vekVector n = msp->normal;
    requireFiniteArg(p.x, "Plane position x", fn);
    requireFiniteArg(p.y, "Plane position y", fn);
    requireFiniteArg(p.z, "Plane position z", fn);
    requireFiniteArg(n.x, "Plane normal x", fn);
    requireFiniteArg(n.y, "Plane normal y", fn);
    requireFiniteArg(n.z, "Plane normal z", fn);
    if (!(std::fabs(n.x) >= 1e-6f)) {
        vekError("Plane normal (%f, %f, %f) is not sagittal", fn, static_cast<double>(n.x), static_cast<double>(n.y),
                 static_cast<double>(n.z));
    }
}

vekPlane *planeThrough(vekPoint pos, vekVector normal) {
    vekPlane *p = vekCreatePlane();
    p->pos = pos;
    p->normal = normal;
    return p;
}

// The half-width of the windows of stages 2 and 3, in whole voxels: the step of the stage before
// on the finer grid.
float windowHalfWidth(const vekMSPSearchParams &prev, float factor) {
    return static_cast<float>(static_cast<int>(static_cast<float>(prev.step) * factor));
}

// p with the ranges of x1, x2 and x3 set to +-b around x[0], x[1] and x[2].
vekMSPSearchParams windowAround(vekMSPSearchParams p, const std::array<float, 3> &x, float b) {
    p.min_x1 = x[0] - b;
    p.max_x1 = x[0] + b;
    p.min_x2 = x[1] - b;
    p.max_x2 = x[1] + b;
    p.min_x3 = x[2] - b;
    p.max_x3 = x[2] + b;
    return p;
}

// The stage parameters of stages 2 and 3: ranges of +-b around the x of `plane` at the three points
// of the stage's grid.
vekMSPSearchParams refinedParams(const vekImage *img, const vekPlane *plane, float scale, float factor,
                                 vekMSPSearchParams prev, const char *fn) {
    requireImage(img, fn);
    requireArg(plane, "Plane", fn);
    vekMSPSearchParams p{};
    p.scale = scale;
    p.perc = 0.95f;
    p.step = 1;
    const float lastY = static_cast<float>(static_cast<int>(std::fabs(static_cast<float>(img->ysize) * scale)) - 1);
    const float lastZ = static_cast<float>(static_cast<int>(std::fabs(static_cast<float>(img->zsize) * scale)) - 1);
    const float X1 = vekGetPointFromYZPlaneProjection(plane, 0.0f, 0.0f).x;
    const float X2 = vekGetPointFromYZPlaneProjection(plane, lastY, 0.0f).x;
    const float X3 = vekGetPointFromYZPlaneProjection(plane, 0.0f, lastZ).x;
    return windowAround(p, {X1, X2, X3}, windowHalfWidth(prev, factor));
}

// A candidate plane's x positions (x1, x2, x3) at its three points.
using Key = std::array<float, 3>;

// A window of candidates: the positions of each point from lo while <= hi by step, in loop order
// x1, x2, x3.
struct Window {
    Key lo, hi;
    float step;
};

// The window of a parameter record: each range's positions from its minimum truncated to an integer.
Window windowOf(const vekMSPSearchParams &p) {
    const auto start = [](float v) { return std::fabs(v) < 1e6f ? static_cast<float>(static_cast<int>(v)) : v; };
    return {{start(p.min_x1), start(p.min_x2), start(p.min_x3)}, {p.max_x1, p.max_x2, p.max_x3}, static_cast<float>(p.step)};
}

// The positions from lo while <= hi by step; none for a range that is not a finite one.
std::vector<float> positions(float lo, float hi, float step) {
    std::vector<float> xs;
    if (!(std::isfinite(lo) && std::isfinite(hi)) || !(step > 0.0f) || std::fabs(lo) > 1e6f || std::fabs(hi) > 1e6f)
        return xs;
    for (int k = 0; lo + static_cast<float>(k) * step <= hi; k++) xs.push_back(lo + static_cast<float>(k) * step);
    return xs;
}

// The plane of stage `k` rescaled to the next stage's grid: the same normal, the point times factor.
PlanePtr rescaled(const vekPlane *plane, float factor) {
    const vekPoint p = plane->pos;
    return PlanePtr(planeThrough({p.x * factor, p.y * factor, p.z * factor}, plane->normal));
}

// The outcome of one stage: the first candidate of the highest score, and the first vertical one
// (x1 = x2 = x3, normal (1, 0, 0)) of the highest score among the vertical ones; an index of -1
// when none scores above 0. Each candidate's point is where it crosses the centre row and slice.
struct StageResult {
    std::vector<vekPlane> cands;
    std::vector<Key> points;
    long best = -1, vertical = -1;
    double bestScore = 0.0;
};

// Scores the candidates of the given windows (a candidate already met in an earlier window is not
// scored again) on img.
StageResult searchWindows(const vekImage *img, const MirrorScore &score, const std::vector<Window> &windows) {
    StageResult r;
    if (score.count() == 0) return r;
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize;
    const float tol = static_cast<float>(xs / 6.0);
    const int cx = xs / 2, cy = ys / 2, cz = zs / 2;

    // The candidates in loop order, those far from the centre left out.
    std::vector<bool> isVertical;
    std::vector<Key> seen;
    for (const Window &w : windows) {
        const std::vector<float> X1 = positions(w.lo[0], w.hi[0], w.step);
        const std::vector<float> X2 = positions(w.lo[1], w.hi[1], w.step);
        const std::vector<float> X3 = positions(w.lo[2], w.hi[2], w.step);
        const std::size_t before = seen.size();
        for (float x1 : X1)
            for (float x2 : X2)
                for (float x3 : X3) {
                    const Key key{x1, x2, x3};
                    if (std::find(seen.begin(), seen.begin() + static_cast<long>(before), key) !=
                        seen.begin() + static_cast<long>(before))
                        continue;
                    seen.push_back(key);
                    const vekPoint P1{x1, 0.0f, 0.0f};
                    const vekPoint P2{x2, static_cast<float>(ys - 1), 0.0f};
                    const vekPoint P3{x3, 0.0f, static_cast<float>(zs - 1)};
                    PlanePtr c(vekGetPlaneFrom3Points(true, P1, P2, P3));
                    const vekPoint at = vekGetPointFromYZPlaneProjection(c.get(), static_cast<float>(cy),
                                                                         static_cast<float>(cz));
                    // Not within tol of the centre, or degenerate (a flat volume's points are
                    // collinear): skipped.
                    if (!(std::fabs(static_cast<float>(cx) - at.x) <= tol)) continue;
                    c->pos = at;
                    r.cands.push_back(*c);
                    r.points.push_back(key);
                    isVertical.push_back(x1 == x2 && x2 == x3);
                }
    }

    // The scores of the candidates, computed in parallel, each by one thread (the same at any thread
    // count); the first of the highest wins, as in a sequential scan with a strict comparison.
    std::vector<double> scores(r.cands.size(), 0.0);
    if (!r.cands.empty()) {
        const long nc = static_cast<long>(r.cands.size());
        const int nt = threadsFor(static_cast<long long>(nc) * score.count() * 32);
#pragma omp parallel for schedule(dynamic, 4) num_threads(nt) if (nt > 1)
        for (long i = 0; i < nc; i++) scores[static_cast<std::size_t>(i)] = score.of(&r.cands[static_cast<std::size_t>(i)]);
    }
    double verticalScore = 0.0;
    for (std::size_t i = 0; i < r.cands.size(); i++) {
        if (scores[i] > r.bestScore) {
            r.bestScore = scores[i];
            r.best = static_cast<long>(i);
        }
        if (isVertical[i] && scores[i] > verticalScore) {
            verticalScore = scores[i];
            r.vertical = static_cast<long>(i);
        }
    }
    return r;
}

// How many times stage 3 may move its window (each move scores one more window at full size).
constexpr int kStage3Moves = 8;

// True when one of the three positions is the first or last of its range in the window.
bool onWindowEdge(const Key &at, const Window &w) {
    for (std::size_t k = 0; k < 3; k++) {
        const std::vector<float> xs = positions(w.lo[k], w.hi[k], w.step);
        if (!xs.empty() && (at[k] == xs.front() || at[k] == xs.back())) return true;
    }
    return false;
}

// The window of positions c +- step around the three positions of c.
Window around(const Key &c, float half, float step) {
    return {{c[0] - half, c[1] - half, c[2] - half}, {c[0] + half, c[1] + half, c[2] + half}, step};
}

// The plane through the centre of img with normal (1, 0, 0), the plane taken when no candidate
// scored.
vekPlane *centrePlane(const vekImage *img) {
    return planeThrough({static_cast<float>(img->xsize / 2), static_cast<float>(img->ysize / 2),
                         static_cast<float>(img->zsize / 2)},
                        {1.0f, 0.0f, 0.0f});
}

// A new plane: candidate i of the stage, or, when no candidate scored, the plane through the
// centre of the stage's volume img.
vekPlane *chosenPlane(const StageResult &r, long i, const vekImage *img) {
    if (i < 0) return centrePlane(img);
    const vekPlane &b = r.cands[static_cast<std::size_t>(i)];
    return planeThrough(b.pos, b.normal);
}

// Warns, under fn, that no candidate scored above 0 and the plane through the centre of img is
// used.
void warnUnscored(const vekImage *img, const char *fn) {
    vekWarning("No candidate plane scored above 0: the plane x = %d through the centre is used", fn, img->xsize / 2);
}

// Warns, under fn, when the plane crosses the centre row and slice of img within a voxel of the
// search's limit, xsize / 6 from the middle column: the brain's plane may lie beyond it, out of
// the search's reach.
void warnNearLimit(const vekPlane *plane, const vekImage *img, const char *fn) {
    const int cx = img->xsize / 2;
    const double tol = img->xsize / 6.0;
    const float x = vekGetPointFromYZPlaneProjection(plane, static_cast<float>(img->ysize / 2),
                                                     static_cast<float>(img->zsize / 2)).x;
    if (std::fabs(static_cast<double>(x) - cx) > tol - 1.0) {
        vekWarning("The plane crosses the centre row and slice at x = %.2f, within a voxel of the search's limit "
                   "%d +- %.2f: the brain's plane may lie beyond it",
                   fn, static_cast<double>(x), cx, tol);
    }
}

// Below this share of the levelled foreground mirrored onto itself across the plane found (see
// MirrorScore::foregroundMirrored), the score's peak is not taken for the brain's plane.
constexpr double kMirroredForeground = 0.94;

// Warns, under fn, when the plane found mirrors less than kMirroredForeground of the foreground onto
// the foreground: a field left after the levelling (one that falls to a tenth over the head, say),
// or a head that is not symmetric, may have drawn the score's peak away from the brain's plane.
void warnUnmirrored(double share, const char *fn) {
    if (share >= kMirroredForeground) return;
    vekWarning("Only %.0f%% of the volume's foreground mirrors onto its foreground across the plane found: an "
               "intensity field that the levelling left, or a head that is not symmetric, may have drawn the plane "
               "away from the brain's",
               fn, 100.0 * share);
}

// The volume of a stage: img itself at scale 1, else img rescaled.
const vekImage *stageVolume(const vekImage *img, float scale, ImagePtr &keep) {
    if (scale == 1.0f) return img;
    keep.reset(vekInterp(img, scale, scale, scale));
    return keep.get();
}

// What the three stages of the search found on a volume: the plane, in the volume's voxel
// coordinates, null when no candidate of the last stage scored above 0; the first of the coarser
// stages (1 or 2) whose candidates all scored 0, its search then going on around the plane through
// the centre of its volume (0 when each scored); and MirrorScore::foregroundMirrored of the plane.
struct SearchResult {
    PlanePtr plane;
    int unscoredStage = 0;
    double mirrored = 1.0;  // the share of the foreground mirrored onto it across the plane
};

// The three stages of the search on img, in its voxel coordinates, measured in the units of s.
SearchResult searchPlane(const vekImage *img, Spacing s) {
    SearchResult found;
    // The full-size score first: its field levels the coarser stages' volumes too.
    const MirrorScore score3(img, s, MirrorScore::kSamples);
    const Field *field = &score3.field();
    std::puts("# FIRST STAGE");
    const vekMSPSearchParams p1 = _vekGetMSPSearchParamsStage1(img);
    ImagePtr small1;
    const vekImage *img1 = stageVolume(img, p1.scale, small1);
    const StageResult r1 = searchWindows(img1, MirrorScore(img1, s, MirrorScore::kCoarseSamples, field), {windowOf(p1)});
    const PlanePtr plane1(chosenPlane(r1, r1.best, img1));
    if (r1.best < 0) found.unscoredStage = 1;
    small1.reset();

    // Stage 2 searches around the best plane of stage 1 and around its best vertical one. At a quarter
    // of the size, the true plane of an upright head often lies between two columns of stage 1's
    // grid, and an oblique plane through the centre then outscores every vertical one; the window of
    // +-4 around that oblique plane cannot undo its tilt, while the window around the nearest vertical
    // plane holds the true one. The better of the two windows' candidates wins, the first window's
    // on a tie.
    std::puts("# SECOND STAGE");
    const float f2 = 0.5f / 0.25f;
    const auto window2 = [&](const vekPlane *plane) {
        const PlanePtr in(rescaled(plane, f2));
        return _vekGetMSPSearchParamsStage2(img, in.get(), 0.5f, f2, p1);
    };
    const vekMSPSearchParams p2 = window2(plane1.get());
    std::vector<Window> windows2{windowOf(p2)};
    if (r1.vertical >= 0 && r1.vertical != r1.best) {
        windows2.push_back(windowOf(window2(&r1.cands[static_cast<std::size_t>(r1.vertical)])));
    }
    ImagePtr small2;
    const vekImage *img2 = stageVolume(img, p2.scale, small2);
    const StageResult r2 = searchWindows(img2, MirrorScore(img2, s, MirrorScore::kCoarseSamples, field), windows2);
    const PlanePtr plane2(chosenPlane(r2, r2.best, img2));
    if (r2.best < 0 && found.unscoredStage == 0) found.unscoredStage = 2;
    small2.reset();

    std::puts("# THIRD STAGE");
    const float f3 = 1.0f / 0.5f;
    const PlanePtr plane3in = rescaled(plane2.get(), f3);
    Window w3 = windowOf(_vekGetMSPSearchParamsStage3(img, plane3in.get(), 1.0f, f3, p2));
    // At half the size a head tilted about y, its outline a few voxels across, can come out of
    // stage 2 nearly upright, farther from its plane than the window of stage 3 reaches. So while
    // the best candidate lies on the window's edge, the window of the same width moves to it, as
    // long as the best score grows: the full-size score, whose peak is the plane, decides where the
    // search stops.
    // The half-width as the window was made: the difference of its float ends is not always exactly
    // twice it, and a window moved by half of that would lose or gain a position.
    const float b3 = windowHalfWidth(p2, f3);
    StageResult r3 = searchWindows(img, score3, {w3});
    for (int move = 0; move < kStage3Moves && r3.best >= 0; move++) {
        const Key &at = r3.points[static_cast<std::size_t>(r3.best)];
        if (!onWindowEdge(at, w3)) break;
        const Window next = around(at, b3, 1.0f);
        StageResult moved = searchWindows(img, score3, {next});
        if (moved.bestScore <= r3.bestScore) break;
        r3 = std::move(moved);
        w3 = next;
    }
    // Whole voxels bound the precision: an upright plane between two columns is no candidate, and
    // the nearest ones are a voxel's tilt off across the volume. The best plane is refined on half
    // and then quarter positions around it.
    for (const float step : {0.5f, 0.25f}) {
        if (r3.best < 0) break;
        StageResult finer = searchWindows(img, score3, {around(r3.points[static_cast<std::size_t>(r3.best)], step, step)});
        if (finer.bestScore > r3.bestScore) r3 = std::move(finer);
    }
    if (r3.best >= 0) {
        found.plane.reset(chosenPlane(r3, r3.best, img));
        found.mirrored = score3.foregroundMirrored(found.plane.get());
    }
    return found;
}

} // namespace

extern "C" {

float _vekSymmetricScoreBin(const vekImage *bin, const vekIntArray *voxels, const vekPlane *plane) {
    constexpr const char *fn = "_vekSymmetricScoreBin";
    requireImage(bin, fn, "Binary image");
    requireValues(voxels, fn, "Object voxels");
    requireArg(plane, "Plane", fn);
    for (long i = 0; i < voxels->n; i++) checkElement(voxels->val[i], bin->n, fn);
    if (voxels->n == 0) return 0.0f;
    const EdgeVoxels edges(bin, voxels);
    const vekVector n = plane->normal;
    const float d = vekGetBiasFromPlane(plane);
    // An integer count: exact, and the same in any order of the voxels.
    long count = 0;
    const int nt = threadsFor(edges.size() * 16);
#pragma omp parallel for reduction(+ : count) num_threads(nt) if (nt > 1)
    for (long i = 0; i < edges.size(); i++) count += edges.mirrored(i, n, d);
    return static_cast<float>(count) / static_cast<float>(voxels->n);
}

vekMSPSearchParams _vekGetMSPSearchParamsStage1(const vekImage *img) {
    requireImage(img, "_vekGetMSPSearchParamsStage1");
    vekMSPSearchParams p{};
    p.scale = 0.25f;
    p.perc = 0.92f;
    p.step = 2;
    const float s = static_cast<float>(static_cast<int>(std::fabs(static_cast<float>(img->xsize) * p.scale)));
    p.min_x1 = p.min_x2 = p.min_x3 = 0.0f;
    p.max_x1 = p.max_x2 = p.max_x3 = s - 1.0f;
    return p;
}

vekMSPSearchParams _vekGetMSPSearchParamsStage2(const vekImage *img, const vekPlane *plane, float scale, float factor,
                                                vekMSPSearchParams prev) {
    return refinedParams(img, plane, scale, factor, prev, "_vekGetMSPSearchParamsStage2");
}

vekMSPSearchParams _vekGetMSPSearchParamsStage3(const vekImage *img, const vekPlane *plane, float scale, float factor,
                                                vekMSPSearchParams prev) {
    return refinedParams(img, plane, scale, factor, prev, "_vekGetMSPSearchParamsStage3");
}

vekPlane *_vekFindMSP(const vekImage *img, vekMSPSearchParams params) {
    constexpr const char *fn = "_vekFindMSP";
    requireImage(img, fn);
    const MirrorScore score(img, Spacing(VoxelSizes(img)), MirrorScore::kSamples);
    const StageResult r = searchWindows(img, score, {windowOf(params)});
    if (r.best < 0) {
        warnUnscored(img, fn);
        return centrePlane(img);
    }
    vekPlane *plane = chosenPlane(r, r.best, img);
    warnNearLimit(plane, img, fn);
    warnUnmirrored(score.foregroundMirrored(plane), fn);
    return plane;
}

vekImage *vekAlignBrainByMSP(const vekImage *img, vekPlane **msp_out) {
    constexpr const char *fn = "vekAlignBrainByMSP";
    requireImage(img, fn);
    std::puts("\n\n### MSP Extraction ###");
    // A volume of unequal voxel sizes is searched resampled to cubic voxels of its smallest size:
    // blurred and rescaled in voxels, a volume of thick slices is smoother across them than along
    // them, in millimetres, and a mirror that keeps each slice in place compares values smoothed
    // alike, which a plane tilted about y, its mirror moving values across slices, does not.
    // The cubic voxels are at most 8 times as many as the volume's own (larger than the smallest
    // size when the sizes differ more than that): a volume of 0.5 x 0.5 x 5 mm voxels would
    // otherwise grow tenfold, and one of sizes apart by 1000 a thousandfold.
    const VoxelSizes d(img);
    const float least = std::min({d.x, d.y, d.z}), most = std::max({d.x, d.y, d.z});
    const float cube = std::max(least, std::cbrt(d.x * d.y * d.z / 8.0f));
    const float f[3] = {d.x / cube, d.y / cube, d.z / cube};
    SearchResult found;
    if (most > 1.01f * least) {
        // Voxel p of img lies at f p in the resampled volume: a plane n . q + c = 0 there is
        // (f n) . p + c = 0 here.
        const ImagePtr cubic(vekInterp(img, f[0], f[1], f[2]));
        found = searchPlane(cubic.get(), Spacing());
        if (found.plane) {
            const vekPlane *cp = found.plane.get();
            const vekVector n{cp->normal.x * f[0], cp->normal.y * f[1], cp->normal.z * f[2]};
            const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
            const vekPoint q = cp->pos;
            found.plane.reset(planeThrough({q.x / f[0], q.y / f[1], q.z / f[2]}, {n.x / len, n.y / len, n.z / len}));
            found.plane->pos = vekGetPointFromYZPlaneProjection(found.plane.get(), static_cast<float>(img->ysize / 2),
                                                                static_cast<float>(img->zsize / 2));
        }
    } else {
        found = searchPlane(img, Spacing(d));
    }
    // The warnings name the plane returned, in img's voxel coordinates.
    PlanePtr plane = std::move(found.plane);
    if (!plane) {
        warnUnscored(img, fn);
        plane.reset(centrePlane(img));
    } else {
        if (found.unscoredStage > 0) {
            vekWarning("No candidate plane scored above 0 at %s the size: the search went on around the plane through "
                       "the centre, and the plane found crosses the centre row and slice at x = %.2f",
                       fn, found.unscoredStage == 1 ? "a quarter of" : "half",
                       static_cast<double>(vekGetPointFromYZPlaneProjection(plane.get(), static_cast<float>(img->ysize / 2),
                                                                           static_cast<float>(img->zsize / 2)).x));
        }
        warnNearLimit(plane.get(), img, fn);
        warnUnmirrored(found.mirrored, fn);
    }

    std::puts("# ALIGNING IMAGE BY MSP");
    vekImage *out = vekRotateImageToMSP(img, plane.get(), VEK_LINEAR_INTERPOLATION);
    std::puts("###################\n");
    if (msp_out != nullptr) *msp_out = plane.release();
    return out;
}

vekImage *vekRotateImageToMSP(const vekImage *img, const vekPlane *msp, vekInterpolationType interp_type) {
    constexpr const char *fn = "vekRotateImageToMSP";
    requireImage(img, fn);
    requireSagittalPlane(msp, fn);
    // In millimetres: voxel p lies at D p, D = diag(dx, dy, dz), and the plane n . p + d = 0 has the
    // normal D^-1 n there.
    const VoxelSizes sizes(img);
    const float dx = sizes.x, dy = sizes.y, dz = sizes.z;
    const vekVector n{msp->normal.x / dx, msp->normal.y / dy, msp->normal.z / dz};
    // Ry(a1) turns n into (n', n.y, 0), n' = n.x cos a1 + n.z sin a1, and Rz(-a2) that into (r, 0, 0).
    const double a1 = std::atan(static_cast<double>(n.z) / n.x);
    const double xz = n.x * std::cos(a1) + n.z * std::sin(a1);
    const double a2 = std::atan(n.y / xz);
    const float toDeg = static_cast<float>(180.0 / M_PI);
    const vekPoint c = vekGetPointFromYZPlaneProjection(msp, static_cast<float>(img->ysize) * 0.5f,
                                                        static_cast<float>(img->zsize) * 0.5f);
    const vekPoint C{c.x * dx, c.y * dy, c.z * dz};

    // The plane goes to the column x = xsize / 2 (integer division), the centre of the mirror that
    // the asymmetry maps use (column x <-> 2 (xsize / 2) - x): for an odd width the middle column
    // rather than the border between two columns, which would misalign the pairs by half a voxel.
    const float mid = static_cast<float>(img->xsize / 2) * dx;
    // Voxels to voxels: D^-1 M^-1 D with M = T(mid, C.y, C.z) Rz(-a2) Ry(a1) T(-C), its inverse
    // composed from the inverses of the factors in reverse order: T(C) Ry(-a1) Rz(a2) T(-mid, -C.y, -C.z).
    const MatrixOwner Sin(vekScaleMatrix(1.0f / dx, 1.0f / dy, 1.0f / dz));
    const MatrixOwner Tc(vekTranslationMatrix({C.x, C.y, C.z}));
    const MatrixOwner Ry(vekRotationMatrix(VEK_AXIS_Y, static_cast<float>(-a1) * toDeg));
    const MatrixOwner Rz(vekRotationMatrix(VEK_AXIS_Z, static_cast<float>(a2) * toDeg));
    const MatrixOwner Tm(vekTranslationMatrix({-mid, -C.y, -C.z}));
    const MatrixOwner Sout(vekScaleMatrix(dx, dy, dz));
    const MatrixOwner A(vekMultMatrices(Sin.get(), Tc.get()));
    const MatrixOwner B(vekMultMatrices(A.get(), Ry.get()));
    const MatrixOwner E(vekMultMatrices(B.get(), Rz.get()));
    const MatrixOwner F(vekMultMatrices(E.get(), Tm.get()));
    const MatrixOwner inv(vekMultMatrices(F.get(), Sout.get()));

    const vekValueAtPointFun sample =
        interp_type == VEK_NEAREST_NEIGHBOR_INTERPOLATION ? vekImageValueAtPointNearestNeighbor : vekImageValueAtPoint;
    vekImage *out = newImageLike(img);
    const vekMatrix *M = inv.get();
    const int n_ = img->n;
    const int nt = threadsFor(static_cast<long long>(n_) * 16);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n_; p++) {
        const vekVoxel v = vekGetVoxelCoord(img, p);
        const vekPoint P = vekTransformPoint(M, {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)});
        out->val[p] = sample(img, P);
    }
    return out;
}

vekImage *vekMSPAsImage(const vekPlane *msp, const vekImage *ref_img) {
    constexpr const char *fn = "vekMSPAsImage";
    requireArg(msp, "Plane", fn);
    requireImage(ref_img, fn, "Reference image");
    requireSagittalPlane(msp, fn);
    vekImage *out = newImageLike(ref_img);
    const int xs = out->xsize, ys = out->ysize, zs = out->zsize;
    const int nt = threadsFor(static_cast<long long>(ys) * zs * 16);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int z = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            const vekPoint P = vekGetPointFromYZPlaneProjection(msp, static_cast<float>(y), static_cast<float>(z));
            // Truncation toward zero keeps (-1, xsize) of x; the test on the float keeps a point far
            // outside from an integer conversion that cannot hold it.
            if (!(P.x > -1.0f && P.x < static_cast<float>(xs))) continue;
            const int x = static_cast<int>(P.x);
            if (!(P.y > -1.0f && P.y < static_cast<float>(ys) && P.z > -1.0f && P.z < static_cast<float>(zs))) continue;
            out->val[x + out->tby[static_cast<int>(P.y)] + out->tbz[static_cast<int>(P.z)]] = 1;
        }
    }
    return out;
}

} // extern "C"
