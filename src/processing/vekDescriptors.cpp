// Feature vectors and their labelled records in open feature files.
#include "vekDescriptors.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/detail/colour.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/records.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "processing/detail/features.hpp"
#include "processing/detail/quantize.hpp"
#include "processing/detail/sampling.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekImageGradient.h"

// Builds, joins, compares and stores vectors of floats, and maps the voxels of an image to grey or
// colour bins. Functions that return a vector check their input first, allocate the record at its
// final size and leave it to the caller to destroy. Two file forms coexist: bare floats, written
// by vekWriteFeatures and read back by vekReadFeatures, and records headed by two 32-bit integers,
// written at the current position of a stream the caller keeps open. Quantisation fills one
// Quantizer up front, then reads it from parallel blocks.
bool vek::detail::writeFeatureRecord(const float *val, int n, int label, std::FILE *fp) {
    const std::int32_t head[2] = {0, label};
    if (std::fwrite(head, sizeof head[0], 2, fp) != 2) return false;
    // A negative n is written as an empty record: the head goes out and val is never touched, so
    // it may then be null.
    const auto count = static_cast<std::size_t>(n > 0 ? n : 0);
    return count == 0 || std::fwrite(val, sizeof(float), count, fp) == count;
}

namespace vek::detail {
namespace {

// A new record of the n values of img divided by its largest value (luminance), or zeros when that
// is 0.
vekFeatures *brightness(const vekImage *img, const char *fn) {
    requireImage(img, fn);
    vekFeatures *f = createRecord<vekFeatures>(img->n, fn);
    const int top = img->n > 0 ? vekMaximumValue(img) : 0;
    // Leaves before the division by zero. Otherwise values 0, 50 and 200 become 0, 0.25 and 1.
    if (top == 0) return f;
    const float div = static_cast<float>(top);
    for (int p = 0; p < img->n; p++) f->val[p] = static_cast<float>(img->val[p]) / div;
    return f;
}

using FeaturesPtr = Owned<vekFeatures, vekDestroyFeatures>;

void requireFeatures(const vekFeatures *f, const char *fn, const char *what = "Features") {
    requireValues(f, fn, what);
}

// r, g, b of the YCbCr voxels (Y, Cb, Cr) of range nv, for x < len; products and sums rounded apart
// (no fused multiply-add), as in vekYCbCrtoRGB.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("fp-contract=off"))) void
rgbRow(const int *__restrict Y, const unsigned short *__restrict Cb, const unsigned short *__restrict Cr, int len, int nv,
       int *__restrict r, int *__restrict g, int *__restrict b) {
    // The __restrict promise binds callers: the three output rows must overlap neither one another
    // nor the inputs.
    for (int x = 0; x < len; x++) ycbcrToRgb(Y[x], Cb[x], Cr[x], nv, r[x], g[x], b[x]);
}

} // namespace

// Tables up to this range: one int per channel value.
constexpr int kTableRange = 1 << 16;

// The divisor is widened before the 1 is added, so nv = INT_MAX does not overflow. For ranges
// below kTableRange each bin is worked out once here by binOf, so table and direct computation
// agree; for larger ranges table_ stays empty, which row takes as the sign to call binOf per
// value.
Quantizer::Quantizer(const vekImage *img, int bins, int nv)
    : img_(img), bins_(bins), div_(static_cast<long long>(nv) + 1), nv_(nv), colour_(vekIsColorImage(img)) {
    if (nv >= 0 && nv < kTableRange) {
        table_.resize(static_cast<std::size_t>(nv) + 1);
        for (int v = 0; v <= nv; v++) table_[static_cast<std::size_t>(v)] = static_cast<int>(binOf(v));
    }
}

// Writes the bin index of the len voxels starting at p. For a colour image rgb must hold 3 * len
// ints, used as three consecutive rows of r, g and b; for a grey one it is not touched and may be
// null.
void Quantizer::row(std::int64_t p, int len, int *out, int *rgb) const {
    const bool table = !table_.empty();
    if (colour_) {
        int *r = rgb, *g = rgb + len, *b = rgb + 2 * len;
        rgbRow(img_->val + p, img_->Cb + p, img_->Cr + p, len, nv_, r, g, b);
        // Channels lie in 0..nv.
        for (int x = 0; x < len; x++) {
            long long index;
            if (table) {
                // Red varies fastest: with 4 bins per channel, channel bins 1, 2 and 3 give 1 + 4
                // * 2 + 16 * 3 = 57.
                index = table_[static_cast<std::size_t>(r[x])] + bins_ * table_[static_cast<std::size_t>(g[x])] +
                        bins_ * bins_ * table_[static_cast<std::size_t>(b[x])];
            } else {
                index = binOf(r[x]) + bins_ * binOf(g[x]) + bins_ * bins_ * binOf(b[x]);
            }
            out[x] = static_cast<int>(static_cast<std::uint32_t>(index));
        }
        return;
    }
    const int *v = img_->val + p;
    for (int x = 0; x < len; x++) {
        // Grey values come straight from the image and may lie outside 0..nv, where the table has
        // no entry; those go through binOf.
        const long long index = table && v[x] >= 0 && v[x] <= nv_ ? table_[static_cast<std::size_t>(v[x])] : binOf(v[x]);
        out[x] = static_cast<int>(static_cast<std::uint32_t>(index));
    }
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekFeatures *vekCreateFeatures(int n) {
    constexpr const char *fn = "vekCreateFeatures";
    if (n < 0) vekError("Cannot allocate memory space", fn);
    return vek::detail::createRecord<vekFeatures>(n, fn);
}

void vekDestroyFeatures(vekFeatures **feats) { vek::detail::destroyRecord(feats); }

void vekWriteFeaturesInFile(const vekFeatures *feats, int label, FILE *fp) {
    constexpr const char *fn = "vekWriteFeaturesInFile";
    vek::detail::requireArg(feats, "Features", fn);
    vek::detail::requireArg(fp, "File", fn);
    // An empty vector may lack its array, since the record writer does not read it when n is 0.
    if (feats->n > 0 && feats->val == nullptr)
        vekError("Features is inconsistent: %d values without their array", fn, feats->n);
    // A short fwrite may leave errno at 0, so EIO stands in to give the message a reason.
    if (!vek::detail::writeFeatureRecord(feats->val, feats->n, label, fp))
        vekError("Writing Error: feats->val: %s", fn, vek::detail::systemReason(errno != 0 ? errno : EIO));
}

// Takes the count from the file's size alone: 12 bytes give 3 values, 10 bytes are refused. No
// head is expected, so the two integers in front of a labelled record would be read as values.
vekFeatures *vekReadFeatures(const char *filename) {
    constexpr const char *fn = "vekReadFeatures";
    if (filename == nullptr) vekError("filename is NULL", fn);
    struct stat st;
    if (stat(filename, &st) != 0) vekError("Error when getting the Size of the File \"%s\"", fn, filename);
    const auto size = static_cast<unsigned long>(st.st_size);
    if (size % sizeof(float) != 0)
        vekError("Features stored seems not to be floats\nSize of the file \"%s\" is not multiple from float (%lu bytes)",
                 fn, filename, static_cast<unsigned long>(sizeof(float)));
    std::printf("file_size: %lu bytes\n", size);
    const unsigned long n = size / sizeof(float);
    if (n > static_cast<unsigned long>(INT_MAX)) vekError("Cannot allocate memory space", fn);
    FilePtr fp = openForReading(filename, fn);
    FeaturesPtr f(createRecord<vekFeatures>(static_cast<long>(n), fn));
    // The size was taken before the file was opened, so a file that has shrunk since then shows up
    // here as a short read.
    if (std::fread(f->val, sizeof(float), n, fp.get()) != n) vekError("Reading Error: feat->val", fn);
    return f.release();
}

void vekWriteFeatures(const vekFeatures *feats, const char *filename) {
    constexpr const char *fn = "vekWriteFeatures";
    requireFeatures(feats, fn);
    if (filename == nullptr) vekError("filename is NULL", fn);
    OutputFile fp = openForWriting(filename, fn);
    const auto n = static_cast<std::size_t>(feats->n);
    commitWritten(fp, n == 0 || std::fwrite(feats->val, sizeof(float), n, fp.get()) == n, filename, fn);
}

// Concatenates in array order: lengths 2 and 3 give 5 values, the second vector starting at index
// 2. The first pass checks every entry and the total before anything is allocated; the inputs are
// left unchanged.
vekFeatures *vekJoinFeatures(vekFeatures *const *array, int n_array) {
    constexpr const char *fn = "vekJoinFeatures";
    // Without entries the array itself is not looked at and may be null.
    if (n_array < 1) return createRecord<vekFeatures>(0, fn);
    requireArg(array, "Features array", fn);
    long total = 0;
    for (int i = 0; i < n_array; i++) {
        requireFeatures(array[i], fn);
        total += array[i]->n;
        if (total > INT_MAX) vekError("Cannot allocate memory space", fn);
    }
    vekFeatures *out = createRecord<vekFeatures>(total, fn);
    float *to = out->val;
    for (int i = 0; i < n_array; i++) {
        std::copy_n(array[i]->val, array[i]->n, to);
        to += array[i]->n;
    }
    return out;
}

// Sums in float in index order, so {1, 4} and {3, 1} are 2 + 3 = 5 apart. Two empty vectors are at
// distance 0.
float vekFeatDistL1(const vekFeatures *feat1, const vekFeatures *feat2) {
    constexpr const char *fn = "vekFeatDistL1";
    requireFeatures(feat1, fn);
    requireFeatures(feat2, fn);
    if (feat1->n != feat2->n) vekError("Features are not compatible", fn);
    float dist = 0.0f;
    for (int i = 0; i < feat1->n; i++) dist += std::fabs(feat1->val[i] - feat2->val[i]);
    return dist;
}

vekImage *vekQuantize(const vekImage *img, int bins_per_band, int normalization_value) {
    constexpr const char *fn = "vekQuantize";
    requireImage(img, fn);
    if (normalization_value < 0) vekError("Invalid normalization value: %d < 0", fn, normalization_value);
    ImagePtr out(vekCreateImage(img->xsize, img->ysize, img->zsize));
    const Quantizer quantize(img, bins_per_band, normalization_value);
    const bool colour = vekIsColorImage(img);
    const int n = img->n;
    constexpr int kRow = 4096;
    // Rounds up, in 64 bits because n + kRow - 1 can pass the int range. For n = 10000 this gives
    // 3 blocks, the last of 1808 voxels.
    const std::int64_t blocks = (std::int64_t{n} + kRow - 1) / kRow;
    const int nt = threadsFor(static_cast<long long>(n) * (colour ? 16 : 1));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        // Each thread has its own channel buffer, sized for a full block; sharing one would mix
        // the colours of different blocks.
        std::vector<int> rgb(colour ? 3 * kRow : 0);
#pragma omp for schedule(static)
        for (std::int64_t k = 0; k < blocks; k++) {
            const std::int64_t p = k * kRow;
            // Blocks write disjoint ranges of out and only read the quantizer, so no locking is
            // needed.
            quantize.row(p, static_cast<int>(std::min<std::int64_t>(kRow, n - p)), out->val + p, rgb.data());
        }
    }
    return out.release();
}

vekFeatures *vekMImageToFeatures(const vekMImage *img) {
    constexpr const char *fn = "vekMImageToFeatures";
    requireMImage(img, fn);
    const std::int64_t total = static_cast<std::int64_t>(img->data->n);
    if (total > INT_MAX) vekError("Cannot allocate memory space", fn);
    vekFeatures *f = createRecord<vekFeatures>(static_cast<long>(total), fn);
    std::copy_n(img->data->val, total, f->val);
    return f;
}

vekFeatures *vekExtractBrightness(const vekImage *img) { return brightness(img, "vekExtractBrightness"); }

// A may be null and is handed on as it is. The magnitudes are scaled by their own maximum, so the
// strongest gradient becomes 1 and a flat image gives zeros.
vekFeatures *vekExtractGradient(const vekImage *img, const vekAdjRel *A) {
    constexpr const char *fn = "vekExtractGradient";
    requireImage(img, fn);
    requireAdjRelOrNull(A, fn);
    const ImagePtr grad(vekImageGradientMagnitude(img, A));
    return brightness(grad.get(), fn);
}

// Walks from P1 towards P2 one voxel at a time along the axis of largest extent, the other
// coordinates advancing in proportion. From (0, 0, 0) to (4, 2, 0) the step is (1, 0.5, 0), with 5
// samples ending on P2.
vekFeatures *vekIntensityProfile(const vekImage *img, vekPoint P1, vekPoint P2) {
    constexpr const char *fn = "vekIntensityProfile";
    requireImage(img, fn);
    const PlaneSizes sizes = planeSizesOf(img);
    // This accepts coordinates down to just above -0.5, but trilinearAt gives 0 outside [0, size -
    // 1], so an end at x = -0.3 is allowed and yields 0.
    if (!roundedInside(P1, sizes) || !roundedInside(P2, sizes))
        vekError("Line has end point(s) outside the image domain", fn);
    const float dx = P2.x - P1.x, dy = P2.y - P1.y, dz = P2.z - P1.z;
    // Coinciding ends have no direction; leaving here also keeps the divisions below away from a
    // zero extent.
    if (vekAlmostZero(dx) && vekAlmostZero(dy) && vekAlmostZero(dz)) {
        vekFeatures *f = createRecord<vekFeatures>(1, fn);
        f->val[0] = static_cast<float>(trilinearAt(img->val, sizes, P1));
        return f;
    }
    const float ax = std::fabs(dx), ay = std::fabs(dy), az = std::fabs(dz);
    vekPoint step{};
    float length;
    // Ties go to x, then y. The chosen axis gets exactly 1 or -1 rather than a quotient.
    if (ax >= ay && ax >= az) {
        length = ax;
        step = vekPoint{dx > 0 ? 1.0f : -1.0f, dy / ax, dz / ax};
    } else if (ay >= az) {
        length = ay;
        step = vekPoint{dx / ay, dy > 0 ? 1.0f : -1.0f, dz / ay};
    } else {
        length = az;
        step = vekPoint{dx / az, dy / az, dz > 0 ? 1.0f : -1.0f};
    }
    // Both ends count when the length is whole. A length of 2.6 gives 3 samples, at offsets 0, 1
    // and 2, the last one short of P2.
    const int count = static_cast<int>(static_cast<double>(length) + 1.0);
    vekFeatures *f = createRecord<vekFeatures>(count, fn);
    for (int i = 0; i < count; i++) {
        const float t = static_cast<float>(i);
        // Each point is computed from P1 rather than from the previous point, so rounding errors
        // do not build up along the line.
        const vekPoint P{P1.x + t * step.x, P1.y + t * step.y, P1.z + t * step.z};
        f->val[i] = static_cast<float>(trilinearAt(img->val, sizes, P));
    }
    return f;
}

} // extern "C"
