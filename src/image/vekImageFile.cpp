#include "vekImageFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/detail/ascii.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/cancel.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/process.hpp"
#include "core/detail/recover.hpp"
#include "core/detail/strings.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/imagefile.hpp"
#include "image/detail/ycbcr.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekCompression.h"
#include "vekDialog.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vekNIfTI.h"
#include "vekPngJpeg.h"
#include "vekString.h"

namespace vek::detail {

void warnIfOutOfRange(const char *function, int lo, int hi, int bits) {
    const long long top = (1LL << bits) - 1;
    if (lo <= hi && (lo < 0 || hi > top)) {
        vekWarning("Values from %d to %d do not fit %d-bit samples: their low %d bits are written", function, lo,
                   hi, bits, bits);
    }
}

namespace {

using CharPtr = std::unique_ptr<char, FreeDeleter>;

// Values are converted and written, or read and widened, in blocks of this many elements, so that
// a large image needs no second buffer of its size.
constexpr long kBlock = 1 << 20;

// ---- Scene files ---------------------------------------------------------------------------

int sceneBits(int maximum) { return maximum < 256 ? 8 : (maximum < 65536 ? 16 : 32); }

// Subtracts a negative minimum from the caller's image, as the scene writers promise, and returns
// the maximum of the values to be written.
int shiftForScene(vekImage *img, const char *fn) {
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    if (img->n == 0 || mn >= 0) return mx;
    const long long range = static_cast<long long>(mx) - mn;
    if (range > INT_MAX) {
        vekError("Cannot write image values from %d to %d: their range does not fit in 32 bits", fn, mn, mx);
    }
    char text[200];
    std::snprintf(text, sizeof text, "Shifting image values from [%d,%d] to [%d,%d] on the original image\n", mn, mx, 0,
                  static_cast<int>(range));
    vekWarning("%s", fn, text);
    int *val = img->val;
    const long n = img->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++) val[p] -= mn;
    return static_cast<int>(range);
}

// Stores v little-endian in `bytes` bytes at out.
inline void putLittleEndian(unsigned char *out, std::uint32_t v, int bytes) {
    for (int b = 0; b < bytes; b++) out[b] = static_cast<unsigned char>(v >> (8 * b));
}

// Little-endian samples of `bits` bits, block by block, handed to sink(bytes, count); false as soon
// as the sink fails. The blocks are narrowed on the calling thread: the loop runs at memory speed,
// and between file writes a team of workers would only spin.
template <typename Sink>
bool writeSceneValues(const vekImage *img, int bits, Sink &&sink) {
    const long n = img->n;
    const int bytes = bits / 8;
    Buffer<unsigned char> block(allocArray<unsigned char>(static_cast<std::size_t>(std::min(n, kBlock)) * bytes + 1,
                                                          "vekWriteImage"));
    unsigned char *out = block.get();
    for (long start = 0; start < n; start += kBlock) {
        const long count = std::min(kBlock, n - start);
        const int *val = img->val + start;
        switch (bytes) {
        case 1:
            for (long i = 0; i < count; i++) out[i] = static_cast<unsigned char>(val[i]);
            break;
        case 2:
            for (long i = 0; i < count; i++) putLittleEndian(out + 2 * i, static_cast<std::uint32_t>(val[i]), 2);
            break;
        default:
            for (long i = 0; i < count; i++) putLittleEndian(out + 4 * i, static_cast<std::uint32_t>(val[i]), 4);
            break;
        }
        if (!sink(out, static_cast<std::size_t>(count) * bytes)) return false;
    }
    return true;
}

// Widens `count` little-endian samples of `bytes` bytes (unsigned for 1 and 2, signed for 4).
void widenSceneValues(const unsigned char *in, long count, int bytes, int *val) {
    switch (bytes) {
    case 1:
        for (long i = 0; i < count; i++) val[i] = in[i];
        break;
    case 2:
        for (long i = 0; i < count; i++) val[i] = in[2 * i] | (in[2 * i + 1] << 8);
        break;
    default:
        for (long i = 0; i < count; i++) {
            const unsigned char *s = in + 4 * i;
            val[i] = static_cast<int>(static_cast<std::uint32_t>(s[0]) | (static_cast<std::uint32_t>(s[1]) << 8) |
                                      (static_cast<std::uint32_t>(s[2]) << 16) | (static_cast<std::uint32_t>(s[3]) << 24));
        }
        break;
    }
}

// Reads n samples block by block through read(buffer, count) -> elements read; returns how many
// were read before the data ended.
template <typename Read>
long readSceneValues(vekImage *img, int bytes, const char *fn, Read &&read) {
    const long n = img->n;
    Buffer<unsigned char> block(allocArray<unsigned char>(static_cast<std::size_t>(std::min(n, kBlock)) * bytes + 1, fn));
    long done = 0;
    while (done < n) {
        const long want = std::min(kBlock, n - done);
        const long got = read(block.get(), want);
        if (got > 0) widenSceneValues(block.get(), got, bytes, img->val + done);
        done += std::max(got, 0L);
        if (got < want) break;
    }
    return done;
}

// Parallel block I/O for plain scenes in regular files: every worker reads (or narrows and writes)
// its own blocks at their offsets, so copying from the page cache, widening and the first touch of
// the image's pages are shared among the workers. Failures are gathered and reported after the
// parallel region.

bool preadAll(int fd, unsigned char *buf, std::size_t size, long long offset) {
    while (size > 0) {
        const ssize_t got = pread(fd, buf, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

bool pwriteAll(int fd, const unsigned char *buf, std::size_t size, long long offset) {
    while (size > 0) {
        const ssize_t put = pwrite(fd, buf, size, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        buf += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

// Reads the samples that start at `offset` straight into img->val: each block's raw bytes land at
// the end of the block's own ints and are widened forward in place, which never overwrites a
// sample before it is read (a sample's bytes never lie before its int).
bool readSceneBlocks(int fd, long long offset, vekImage *img, int bytes) {
    // pread is a cancellation point, whose unwind may not leave the parallel region.
    const NoCancel noCancel;
    const long n = img->n;
    const long blocks = (n + kBlock - 1) / kBlock;
    bool ok = true;
    // A block is read from the file and widened: a few operations per voxel.
    const int nt = static_cast<int>(std::min<long>(threadsFor(4LL * n), blocks));
#pragma omp parallel for schedule(static) reduction(&& : ok) num_threads(nt) if (nt > 1)
    for (long k = 0; k < blocks; k++) {
        const long start = k * kBlock, count = std::min(kBlock, n - start);
        int *region = img->val + start;
        unsigned char *raw = reinterpret_cast<unsigned char *>(region) + static_cast<std::size_t>(4 - bytes) * count;
        if (preadAll(fd, raw, static_cast<std::size_t>(count) * bytes, offset + static_cast<long long>(start) * bytes)) {
            widenSceneValues(raw, count, bytes, region);
        } else {
            ok = false;
        }
    }
    return ok;
}

// Writes the samples at `offset`, each worker narrowing its blocks into its own buffer. False, with
// errno on the calling thread saying why (the first failure of any worker), when a block could not
// be written.
bool writeSceneBlocks(int fd, long long offset, const vekImage *img, int bytes) {
    // pwrite is a cancellation point, whose unwind may not leave the parallel region: a cancellation
    // waits for the next file.
    const NoCancel noCancel;
    const long n = img->n;
    const long blocks = (n + kBlock - 1) / kBlock;
    std::atomic<int> failure{0};
    // A block is narrowed and written to the file: a few operations per voxel.
    const int nt = static_cast<int>(std::min<long>(threadsFor(4LL * n), blocks));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        // Plain malloc: an allocation failure must not leave the parallel region as a fatal error.
        auto *buf = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(kBlock) * bytes));
        if (buf == nullptr) {
            int none = 0;
            failure.compare_exchange_strong(none, ENOMEM);
        }
#pragma omp for schedule(static)
        for (long k = 0; k < blocks; k++) {
            if (buf == nullptr || failure.load(std::memory_order_relaxed) != 0) continue;
            const long start = k * kBlock, count = std::min(kBlock, n - start);
            const int *val = img->val + start;
            for (long i = 0; i < count; i++) putLittleEndian(buf + i * bytes, static_cast<std::uint32_t>(val[i]), bytes);
            if (!pwriteAll(fd, buf, static_cast<std::size_t>(count) * bytes,
                           offset + static_cast<long long>(start) * bytes)) {
                int none = 0;
                failure.compare_exchange_strong(none, errno != 0 ? errno : EIO);
            }
        }
        std::free(buf);
    }
    if (failure.load() == 0) return true;
    errno = failure.load();
    return false;
}

bool isRegularFile(std::FILE *fp) {
    struct stat st;
    return fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
}

void skipRestOfLine(std::FILE *fp) {
    int c;
    while ((c = std::fgetc(fp)) != '\n' && c != EOF) {
    }
}

// ---- PNM files -------------------------------------------------------------------------------

struct PnmHeader {
    int xsize, ysize;
    long long maxval;
};

// Magic, comment lines right after it, sizes and maxval, then the rest of the maxval line.
PnmHeader readPnmHeader(std::FILE *fp, const char *magic, const char *fn) {
    char token[10];
    if (std::fscanf(fp, "%9s", token) != 1) fatal(fn, "Reading error");
    if (std::strcmp(token, magic) != 0) fatal(fn, "Invalid image type");
    if (std::fscanf(fp, " ") != 0) fatal(fn, "Reading error");
    vekSkipComments(fp);
    long long xsize, ysize, maxval;
    if (std::fscanf(fp, "%lld %lld", &xsize, &ysize) != 2) fatal(fn, "Reading error");
    if (std::fscanf(fp, "%lld", &maxval) != 1) fatal(fn, "Reading error");
    skipRestOfLine(fp);
    if (headerVoxelCount(xsize, ysize, 1) < 0) fatal(fn, "Reading error");
    return {static_cast<int>(xsize), static_cast<int>(ysize), maxval};
}

// An image of the header's size with the voxel size of every PNM image.
ImagePtr createPnmImage(const PnmHeader &h) {
    ImagePtr img(vekCreateImage(h.xsize, h.ysize, 1));
    img->dx = img->dy = 1.0f;
    img->dz = 0.0f;
    return img;
}

// Smallest integer i with 2^i >= v (v >= 1).
int ceilLog2(long long v) {
    int i = 0;
    while ((1LL << i) < v) i++;
    return i;
}

// ---- The external converter -------------------------------------------------------------------

// A private directory in TMPDIR (or /tmp) holding one temporary file and, for a conversion into a
// file, the converter's output; it is removed with all it holds when it goes out of scope, and, for
// the fatal errors of the call that made it, before the process ends (inConverterDir), so that no
// temporary survives a failure.
class ConverterDir {
  public:
    explicit ConverterDir(const char *name) {
        CharPtr dir(vekMakeTempDir("vek-convert-", nullptr, nullptr));
        dir_ = dir.get();
        file_ = dir_ + "/" + name;
    }
    ~ConverterDir() { remove(); }
    ConverterDir(const ConverterDir &) = delete;
    ConverterDir &operator=(const ConverterDir &) = delete;

    const char *file() const { return file_.c_str(); }
    // The converter's output for `target`: a file named with target's extension, from which
    // convert takes the format.
    const char *outputFor(const char *target) {
        output_ = dir_ + "/converted" + vekFileExt(target);
        return output_.c_str();
    }
    // Deletes the temporary file; a file that is already gone is no error.
    bool removeFile() const { return std::remove(file_.c_str()) == 0 || errno == ENOENT; }
    // Removes the directory with everything in it: besides the files named here, the converter may
    // have left others (one per frame of an animation, for a name it was asked to write once).
    // Nothing but this call and the converter writes there.
    void remove() noexcept {
        if (dir_.empty()) return;
        if (DIR *d = opendir(dir_.c_str())) {
            while (const dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    unlinkat(dirfd(d), e->d_name, 0);
                }
            }
            closedir(d);
        }
        rmdir(dir_.c_str());
        dir_.clear();
    }

  private:
    std::string dir_;
    std::string file_;
    std::string output_;
};

// Runs the part of a converter call that uses `tmp`. A fatal error raised in it on this thread
// (the call's own, or one of the writers and readers it calls) removes the directory first, then
// ends the process as that error does: the directory's destructor does not run when the process
// ends.
template <typename Work>
void inConverterDir(ConverterDir &tmp, Work &&work) {
    RecoveredFatal error;
    if (recoverFatal(std::forward<Work>(work), error)) return;
    tmp.remove();
    fatal(error.function.c_str(), error.message.c_str());
}

// A relative name beginning with '-' would be taken for an option.
std::string converterArgument(const char *path) { return path[0] == '-' ? std::string("./") + path : std::string(path); }

// Runs `convert source target`; true when it exits with status 0, or ends with a status that the
// host took (runProgram), and the target exists.
bool runConverter(const char *source, const char *target) {
    const std::string src = converterArgument(source);
    const std::string dst = converterArgument(target);
    const char *argv[] = {"convert", src.c_str(), dst.c_str(), nullptr};
    const int status = runProgram(argv);
    return (status == 0 || status == kStatusTaken) && vekFileExists(target);
}

// Runs `convert source` into tmp and writes what it made to `target`, as any writer by name does;
// false when convert fails or makes nothing. A target that cannot be opened or written stops under
// `function` with the system's reason, as any writer's: convert's own output stays in tmp, so a
// full disk or a file-size limit at the target is the library's write, not the converter's.
bool convertInto(const char *source, const char *target, const char *function, ConverterDir &tmp) {
    const char *converted = tmp.outputFor(target);
    if (!runConverter(source, converted)) return false;
    FilePtr in(vek::detail::openStream(converted, "rb"));
    if (!in || fileSize(converted) <= 0) return false;
    OutputFile out = openForWriting(target, function);
    char block[1 << 16];
    bool written = true;
    for (std::size_t n; written && (n = std::fread(block, 1, sizeof block, in.get())) > 0;) {
        written = std::fwrite(block, 1, n, out.get()) == n;
    }
    if (written && std::ferror(in.get()) != 0) fatal(function, "Command error");
    commitWritten(out, written, target, function);
    return true;
}

// Writes img as the converter's input in tmp (P6 for a colour image, P5 otherwise); its failure is
// the failure to write `target`, the file the input is for.
void writeConverterInput(const vekImage *img, const ConverterDir &tmp, const char *target) {
    const ShownAs shown(tmp.file(), target);
    if (vekIsColorImage(img)) {
        vekWriteImageP6(img, "%s", tmp.file());
    } else {
        vekWriteImageP5(img, "%s", tmp.file());
    }
}

// ---- Extensions -------------------------------------------------------------------------------

// Names whose writers store grey images only, in a format the converter does not write.
constexpr std::array<const char *, 3> kGreyOnlyNames = {".nii", ".nii.gz", ".hdr"};

bool extIn(const char *ext, std::initializer_list<const char *> list) {
    return std::any_of(list.begin(), list.end(), [ext](const char *e) { return std::strcmp(ext, e) == 0; });
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// ---- By extension ------------------------------------------------------------------------------

vekImage *vekReadImageByExt(const char *format, ...) {
    constexpr const char *fn = "vekReadImageByExt";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    if (!vekFileExists(path.text)) vekError("Image %s does not exist", fn, path.text);
    CharPtr ext(vekLowerString(vekFileExt(path.text)));
    const char *e = ext.get();
    // Every reader below formats its path again: the name goes in as an argument, never as the
    // format, so a '%' in it stays a '%'.
    if (std::strcmp(e, ".png") == 0) return vekReadImagePNG("%s", path.text);
    if (std::strcmp(e, ".pgm") == 0) {
        char token[10];
        bool p5;
        {
            FilePtr fp(vek::detail::openStream(path.text, "rb"));
            if (!fp || std::fscanf(fp.get(), "%9s", token) != 1) fatal(fn, "Reading Error");
            p5 = std::strcmp(token, "P5") == 0;
        }
        return p5 ? vekReadImageP5("%s", path.text) : vekReadImageP2("%s", path.text);
    }
    if (std::strcmp(e, ".ppm") == 0) return vekReadImageP6("%s", path.text);
    if (std::strcmp(e, ".scn") == 0) return vekReadImage("%s", path.text);
    if (extIn(e, {".zscn", ".scn.gz"})) return vekReadImageGZip("%s", path.text);
    if (extIn(e, {".jpg", ".jpeg"})) return vekReadImageJPEG("%s", path.text);
    if (extIn(e, {".tif", ".tiff"})) fatal(fn, "vek do not support (yet) tiff format");
    if (std::strcmp(e, ".hdr") == 0) return vekReadImageAnalyze("%s", path.text);
    if (extIn(e, {".nii", ".nii.gz"})) return vekReadImageNIfTI("%s", path.text);
    vekError("Invalid image format: \"%s\" - Try .scn, .zscn, .scn.gz, .pgm, .pgm, .png, .nii, .nii.gz, .hdr", fn, e);
}

void vekWriteImageByExt(vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageByExt";
    if (img == nullptr) {
        vekWarning("Image is NULL... Nothing to write", fn);
        return;
    }
    requireImage(img, fn);
    ShortPathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    // The converter route below knows neither NIfTI nor Analyze: it would leave a colour image under
    // such a name in another format (a PPM named .nii, a Radiance file named .hdr) and return as if
    // it had written it, so the name is refused before anything is made. In any letter case, as the
    // dispatch below lower-cases the extension; ".NII.GZ", whose extension is .GZ, names NIfTI too.
    if (vekIsColorImage(img) && std::any_of(kGreyOnlyNames.begin(), kGreyOnlyNames.end(), [&](const char *e) {
            return endsWithIgnoringCase(path.text, e);
        })) {
        vekError("Cannot write colour image %s: NIfTI and Analyze files are written from grey images only, and the "
                 "converter writes neither format",
                 fn, path.text);
    }
    {
        CharPtr parent(vekParentDir(path.text));
        if (!vekDirExists("%s", parent.get())) vekMakeDir(parent.get());
    }
    CharPtr ext(vekLowerString(vekFileExt(path.text)));
    const char *e = ext.get();
    if (std::strcmp(e, ".png") == 0) {
        vekWriteImagePNG(img, "%s", path.text);
    } else if (std::strcmp(e, ".scn") == 0) {
        vekWriteImage(img, "%s", path.text);
    } else if (extIn(e, {".scn.gz", ".zscn"})) {
        vekWriteImageGZip(img, "%s", path.text);
    } else if (std::strcmp(e, ".pgm") == 0) {
        if (vekMaximumValue(img) < 256) {
            vekWriteImageP5(img, "%s", path.text);
        } else {
            vekWriteImageP2(img, "%s", path.text);
        }
    } else if (std::strcmp(e, ".ppm") == 0) {
        vekWriteImageP6(img, "%s", path.text);
    } else if (vekIsColorImage(img)) {
        ConverterDir tmp("temp.ppm");
        inConverterDir(tmp, [&] {
            writeConverterInput(img, tmp, path.text);
            if (!convertInto(tmp.file(), path.text, fn, tmp)) fatal(fn, "Program convert failed or is not installed");
            if (!tmp.removeFile()) fatal(fn, "Cannot remore temp.ppm");
        });
    } else if (extIn(e, {".jpg", ".jpeg"})) {
        vekWriteImageJPEG(img, "%s", path.text);
    } else if (std::strcmp(e, ".hdr") == 0) {
        vekWriteImageAnalyze(img, "%s", path.text);
    } else if (extIn(e, {".tif", ".tiff"})) {
        fatal(fn, "vek do not support (yet) tiff format");
    } else if (std::strcmp(e, ".nii") == 0) {
        vekWriteImageNIfTI(img, "%s", path.text);
    } else if (std::strcmp(e, ".nii.gz") == 0) {
        vekWriteImageNIfTIGZip(img, "%s", path.text);
    } else {
        std::printf("Invalid image format: %s. Please select among the accepted ones: .scn, .zscn, .scn.gz, .ppm, "
                    ".pgm, .png, .nii, .hdr, .img\n",
                    e);
        exitProcess(fn, -1);
    }
}

char *vekImageExt(const vekImage *img) {
    requireImage(img, "vekImageExt");
    const char *ext = img->zsize > 1 ? ".scn" : (vekIsColorImage(img) ? ".ppm" : ".pgm");
    return copyString(ext, "vekImageExt");
}

bool vekIsValidFormat(const char *path) {
    return extIn(vekFileExt(path),
                 {".zscn", ".scn.gz", ".scn", ".nii", ".nii.gz", ".hdr", ".png", ".pgm", ".jpg", ".jpeg", ".ppm", ".mimg"});
}

bool vekIsValid3DFormat(const char *path) {
    return extIn(vekFileExt(path), {".zscn", ".scn.gz", ".scn", ".nii", ".nii.gz", ".hdr"});
}

// ---- Scene files ---------------------------------------------------------------------------------

vekImage *vekReadImage(const char *format, ...) {
    constexpr const char *fn = "vekReadImage";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    FilePtr fp(vek::detail::openStream(path.text, "rb"));
    if (!fp) vekError("Cannot open file: \"%s\"", fn, path.text);
    char type[10];
    if (std::fscanf(fp.get(), "%9s", type) != 1) fatal(fn, "Reading error: Image type");
    if (std::strcmp(type, "SCN") != 0) fatal(fn, "Invalid file type");
    long long xs, ys, zs;
    if (std::fscanf(fp.get(), "%lld %lld %lld", &xs, &ys, &zs) != 3 || headerVoxelCount(xs, ys, zs) < 0) {
        fatal(fn, "Reading error: Image resolution/size");
    }
    float dx, dy, dz;
    if (scanC(fp.get(), "%f %f %f", &dx, &dy, &dz) != 3) fatal(fn, "Reading error: Pixel/Voxel size");
    int bits;
    if (std::fscanf(fp.get(), "%d", &bits) != 1) fatal(fn, "Reading error");
    if (bits != 8 && bits != 16 && bits != 32) fatal(fn, "Input scene must be 8, 16, or 32 bit");
    skipRestOfLine(fp.get());
    const char *shortData = bits == 16 ? "Reading error 16 bits" : "Reading error";
    const int bytes = bits / 8;
    if (headerVoxelCount(xs, ys, zs, bytes, bytesLeft(fp.get())) < 0) fatal(fn, shortData);
    ImagePtr img(vekCreateImage(static_cast<int>(xs), static_cast<int>(ys), static_cast<int>(zs)));
    img->dx = dx;
    img->dy = dy;
    img->dz = dz;
    std::FILE *f = fp.get();
    if (isRegularFile(f)) {
        const long offset = std::ftell(f);
        if (offset < 0 || !readSceneBlocks(fileno(f), offset, img.get(), bytes)) fatal(fn, shortData);
        return img.release();
    }
    const long got = readSceneValues(img.get(), bytes, fn, [f, bytes](unsigned char *buf, long count) {
        return static_cast<long>(std::fread(buf, static_cast<std::size_t>(bytes), static_cast<std::size_t>(count), f));
    });
    if (got < img->n) fatal(fn, shortData);
    return img.release();
}

void vekWriteImage(vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImage";
    requireImage(img, fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    const int maximum = shiftForScene(img, fn);
    OutputFile fp(path.text);
    if (!fp) vekError("Cannot open file: \"%s\": %s", fn, path.text, systemReason(fp.error()));
    const int bits = sceneBits(maximum);
    std::FILE *f = fp.get();
    bool ok = printC(f, "SCN\n%d %d %d\n%f %f %f\n%d\n", img->xsize, img->ysize, img->zsize, img->dx, img->dy,
                     img->dz, bits) > 0;
    struct stat st;
    if (ok && fstat(fp.fd(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The header goes through the stream; the values go to their offsets after it.
        const long offset = std::ftell(f);
        ok = std::fflush(f) == 0 && offset >= 0 && writeSceneBlocks(fp.fd(), offset, img, bits / 8);
    } else {
        ok = ok && writeSceneValues(img, bits, [f](const unsigned char *buf, std::size_t bytes) {
                 return std::fwrite(buf, 1, bytes, f) == bytes;
             });
    }
    commitWritten(fp, ok, path.text, fn);
}

vekImage *vekReadImageGZip(const char *format, ...) {
    constexpr const char *fn = "vekReadImageGZip";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    GZipPtr gz = openGZipForReading(path.text, fn);
    if (!gz) vekError("Cannot open file: \"%s\"", fn, path.text);
    char line[VEK_STR_DEFAULT_SIZE] = "";
    if (vekGZipGets(line, sizeof line, gz.get()) == nullptr) {
        stopIfGZipOutOfMemory(gz.get(), fn);
        line[0] = '\0';
    }
    char type[10];
    long long xs, ys, zs;
    float dx, dy, dz;
    int bits;
    const char *badHeader = "Reading error! Image header does not match what is expected: %s";
    if (scanTextC(line, "%9s %lld %lld %lld %f %f %f %d", type, &xs, &ys, &zs, &dx, &dy, &dz, &bits) != 8) {
        vekError(badHeader, fn, line);
    }
    if (std::strcmp(type, "SCN") != 0) fatal(fn, "Invalid file type");
    if (bits != 8 && bits != 16 && bits != 32) fatal(fn, "Input scene must be 8, 16, or 32 bit");
    const int bytes = bits / 8;
    // The sizes must be representable and their data must fit in what the stream can inflate to.
    if (headerVoxelCount(xs, ys, zs, bytes, kMaxDeflateRatio * fileSize(path.text) + VEK_STR_DEFAULT_SIZE) < 0) {
        vekError(badHeader, fn, line);
    }
    ImagePtr img(vekCreateImage(static_cast<int>(xs), static_cast<int>(ys), static_cast<int>(zs)));
    img->dx = dx;
    img->dy = dy;
    img->dz = dz;
    vekGZipFile *h = gz.get();
    const long got = readSceneValues(img.get(), bytes, fn, [h, bytes](unsigned char *buf, long count) {
        const int64_t r = vekGZipRead(buf, static_cast<uint64_t>(bytes), static_cast<uint64_t>(count), h);
        return static_cast<long>(std::max<int64_t>(r, 0));
    });
    if (got < img->n) {
        stopIfGZipOutOfMemory(h, fn);
        vekError("Reading error %d bits. %lu voxels read when %d were expected", fn, bits,
                 static_cast<unsigned long>(got), img->n);
    }
    return img.release();
}

void vekWriteImageGZip(vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageGZip";
    requireImage(img, fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    const int maximum = shiftForScene(img, fn);
    OutputFile out(path.text);
    vekGZipFile *gz = gzipInto(out);
    if (gz == nullptr) vekError("Cannot open file: \"%s\": %s", fn, path.text, systemReason(whyNotWritten(out)));
    const int bits = sceneBits(maximum);
    bool ok = vekGZipPrintf(gz, "SCN %d %d %d %f %f %f %d\n", img->xsize, img->ysize, img->zsize, img->dx, img->dy,
                            img->dz, bits) > 0;
    ok = ok && writeSceneValues(img, bits, [gz](const unsigned char *buf, std::size_t bytes) {
             return vekGZipWrite(buf, 1, bytes, gz) == static_cast<int64_t>(bytes);
         });
    // zlib takes its buffers at the first write: a compressor that could not have them is short of
    // memory, not of disk.
    int zerr = Z_OK;
    if (!ok) gzerror(gz->gz, &zerr);
    if (zerr == Z_MEM_ERROR) fatal(fn, "Cannot allocate memory space");
    ok = vekGZipClose(&gz) == 0 && ok;
    commitWritten(out, ok, path.text, fn);
}

// ---- PNM files -----------------------------------------------------------------------------------

vekImage *vekReadImageP5(const char *format, ...) {
    constexpr const char *fn = "vekReadImageP5";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    FilePtr fp = openForReading(path.text, fn);
    const PnmHeader h = readPnmHeader(fp.get(), "P5", fn);
    if (h.maxval < 1 || h.maxval > 65535) fatal(fn, "Invalid maximum value");
    const int bytes = h.maxval < 256 ? 1 : 2;
    const long long n = headerVoxelCount(h.xsize, h.ysize, 1, bytes, bytesLeft(fp.get()));
    if (n < 0) fatal(fn, "Reading error");
    ImagePtr img = createPnmImage(h);
    Buffer<unsigned char> data(allocArray<unsigned char>(static_cast<std::size_t>(n) * bytes + 1, fn));
    if (std::fread(data.get(), static_cast<std::size_t>(bytes), static_cast<std::size_t>(n), fp.get()) !=
        static_cast<std::size_t>(n)) {
        fatal(fn, "Reading error");
    }
    const unsigned char *in = data.get();
    int *val = img->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long long p = 0; p < n; p++) val[p] = bytes == 1 ? in[p] : (in[2 * p] << 8) | in[2 * p + 1];
    return img.release();
}

void vekWriteImageP5(const vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageP5";
    requireImage(img, fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    if (img->n > 0 && mx > 65535) vekError("Cannot write image as P5 (%d/%d)", fn, mx, mn);
    const bool eightBits = img->n == 0 || (mx < 256 && mn >= 0);
    if (!eightBits) warnIfOutOfRange(fn, mn, mx, 16);
    OutputFile fp = openForWriting(path.text, fn);
    const long n = img->n;
    const int bytes = eightBits ? 1 : 2;
    Buffer<unsigned char> data(allocArray<unsigned char>(static_cast<std::size_t>(n) * bytes + 1, fn));
    unsigned char *out = data.get();
    const int *val = img->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++) {
        if (bytes == 1) {
            out[p] = static_cast<unsigned char>(val[p]);
        } else {
            out[2 * p] = static_cast<unsigned char>(val[p] >> 8);
            out[2 * p + 1] = static_cast<unsigned char>(val[p]);
        }
    }
    const bool ok = std::fprintf(fp.get(), "P5\n%d %d\n%d\n", img->xsize, img->ysize, eightBits ? 255 : 65535) > 0 &&
                    std::fwrite(out, 1, static_cast<std::size_t>(n) * bytes, fp.get()) == static_cast<std::size_t>(n) * bytes;
    commitWritten(fp, ok, path.text, fn);
}

vekImage *vekReadImageP2(const char *format, ...) {
    constexpr const char *fn = "vekReadImageP2";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    FilePtr fp = openForReading(path.text, fn);
    const PnmHeader h = readPnmHeader(fp.get(), "P2", fn);
    // Each value takes at least one digit and one separator (none after the last).
    const long long left = bytesLeft(fp.get());
    const long long n = headerVoxelCount(h.xsize, h.ysize, 1, 2, left < 0 ? -1 : left + 1);
    if (n < 0) fatal(fn, "Reading error");
    ImagePtr img = createPnmImage(h);
    for (long long p = 0; p < n; p++) {
        if (std::fscanf(fp.get(), "%d", &img->val[p]) != 1) fatal(fn, "Reading error");
    }
    return img.release();
}

void vekWriteImageP2(const vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageP2";
    requireImage(img, fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    const long long maxval = (1LL << vekImageDepth(img)) - 1;
    OutputFile fp = openForWriting(path.text, fn);
    std::FILE *f = fp.get();
    bool ok = std::fprintf(f, "P2\n%d %d\n%lld\n", img->xsize, img->ysize, maxval) > 0;
    // One image row per line; the rows of later slices follow those of the first.
    char line[32];
    for (int p = 0; ok && p < img->n; p++) {
        const bool rowEnd = img->xsize > 0 && (p + 1) % img->xsize == 0;
        const int len = std::snprintf(line, sizeof line, rowEnd ? "%d \n" : "%d ", img->val[p]);
        ok = std::fwrite(line, 1, static_cast<std::size_t>(len), f) == static_cast<std::size_t>(len);
    }
    commitWritten(fp, ok, path.text, fn);
}

vekImage *vekReadImageP6(const char *format, ...) {
    constexpr const char *fn = "vekReadImageP6";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    FilePtr fp = openForReading(path.text, fn);
    const PnmHeader h = readPnmHeader(fp.get(), "P6", fn);
    if (h.maxval < 0 || h.maxval > 65536) fatal(fn, "Invalid maximum value");
    const int bytes = h.maxval < 256 ? 1 : 2;
    const long long n = headerVoxelCount(h.xsize, h.ysize, 1, 3 * bytes, bytesLeft(fp.get()));
    if (n < 0) fatal(fn, "Reading error");
    ImagePtr img = createPnmImage(h);
    img->Cb = allocArray<unsigned short>(static_cast<std::size_t>(n), fn);
    img->Cr = allocArray<unsigned short>(static_cast<std::size_t>(n), fn);
    Buffer<unsigned char> data(allocArray<unsigned char>(static_cast<std::size_t>(3 * n) * bytes + 1, fn));
    if (std::fread(data.get(), static_cast<std::size_t>(bytes), static_cast<std::size_t>(3 * n), fp.get()) !=
        static_cast<std::size_t>(3 * n)) {
        fatal(fn, "Reading error");
    }
    const unsigned char *in = data.get();
    vekImage *out = img.get();
    if (bytes == 1) {
        const StudioSwingFromRgb toYCbCr(255);
        // A colour conversion costs about eight voxel operations.
        const int nt = threadsFor(8LL * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (long long p = 0; p < n; p++) {
            int y, cb, cr;
            toYCbCr(in[3 * p], in[3 * p + 1], in[3 * p + 2], y, cb, cr);
            out->val[p] = y;
            out->Cb[p] = static_cast<unsigned short>(cb);
            out->Cr[p] = static_cast<unsigned short>(cr);
        }
    } else {
        const int inDepth = ceilLog2(h.maxval);
        const int outDepth = inDepth <= 9 ? 10 : (inDepth <= 11 ? 12 : 16);
        const Bt2020FromRgb toYCbCr(inDepth, outDepth);
        // A colour conversion costs about eight voxel operations.
        const int nt2 = threadsFor(8LL * n);
#pragma omp parallel for schedule(static) num_threads(nt2) if (nt2 > 1)
        for (long long p = 0; p < n; p++) {
            const unsigned char *s = in + 6 * p;
            int y, cb, cr;
            toYCbCr((s[0] << 8) | s[1], (s[2] << 8) | s[3], (s[4] << 8) | s[5], y, cb, cr);
            out->val[p] = y;
            out->Cb[p] = static_cast<unsigned short>(cb);
            out->Cr[p] = static_cast<unsigned short>(cr);
        }
    }
    return img.release();
}

void vekWriteImageP6(const vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageP6";
    requireImage(img, fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    if (!vekIsColorImage(img)) fatal(fn, "Image is not colored");
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    if (img->n > 0 && (mn < 0 || mx > 65535)) fatal(fn, "Cannot write image as P6");
    // 16-bit samples carry 10, 12 or 16 significant bits: the smallest BT.2020 depth that holds
    // the maximum.
    const int depth = (img->n == 0 || mx < 256) ? 8 : (mx <= 1023 ? 10 : (mx <= 4095 ? 12 : 16));
    OutputFile fp = openForWriting(path.text, fn);
    const long n = img->n;
    const int bytes = depth == 8 ? 1 : 2;
    Buffer<unsigned char> data(allocArray<unsigned char>(static_cast<std::size_t>(3 * n) * bytes + 1, fn));
    unsigned char *out = data.get();
    if (depth == 8) {
        // A colour conversion costs about eight voxel operations.
        const int nt = threadsFor(8LL * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (long p = 0; p < n; p++) {
            const vekColor c = vekYCbCrtoRGB(vekRGBColor(img->val[p], img->Cb[p], img->Cr[p]), 255);
            for (int k = 0; k < 3; k++) out[3 * p + k] = static_cast<unsigned char>(c.val[k]);
        }
    } else {
        const RgbFromBt2020 toRgb(depth, depth);
        // A colour conversion costs about eight voxel operations.
        const int nt2 = threadsFor(8LL * n);
#pragma omp parallel for schedule(static) num_threads(nt2) if (nt2 > 1)
        for (long p = 0; p < n; p++) {
            int c[3];
            toRgb(img->val[p], img->Cb[p], img->Cr[p], c[0], c[1], c[2]);
            for (int k = 0; k < 3; k++) {
                out[6 * p + 2 * k] = static_cast<unsigned char>(c[k] >> 8);
                out[6 * p + 2 * k + 1] = static_cast<unsigned char>(c[k]);
            }
        }
    }
    const std::size_t size = static_cast<std::size_t>(3 * n) * bytes;
    bool ok = std::fprintf(fp.get(), "P6\n%d %d\n%d\n", img->xsize, img->ysize, (1 << depth) - 1) > 0;
    if (ok && std::fwrite(out, 1, size, fp.get()) != size) {
        if (bytes == 2) fatal(fn, "Cannot write 16-bit image as P6");
        ok = false;
    }
    commitWritten(fp, ok, path.text, fn);
}

// ---- The external converter -------------------------------------------------------------------------

vekImage *vekReadImageAsP5(const char *format, ...) {
    constexpr const char *fn = "vekReadImageAsP5";
    ShortPathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    ConverterDir tmp("temp.pgm");
    ImagePtr img;
    inConverterDir(tmp, [&] {
        if (!runConverter(path.text, tmp.file())) fatal(fn, "Command error");
        img.reset(vekReadImageP5("%s", tmp.file()));
        if (!tmp.removeFile()) fatal(fn, "Command error");
    });
    return img.release();
}

vekImage *vekReadImageAsP6(const char *format, ...) {
    constexpr const char *fn = "vekReadImageAsP6";
    ShortPathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    ConverterDir tmp("temp.ppm");
    ImagePtr img;
    inConverterDir(tmp, [&] {
        if (!runConverter(path.text, tmp.file())) fatal(fn, "Command error");
        img.reset(vekReadImageP6("%s", tmp.file()));
        if (!tmp.removeFile()) fatal(fn, "Command error");
    });
    return img.release();
}

void vekWriteImageExtFormat(const vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageExtFormat";
    requireImage(img, fn);
    ShortPathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    if (img->zsize >= 2) fatal(fn, "It is not handling 3D images yet");
    ConverterDir tmp(vekIsColorImage(img) ? "temp.ppm" : "temp.pgm");
    inConverterDir(tmp, [&] {
        writeConverterInput(img, tmp, path.text);
        if (!convertInto(tmp.file(), path.text, fn, tmp)) fatal(fn, "Command error");
        if (!tmp.removeFile()) fatal(fn, "Command error");
    });
}

// ---- Image sets ---------------------------------------------------------------------------------------

vekImageArray *vekReadImageSet(const vekFileSet *img_set) {
    requireFileSet(img_set, "vekReadImageSet");
    vekImageArray *arr = vekCreateImageArray(img_set->n);
    const long n = img_set->n;
    // Each file is a whole read: worth a thread of its own. Every worker writes its own slots.
    const int nt = threadsFor(n * kWorkPerThread);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) arr->val[i] = vekReadImageByExt("%s", img_set->files[i]->path);
    return arr;
}

vekIntMatrix *vekReadGrayImageSetAsIntMatrix(const vekFileSet *img_set) {
    constexpr const char *fn = "vekReadGrayImageSetAsIntMatrix";
    requireFileSet(img_set, fn);
    const long n = img_set->n;
    if (n == 0) return vekCreateIntMatrix(0, 0);
    if (n > INT_MAX) vekError("Too many files: %ld", fn, n);
    int m;
    {
        ImagePtr first(vekReadImageByExt("%s", img_set->files[0]->path));
        if (!first) vekError("Image %s could not be read", fn, img_set->files[0]->path);
        m = first->n;
    }
    vekIntMatrix *M = vekCreateIntMatrix(m, static_cast<int>(n));
    // A file whose image has another size is reported after the loop: an error must not leave a
    // parallel region. The first such file in set order is the one named: each worker notes the
    // voxels of its own files' bad images (-1 for none read), and no lock is shared.
    std::vector<int> voxels(static_cast<std::size_t>(n), m);
    // Each file is a whole read: worth a thread of its own.
    const int nt = threadsFor(n * kWorkPerThread);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) {
        vekImage *img = vekReadImageByExt("%s", img_set->files[i]->path);
        if (img != nullptr && img->n == m) {
            std::copy_n(img->val, m, M->val + M->tbrow[i]);
        } else {
            voxels[static_cast<std::size_t>(i)] = img != nullptr ? img->n : -1;
        }
        vekDestroyImage(&img);
    }
    const long bad = std::find_if(voxels.begin(), voxels.end(), [&](int v) { return v != m; }) - voxels.begin();
    const int badVoxels = bad < n ? voxels[static_cast<std::size_t>(bad)] : 0;
    if (bad < n) {
        vekIntMatrix *owned = M;
        vekDestroyIntMatrix(&owned);
        if (badVoxels < 0) vekError("Image %s could not be read", fn, img_set->files[bad]->path);
        vekError("Image %s has %d voxels instead of %d", fn, img_set->files[bad]->path, badVoxels, m);
    }
    return M;
}

} // extern "C"
