// Pictures of superpixel borders over the image they were computed from: one picture for a 2-D
// image, a zip archive of per-slice pictures and two whole volumes for a 3-D one.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/detail/ascii.hpp"
#include "core/detail/zip.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "vekAdjacency.h"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekGraphics.h"
#include "vekIGraph.h"
#include "vekImageFile.h"
#include "vekImageSlices.h"
#include "vekPngJpeg.h"
#include "vekSegmentation.h"

namespace {

using vek::detail::AdjRelPtr;
using vek::detail::endsWithIgnoringCase;
using vek::detail::ImagePtr;

// Takes the components on a scale whose full value is normvalue and returns them as YCbCr, the
// form the drawing calls below are given.
vekColor rgb(int r, int g, int b, int normvalue) {
    vekColor c{};
    c.val[0] = r;
    c.val[1] = g;
    c.val[2] = b;
    return vekRGBtoYCbCr(c, normvalue);
}

} // namespace

extern "C" {

// Slices and whole volumes are drawn apart: each slice is cut afresh from img and brought to 8
// bits, while the volumes keep the depth of the input. Both inputs stay as they were, since
// drawing happens on copies.
void vekWriteSuperpixelBorders(const vekImage *img, const vekImage *super, const char *path) {
    const char *fn = "vekWriteSuperpixelBorders";
    vek::detail::requireImage(img, fn);
    vek::detail::requireImage(super, fn, "Superpixel Image");
    if (img->xsize != super->xsize || img->ysize != super->ysize || img->zsize != super->zsize) {
        vekError("Image and Superpixel Image have different domain\nImg: %dx%dx%d\nSuperpixel: %dx%dx%d\n", fn,
                 img->xsize, img->ysize, img->zsize, super->xsize, super->ysize, super->zsize);
    }
    if (path == nullptr) vekError("Output Pathname is NULL", fn);

    const long M = vekNormalizationValue(vekMaximumValue(img));
    const vekColor red = rgb(255, 0, 0, 255);
    // Radius 0 leaves one candidate displacement, (2 * 0 + 1)^3 = 1, the voxel itself, so this
    // relation adds no neighbours to a border voxel.
    const AdjRelPtr origin(vekSpheric(0.0f));
    const ImagePtr copy(vekCopyImage(img));

    if (img->zsize == 1) {
        if (!endsWithIgnoringCase(path, ".ppm") && !endsWithIgnoringCase(path, ".png"))
            vekWarning("Output Pathname should be *.[ppm,png], because the image is 2D", fn);
        const ImagePtr border(vekBorderImage(super, true));
        vekDrawBorders(copy.get(), border.get(), origin.get(), red, origin.get());
        vekWriteImageByExt(copy.get(), "%s", path);
        return;
    }

    if (!endsWithIgnoringCase(path, ".zip"))
        vekWarning("Output Pathname should be *.zip, because the image is 3D", fn);
    vek::detail::ZipWriter zip(path, fn);
    // Each slice is written as an 8-bit picture, so its neutral chroma is the 8-bit one whatever
    // the depth of the volume (a deeper value would tint every slice).
    const float scale = static_cast<float>(255.0 / static_cast<double>(M));
    for (int z = 0; z < img->zsize; z++) {
        const ImagePtr slice(vekGetXYSlice(img, z));
        vekSetCbCr(slice.get(), 128);
        // Brings the slice to the 8-bit scale that red was built for, truncating: with M = 4095, a
        // value of 2048 becomes 127.
        for (int p = 0; p < slice->n; p++) slice->val[p] = static_cast<int>(static_cast<float>(slice->val[p]) * scale);
        const ImagePtr labels(vekGetXYSlice(super, z));
        // Borders come from this slice's labels alone, so a label change between neighbouring
        // slices plays no part here, unlike in the volume border below.
        const ImagePtr border(vekBorderImage(labels.get(), true));
        vekDrawBorders(slice.get(), border.get(), origin.get(), red, origin.get());
        char name[32];
        // Zero padding keeps the entries in slice order when sorted by name: z = 12 gives
        // slice_000012.png.
        std::snprintf(name, sizeof name, "slice_%06d.png", z);
        zip.addWrittenAt(name, [&slice](const char *p) { vekWriteImagePNG(slice.get(), "%s", p); }, fn);
    }

    const ImagePtr border(vekBorderImage(super, true));
    // M is a long and the colour components are ints, so it is clamped before the cast. White is
    // then full scale at the volume's own depth, not 255.
    const int white_norm = static_cast<int>(M > INT_MAX ? INT_MAX : M);
    vekDrawBorders(copy.get(), border.get(), origin.get(), rgb(white_norm, white_norm, white_norm, white_norm),
                   origin.get());
    zip.addWrittenAt(
        "img_with_borders_3D.scn", [&copy](const char *p) { vekWriteImage(copy.get(), "%s", p); }, fn);
    // Reduces the border volume to a 0/1 mask, in place, so this must follow the drawing that
    // reads its original values.
    for (int p = 0; p < border->n; p++) border->val[p] = border->val[p] != 0;
    zip.addWrittenAt("borders_3D.scn", [&border](const char *p) { vekWriteImage(border.get(), "%s", p); }, fn);
    // Comes after the last entry: a volume of 40 slices has added 42 by now.
    zip.commit(fn);
}

} // extern "C"
