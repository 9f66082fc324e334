// Data-set files: the versioned and OPF zip archives, the feature-space parameter and PCA matrix
// files, CSV and XY text files. Every file is untrusted input: sizes read from it are checked in
// 64 bits against each other and against what the file holds before anything is allocated for them.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/detail/csv.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/rawio.hpp"
#include "dataset/detail/archive.hpp"
#include "dataset/detail/dataset.hpp"
#include "image/detail/arith.hpp"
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

namespace {

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::countOf;
using vek::detail::CSVPtr;
using vek::detail::DataSetPtr;
using vek::detail::FilePtr;
using vek::detail::ImagePtr;
using vek::detail::openForReading;
using vek::detail::openForWriting;
using vek::detail::requireArg;
using vek::detail::requireDataSet;
using vek::detail::TempDir;

constexpr const char *kWriteFn = "vekWriteDataSet";
constexpr const char *kReadFn = "vekReadDataSet";

std::string join(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Size of an open regular file, -1 otherwise.
long long fileSize(std::FILE *fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

bool put(std::FILE *fp, const void *p, std::size_t size, std::size_t count) {
    return count == 0 || std::fwrite(p, size, count, fp) == count;
}

// ---- Versioned members: "rows,cols\n" and raw values ----

// Writes a member: its header and rows x cols values, or one zero filler when there are none.
template <typename T>
void writeMember(const char *dir, const char *name, int rows, int cols, const T *values) {
    const std::string path = join(dir, name);
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) vekError("Cannot open file %s", kWriteFn, path.c_str());
    const std::size_t count = countOf(rows) * countOf(cols);
    const T filler{};
    bool ok = std::fprintf(fp, "%d,%d\n", rows, cols) > 0;
    ok = ok && (count > 0 ? put(fp, values, sizeof(T), count) : put(fp, &filler, sizeof(T), 1));
    ok = std::fclose(fp) == 0 && ok;
    if (!ok) vekError("Error", "writeGenericVectorPointerAsBinary macro 1");
}

// One value of a field for every sample, as the member stores it.
template <typename T, typename Get>
void writeSampleMember(const vekDataSet *Z, const char *dir, const char *name, Get get) {
    Buffer<T> values(allocArray<T>(countOf(Z->nsamples), kWriteFn));
    for (int i = 0; i < Z->nsamples; i++) values[i] = static_cast<T>(get(Z->sample[i]));
    writeMember(dir, name, Z->nsamples, 1, values.get());
}

void writeValueMember(const char *dir, const char *name, int32_t value) { writeMember(dir, name, 1, 1, &value); }

struct Header {
    int rows;
    int cols;
};

// A non-negative or negative decimal int; false when there is none or it does not fit.
bool readInt(std::FILE *fp, int *value) {
    int c = std::fgetc(fp);
    const bool negative = c == '-';
    if (negative) c = std::fgetc(fp);
    if (c < '0' || c > '9') return false;
    long long v = 0;
    for (; c >= '0' && c <= '9'; c = std::fgetc(fp)) {
        v = v * 10 + (c - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    std::ungetc(c, fp);
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *value = static_cast<int>(v);
    return true;
}

// The header line, which must be exactly two counts "rows,cols\n", both non-negative.
Header readHeader(std::FILE *fp, const char *name) {
    int numbers[2] = {0, 0};
    int count = 0;
    for (;;) {
        int v;
        if (!readInt(fp, &v)) vekError("Error", "readGenericVectorPointerAsText macro 1");
        if (count < 2) numbers[count] = v;
        count++;
        const int sep = std::fgetc(fp);
        if (sep == '\n') break;
        if (sep != ',') vekError("Error", "readGenericVectorPointerAsText macro 2");
    }
    if (count != 2) vekError("The header of %s holds %d numbers instead of rows and columns", kReadFn, name, count);
    if (numbers[0] < 0 || numbers[1] < 0)
        vekError("The header of %s holds a negative size: %d,%d", kReadFn, name, numbers[0], numbers[1]);
    return {numbers[0], numbers[1]};
}

void expectShape(const char *name, Header h, int rows, int cols) {
    if (h.rows != rows || h.cols != cols)
        vekError("%s holds %d,%d values where %d,%d are expected", kReadFn, name, h.rows, h.cols, rows, cols);
}

// The bytes of rows x cols values of the given size, refused when the product does not fit.
std::size_t payloadBytes(const char *name, Header h, std::size_t size) {
    std::size_t bytes = 0;
    if (!vek::detail::byteCount(countOf(h.rows) * countOf(h.cols), size, &bytes))
        vekError("%s is too large: %d,%d", kReadFn, name, h.rows, h.cols);
    return bytes;
}

// Reads the filler that follows an empty member's header; a member without one is accepted.
template <typename T>
void dropFiller(std::FILE *fp) {
    T filler;
    (void)!std::fread(&filler, sizeof(T), 1, fp);
}

// A payload that sizes the data set (features, projection): it must be there in full, since no
// earlier member bounds what its header claims.
template <typename T>
T *readSizingPayload(std::FILE *fp, const char *name, Header h) {
    const std::size_t bytes = payloadBytes(name, h, sizeof(T));
    void *values = vek::detail::readExactly(fp, bytes, kReadFn);
    if (values == nullptr) vekError("%s is shorter than its header says", kReadFn, name);
    if (bytes == 0) dropFiller<T>(fp);
    return static_cast<T *>(values);
}

// A payload whose size the data set fixes: a short one keeps the values it has, the others are 0.
template <typename T>
Buffer<T> readFixedPayload(std::FILE *fp, std::size_t count) {
    Buffer<T> values(allocArray<T>(count, kReadFn));
    if (count == 0) {
        dropFiller<T>(fp);
    } else if (const std::size_t got = std::fread(values.get(), sizeof(T), count, fp); got != count) {
        // The bytes of a value cut short do not make a value.
        std::memset(static_cast<void *>(values.get() + got), 0, sizeof(T) * (count - got));
        vekWarning("Error while reading data", "readGenericVectorPointerAsBinary macro");
    }
    return values;
}

// Opens a member of dir when it is there.
FilePtr openMember(const char *dir, const char *name) { return FilePtr(std::fopen(join(dir, name).c_str(), "rb")); }

template <typename T>
Buffer<T> readFixedMember(const char *dir, const char *name, int rows, int cols) {
    FilePtr fp = openMember(dir, name);
    if (!fp) return Buffer<T>();
    expectShape(name, readHeader(fp.get(), name), rows, cols);
    return readFixedPayload<T>(fp.get(), countOf(rows) * countOf(cols));
}

int readValueMember(const char *dir, const char *name) {
    Buffer<int32_t> v = readFixedMember<int32_t>(dir, name, 1, 1);
    return v ? v[0] : 0;
}

template <typename T, typename Set>
void readSampleMember(vekDataSet *Z, const char *dir, const char *name, Set set) {
    Buffer<T> values = readFixedMember<T>(dir, name, Z->nsamples, 1);
    if (!values) return;
    for (int i = 0; i < Z->nsamples; i++) set(Z->sample[i], values[i]);
}

// ---- Reference data members ----

// The member a kind is stored in; images go to a scene when they are volumes, or planar grey
// images whose values a 16-bit PNG cannot hold.
std::string refMemberName(const vekDataSet *Z) {
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE: {
        const auto *img = static_cast<const vekImage *>(Z->ref_data);
        bool scene = img->zsize > 1;
        if (!scene && img->Cb == nullptr) {
            const auto [lo, hi] = std::minmax_element(img->val, img->val + img->n);
            scene = img->n > 0 && (*lo < 0 || *hi > 65535);
        }
        return scene ? "ref_data.scn" : "ref_data.png";
    }
    case VEK_REF_DATA_FIMAGE:
        return "ref_data.npy";
    case VEK_REF_DATA_MIMAGE:
        return "ref_data.mimg";
    case VEK_REF_DATA_FILESET:
    case VEK_REF_DATA_CSV:
        return "ref_data.csv";
    case VEK_REF_DATA_MMKERNEL:
        return "ref_data.mmk";
    default:
        vekError("Setting this Ref. Data Type not implemented yet", kWriteFn);
    }
}

void writeRefData(const vekDataSet *Z, const char *dir) {
    const std::string path = join(dir, refMemberName(Z).c_str());
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE: {
        // The scene writer shifts an image with negative values in place: it gets a copy.
        const auto *img = static_cast<const vekImage *>(Z->ref_data);
        ImagePtr copy(vekCopyImage(img));
        vekWriteImageByExt(copy.get(), "%s", path.c_str());
        break;
    }
    case VEK_REF_DATA_FIMAGE:
        vekWriteFImage(static_cast<const vekFImage *>(Z->ref_data), "%s", path.c_str());
        break;
    case VEK_REF_DATA_MIMAGE:
        vekWriteMImage(static_cast<const vekMImage *>(Z->ref_data), path.c_str());
        break;
    case VEK_REF_DATA_FILESET:
        vekWriteFileSetAsCSV(static_cast<const vekFileSet *>(Z->ref_data), "%s", path.c_str());
        break;
    case VEK_REF_DATA_MMKERNEL:
        vekWriteMMKernel(static_cast<const vekMMKernel *>(Z->ref_data), path.c_str());
        break;
    case VEK_REF_DATA_CSV:
        vekWriteCSV(static_cast<const vekCSV *>(Z->ref_data), path.c_str(), ',');
        break;
    default:
        break;
    }
}

// Reads the reference data of the given kind from dir into Z; reported under `function`.
void readRefData(vekDataSet *Z, const char *dir, int kind, const char *function) {
    if (kind == VEK_REF_DATA_NULL) return;
    void *ref = nullptr;
    switch (kind) {
    case VEK_REF_DATA_IMAGE: {
        std::string path = join(dir, "ref_data.scn");
        if (!exists(path)) path = join(dir, "ref_data.png");
        if (!exists(path)) vekError("There is no Reference Data Image with extension *.[scn,png] in Dataset", function);
        ref = vekReadImageByExt("%s", path.c_str());
        break;
    }
    case VEK_REF_DATA_FIMAGE: {
        const std::string path = join(dir, "ref_data.npy");
        if (!exists(path)) vekError("There is no Reference Data FImage with extension *.fscn in Dataset", function);
        ref = vekReadFImage("%s", path.c_str());
        break;
    }
    case VEK_REF_DATA_MIMAGE: {
        const std::string path = join(dir, "ref_data.mimg");
        if (!exists(path)) vekError("There is no Reference Data MImage with extension *.mimg in Dataset", function);
        ref = vekReadMImage(path.c_str());
        break;
    }
    case VEK_REF_DATA_FILESET:
    case VEK_REF_DATA_CSV: {
        const std::string path = join(dir, "ref_data.csv");
        if (!exists(path)) vekError("There is no Reference Data FILE \"%s\" in Dataset", function, path.c_str());
        ref = kind == VEK_REF_DATA_FILESET ? static_cast<void *>(vekLoadFileSetFromCSV(path.c_str(), false))
                                           : static_cast<void *>(vekReadCSV(path.c_str(), ','));
        break;
    }
    case VEK_REF_DATA_MMKERNEL: {
        const std::string path = join(dir, "ref_data.mmk");
        if (!exists(path)) vekError("There is no Reference Data MMKernel with extension *.mmk in Dataset", function);
        ref = vekReadMMKernel(path.c_str());
        break;
    }
    default:
        vekError("Setting this Ref. Data Type not implemented yet", function);
    }
    Z->ref_data_type = static_cast<vekRefDataType>(kind);
    Z->ref_data = ref;
}

bool hasFeatSpaceParam(const vekFeatSpaceParam &fsp) {
    return fsp.mean != nullptr || fsp.w != nullptr || fsp.R != nullptr || fsp.W != nullptr;
}

// Sample features in order (zeros for a sample without a vector).
void copyFeatures(const vekDataSet *Z, int i, float *out) {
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
    if (__builtin_mul_overflow(*record, static_cast<unsigned long long>(nsamples), &samples)) return false;
    return !__builtin_add_overflow(samples, kOPFHeader + 4ULL * nfeats + 4ULL, total);
}

// The field that a file of `size` bytes cuts short, with the reading message of that field.
[[noreturn]] void reportShortOPF(unsigned long long size, int nsamples, unsigned long long record, TempDir *owner) {
    const char *fn = "vekReadOPFDataSet";
    if (owner != nullptr) owner->remove();
    static const char *const kHeaderFields[] = {"Error when Reading Number of Samples", "Error when Reading Number of Classes",
                                                "Error when Reading Number of Classes", "Error when Reading Number of Labels",
                                                "Error when Reading Function Number"};
    if (size < kOPFHeader) vekError("%s", fn, kHeaderFields[size / 4]);
    const unsigned long long body = size - kOPFHeader;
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
    if (after < record - 17) vekError("Error when reading Alpha Array", fn);
    vekError("Error when reading the Ref. Data Type", fn);
}

// ---- Feature-space parameter file ----

constexpr std::size_t kMarker = 10;

bool readMarker(std::FILE *fp, const char *has, bool *present) {
    char marker[kMarker];
    if (std::fread(marker, 1, kMarker, fp) != kMarker) return false;
    *present = std::memcmp(marker, has, kMarker) == 0;
    return true;
}

// A non-negative int32 count.
bool readCount(std::FILE *fp, int *count) {
    int32_t v;
    if (std::fread(&v, sizeof v, 1, fp) != 1 || v < 0) return false;
    *count = v;
    return true;
}

template <typename T>
T *readArray(std::FILE *fp, int n, const char *function) {
    std::size_t bytes = 0;
    if (!vek::detail::byteCount(countOf(n), sizeof(T), &bytes)) return nullptr;
    return static_cast<T *>(vek::detail::readExactly(fp, bytes, function));
}

// ---- CSV and XY ----


float cellFloat(const char *cell) {
    float v = 0.0f;
    return std::sscanf(cell, "%f", &v) == 1 ? v : 0.0f;
}

int cellInt(const char *cell) {
    int v = 0;
    return std::sscanf(cell, "%d", &v) == 1 ? v : 0;
}

} // namespace

// ---- Internal member layer ----

namespace vek::detail {

TempDir::TempDir(const char *function, const char *prefix) {
    (void)function;
    char *made = vekMakeTempDir(prefix, nullptr, nullptr);
    path_ = made;
    std::free(made);
}

void TempDir::remove() noexcept {
    if (path_.empty()) return;
    nftw(
        path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    path_.clear();
}

void writeDataSetMembers(const vekDataSet *Z, const char *dir, int version) {
    {
        const std::string path = join(dir, "version.data");
        std::FILE *fp = std::fopen(path.c_str(), "w");
        if (fp == nullptr) vekError("Cannot open file %s", kWriteFn, path.c_str());
        bool ok = std::fprintf(fp, "%d\n", version) > 0;
        ok = std::fclose(fp) == 0 && ok;
        if (!ok) vekError("Error", "writeGenericVectorPointerAsBinary macro 1");
    }
    if (const float *block = contiguousFeatures(Z); block != nullptr || Z->nsamples == 0) {
        writeMember(dir, "feat.data", Z->nsamples, Z->nfeats, block);
    } else {
        Buffer<float> feats(allocArray<float>(countOf(Z->nsamples) * countOf(Z->nfeats), kWriteFn));
        for (int i = 0; i < Z->nsamples; i++) copyFeatures(Z, i, feats.get() + static_cast<long>(i) * Z->nfeats);
        writeMember(dir, "feat.data", Z->nsamples, Z->nfeats, feats.get());
    }
    if (Z->projection != nullptr)
        writeMember(dir, "projection.data", Z->projection->nrows, Z->projection->ncols, Z->projection->val);
    if (Z->alpha != nullptr) {
        writeMember(dir, "alpha.data", Z->nfeats, 1, Z->alpha);
    } else {
        vekWarning("This is a bug", kWriteFn);
    }
    if (Z->sample != nullptr) {
        writeSampleMember<int32_t>(Z, dir, "true_label.data", [](const vekSample &s) { return s.truelabel; });
        writeSampleMember<int32_t>(Z, dir, "label.data", [](const vekSample &s) { return s.label; });
        writeSampleMember<int32_t>(Z, dir, "id.data", [](const vekSample &s) { return s.id; });
        writeSampleMember<int32_t>(Z, dir, "group.data", [](const vekSample &s) { return s.group; });
        writeSampleMember<uint8_t>(Z, dir, "status.data", [](const vekSample &s) { return s.status & 0xFFu; });
        writeSampleMember<int32_t>(Z, dir, "n_checked.data", [](const vekSample &s) { return s.numberTimesChecked; });
        writeSampleMember<uint8_t>(Z, dir, "is_supervised.data", [](const vekSample &s) { return s.isSupervised; });
        writeSampleMember<uint8_t>(Z, dir, "is_label_propagated.data",
                                   [](const vekSample &s) { return s.isLabelPropagated; });
        writeSampleMember<float>(Z, dir, "weight.data", [](const vekSample &s) { return s.weight; });
    }
    writeValueMember(dir, "n_classes.data", Z->nclasses);
    writeValueMember(dir, "function_number.data", Z->function_number);
    writeValueMember(dir, "n_labels.data", Z->ngroups);
    writeValueMember(dir, "n_train_samples.data", Z->ntrainsamples);
    const bool storeRef = vek::detail::storesRefData(Z, kWriteFn);
    writeValueMember(dir, "ref_data_type.data", storeRef ? Z->ref_data_type : 0);
    if (hasFeatSpaceParam(Z->fsp)) vekWriteFeatSpaceParam(&Z->fsp, join(dir, "feat_space.data").c_str());
    if (storeRef) writeRefData(Z, dir);
}

vekDataSet *readDataSetMembers(const char *dir) {
    FilePtr feat = openMember(dir, "feat.data");
    if (!feat) return nullptr;
    const Header h = readHeader(feat.get(), "feat.data");
    if (h.rows < 1 || h.cols < 1) return nullptr;
    Buffer<float> values(readSizingPayload<float>(feat.get(), "feat.data", h));
    feat.reset();

    DataSetPtr Z(vekCreateDataSetAux(h.rows, h.cols, false));
    Z->data = createMatrix<vekMatrix>(h.cols, h.rows, kReadFn, false);
    Z->data->val = values.release();
    Z->data->allocated = true;
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].feat = Z->data->val + Z->data->tbrow[i];

    if (FilePtr fp = openMember(dir, "projection.data")) {
        const Header p = readHeader(fp.get(), "projection.data");
        if (p.rows != Z->nsamples)
            vekError("projection.data holds %d rows for %d samples", kReadFn, p.rows, Z->nsamples);
        Buffer<double> proj(readSizingPayload<double>(fp.get(), "projection.data", p));
        Z->projection = createMatrix<vekDoubleMatrix>(p.cols, p.rows, kReadFn, false);
        Z->projection->val = proj.release();
        Z->projection->allocated = true;
        for (int i = 0; i < Z->nsamples; i++) Z->sample[i].projection = Z->projection->val + Z->projection->tbrow[i];
    }
    if (Buffer<float> alpha = readFixedMember<float>(dir, "alpha.data", Z->nfeats, 1)) {
        std::free(Z->alpha);
        Z->alpha = alpha.release();
    }
    vekDataSet *z = Z.get();
    readSampleMember<int32_t>(z, dir, "true_label.data", [](vekSample &s, int32_t v) { s.truelabel = v; });
    readSampleMember<int32_t>(z, dir, "label.data", [](vekSample &s, int32_t v) { s.label = v; });
    readSampleMember<int32_t>(z, dir, "id.data", [](vekSample &s, int32_t v) { s.id = v; });
    readSampleMember<int32_t>(z, dir, "group.data", [](vekSample &s, int32_t v) { s.group = v; });
    readSampleMember<uint8_t>(z, dir, "status.data", [](vekSample &s, uint8_t v) { s.status = v; });
    readSampleMember<int32_t>(z, dir, "n_checked.data", [](vekSample &s, int32_t v) { s.numberTimesChecked = v; });
    readSampleMember<uint8_t>(z, dir, "is_supervised.data", [](vekSample &s, uint8_t v) { s.isSupervised = v != 0; });
    readSampleMember<uint8_t>(z, dir, "is_label_propagated.data",
                              [](vekSample &s, uint8_t v) { s.isLabelPropagated = v != 0; });
    readSampleMember<float>(z, dir, "weight.data", [](vekSample &s, float v) { s.weight = v; });

    Z->nclasses = readValueMember(dir, "n_classes.data");
    Z->ngroups = readValueMember(dir, "n_labels.data");
    Z->ntrainsamples = readValueMember(dir, "n_train_samples.data");
    const int kind = readValueMember(dir, "ref_data_type.data");
    vekSetDistanceFunction(z, readValueMember(dir, "function_number.data"));
    if (const std::string fsp = join(dir, "feat_space.data"); exists(fsp)) Z->fsp = vekReadFeatSpaceParam(fsp.c_str());
    readRefData(z, dir, kind, kReadFn);
    return Z.release();
}

void writeOPFMembers(const vekDataSet *Z, const char *dir, TempDir *owner) {
    const char *fn = "vekWriteOPFDataSet";
    const std::string path = join(dir, "info.data");
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        if (owner != nullptr) owner->remove();
        vekError("Cannot open file %s", fn, path.c_str());
    }
    const char *failure = nullptr;
    int failed_sample = 0;
    auto field = [&](const void *p, std::size_t size, std::size_t count, const char *message, int s = 0) {
        if (failure == nullptr && !put(fp, p, size, count)) {
            failure = message;
            failed_sample = s;
        }
    };
    const int32_t header[5] = {Z->nsamples, Z->nfeats, Z->nclasses, Z->ngroups, Z->function_number};
    static const char *const kHeaderFields[5] = {"Error when writing Number of Samples", "Error when writing Number of Features",
                                                 "Error when writing Number of Classes", "Error when writing Number of Groups",
                                                 "Error when writing Function Number"};
    for (int k = 0; k < 5; k++) field(&header[k], sizeof(int32_t), 1, kHeaderFields[k]);
    Buffer<float> feats(allocArray<float>(countOf(Z->nfeats), fn));
    for (int i = 0; i < Z->nsamples && failure == nullptr; i++) {
        const vekSample &s = Z->sample[i];
        const int32_t id = s.id, truelabel = s.truelabel, label = s.label;
        const uint8_t status = static_cast<uint8_t>(s.status & 0xFFu);
        field(&id, sizeof id, 1, "Error when writing Id from Sample %d", i);
        field(&truelabel, sizeof truelabel, 1, "Error when writing True Label (class) from Sample %d", i);
        field(&label, sizeof label, 1, "Error when writing Predicted Label from Sample %d", i);
        field(&s.weight, sizeof s.weight, 1, "Error when writing Weight from Sample %d", i);
        field(&status, 1, 1, "Error when writing Status from Sample %d", i);
        copyFeatures(Z, i, feats.get());
        field(feats.get(), sizeof(float), countOf(Z->nfeats), "Error when writing Feat. Vector from Sample %d", i);
    }
    if (Z->alpha != nullptr) {
        field(Z->alpha, sizeof(float), countOf(Z->nfeats), "Error when writing Alpha Array");
    } else {
        std::fill(feats.get(), feats.get() + Z->nfeats, 1.0f);
        field(feats.get(), sizeof(float), countOf(Z->nfeats), "Error when writing Alpha Array");
    }
    const bool storeRef = vek::detail::storesRefData(Z, fn);
    const int32_t kind = storeRef ? Z->ref_data_type : 0;
    field(&kind, sizeof kind, 1, "Error when writing the Ref. Data Type");
    // A failed close loses buffered data: the last field did not reach the file.
    if (std::fclose(fp) != 0 && failure == nullptr) failure = "Error when writing the Ref. Data Type";
    if (failure != nullptr) {
        if (owner != nullptr) owner->remove();
        vekError(failure, fn, failed_sample);
    }
    if (hasFeatSpaceParam(Z->fsp)) vekWriteFeatSpaceParam(&Z->fsp, join(dir, "feat_space.fsp").c_str());
    if (storeRef) writeRefData(Z, dir);
}

vekDataSet *readOPFMembers(const char *dir, TempDir *owner) {
    const char *fn = "vekReadOPFDataSet";
    const std::string path = join(dir, "info.data");
    FilePtr fp(std::fopen(path.c_str(), "rb"));
    if (!fp) vekError("Cannot open file %s", fn, path.c_str());
    const long long size = fileSize(fp.get());
    int32_t header[5] = {0, 0, 0, 0, 0};
    const std::size_t got = std::fread(header, sizeof(int32_t), 5, fp.get());
    if (got < 5) reportShortOPF(got * 4, 0, 17, owner);
    const int nsamples = header[0], nfeats = header[1];
    if (nsamples < 0 || nfeats < 0)
        vekError("info.data holds a negative size: %d samples, %d features", fn, nsamples, nfeats);
    unsigned long long record = 0, total = 0;
    if (!opfSizes(nsamples, nfeats, &record, &total))
        vekError("info.data is too large: %d samples, %d features", fn, nsamples, nfeats);
    if (size >= 0 && static_cast<unsigned long long>(size) < total)
        reportShortOPF(static_cast<unsigned long long>(size), nsamples, record, owner);
    if (size >= 0 && static_cast<unsigned long long>(size) > total)
        vekError("info.data holds %lld bytes where %llu are expected", fn, size, total);
    Buffer<unsigned char> body(
        static_cast<unsigned char *>(vek::detail::readExactly(fp.get(), total - kOPFHeader, fn)));
    if (!body) reportShortOPF(kOPFHeader, nsamples, record, owner);
    fp.reset();

    DataSetPtr Z(vekCreateDataSet(nsamples, nfeats));
    Z->nclasses = header[2];
    Z->ngroups = header[3];
    vekSetDistanceFunction(Z.get(), header[4]);
    const unsigned char *at = body.get();
    auto take = [&at](void *out, std::size_t bytes) {
        std::memcpy(out, at, bytes);
        at += bytes;
    };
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
        s.status = status == 0 ? static_cast<unsigned int>(VEK_UNKNOWN) : status;
        if ((status & VEK_TRAIN) != 0) ntrain++;
    }
    Z->ntrainsamples = ntrain;
    take(Z->alpha, 4 * countOf(nfeats));
    int32_t kind;
    take(&kind, 4);
    if (const std::string fsp = join(dir, "feat_space.fsp"); exists(fsp)) Z->fsp = vekReadFeatSpaceParam(fsp.c_str());
    readRefData(Z.get(), dir, kind, fn);
    return Z.release();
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
    TempDir tmp(kWriteFn);
    writeDataSetMembers(Z, tmp.path(), version);
    vekZipDirContent(tmp.path(), path);
}

vekDataSet *vekReadDataSet(const char *format, ...) {
    requireArg(format, "Pathname", kReadFn);
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, kReadFn, format);
    // Named here, before the archive is unpacked: the unpacker would only report a failed command.
    if (!exists(path.c_str())) vekError("Cannot open file %s", kReadFn, path.c_str());
    DataSetPtr Z;
    {
        TempDir tmp(kReadFn);
        vekUnzipFile(path.c_str(), tmp.path());
        if (!exists(join(tmp.path(), "version.data"))) {
            tmp.remove();
            return vekReadOPFDataSet(path.c_str());
        }
        Z.reset(readDataSetMembers(tmp.path()));
    }
    return Z.release();
}

void vekWriteOPFDataSet(const vekDataSet *Z, const char *path) {
    const char *fn = "vekWriteOPFDataSet";
    requireDataSet(Z, fn);
    requireArg(path, "Pathname", fn);
    const std::size_t len = std::strlen(path);
    if (len < 4 || std::strcmp(path + len - 4, ".zip") != 0)
        vekError("Extension from Dataset's pathname \"%s\" should be *.zip", fn, path);
    if (Z->function_number <= 0)
        vekError("Function number is %d, which cannot be identified as any standard distance function for OPF.\n"
                 "That most likely indicates that a custom distance function is being used. Please set the function "
                 "number to a standard one before saving the OPF dataset to a file, and then reload the proper "
                 "function manually when necessary.",
                 fn, Z->function_number);
    TempDir tmp(fn);
    writeOPFMembers(Z, tmp.path(), &tmp);
    vekZipDirContent(tmp.path(), path);
}

vekDataSet *vekReadOPFDataSet(const char *path) {
    const char *fn = "vekReadOPFDataSet";
    requireArg(path, "Pathname", fn);
    const std::size_t len = std::strlen(path);
    if (len >= 5 && std::strcmp(path + len - 5, ".data") == 0)
        vekError("Dataset \"%s\" has old format\nConvert it using the program demo/Classification/vekConvertOldOPFDataSet",
                 fn, path);
    TempDir tmp(fn);
    vekUnzipFile(path, tmp.path());
    return readOPFMembers(tmp.path(), &tmp);
}

// ---- Feature-space parameter file ----

void vekWriteFeatSpaceParam(const vekFeatSpaceParam *fsp, const char *path) {
    const char *fn = "vekWriteFeatSpaceParam";
    requireArg(fsp, "Feature space parameters", fn);
    requireArg(path, "Pathname", fn);
    FilePtr fp = openForWriting(path, fn);
    std::FILE *f = fp.get();
    auto write = [&](const void *p, std::size_t size, std::size_t count, const char *message) {
        if (!put(f, p, size, count)) vekError("%s", fn, message);
    };
    const int32_t nfeats = fsp->nfeats, ncomps = fsp->ncomps;
    if (fsp->mean != nullptr) {
        write("has_mean  ", 1, kMarker, "Cannot write has_mean");
        write(&nfeats, sizeof nfeats, 1, "Cannot write nfeats");
        write(fsp->mean, sizeof(float), countOf(nfeats), "Cannot write mean");
        if (fsp->stdev != nullptr) {
            write("has_stdev ", 1, kMarker, "Cannot write has_stdev");
            write(fsp->stdev, sizeof(float), countOf(nfeats), "Cannot write stdev");
        } else {
            write("no_stdev  ", 1, kMarker, "Cannot write no_stdev");
        }
    } else {
        write("no_mean   ", 1, kMarker, "Cannot write no_mean");
    }
    if (fsp->w != nullptr) {
        write("has_w     ", 1, kMarker, "Cannot write has_w");
        write(&ncomps, sizeof ncomps, 1, "Cannot write ncomps");
        write(fsp->w, 1, countOf(ncomps), "Cannot write w");
    } else {
        write("no_w      ", 1, kMarker, "Cannot write no_w");
    }
    if (fsp->R != nullptr) {
        write("has_R     ", 1, kMarker, "Cannot write has_R");
        vekWriteRawMatrixFILE(fsp->R, f);
    } else {
        write("no_R      ", 1, kMarker, "Cannot write no_R");
    }
    if (fsp->W != nullptr) {
        write("has_W     ", 1, kMarker, "Cannot write has_W");
        vekWriteRawMatrixFILE(fsp->W, f);
    } else {
        write("no_W      ", 1, kMarker, "Cannot write no_W");
    }
    if (std::fclose(fp.release()) != 0) vekError("Cannot write file %s", fn, path);
}

vekFeatSpaceParam vekReadFeatSpaceParam(const char *path) {
    const char *fn = "vekReadFeatSpaceParam";
    requireArg(path, "Pathname", fn);
    FilePtr fp = openForReading(path, fn);
    std::FILE *f = fp.get();
    vek::detail::FeatSpaceParamHolder out;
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
    if (p.mean != nullptr && p.R != nullptr && p.R->nrows != p.nfeats)
        vekError("The PCA rotation has %d rows for %d features", fn, p.R->nrows, p.nfeats);
    if (p.R != nullptr && p.w == nullptr) p.ncomps = p.R->ncols;
    return out.release();
}

void vekWritePCAMatrix(const vekFeatSpaceParam *fsp, const char *path) {
    const char *fn = "vekWritePCAMatrix";
    requireArg(fsp, "Feature space parameters", fn);
    requireArg(fsp->R, "PCA rotation", fn);
    requireArg(path, "Pathname", fn);
    FilePtr fp = openForWriting(path, fn);
    std::FILE *f = fp.get();
    const int32_t nfeats = fsp->nfeats, ncomps = fsp->ncomps;
    if (!put(f, &nfeats, sizeof nfeats, 1)) vekError("Writing Error", fn);
    Buffer<float> zeros;
    const float *mean = fsp->mean;
    if (mean == nullptr) {
        zeros.reset(allocArray<float>(countOf(nfeats), fn));
        mean = zeros.get();
    }
    const int32_t shape[2] = {fsp->R->ncols, fsp->R->nrows};
    bool ok = put(f, &ncomps, sizeof ncomps, 1) && put(f, mean, sizeof(float), countOf(nfeats)) &&
              put(f, shape, sizeof(int32_t), 2) && put(f, fsp->R->val, sizeof(float), countOf(fsp->R->n));
    ok = std::fclose(fp.release()) == 0 && ok;
    if (!ok) vekError("Writing error", fn);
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
    if (p.R->nrows != p.nfeats) vekError("Reading error", fn);
    return out.release();
}

// ---- CSV and XY ----

void vekWriteCSVDataSet(const vekDataSet *Z, const char *csv_path, const char *fileset_path) {
    const char *fn = "vekWriteCSVDataSet";
    requireDataSet(Z, fn);
    requireArg(csv_path, "Pathname", fn);
    const bool ids = fileset_path != nullptr && Z->ref_data != nullptr && Z->ref_data_type == VEK_REF_DATA_FILESET;
    CSVPtr csv(vekCreateCSV(Z->nsamples, Z->nfeats + 1 + (ids ? 1 : 0)));
    for (int i = 0; i < Z->nsamples; i++) {
        char **row = csv->data[i];
        const vekSample &s = Z->sample[i];
        for (int j = 0; j < Z->nfeats; j++) {
            std::snprintf(row[j], VEK_STR_DEFAULT_SIZE, "%f", s.feat != nullptr ? s.feat[j] : 0.0f);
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
    if (n_label_cols < 0 || n_label_cols > csv->ncols)
        vekError("Invalid number of label columns: %d for %ld columns", fn, n_label_cols, csv->ncols);
    if (csv->nrows > INT_MAX || csv->ncols > INT_MAX) vekError("Cannot allocate memory space", fn);
    const int ncols = static_cast<int>(csv->ncols);
    const int nfeats = ncols - n_label_cols;
    DataSetPtr Z(vekCreateDataSet(static_cast<int>(csv->nrows), nfeats));
    for (int i = 0; i < Z->nsamples; i++) {
        char **row = csv->data[i];
        vekSample &s = Z->sample[i];
        s.id = -1;
        for (int j = 0; j < nfeats; j++) s.feat[j] = cellFloat(row[j]);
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
    vekCountNumberOfClassesDataSet(Z.get());
    return Z.release();
}

vekDataSet *vekReadCSVImageDataSet(const char *csv_path, char separator, bool has_label, int label_col,
                                   const char *names_path) {
    const char *fn = "vekReadCSVImageDataSet";
    requireArg(csv_path, "Pathname", fn);
    if (!has_label) return nullptr;
    CSVPtr csv(vekReadCSV(csv_path, separator));
    const long column = label_col < 0 ? csv->ncols + label_col : label_col;
    if (column < 0 || column >= csv->ncols)
        vekError("Label column %d is outside the table of %ld columns", fn, label_col, csv->ncols);
    if (csv->nrows > INT_MAX || csv->ncols > INT_MAX) vekError("Cannot allocate memory space", fn);
    FilePtr names;
    if (names_path != nullptr) {
        names.reset(std::fopen(names_path, "r"));
        if (!names) vekError("Cannot open file %s", fn, names_path);
    }
    DataSetPtr Z(vekCreateDataSet(static_cast<int>(csv->nrows), static_cast<int>(csv->ncols) - 1));
    char *line = nullptr;
    std::size_t room = 0;
    Buffer<char> hold_line;
    for (int i = 0; i < Z->nsamples; i++) {
        if (names) {
            const ssize_t got = getline(&line, &room, names.get());
            hold_line.release();
            hold_line.reset(line);
            if (got < 0) vekError("Error when reading a line", fn);
        }
        vekSample &s = Z->sample[i];
        for (long j = 0, k = 0; j < csv->ncols; j++) {
            const float v = cellFloat(csv->data[i][j]);
            if (j == column) {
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
    FilePtr fp(std::fopen(path, "r"));
    if (!fp) vekError("Reading error", fn);
    int n = 0;
    if (std::fscanf(fp.get(), "%d", &n) != 1 || n < 0) vekError("Reading error", fn);
    // Each line takes at least six characters ("0 0 0\n"): a count the file cannot hold is refused
    // before the samples are made.
    const long long size = fileSize(fp.get());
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
        nclasses = std::max(nclasses, label);
    }
    Z->nclasses = nclasses;
    return Z.release();
}

} // extern "C"
