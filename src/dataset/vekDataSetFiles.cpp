// Data-set files: the versioned and OPF zip archives, the feature-space parameter and PCA matrix
// files, CSV and XY text files. Every file is untrusted input: sizes read from it are checked in
// 64 bits against each other and against what the file holds before anything is allocated for them.
// Archive members are read straight from the archive and archives are assembled in memory, so no
// archive operation leaves anything in the temporary directory, whatever way it ends.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/detail/csv.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "dataset/detail/archive.hpp"
#include "dataset/detail/dataset.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/imagefile.hpp"
#include "vekCSV.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekDir.h"
#include "vekFImage.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekImageFile.h"
#include "vekKernel.h"
#include "vekMImage.h"
#include "vekPngJpeg.h"

namespace {

using vek::detail::allocArray;
using vek::detail::allocUninitializedArray;
using vek::detail::Buffer;
using vek::detail::countOf;
using vek::detail::CSVPtr;
using vek::detail::DataSetPtr;
using vek::detail::FilePtr;
using vek::detail::ImagePtr;
using vek::detail::openForReading;
using vek::detail::commitWritten;
using vek::detail::openForWriting;
using vek::detail::OutputFile;
using vek::detail::requireArg;
using vek::detail::MemFile;
using vek::detail::requireDataSet;
using vek::detail::ZipMember;
using vek::detail::ZipReader;
using vek::detail::ZipWriter;

// Both names are handed to vekError and vekWarning by the helpers below, so a failure deep inside
// a member is reported under the public function the caller used.
constexpr const char *kWriteFn = "vekWriteDataSet";
constexpr const char *kReadFn = "vekReadDataSet";

// Size of an open regular file, -1 otherwise.
long long fileSize(std::FILE *fp) {
    struct stat st;
    // The size is asked of the open stream, not of a path, so it belongs to the file being read. A
    // pipe or device has no fixed size and gives -1, which vekReadXYDataSet takes as "unknown" and
    // skips its size test.
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

bool put(std::FILE *fp, const void *p, std::size_t size, std::size_t count) {
    // An empty array counts as written without looking at p, so a null pointer with count 0 does
    // not fail a file. With more items, a partial fwrite is a failure.
    return count == 0 || std::fwrite(p, size, count, fp) == count;
}

// ---- Versioned members: "rows,cols\n" and raw values ----

// Writes a member: its header and rows x cols values, or one zero filler when there are none.
template <typename T>
void writeMember(ZipWriter &zip, const char *name, int rows, int cols, const T *values) {
    // Two ints take at most 11 characters each, so with the comma, the newline and the terminating
    // zero 25 bytes are enough.
    char header[32];
    const int len = std::snprintf(header, sizeof header, "%d,%d\n", rows, cols);
    const std::size_t count = countOf(rows) * countOf(cols);
    // The filler keeps a value behind the header even for an empty shape: a 0 x 5 float matrix is
    // stored as "0,5\n" and four zero bytes. dropFiller consumes it on reading.
    const T filler{};
    zip.add(name, {{header, static_cast<std::size_t>(len)},
                   count > 0 ? ZipWriter::Piece{values, sizeof(T) * count} : ZipWriter::Piece{&filler, sizeof(T)}});
}

// One value of a field for every sample, as the member stores it.
template <typename T, typename Get>
void writeSampleMember(const vekDataSet *Z, ZipWriter &zip, const char *name, Get get) {
    // The fields are gathered into one array of the stored type T first, because a sample's fields
    // lie scattered through its struct while the member holds a plain n x 1 column. The cast to T
    // sets the width on disk, which the matching readSampleMember call must repeat.
    Buffer<T> values(allocArray<T>(countOf(Z->nsamples), kWriteFn));
    for (int i = 0; i < Z->nsamples; i++) values[i] = static_cast<T>(get(Z->sample[i]));
    writeMember(zip, name, Z->nsamples, 1, values.get());
}

// A single number is stored as a 1 x 1 matrix: 7 becomes "1,1\n" and the four bytes of an int32.
// readValueMember is its counterpart.
void writeValueMember(ZipWriter &zip, const char *name, int32_t value) { writeMember(zip, name, 1, 1, &value); }

// The two counts in the order of the header text. In feat.data rows are samples and columns are
// features. Once readHeader returns, neither is negative.
struct Header {
    int rows;
    int cols;
};

// A decimal int, maybe negative. When there is none, *bad is what stands there instead (a
// character, or EOF); when it does not fit an int, *bad is '0'.
bool readInt(std::FILE *fp, int *value, int *bad) {
    // Characters are taken one by one because fscanf would skip blanks and accept a plus sign, and
    // the header format allows neither.
    int c = std::fgetc(fp);
    const bool negative = c == '-';
    if (negative) c = std::fgetc(fp);
    *bad = c;
    // After a minus sign *bad is the character behind it, so "-x" reports the x.
    if (c < '0' || c > '9') return false;
    long long v = 0;
    for (; c >= '0' && c <= '9'; c = std::fgetc(fp)) {
        v = v * 10 + (c - '0');
        // The limit lies one above INT_MAX so that the digits of -2147483648 get through before
        // the sign is applied. Stopping here also keeps v far from overflowing, however many
        // digits follow. A positive 2147483648 passes this test and is refused below.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    // The character that ended the digits goes back, since readHeader reads it next to tell a
    // comma from a newline. At the end of the member there is nothing to put back and the next
    // fgetc gives EOF again.
    std::ungetc(c, fp);
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *value = static_cast<int>(v);
    return true;
}

// What stands where a header expects something else: the character, or the member's end.
std::string found(int c) {
    if (c == EOF) return "the end of the member";
    char text[16];
    // Printable ASCII is shown in quotes and other bytes in hexadecimal, so a tab appears as "byte
    // 0x09" instead of upsetting the message.
    if (c >= 0x20 && c < 0x7f) {
        std::snprintf(text, sizeof text, "'%c'", c);
    } else {
        std::snprintf(text, sizeof text, "byte 0x%02x", c);
    }
    return text;
}

// The header line, which must be exactly two counts "rows,cols\n", both non-negative. A member
// whose bytes did not inflate is reported as such rather than as a malformed header.
Header readHeader(ZipMember &member, const char *name) {
    std::FILE *fp = member.get();
    // The array keeps the first two numbers, while count goes on past two so that the error for a
    // line such as "10,5,2" can say it holds 3 numbers.
    int numbers[2] = {0, 0};
    int count = 0;
    for (;;) {
        int v, bad;
        // vekError does not come back, as the [[noreturn]] reportShortOPF that ends in it shows.
        // Past this block v has therefore been set.
        if (!readInt(fp, &v, &bad)) {
            member.finish(kReadFn);
            // A digit in bad means that a number stood there but did not fit an int. It is the
            // first digit of that number, '9' for 9999999999, hence a test for the whole digit
            // range.
            if (bad >= '0' && bad <= '9')
                vekError("The header of %s must be two counts \"rows,cols\" and a newline: number %d is beyond the "
                         "int range",
                         kReadFn, name, count + 1);
            vekError("The header of %s must be two counts \"rows,cols\" and a newline: %s stands where number %d is "
                     "expected",
                     kReadFn, name, found(bad).c_str(), count + 1);
        }
        // The guard keeps the index inside the array when the line has more than two numbers.
        if (count < 2) numbers[count] = v;
        count++;
        const int sep = std::fgetc(fp);
        // The newline must follow the last digit directly: a carriage return before it is refused
        // as byte 0x0d. Leaving the loop here puts the stream on the first payload byte, where the
        // payload readers start.
        if (sep == '\n') break;
        if (sep != ',') {
            member.finish(kReadFn);
            vekError("The header of %s must be two counts \"rows,cols\" and a newline: %s follows number %d where a "
                     "comma or the newline is expected",
                     kReadFn, name, found(sep).c_str(), count);
        }
    }
    if (count != 2) vekError("The header of %s holds %d numbers instead of rows and columns", kReadFn, name, count);
    // readInt accepts a minus sign, so negative counts get as far as this test and can be reported
    // with their values. The size calculations that follow rely on it.
    if (numbers[0] < 0 || numbers[1] < 0)
        vekError("The header of %s holds a negative size: %d,%d", kReadFn, name, numbers[0], numbers[1]);
    return {numbers[0], numbers[1]};
}

// Both counts must match, not just their product: a column of 10 values stored as "1,10" is
// refused where "10,1" is expected.
void expectShape(const char *name, Header h, int rows, int cols) {
    if (h.rows != rows || h.cols != cols)
        vekError("%s holds %d,%d values where %d,%d are expected", kReadFn, name, h.rows, h.cols, rows, cols);
}

// The bytes of rows x cols values of the given size, refused when the product does not fit.
std::size_t payloadBytes(const char *name, Header h, std::size_t size) {
    // With a 64-bit size_t the product of two int counts fits, but multiplying by the value size
    // may not: 2147483647 x 2147483647 doubles need nearly 2^65 bytes. byteCount performs that
    // last step and reports the overflow.
    std::size_t bytes = 0;
    if (!vek::detail::byteCount(countOf(h.rows) * countOf(h.cols), size, &bytes))
        vekError("%s is too large: %d,%d", kReadFn, name, h.rows, h.cols);
    return bytes;
}

// Reads the filler that follows an empty member's header; a member without one is accepted.
template <typename T>
void dropFiller(std::FILE *fp) {
    // At most one value is read and the result is dropped on purpose, so a member that ends right
    // after its header raises no error here.
    T filler;
    (void)!std::fread(&filler, sizeof(T), 1, fp);
}

// A payload that sizes the data set (features, projection): it must be there in full, since no
// earlier member bounds what its header claims.
// The member is then read to its end and checked.
template <typename T>
T *readSizingPayload(ZipMember &member, const char *name, Header h) {
    const std::size_t bytes = payloadBytes(name, h, sizeof(T));
    // A null result means that the promised bytes did not all arrive. The error waits until finish
    // has run, so that a damaged member is named as damaged.
    Buffer<T> values(static_cast<T *>(vek::detail::readExactly(member.get(), bytes, kReadFn)));
    // An empty shape reaches this point for a projection with 0 columns. For feat.data the caller
    // has already returned.
    if (values && bytes == 0) dropFiller<T>(member.get());
    // A member whose bytes did not inflate is reported as such, not as a short one.
    member.finish(kReadFn);
    if (!values) vekError("%s is shorter than its header says", kReadFn, name);
    // The caller becomes the owner of the block and either holds it in a Buffer or gives it to a
    // matrix.
    return values.release();
}

// A payload whose size the data set fixes: a short one keeps the values it has, the others are 0.
// The member is then read to its end and checked (a damaged one is refused, not taken as short).
template <typename T>
Buffer<T> readFixedPayload(ZipMember &member, std::size_t count) {
    Buffer<T> values(allocArray<T>(count, kReadFn));
    std::size_t got = 0;
    if (count == 0) {
        dropFiller<T>(member.get());
    } else {
        // fread counts whole values, so got leaves out a value of which only some bytes arrived.
        got = std::fread(values.get(), sizeof(T), count, member.get());
    }
    member.finish(kReadFn);
    // The tail is cleared from the first incomplete value on. If 10 floats are expected and 30
    // bytes are present, got is 7 and values 7 to 9 become 0, including the two stray bytes of
    // value 7.
    if (count > 0 && got != count) {
        // The bytes of a value cut short do not make a value.
        std::memset(static_cast<void *>(values.get() + got), 0, sizeof(T) * (count - got));
        // A short payload here is only a warning and loading goes on, unlike in readSizingPayload,
        // where the header's claim has nothing else to confirm it.
        vekWarning("Error while reading data", "readGenericVectorPointerAsBinary macro");
    }
    return values;
}

// A member of the archive as a stream, when it is there.
ZipMember openMember(const ZipReader &zip, const char *name) { return zip.stream(name, kReadFn); }

// Reads a member whose shape the data set already fixes. A missing member gives an empty Buffer,
// which callers take as "keep what is there", while a member of another shape is an error.
template <typename T>
Buffer<T> readFixedMember(const ZipReader &zip, const char *name, int rows, int cols) {
    ZipMember fp = openMember(zip, name);
    if (!fp) return Buffer<T>();
    expectShape(name, readHeader(fp, name), rows, cols);
    return readFixedPayload<T>(fp, countOf(rows) * countOf(cols));
}

// A missing member reads as 0, and so does one whose value is cut short. Callers cannot tell these
// from a stored 0.
int readValueMember(const ZipReader &zip, const char *name) {
    Buffer<int32_t> v = readFixedMember<int32_t>(zip, name, 1, 1);
    return v ? v[0] : 0;
}

// set turns the stored type back into the field, the reverse of the get passed to
// writeSampleMember. When the member is missing, the samples keep the values they were created
// with.
template <typename T, typename Set>
void readSampleMember(vekDataSet *Z, const ZipReader &zip, const char *name, Set set) {
    Buffer<T> values = readFixedMember<T>(zip, name, Z->nsamples, 1);
    if (!values) return;
    for (int i = 0; i < Z->nsamples; i++) set(Z->sample[i], values[i]);
}

// ---- Reference data members ----

// The member a kind is stored in; images go to a scene when they are volumes, or planar grey
// images whose values a 16-bit PNG cannot hold.
std::string refMemberName(const vekDataSet *Z) {
    // The choice depends on the contents as well as the kind, and writeRefData picks its image
    // writer by the name returned here, so the extension and the format inside always agree.
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE: {
        const auto *img = static_cast<const vekImage *>(Z->ref_data);
        bool scene = img->zsize > 1;
        // A planar image with a Cb band goes to PNG without a look at its values. The range test
        // is for grey images only.
        if (!scene && img->Cb == nullptr) {
            // For an empty image both iterators are the end of the range, so n is tested before
            // either is dereferenced. A grey image holding -1 or 70000 goes to the scene member,
            // one spanning 0 to 65535 to PNG.
            const auto [lo, hi] = std::minmax_element(img->val, img->val + img->n);
            scene = img->n > 0 && (*lo < 0 || *hi > 65535);
        }
        return scene ? "ref_data.scn" : "ref_data.png";
    }
    case VEK_REF_DATA_FIMAGE:
        return "ref_data.npy";
    case VEK_REF_DATA_MIMAGE:
        return "ref_data.mimg";
    // File sets and tables share one member name. The stored reference type, not the name, tells
    // readRefData which of the two to build.
    case VEK_REF_DATA_FILESET:
    case VEK_REF_DATA_CSV:
        return "ref_data.csv";
    case VEK_REF_DATA_MMKERNEL:
        return "ref_data.mmk";
    default:
        vekError("Setting this Ref. Data Type not implemented yet", kWriteFn);
    }
}

// The reference data, written by its own writer (which takes a path) into a memory file that
// becomes the member.
void writeRefData(const vekDataSet *Z, ZipWriter &zip) {
    const std::string name = refMemberName(Z);
    const void *ref = Z->ref_data;
    // addWrittenAt supplies the path to the lambda, and the path is valid for the lambda's use
    // only. The lambda captures by reference, which relies on it being run during this call.
    zip.addWrittenAt(
        name.c_str(),
        [&](const char *path) {
            switch (Z->ref_data_type) {
            case VEK_REF_DATA_IMAGE:
                // The test is on the name already chosen and not on the image again, so the member
                // cannot get a .png name with scene contents or the reverse.
                if (name == "ref_data.png") {
                    vekWriteImagePNG(static_cast<const vekImage *>(ref), "%s", path);
                } else {
                    // The scene writer shifts an image with negative values in place: it gets a copy.
                    ImagePtr copy(vekCopyImage(static_cast<const vekImage *>(ref)));
                    vekWriteImage(copy.get(), "%s", path);
                }
                break;
            case VEK_REF_DATA_FIMAGE:
                vekWriteFImage(static_cast<const vekFImage *>(ref), "%s", path);
                break;
            case VEK_REF_DATA_MIMAGE:
                vekWriteMImage(static_cast<const vekMImage *>(ref), path);
                break;
            case VEK_REF_DATA_FILESET:
                vekWriteFileSetAsCSV(static_cast<const vekFileSet *>(ref), "%s", path);
                break;
            case VEK_REF_DATA_MMKERNEL:
                vekWriteMMKernel(static_cast<const vekMMKernel *>(ref), path);
                break;
            case VEK_REF_DATA_CSV:
                vekWriteCSV(static_cast<const vekCSV *>(ref), path, ',');
                break;
            // Other kinds do not get this far, because refMemberName has already refused them.
            default:
                break;
            }
        },
        kWriteFn);
}

// Reads the reference data of the given kind from the archive into Z; reported under `function`.
// Its readers take a path: the member is copied into a memory file that they open.
void readRefData(vekDataSet *Z, const ZipReader &zip, int kind, const char *function) {
    // With no reference data the pair ref_data_type and ref_data in Z is left as it was created.
    if (kind == VEK_REF_DATA_NULL) return;
    // The memory file lives until this function returns, so each reader below must take in all it
    // needs before then.
    MemFile file(function);
    const char *path = file.path();
    void *ref = nullptr;
    switch (kind) {
    case VEK_REF_DATA_IMAGE: {
        // The scene member is looked for first and the PNG only when there is none. This mirrors
        // refMemberName, which writes one or the other.
        const bool scene = zip.copyTo("ref_data.scn", file, function);
        if (!scene && !zip.copyTo("ref_data.png", file, function))
            vekError("There is no Reference Data Image with extension *.[scn,png] in Dataset", function);
        ref = scene ? vekReadImage("%s", path) : vekReadImagePNG("%s", path);
        break;
    }
    case VEK_REF_DATA_FIMAGE: {
        if (!zip.copyTo("ref_data.npy", file, function))
            vekError("There is no Reference Data FImage with extension *.fscn in Dataset", function);
        // The NumPy reader takes an open stream and not a path, so the memory file is opened here
        // and closed by FilePtr when the case ends.
        FilePtr fp(vek::detail::openStream(path, "rb"));
        if (!fp) vekError("Cannot open file %s", function, zip.describe("ref_data.npy").c_str());
        ref = vek::detail::readFImageNumPy(fp.get());
        break;
    }
    case VEK_REF_DATA_MIMAGE: {
        if (!zip.copyTo("ref_data.mimg", file, function))
            vekError("There is no Reference Data MImage with extension *.mimg in Dataset", function);
        ref = vekReadMImage(path);
        break;
    }
    case VEK_REF_DATA_FILESET:
    case VEK_REF_DATA_CSV: {
        if (!zip.copyTo("ref_data.csv", file, function))
            vekError("There is no Reference Data FILE \"%s\" in Dataset", function,
                     zip.describe("ref_data.csv").c_str());
        // Both readers produce different types behind the same void pointer. kind is the only
        // record of which it is, so it has to be stored along with the pointer.
        ref = kind == VEK_REF_DATA_FILESET ? static_cast<void *>(vekLoadFileSetFromCSV(path, false))
                                           : static_cast<void *>(vekReadCSV(path, ','));
        break;
    }
    case VEK_REF_DATA_MMKERNEL: {
        if (!zip.copyTo("ref_data.mmk", file, function))
            vekError("There is no Reference Data MMKernel with extension *.mmk in Dataset", function);
        ref = vekReadMMKernel(path);
        break;
    }
    default:
        vekError("Setting this Ref. Data Type not implemented yet", function);
    }
    // The kind and the pointer are set together and only after the reader has returned. The cast
    // is sound because the switch has refused kinds it does not list.
    Z->ref_data_type = static_cast<vekRefDataType>(kind);
    Z->ref_data = ref;
}

// Decides whether an archive gets a feature-space member at all. stdev is not looked at, since
// writeFeatSpaceParam stores it only alongside a mean.
bool hasFeatSpaceParam(const vekFeatSpaceParam &fsp) {
    return fsp.mean != nullptr || fsp.w != nullptr || fsp.R != nullptr || fsp.W != nullptr;
}

// Sample features in order (zeros for a sample without a vector).
void copyFeatures(const vekDataSet *Z, int i, float *out) {
    // A sample without a vector still fills a whole row, because the readers find each sample by
    // its position among rows of equal width.
    if (Z->sample[i].feat != nullptr) {
        std::memcpy(out, Z->sample[i].feat, sizeof(float) * countOf(Z->nfeats));
    } else {
        std::fill(out, out + Z->nfeats, 0.0f);
    }
}

// ---- OPF info.data ----

constexpr std::size_t kOPFHeader = 20;

// Per-sample record size and the whole member's size, or false when it does not fit 64 bits.
bool opfSizes(int nsamples, int nfeats, unsigned long long *record, unsigned long long *total) {
    *record = 17ULL + 4ULL * static_cast<unsigned long long>(nfeats);
    unsigned long long samples;
    // A record has 17 fixed bytes (id, true label, label and weight at 4 each, status 1) and 4 per
    // feature. For 3 samples with 2 features the record is 25 bytes and the total 20 + 75 + 8 + 4
    // = 107: header, records, alpha array and reference type.
    if (__builtin_mul_overflow(*record, static_cast<unsigned long long>(nsamples), &samples)) return false;
    return !__builtin_add_overflow(samples, kOPFHeader + 4ULL * nfeats + 4ULL, total);
}

// The field that a file of `size` bytes cuts short, with the reading message of that field.
[[noreturn]] void reportShortOPF(unsigned long long size, int nsamples, unsigned long long record) {
    const char *fn = "vekReadOPFDataSet";
    // One message for each 4-byte header field, in file order, so that the byte count divided by 4
    // picks the field where the file stops.
    static const char *const kHeaderFields[] = {"Error when Reading Number of Samples", "Error when Reading Number of Classes",
                                                "Error when Reading Number of Classes", "Error when Reading Number of Labels",
                                                "Error when Reading Function Number"};
    // A size below 20 gives an index from 0 to 4: with 10 bytes two fields are whole and index 2
    // is used. Since vekError does not return, the placeholder nsamples and record passed for a
    // short header are not used.
    if (size < kOPFHeader) vekError("%s", fn, kHeaderFields[size / 4]);
    const unsigned long long body = size - kOPFHeader;
    // Division by the record size gives the number of whole records, which is also the index of
    // the sample cut short, and the remainder is the offset in it. With 25-byte records and a
    // 60-byte body, sample 2 breaks off at offset 10, in its predicted label.
    if (body / record < static_cast<unsigned long long>(nsamples)) {
        const int s = static_cast<int>(body / record);
        const unsigned long long at = body % record;
        const char *field = at < 4    ? "Error when reading Id from Sample %d"
                            : at < 8  ? "Error when reading True Label (class) from Sample %d"
                            : at < 12 ? "Error when reading Predicted Label from Sample %d"
                            : at < 16 ? "Error when reading Weight from Sample %d"
                            : at < 17 ? "Error when reading Status from Sample %d"
                                      : "Error when reading Feat. Vector from Sample %d";
        vekError(field, fn, s);
    }
    const unsigned long long after = body - record * static_cast<unsigned long long>(nsamples);
    // record - 17 is 4 bytes per feature, which is exactly the size of the alpha array. If the
    // array is whole, the only field left to be short is the reference type.
    if (after < record - 17) vekError("Error when reading Alpha Array", fn);
    vekError("Error when reading the Ref. Data Type", fn);
}

// Up to `want` bytes from the stream's position, in a buffer that grows with the bytes that really
// arrive (so a size claimed by a header costs at most about twice what the stream holds); *got
// says how many came.
Buffer<unsigned char> readUpTo(std::FILE *fp, std::size_t want, std::size_t *got, const char *function) {
    // The first allocation is at most 1 MiB, whatever the header claims. Larger buffers are made
    // only once the smaller one is full.
    constexpr std::size_t kFirst = std::size_t{1} << 20;
    std::size_t capacity = std::min(want, kFirst);
    // At least one byte is requested, so that want = 0 does not turn into a zero-sized allocation.
    Buffer<unsigned char> buf(allocUninitializedArray<unsigned char>(std::max<std::size_t>(capacity, 1), function));
    std::size_t have = 0;
    while (have < want) {
        if (have == capacity) {
            // Comparing with half of want avoids overflowing the doubling and ends exactly on
            // want: for 5 MiB the capacity goes 1, 2, 4, 5.
            const std::size_t grown = capacity > want / 2 ? want : capacity * 2;
            // On failure realloc leaves the old block alone and buf still owns it. On success the
            // old pointer is gone, so buf must release it without freeing before it takes the new
            // one.
            auto *p = static_cast<unsigned char *>(std::realloc(buf.get(), grown));
            if (p == nullptr) vekError("Cannot allocate memory space", function);
            buf.release();
            buf.reset(p);
            capacity = grown;
        }
        const std::size_t r = std::fread(buf.get() + have, 1, capacity - have, fp);
        // A short read does not end the loop, only a read of nothing does. have may then be less
        // than want, and the caller has to compare them.
        if (r == 0) break;
        have += r;
    }
    *got = have;
    return buf;
}

// The bytes left in the stream, read and dropped.
unsigned long long bytesToEnd(std::FILE *fp) {
    // The excess is counted in full and not merely detected, so that readOPFMembers can report the
    // real length of the member.
    char block[4096];
    unsigned long long n = 0;
    for (std::size_t r; (r = std::fread(block, 1, sizeof block, fp)) > 0;) n += r;
    return n;
}

// ---- Feature-space parameter file ----

constexpr std::size_t kMarker = 10;

// Reads one 10-byte marker and compares it with the "has" form. Any other marker counts as absent,
// and false is returned only when the 10 bytes are not there.
bool readMarker(std::FILE *fp, const char *has, bool *present) {
    char marker[kMarker];
    if (std::fread(marker, 1, kMarker, fp) != kMarker) return false;
    *present = std::memcmp(marker, has, kMarker) == 0;
    return true;
}

// A non-negative int32 count.
bool readCount(std::FILE *fp, int *count) {
    int32_t v;
    // A negative count fails like a missing one, and *count is then left untouched.
    if (std::fread(&v, sizeof v, 1, fp) != 1 || v < 0) return false;
    *count = v;
    return true;
}

// Null stands for a size that overflows as well as for bytes that did not arrive, and callers
// report both as one unreadable field. The block returned belongs to the caller.
template <typename T>
T *readArray(std::FILE *fp, int n, const char *function) {
    std::size_t bytes = 0;
    if (!vek::detail::byteCount(countOf(n), sizeof(T), &bytes)) return nullptr;
    return static_cast<T *>(vek::detail::readExactly(fp, bytes, function));
}

// ---- CSV and XY ----


float cellFloat(const char *cell) {
    // A cell that holds no number becomes 0 without an error, so a line of column titles would be
    // loaded as a row of zeros.
    float v = 0.0f;
    return vek::detail::scanTextC(cell, "%f", &v) == 1 ? v : 0.0f;
}

int cellInt(const char *cell) {
    int v = 0;
    // Only the leading integer is taken: "3.9" gives 3 and "abc" gives 0.
    return std::sscanf(cell, "%d", &v) == 1 ? v : 0;
}

// The OPF reader takes zip archives only; the older format was a file ending in ".data".
void requireOPFPath(const char *path) {
    const std::size_t len = std::strlen(path);
    // The length test comes first because the comparison starts five characters before the end of
    // the string.
    if (len >= 5 && std::strcmp(path + len - 5, ".data") == 0)
        vekError("Dataset \"%s\" has old format\nConvert it using the program "
                 "demo/Classification/vekConvertOldOPFDataSet",
                 "vekReadOPFDataSet", path);
}

} // namespace

// ---- Internal member layer ----

namespace vek::detail {

// Writes mean, stdev, w, R and W in that fixed order, each behind a marker telling whether it
// follows. readFeatSpaceParam depends on the same order. The result is false when any write fell
// short.
bool writeFeatSpaceParam(const vekFeatSpaceParam *fsp, std::FILE *f) {
    bool whole = true;
    // whole stays false after the first failure and the later writes are skipped, so one test at
    // the end covers the entire sequence.
    auto write = [&](const void *p, std::size_t size, std::size_t count) { whole = whole && put(f, p, size, count); };
    const int32_t nfeats = fsp->nfeats, ncomps = fsp->ncomps;
    if (fsp->mean != nullptr) {
        // Each marker must be padded to exactly 10 characters, because the reader takes a fixed 10
        // bytes and compares all of them.
        write("has_mean  ", 1, kMarker);
        // nfeats is stored only together with a mean. Without a mean the file does not carry it.
        write(&nfeats, sizeof nfeats, 1);
        write(fsp->mean, sizeof(float), countOf(nfeats));
        if (fsp->stdev != nullptr) {
            write("has_stdev ", 1, kMarker);
            write(fsp->stdev, sizeof(float), countOf(nfeats));
        } else {
            write("no_stdev  ", 1, kMarker);
        }
    } else {
        // With no mean there is no stdev marker either, so the next marker is the one for w. The
        // reader skips the stdev marker in the same case.
        write("no_mean   ", 1, kMarker);
    }
    if (fsp->w != nullptr) {
        write("has_w     ", 1, kMarker);
        // ncomps is stored only with w. When w is missing, the reader takes it from the columns of
        // R.
        write(&ncomps, sizeof ncomps, 1);
        write(fsp->w, 1, countOf(ncomps));
    } else {
        write("no_w      ", 1, kMarker);
    }
    if (fsp->R != nullptr) {
        write("has_R     ", 1, kMarker);
        whole = whole && writeRawMatrix(fsp->R, f);
    } else {
        write("no_R      ", 1, kMarker);
    }
    if (fsp->W != nullptr) {
        write("has_W     ", 1, kMarker);
        whole = whole && writeRawMatrix(fsp->W, f);
    } else {
        write("no_W      ", 1, kMarker);
    }
    return whole;
}

vekFeatSpaceParam readFeatSpaceParam(std::FILE *f, const char *fn) {
    // The holder owns the arrays read so far until release hands them over at the end, so each
    // array is assigned to its field before it is tested.
    FeatSpaceParamHolder out;
    vekFeatSpaceParam &p = out.fsp;
    bool present = false;
    if (!readMarker(f, "has_mean  ", &present)) vekError("Cannot read the first field", fn);
    if (present) {
        if (!readCount(f, &p.nfeats)) vekError("Cannot read nfeats", fn);
        if ((p.mean = readArray<float>(f, p.nfeats, fn)) == nullptr) vekError("Cannot read mean", fn);
        if (!readMarker(f, "has_stdev ", &present)) vekError("Cannot read the second field", fn);
        if (present && (p.stdev = readArray<float>(f, p.nfeats, fn)) == nullptr) vekError("Cannot read stdev", fn);
    }
    if (!readMarker(f, "has_w     ", &present)) vekError("Cannot read the third field", fn);
    if (present) {
        if (!readCount(f, &p.ncomps)) vekError("Cannot read ncomps", fn);
        if ((p.w = readArray<char>(f, p.ncomps, fn)) == nullptr) vekError("Cannot read w", fn);
    }
    if (!readMarker(f, "has_R     ", &present)) vekError("Cannot read the fourth field", fn);
    if (present) p.R = vekReadRawMatrixFILE(f);
    if (!readMarker(f, "has_W     ", &present)) vekError("Cannot read the fifth field", fn);
    if (present) p.W = vekReadRawMatrixFILE(f);
    // R needs one row per feature. The test is made only when a mean is present, because nfeats
    // comes from the file in that case alone.
    if (p.mean != nullptr && p.R != nullptr && p.R->nrows != p.nfeats)
        vekError("The PCA rotation has %d rows for %d features", fn, p.R->nrows, p.nfeats);
    if (p.R != nullptr && p.w == nullptr) p.ncomps = p.R->ncols;
    return out.release();
}

// The feature-space parameter file as a member.
void writeFeatSpaceMember(const vekFeatSpaceParam *fsp, ZipWriter &zip, const char *name) {
    zip.addWritten(name, [fsp](std::FILE *f) { writeFeatSpaceParam(fsp, f); }, kWriteFn);
}

int storedClassCount(const vekDataSet *Z) {

    // A data set without samples counts 0 classes, and the first sample may be read below this
    // line.
    if (Z->nsamples <= 0 || Z->sample == nullptr) return 0;
    // The search starts from the first label and not from 0, so labels that are all -1 give -1.
    // The writers store this figure instead of Z->nclasses, and requireStoredClassCount recomputes
    // it in the same way, which makes written archives pass the test on reading.
    int largest = Z->sample[0].truelabel;
    for (int i = 1; i < Z->nsamples; i++) largest = std::max(largest, Z->sample[i].truelabel);
    return largest;
}

// The class count read from `member` must be the largest true label: the classifiers and measures
// size their tables by it.
void requireStoredClassCount(const vekDataSet *Z, const char *member, const char *function) {
    // The true labels must already be in the samples when this runs, so both readers call it after
    // loading them.
    const int largest = storedClassCount(Z);
    if (Z->nclasses != largest)
        vekError("%s holds %d classes where the largest true label of the samples is %d", function, member,
                 Z->nclasses, largest);
}

void writeDataSetMembers(const vekDataSet *Z, ZipWriter &zip, int version) {
    {
        char text[16];
        const int len = std::snprintf(text, sizeof text, "%d\n", version);
        // Unlike the other members this one is plain text without a "rows,cols" line. The readers
        // look only at whether it exists, which is how they tell this format from the OPF one.
        zip.add("version.data", {{text, static_cast<std::size_t>(len)}});
    }
    // The block can be written in one piece when the features lie together. For an empty shape a
    // null block is fine too, since writeMember then stores the filler and does not use the
    // pointer.
    if (const float *block = contiguousFeatures(Z); block != nullptr || Z->nsamples == 0 || Z->nfeats == 0) {
        writeMember(zip, "feat.data", Z->nsamples, Z->nfeats, block);
    } else {
        // Features spread over the samples go to the member row by row.
        char header[32];
        const int len = std::snprintf(header, sizeof header, "%d,%d\n", Z->nsamples, Z->nfeats);
        const std::size_t rowBytes = sizeof(float) * countOf(Z->nfeats);
        // The member's size is declared before its bytes, so the appends below must add up to it:
        // 3 samples with 2 features make 4 header bytes and 3 rows of 8, 28 in all.
        zip.startMember("feat.data", len + static_cast<long long>(rowBytes) * Z->nsamples);
        zip.append(header, static_cast<std::size_t>(len));
        // One row buffer serves all samples, so the scattered features are not copied into a
        // second full matrix.
        Buffer<float> row(allocArray<float>(countOf(Z->nfeats), kWriteFn));
        for (int i = 0; i < Z->nsamples; i++) {
            copyFeatures(Z, i, row.get());
            zip.append(row.get(), rowBytes);
        }
        zip.endMember();
    }
    if (Z->projection != nullptr)
        writeMember(zip, "projection.data", Z->projection->nrows, Z->projection->ncols, Z->projection->val);
    if (Z->alpha != nullptr) {
        writeMember(zip, "alpha.data", Z->nfeats, 1, Z->alpha);
    } else {
        vekWarning("This is a bug", kWriteFn);
    }
    if (Z->sample != nullptr) {
        writeSampleMember<int32_t>(Z, zip, "true_label.data", [](const vekSample &s) { return s.truelabel; });
        writeSampleMember<int32_t>(Z, zip, "label.data", [](const vekSample &s) { return s.label; });
        writeSampleMember<int32_t>(Z, zip, "id.data", [](const vekSample &s) { return s.id; });
        writeSampleMember<int32_t>(Z, zip, "group.data", [](const vekSample &s) { return s.group; });
        // Only the low eight bits of the status are stored.
        writeSampleMember<uint8_t>(Z, zip, "status.data", [](const vekSample &s) { return s.status & 0xFFu; });
        writeSampleMember<int32_t>(Z, zip, "n_checked.data", [](const vekSample &s) { return s.numberTimesChecked; });
        writeSampleMember<uint8_t>(Z, zip, "is_supervised.data", [](const vekSample &s) { return s.isSupervised; });
        writeSampleMember<uint8_t>(Z, zip, "is_label_propagated.data",
                                   [](const vekSample &s) { return s.isLabelPropagated; });
        writeSampleMember<float>(Z, zip, "weight.data", [](const vekSample &s) { return s.weight; });
    }
    writeValueMember(zip, "n_classes.data", storedClassCount(Z));
    writeValueMember(zip, "function_number.data", Z->function_number);
    writeValueMember(zip, "n_labels.data", Z->ngroups);
    writeValueMember(zip, "n_train_samples.data", Z->ntrainsamples);
    // The question is asked once and the answer used twice, so the stored type and the presence of
    // a ref_data member cannot disagree. When the data is not stored, the type is written as 0.
    const bool storeRef = vek::detail::storesRefData(Z, kWriteFn);
    writeValueMember(zip, "ref_data_type.data", storeRef ? Z->ref_data_type : 0);
    if (hasFeatSpaceParam(Z->fsp)) writeFeatSpaceMember(&Z->fsp, zip, "feat_space.data");
    if (storeRef) writeRefData(Z, zip);
}

vekDataSet *readDataSetMembers(const ZipReader &zip) {
    // feat.data comes first because its header fixes the numbers of samples and features against
    // which the other members are checked.
    ZipMember feat = openMember(zip, "feat.data");
    if (!feat) return nullptr;
    const Header h = readHeader(feat, "feat.data");
    // A missing or empty feature matrix gives a null result and not an error, so callers have to
    // test for it.
    if (h.rows < 1 || h.cols < 1) return nullptr;
    Buffer<float> values(readSizingPayload<float>(feat, "feat.data", h));

    DataSetPtr Z(vekCreateDataSetAux(h.rows, h.cols, false));
    // createMatrix takes columns before rows, the opposite of the header. The matrix is made
    // without its own values and then receives the block just read, with allocated set to record
    // that it holds it.
    Z->data = createMatrix<vekMatrix>(h.cols, h.rows, kReadFn, false);
    Z->data->val = values.release();
    Z->data->allocated = true;
    // The samples point into the shared matrix and have no vectors of their own, so moving or
    // freeing Z->data->val would leave them dangling.
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].feat = Z->data->val + Z->data->tbrow[i];

    if (ZipMember fp = openMember(zip, "projection.data")) {
        const Header p = readHeader(fp, "projection.data");
        // The row count is tested before the payload is read, so a projection that does not fit
        // the samples costs no allocation. The number of columns is free.
        if (p.rows != Z->nsamples)
            vekError("projection.data holds %d rows for %d samples", kReadFn, p.rows, Z->nsamples);
        Buffer<double> proj(readSizingPayload<double>(fp, "projection.data", p));
        Z->projection = createMatrix<vekDoubleMatrix>(p.cols, p.rows, kReadFn, false);
        Z->projection->val = proj.release();
        Z->projection->allocated = true;
        for (int i = 0; i < Z->nsamples; i++) Z->sample[i].projection = Z->projection->val + Z->projection->tbrow[i];
    }
    if (Buffer<float> alpha = readFixedMember<float>(zip, "alpha.data", Z->nfeats, 1)) {
        // The array made with the data set is freed before its replacement is stored. An archive
        // without alpha.data keeps the original.
        std::free(Z->alpha);
        Z->alpha = alpha.release();
    }
    // A plain pointer for the helpers. Z remains the owner until the release at the end.
    vekDataSet *z = Z.get();
    readSampleMember<int32_t>(z, zip, "true_label.data", [](vekSample &s, int32_t v) { s.truelabel = v; });
    readSampleMember<int32_t>(z, zip, "label.data", [](vekSample &s, int32_t v) { s.label = v; });
    readSampleMember<int32_t>(z, zip, "id.data", [](vekSample &s, int32_t v) { s.id = v; });
    readSampleMember<int32_t>(z, zip, "group.data", [](vekSample &s, int32_t v) { s.group = v; });
    readSampleMember<uint8_t>(z, zip, "status.data", [](vekSample &s, uint8_t v) { s.status = v; });
    readSampleMember<int32_t>(z, zip, "n_checked.data", [](vekSample &s, int32_t v) { s.numberTimesChecked = v; });
    // Any non-zero byte counts as true here, and the same holds for is_label_propagated.
    readSampleMember<uint8_t>(z, zip, "is_supervised.data", [](vekSample &s, uint8_t v) { s.isSupervised = v != 0; });
    readSampleMember<uint8_t>(z, zip, "is_label_propagated.data",
                              [](vekSample &s, uint8_t v) { s.isLabelPropagated = v != 0; });
    readSampleMember<float>(z, zip, "weight.data", [](vekSample &s, float v) { s.weight = v; });

    Z->nclasses = readValueMember(zip, "n_classes.data");
    // This has to come after true_label.data. An archive without n_classes.data reads as 0 classes
    // and passes only if the largest label is 0.
    requireStoredClassCount(z, "n_classes.data", kReadFn);
    Z->ngroups = readValueMember(zip, "n_labels.data");
    Z->ntrainsamples = readValueMember(zip, "n_train_samples.data");
    const int kind = readValueMember(zip, "ref_data_type.data");
    vekSetDistanceFunction(z, readValueMember(zip, "function_number.data"));
    if (ZipMember fp = openMember(zip, "feat_space.data")) {
        // The parameters are read straight from the member's stream by the same code as the
        // separate file, and errors carry that file reader's name.
        Z->fsp = readFeatSpaceParam(fp.get(), "vekReadFeatSpaceParam");
        fp.finish(kReadFn);
    }
    readRefData(z, zip, kind, kReadFn);
    return Z.release();
}

namespace {

// The OPF archive's own refusals, made before anything is written.
void requireOPFWritable(const vekDataSet *Z) {
    const char *fn = "vekWriteOPFDataSet";
    // The format keeps only the number of the distance function, and the reader restores the
    // function from it. Without a positive number there would be nothing to restore.
    if (Z->function_number <= 0)
        vekError("Function number is %d, which cannot be identified as any standard distance function for OPF.\n"
                 "That most likely indicates that a custom distance function is being used. Please set the function "
                 "number to a standard one before saving the OPF dataset to a file, and then reload the proper "
                 "function manually when necessary.",
                 fn, Z->function_number);
    unsigned long long record = 0, total = 0;
    // The second condition matters where size_t is narrower than 64 bits: the reader holds the
    // body in a single buffer.
    if (!opfSizes(Z->nsamples, Z->nfeats, &record, &total) || total > SIZE_MAX)
        vekError("Cannot allocate memory space", fn);
}

} // namespace

void writeOPFMembers(const vekDataSet *Z, ZipWriter &zip) {
    const char *fn = "vekWriteOPFDataSet";
    requireOPFWritable(Z);
    unsigned long long record = 0, total = 0;
    // The result need not be tested again, because requireOPFWritable has just refused sizes that
    // overflow.
    opfSizes(Z->nsamples, Z->nfeats, &record, &total);
    // info.data goes to the archive a block of records at a time.
    const std::size_t perBlock = std::max<std::size_t>(1, (std::size_t{1} << 16) / record);
    // The block holds a whole number of records, 2621 of 25 bytes for 2 features, or a single one
    // when a record exceeds 64 KiB. It is never smaller than the header, which passes through it
    // as well.
    Buffer<unsigned char> block(
        allocUninitializedArray<unsigned char>(std::max<std::size_t>(perBlock * record, kOPFHeader), fn));
    unsigned char *at = block.get();
    // Fields are copied bytewise because records have 17 + 4n bytes and leave values at unaligned
    // addresses. There is no bounds check, so the flushes must come before the block is full.
    auto field = [&at](const void *p, std::size_t bytes) {
        if (bytes > 0) std::memcpy(at, p, bytes);
        at += bytes;
    };
    auto flush = [&zip, &at, &block] {
        zip.append(block.get(), static_cast<std::size_t>(at - block.get()));
        at = block.get();
    };
    // total is a promise: header, records, alpha array and reference type appended below must
    // amount to exactly this many bytes.
    zip.startMember("info.data", static_cast<long long>(total));
    const int32_t header[5] = {Z->nsamples, Z->nfeats, storedClassCount(Z), Z->ngroups, Z->function_number};
    field(header, sizeof header);
    // The header is sent off at once so that the records start at the beginning of the block.
    // Otherwise 20 header bytes and perBlock records could run past its end.
    flush();
    const std::size_t featBytes = sizeof(float) * countOf(Z->nfeats);
    Buffer<float> feats(allocArray<float>(countOf(Z->nfeats), fn));
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        const int32_t id = s.id, truelabel = s.truelabel, label = s.label;
        const uint8_t status = static_cast<uint8_t>(s.status & 0xFFu);
        field(&id, sizeof id);
        field(&truelabel, sizeof truelabel);
        field(&label, sizeof label);
        field(&s.weight, sizeof s.weight);
        field(&status, 1);
        copyFeatures(Z, i, feats.get());
        field(feats.get(), featBytes);
        // The block is emptied whenever perBlock records are in it, just before the next record
        // would need more room.
        if ((i + 1) % perBlock == 0) flush();
    }
    // Sends the last, partly filled block, which is empty when the sample count is a multiple of
    // perBlock.
    flush();
    if (Z->alpha != nullptr) {
        zip.append(Z->alpha, featBytes);
    } else {
        // The array has a fixed place in the format, so a data set without alpha stores a weight
        // of 1 for each feature. The feature buffer can be reused because the records have already
        // gone out.
        std::fill(feats.get(), feats.get() + Z->nfeats, 1.0f);
        zip.append(feats.get(), featBytes);
    }
    const bool storeRef = vek::detail::storesRefData(Z, fn);
    const int32_t kind = storeRef ? Z->ref_data_type : 0;
    zip.append(&kind, sizeof kind);
    // info.data is closed before the optional members are started, as these are members of their
    // own.
    zip.endMember();
    if (hasFeatSpaceParam(Z->fsp)) writeFeatSpaceMember(&Z->fsp, zip, "feat_space.fsp");
    if (storeRef) writeRefData(Z, zip);
}

vekDataSet *readOPFMembers(const ZipReader &zip) {
    const char *fn = "vekReadOPFDataSet";
    ZipMember fp = zip.stream("info.data", fn);
    if (!fp) vekError("Cannot open file %s", fn, zip.describe("info.data").c_str());
    int32_t header[5] = {0, 0, 0, 0, 0};
    // Reading single bytes makes got a byte count, which reportShortOPF needs to find the field
    // that was cut.
    const std::size_t got = std::fread(header, 1, sizeof header, fp.get());
    if (got < sizeof header) {
        fp.finish(fn);
        reportShortOPF(got, 0, 17);
    }
    const int nsamples = header[0], nfeats = header[1];
    if (nsamples < 0 || nfeats < 0)
        vekError("info.data holds a negative size: %d samples, %d features", fn, nsamples, nfeats);
    unsigned long long record = 0, total = 0;
    if (!opfSizes(nsamples, nfeats, &record, &total) || total - kOPFHeader > SIZE_MAX)
        vekError("info.data is too large: %d samples, %d features", fn, nsamples, nfeats);
    // The body the header claims, in a buffer that grows with the bytes the member really holds.
    std::size_t have = 0;
    Buffer<unsigned char> body(readUpTo(fp.get(), static_cast<std::size_t>(total - kOPFHeader), &have, fn));
    // What lies beyond the expected end is counted before finish, so both a short and a long
    // member can be reported by length.
    const unsigned long long extra = bytesToEnd(fp.get());
    fp.finish(fn);
    if (have < total - kOPFHeader) reportShortOPF(kOPFHeader + have, nsamples, record);
    if (extra > 0) vekError("info.data holds %llu bytes where %llu are expected", fn, total + extra, total);

    DataSetPtr Z(vekCreateDataSet(nsamples, nfeats));
    Z->nclasses = header[2];
    Z->ngroups = header[3];
    vekSetDistanceFunction(Z.get(), header[4]);
    const unsigned char *at = body.get();
    // take does no bounds check of its own: the length tests above guarantee that the body has
    // exactly the bytes requested below. The order of the calls must mirror the writer's.
    auto take = [&at](void *out, std::size_t bytes) {
        std::memcpy(out, at, bytes);
        at += bytes;
    };
    // The format does not store the number of training samples, so it is counted from the status
    // bytes.
    int ntrain = 0;
    for (int i = 0; i < nsamples; i++) {
        vekSample &s = Z->sample[i];
        int32_t id, truelabel, label;
        uint8_t status;
        take(&id, 4);
        take(&truelabel, 4);
        take(&label, 4);
        take(&s.weight, 4);
        take(&status, 1);
        take(s.feat, 4 * countOf(nfeats));
        s.id = id;
        s.truelabel = truelabel;
        s.label = label;
        // A stored status of 0 becomes VEK_UNKNOWN, while the training test below looks at the
        // byte as stored. readDataSetMembers makes no such replacement.
        s.status = status == 0 ? static_cast<unsigned int>(VEK_UNKNOWN) : status;
        if ((status & VEK_TRAIN) != 0) ntrain++;
    }
    requireStoredClassCount(Z.get(), "info.data", fn);
    Z->ntrainsamples = ntrain;
    take(Z->alpha, 4 * countOf(nfeats));
    int32_t kind;
    take(&kind, 4);
    if (ZipMember fsp = zip.stream("feat_space.fsp", fn)) {
        Z->fsp = readFeatSpaceParam(fsp.get(), "vekReadFeatSpaceParam");
        fsp.finish(fn);
    }
    readRefData(Z.get(), zip, kind, fn);
    return Z.release();
}

vekDataSet *readDataSetArchive(const ZipReader &zip) {
    // The presence of version.data alone decides the format. A null result from readDataSetMembers
    // passes through to the caller.
    return zip.has("version.data") ? readDataSetMembers(zip) : readOPFMembers(zip);
}

void requireArchivable(const vekDataSet *Z, int version) {
    // Version 0 stands for the OPF format. It has further conditions, and its errors appear under
    // the OPF writer's name.
    requireDataSet(Z, version == 0 ? "vekWriteOPFDataSet" : kWriteFn);
    if (version == 0) requireOPFWritable(Z);
}

void writeDataSetArchive(const vekDataSet *Z, int version, ZipWriter &outer, const char *member,
                         const char *function) {
    // Refusals come before the inner writer is created, so a data set that cannot be stored does
    // not begin a member in the outer archive.
    requireArchivable(Z, version);
    // The data set becomes a complete archive of its own, stored as a single member of the outer
    // one when commit runs.
    ZipWriter zip(outer, member);
    if (version == 0) {
        writeOPFMembers(Z, zip);
    } else {
        writeDataSetMembers(Z, zip, version);
    }
    zip.commit(function);
}

} // namespace vek::detail

using vek::detail::readDataSetMembers;
using vek::detail::readOPFMembers;
using vek::detail::writeDataSetMembers;
using vek::detail::writeOPFMembers;

extern "C" {

// ---- Archives ----

void vekWriteDataSet(const vekDataSet *Z, const char *format, ...) {
    requireDataSet(Z, kWriteFn);
    requireArg(format, "Pathname", kWriteFn);
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, kWriteFn, format);
    char *parent = vekParentDir(path.c_str());
    Buffer<char> hold(parent);
    // The parent directory is made when it is missing. Only this entry point does so, and the
    // writers it calls expect the directory to exist. hold frees the string that vekParentDir
    // returned.
    if (!vekDirExists("%s", parent)) vekMakeDir(parent);
    vekWriteDatasetGivenVersion(Z, path.c_str(), 1);
}

void vekWriteDatasetGivenVersion(const vekDataSet *Z, const char *path, int version) {
    if (version == 0) {
        vekWriteOPFDataSet(Z, path);
    } else {
        vekWriteDataSetZundStandard(Z, path, version);
    }
}

void vekWriteDataSetZundStandard(const vekDataSet *Z, const char *path, int version) {
    requireDataSet(Z, kWriteFn);
    requireArg(path, "Pathname", kWriteFn);
    ZipWriter zip(path, kWriteFn);
    writeDataSetMembers(Z, zip, version);
    zip.commit(kWriteFn);
}

vekDataSet *vekReadDataSet(const char *format, ...) {
    requireArg(format, "Pathname", kReadFn);
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, kReadFn, format);
    // A missing file is named as such, not as an archive that does not read.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) vekError("Cannot open file %s", kReadFn, path.c_str());
    const std::unique_ptr<ZipReader> zip = ZipReader::open(path.c_str(), kReadFn);
    // An archive without version.data is read as OPF, once the path has been checked for the older
    // ".data" ending.
    if (!zip->has("version.data")) {
        requireOPFPath(path.c_str());
        return readOPFMembers(*zip);
    }
    return readDataSetMembers(*zip);
}

void vekWriteOPFDataSet(const vekDataSet *Z, const char *path) {
    const char *fn = "vekWriteOPFDataSet";
    requireDataSet(Z, fn);
    requireArg(path, "Pathname", fn);
    const std::size_t len = std::strlen(path);
    // The length test keeps the pointer inside the string for paths shorter than four characters.
    // The comparison is case-sensitive, so ".ZIP" is refused.
    if (len < 4 || std::strcmp(path + len - 4, ".zip") != 0)
        vekError("Extension from Dataset's pathname \"%s\" should be *.zip", fn, path);
    // The data set is checked before a writer for the path exists, so a refusal does not touch the
    // destination.
    vek::detail::requireArchivable(Z, 0);
    ZipWriter zip(path, fn);
    writeOPFMembers(Z, zip);
    zip.commit(fn);
}

vekDataSet *vekReadOPFDataSet(const char *path) {
    const char *fn = "vekReadOPFDataSet";
    requireArg(path, "Pathname", fn);
    requireOPFPath(path);
    // The temporary reader lives until the end of the full expression, which keeps the archive
    // open while readOPFMembers works on it.
    return readOPFMembers(*ZipReader::open(path, fn));
}

// ---- Feature-space parameter file ----

void vekWriteFeatSpaceParam(const vekFeatSpaceParam *fsp, const char *path) {
    const char *fn = "vekWriteFeatSpaceParam";
    requireArg(fsp, "Feature space parameters", fn);
    requireArg(path, "Pathname", fn);
    OutputFile fp = openForWriting(path, fn);
    // The parameters are written while the arguments are evaluated, so commitWritten already
    // receives the outcome and can tell a whole file from a partial one.
    commitWritten(fp, vek::detail::writeFeatSpaceParam(fsp, fp.get()), path, fn);
}

vekFeatSpaceParam vekReadFeatSpaceParam(const char *path) {
    const char *fn = "vekReadFeatSpaceParam";
    requireArg(path, "Pathname", fn);
    FilePtr fp = openForReading(path, fn);
    return vek::detail::readFeatSpaceParam(fp.get(), fn);
}

void vekWritePCAMatrix(const vekFeatSpaceParam *fsp, const char *path) {
    const char *fn = "vekWritePCAMatrix";
    requireArg(fsp, "Feature space parameters", fn);
    requireArg(fsp->R, "PCA rotation", fn);
    requireArg(path, "Pathname", fn);
    OutputFile fp = openForWriting(path, fn);
    std::FILE *f = fp.get();
    const int32_t nfeats = fsp->nfeats, ncomps = fsp->ncomps;
    Buffer<float> zeros;
    const float *mean = fsp->mean;
    // This layout has no markers and always expects a mean, so a missing one is written as zeros.
    // The zeros buffer keeps that memory alive until the writes are done.
    if (mean == nullptr) {
        zeros.reset(allocArray<float>(countOf(nfeats), fn));
        mean = zeros.get();
    }
    // Columns come before rows here, followed by the values, which is the part vekReadPCAMatrix
    // leaves to vekReadRawMatrixFILE.
    const int32_t shape[2] = {fsp->R->ncols, fsp->R->nrows};
    const bool whole = put(f, &nfeats, sizeof nfeats, 1) && put(f, &ncomps, sizeof ncomps, 1) &&
                       put(f, mean, sizeof(float), countOf(nfeats)) && put(f, shape, sizeof(int32_t), 2) &&
                       put(f, fsp->R->val, sizeof(float), countOf(fsp->R->n));
    commitWritten(fp, whole, path, fn);
}

vekFeatSpaceParam vekReadPCAMatrix(const char *path) {
    const char *fn = "vekReadPCAMatrix";
    requireArg(path, "Pathname", fn);
    FilePtr fp = openForReading(path, fn);
    std::FILE *f = fp.get();
    vek::detail::FeatSpaceParamHolder out;
    vekFeatSpaceParam &p = out.fsp;
    if (!readCount(f, &p.nfeats)) vekError("Reading Error", fn);
    if (!readCount(f, &p.ncomps)) vekError("Reading error", fn);
    if ((p.mean = readArray<float>(f, p.nfeats, fn)) == nullptr) vekError("Reading error", fn);
    p.R = vekReadRawMatrixFILE(f);
    // The rotation must have one row per feature, the same rule that readFeatSpaceParam keeps.
    if (p.R->nrows != p.nfeats) vekError("Reading error", fn);
    return out.release();
}

// ---- CSV and XY ----

void vekWriteCSVDataSet(const vekDataSet *Z, const char *csv_path, const char *fileset_path) {
    const char *fn = "vekWriteCSVDataSet";
    requireDataSet(Z, fn);
    requireArg(csv_path, "Pathname", fn);
    // Ids are written only when the file set they go with is written too. The table then has the
    // features, the true label and the id, so with 3 features the label is in column 3 and the id
    // in column 4, counted from 0.
    const bool ids = fileset_path != nullptr && Z->ref_data != nullptr && Z->ref_data_type == VEK_REF_DATA_FILESET;
    CSVPtr csv(vekCreateCSV(Z->nsamples, Z->nfeats + 1 + (ids ? 1 : 0)));
    for (int i = 0; i < Z->nsamples; i++) {
        char **row = csv->data[i];
        const vekSample &s = Z->sample[i];
        for (int j = 0; j < Z->nfeats; j++) {
            // "%f" prints six digits after the point, so smaller differences between feature
            // values do not survive a round trip through the table.
            vek::detail::formatC(row[j], VEK_STR_DEFAULT_SIZE, "%f", s.feat != nullptr ? s.feat[j] : 0.0f);
        }
        std::snprintf(row[Z->nfeats], VEK_STR_DEFAULT_SIZE, "%d", s.truelabel);
        if (ids) std::snprintf(row[Z->nfeats + 1], VEK_STR_DEFAULT_SIZE, "%d", s.id);
    }
    vekWriteCSV(csv.get(), csv_path, ',');
    if (ids) vekWriteFileSetAsCSV(static_cast<const vekFileSet *>(Z->ref_data), "%s", fileset_path);
}

vekDataSet *vekReadCSVDataSet(const char *path, char separator, int n_label_cols, const char *fileset_path) {
    const char *fn = "vekReadCSVDataSet";
    requireArg(path, "Pathname", fn);
    CSVPtr csv(vekReadCSV(path, separator));
    // Zero label columns is allowed and leaves the labels as created. The upper limit keeps the
    // feature count from becoming negative.
    if (n_label_cols < 0 || n_label_cols > csv->ncols)
        vekError("Invalid number of label columns: %d for %ld columns", fn, n_label_cols, csv->ncols);
    // The table counts in long and the data set in int, so larger tables are refused before the
    // casts below could cut them.
    if (csv->nrows > INT_MAX || csv->ncols > INT_MAX) vekError("Cannot allocate memory space", fn);
    const int ncols = static_cast<int>(csv->ncols);
    const int nfeats = ncols - n_label_cols;
    DataSetPtr Z(vekCreateDataSet(static_cast<int>(csv->nrows), nfeats));
    for (int i = 0; i < Z->nsamples; i++) {
        char **row = csv->data[i];
        vekSample &s = Z->sample[i];
        // -1 marks a sample without an id, and it stays unless the table has exactly two label
        // columns.
        s.id = -1;
        for (int j = 0; j < nfeats; j++) s.feat[j] = cellFloat(row[j]);
        // With one label column the last cell is the true label. With two, the label comes next to
        // last and the id last, as vekWriteCSVDataSet writes them. With any other number those
        // columns are only kept out of the features.
        if (n_label_cols == 1) {
            s.truelabel = cellInt(row[ncols - 1]);
        } else if (n_label_cols == 2) {
            s.truelabel = cellInt(row[ncols - 2]);
            s.id = cellInt(row[ncols - 1]);
        }
    }
    if (fileset_path != nullptr) {
        if (!vekFileExists(fileset_path)) vekError("There is no Reference Data FILE \"%s\" in Dataset", fn, fileset_path);
        Z->ref_data_type = VEK_REF_DATA_FILESET;
        Z->ref_data = vekLoadFileSetFromCSV(fileset_path, false);
    }
    // A table carries no class count, so it is derived once the labels are in place.
    vekCountNumberOfClassesDataSet(Z.get());
    return Z.release();
}

vekDataSet *vekReadCSVImageDataSet(const char *csv_path, char separator, bool has_label, int label_col,
                                   const char *names_path) {
    const char *fn = "vekReadCSVImageDataSet";
    requireArg(csv_path, "Pathname", fn);
    if (!has_label) return nullptr;
    CSVPtr csv(vekReadCSV(csv_path, separator));
    // A negative column counts from the end: -1 in a table of 785 columns means column 784. The
    // range test below covers both forms.
    const long column = label_col < 0 ? csv->ncols + label_col : label_col;
    if (column < 0 || column >= csv->ncols)
        vekError("Label column %d is outside the table of %ld columns", fn, label_col, csv->ncols);
    if (csv->nrows > INT_MAX || csv->ncols > INT_MAX) vekError("Cannot allocate memory space", fn);
    FilePtr names;
    if (names_path != nullptr) {
        names.reset(vek::detail::openStream(names_path, "r"));
        if (!names) vekError("Cannot open file %s", fn, names_path);
    }
    // One column is the label, so there is one feature fewer than there are columns.
    DataSetPtr Z(vekCreateDataSet(static_cast<int>(csv->nrows), static_cast<int>(csv->ncols) - 1));
    char *line = nullptr;
    std::size_t room = 0;
    Buffer<char> hold_line;
    for (int i = 0; i < Z->nsamples; i++) {
        if (names) {
            // The text of the line is not used. The loop only makes sure that the names file has a
            // line for each sample.
            const ssize_t got = getline(&line, &room, names.get());
            // getline may have moved its buffer, so the old pointer is dropped without freeing it
            // and the current one is taken over. This comes before the error test, because getline
            // can allocate even when it fails.
            hold_line.release();
            hold_line.reset(line);
            if (got < 0) vekError("Error when reading a line", fn);
        }
        vekSample &s = Z->sample[i];
        // j runs over the table and k over the features. k stands still at the label column, so
        // the features close up around it.
        for (long j = 0, k = 0; j < csv->ncols; j++) {
            const float v = cellFloat(csv->data[i][j]);
            if (j == column) {
                // The limits are floats around the int range: 2147483648 is the first value too
                // large, and -2147483904 is the next float below INT_MIN, which itself is
                // accepted. Written as a negated test it also refuses NaN, and without it the cast
                // below would be undefined.
                if (!(v > -2147483904.0f && v < 2147483648.0f))
                    vekError("Invalid true label %f in row %d", fn, static_cast<double>(v), i);
                s.truelabel = static_cast<int>(v);
            } else {
                s.feat[k++] = v;
            }
        }
    }
    vekCountNumberOfClassesDataSet(Z.get());
    return Z.release();
}

vekDataSet *vekReadXYDataSet(const char *path) {
    const char *fn = "vekReadXYDataSet";
    requireArg(path, "Pathname", fn);
    FilePtr fp(vek::detail::openStream(path, "r"));
    if (!fp) vekError("Reading error", fn);
    int n = 0;
    if (std::fscanf(fp.get(), "%d", &n) != 1 || n < 0) vekError("Reading error", fn);
    // Each line takes at least six characters ("0 0 0\n"): a count the file cannot hold is refused
    // before the samples are made.
    const long long size = fileSize(fp.get());
    // The extra 1 allows for a last line without its newline. A 50-byte file claiming 100 samples
    // is refused, since 600 exceeds 51. The product is taken in long long because n times 6 can
    // exceed an int.
    if (size >= 0 && static_cast<long long>(n) * 6 > size + 1) vekError("Reading error", fn);
    DataSetPtr Z(vekCreateDataSet(n, 2));
    int nclasses = 0;
    for (int i = 0; i < n; i++) {
        int x, y, label;
        if (std::fscanf(fp.get(), "%d %d %d", &x, &y, &label) != 3) vekError("Reading error", fn);
        vekSample &s = Z->sample[i];
        s.feat[0] = static_cast<float>(x);
        s.feat[1] = static_cast<float>(y);
        s.truelabel = label;
        // The largest label becomes the class count. Since the count starts at 0, negative labels
        // do not lower it.
        nclasses = std::max(nclasses, label);
    }
    Z->nclasses = nclasses;
    return Z.release();
}

} // extern "C"
