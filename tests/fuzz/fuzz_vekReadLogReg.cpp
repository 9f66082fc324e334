// The logistic-regression model file's members: the first input byte gives the length of
// info.txt (127: no info.txt; bit 7 set: no coef.bin), the next bytes are info.txt and the rest is
// coef.bin. Any input either reads as a model that classifies a data set of its feature count, or
// is refused without allocating what coef.bin does not hold; a model that reads is written and read
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "classification/detail/logreg.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::size_t infoSize = data[0] & 0x7F;
    const bool withCoef = (data[0] & 0x80) == 0;
    if (infoSize != 127 && size < 1 + infoSize) return 0;
    vek::fuzz::MemberZip zip;
    const std::size_t used = infoSize == 127 ? 1 : 1 + infoSize;
    if (infoSize != 127) zip.add("info.txt", data + 1, infoSize);
    if (withCoef) zip.add("coef.bin", data + used, size - used);
    const auto archive = zip.reader();
    vekLogReg *m = nullptr;
    vek::fuzz::guarded([&] { m = vek::detail::logreg::readMembers(*archive, "fuzz.zip"); });
    if (m == nullptr) return 0;
    if (m->coef->nrows != m->nfeats + 1 || m->coef->ncols != m->nclasses) std::abort();
    if (m->nfeats <= 64) {
        vekDataSet *Z = vekCreateDataSet(3, m->nfeats);
        for (int i = 0; i < 3; i++) Z->sample[i].status = VEK_TEST;
        vekLogRegClassify(m, Z);
        for (int i = 0; i < 3; i++) {
            if (Z->sample[i].label < 1 || Z->sample[i].label > m->nclasses) std::abort();
        }
        vekDestroyDataSet(&Z);
    }
    const auto copy = vek::fuzz::archiveOf([m](vek::detail::ZipWriter &w) { vek::detail::logreg::writeMembers(m, w); });
    vekLogReg *back = vek::detail::logreg::readMembers(*copy, "copy.zip");
    if (!vek::fuzz::sameModel(m, back)) std::abort();
    vekDestroyLogReg(&back);
    vekDestroyLogReg(&m);
    return 0;
}
