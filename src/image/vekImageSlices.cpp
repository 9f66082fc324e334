/*
 * Cuts planes out of volumes and writes them back, stacks slice files into a volume, turns and
 * mirrors images, converts colour spaces and draws colour tables. Slice calls check the image and
 * the coordinate first, then build a PlaneMap that gatherPlane or scatterPlane follows; those two
 * get no image bounds, so the checks must come before them. Turns and mirrors describe the target
 * index as a start plus one step per source axis in an AxisMap, which permuted applies. Images
 * returned here are new and belong to the caller, while the put and tick functions change the
 * image they are given.
 */
#include "vekImageSlices.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/ctext.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/output.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/planes.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekImageFile.h"
#include "vekString.h"

namespace vek::detail {
namespace {

// A slice of img under m: grey, or colour with the chroma planes of img's depth, then the planes
// copied; the volume's voxel sizes are kept.
vekImage *getSlice(const vekImage *img, const PlaneMap &m) {
    const bool colour = vekIsColorImage(img);
    vekImage *slice = colour ? vekCreateColorImage(m.width, m.height, 1, vekImageDepth(img))
                             : vekCreateImage(m.width, m.height, 1);
    gatherPlane(img->val, m, slice->val);
    if (colour) {
        gatherPlane(img->Cb, m, slice->Cb);
        gatherPlane(img->Cr, m, slice->Cr);
    }
    copyVoxelSizes(img, slice);
    return slice;
}

// Overwrites one plane of img in place; the voxel sizes of img stay as they are. The slice must
// match the map's width and height exactly. A grey volume accepts a colour slice and takes just
// its val plane.
void putSlice(vekImage *img, const vekImage *slice, const PlaneMap &m, const char *function) {
    // A colour volume takes the slice's chroma as well, so the slice must have it.
    if (slice->xsize != m.width || slice->ysize != m.height || (vekIsColorImage(img) && !vekIsColorImage(slice))) {
        fatal(function, "Image and slice are incompatibles");
    }
    scatterPlane(img->val, m, slice->val);
    if (vekIsColorImage(img)) {
        scatterPlane(img->Cb, m, slice->Cb);
        scatterPlane(img->Cr, m, slice->Cr);
    }
}

// A new grey image of the given sizes and voxel sizes holding img's values moved by m.
vekImage *permuted(const vekImage *img, int xs, int ys, int zs, float dx, float dy, float dz, const AxisMap &m) {
    // The sizes and voxel sizes come in already reordered for the target, while scatterPermuted
    // walks img by its own sizes. Both must therefore hold the same number of voxels, and m must
    // send no two of them to one place. Chroma is not carried over: a colour img gives a grey
    // result.
    vekImage *out = vekCreateImage(xs, ys, zs);
    out->dx = dx;
    out->dy = dy;
    out->dz = dz;
    scatterPermuted(img->val, img->xsize, img->ysize, img->zsize, out->val, m);
    return out;
}

bool isGraySpace(int s) { return s == GRAY_CSPACE || s == GRAYNorm_CSPACE; }
bool isFloatSpace(int s) {
    return s == YCbCrNorm_CSPACE || s == RGBNorm_CSPACE || s == GRAYNorm_CSPACE || s == LAB_CSPACE ||
           s == LABNorm_CSPACE || s == LABNorm2_CSPACE;
}

// Truncation toward zero into an int, saturating; NaN gives 0.
int truncToInt(float v) {
    // NaN goes first because it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    // The literal rounds to 2147483648 as a float, so this stops the first float an int cannot
    // hold; the largest one that gets through is 2147483520.
    if (v >= 2147483647.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImagePlaneOrientation vekGetImagePlaneOrientation(const char *str) {
    // Comparing an upper-case copy makes the names case-insensitive, so "axial" and "Axial" both
    // match. The copy is freed by the pointer, and the error message quotes the caller's own
    // spelling.
    std::unique_ptr<char, FreeDeleter> upper(vekUpperString(str));
    if (std::strcmp(upper.get(), "AXIAL") == 0) return VEK_AXIAL;
    if (std::strcmp(upper.get(), "CORONAL") == 0) return VEK_CORONAL;
    if (std::strcmp(upper.get(), "SAGITTAL") == 0) return VEK_SAGITTAL;
    vekError("Invalid string for orientation: \"%s\"\nTry: AXIAL, CORONAL, or SAGITTAL", "vekGetImagePlaneOrientation", str);
}

/* ---- Slices ---- */

vekImage *vekGetXYSlice(const vekImage *img, int zcoord) {
    requireImage(img, "vekGetXYSlice");
    if (zcoord < 0 || zcoord >= img->zsize) fatal("vekGetXYSlice", "Invalid z coordinate");
    return getSlice(img, xyPlane(img->xsize, img->ysize, zcoord));
}

// Cuts with zxPlane, whereas vekExtractSlice cuts the same y planes with xzPlane, so the two
// functions are not interchangeable for a caller that depends on the slice's layout.
vekImage *vekGetZXSlice(const vekImage *img, int ycoord) {
    requireImage(img, "vekGetZXSlice");
    if (ycoord < 0 || ycoord >= img->ysize) fatal("vekGetZXSlice", "Invalid y coordinate");
    return getSlice(img, zxPlane(img->xsize, img->ysize, img->zsize, ycoord));
}

vekImage *vekGetYZSlice(const vekImage *img, int xcoord) {
    requireImage(img, "vekGetYZSlice");
    if (xcoord < 0 || xcoord >= img->xsize) fatal("vekGetYZSlice", "Invalid x coordinate");
    return getSlice(img, yzPlane(img->xsize, img->ysize, img->zsize, xcoord));
}

// Both images are checked before any voxel is written, and a slice of the wrong size stops in
// putSlice, so a refused call leaves the volume unchanged.
void vekPutXYSlice(vekImage *img, const vekImage *slice, int zcoord) {
    constexpr const char *fn = "vekPutXYSlice";
    requireImage(img, fn);
    requireImage(slice, fn, "Slice");
    if (zcoord < 0 || zcoord >= img->zsize) fatal(fn, "Invalid z coordinate");
    putSlice(img, slice, xyPlane(img->xsize, img->ysize, zcoord), fn);
}

void vekPutZXSlice(vekImage *img, const vekImage *slice, int ycoord) {
    constexpr const char *fn = "vekPutZXSlice";
    requireImage(img, fn);
    requireImage(slice, fn, "Slice");
    if (ycoord < 0 || ycoord >= img->ysize) fatal(fn, "Invalid y coordinate");
    putSlice(img, slice, zxPlane(img->xsize, img->ysize, img->zsize, ycoord), fn);
}

void vekPutYZSlice(vekImage *img, const vekImage *slice, int xcoord) {
    constexpr const char *fn = "vekPutYZSlice";
    requireImage(img, fn);
    requireImage(slice, fn, "Slice");
    if (xcoord < 0 || xcoord >= img->xsize) fatal(fn, "Invalid x coordinate");
    putSlice(img, slice, yzPlane(img->xsize, img->ysize, img->zsize, xcoord), fn);
}

vekImage *vekExtractSlice(const vekImage *img, int plane, long slice) {
    constexpr const char *fn = "vekExtractSlice";
    requireImage(img, fn, "Volumetric Image");
    if (img->zsize < 2) fatal(fn, "Image is not Volumetric (3D)");
    // The slice number stays a long until its range is known; narrowing it to int first could turn
    // a huge number into a valid-looking one.
    if (slice < 0) vekError("Invalid Slice %ld (< 0)", fn, slice);
    PlaneMap m;
    if (plane == VEK_AXIAL) {
        if (slice >= img->zsize) vekError("Invalid Slice %ld (> the last Axial Slice)", fn, slice);
        m = xyPlane(img->xsize, img->ysize, static_cast<int>(slice));
    } else if (plane == VEK_CORONAL) {
        if (slice >= img->ysize) vekError("Invalid Slice %ld (> the last Coronal Slice)", fn, slice);
        m = xzPlane(img->xsize, img->ysize, img->zsize, static_cast<int>(slice));
    } else if (plane == VEK_SAGITTAL) {
        if (slice >= img->xsize) vekError("Invalid Slice %ld (> the last Sagittal Slice)", fn, slice);
        m = yzPlane(img->xsize, img->ysize, img->zsize, static_cast<int>(slice));
    } else {
        fatal(fn, "Invalid Image Plane");
    }
    vekImage *out = vekCreateImage(m.width, m.height, 1);
    copyVoxelSizes(img, out);
    gatherPlane(img->val, m, out->val);
    if (vekIsColorImage(img)) {
        // The output was created grey, so it needs chroma planes before the gathers below can
        // write into them. The neutral fill is then replaced by the volume's own chroma.
        vekSetCbCr(out, neutralChroma(vekImageDepth(img)));
        gatherPlane(img->Cb, m, out->Cb);
        gatherPlane(img->Cr, m, out->Cr);
    }
    return out;
}

vekImage *vekReadSlices(const vekFileSet *img_set) {
    constexpr const char *fn = "vekReadSlices";
    requireFileSet(img_set, fn);
    if (img_set->n <= 0) fatal(fn, "The file set is empty");
    if (img_set->n > INT_MAX) fatal(fn, "Cannot allocate memory space");
    // All names are checked in a pass of their own, so one wrong file is reported before time is
    // spent reading the others.
    for (long i = 0; i < img_set->n; i++) {
        const char *path = img_set->files[i]->path;
        if (!vekIsImageFile(path)) vekError("File %s is not an image!", fn, path);
    }
    ImagePtr volume;
    for (long i = 0; i < img_set->n; i++) {
        const char *path = img_set->files[i]->path;
        // The name is an argument, never the format: a '%' in it stays a '%'.
        ImagePtr slice(vekReadImageByExt("%s", path));
        if (slice == nullptr) vekError("Cannot open file %s", fn, path);
        if (slice->zsize > 1) vekError("Cannot use 3D image %s as a slice for computing another 3D volume!", fn, path);
        // The first slice fixes the width and height; a later slice of another size is stopped by
        // vekPutXYSlice. The volume is created grey, so colour slices contribute just their val
        // plane. Slice i of the set lands at z = i, which makes the order of the file set the
        // order of the volume.
        if (!volume) volume.reset(vekCreateImage(slice->xsize, slice->ysize, static_cast<int>(img_set->n)));
        vekPutXYSlice(volume.get(), slice.get(), static_cast<int>(i));
    }
    return volume.release();
}

/* ---- Quarter turns and mirrors ---- */

vekImage *vekSwitchXByZ(const vekImage *img) {
    requireImage(img, "vekSwitchXByZ");
    const std::int64_t X = img->zsize, Y = img->ysize;
    // Voxel (x, y, z) goes to (z, Y-1-y, x). Flipping y along with the swap makes this a rotation,
    // not a mirror image. For a 2x3x4 image, X = 4 and Y = 3: voxel (1, 0, 2) goes to 8 + 12 - 0 +
    // 2 = 22, which is (2, 2, 1) in the 4x3x2 result.
    const AxisMap m{(Y - 1) * X, X * Y, -X, 1};
    return permuted(img, img->zsize, img->ysize, img->xsize, img->dz, img->dy, img->dx, m);
}

vekImage *vekSwitchYByZ(const vekImage *img) {
    requireImage(img, "vekSwitchYByZ");
    const std::int64_t X = img->xsize, Y = img->zsize;
    // Voxel (x, y, z) goes to (X-1-x, z, y): y and z trade places and x is flipped to keep the
    // handedness. The 64-bit X and Y keep the product X * Y from overflowing an int.
    const AxisMap m{X - 1, -1, X * Y, X};
    return permuted(img, img->xsize, img->zsize, img->ysize, img->dx, img->dz, img->dy, m);
}

vekImage *vekSwitchXByY(const vekImage *img) {
    requireImage(img, "vekSwitchXByY");
    const std::int64_t X = img->ysize, Y = img->xsize;
    // Voxel (x, y, z) goes to (X-1-y, x, z), a quarter turn within each z slice. For a 2x3 slice X
    // is 3, so (1, 0) goes to index 2 + 3 = 5, the last pixel of the 3x2 result.
    const AxisMap m{X - 1, X, -1, X * Y};
    return permuted(img, img->ysize, img->xsize, img->zsize, img->dy, img->dx, img->dz, m);
}

vekImage *vekInvertX(const vekImage *img) {
    requireImage(img, "vekInvertX");
    const std::int64_t X = img->xsize, Y = img->ysize;
    // Rows are written backwards from X-1; with X = 4, x = 0 goes to 3 and x = 3 to 0. A mirror
    // applied twice restores the values.
    return permuted(img, img->xsize, img->ysize, img->zsize, img->dx, img->dy, img->dz, AxisMap{X - 1, -1, X, X * Y});
}

vekImage *vekInvertY(const vekImage *img) {
    requireImage(img, "vekInvertY");
    const std::int64_t X = img->xsize, Y = img->ysize;
    // Row 0 starts at the last row of its slice and later rows step back by X: with X = 4 and Y =
    // 3 the rows start at 8, 4 and 0.
    return permuted(img, img->xsize, img->ysize, img->zsize, img->dx, img->dy, img->dz,
                    AxisMap{(Y - 1) * X, 1, -X, X * Y});
}

vekImage *vekInvertZ(const vekImage *img) {
    requireImage(img, "vekInvertZ");
    const std::int64_t X = img->xsize, Y = img->ysize, Z = img->zsize;
    // Slice 0 starts at the last slice and later ones step back by X * Y: in a 2x2x3 image the
    // slices start at 8, 4 and 0.
    return permuted(img, img->xsize, img->ysize, img->zsize, img->dx, img->dy, img->dz,
                    AxisMap{(Z - 1) * X * Y, 1, X, -X * Y});
}

/* ---- Colour ---- */

vekImage *vekConvertColorSpace(const vekImage *img, vekColorSpace in_space, vekColorSpace out_space) {
    constexpr const char *fn = "vekConvertColorSpace";
    requireImage(img, fn);
    // One normalisation value, derived from the maximum of the whole image, serves all pixels; the
    // same pixel may thus convert differently in an image with another maximum.
    const long norm = vekNormalizationValue(vekMaximumValue(img));
    const bool colour = vekIsColorImage(img);
    if (colour && isGraySpace(in_space)) {
        vekError("The number of image channels (%d) and the specified input color space does not match", fn, 3);
    }
    if (!colour && !isGraySpace(in_space)) {
        vekError("The number of image channels (%d) and the specified input color space does not match", fn, 1);
    }
    if (!colour && !isGraySpace(out_space)) {
        fatal(fn, "Color image representation can only be used with color images. The given image is grayscale.");
    }
    if (isFloatSpace(in_space)) {
        fatal(fn, "The input color space is float and this method receives an integer image (vekImage). Use the "
                  "method vekMConvertColorSpace() instead.");
    }
    if (out_space < 10 && isFloatSpace(out_space)) {
        fatal(fn, "The chosen output color space is float and this method returns an integer image (vekImage). Use "
                  "the method vekMConvertColorSpace() instead.");
    }
    // Tested after the checks above, so an image that does not fit its space is refused even when
    // nothing needs converting. The caller gets a copy to own, as in the other cases.
    if (in_space == out_space) return vekCopyImage(img);

    const bool grayOut = isGraySpace(out_space);
    // A colour output implies a colour input here, because grey to colour was refused above.
    vekImage *out = grayOut ? vekCreateImage(img->xsize, img->ysize, img->zsize)
                            : vekCreateColorImage(img->xsize, img->ysize, img->zsize, vekImageDepth(img));
    const int n = img->n;
    const int N = static_cast<int>(std::min<long>(norm, INT_MAX));
    // A colour-space conversion costs tens of voxel operations.
    const int nt = threadsFor(32LL * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        vekFColor in{{static_cast<float>(img->val[p]), colour ? static_cast<float>(img->Cb[p]) : 0.0f,
                      colour ? static_cast<float>(img->Cr[p]) : 0.0f}};
        const vekFColor c = vekConvertPixelColorSpace(in, in_space, out_space, N);
        out->val[p] = truncToInt(c.val[0]);
        if (!grayOut) {
            out->Cb[p] = static_cast<unsigned short>(truncToInt(c.val[1]));
            out->Cr[p] = static_cast<unsigned short>(truncToInt(c.val[2]));
        }
    }
    return out;
}

vekImage *vekColorTableToImage(const vekColorTable *ctb, int xsize, int ysize) {
    requireColorTable(ctb, "vekColorTableToImage");
    vekImage *img = vekCreateImage(xsize, ysize, 1);
    vekSetCbCr(img, 0);
    const int ncolors = ctb->ncolors;
    // With no colours or no rows there is nothing to paint, and the divisions below would have a
    // zero divisor.
    if (ncolors <= 0 || ysize <= 0) return img;
    auto paintRow = [&](int row, int c) {
        const vekColor ycbcr = vekRGBtoYCbCr(ctb->color[c], 255);
        const int p0 = img->tby[row];
        for (int x = 0; x < xsize; x++) {
            img->val[p0 + x] = ycbcr.val[0];
            img->Cb[p0 + x] = static_cast<unsigned short>(ycbcr.val[1]);
            img->Cr[p0 + x] = static_cast<unsigned short>(ycbcr.val[2]);
        }
    };
    // With at least one row per colour, the colours form bands of equal height from row 0 down.
    // For 100 rows and 30 colours h is 3, so 90 rows are painted and the last 10 keep their
    // initial values.
    const int h = static_cast<int>(static_cast<float>(ysize) / static_cast<float>(ncolors));
    if (h >= 1) {
        for (int c = 0, row = 0; c < ncolors && row < ysize; c++)
            for (int k = 0; k < h && row < ysize; k++) paintRow(row++, c);
    } else {
        // With more colours than rows, every s-th colour is shown: 256 colours on 100 rows give s
        // = 2, and row 99 shows colour 198. The min keeps the index inside the table should the
        // float quotient round up.
        const int s = static_cast<int>(static_cast<float>(ncolors) / static_cast<float>(ysize));
        for (int row = 0; row < ysize; row++) paintRow(row, std::min(row * s, ncolors - 1));
    }
    return img;
}

void vekTickColorTableImage(vekImage *img, int n, const char *path, float minimum, float maximum) {
    constexpr const char *fn = "vekTickColorTableImage";
    requireImage(img, fn);
    // Opened before the image is touched, so a path that stops the call here leaves the image
    // unchanged.
    OutputFile fp = openForWriting(path, fn);
    if (!vekIsColorImage(img)) vekSetCbCr(img, neutralChroma(vekImageDepth(img)));
    const int length = static_cast<int>(static_cast<float>(img->xsize) * 0.1f);
    // A whole step brings tick n to the last row: 101 rows and n = 4 give rows 0, 25, 50, 75 and
    // 100.
    const float rowStep = static_cast<float>(img->ysize - 1) / static_cast<float>(n);
    const float valueStep = (maximum - minimum) / static_cast<float>(n);
    float value = minimum;
    int row = 0;
    for (int tick = 0; tick <= n && row >= 0 && row < img->ysize; tick++) {
        printC(fp.get(), "%f\n", static_cast<double>(value));
        for (int x = 0; x <= length && x < img->xsize; x++) {
            const int p = x + img->tby[row];
            img->val[p] = 16;
            img->Cb[p] = 128;
            img->Cr[p] = 128;
        }
        value += valueStep;
        // The next row, computed so that an infinite or huge step ends the ticks instead of
        // overflowing.
        const float next = static_cast<float>(row) + rowStep;
        // Written as a negated test so that NaN also ends the loop: n = 0 makes the step infinite,
        // or NaN for a single row, and one tick is then drawn.
        if (!(next < static_cast<float>(img->ysize))) break;
        // The fraction is dropped at each tick, not carried on: a step of 2.5 gives rows 0, 2, 4,
        // 6.
        row = static_cast<int>(next);
    }
    commitWritten(fp, true, path, fn);
}

} // extern "C"
