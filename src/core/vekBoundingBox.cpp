/*
 * Computes with axis-aligned boxes of voxels and stores them as CSV tables. Both corners belong to
 * the box, which is why sizes and centres carry a + 1. The geometry functions take boxes by value
 * and return new ones, and scaling and centring both start from the same centre voxel. For files,
 * a box becomes one row of six integers, and the single-box and array functions share the same row
 * conversions.
 */
#include "vekBoundingBox.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/detail/checks.hpp"
#include "core/detail/csv.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "core/detail/strings.hpp"
#include "vekCSV.h"
#include "vekDialog.h"
#include "vekMatrixOps.h"
#include "vekString.h"

using vek::detail::allocArray;

namespace {

constexpr long kBoxColumns = 6;

// Parsing stops at the first character that does not belong to a decimal integer: 12.7 gives 12,
// and a cell without a leading number gives 0.
int cellToInt(const char *cell) { return static_cast<int>(std::strtol(cell, nullptr, 10)); }

// The column order is begin x, y, z and then end x, y, z, and boxToRow must keep to the same
// order. At least six cells are needed.
vekBoundingBox rowToBox(char *const *cells) {
    vekBoundingBox bb;
    bb.begin = vekVoxel{cellToInt(cells[0]), cellToInt(cells[1]), cellToInt(cells[2]), 0};
    bb.end = vekVoxel{cellToInt(cells[3]), cellToInt(cells[4]), cellToInt(cells[5]), 0};
    return bb;
}

// Room of a cell: any int in decimal.
constexpr std::size_t kBoxCellSize = 12;

void boxToRow(const vekBoundingBox &bb, char **cells) {
    const int v[kBoxColumns] = {bb.begin.x, bb.begin.y, bb.begin.z, bb.end.x, bb.end.y, bb.end.z};
    // The longest int, -2147483648, has 11 characters and fills the 12 bytes of a cell exactly
    // with its terminator.
    for (long c = 0; c < kBoxColumns; c++) std::snprintf(cells[c], kBoxCellSize, "%d", v[c]);
}

// Writes the boxes as a table of n rows of six cells.
void writeBoxes(const vekBoundingBox *boxes, long n, const char *path, const char *function) {
    // Every cell gets its room before the loop, so the threads only fill in text, each in rows of
    // its own.
    vek::detail::CSVPtr csv(
        vek::detail::createCSVCells(n, kBoxColumns, [](long, long) { return kBoxCellSize; }, function));
    vekCSV *t = csv.get();
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) {
        boxToRow(boxes[i], t->data[i]);
    }
    vekWriteCSV(t, path, ',');
}

} // namespace

using vek::detail::requireValues;

extern "C" {

vekBoundingBoxArray *vekCreateBoundingBoxArray(long n) {
    return vek::detail::createRecord<vekBoundingBoxArray>(n, "vekCreateBoundingBoxArray");
}

void vekDestroyBoundingBoxArray(vekBoundingBoxArray **arr) { vek::detail::destroyRecord(arr); }

// For coordinates from zero up, the + 1 rounds a centre that falls between two voxels upwards: 0
// to 3 gives 4 / 2 = 2, and 0 to 4 gives 5 / 2 = 2 as well.
vekVoxel vekBoundingBoxCenterVoxel(vekBoundingBox bb) {
    vekVoxel c;
    c.x = (bb.begin.x + bb.end.x + 1) / 2;
    c.y = (bb.begin.y + bb.end.y + 1) / 2;
    c.z = (bb.begin.z + bb.end.z + 1) / 2;
    c.t = 0;
    return c;
}

// Both ends count, so 2 to 5 along an axis is 4 voxels. A box with begin past end on some axis is
// reported as an error.
vekImageDomain vekBoundingBoxSize(vekBoundingBox bb) {
    if (bb.begin.x > bb.end.x || bb.begin.y > bb.end.y || bb.begin.z > bb.end.z) {
        vekError("Invalid Bounding Box: Some Begin coordinate > Ending coordinate", "vekBoundingBoxSize");
    }
    vekImageDomain size;
    size.xsize = bb.end.x - bb.begin.x + 1;
    size.ysize = bb.end.y - bb.begin.y + 1;
    size.zsize = bb.end.z - bb.begin.z + 1;
    size.tsize = 0;
    return size;
}

// Unlike vekBoundingBoxSize this does not check the corner order, so the caller must pass a box
// whose begin does not exceed its end.
long vekBoundingBoxBoxVolume(vekBoundingBox bb) {
    // In long throughout: a box of more than INT_MAX voxels must not wrap.
    return (static_cast<long>(bb.end.x) - bb.begin.x + 1) * (static_cast<long>(bb.end.y) - bb.begin.y + 1) *
           (static_cast<long>(bb.end.z) - bb.begin.z + 1);
}

void vekPrintBoundingBox(vekBoundingBox bb) {
    std::printf("begin: (%d, %d, %d)\n", bb.begin.x, bb.begin.y, bb.begin.z);
    std::printf("end: (%d, %d, %d)\n", bb.end.x, bb.end.y, bb.end.z);
}

// Scales the corners about the box's centre voxel, not about the origin: they are turned into
// offsets from the centre, scaled and moved back. On an axis from 10 to 20 with alpha 2, the
// centre is 15, the offsets -5 and 5 become -10 and 10, and the result is 5 to 25.
vekBoundingBox vekScaleBoundingBox(vekBoundingBox bb, float alpha) {
    const vekVoxel c = vekBoundingBoxCenterVoxel(bb);
    vekMatrix *S = vekScaleMatrix(alpha, alpha, alpha);
    const auto offset = [&c](const vekVoxel &v) {
        return vekPoint{static_cast<float>(v.x - c.x), static_cast<float>(v.y - c.y), static_cast<float>(v.z - c.z)};
    };
    const vekPoint b = vekTransformPoint(S, offset(bb.begin));
    const vekPoint e = vekTransformPoint(S, offset(bb.end));
    vekDestroyMatrix(&S);

    vekBoundingBox out;
    // The casts drop the fraction: with alpha 0.5 the same axis gives 12.5 and 17.5, stored as 12
    // and 17.
    out.begin = vekVoxel{static_cast<int>(b.x + c.x), static_cast<int>(b.y + c.y), static_cast<int>(b.z + c.z), 0};
    const char *axis[3] = {"x", "y", "z"};
    int *begin[3] = {&out.begin.x, &out.begin.y, &out.begin.z};
    // Only the lower bound can be enforced here, as no image size is known. To limit the end too,
    // pass the result to vekFitBoundingBoxOnImageDomain.
    for (int i = 0; i < 3; i++) {
        if (*begin[i] < 0) {
            std::printf("* Scaled Bounding Box: sbb.begin.%s: %d < 0... it is gonna be 0\n", axis[i], *begin[i]);
            *begin[i] = 0;
        }
    }
    out.end = vekVoxel{static_cast<int>(c.x + e.x), static_cast<int>(c.y + e.y), static_cast<int>(c.z + e.z), 0};
    return out;
}

// Moves both corners by the same shift, so the size is kept. A box from 0 to 3 has centre 2; asked
// for centre 10 it shifts by 8 to 8 to 11. Nothing is clipped, so the result may leave the image.
vekBoundingBox vekCentralizeBoundingBox(vekBoundingBox bb, vekVoxel center) {
    const vekVoxel c = vekBoundingBoxCenterVoxel(bb);
    const int sx = center.x - c.x, sy = center.y - c.y, sz = center.z - c.z;
    vekBoundingBox out;
    out.begin = vekVoxel{bb.begin.x + sx, bb.begin.y + sy, bb.begin.z + sz, 0};
    out.end = vekVoxel{bb.end.x + sx, bb.end.y + sy, bb.end.z + sz, 0};
    return out;
}

// The result also covers any gap between the boxes: 0 to 2 and 5 to 7 give 0 to 7.
vekBoundingBox vekMinBoundingBoxOfBoundingBoxes(vekBoundingBox bb1, vekBoundingBox bb2) {
    vekBoundingBox out;
    out.begin = vekVoxel{std::min(bb1.begin.x, bb2.begin.x), std::min(bb1.begin.y, bb2.begin.y),
                         std::min(bb1.begin.z, bb2.begin.z), 0};
    out.end = vekVoxel{std::max(bb1.end.x, bb2.end.x), std::max(bb1.end.y, bb2.end.y),
                       std::max(bb1.end.z, bb2.end.z), 0};
    return out;
}

// Needs at least one voxel, because v[0] is read before n is looked at. The t of both corners is
// taken from v[0] and not set to 0 as in the other functions.
vekBoundingBox vekMinBoundingBoxOfVoxels(const vekVoxel *v, long n) {
    vekBoundingBox out;
    out.begin = v[0];
    out.end = v[0];
    for (long i = 1; i < n; i++) {
        out.begin.x = std::min(out.begin.x, v[i].x);
        out.begin.y = std::min(out.begin.y, v[i].y);
        out.begin.z = std::min(out.begin.z, v[i].z);
        out.end.x = std::max(out.end.x, v[i].x);
        out.end.y = std::max(out.end.y, v[i].y);
        out.end.z = std::max(out.end.z, v[i].z);
    }
    return out;
}

// Begin is only raised to 0 and end only lowered to the last index. A box wholly outside therefore
// comes back with begin past end: with xsize 10, 12 to 15 becomes 12 to 9, which
// vekBoundingBoxSize rejects.
vekBoundingBox vekFitBoundingBoxOnImageDomain(vekBoundingBox bb, vekImageDomain domain) {
    bb.begin.x = std::max(bb.begin.x, 0);
    bb.begin.y = std::max(bb.begin.y, 0);
    bb.begin.z = std::max(bb.begin.z, 0);
    if (bb.end.x >= domain.xsize) bb.end.x = domain.xsize - 1;
    if (bb.end.y >= domain.ysize) bb.end.y = domain.ysize - 1;
    if (bb.end.z >= domain.zsize) bb.end.z = domain.zsize - 1;
    return bb;
}

vekBoundingBoxArray *vekReadBoundingBoxArray(const char *format, ...) {
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, "vekReadBoundingBoxArray", format);
    if (!vekEndsWith(path.c_str(), ".csv")) {
        vekError("Filename %s is not a CSV", "vekReadBoundingBoxArray", path.c_str());
    }
    vek::detail::CSVPtr csv(vekReadCSV(path.c_str(), ','));
    const vekCSV *t = csv.get();
    // The array reader wants exactly six columns, whereas vekReadBoundingBox accepts wider tables
    // and ignores the extra cells.
    if (t->ncols != kBoxColumns) {
        vekError("Number of columns %d in CSV is != 6", "vekReadBoundingBoxArray",
                 static_cast<int>(t->ncols));
    }
    vekBoundingBoxArray *bbs = vekCreateBoundingBoxArray(t->nrows);
    const long n = t->nrows;
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // Each iteration writes only its own element of an array that already has its full length, so
    // no locking is needed.
    for (long i = 0; i < n; i++) {
        bbs->val[i] = rowToBox(t->data[i]);
    }
    return bbs;
}

void vekWriteBoundingBoxArray(const vekBoundingBoxArray *bbs, const char *format, ...) {
    requireValues(bbs, "vekWriteBoundingBoxArray", "Bounding box array");
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteBoundingBoxArray", format);
    if (!vekEndsWith(path.c_str(), ".csv")) {
        vekError("Filename %s is not a CSV", "vekWriteBoundingBoxArray", path.c_str());
    }
    writeBoxes(bbs->val, bbs->n, path.c_str(), "vekWriteBoundingBoxArray");
}

vekBoundingBox vekReadBoundingBox(const char *format, ...) {
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, "vekReadBoundingBox", format);
    if (!vekEndsWith(path.c_str(), ".csv")) {
        vekError("Invalid Extension for Bounding Box: %s\nTry *.csv", "vekReadBoundingBox", path.c_str());
    }
    vek::detail::CSVPtr csv(vekReadCSV(path.c_str(), ','));
    const vekCSV *t = csv.get();
    // Only the first row is read, but it must hold a whole box. A table with columns always has a
    // row: a header line counts as one only when a second line confirms it.
    if (t->ncols < kBoxColumns) {
        vekError("Number of columns %d in CSV is < 6", "vekReadBoundingBox", static_cast<int>(t->ncols));
    }
    // The box holds plain integers parsed from the cells, so it stays valid after the table is
    // released on return.
    return rowToBox(t->data[0]);
}

void vekWriteBoundingBox(vekBoundingBox bb, const char *format, ...) {
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteBoundingBox", format);
    if (!vekEndsWith(path.c_str(), ".csv")) {
        vekError("Invalid Extension for Bounding Box: %s\nTry *.csv", "vekWriteBoundingBox", path.c_str());
    }
    // The box is passed as an array of length one, giving a one-row table in the layout the array
    // functions use.
    writeBoxes(&bb, 1, path.c_str(), "vekWriteBoundingBox");
}

} // extern "C"
