// Shared by the data-set fuzz targets: a private directory for member files, archives assembled in
// memory from member bytes, and the comparison of two data sets in every field the files keep.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/detail/zip.hpp"
#include "vekClassification.h"
#include "vekDataSet.h"

namespace vek::fuzz {

// A fresh directory under /tmp, removed with its content when the object goes.
class MemberDir {
  public:
    MemberDir() {
        char tmpl[] = "/tmp/vek-fuzz-members-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~MemberDir() {
        nftw(
            path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    MemberDir(const MemberDir &) = delete;
    MemberDir &operator=(const MemberDir &) = delete;
    const char *path() const { return path_.c_str(); }
    void write(const char *name, const void *data, std::size_t size) const {
        const std::string p = path_ + "/" + name;
        std::FILE *fp = std::fopen(p.c_str(), "wb");
        if (fp == nullptr) std::abort();
        if (size > 0 && std::fwrite(data, 1, size, fp) != size) std::abort();
        std::fclose(fp);
    }

  private:
    std::string path_;
};

// Members gathered into a zip archive in memory, as the readers take them.
class MemberZip {
  public:
    void add(const char *name, const void *data, std::size_t size) {
        zip_.add(name, {vek::detail::ZipWriter::Piece{data, size}});
    }
    std::unique_ptr<vek::detail::ZipReader> reader() {
        return vek::detail::ZipReader::fromBytes(zip_.finish("fuzz"), "fuzz.zip", "fuzz");
    }

  private:
    vek::detail::ZipWriter zip_;
};

// The archive that a writer of members made, as a reader takes it.
template <typename Write>
std::unique_ptr<vek::detail::ZipReader> archiveOf(Write write) {
    vek::detail::ZipWriter zip;
    write(zip);
    return vek::detail::ZipReader::fromBytes(zip.finish("fuzz"), "copy.zip", "fuzz");
}

// The class count the archives store and require: the largest true label, 0 without samples.
inline int largestTrueLabel(const vekDataSet *Z) {
    int largest = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        if (i == 0 || Z->sample[i].truelabel > largest) largest = Z->sample[i].truelabel;
    }
    return largest;
}

inline bool sameBits(const void *a, const void *b, std::size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// The fields both archives keep (status as its low byte, which is all they store).
inline bool sameStoredFields(const vekDataSet *a, const vekDataSet *b) {
    if (a->nsamples != b->nsamples || a->nfeats != b->nfeats || a->nclasses != b->nclasses ||
        a->ngroups != b->ngroups || a->function_number != b->function_number)
        return false;
    const std::size_t nf = static_cast<std::size_t>(a->nfeats);
    if (!sameBits(a->alpha, b->alpha, nf * sizeof(float))) return false;
    for (int i = 0; i < a->nsamples; i++) {
        const vekSample &s = a->sample[i], &t = b->sample[i];
        if (!sameBits(s.feat, t.feat, nf * sizeof(float)) || s.truelabel != t.truelabel || s.label != t.label ||
            s.id != t.id || (s.status & 0xFF) != (t.status & 0xFF) || !sameBits(&s.weight, &t.weight, sizeof(float)))
            return false;
    }
    return true;
}

// Two logistic-regression models with the same sizes and the same coefficients, bit for bit.
inline bool sameModel(const vekLogReg *a, const vekLogReg *b) {
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(a->coef->nrows) * a->coef->ncols;
    return a->nclasses == b->nclasses && a->nfeats == b->nfeats && a->coef->nrows == b->coef->nrows &&
           a->coef->ncols == b->coef->ncols && sameBits(a->coef->val, b->coef->val, bytes);
}

} // namespace vek::fuzz
