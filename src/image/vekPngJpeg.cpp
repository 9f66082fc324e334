#include "vekPngJpeg.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <png.h>
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/output.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/imagefile.hpp"
#include "image/detail/jpegread.hpp"
#include "image/detail/pngread.hpp"
#include "image/detail/ycbcr.hpp"
#include "vekColor.h"
#include "vekDialog.h"

namespace vek::detail {
namespace {

constexpr const char *kReadPng = "vekReadImagePNG";
constexpr const char *kReadPngAux = "vekReadPngImageAux";
constexpr const char *kWritePng = "vekWriteImagePNG";
constexpr const char *kWritePngAux = "vekWritePngImageAux";
constexpr const char *kReadJpeg = "vekReadImageJPEG";
constexpr const char *kWriteJpeg = "vekWriteImageJPEG";

// A colour conversion costs about eight voxel operations: a team pays off from fewer pixels than
// plain copies.
constexpr long long kColourCost = 8;

// ---- PNG ---------------------------------------------------------------------------------------

// libpng's default per-side limit, made explicit: the header is checked against it before any row
// is allocated.
constexpr png_uint_32 kPngMaxSide = 1000000;

// libpng's read state, released on every path. libpng allocates through pngAllocate, zlib inside
// it included, which notes here an allocation that failed: libpng reports a lack of memory in
// texts of its own (some of them naming the chunk it was reading), and a step that fails after one
// is the library's allocation error, not the file's fault.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool outOfMemory = false;
    PngReader() = default;
    PngReader(const PngReader &) = delete;
    PngReader &operator=(const PngReader &) = delete;
    ~PngReader() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

png_voidp pngAllocate(png_structp png, png_alloc_size_t size) {
    void *p = std::malloc(size);
    if (p == nullptr) static_cast<PngReader *>(png_get_mem_ptr(png))->outOfMemory = true;
    return p;
}

void pngRelease(png_structp, png_voidp p) { std::free(p); }

// A step of the reader that failed: for want of memory, or with `message`.
[[noreturn]] void pngReadFailed(const PngReader &r, const char *message) {
    fatal(kReadPng, r.outOfMemory ? "Cannot allocate memory space" : message);
}

// libpng reports its errors by a long jump back to the setjmp of the step that was running. The
// steps below hold only trivially destructible locals, so the jump skips no destructor.
// Whether libpng's warnings on the header are to be printed, or were given by an earlier reading.
enum class PngHeaderWarnings { Print, Given };

void ignorePngWarning(png_structp, png_const_charp) {}

bool pngReadHeaderStep(png_structp png, png_infop info, std::FILE *fp, PngHeaderWarnings warnings) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (warnings == PngHeaderWarnings::Given) png_set_error_fn(png, nullptr, nullptr, ignorePngWarning);
    png_set_user_limits(png, kPngMaxSide, kPngMaxSide);
    png_init_io(png, fp);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    if (warnings == PngHeaderWarnings::Given) png_set_error_fn(png, nullptr, nullptr, nullptr);
    return true;
}

bool pngExpandStep(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Palette to RGB, 1-, 2- and 4-bit grey to 8 bits, transparency chunks to an alpha channel.
    png_set_expand(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool pngDecodeStep(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    return true;
}

// How the file stores its pixels, before libpng's expansions.
struct PngLayout {
    int colorType, bitDepth, interlace;
    bool transparency; // a tRNS chunk, which the expansions turn into an alpha channel
};

// Opens and checks the file, reads its header and requests the expansions; on return the info
// describes the expanded rows. The header's size is checked against the image record and against
// the data the file can hold before anything is allocated for the rows.
PngLayout openPng(const char *path, FilePtr &fp, PngReader &r, PngHeaderWarnings warnings = PngHeaderWarnings::Print) {
    fp = openReadStream(path, kReadPngAux);
    if (!fp) vekError("File %s could not be opened for reading", kReadPngAux, path);
    unsigned char sig[8];
    if (std::fread(sig, 1, 8, fp.get()) != 8) fatal(kReadPngAux, "Reading error");
    if (png_sig_cmp(sig, 0, 8) != 0) vekError("File %s is not recognized as a PNG file", kReadPngAux, path);
    r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr, &r, pngAllocate,
                                     pngRelease);
    if (r.png == nullptr) pngReadFailed(r, "Internal error: png_create_read_struct failed");
    r.info = png_create_info_struct(r.png);
    if (r.info == nullptr) pngReadFailed(r, "Internal error: png_create_info_struct failed");
    if (!pngReadHeaderStep(r.png, r.info, fp.get(), warnings)) {
        pngReadFailed(r, "Internal error: Error during init_io");
    }
    const long long width = png_get_image_width(r.png, r.info);
    const long long height = png_get_image_height(r.png, r.info);
    const long long bitsPerPixel = static_cast<long long>(png_get_bit_depth(r.png, r.info)) * png_get_channels(r.png, r.info);
    const long long rawBytes = (width * height * bitsPerPixel + 7) / 8;
    if (headerVoxelCount(width, height, 1) < 0 || rawBytes > kMaxDeflateRatio * fileSize(path) + 4096) {
        fatal(kReadPngAux, "Reading error");
    }
    const PngLayout layout{png_get_color_type(r.png, r.info), png_get_bit_depth(r.png, r.info),
                           png_get_interlace_type(r.png, r.info), png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0};
    if (!pngExpandStep(r.png, r.info)) pngReadFailed(r, "Internal error: Error during init_io");
    return layout;
}

// A new image whose every value, and every alpha and chroma value, the caller writes: its planes
// are left uninitialised.
vekImage *newDecodedImage(int width, int height, bool colour, bool alpha, const char *fn) {
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    Buffer<int> val(allocUninitializedArray<int>(n + 1, fn));
    ImagePtr img(vekCreateImageFromBuffer(width, height, 1, val.get()));
    val.release();
    const auto plane = [&] { return allocUninitializedArray<unsigned short>(n + 1, fn); };
    if (alpha) img->alpha = plane();
    if (colour) {
        img->Cb = plane();
        img->Cr = plane();
    }
    return img.release();
}

// A sample of Bytes bytes, high byte first.
template <int Bytes>
inline int pngSample(const unsigned char *s) {
    if constexpr (Bytes == 2) {
        std::uint16_t v;
        std::memcpy(&v, s, 2);
        return __builtin_bswap16(v);
    } else {
        return s[0];
    }
}

// Maps one decoded row of `width` pixels of Channels samples (grey, grey and alpha, RGB, RGB and
// alpha) of Bytes bytes to the image from voxel `base`: grey to val, colour through BT.2020 at the
// file's depth to val, Cb and Cr, alpha to its plane. RGB and RGB with alpha take the same
// conversion, so that every PNG round trip keeps colours.
template <int Bytes, int Channels>
void pngRowToImage(const unsigned char *__restrict row, int width, long base, vekImage *out,
                   const Bt2020FromRgb &toYCbCr) {
    constexpr bool colour = Channels >= 3, hasAlpha = Channels % 2 == 0;
    int *__restrict val = out->val + base;
    for (int x = 0; x < width; x++) {
        const unsigned char *px = row + static_cast<long>(x) * Channels * Bytes;
        if constexpr (colour) {
            int y, cb, cr;
            toYCbCr(pngSample<Bytes>(px), pngSample<Bytes>(px + Bytes), pngSample<Bytes>(px + 2 * Bytes), y, cb, cr);
            val[x] = y;
            out->Cb[base + x] = static_cast<unsigned short>(cb);
            out->Cr[base + x] = static_cast<unsigned short>(cr);
        } else {
            val[x] = pngSample<Bytes>(px);
        }
        if constexpr (hasAlpha) out->alpha[base + x] = static_cast<unsigned short>(pngSample<Bytes>(px + (Channels - 1) * Bytes));
    }
}

using PngRowMap = void (*)(const unsigned char *, int, long, vekImage *, const Bt2020FromRgb &);

template <int Bytes>
PngRowMap pngRowMapOf(int channels) {
    switch (channels) {
    case 1: return pngRowToImage<Bytes, 1>;
    case 2: return pngRowToImage<Bytes, 2>;
    case 3: return pngRowToImage<Bytes, 3>;
    default: return pngRowToImage<Bytes, 4>;
    }
}

// Fills a new image from decoded rows of the expanded colour type (0, 2, 4 or 6) and bit depth.
vekImage *imageFromPngRows(png_bytepp rows, int width, int height, int colorType, int bitDepth) {
    const bool hasAlpha = colorType == PNG_COLOR_TYPE_GRAY_ALPHA || colorType == PNG_COLOR_TYPE_RGB_ALPHA;
    const bool colour = colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA;
    vekImage *out = newDecodedImage(width, height, colour, hasAlpha, kReadPng);
    const Bt2020FromRgb toYCbCr(bitDepth, bitDepth);
    const int channels = (colour ? 3 : 1) + (hasAlpha ? 1 : 0);
    const PngRowMap map = bitDepth == 16 ? pngRowMapOf<2>(channels) : pngRowMapOf<1>(channels);
    const int nt = threadsFor(kColourCost * static_cast<long>(width) * height);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int y = 0; y < height; y++) map(rows[y], width, out->tby[y], out, toYCbCr);
    out->dz = 0.0f;
    return out;
}

// ---- PNG image data without libpng ---------------------------------------------------------------
// libpng inflates the image data through zlib a row at a time; libdeflate inflates all of it in one
// call, about twice as fast. Files whose rows libpng would hand over as stored (8- or 16-bit grey,
// grey with alpha, RGB and RGB with alpha, not interlaced, without a tRNS chunk) are decoded here
// from the header libpng has read: the IDAT chunks concatenated with their CRCs checked, inflated
// with the zlib stream's Adler-32 checked, and unfiltered row by row. Anything out of the ordinary
// (a CRC or Adler-32 that does not match, a stream that is damaged, longer or shorter than the
// rows, data after it, an unknown filter) leaves the file to libpng from the start, so that damaged
// files meet libpng's own warnings and errors as before.

std::uint32_t bigEndian32(const unsigned char *b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Appends the data of the IDAT chunks that follow to z (at most `capacity` bytes), checking each
// chunk's CRC; stops at the first other chunk, or at the end of the file after at least one IDAT.
bool readIdatChunks(std::FILE *fp, unsigned char *z, std::size_t capacity, std::size_t &length) {
    length = 0;
    for (bool first = true;; first = false) {
        unsigned char head[8];
        if (std::fread(head, 1, 8, fp) != 8) return !first;
        if (std::memcmp(head + 4, "IDAT", 4) != 0) return !first;
        const std::uint32_t n = bigEndian32(head);
        if (n > 0x7fffffffu || n > capacity - length) return false;
        unsigned char crc[4];
        if (std::fread(z + length, 1, n, fp) != n || std::fread(crc, 1, 4, fp) != 4) return false;
        if (libdeflate_crc32(libdeflate_crc32(0, head + 4, 4), z + length, n) != bigEndian32(crc)) return false;
        length += n;
    }
}

// The Paeth predictor of a byte from the bytes to its left (a), above (b) and above left (c),
// without branches: a unless b or c is nearer to a + b - c, then b unless c is nearer.
inline int paeth(int a, int b, int c) {
    const int da = a - c, db = b - c;
    const int pa = std::abs(db), pb = std::abs(da), pc = std::abs(da + db);
    const int bOrC = pb <= pc ? b : c;
    return pa <= std::min(pb, pc) ? a : bOrC;
}

// Undoes a row's filter in place, `prior` being the row above unfiltered (zeros above the first);
// Bpp bytes per pixel, n a multiple of Bpp. False for an unknown filter type. The filters that
// predict from the left keep the bytes of the pixel to the left in registers: each byte waits on
// its left neighbour, and a store and reload would lengthen that chain.
template <int Bpp>
bool unfilterRow(int filter, unsigned char *__restrict row, const unsigned char *__restrict prior, std::size_t n) {
    if (n == 0) return filter <= 4;
    switch (filter) {
    case 0: break;
    case 1:
        for (std::size_t i = Bpp; i < n; i++) row[i] = static_cast<unsigned char>(row[i] + row[i - Bpp]);
        break;
    case 2:
        for (std::size_t i = 0; i < n; i++) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
        break;
    case 3: {
        int a[Bpp];
        for (int k = 0; k < Bpp; k++) a[k] = row[k] = static_cast<unsigned char>(row[k] + (prior[k] >> 1));
        for (std::size_t i = Bpp; i < n; i += Bpp) {
            for (int k = 0; k < Bpp; k++) a[k] = row[i + k] = static_cast<unsigned char>(row[i + k] + ((a[k] + prior[i + k]) >> 1));
        }
        break;
    }
    case 4: {
        int a[Bpp], c[Bpp];
        for (int k = 0; k < Bpp; k++) {
            a[k] = row[k] = static_cast<unsigned char>(row[k] + prior[k]);
            c[k] = prior[k];
        }
        for (std::size_t i = Bpp; i < n; i += Bpp) {
            for (int k = 0; k < Bpp; k++) {
                const int b = prior[i + k];
                a[k] = row[i + k] = static_cast<unsigned char>(row[i + k] + paeth(a[k], b, c[k]));
                c[k] = b;
            }
        }
        break;
    }
    default: return false;
    }
    return true;
}

using RowUnfilter = bool (*)(int, unsigned char *, const unsigned char *, std::size_t);

RowUnfilter unfilterFor(int bpp) {
    switch (bpp) {
    case 1: return unfilterRow<1>;
    case 2: return unfilterRow<2>;
    case 3: return unfilterRow<3>;
    case 4: return unfilterRow<4>;
    case 6: return unfilterRow<6>;
    default: return unfilterRow<8>;
    }
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor *d) const noexcept { libdeflate_free_decompressor(d); }
};

} // namespace

namespace {

// The image data of an opened file that readPngDirect can decode, or null (see there).
vekImage *decodePngDirect(const char *path, FilePtr &fp, PngReader &r, const PngLayout &layout) {
    const int width = static_cast<int>(png_get_image_width(r.png, r.info));
    const int height = static_cast<int>(png_get_image_height(r.png, r.info));
    const int bpp = png_get_channels(r.png, r.info) * layout.bitDepth / 8;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bpp;
    if (png_get_rowbytes(r.png, r.info) != rowBytes) return nullptr;
    // libpng has read the header up to the length and type of the first IDAT chunk.
    const long at = std::ftell(fp.get()) - 8;
    const long long size = fileSize(path);
    if (at < 8 || size < at || std::fseek(fp.get(), at, SEEK_SET) != 0) return nullptr;
    const auto capacity = static_cast<std::size_t>(size - at);
    Buffer<unsigned char> z(allocUninitializedArray<unsigned char>(capacity + 1, kReadPng));
    std::size_t zLength = 0;
    if (!readIdatChunks(fp.get(), z.get(), capacity, zLength)) return nullptr;

    const std::size_t stride = rowBytes + 1, rawBytes = stride * static_cast<std::size_t>(height);
    Buffer<unsigned char> raw(allocUninitializedArray<unsigned char>(rawBytes + 1, kReadPng));
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
    if (!inflater) fatal(kReadPng, "Cannot allocate memory space");
    std::size_t used = 0;
    if (libdeflate_zlib_decompress_ex(inflater.get(), z.get(), zLength, raw.get(), rawBytes, &used, nullptr) !=
            LIBDEFLATE_SUCCESS ||
        used != zLength) {
        return nullptr;
    }
    z.reset();

    const RowUnfilter unfilter = unfilterFor(bpp);
    Buffer<unsigned char> zeros(allocArray<unsigned char>(rowBytes + 1, kReadPng));
    Buffer<png_bytep> rows(allocArray<png_bytep>(static_cast<std::size_t>(height) + 1, kReadPng));
    const unsigned char *prior = zeros.get();
    for (int y = 0; y < height; y++) {
        unsigned char *row = raw.get() + stride * static_cast<std::size_t>(y);
        if (!unfilter(row[0], row + 1, prior, rowBytes)) return nullptr;
        rows[y] = row + 1;
        prior = row + 1;
    }
    return imageFromPngRows(rows.get(), width, height, layout.colorType, layout.bitDepth);
}

// Files that the direct decoder takes: rows that libpng hands over as stored, in a regular file
// (whose image data can be read again from the start by libpng).
bool directlyDecodable(const PngLayout &layout, const char *path) {
    struct stat st;
    return layout.interlace == PNG_INTERLACE_NONE && !layout.transparency &&
           (layout.bitDepth == 8 || layout.bitDepth == 16) && layout.colorType != PNG_COLOR_TYPE_PALETTE &&
           stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The rest of an opened file through libpng's row reader.
vekImage *decodePngThroughLibpng(PngReader &r) {
    const int width = static_cast<int>(png_get_image_width(r.png, r.info));
    const int height = static_cast<int>(png_get_image_height(r.png, r.info));
    const std::size_t rowBytes = png_get_rowbytes(r.png, r.info);
    Buffer<unsigned char> data(allocArray<unsigned char>(rowBytes * height + 1, kReadPng));
    Buffer<png_bytep> rows(allocArray<png_bytep>(static_cast<std::size_t>(height) + 1, kReadPng));
    for (int y = 0; y < height; y++) rows[y] = data.get() + rowBytes * y;
    if (!pngDecodeStep(r.png, rows.get())) pngReadFailed(r, "Internal error: Error during read_image");
    return imageFromPngRows(rows.get(), width, height, png_get_color_type(r.png, r.info),
                            png_get_bit_depth(r.png, r.info));
}

// The reader: the direct decoder where it can, otherwise libpng. A file whose image data the direct
// decoder refuses is read again by libpng from the start, its header's warnings given once.
vekImage *readPng(const char *path) {
    {
        FilePtr fp;
        PngReader r;
        const PngLayout layout = openPng(path, fp, r);
        if (!directlyDecodable(layout, path)) return decodePngThroughLibpng(r);
        if (vekImage *img = decodePngDirect(path, fp, r, layout)) return img;
    }
    FilePtr fp;
    PngReader r;
    openPng(path, fp, r, PngHeaderWarnings::Given);
    return decodePngThroughLibpng(r);
}

} // namespace

vekImage *readPngDirect(const char *path) {
    FilePtr fp;
    PngReader r;
    const PngLayout layout = openPng(path, fp, r);
    return directlyDecodable(layout, path) ? decodePngDirect(path, fp, r, layout) : nullptr;
}

vekImage *readPngThroughLibpng(const char *path) {
    FilePtr fp;
    PngReader r;
    openPng(path, fp, r);
    return decodePngThroughLibpng(r);
}

namespace {

// libpng's write state, released on every path.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriter() = default;
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;
    ~PngWriter() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

bool pngInitIoStep(png_structp png, std::FILE *fp) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, fp);
    return true;
}

bool pngWriteHeaderStep(png_structp png, png_infop info, int width, int height, int bitDepth, int colorType) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth, colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    return true;
}

bool pngWriteImageStep(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_image(png, rows);
    return true;
}

bool pngWriteEndStep(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, nullptr);
    return true;
}

// Encodes the rows; they stay the caller's.
void writePng(const char *path, png_bytepp rows, int width, int height, int bitDepth, int colorType) {
    OutputFile fp(path);
    if (!fp) {
        vekError("Internal Error: File %s could not be opened for writing: %s", kWritePngAux, path,
                 systemReason(fp.error()));
    }
    PngWriter w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (w.png == nullptr) fatal(kWritePng, "Internal Error: png_create_write_struct failed");
    w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) fatal(kWritePng, "Internal Error: png_create_info_struct failed");
    // A step that fails on a stream whose write failed (libpng stops at its first short write) is
    // the file's failure, one that failed to allocate (errno, cleared before the steps) the
    // library's allocation error; any other is libpng's own.
    const auto stepFailed = [&](const char *what) {
        if (std::ferror(fp.get()) != 0) writeFailed(path, kWritePngAux, whyNotWritten(fp));
        if (errno == ENOMEM) fatal(kWritePng, "Cannot allocate memory space");
        fatal(kWritePng, what);
    };
    errno = 0;
    if (!pngInitIoStep(w.png, fp.get())) stepFailed("Internal Error: Error during init_io");
    if (!pngWriteHeaderStep(w.png, w.info, width, height, bitDepth, colorType)) {
        stepFailed("Internal Error: Error during writing header");
    }
    if (!pngWriteImageStep(w.png, rows)) stepFailed("Internal Error: Error during writing bytes");
    if (!pngWriteEndStep(w.png)) stepFailed("Internal Error: Error during end of write");
    commitWritten(fp, true, path, kWritePngAux);
}

// Rows of one contiguous block, as the writers fill them.
struct RowBlock {
    Buffer<unsigned char> data;
    Buffer<png_bytep> rows;
    RowBlock(int width, int height, int bytesPerPixel, const char *fn)
        : data(allocArray<unsigned char>(static_cast<std::size_t>(width) * height * bytesPerPixel + 1, fn)),
          rows(allocArray<png_bytep>(static_cast<std::size_t>(height) + 1, fn)) {
        for (int y = 0; y < height; y++) rows[y] = data.get() + static_cast<std::size_t>(y) * width * bytesPerPixel;
    }
};

// The depth of the YCbCr values that a colour PNG of bitDepth bits converts from: 12-bit images
// (from 10-bit PPM files) keep their own scale instead of being read as 16-bit values.
int ycbcrDepthFor(const vekImage *img, int bitDepth) { return vekImageDepth(img) == 12 ? 12 : bitDepth; }

void putSample(unsigned char *s, int value, int bytes) {
    if (bytes == 2) {
        s[0] = static_cast<unsigned char>(value >> 8);
        s[1] = static_cast<unsigned char>(value);
    } else {
        s[0] = static_cast<unsigned char>(value);
    }
}

// Writes slice 0 of img with the alpha samples of alphaAt(p) when hasAlpha; colour through
// BT.2020 at the PNG's depth.
template <typename AlphaAt>
void writeImagePng(const vekImage *img, const char *path, bool hasAlpha, AlphaAt &&alphaAt, int alphaLo, int alphaHi,
                   const char *fn) {
    const int bitDepth = vekImageDepth(img) <= 8 ? 8 : 16;
    const int bytes = bitDepth / 8;
    const bool colour = vekIsColorImage(img);
    const int colorType = colour ? (hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB)
                                 : (hasAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY);
    const int channels = (colour ? 3 : 1) + (hasAlpha ? 1 : 0);
    const int width = img->xsize, height = img->ysize;
    const long slice = static_cast<long>(width) * height;
    if (!colour) {
        int lo, hi;
        rangeOf(img->val, slice, lo, hi);
        warnIfOutOfRange(fn, lo, hi, bitDepth);
    }
    if (hasAlpha) warnIfOutOfRange(fn, alphaLo, alphaHi, bitDepth);
    const RgbFromBt2020 toRgb(colour ? ycbcrDepthFor(img, bitDepth) : bitDepth, bitDepth);
    RowBlock block(width, height, channels * bytes, fn);
    unsigned char *data = block.data.get();
    const int nt = threadsFor(kColourCost * slice);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < slice; p++) {
        unsigned char *px = data + p * channels * bytes;
        if (colour) {
            int rgb[3];
            toRgb(img->val[p], img->Cb[p], img->Cr[p], rgb[0], rgb[1], rgb[2]);
            for (int c = 0; c < 3; c++) putSample(px + c * bytes, rgb[c], bytes);
        } else {
            putSample(px, img->val[p], bytes);
        }
        if (hasAlpha) putSample(px + (channels - 1) * bytes, alphaAt(p), bytes);
    }
    writePng(path, block.rows.get(), width, height, bitDepth, colorType);
}

// ---- JPEG ----------------------------------------------------------------------------------------

// libjpeg's standard error manager with its exit replaced by a long jump back to the running step,
// so that the library reports the failure (with libjpeg's message) after releasing libjpeg's state.
struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    void (*emitMessage)(j_common_ptr, int) = nullptr;  // libjpeg's own
    bool quiet = false; // messages dropped (a decoder whose messages another one gives)
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

// libjpeg meets the end of a truncated file with a warning and pads the missing rows with grey. A
// file that ends early is refused instead, as soon as the decoder runs out of data: the rows that
// were there are all a lying header can cost. Its entropy decoder reads ahead, so the end of the
// data and of the file cannot be told apart without the end marker: a file that lacks it is
// refused too.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    if (level < 0 && err->pub.msg_code == JWRN_JPEG_EOF) jpegErrorExit(cinfo);
    if (!err->quiet) err->emitMessage(cinfo, level);
}

// libjpeg's error, or the library's allocation error where libjpeg's memory manager could not
// allocate ("Insufficient memory (case n)").
[[noreturn]] void jpegFail(j_common_ptr cinfo, const char *fn) {
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) fatal(fn, "Cannot allocate memory space");
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    vekError("%s", fn, message);
}

struct JpegDecoder {
    jpeg_decompress_struct cinfo;
    JpegError err;
    JpegDecoder() {
        std::memset(&cinfo, 0, sizeof cinfo);
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = jpegErrorExit;
        err.emitMessage = err.pub.emit_message;
        err.pub.emit_message = jpegEmitMessage;
    }
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;
    ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
};

bool jpegHeaderStep(JpegDecoder *d, std::FILE *fp) {
    if (setjmp(d->err.jump)) return false;
    jpeg_create_decompress(&d->cinfo);
    jpeg_stdio_src(&d->cinfo, fp);
    jpeg_read_header(&d->cinfo, TRUE);
    return true;
}

bool jpegStartStep(JpegDecoder *d) {
    if (setjmp(d->err.jump)) return false;
    jpeg_start_decompress(&d->cinfo);
    return true;
}

bool jpegReadRowsStep(JpegDecoder *d, JSAMPARRAY rows, int count) {
    if (setjmp(d->err.jump)) return false;
    int done = 0;
    while (done < count) done += static_cast<int>(jpeg_read_scanlines(&d->cinfo, rows + done, count - done));
    return true;
}

// Decodes the `height` rows of `stride` samples into a new buffer that grows geometrically with the
// rows actually decoded (realloc moves large blocks by remapping, not copying). A stream that
// fails, or ends early, stops before the buffer reaches the size its header claims.
Buffer<JSAMPLE> decodeJpegRows(JpegDecoder *d, std::size_t stride, int height) {
    constexpr std::size_t kFirstBytes = std::size_t{1} << 20;
    constexpr int kBatch = 16;
    std::size_t capacity = std::clamp<std::size_t>(kFirstBytes / std::max<std::size_t>(stride, 1), 1, height);
    Buffer<JSAMPLE> data(allocArray<JSAMPLE>(stride * capacity + 1, kReadJpeg));
    int done = 0;
    while (done < height) {
        if (static_cast<std::size_t>(done) == capacity) {
            capacity = std::min<std::size_t>(height, capacity * 2);
            auto *grown = static_cast<JSAMPLE *>(std::realloc(data.get(), stride * capacity + 1));
            if (grown == nullptr) fatal(kReadJpeg, "Cannot allocate memory space");
            data.release();
            data.reset(grown);
        }
        JSAMPROW rows[kBatch];
        const int count = static_cast<int>(std::min(capacity - done, std::size_t{kBatch}));
        for (int i = 0; i < count; i++) rows[i] = data.get() + stride * (done + i);
        if (!jpegReadRowsStep(d, rows, count)) jpegFail(reinterpret_cast<j_common_ptr>(&d->cinfo), kReadJpeg);
        done += count;
    }
    return data;
}

// The values of a greyscale file, widened from libjpeg's 8-bit rows. They grow geometrically with
// the rows decoded, as the samples of colour files do, so a truncated file costs only its rows; the
// rows are faulted in a stretch at a time, in one call each, before they are written.
class GreyValues {
public:
    GreyValues(std::size_t width, int height) : width_(width), height_(static_cast<std::size_t>(height)) {
        constexpr std::size_t kFirstBytes = std::size_t{1} << 20;
        capacity_ = std::clamp<std::size_t>(kFirstBytes / (sizeof(int) * std::max<std::size_t>(width, 1)), 1, height_);
        values_.reset(allocUninitializedArray<int>(width_ * capacity_ + 1, kReadJpeg));
    }

    // Room for the rows below `rows`; false when memory runs out.
    bool reserve(std::size_t rows) noexcept {
        if (rows <= capacity_) return true;
        std::size_t capacity = capacity_;
        while (capacity < rows) capacity = std::min(height_, capacity * 2);
        auto *grown = static_cast<int *>(std::realloc(values_.get(), sizeof(int) * (width_ * capacity + 1)));
        if (grown == nullptr) return false;
        values_.release();
        values_.reset(grown);
        capacity_ = capacity;
        return true;
    }

    // Faults in up to `bytes` more of the reserved rows past those already faulted in; false when
    // there are none left.
    bool populateAhead(std::size_t bytes) noexcept {
        const std::size_t end = sizeof(int) * width_ * capacity_;
        if (populated_ >= end) return false;
        const std::size_t n = std::min(bytes, end - populated_);
        populateForWriting(reinterpret_cast<char *>(values_.get()) + populated_, n);
        populated_ += n;
        return true;
    }

    // Rows y .. y + count - 1 (reserved) from `count` rows of samples.
    void widen(const JSAMPLE *__restrict in, std::size_t y, std::size_t count) noexcept {
        const std::size_t first = width_ * y, n = width_ * count;
        const std::size_t end = sizeof(int) * (first + n);
        if (end > populated_) {
            const std::size_t from = std::max(populated_, sizeof(int) * first);
            populateForWriting(reinterpret_cast<char *>(values_.get()) + from, end - from);
            populated_ = end;
        }
        int *__restrict out = values_.get() + first;
        for (std::size_t i = 0; i < n; i++) out[i] = in[i];
    }

    Buffer<int> take() noexcept { return std::move(values_); }

private:
    std::size_t width_, height_, capacity_ = 0, populated_ = 0;
    Buffer<int> values_;
};

// libjpeg's stdio source over a file descriptor read at an offset of its own (pread), so that
// several decoders can read one open file at once; same buffer size, same end-of-file behaviour (an
// empty file is an error, a file that ends early a warning and a made-up end marker).
struct JpegFileSource {
    jpeg_source_mgr pub;
    int fd = -1;
    off_t offset = 0;
    bool startOfFile = true;
    JOCTET buffer[4096];
};

void fileSourceInit(j_decompress_ptr cinfo) { reinterpret_cast<JpegFileSource *>(cinfo->src)->startOfFile = true; }

boolean fileSourceFill(j_decompress_ptr cinfo) {
    auto *src = reinterpret_cast<JpegFileSource *>(cinfo->src);
    ssize_t n;
    do {
        n = pread(src->fd, src->buffer, sizeof src->buffer, src->offset);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        n = 2;
    } else {
        src->offset += n;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
    src->startOfFile = false;
    return TRUE;
}

void fileSourceSkip(j_decompress_ptr cinfo, long count) {
    auto *src = reinterpret_cast<JpegFileSource *>(cinfo->src);
    if (count <= 0) return;
    while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
        count -= static_cast<long>(src->pub.bytes_in_buffer);
        fileSourceFill(cinfo);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void fileSourceTerm(j_decompress_ptr) {}

// A decoder of its own over the file that `fd` reads, up to the start of decompression; its
// messages are dropped.
struct BandDecoder {
    JpegDecoder d;
    JpegFileSource src;
};

bool bandStartStep(BandDecoder *b, int fd) {
    b->d.err.quiet = true;
    if (setjmp(b->d.err.jump)) return false;
    jpeg_create_decompress(&b->d.cinfo);
    b->src.fd = fd;
    b->src.pub.init_source = fileSourceInit;
    b->src.pub.fill_input_buffer = fileSourceFill;
    b->src.pub.skip_input_data = fileSourceSkip;
    b->src.pub.resync_to_restart = jpeg_resync_to_restart;
    b->src.pub.term_source = fileSourceTerm;
    b->src.pub.next_input_byte = nullptr;
    b->src.pub.bytes_in_buffer = 0; // the first read fills the buffer
    b->d.cinfo.src = &b->src.pub;
    jpeg_read_header(&b->d.cinfo, TRUE);
    jpeg_start_decompress(&b->d.cinfo);
    return true;
}

bool jpegSkipRowsStep(JpegDecoder *d, int count) {
    if (setjmp(d->err.jump)) return false;
    int done = 0;
    while (done < count) done += static_cast<int>(jpeg_skip_scanlines(&d->cinfo, static_cast<JDIMENSION>(count - done)));
    return true;
}

void widenSamples(const JSAMPLE *__restrict in, int *__restrict out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; i++) out[i] = in[i];
}

// How decoding a greyscale file ended; a failure names the batch of rows it happened at, so that
// two threads report what one thread would have met first.
struct GreyOutcome {
    static constexpr int kNone = INT_MAX;
    int decodeFailedAt = kNone; // libjpeg's error, left in its error manager
    int outOfMemoryAt = kNone;
};

constexpr int kGreyBatch = 16; // rows that libjpeg decodes per call

// Batch b of the rows of a greyscale file decoded into `samples`.
bool readGreyBatch(JpegDecoder *d, JSAMPLE *samples, std::size_t width, int height, int b) {
    JSAMPROW rows[kGreyBatch];
    const int count = std::min(kGreyBatch, height - b * kGreyBatch);
    for (int i = 0; i < count; i++) rows[i] = samples + width * i;
    return jpegReadRowsStep(d, rows, count);
}

// The rows of a greyscale file, each batch widened as soon as it is decoded, from a batch buffer
// that stays in cache.
void decodeGreyOnOneThread(JpegDecoder *d, GreyValues &values, JSAMPLE *batch, std::size_t width, int height,
                           GreyOutcome &outcome) noexcept {
    for (int b = 0, y = 0; y < height; b++, y += kGreyBatch) {
        if (!readGreyBatch(d, batch, width, height, b)) {
            outcome.decodeFailedAt = b;
            return;
        }
        const int count = std::min(kGreyBatch, height - y);
        if (!values.reserve(static_cast<std::size_t>(y + count))) {
            outcome.outOfMemoryAt = b;
            return;
        }
        values.widen(batch, static_cast<std::size_t>(y), static_cast<std::size_t>(count));
    }
}

// The rows of a greyscale file on two threads: libjpeg decodes batches into a ring of batch buffers
// on one, while the other widens them into the values and, whenever it has caught up, faults in the
// values ahead. The faults of the 4-byte values cost about half of what decoding does; here they
// leave the decoding thread. The threads block (not spin) when one waits for the other, so a busy
// machine loses no time slices to waiting. Values, messages and failures are those of one thread.
void decodeGreyOnTwoThreads(JpegDecoder *d, GreyValues &values, JSAMPLE *ring, int slots, std::size_t width,
                            int height, GreyOutcome &outcome) noexcept {
    constexpr std::size_t kAhead = std::size_t{1} << 18; // bytes faulted in between two looks at the decoder
    const int batches = (height + kGreyBatch - 1) / kGreyBatch;
    const std::size_t slotSize = width * kGreyBatch;
    // Batches decoded and batches widened so far; -1 once that side has stopped on a failure.
    std::atomic<int> decoded{0}, widened{0};
#pragma omp parallel num_threads(2)
    {
        const bool decoder = omp_get_thread_num() == 0;
        if (omp_get_num_threads() < 2) {
            // No second thread to be had (a nested call): one thread does both.
            decodeGreyOnOneThread(d, values, ring, width, height, outcome);
        } else if (decoder) {
            for (int b = 0; b < batches; b++) {
                int done = widened.load(std::memory_order_acquire);
                while (done != -1 && b - done >= slots) {
                    widened.wait(done, std::memory_order_acquire);
                    done = widened.load(std::memory_order_acquire);
                }
                if (done == -1) break;
                const bool ok = readGreyBatch(d, ring + slotSize * (b % slots), width, height, b);
                if (!ok) outcome.decodeFailedAt = b;
                decoded.store(ok ? b + 1 : -1, std::memory_order_release);
                decoded.notify_one();
                if (!ok) break;
            }
        } else {
            // The ring's pages, but the first two that the decoder fills at once, faulted in here.
            if (slots > 2) populateForWriting(ring + 2 * slotSize, (slots - 2) * slotSize);
            for (int b = 0; b < batches; b++) {
                int ready = decoded.load(std::memory_order_acquire);
                while (ready != -1 && ready <= b) {
                    if (!values.populateAhead(kAhead)) decoded.wait(ready, std::memory_order_acquire);
                    ready = decoded.load(std::memory_order_acquire);
                }
                if (ready == -1) break;
                const int y = b * kGreyBatch, count = std::min(kGreyBatch, height - y);
                const bool ok = values.reserve(static_cast<std::size_t>(y + count));
                if (ok) {
                    values.widen(ring + slotSize * (b % slots), static_cast<std::size_t>(y),
                                 static_cast<std::size_t>(count));
                } else {
                    outcome.outOfMemoryAt = b;
                }
                widened.store(ok ? b + 1 : -1, std::memory_order_release);
                widened.notify_one();
                if (!ok) break;
            }
        }
    }
}

bool jpegFinishStep(JpegDecoder *d) {
    if (setjmp(d->err.jump)) return false;
    jpeg_finish_decompress(&d->cinfo);
    return true;
}

// Band k of `bands` starts at starts[k] (starts[bands] is the height). A band's decoder first skips
// the rows above it, which costs about kSkipCost of what decoding, widening and faulting them in
// costs; bands shrink down the image so that all end about together: with p = 1 - kSkipCost, band k
// starts at (1 - p^k) / (1 - p^bands) of the height, rounded to the file's rows of blocks.
constexpr double kSkipCost = 0.45;
constexpr int kMaxBands = 3;

// The rows of a sequential Huffman-coded greyscale file in bands, one decoder per band, each on a
// thread of its own: a decoder skips the rows above its band (libjpeg still reads their codes, but
// neither transforms nor stores them) and widens its band into the values. The transforms and the
// faults of the values run in parallel; reading the codes of the whole file stays on the path of
// the last band's decoder, which reads the file as one decoder would, so that its messages and
// errors are the reader's (the other decoders' are dropped). Null when the file does not suit (or
// the values cannot be had at once): then nothing of its data has been read.
Buffer<int> decodeGreyInBands(JpegDecoder *d, int fd, std::size_t width, int height, int bands) {
    const jpeg_decompress_struct &c = d->cinfo;
    struct stat st;
    if (jpeg_has_multiple_scans(&d->cinfo) || c.arith_code || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int blockRows = std::max(1, c.max_v_samp_factor * c.min_DCT_scaled_size);
    int starts[kMaxBands + 1];
    bands = std::min({bands, kMaxBands, height / (2 * blockRows)});
    if (bands < 2) return nullptr;
    const double p = 1.0 - kSkipCost;
    for (int k = 0; k < bands; k++) {
        const double share = (1.0 - std::pow(p, k)) / (1.0 - std::pow(p, bands));
        starts[k] = static_cast<int>(std::lround(share * height / blockRows)) * blockRows;
    }
    starts[bands] = height;
    for (int k = 1; k < bands; k++) {
        if (starts[k] <= starts[k - 1] || starts[k] >= height) return nullptr;
    }
    const std::size_t pixels = width * static_cast<std::size_t>(height);
    Buffer<int> values(static_cast<int *>(std::malloc(sizeof(int) * pixels + sizeof(int))));
    Buffer<JSAMPLE> batches(static_cast<JSAMPLE *>(std::malloc(width * kGreyBatch * bands + 1)));
    std::unique_ptr<BandDecoder[]> others(new (std::nothrow) BandDecoder[bands - 1]);
    if (!values || !batches || !others) return nullptr;
    const auto decoderOf = [&](int k) { return k == 0 ? d : &others[k - 1].d; };
    // The last band's decoder speaks for all, from where the first one fell silent.
    const long warned = d->err.pub.num_warnings;
    d->err.quiet = true;
    bool failed[kMaxBands] = {};
    int *out = values.get();
#pragma omp parallel for schedule(static, 1) num_threads(bands)
    for (int k = 0; k < bands; k++) {
        JpegDecoder *dk = decoderOf(k);
        bool ok = k == 0 || bandStartStep(&others[k - 1], fd);
        if (ok && k == bands - 1) {
            dk->err.pub.num_warnings = warned;
            dk->err.quiet = false;
        }
        if (ok && k > 0) ok = jpegSkipRowsStep(dk, starts[k]);
        JSAMPLE *batch = batches.get() + width * kGreyBatch * static_cast<std::size_t>(k);
        JSAMPROW rows[kGreyBatch];
        for (int i = 0; i < kGreyBatch; i++) rows[i] = batch + width * static_cast<std::size_t>(i);
        for (int y = starts[k]; ok && y < starts[k + 1]; y += kGreyBatch) {
            const int count = std::min(kGreyBatch, starts[k + 1] - y);
            ok = jpegReadRowsStep(dk, rows, count);
            if (!ok) break;
            int *to = out + width * static_cast<std::size_t>(y);
            populateForWriting(to, sizeof(int) * width * static_cast<std::size_t>(count));
            widenSamples(batch, to, width * static_cast<std::size_t>(count));
        }
        if (ok && k == bands - 1) ok = jpegFinishStep(dk);
        failed[k] = !ok;
    }
    // Every decoder reads a beginning of what the last one reads, so the last one meets every fault
    // in the file that another one meets; another one failing alone has run out of memory.
    for (int k = bands - 1; k >= 0; k--) {
        if (failed[k]) jpegFail(reinterpret_cast<j_common_ptr>(&decoderOf(k)->cinfo), kReadJpeg);
    }
    return values;
}

// The values of a greyscale file, decoded on up to `threads` threads, and the rest of the file read
// to its end; libjpeg's failures and running out of memory end the call as the library's errors.
// `fd` is the descriptor of the file `d` reads.
Buffer<int> decodeJpegGrey(JpegDecoder *d, int fd, int width, int height, int threads) {
    const auto w = static_cast<std::size_t>(width);
    // Bands cost more than one thread's work: not where a nested team would run them one by one.
    if (threads > 1 && omp_get_active_level() < omp_get_max_active_levels()) {
        Buffer<int> values = decodeGreyInBands(d, fd, w, height, threads);
        if (values) return values;
    }
    // The ring holds about 4 MiB of samples, some 15 ms of decoding: the decoder goes on while the
    // widening thread waits for a core on a busy machine.
    constexpr std::size_t kRingBytes = std::size_t{4} << 20;
    const std::size_t slotBytes = std::max<std::size_t>(w * kGreyBatch, 1);
    const int batchCount = (height + kGreyBatch - 1) / kGreyBatch;
    const int slots = threads > 1 && batchCount > 1
                          ? std::min(batchCount, static_cast<int>(std::clamp<std::size_t>(kRingBytes / slotBytes, 4, 256)))
                          : 1;
    GreyValues values(w, height);
    Buffer<JSAMPLE> ring(allocUninitializedArray<JSAMPLE>(slotBytes * slots + 1, kReadJpeg));
    GreyOutcome outcome;
    if (slots > 1) {
        decodeGreyOnTwoThreads(d, values, ring.get(), slots, w, height, outcome);
    } else {
        decodeGreyOnOneThread(d, values, ring.get(), w, height, outcome);
    }
    // One thread decodes a batch before it makes room for it.
    if (outcome.decodeFailedAt <= outcome.outOfMemoryAt && outcome.decodeFailedAt != GreyOutcome::kNone) {
        jpegFail(reinterpret_cast<j_common_ptr>(&d->cinfo), kReadJpeg);
    }
    if (outcome.outOfMemoryAt != GreyOutcome::kNone) fatal(kReadJpeg, "Cannot allocate memory space");
    if (!jpegFinishStep(d)) jpegFail(reinterpret_cast<j_common_ptr>(&d->cinfo), kReadJpeg);
    return values.take();
}


// A Huffman-coded scan spends at least one bit on every MCU, so a header whose MCU count exceeds
// eight per byte of the file describes data that is not there. Arithmetic coding can go below one
// bit per MCU and is checked against the image record's size only.
bool jpegSizeFits(const jpeg_decompress_struct &c, long long fileBytes) {
    const long long w = c.image_width, h = c.image_height;
    if (headerVoxelCount(w, h, 1) < 0) return false;
    if (c.arith_code) return true;
    const long long mcuW = 8LL * std::max(c.max_h_samp_factor, 1), mcuH = 8LL * std::max(c.max_v_samp_factor, 1);
    const long long mcus = ((w + mcuW - 1) / mcuW) * ((h + mcuH - 1) / mcuH);
    return mcus <= 8 * fileBytes;
}

struct JpegEncoder {
    jpeg_compress_struct cinfo;
    JpegError err;
    JpegEncoder() {
        std::memset(&cinfo, 0, sizeof cinfo);
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = jpegErrorExit;
    }
    JpegEncoder(const JpegEncoder &) = delete;
    JpegEncoder &operator=(const JpegEncoder &) = delete;
    ~JpegEncoder() { jpeg_destroy_compress(&cinfo); }
};

bool jpegCreateStep(JpegEncoder *e) {
    if (setjmp(e->err.jump)) return false;
    jpeg_create_compress(&e->cinfo);
    return true;
}

bool jpegSetupStep(JpegEncoder *e, std::FILE *fp, int width, int height, bool colour) {
    if (setjmp(e->err.jump)) return false;
    jpeg_stdio_dest(&e->cinfo, fp);
    e->cinfo.image_width = static_cast<JDIMENSION>(width);
    e->cinfo.image_height = static_cast<JDIMENSION>(height);
    e->cinfo.input_components = colour ? 3 : 1;
    e->cinfo.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&e->cinfo);
    jpeg_set_quality(&e->cinfo, 100, TRUE);
    jpeg_start_compress(&e->cinfo, TRUE);
    return true;
}

bool jpegWriteRowsStep(JpegEncoder *e, JSAMPARRAY rows, int count) {
    if (setjmp(e->err.jump)) return false;
    int done = 0;
    while (done < count) done += static_cast<int>(jpeg_write_scanlines(&e->cinfo, rows + done, count - done));
    return true;
}

bool jpegFinishCompressStep(JpegEncoder *e) {
    if (setjmp(e->err.jump)) return false;
    jpeg_finish_compress(&e->cinfo);
    return true;
}

// f(i) for every i below count, split among the workers when there are enough pixels.
template <typename F>
void forPixels(long count, F &&f) {
    const int nt = threadsFor(kColourCost * count);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < count; i++) f(i);
}

} // namespace

vekImage *readJpeg(const char *path, int greyThreads) {
    FilePtr fp = openReadStream(path, kReadJpeg);
    if (!fp) {
        std::printf("[readImageJPEG] can't open %s\n", path);
        return nullptr;
    }
    JpegDecoder d;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&d.cinfo);
    if (!jpegHeaderStep(&d, fp.get())) jpegFail(common, kReadJpeg);
    if (!jpegSizeFits(d.cinfo, fileSize(path))) fatal(kReadJpeg, "Reading error");
    if (!jpegStartStep(&d)) jpegFail(common, kReadJpeg);
    const jpeg_decompress_struct &c = d.cinfo;
    const J_COLOR_SPACE space = c.out_color_space;
    if (space != JCS_GRAYSCALE && space != JCS_RGB && space != JCS_YCbCr && space != JCS_CMYK && space != JCS_YCCK) {
        fatal(kReadJpeg, "Unkwon color space");
    }
    if (space == JCS_YCCK) vekWarning("Image is Y/Cb/Cr/K color space. The channel K is ignored", kReadJpeg);
    const int width = static_cast<int>(c.output_width), height = static_cast<int>(c.output_height);
    const int comps = c.output_components;
    const int maxval = (1 << c.data_precision) - 1;
    const bool adobeInverted = c.saw_Adobe_marker;
    if (space == JCS_GRAYSCALE) {
        const long long work = kColourCost * static_cast<long long>(width) * height;
        const int threads = greyThreads > 0 ? teamOf(greyThreads) : threadsFor(work);
        Buffer<int> val = decodeJpegGrey(&d, fileno(fp.get()), width, height, threads);
        vekImage *img = vekCreateImageFromBuffer(width, height, 1, val.get());
        val.release();
        return img;
    }
    // libjpeg decodes the whole image on this thread, then one team of workers maps it. Workers that
    // waited on the decoder batch by batch would spin on a busy machine; the decoded buffer costs
    // fewer pages than the planes it fills. The buffer grows with the rows decoded and the image is
    // made once they are all there, so that a truncated file never costs the image its header
    // promises.
    Buffer<JSAMPLE> data = decodeJpegRows(&d, static_cast<std::size_t>(width) * comps, height);
    ImagePtr img(newDecodedImage(width, height, true, false, kReadJpeg));
    vekImage *out = img.get();
    const StudioSwingFromRgb toYCbCr(maxval);
    // Maps `count` decoded pixels starting at voxel `base`.
    const auto convert = [&, out](const JSAMPLE *in, long base, long count) {
        switch (space) {
        case JCS_RGB:
            toYCbCr.rows(in, count, out->val + base, out->Cb + base, out->Cr + base);
            break;
        case JCS_CMYK:
            // Adobe's files store the inks inverted (0 is full ink); others store them as they are.
            for (long i = 0; i < count; i++) {
                const JSAMPLE *s = in + 4 * i;
                int rgb[3];
                const int k = adobeInverted ? s[3] : maxval - s[3];
                for (int j = 0; j < 3; j++) rgb[j] = (adobeInverted ? s[j] : maxval - s[j]) * k / maxval;
                int y, cb, cr;
                toYCbCr(rgb[0], rgb[1], rgb[2], y, cb, cr);
                out->val[base + i] = y;
                out->Cb[base + i] = static_cast<unsigned short>(cb);
                out->Cr[base + i] = static_cast<unsigned short>(cr);
            }
            break;
        default: // YCbCr, and YCCK without its K
            for (long i = 0; i < count; i++) {
                const JSAMPLE *s = in + static_cast<long>(comps) * i;
                out->val[base + i] = s[0];
                out->Cb[base + i] = s[1];
                out->Cr[base + i] = s[2];
            }
            break;
        }
    };
    constexpr long kChunk = 1L << 14;
    const long pixels = static_cast<long>(width) * height;
    const long chunks = (pixels + kChunk - 1) / kChunk;
    const JSAMPLE *in = data.get();
    const int nt = threadsFor(kColourCost * pixels);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long k = 0; k < chunks; k++) {
        const long i = k * kChunk;
        convert(in + static_cast<long>(comps) * i, i, std::min(kChunk, pixels - i));
    }
    if (!jpegFinishStep(&d)) jpegFail(common, kReadJpeg);
    return img.release();
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// ---- PNG ---------------------------------------------------------------------------------------------

unsigned char **vekReadPngImageAux(const char *path, struct png_struct_def **png, struct png_info_def **info) {
    FilePtr fp;
    PngReader r;
    openPng(path, fp, r);
    const int height = static_cast<int>(png_get_image_height(r.png, r.info));
    const std::size_t rowBytes = png_get_rowbytes(r.png, r.info);
    struct RowsDeleter {
        int height;
        void operator()(png_bytepp rows) const noexcept {
            for (int y = 0; y < height; y++) std::free(rows[y]);
            std::free(rows);
        }
    };
    std::unique_ptr<png_bytep[], RowsDeleter> rows(allocArray<png_bytep>(static_cast<std::size_t>(height) + 1, kReadPngAux),
                                                   RowsDeleter{height});
    for (int y = 0; y < height; y++) rows[y] = allocArray<unsigned char>(rowBytes + 1, kReadPngAux);
    if (!pngDecodeStep(r.png, rows.get())) pngReadFailed(r, "Internal error: Error during read_image");
    // The structures outlive the reader that notes their failed allocations: from here on they
    // allocate through libpng's defaults.
    png_set_mem_fn(r.png, nullptr, nullptr, nullptr);
    *png = r.png;
    *info = r.info;
    r.png = nullptr;
    r.info = nullptr;
    return rows.release();
}

vekImage *vekReadImagePNG(const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, kReadPng, format);
    return readPng(path.text);
}

void vekWriteImagePNG(const vekImage *img, const char *format, ...) {
    requireImage(img, "vekWriteImagePNG", "Image");
    PathBuffer path;
    VEK_FORMAT_PATH(path, kWritePng, format);
    const bool hasAlpha = img->alpha != nullptr;
    int lo = 0, hi = 0;
    if (hasAlpha) rangeOf(img->alpha, static_cast<long>(img->xsize) * img->ysize, lo, hi);
    const unsigned short *alpha = img->alpha;
    writeImagePng(img, path.text, hasAlpha, [alpha](long p) { return static_cast<int>(alpha[p]); }, lo, hi, kWritePng);
}

void vekWriteImagePNGWithAlpha(const vekImage *img, const vekImage *alpha, const char *format, ...) {
    constexpr const char *fn = "vekWriteImagePNGWithAlpha";
    requireImage(img, fn);
    requireImage(alpha, fn, "Alpha Image");
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    vekVerifyImageDomains(img, alpha, fn);
    int lo, hi;
    rangeOf(alpha->val, static_cast<long>(img->xsize) * img->ysize, lo, hi);
    const int *a = alpha->val;
    writeImagePng(img, path.text, true, [a](long p) { return a[p]; }, lo, hi, fn);
}

void vekWritePngImageAux(const char *path, unsigned char **rows, int width, int height, int bit_depth,
                         int color_type) {
    struct RowsDeleter {
        int height;
        void operator()(unsigned char **r) const noexcept {
            for (int y = 0; y < height; y++) std::free(r[y]);
            std::free(r);
        }
    };
    std::unique_ptr<unsigned char *[], RowsDeleter> owned(rows, RowsDeleter{std::max(height, 0)});
    writePng(path, rows, width, height, bit_depth, color_type);
}

// ---- JPEG ----------------------------------------------------------------------------------------------

vekImage *vekReadImageJPEG(const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, kReadJpeg, format);
    return readJpeg(path.text, 0);
}

void vekWriteImageJPEG(const vekImage *img, const char *format, ...) {
    requireImage(img, "vekWriteImageJPEG", "Image");
    PathBuffer path;
    VEK_FORMAT_PATH(path, kWriteJpeg, format);
    const bool colour = vekIsColorImage(img);
    const int width = img->xsize, height = img->ysize;
    const long slice = static_cast<long>(width) * height;
    int lo, hi;
    rangeOf(img->val, slice, lo, hi);
    if (colour) {
        int cbLo, cbHi, crLo, crHi;
        rangeOf(img->Cb, slice, cbLo, cbHi);
        rangeOf(img->Cr, slice, crLo, crHi);
        lo = std::min({lo, cbLo, crLo});
        hi = std::max({hi, cbHi, crHi});
        if (lo <= hi && (lo < 0 || hi > 255)) {
            vekWarning("Values from %d to %d do not fit 8-bit samples: their colours are clamped", kWriteJpeg, lo, hi);
        }
    } else {
        warnIfOutOfRange(kWriteJpeg, lo, hi, 8);
    }
    JpegEncoder e;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&e.cinfo);
    if (!jpegCreateStep(&e)) jpegFail(common, kWriteJpeg);
    OutputFile fp(path.text);
    if (!fp) {
        std::fprintf(stderr, "can't open %s: %s\n", path.text, systemReason(fp.error()));
        exitProcess(kWriteJpeg, 1);
    }
    if (!jpegSetupStep(&e, fp.get(), width, height, colour)) jpegFail(common, kWriteJpeg);
    // The samples are made by one team of workers, then libjpeg encodes them on this thread.
    const int comps = colour ? 3 : 1;
    const std::size_t stride = static_cast<std::size_t>(width) * comps;
    Buffer<JSAMPLE> data(allocArray<JSAMPLE>(stride * height + 1, kWriteJpeg));
    Buffer<JSAMPROW> rows(allocArray<JSAMPROW>(static_cast<std::size_t>(height) + 1, kWriteJpeg));
    for (int y = 0; y < height; y++) rows[y] = data.get() + stride * y;
    JSAMPLE *samples = data.get();
    if (colour) {
        forPixels(slice, [&](long p) {
            const vekColor rgb = vekYCbCrtoRGB(vekRGBColor(img->val[p], img->Cb[p], img->Cr[p]), 255);
            for (int k = 0; k < 3; k++) samples[3 * p + k] = static_cast<JSAMPLE>(rgb.val[k]);
        });
    } else {
        forPixels(slice, [&](long p) { samples[p] = static_cast<JSAMPLE>(img->val[p]); });
    }
    // libjpeg stops at its first short write: a step failing on a stream whose write failed is the
    // file's failure, any other libjpeg's own.
    const auto stepFailed = [&] {
        if (std::ferror(fp.get()) != 0) writeFailed(path.text, kWriteJpeg, whyNotWritten(fp));
        jpegFail(common, kWriteJpeg);
    };
    if (!jpegWriteRowsStep(&e, rows.get(), height)) stepFailed();
    if (!jpegFinishCompressStep(&e)) stepFailed();
    commitWritten(fp, true, path.text, kWriteJpeg);
}

void vekConvertRGBImagetoYCbCrImage(vekImage *img, int normalization_value) {
    requireImage(img, "vekConvertRGBImagetoYCbCrImage", "Image");
    if (!vekIsColorImage(img)) fatal("vekConvertRGBImagetoYCbCrImage", "Image is grayscale");
    const long n = img->n;
    const int nt = threadsFor(kColourCost * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++) {
        const vekColor c = vekRGBtoYCbCr(vekRGBColor(img->val[p], img->Cb[p], img->Cr[p]), normalization_value);
        img->val[p] = c.val[0];
        img->Cb[p] = static_cast<unsigned short>(c.val[1]);
        img->Cr[p] = static_cast<unsigned short>(c.val[2]);
    }
}

} // extern "C"
