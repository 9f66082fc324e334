// Decision-boundary images of a trained generic classifier: synthetic points on segments between
// the extreme samples of each feature, labelled by the classifier and painted by label.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "image/detail/arith.hpp"
#include "vekClassification.h"
#include "vekColor.h"
#include "vekDialog.h"
#include "vekImageFile.h"
#include "vekImageSlices.h"
#include "vekPngJpeg.h"

namespace {

using namespace vek::detail;

using TablePtr = Owned<vekColorTable, vekDestroyColorTable>;

// The first sample of least and of greatest value of each feature (sample 0 unless another is
// strictly beyond it).
struct Extremes {
    std::vector<int> argmin, argmax;
    explicit Extremes(const vekDataSet *Z) : argmin(Z->nfeats, 0), argmax(Z->nfeats, 0) {
        for (int f = 0; f < Z->nfeats; f++) {
            // Sample 0 is read without looking at the sample count, so a caller must turn an empty
            // data set away first, as both functions below do.
            float lo = Z->sample[0].feat[f], hi = lo;
            for (int s = 1; s < Z->nsamples; s++) {
                const float v = Z->sample[s].feat[f];
                // Strict comparisons keep the earliest of equal samples: the values 3, 1, 1, 5
                // give argmin 1 and argmax 3.
                if (v < lo) {
                    lo = v;
                    argmin[f] = s;
                }
                if (v > hi) {
                    hi = v;
                    argmax[f] = s;
                }
            }
        }
    }
};

// The painter of labels: the table's entry for 0..nclasses, `outside` for any other label.
struct Palette {
    TablePtr table;
    vekColor outside;
    const vekColor &of(int label) const {
        // With nclasses = 3 the table has 4 entries: labels 0 to 3 take theirs, while -1 or 4
        // takes `outside`. The reference points into the palette, which must outlive its use.
        return label >= 0 && label < table->ncolors ? table->color[label] : outside;
    }
};

Palette paletteFor(const vekDataSet *Z, vekColor outside) {
    // A negative class count is raised to 0, which leaves a table of one colour, the entry of
    // label 0.
    return Palette{TablePtr(vekCreateColorTable(std::max(Z->nclasses, 0) + 1)), outside};
}

ImagePtr colourCanvas(int xsize, int ysize) {
    ImagePtr img(vekCreateImage(xsize, ysize, 1));
    vekSetCbCr(img.get(), 128);
    return img;
}

void paint(vekImage *img, int p, const vekColor &c) {
    img->val[p] = c.val[0];
    img->Cb[p] = static_cast<unsigned short>(c.val[1]);
    img->Cr[p] = static_cast<unsigned short>(c.val[2]);
}

// Every classifier labels only the samples marked VEK_TEST: the points are marked so.
void predictPoints(vekGenericClassifier *classifier, vekDataSet *points) {
    // The status is overwritten, not or-ed. Both callers pass point sets they made themselves, so
    // no marks of the user's data are lost.
    for (int i = 0; i < points->nsamples; i++) points->sample[i].status = VEK_TEST;
    vekPredictGenericClassifier(classifier, points);
}

} // namespace

extern "C" {

// Returns an image with one row per feature, owned by the caller, or null when there are no
// samples or no features. It also writes two image files under fixed names, relative to the
// current directory.
vekImage *vekEstimateClassifierBoundariesDecision(const vekDataSet *Z, vekGenericClassifier *classifier) {
    const char *fn = "vekEstimateClassifierBoundariesDecision";
    vekWarning("The color table scheme was altered. Check if this function keeps working. Afterwards, remove this "
               "warning.",
               fn);
    if (Z == nullptr || Z->nsamples == 0) return nullptr;
    requireDataSet(Z, fn);
    const int nf = Z->nfeats;
    if (nf < 1) return nullptr;
    // 257 points make 256 steps, so i = 0 falls on the sample of least value and i = 256 on the
    // one of greatest value.
    constexpr int kPoints = 257;
    const Extremes ext(Z);
    // Plain zeros are black here because the whole canvas is taken as RGB and converted once,
    // after the last row is painted.
    const Palette palette = paletteFor(Z, vekColor{{0, 0, 0}, 0.0f});
    ImagePtr img = colourCanvas(kPoints, nf);
    Buffer<float> step(allocUninitializedArray<float>(static_cast<std::size_t>(nf), fn));
    for (int f = 0; f < nf; f++) {
        DataSetPtr points(vekCreateDataSet(kPoints, nf));
        const float *a = Z->sample[ext.argmin[f]].feat;
        const float *b = Z->sample[ext.argmax[f]].feat;
        // The segment joins two whole samples, so every feature j may change along it, not just f.
        // With a[j] = 0 and b[j] = 512 the step is 2, and point 128 gets 256.
        for (int j = 0; j < nf; j++) step[j] = (b[j] - a[j]) / 256.0f;
        for (int i = 0; i < kPoints; i++) {
            float *x = points->sample[i].feat;
            for (int j = 0; j < nf; j++) x[j] = a[j] + static_cast<float>(i) * step[j];
        }
        predictPoints(classifier, points.get());
        for (int i = 0; i < kPoints; i++) paint(img.get(), i + f * kPoints, palette.of(points->sample[i].label));
    }
    // The table's three components were painted as red, green and blue.
    vekConvertRGBImagetoYCbCrImage(img.get(), 255);
    vekWriteImageByExt(img.get(), "%s", "a.ppm");
    ImagePtr legend(vekColorTableToImage(palette.table.get(), 20, 200));
    vekWriteImageByExt(legend.get(), "%s", "b.ppm");
    return img.release();
}

// Lays a grid of points between the extreme samples and returns it as an image owned by the
// caller. Two features give 20 rows of 11 columns. Row 10f runs from the least to the greatest
// sample of feature f, and the nine rows after it blend into the next such row.
vekImage *vekEstimateClassifierBoundariesDecision2(const vekDataSet *Z, vekGenericClassifier *classifier) {
    const char *fn = "vekEstimateClassifierBoundariesDecision2";
    if (Z == nullptr || Z->nsamples == 0) return nullptr;
    requireDataSet(Z, fn);
    const int F = Z->nfeats;
    if (F < 1) return nullptr;
    const int rows = 10 * F, half = 5 * F, cols = half + 1;
    const Extremes ext(Z);
    DataSetPtr G(vekCreateDataSet(rows * cols, F));
    G->nclasses = Z->nclasses;
    vekSample *g = G->sample;
    auto at = [&](int r, int c) -> vekSample & { return g[static_cast<std::size_t>(r) * cols + c]; };
    auto anchor = [&](vekSample &dst, const vekSample &src) {
        std::copy_n(src.feat, F, dst.feat);
        dst.truelabel = src.truelabel;
        dst.group = src.group;
        // Within this grid isSupervised means "features already set": both filling loops skip such
        // a point, so copied samples keep their exact values.
        dst.isSupervised = true;
    };
    for (int f = 0; f < F; f++) {
        anchor(at(10 * f, 0), Z->sample[ext.argmin[f]]);
        anchor(at(10 * f, cols - 1), Z->sample[ext.argmax[f]]);
    }
    Buffer<float> step(allocUninitializedArray<float>(static_cast<std::size_t>(F), fn));
    // Each anchor row from its first to its last point.
    for (int f = 0; f < F; f++) {
        const int r = 10 * f;
        const float *a = at(r, 0).feat;
        // There are cols - 1 = half steps in a row: 10 of them for two features.
        for (int j = 0; j < F; j++) step[j] = (at(r, cols - 1).feat[j] - a[j]) / static_cast<float>(half);
        for (int c = 0; c <= half; c++) {
            vekSample &s = at(r, c);
            if (s.isSupervised) continue;
            for (int j = 0; j < F; j++) s.feat[j] = a[j] + static_cast<float>(c) * step[j];
            s.isSupervised = true;
        }
    }
    // The rows between two anchor rows, the last band towards row 0.
    for (int k = 10; k <= 10 * F; k += 10) {
        // For two features the bands are u = 0 with w = 10, then u = 10 with w = 0. With one
        // feature u and w are both row 0, the step is 0 and the band repeats that row.
        const int u = k - 10, w = k % rows;
        for (int c = 0; c < cols; c++) {
            const float *a = at(u, c).feat;
            for (int j = 0; j < F; j++) step[j] = (at(w, c).feat[j] - a[j]) / 10.0f;
            for (int i = 0; i < 10; i++) {
                vekSample &s = at(u + i, c);
                // The rows at i = 0 were completed by the loop above and must stay as they are,
                // since `a` points into them.
                if (s.isSupervised) continue;
                for (int j = 0; j < F; j++) s.feat[j] = a[j] + static_cast<float>(i) * step[j];
                s.isSupervised = true;
            }
        }
    }
    predictPoints(classifier, G.get());
    // This canvas is not converted at the end, so the colour for other labels has to be in YCbCr
    // from the start.
    const Palette palette = paletteFor(Z, vekRGBtoYCbCr(vekColor{{0, 0, 0}, 0.0f}, 255));
    ImagePtr img = colourCanvas(cols, rows);
    for (int p = 0; p < rows * cols; p++) paint(img.get(), p, palette.of(g[p].label));
    return img.release();
}

} // extern "C"
