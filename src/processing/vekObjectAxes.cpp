// Operators along an object's principal axes: alignment of the object with the image axes,
// reslicing along its main axis, and the viewing angles that look along it.
#include <cmath>
#include <memory>

#include "core/detail/linalg.hpp"
#include "dataset/detail/dataset.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "processing/detail/slice.hpp"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekGeometric.h"
#include "vekGraphics.h"
#include "vekLabelImage.h"
#include "vekMatrixOps.h"
#include "vekPlane.h"
#include "vekReslice.h"

namespace vek::detail {
namespace {

// The number of object voxels of bin; none is an error of the calling operator.
int requireObject(const vekImage *bin, const char *function) {
    requireImage(bin, function, "Binary Image");
    int n = 0;
    for (int p = 0; p < bin->n; p++) n += bin->val[p] != 0;
    if (n == 0) vekError("No object inside the image", function);
    return n;
}

constexpr double kPi = 3.14159265358979323846;

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekAlignObject(const vekImage *bin) {
    const char *fn = "vekAlignObject";
    // The covariance of the coordinates divides by the voxel count minus one.
    if (requireObject(bin, fn) < 2) vekError("The object has a single voxel: its principal axes are undefined", fn);
    DataSetPtr Z(vekObjectToDataSet(bin));
    vekSetStatus(Z.get(), VEK_TRAIN);
    DataSetPtr Zc(vekCentralizeDataSet(Z.get()));
    MatrixOwner C(vekDatasetCovarianceMatrix(Zc.get()));
    vekMatrix *U = nullptr, *S = nullptr, *Vt = nullptr;
    vekSingleValueDecomp(C.get(), &U, &S, &Vt);
    MatrixOwner Uo(U), So(S), Vto(Vt);
    // Vt (2 x 2 for a planar object, 3 x 3 for a volume) as the rotation block of a 4 x 4 matrix.
    MatrixOwner M(vekCreateMatrix(4, 4));
    for (int r = 0; r < 4; r++) M->val[M->tbrow[r] + r] = 1.0f;
    for (int r = 0; r < Vt->nrows; r++)
        for (int c = 0; c < Vt->ncols; c++) M->val[M->tbrow[r] + c] = Vt->val[Vt->tbrow[r] + c];
    vekImage *out = vekTransformImageByMatrix(bin, M.get());
    const int max = vekMaximumValue(bin);
    if (max > 1) {
        const int half = max / 2;
        for (int p = 0; p < out->n; p++) out->val[p] = out->val[p] < half ? 0 : max;
    }
    return out;
}

vekImage *vekResliceOnPrincipalAxis(const vekImage *img, const vekImage *bin) {
    const char *fn = "vekResliceOnPrincipalAxis";
    requireImage(img, fn);
    requireObject(bin, fn);
    vekVerifyImageDomains(img, bin, fn);
    const int d = vekObjectDiagonal(bin);
    PlanePtr plane(vekCreatePlane());
    const vekPoint c = vekGeometricCenter(bin);
    const vekVector axis = vekPrincipalAxis(bin);
    vekSetPlanePos(plane.get(), c.x, c.y, c.z);
    vekSetPlaneOrient(plane.get(), axis.x, axis.y, axis.z);
    return vekResliceImage(img, plane.get(), d, d, d);
}

void vekTiltSpinFromPrincipalAxis(const vekImage *bin, float *tilt, float *spin) {
    const char *fn = "vekTiltSpinFromPrincipalAxis";
    requireObject(bin, fn);
    requireArg(tilt, "Tilt", fn);
    requireArg(spin, "Spin", fn);
    const vekVector a = vekPrincipalAxis(bin);
    if (std::fabs(a.z) > 1e-7) {
        const double tiltR = std::atan(a.y / a.z);
        *tilt = static_cast<float>(tiltR * 180.0 / kPi);
        const auto zc = static_cast<float>(a.z / std::cos(tiltR));
        *spin = static_cast<float>(std::atan(a.x / zc) * 180.0 / kPi);
    } else {
        *spin = std::fabs(a.x) < 1e-7 ? 0.0f : 90.0f;
        *tilt = std::fabs(a.y) < 1e-7 ? 0.0f : 90.0f;
    }
}

} // extern "C"
