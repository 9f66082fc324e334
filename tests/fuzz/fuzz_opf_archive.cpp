// The OPF archive's info.data member: a fixed header and one record per sample. Any byte string
// either reads as a data set or is refused, without allocating what the member does not hold; a
// data set that reads is written and read back with every stored field unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dataset/detail/archive.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::MemberZip zip;
    zip.add("info.data", data, size);
    const auto archive = zip.reader();
    vekDataSet *Z = nullptr;
    vek::fuzz::guarded([&] { Z = vek::detail::readOPFMembers(*archive); });
    if (Z == nullptr) return 0;
    const auto copy = vek::fuzz::archiveOf([Z](vek::detail::ZipWriter &w) { vek::detail::writeOPFMembers(Z, w); });
    vekDataSet *back = vek::detail::readOPFMembers(*copy);
    if (!vek::fuzz::sameStoredFields(Z, back) || back->ntrainsamples != Z->ntrainsamples) std::abort();
    vekDestroyDataSet(&back);
    vekDestroyDataSet(&Z);
    return 0;
}
