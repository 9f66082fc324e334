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
    vek::fuzz::MemberDir dir;
    dir.write("info.data", data, size);
    vekDataSet *Z = nullptr;
    vek::fuzz::guarded([&] { Z = vek::detail::readOPFMembers(dir.path(), nullptr); });
    if (Z == nullptr) return 0;
    vek::fuzz::MemberDir copy;
    vek::detail::writeOPFMembers(Z, copy.path(), nullptr);
    vekDataSet *back = vek::detail::readOPFMembers(copy.path(), nullptr);
    if (!vek::fuzz::sameStoredFields(Z, back) || back->ntrainsamples != Z->ntrainsamples) std::abort();
    vekDestroyDataSet(&back);
    vekDestroyDataSet(&Z);
    return 0;
}
