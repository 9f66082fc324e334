// Versioned data-set archives as the reader takes their members. The input is a list of members,
// each "@@<name>\n" followed by the member's bytes up to the next "\n@@" (names outside the
// archive's member list are skipped), gathered into an archive in memory. Any such archive either
// reads as a data set, or as none, or is refused, without allocating what its members do not hold;
// a data set that reads is written and read back with every stored field unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dataset/detail/archive.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

constexpr const char *kMembers[] = {
    "version.data",       "feat.data",          "projection.data",      "alpha.data",
    "true_label.data",    "label.data",         "id.data",              "group.data",
    "status.data",        "n_checked.data",     "is_supervised.data",   "is_label_propagated.data",
    "weight.data",        "n_classes.data",     "function_number.data", "n_labels.data",
    "n_train_samples.data", "ref_data_type.data", "feat_space.data",    "ref_data.csv",
    "ref_data.npy",       "ref_data.mimg",      "ref_data.mmk",         "ref_data.scn",
    "ref_data.png",
};

const char *memberName(std::string_view name) {
    for (const char *m : kMembers) {
        if (name == m) return m;
    }
    return nullptr;
}

void writeMembers(vek::fuzz::MemberZip &zip, std::string_view input) {
    std::size_t at = input.find("@@");
    while (at != std::string_view::npos) {
        const std::size_t name_end = input.find('\n', at + 2);
        if (name_end == std::string_view::npos) return;
        std::size_t next = input.find("\n@@", name_end + 1);
        const std::size_t end = next == std::string_view::npos ? input.size() : next;
        if (const char *name = memberName(input.substr(at + 2, name_end - at - 2))) {
            zip.add(name, input.data() + name_end + 1, end - name_end - 1);
        }
        at = next == std::string_view::npos ? next : next + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::MemberZip zip;
    writeMembers(zip, std::string_view(reinterpret_cast<const char *>(data), size));
    const auto archive = zip.reader();
    vekDataSet *Z = nullptr;
    vek::fuzz::guarded([&] { Z = vek::detail::readDataSetMembers(*archive); });
    if (Z == nullptr) return 0;
    if (Z->nsamples < 1 || Z->nfeats < 1 || Z->data == nullptr) std::abort();
    const auto copy =
        vek::fuzz::archiveOf([Z](vek::detail::ZipWriter &w) { vek::detail::writeDataSetMembers(Z, w, 1); });
    vekDataSet *back = vek::detail::readDataSetMembers(*copy);
    if (back == nullptr || !vek::fuzz::sameStoredFields(Z, back) || back->ntrainsamples != Z->ntrainsamples ||
        back->ref_data_type != (Z->ref_data != nullptr ? Z->ref_data_type : VEK_REF_DATA_NULL))
        std::abort();
    vekDestroyDataSet(&back);
    vekDestroyDataSet(&Z);
    return 0;
}
