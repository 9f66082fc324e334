#include "vekRawImage.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/fileio.hpp"
#include "image/detail/imagefile.hpp"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekImageFile.h"
#include "vekString.h"

namespace vek::detail {

int shiftNegativeImage(vekImage *img, const char *function) {
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    if (img->n == 0 || mn >= 0) return mx;
    const std::int64_t range = std::int64_t{mx} - mn;
    if (range > INT_MAX) {
        vekError("Cannot write image values from %d to %d: their range does not fit in 32 bits", function, mn, mx);
    }
    char text[200];
    std::snprintf(text, sizeof text, "Shifting image values from [%d,%d] to [%d,%d] on the original image\n", mn, mx, 0,
                  static_cast<int>(range));
    vekWarning("%s", function, text);
    const int n = img->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) img->val[p] -= mn;
    return static_cast<int>(range);
}

namespace {

using UniqueImage = ImagePtr;

bool validBits(int bits) { return bits == 8 || bits == 16 || bits == 32; }

// Widens `count` raw little-endian values of `bits` bits (8 and 16 unsigned, 32 signed) into dst.
void widen(const unsigned char *src, int bits, std::size_t count, int *dst) {
    for (std::size_t i = 0; i < count; i++) {
        if (bits == 8) {
            dst[i] = src[i];
        } else if (bits == 16) {
            dst[i] = src[2 * i] | (src[2 * i + 1] << 8);
        } else {
            std::uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            dst[i] = static_cast<int>(v);
        }
    }
}

// Reads `count` values of `bits` bits from the stream's position into dst; false when the stream
// holds fewer (nothing is allocated beyond what the file holds).
bool readValues(std::FILE *fp, int bits, std::size_t count, int *dst, const char *function) {
    std::size_t bytes = 0;
    if (!byteCount(count, static_cast<std::size_t>(bits / 8), &bytes)) return false;
    Buffer<unsigned char> raw(static_cast<unsigned char *>(readExactly(fp, bytes, function)));
    if (!raw) return false;
    widen(raw.get(), bits, count, dst);
    return true;
}

// Writes `count` values from src reduced to `bits` bits, little-endian, in blocks.
void writeValues(std::FILE *fp, const int *src, std::size_t count, int bits, const char *path, const char *function) {
    constexpr std::size_t kBlock = 1 << 16;
    Buffer<unsigned char> buf(allocArray<unsigned char>(kBlock * 4, function));
    const std::size_t width = static_cast<std::size_t>(bits / 8);
    for (std::size_t i0 = 0; i0 < count; i0 += kBlock) {
        const std::size_t i1 = std::min(count, i0 + kBlock);
        unsigned char *out = buf.get();
        for (std::size_t i = i0; i < i1; i++) {
            const auto v = static_cast<std::uint32_t>(src[i]);
            for (std::size_t b = 0; b < width; b++) *out++ = static_cast<unsigned char>(v >> (8 * b));
        }
        writeAll(fp, buf.get(), static_cast<std::size_t>(out - buf.get()), path, function);
    }
}

void writeRawScene(const vekImage *img, const char *path, int bits, const char *function) {
    OutputFile fp = openForWriting(path, function);
    for (int z = 0; z < img->zsize; z++) {
        writeValues(fp.get(), img->val + img->tbz[z], static_cast<std::size_t>(img->xsize) * img->ysize, bits, path,
                    function);
    }
    closeWritten(fp, path, function);
}

// Reads one header line of a VTK file (at most 127 characters, as the format's readers do).
bool vtkLine(std::FILE *fp, char *line) { return std::fgets(line, 128, fp) != nullptr; }

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

int IntSwap(int value) { return static_cast<int>(byteSwap32(static_cast<std::uint32_t>(value))); }

/* ---- Raw slices and scenes ---- */

vekImage *vekReadRawSlices(const char *basename, int first, int last, int xsize, int ysize, int bits) {
    constexpr const char *fn = "vekReadRawSlices";
    if (!validBits(bits)) fatal(fn, "Invalid number of bits per voxel");
    // A slice count that an int cannot hold goes on as -1, which the image constructor refuses.
    const std::int64_t slices = std::int64_t{last} - first + 1;
    UniqueImage img(vekCreateImage(xsize, ysize, slices >= 0 && slices <= INT_MAX ? static_cast<int>(slices) : -1));
    const std::size_t plane = static_cast<std::size_t>(xsize) * static_cast<std::size_t>(ysize);
    for (int s = first; s <= last; s++) {
        const SliceName name = sliceName(basename, s, fn);
        FilePtr fp(vek::detail::openStream(name.text, "rb"));
        if (!fp) vekError("Cannot open file %s", fn, name.text);
        if (!readValues(fp.get(), bits, plane, img->val + img->tbz[s - first], fn)) fatal(fn, "Reading error");
    }
    return img.release();
}

void vekWriteRawSlices(const vekImage *img, const char *basename) {
    constexpr const char *fn = "vekWriteRawSlices";
    requireImage(img, fn, "Image");
    const int mx = vekMaximumValue(img);
    const int bits = mx < 256 ? 8 : (mx < 4096 ? 16 : 32);
    const std::size_t plane = static_cast<std::size_t>(img->xsize) * static_cast<std::size_t>(img->ysize);
    for (int z = 0; z < img->zsize; z++) {
        const SliceName name = sliceName(basename, z, fn);
        OutputFile fp = openForWriting(name.text, fn);
        writeValues(fp.get(), img->val + img->tbz[z], plane, bits, name.text, fn);
        closeWritten(fp, name.text, fn);
    }
}

vekImage *vekReadRawScene(int xsize, int ysize, int zsize, int bits, const char *format, ...) {
    constexpr const char *fn = "vekReadRawScene";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    if (!validBits(bits)) fatal(fn, "Invalid number of bits per voxel");
    // The sizes may come from a file name: they are checked against the file before the image is
    // made, so that a false size allocates nothing. Sizes that no image can have are left to the
    // image constructor to refuse.
    const long long n = voxelCount(xsize, ysize, zsize);
    FilePtr fp(vek::detail::openStream(path.c_str(), "rb"));
    if (n >= 0) {
        if (!fp) vekError("Cannot open file %s", fn, path.c_str());
        if (!dataFits(fp.get(), n * (bits / 8))) fatal(fn, "Reading error");
    }
    UniqueImage img(vekCreateImage(xsize, ysize, zsize));
    if (!fp) vekError("Cannot open file %s", fn, path.c_str());
    if (!readValues(fp.get(), bits, static_cast<std::size_t>(img->n), img->val, fn)) fatal(fn, "Reading error");
    return img.release();
}

void vekWriteRawScene(const vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteRawScene";
    requireImage(img, fn, "Image");
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    const int mx = vekMaximumValue(img);
    writeRawScene(img, path.c_str(), mx < 256 ? 8 : (mx < 65536 ? 16 : 32), fn);
}

void vekWriteRawSceneWithInfoOnFilename(const vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteRawSceneWithInfoOnFilename";
    requireImage(img, fn, "Image");
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    if (img->n == 0) mn = mx = 0;
    const int bits = (mx <= 255 && mn >= 0) ? 8 : ((mx <= 65535 && mn >= 0) ? 16 : 32);
    // Only the trailing extension goes: a directory whose name holds the same text stays intact.
    const std::string full(path.c_str());
    // An extension is the name's own: a dot in a directory name (".v1/scene") is none.
    std::string ext(vekFileExt(path.c_str()));
    if (ext.find('/') != std::string::npos) ext.clear();
    const std::string base = full.substr(0, full.size() - ext.size());
    char info[256];
    formatC(info, sizeof info, "sfx_%d_%d_%d_%d_%f_%f_%f", img->xsize, img->ysize, img->zsize, bits,
            static_cast<double>(img->dx), static_cast<double>(img->dy), static_cast<double>(img->dz));
    PathBuffer named;
    formatInto(named.text, sizeof named.text, fn, "%s_%s%s", base.c_str(), info, ext.c_str());
    // The values are written at the width the name states, so that the file reads back.
    writeRawScene(img, named.c_str(), bits, fn);
}

vekImage *vekReadRawSceneWithInfoOnFilename(const char *format, ...) {
    constexpr const char *fn = "vekReadRawSceneWithInfoOnFilename";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    int xsize, ysize, zsize, bits;
    float dx, dy, dz;
    const char *info = nullptr;
    for (const char *at = std::strstr(path.c_str(), "sfx_"); at != nullptr; at = std::strstr(at + 1, "sfx_")) info = at + 4;
    if (info == nullptr ||
        scanTextC(info, "%d_%d_%d_%d_%f_%f_%f", &xsize, &ysize, &zsize, &bits, &dx, &dy, &dz) != 7) {
        fatal(fn, "Expected raw image suffix of \"sfx_<xsize>_<ysize>_<zsize>_<nbits>_<dx>_<dy>_<dz>\" not found!");
    }
    // A name may describe an empty domain with offset tables far longer than any file behind it.
    if (voxelCount(xsize, ysize, zsize) >= 0 && headerVoxelCount(xsize, ysize, zsize) < 0) fatal(fn, "Reading error");
    vekImage *img = vekReadRawScene(xsize, ysize, zsize, bits, "%s", path.c_str());
    img->dx = dx;
    img->dy = dy;
    img->dz = dz;
    return img;
}

/* ---- VTK ---- */

void vekWriteVTKImage(vekImage *img, const char *path) {
    constexpr const char *fn = "vekWriteVTKImage";
    requireImage(img, fn, "Image");
    shiftNegativeImage(img, fn);
    OutputFile fp = openForWriting(path, fn);
    std::fprintf(fp.get(), "# vtk DataFile Version 3.0\n");
    std::fprintf(fp.get(), "#generated by vekSkel\n");
    std::fprintf(fp.get(), "BINARY\n");
    std::fprintf(fp.get(), "DATASET STRUCTURED_POINTS\n");
    std::fprintf(fp.get(), "DIMENSIONS %d %d %d\n", img->xsize + 1, img->ysize + 1, img->zsize + 1);
    std::fprintf(fp.get(), "ORIGIN 0 0 0\n");
    std::fprintf(fp.get(), "SPACING 1 1 1\n");
    std::fprintf(fp.get(), "CELL_DATA %d\n", img->n);
    std::fprintf(fp.get(), "SCALARS voxel_data int\n");
    std::fprintf(fp.get(), "LOOKUP_TABLE default\n");
    constexpr int kBlock = 1 << 14;
    std::uint32_t buf[kBlock];
    for (int p0 = 0; p0 < img->n; p0 += kBlock) {
        const int p1 = std::min(img->n, p0 + kBlock);
        for (int p = p0; p < p1; p++) buf[p - p0] = bigEndian32(img->val[p]);
        writeAll(fp.get(), buf, static_cast<std::size_t>(p1 - p0) * 4, path, fn);
    }
    closeWritten(fp, path, fn);
}

vekImage *vekReadVTKImage(const char *path) {
    constexpr const char *fn = "vekReadVTKImage";
    FilePtr fp = openForReading(path, fn);
    char line[128];
    do {
        if (!vtkLine(fp.get(), line)) fatal(fn, "Reading error");
    } while (line[0] == '#');
    if (std::strcmp(line, "BINARY\n") != 0) fatal(fn, "cannot load ASCII files");
    if (!vtkLine(fp.get(), line)) fatal(fn, "Reading error");
    if (std::strcmp(line, "DATASET STRUCTURED_POINTS\n") != 0) fatal(fn, "can load only VTK structured points");
    long long d1, d2, d3;
    float sx, sy, sz;
    if (!vtkLine(fp.get(), line) || std::sscanf(line, "DIMENSIONS %lld %lld %lld", &d1, &d2, &d3) != 3) {
        fatal(fn, "Reading error");
    }
    if (!vtkLine(fp.get(), line)) fatal(fn, "Reading error");  // ORIGIN
    if (!vtkLine(fp.get(), line) || scanTextC(line, "SPACING %f %f %f", &sx, &sy, &sz) != 3) {
        fatal(fn, "Reading error");
    }
    for (int k = 0; k < 3; k++) {  // the point count, the scalars and the lookup-table lines
        if (!vtkLine(fp.get(), line)) fatal(fn, "Reading error");
    }
    // One byte per voxel follows: dimensions that no image can have, or that the file cannot hold,
    // are refused before the image is made.
    if (headerVoxelCount(d2, d3, d1, 1, bytesLeft(fp.get())) < 0) fatal(fn, "Reading error");
    UniqueImage img(vekCreateImage(static_cast<int>(d2), static_cast<int>(d3), static_cast<int>(d1)));
    img->dx = sx;
    img->dy = sy;
    img->dz = sz;
    Buffer<unsigned char> bytes(static_cast<unsigned char *>(readExactly(fp.get(), static_cast<std::size_t>(img->n), fn)));
    if (!bytes) fatal(fn, "Reading error");
    int lo = 255, hi = 0;
    for (int p = 0; p < img->n; p++) {
        lo = std::min(lo, static_cast<int>(bytes[p]));
        hi = std::max(hi, static_cast<int>(bytes[p]));
        img->val[p] = bytes[p] != 0 ? 1 : 0;
    }
    if (img->n == 0) lo = hi = 0;
    printC(stdout, "Input: size %d %d %d; data range %f %f\n", img->xsize, img->ysize, img->zsize,
           static_cast<double>(lo), static_cast<double>(hi));
    return img.release();
}

/* ---- Point lists ---- */

vekImage *vekCSVtoImage(const char *format, ...) {
    constexpr const char *fn = "vekCSVtoImage";
    char path[150];
    va_list ap;
    va_start(ap, format);
    vformatChecked(path, sizeof path, fn, format, ap);
    va_end(ap);
    std::unique_ptr<char, FreeDeleter> ext(vekLowerString(vekFileExt(path)));
    if (std::strcmp(ext.get(), ".csv") != 0) vekError("Cannot open file %s", fn, path);
    FilePtr fp(vek::detail::openStream(path, "r"));
    if (!fp) vekError("Cannot open file %s", fn, path);

    // First pass: the largest coordinate of each axis; the smallest only to refuse points that
    // would fall outside the volume's lower margin.
    std::int64_t mx[3] = {INT_MIN, INT_MIN, INT_MIN};
    long count = 0;
    int x, y, z, r;
    while ((r = std::fscanf(fp.get(), "%d,%d,%d", &x, &y, &z)) == 3) {
        if (x < -5 || y < -5 || z < -5) {
            vekError("Point (%d, %d, %d) lies below the volume's margin of 5 voxels", fn, x, y, z);
        }
        mx[0] = std::max<std::int64_t>(mx[0], x);
        mx[1] = std::max<std::int64_t>(mx[1], y);
        mx[2] = std::max<std::int64_t>(mx[2], z);
        count++;
    }
    if (r != EOF) fatal(fn, "Reading error");
    if (count == 0) vekError("The point list %s is empty", fn, path);
    // A size past INT_MAX goes on as -1, which the image constructor refuses.
    auto sizeOf = [](std::int64_t m) { return m + 10 <= INT_MAX ? static_cast<int>(m + 10) : -1; };
    UniqueImage img(vekCreateImage(sizeOf(mx[0]), sizeOf(mx[1]), sizeOf(mx[2])));
    std::rewind(fp.get());
    while (std::fscanf(fp.get(), "%d,%d,%d", &x, &y, &z) == 3) vekImgVal(img.get(), x + 5, y + 5, z + 5) = 255;

    std::string out(path);
    out.replace(out.size() - 4, 4, ".scn");
    vekWriteImage(img.get(), "%s", out.c_str());
    return img.release();
}

} // extern "C"
